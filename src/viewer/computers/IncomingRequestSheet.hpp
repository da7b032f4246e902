#pragma once
// The sheet through which this device lets another device of the account use a computer it knows:
// who asks, the matching code both devices show, the owner's authentication, then the grant handed to
// the computer, with the computer's connection-PIN question when it asks one. It renders the account's
// incoming flow and calls its operations; it closes itself when the flow ends.

#include <QDialog>
#include <QPointer>

#include <memory>

#include "viewer/computers/SheetParts.hpp"

class QLineEdit;
class QPushButton;

namespace kelpo::viewer {

class AccessRequests;
class CodeView;
class OwnerAuthentication;

/// The connection-PIN entry shown while the computer asks for its PIN during a grant. Its buttons have
/// no keyboard shortcuts; Return in the field sends.
class GrantPINField final : public QWidget {
    Q_OBJECT
public:
    GrantPINField(std::shared_ptr<AccessRequests> requests, QWidget* parent);

    QLabel* prompt() const { return prompt_.text; }
    QLineEdit* field() const { return pin_; }
    QLabel* problem() const { return problem_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* sendButton() const { return send_; }

    /// Shows the model's question; the field keeps what was typed.
    void render();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void send();

    std::shared_ptr<AccessRequests> requests_;
    sheet::IconLabel prompt_;
    QLineEdit* pin_ = nullptr;
    QLabel* problem_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* send_ = nullptr;
};

class IncomingRequestSheet final : public QDialog {
    Q_OBJECT
public:
    /// A window-modal sheet over `parent`; "Approve" asks `authentication` first.
    IncomingRequestSheet(std::shared_ptr<AccessRequests> requests,
                         std::shared_ptr<OwnerAuthentication> authentication, QWidget* parent);
    ~IncomingRequestSheet() override;

    /// The reason the owner's authentication prompt gives.
    static QString approvalReason();

    CodeView* codeView() const { return codeView_; }
    /// The PIN field of the current question; null while none is shown.
    GrantPINField* pinField() const { return pinField_.data(); }
    QPushButton* declineButton() const { return decline_; }
    QPushButton* notNowButton() const { return notNow_; }
    QPushButton* continueButton() const { return continue_; }
    QPushButton* codesDifferButton() const { return codesDiffer_; }
    QPushButton* approveButton() const { return approve_; }
    QPushButton* closeButton() const { return close_; }

    /// A dismissal from outside: closes the flow.
    void reject() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void render();
    void approve();

    std::shared_ptr<AccessRequests> requests_;
    std::shared_ptr<OwnerAuthentication> authentication_;
    size_t observer_ = 0;
    bool authenticating_ = false;
    /// The button Escape presses in the state shown; none in states without a way back.
    QPushButton* cancelAction_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* note_ = nullptr;
    sheet::ProgressRow progress_;
    CodeView* codeView_ = nullptr;
    QPointer<GrantPINField> pinField_;
    sheet::IconLabel result_;
    QLabel* detail_ = nullptr;
    QPushButton* decline_ = nullptr;
    QPushButton* notNow_ = nullptr;
    QPushButton* continue_ = nullptr;
    QPushButton* codesDiffer_ = nullptr;
    QPushButton* approve_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace kelpo::viewer
