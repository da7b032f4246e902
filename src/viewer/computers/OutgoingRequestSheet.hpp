#pragma once
// The sheet through which this device gets access to a computer of the account: approval from another
// device that uses it, or a code sent by email. It renders the account's outgoing flow state by state,
// calls its operations, and keeps only the code field's text. It closes itself when the flow ends;
// Escape, "Cancel", "Close" and a dismissal from outside all end the flow.

#include <QDialog>

#include <memory>
#include <optional>

#include "core/account/AccountRecords.hpp"
#include "viewer/computers/SheetParts.hpp"

class QLineEdit;
class QPushButton;

namespace kelpo::viewer {

class AccessRequests;
class CodeView;

class OutgoingRequestSheet final : public QDialog {
    Q_OBJECT
public:
    /// A window-modal sheet over `parent` with an empty code field.
    OutgoingRequestSheet(std::shared_ptr<AccessRequests> requests, QWidget* parent);
    ~OutgoingRequestSheet() override;

    QLineEdit* codeField() const { return code_; }
    CodeView* codeView() const { return codeView_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* emailButton() const { return email_; }
    QPushButton* approveButton() const { return approve_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* closeButton() const { return close_; }

    /// A dismissal from outside: ends the flow.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void verify();
    void sendEmailCode();

    std::shared_ptr<AccessRequests> requests_;
    size_t observer_ = 0;
    /// The computer of the Choose state, for its two actions.
    std::optional<AccountComputer> chosen_;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* availability_ = nullptr;
    sheet::IconLabel namesake_;
    QLineEdit* code_ = nullptr;
    sheet::ProgressRow progress_;
    CodeView* codeView_ = nullptr;
    QLabel* note_ = nullptr;
    sheet::IconLabel result_;
    QLabel* detail_ = nullptr;
    QLabel* emailError_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* email_ = nullptr;
    QPushButton* approve_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace kelpo::viewer
