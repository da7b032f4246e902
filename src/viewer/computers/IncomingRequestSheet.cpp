/*
 * Shows the approving side of an access request, from the first question through the code
 * comparison to the result. The dialog keeps no copy of the request's state: its buttons call
 * AccessRequests, and the observer registered in the constructor redraws everything from what the
 * model then holds. When the model no longer has an incoming request, render() closes the sheet.
 * Approval passes through OwnerAuthentication first, and a connection PIN asked for during
 * granting is entered in a GrantPINField that render() adds and removes.
 */
#include "viewer/computers/IncomingRequestSheet.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <vector>

#include "core/platform/Overloaded.hpp"
#include "viewer/computers/AccessRequests.hpp"
#include "viewer/computers/CodeView.hpp"
#include "viewer/computers/OwnerAuthentication.hpp"

namespace kelpo::viewer {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

/// The requester's name, or `otherwise` when the request has none, in bold.
QString requester(const AccessRequest& request, const char* otherwise) {
    return sheet::bold(request.requesterName.value_or(otherwise));
}

}  // namespace

// Asks for the connection PIN and hands the answer to AccessRequests. It does not observe the
// model itself; the sheet that owns it calls render() on each redraw.
GrantPINField::GrantPINField(std::shared_ptr<AccessRequests> requests, QWidget* parent)
    : QWidget(parent), requests_(std::move(requests)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    prompt_ = sheet::iconLabel("lock.fill", this);
    sheet::setStyle(prompt_.text, sheet::Style::headline);
    sheet::setIcon(prompt_, "lock.fill");
    pin_ = new QLineEdit(this);
    pin_->setEchoMode(QLineEdit::Password);
    pin_->setPlaceholderText(QStringLiteral("PIN"));
    // The filter sees Return before the line edit does, so the key sends the PIN and goes no
    // further to the dialog.
    pin_->installEventFilter(this);
    problem_ = sheet::text(QString(), Qt::PlainText, this);
    sheet::setStyle(problem_, sheet::Style::callout);
    sheet::setColour(problem_, sheet::red());
    cancel_ = sheet::button(QStringLiteral("Cancel"), this);
    send_ = sheet::button(QStringLiteral("Send"), this);
    auto* row = new QHBoxLayout;
    row->addWidget(cancel_);
    row->addStretch(1);
    row->addWidget(send_);
    layout->addWidget(prompt_.widget);
    layout->addWidget(pin_);
    layout->addWidget(problem_);
    layout->addLayout(row);
    // An empty optional is the answer for "cancelled", which keeps it distinct from a PIN.
    connect(cancel_, &QPushButton::clicked, this, [this] { requests_->answerGrantPIN(std::nullopt); });
    connect(send_, &QPushButton::clicked, this, [this] { send(); });
    connect(pin_, &QLineEdit::textChanged, this, [this] { send_->setEnabled(!pin_->text().isEmpty()); });
    render();
}

// Leaves the typed PIN alone, so a redraw in the middle of typing loses nothing. Without a pending
// question the prompt falls back to "The computer" and the problem line is hidden.
void GrantPINField::render() {
    const std::optional<AccountModel::GrantPIN>& question = requests_->grantPIN();
    prompt_.text->setText((question ? q(question->host) : QStringLiteral("The computer")) +
                          QStringLiteral(" asks for its connection PIN"));
    bool problem = question && question->problem;
    problem_->setText(problem ? q(*question->problem) : QString());
    problem_->setVisible(problem);
    send_->setEnabled(!pin_->text().isEmpty());
}

void GrantPINField::send() {
    // Return reaches this method even while the Send button is disabled, so the empty case is
    // checked here too.
    if (pin_->text().isEmpty()) return;
    std::string pin = pin_->text().toStdString();
    // The text is copied out first, then cleared before the model is told. Clearing also fires
    // textChanged, which disables Send until something is typed again, so a rejected PIN has to be
    // entered anew.
    pin_->clear();
    requests_->answerGrantPIN(std::move(pin));
}

bool GrantPINField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == pin_ && sheet::isReturnPress(event)) {
        send();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

IncomingRequestSheet::IncomingRequestSheet(std::shared_ptr<AccessRequests> requests,
                                           std::shared_ptr<OwnerAuthentication> authentication, QWidget* parent)
    : QDialog(parent), requests_(std::move(requests)), authentication_(std::move(authentication)) {
    QVBoxLayout* layout = sheet::setUp(this, QStringLiteral("New device"), 440);

    title_ = sheet::title(QString(), this);
    message_ = sheet::text(QString(), Qt::RichText, this);
    note_ = sheet::text(QStringLiteral("Continue only if it's yours and you asked from it just now."), Qt::PlainText,
                        this);
    sheet::setSecondary(note_);
    progress_ = sheet::progressRow(this);
    codeView_ = new CodeView(this);
    result_ = sheet::iconLabel("checkmark.circle.fill", this);
    sheet::setStyle(result_.text, sheet::Style::title3);
    detail_ = sheet::text(QString(), Qt::PlainText, this);
    for (QWidget* w : {static_cast<QWidget*>(title_), static_cast<QWidget*>(message_), static_cast<QWidget*>(note_),
                       progress_.widget, static_cast<QWidget*>(codeView_), result_.widget,
                       static_cast<QWidget*>(detail_)})
        layout->addWidget(w);

    decline_ = sheet::destructiveButton(QStringLiteral("Decline"), this);
    codesDiffer_ = sheet::destructiveButton(QStringLiteral("Codes differ \u2014 decline"), this);
    notNow_ = sheet::button(QStringLiteral("Not now"), this);
    continue_ = sheet::button(QStringLiteral("Continue"), this);
    approve_ = sheet::button(QStringLiteral("Approve"), this);
    close_ = sheet::button(QStringLiteral("Close"), this);
    // An empty row that render() fills with the buttons of the current state. It must stay the
    // last item of the layout, because render() finds it by that position.
    layout->addLayout(new QHBoxLayout);

    connect(decline_, &QPushButton::clicked, this, [this] { requests_->deny(); });
    connect(codesDiffer_, &QPushButton::clicked, this, [this] { requests_->deny(); });
    connect(notNow_, &QPushButton::clicked, this, [this] { requests_->notNow(); });
    connect(continue_, &QPushButton::clicked, this, [this] { requests_->startApproval(); });
    connect(approve_, &QPushButton::clicked, this, [this] { approve(); });
    connect(close_, &QPushButton::clicked, this, [this] { requests_->closeIncoming(); });
    // Registered once all the widgets exist, since render() touches every one of them. The call
    // that follows draws the state already present.
    observer_ = requests_->observe([this] { render(); });
    render();
}

// The callback captures this, so it has to be removed before the sheet is gone. The shared pointer
// keeps the model alive until then.
IncomingRequestSheet::~IncomingRequestSheet() { requests_->unobserve(observer_); }

QString IncomingRequestSheet::approvalReason() { return QStringLiteral("give another device access to your computer"); }

// Redraws the sheet in a fixed order: the PIN field, closing when nothing is left, the parts of
// the current state, then the button row. Each call recomputes visibility from scratch, so a state
// only names what it shows.
void IncomingRequestSheet::render() {
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    const std::optional<AccountModel::Incoming>& incoming = requests_->incoming();
    // The field needs both the granting state and a pending PIN question; losing either one
    // removes it.
    const bool asking = incoming && std::holds_alternative<incoming::Granting>(*incoming) && requests_->grantPIN();
    if (asking && !pinField_) {
        // Created only when the question first appears and then kept across redraws, so the typed
        // text and the focus survive. It goes just below the progress row, ahead of the button
        // row.
        auto* field = new GrantPINField(requests_, this);
        layout->insertWidget(layout->indexOf(progress_.widget) + 1, field);
        field->show();
        field->field()->setFocus();
        pinField_ = field;
    } else if (!asking && pinField_) {
        // Later: the field's own button may be what closed the question.
        pinField_->hide();
        pinField_->deleteLater();
        // Forgetting the field at once lets a later question get a fresh, empty one even before
        // the old one is deleted.
        pinField_ = nullptr;
    } else if (pinField_) {
        pinField_->render();
    }
    // Comes after the PIN field is dealt with, so a request that ends while its PIN is being asked
    // also drops the field.
    if (!incoming) {
        sheet::closeEmptied(this);
        return;
    }

    // The button row, left to right; nullptr marks the flexible space.
    std::vector<QPushButton*> buttons;
    // States that leave these null have no default button, and Escape does nothing in them.
    // Confirm has a default but no cancel action, so there the user must press one of the two
    // buttons to answer.
    QPushButton* cancelAction = nullptr;
    QPushButton* defaultAction = nullptr;
    bool showTitle = false, showMessage = false, showNote = false, showProgress = false, showCode = false,
         showResult = false, showDetail = false;
    std::visit(Overloaded{
                   [&](const incoming::Ask& s) {
                       title_->setText(QStringLiteral("New device"));
                       message_->setText(requester(s.request, "A device") + QStringLiteral(" wants to use ") +
                                         sheet::bold(s.request.hostName) + QStringLiteral("."));
                       showTitle = showMessage = showNote = true;
                       // Decline sits alone at the left, with Not now and Continue at the right.
                       // Decline calls deny(), while Not now, which Escape also presses, calls
                       // notNow().
                       buttons = {decline_, nullptr, notNow_, continue_};
                       cancelAction = notNow_;
                       defaultAction = continue_;
                   },
                   [&](const incoming::Preparing& s) {
                       title_->setText(QStringLiteral("New device"));
                       progress_.text->setText(
                           QStringLiteral("Waiting for ") +
                           (s.request.requesterName ? sheet::escaped(*s.request.requesterName) : QStringLiteral("the device")) +
                           QStringLiteral("\u2026"));
                       showTitle = showProgress = true;
                       buttons = {nullptr, decline_};
                   },
                   [&](const incoming::Confirm& s) {
                       title_->setText(QStringLiteral("Same code?"));
                       message_->setText(requester(s.request, "The device") +
                                         QStringLiteral(" is showing a code. Approve only if it's this one:"));
                       codeView_->setText(q(s.code));
                       showTitle = showMessage = showCode = true;
                       buttons = {codesDiffer_, nullptr, approve_};
                       defaultAction = approve_;
                   },
                   [&](const incoming::Granting& s) {
                       progress_.text->setText(QStringLiteral("Telling ") + sheet::escaped(s.request.hostName) +
                                               QStringLiteral("\u2026"));
                       // The PIN field takes the place of the progress line while the question is
                       // open. This state offers no buttons of its own.
                       showProgress = !asking;
                   },
                   [&](const incoming::Done& s) {
                       sheet::setIcon(result_, "checkmark.circle.fill");
                       sheet::setColour(result_.text, sheet::green());
                       result_.text->setText(q(s.message));
                       showResult = true;
                       buttons = {nullptr, close_};
                       defaultAction = close_;
                       cancelAction = close_;
                   },
                   [&](const incoming::Failed& s) {
                       sheet::setIcon(result_, "xmark.octagon.fill");
                       sheet::setColour(result_.text, sheet::red());
                       result_.text->setText(QStringLiteral("Not approved"));
                       detail_->setText(q(s.message));
                       showResult = showDetail = true;
                       buttons = {nullptr, close_};
                       defaultAction = close_;
                       cancelAction = close_;
                   },
               },
               *incoming);
    title_->setVisible(showTitle);
    message_->setVisible(showMessage);
    note_->setVisible(showNote);
    progress_.widget->setVisible(showProgress);
    codeView_->setVisible(showCode);
    result_.widget->setVisible(showResult);
    detail_->setVisible(showDetail);

    // Taking an item out passes its ownership to the caller, so each one is deleted here. That
    // frees only the layout's item or stretch; the buttons themselves belong to the sheet and are
    // reused.
    auto* row = static_cast<QHBoxLayout*>(layout->itemAt(layout->count() - 1)->layout());
    while (QLayoutItem* item = row->takeAt(0)) delete item;
    // All the buttons are hidden and their default flag is set anew, so none from the previous
    // state stays visible or answers Return. The loop below shows just those of this state.
    for (QPushButton* b : {decline_, codesDiffer_, notNow_, continue_, approve_, close_}) {
        b->hide();
        b->setDefault(b == defaultAction);
    }
    for (QPushButton* b : buttons) {
        if (!b) {
            row->addStretch(1);
            continue;
        }
        row->addWidget(b);
        b->show();
    }
    cancelAction_ = cancelAction;
    // Runs last, when the visible parts and buttons of the new state are settled.
    sheet::fitSize(this);
}

// Has the owner authenticate and approves only on success. The answer may come after the sheet is
// gone, so the callback holds a guarded pointer to the sheet and a weak one to the model, and uses
// each only if it still exists.
void IncomingRequestSheet::approve() {
    // A second press while the prompt is open is ignored, so only one authentication runs at a
    // time for this sheet.
    if (authenticating_) return;
    authenticating_ = true;
    QPointer<IncomingRequestSheet> self(this);
    std::weak_ptr<AccessRequests> requests = requests_;
    authentication_->authenticate(approvalReason(), this, [self, requests](bool authenticated) {
        // Cleared on failure as well as on success, so the user can press Approve again after a
        // failed attempt.
        if (IncomingRequestSheet* sheet = self.data()) sheet->authenticating_ = false;
        if (!authenticated) return;
        if (std::shared_ptr<AccessRequests> model = requests.lock()) model->approve();
    });
}

// QDialog also calls this when the window is closed by its title bar. The dialog is not closed
// here: the model is told, and render() closes the sheet once the request is gone.
void IncomingRequestSheet::reject() { requests_->closeIncoming(); }

void IncomingRequestSheet::keyPressEvent(QKeyEvent* event) {
    // Escape presses the backing-out button of the state; states without one ignore it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // This is Not now while asking, and Close once done or failed. The return keeps Escape
        // from QDialog, whose own handling would call reject() in every state.
        if (cancelAction_) cancelAction_->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

}  // namespace kelpo::viewer
