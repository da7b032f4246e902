/*
 * Creates the widgets of every sign-in state once and lets render() pick the ones to show from the
 * account model's current state. Clicks and Return lead to send(), verify() or back(), which hand
 * the work to the model and change no labels themselves. The outcome returns through the observer
 * that the constructor registers, which draws the sheet again and closes it after a sign-in. That
 * observer holds a plain pointer to the sheet, so the destructor has to remove it.
 */
#include "viewer/computers/AccountSheet.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "viewer/computers/CodeField.hpp"
#include "viewer/computers/ComputersIcons.hpp"
#include "viewer/computers/SheetParts.hpp"

namespace kelpo::viewer {

using State = AccountModel::SignIn::State;

// shown_ starts as the model's present state, so a sheet opened while already signed in sees no
// change and stays open to show the summary.
AccountSheet::AccountSheet(std::shared_ptr<AccountModel> account, QWidget* parent)
    : QDialog(parent), account_(std::move(account)), shown_(account_->signIn()) {
    QVBoxLayout* layout = sheet::setUp(this, QStringLiteral("Kelpo account"), 420);

    title_ = sheet::title(QString(), this);
    detail_ = sheet::text(QString(), Qt::RichText, this);
    summary_ = new QWidget(this);
    auto* summaryRow = new QHBoxLayout(summary_);
    summaryRow->setContentsMargins(0, 0, 0, 0);
    summaryIcon_ = new QLabel(summary_);
    summaryIcon_->setPixmap(computersIcon("person.crop.circle.fill").pixmap(18, 18));
    summaryEmail_ = new QLabel(summary_);
    summaryEmail_->setTextFormat(Qt::PlainText);
    summaryRow->addWidget(summaryIcon_);
    summaryRow->addWidget(summaryEmail_, 1);
    email_ = new QLineEdit(this);
    email_->setPlaceholderText(QStringLiteral("you@example.com"));
    email_->installEventFilter(this);
    code_ = makeCodeField(this);
    code_->installEventFilter(this);
    error_ = sheet::errorLine(this);

    signOut_ = sheet::destructiveButton(QStringLiteral("Sign out"), this);
    done_ = sheet::button(QStringLiteral("Done"), this);
    cancel_ = sheet::button(QStringLiteral("Cancel"), this);
    send_ = sheet::button(QStringLiteral("Send code"), this);
    back_ = sheet::button(QStringLiteral("Back"), this);
    signIn_ = sheet::button(QStringLiteral("Sign in"), this);

    layout->addWidget(title_);
    layout->addWidget(summary_);
    layout->addWidget(detail_);
    layout->addWidget(email_);
    layout->addWidget(code_);
    layout->addWidget(error_);
    auto* row = new QHBoxLayout;
    row->addWidget(signOut_);
    row->addStretch(1);
    for (QPushButton* b : {cancel_, back_, send_, signIn_, done_}) row->addWidget(b);
    layout->addLayout(row);

    connect(signOut_, &QPushButton::clicked, this, [this] { account_->signOut(); });
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    // Cancel ends with accept() just as Done does, so the dialog's result code does not tell
    // whether anyone signed in.
    connect(cancel_, &QPushButton::clicked, this, &QDialog::accept);
    connect(send_, &QPushButton::clicked, this, [this] { send(); });
    connect(back_, &QPushButton::clicked, this, [this] { back(); });
    connect(signIn_, &QPushButton::clicked, this, [this] { verify(); });
    // The enabling of the send and sign-in buttons depends on the typed text, so each edit has to
    // render too.
    connect(email_, &QLineEdit::textChanged, this, [this] { render(); });
    connect(code_, &QLineEdit::textChanged, this, [this] { render(); });
    observer_ = account_->observe([this] {
        AccountModel::SignIn now = account_->signIn();
        // Compares the whole sign-in value: codeSent to signedIn closes the sheet, while a
        // notification that leaves the value equal, such as one for a new error, only redraws.
        bool turnedSignedIn = now != shown_ && now.state == State::signedIn;
        shown_ = now;
        render();
        if (turnedSignedIn) accept();
    });
    render();
}

// The model is shared and can outlive the sheet; a key left registered would let it call into a
// destroyed object.
AccountSheet::~AccountSheet() { account_->unobserve(observer_); }

// Runs on model changes and on every edit. It never writes to the two input fields, so it cannot
// set itself off again through textChanged.
void AccountSheet::render() {
    const AccountModel::SignIn& signIn = account_->signIn();
    const bool out = signIn.state == State::signedOut, sent = signIn.state == State::codeSent,
               in = signIn.state == State::signedIn;
    switch (signIn.state) {
    case State::signedOut:
        title_->setText(QStringLiteral("Sign in to Kelpo"));
        detail_->setText(QStringLiteral("Enter the email address of your Kelpo account. We will send a 6-digit code "
                                        "to it."));
        break;
    case State::codeSent:
        title_->setText(QStringLiteral("Check your email"));
        // This label takes rich text, so the address is escaped: "a<b@x" appears as typed instead
        // of opening a tag. The summary's label is plain text and takes the address as it is.
        detail_->setText(QStringLiteral("Enter the code we sent to <b>") +
                         QString::fromStdString(signIn.email).toHtmlEscaped() + QStringLiteral("</b>."));
        break;
    case State::signedIn:
        title_->setText(QStringLiteral("Kelpo account"));
        detail_->setText(QStringLiteral("Your account's computers appear in the list. For one not set up on this "
                                        "computer, click <b>Get access\u2026</b>: approve from a device that already "
                                        "uses it, or with a code sent to your email if that computer allows it."));
        summaryEmail_->setText(QString::fromStdString(signIn.email));
        break;
    }
    if (in) sheet::setSecondary(detail_);
    else sheet::setColour(detail_, palette().color(QPalette::WindowText));
    summary_->setVisible(in);
    email_->setVisible(out);
    code_->setVisible(sent);
    sheet::setError(error_, account_->error());
    signOut_->setVisible(in);
    done_->setVisible(in);
    cancel_->setVisible(out);
    send_->setVisible(out);
    back_->setVisible(sent);
    signIn_->setVisible(sent);
    done_->setDefault(in);
    send_->setDefault(out);
    signIn_->setDefault(sent);
    // A light check on the text: "ann" leaves the button disabled, "ann@" enables it.
    send_->setEnabled(email_->text().contains(u'@') && !account_->busy());
    // Separators do not count against the six: "123 456" is complete, "12345" is not.
    signIn_->setEnabled(isCompleteCode(code_->text()) && !account_->busy());
    // Has to follow the visibility changes, as the parts shown differ from state to state.
    sheet::fitSize(this);
}

void AccountSheet::send() { account_->sendCode(email_->text().toStdString()); }

void AccountSheet::verify() { account_->verify(code_->text().toStdString()); }

// Empties the code so that the next code step starts afresh, but keeps the email for correction.
// The clearing itself renders once more, still in the old state, before the model cancels.
void AccountSheet::back() {
    code_->clear();
    account_->cancelSignIn();
}

// QDialog sends both Escape and closing the window here. While a code is awaited, either one goes
// back a step and the sheet stays open.
void AccountSheet::reject() {
    switch (account_->signIn().state) {
    case State::codeSent: back(); return;
    case State::signedOut:
    case State::signedIn: QDialog::reject(); return;
    }
}

bool AccountSheet::eventFilter(QObject* watched, QEvent* event) {
    // Return in a field runs its action whatever the enabling rule of the button says.
    if ((watched == email_ || watched == code_) && sheet::isReturnPress(event)) {
        if (watched == email_) send();
        else verify();
        // Consumes the key press; passed on, it could also reach the dialog's default button and
        // run the action twice.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace kelpo::viewer
