#pragma once
// The sheet of the account: sign-in with an emailed six-digit code, the signed-in summary and sign-out.
// It renders the account model's sign-in state and calls its sign-in operations; it keeps only its two
// fields. It closes itself on "Done", "Cancel", and whenever the sign-in state turns to signed in.

#include <QDialog>

#include <memory>

#include "core/account/AccountModel.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace kelpo::viewer {

class AccountSheet final : public QDialog {
    Q_OBJECT
public:
    /// A window-modal sheet over `parent`, with both fields empty.
    AccountSheet(std::shared_ptr<AccountModel> account, QWidget* parent);
    ~AccountSheet() override;

    QLineEdit* emailField() const { return email_; }
    QLineEdit* codeField() const { return code_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* detailLabel() const { return detail_; }
    QLabel* errorLabel() const { return error_; }
    QPushButton* signOutButton() const { return signOut_; }
    QPushButton* doneButton() const { return done_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* signInButton() const { return signIn_; }

    /// Escape: "Cancel" or "Back" as the state offers; closes the summary.
    void reject() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void send();
    void verify();
    void back();

    std::shared_ptr<AccountModel> account_;
    size_t observer_ = 0;
    AccountModel::SignIn shown_;
    QLabel* title_ = nullptr;
    QLabel* detail_ = nullptr;
    QLabel* summaryIcon_ = nullptr;
    QLabel* summaryEmail_ = nullptr;
    QWidget* summary_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* code_ = nullptr;
    QLabel* error_ = nullptr;
    QPushButton* signOut_ = nullptr;
    QPushButton* done_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* signIn_ = nullptr;
};

}  // namespace kelpo::viewer
