#pragma once
// The sheet in which the user types a host's connection PIN. It only collects the PIN and calls one of
// its two actions; the window closes it.

#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace kelpo::viewer {

class PINPromptSheet final : public QDialog {
    Q_OBJECT
public:
    /// `problem` is the previous attempt's problem (empty for none); `warning` the first-PIN warning.
    PINPromptSheet(const std::string& hostName, const std::string& problem, const std::optional<std::string>& warning,
                   std::function<void(const std::string& pin)> submit, std::function<void()> cancel,
                   QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    QPushButton* connectButton() const { return connect_; }
    /// Null when there is none.
    QLabel* problemLabel() const { return problem_; }
    QLabel* warningLabel() const { return warning_; }

    /// Escape and the window manager's close: the cancel action; the window closes the sheet.
    void reject() override;

private:
    void send();

    std::function<void(const std::string&)> submit_;
    std::function<void()> cancel_;
    QLineEdit* field_ = nullptr;
    QPushButton* connect_ = nullptr;
    QLabel* problem_ = nullptr;
    QLabel* warning_ = nullptr;
};

}  // namespace kelpo::viewer
