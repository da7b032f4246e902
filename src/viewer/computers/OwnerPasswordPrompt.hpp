#pragma once
// The program's own prompt for the user's password, shown over a window when polkit cannot ask. It only
// collects the password and calls one of its two actions; its owner closes it.

#include <QDialog>

#include <functional>
#include <string>

class QLineEdit;
class QPushButton;

namespace kelpo::viewer {

class OwnerPasswordPrompt final : public QDialog {
    Q_OBJECT
public:
    /// `reason` completes "Enter your password to …". Window-modal over `parent` (application-modal
    /// without one). `submit` runs on OK or Return while the field holds text; `cancel` on Cancel, Escape
    /// and the window manager's close.
    OwnerPasswordPrompt(const QString& reason, std::function<void()> submit, std::function<void()> cancel,
                        QWidget* parent = nullptr);

    /// Moves the typed password into `out` (UTF-8) and empties the field, overwriting the copies it made
    /// on the way. An out-parameter, so the secret lands in storage the caller owns and wipes.
    void takePassword(std::string& out);

    QLineEdit* field() const { return field_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }

    void reject() override;

private:
    std::function<void()> submit_;
    std::function<void()> cancelAction_;
    QLineEdit* field_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace kelpo::viewer
