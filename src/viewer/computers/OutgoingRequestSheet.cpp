/*
 * Shows the account's outgoing access request in one dialog whose widgets are built once and then
 * shown or hidden to suit the flow's current state. Clicks and key presses call operations of the
 * shared AccessRequests; its changes come back through an observer, and render() redraws from the
 * state it finds. Dismissing takes the same route: the flow is cancelled first, and the sheet
 * closes when a redraw finds no flow left.
 */
#include "viewer/computers/OutgoingRequestSheet.hpp"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/platform/Overloaded.hpp"
#include "viewer/computers/AccessRequests.hpp"
#include "viewer/computers/CodeField.hpp"
#include "viewer/computers/CodeView.hpp"

namespace kelpo::viewer {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QString accessTitle(const std::string& computer) { return QStringLiteral("Access to ") + q(computer); }

QString availability(const AccountComputer& computer) {
    // Anything but an explicit true takes this branch, so the email way is offered only when the
    // computer's record says so; the email button in render() tests the same value.
    if (computer.emailApproval != true)
        return q(computer.name) +
               QStringLiteral(" doesn't allow adding devices with an email code right now. Its owner can turn it on "
                              "for a while in Kelpo Host there (it needs a connection PIN), or approve from another "
                              "device.");
    QString line = QStringLiteral("With the email code nobody needs to be at ") + q(computer.name) +
                   QStringLiteral(", but this computer will have to type its connection PIN every time it connects.");
    if (std::optional<std::string> until = computer.emailApprovalUntilText())
        line += QStringLiteral(" Email code ") + q(*until) + QStringLiteral(".");
    return line;
}

}  // namespace

// Texts left empty here are filled by the state that shows them. The first render() comes last
// because it touches the widgets created above it.
OutgoingRequestSheet::OutgoingRequestSheet(std::shared_ptr<AccessRequests> requests, QWidget* parent)
    : QDialog(parent), requests_(std::move(requests)) {
    QVBoxLayout* layout = sheet::setUp(this, QStringLiteral("Get access"), 440);

    title_ = sheet::title(QString(), this);
    message_ = sheet::text(QString(), Qt::RichText, this);
    availability_ = sheet::text(QString(), Qt::PlainText, this);
    sheet::setStyle(availability_, sheet::Style::callout);
    sheet::setSecondary(availability_);
    namesake_ = sheet::iconLabel("exclamationmark.triangle.fill", this);
    sheet::setStyle(namesake_.text, sheet::Style::callout);
    sheet::setColour(namesake_.text, sheet::orange());
    code_ = makeCodeField(this);
    // The filter sees Return before the field and the dialog do, so eventFilter() can verify the
    // code without going through the default button.
    code_->installEventFilter(this);
    progress_ = sheet::progressRow(this);
    codeView_ = new CodeView(this);
    note_ = sheet::text(QString(), Qt::PlainText, this);
    sheet::setStyle(note_, sheet::Style::caption);
    sheet::setSecondary(note_);
    result_ = sheet::iconLabel("checkmark.circle.fill", this);
    sheet::setStyle(result_.text, sheet::Style::title3);
    sheet::setIcon(result_, "checkmark.circle.fill");
    detail_ = sheet::text(QString(), Qt::PlainText, this);
    emailError_ = sheet::errorLine(this);
    sheet::setStyle(emailError_, sheet::Style::callout);

    cancel_ = sheet::button(QStringLiteral("Cancel"), this);
    email_ = sheet::button(QStringLiteral("Send me a code by email"), this);
    approve_ = sheet::button(QStringLiteral("Approve from another device"), this);
    add_ = sheet::button(QStringLiteral("Add this computer"), this);
    close_ = sheet::button(QStringLiteral("Close"), this);

    // The list needs a single element type, hence the casts. Its order is the order from top to
    // bottom, and hidden entries take no room, so one column serves all states.
    for (QWidget* w : {static_cast<QWidget*>(title_), static_cast<QWidget*>(message_),
                       static_cast<QWidget*>(availability_), namesake_.widget, static_cast<QWidget*>(code_),
                       progress_.widget, static_cast<QWidget*>(codeView_), static_cast<QWidget*>(note_),
                       result_.widget, static_cast<QWidget*>(detail_), static_cast<QWidget*>(emailError_)})
        layout->addWidget(w);
    layout->addLayout(sheet::buttonRow({cancel_, email_, approve_, add_, close_}));

    // Neither this button nor "Close" closes the dialog itself: render() does that once outgoing()
    // is empty.
    connect(cancel_, &QPushButton::clicked, this, [this] { requests_->cancelRequest(); });
    connect(close_, &QPushButton::clicked, this, [this] { requests_->cancelRequest(); });
    connect(email_, &QPushButton::clicked, this, [this] { sendEmailCode(); });
    connect(approve_, &QPushButton::clicked, this, [this] {
        if (chosen_) requests_->requestAccess(*chosen_);  // a copy: the model's change redraws chosen_ away
    });
    connect(add_, &QPushButton::clicked, this, [this] { verify(); });
    connect(code_, &QLineEdit::textChanged, this, [this] { render(); });
    observer_ = requests_->observe([this] { render(); });
    render();
}

// The observer holds a bare pointer to this sheet, and the model may live on through other owners,
// so the registration must end with the sheet.
OutgoingRequestSheet::~OutgoingRequestSheet() { requests_->unobserve(observer_); }

// Works from the model and the code field alone, whichever state came before. The flags and
// `buttons` start from their defaults on each call, a state's branch sets what it needs, and the
// lines after the visit apply them all, so nothing of the previous state stays visible.
void OutgoingRequestSheet::render() {
    const std::optional<AccountModel::Outgoing>& outgoing = requests_->outgoing();
    if (!outgoing) {
        sheet::closeEmptied(this);
        return;
    }
    // The default serves the states that name no button set, Adding, Waiting and Confirm: they
    // show "Cancel" alone.
    enum class Buttons { choose, emailCode, cancel, close } buttons = Buttons::cancel;
    bool showTitle = false, showMessage = false, showAvailability = false, showNamesake = false, showCode = false,
         showProgress = false, showCodeView = false, showResult = false, showDetail = false;
    // Filled again only in the Choose state. In the others it stays empty, which disables the
    // email button and makes the handlers of both actions do nothing.
    chosen_.reset();
    // Shared by the two successful endings. It sets icon and colour each time because the Failed
    // state draws on the same widgets.
    auto ready = [&](const std::string& computer) {
        showResult = true;
        sheet::setIcon(result_, "checkmark.circle.fill");
        sheet::setColour(result_.text, sheet::green());
        result_.text->setText(q(computer) + QStringLiteral(" is ready on this computer"));
        buttons = Buttons::close;
    };
    std::visit(Overloaded{
                   [&](const outgoing::Choose& s) {
                       const AccountComputer& computer = s.computer;
                       chosen_ = computer;
                       title_->setText(accessTitle(computer.name));
                       message_->setText(QStringLiteral("Approve from a device that already uses ") +
                                         sheet::bold(computer.name) + QStringLiteral(", or get a code by email."));
                       availability_->setText(availability(computer));
                       std::optional<std::string> warning = requests_->namesakeWarning(computer);
                       namesake_.text->setText(warning ? q(*warning) : QString());
                       showTitle = showMessage = showAvailability = true;
                       showNamesake = warning.has_value();
                       buttons = Buttons::choose;
                   },
                   [&](const outgoing::EmailCode& s) {
                       title_->setText(QStringLiteral("Check your email"));
                       message_->setText(QStringLiteral("Enter the code we sent to ") + sheet::bold(s.email) +
                                         QStringLiteral(" to add this computer to ") + sheet::bold(s.computer) +
                                         QStringLiteral("."));
                       showTitle = showMessage = showCode = true;
                       buttons = Buttons::emailCode;
                   },
                   [&](const outgoing::Adding& s) {
                       title_->setText(accessTitle(s.computer));
                       // The Waiting state puts bold markup into this same label, so the name goes
                       // in escaped.
                       progress_.text->setText(QStringLiteral("Adding this computer to ") + sheet::escaped(s.computer) +
                                               QStringLiteral("\u2026"));
                       showTitle = showProgress = true;
                   },
                   [&](const outgoing::Waiting& s) {
                       title_->setText(accessTitle(s.computer));
                       progress_.text->setText(QStringLiteral("Open Kelpo on a device that already uses ") +
                                               sheet::bold(s.computer) +
                                               QStringLiteral(" (your iPhone, for example): it will ask you to "
                                                              "approve."));
                       showTitle = showProgress = true;
                   },
                   [&](const outgoing::Confirm& s) {
                       title_->setText(accessTitle(s.computer));
                       message_->setText(QStringLiteral("Check that ") + sheet::bold(s.approver) +
                                         QStringLiteral(" shows this code, then approve there:"));
                       codeView_->setText(q(s.code));
                       // This label is plain text, so the approver's name goes in as it is, unlike
                       // in the rich-text message above.
                       note_->setText(QStringLiteral("If the codes differ, decline on ") + q(s.approver) +
                                      QStringLiteral(": someone may be tampering with the request."));
                       showTitle = showMessage = showCodeView = true;
                   },
                   [&](const outgoing::EmailDone& s) {
                       ready(s.computer);
                       detail_->setText(QStringLiteral("It will ask for its connection PIN every time you connect. "
                                                       "Type it only if you just added this computer yourself."));
                       showDetail = true;
                   },
                   [&](const outgoing::Done& s) { ready(s.computer); },
                   [&](const outgoing::Failed& s) {
                       showResult = showDetail = true;
                       sheet::setIcon(result_, "xmark.octagon.fill");
                       sheet::setColour(result_.text, sheet::red());
                       result_.text->setText(QStringLiteral("Access not granted"));
                       detail_->setText(q(s.message));
                       buttons = Buttons::close;
                   },
               },
               *outgoing);
    title_->setVisible(showTitle);
    message_->setVisible(showMessage);
    availability_->setVisible(showAvailability);
    namesake_.widget->setVisible(showNamesake);
    code_->setVisible(showCode);
    progress_.widget->setVisible(showProgress);
    codeView_->setVisible(showCodeView);
    // The note has no flag of its own: it goes with the code view, and Confirm is the one state
    // that shows either.
    note_->setVisible(showCodeView);
    result_.widget->setVisible(showResult);
    detail_->setVisible(showDetail);
    // Applied in every state, outside the visit, because the error is read from the model and not
    // from the state's own data.
    sheet::setError(emailError_, requests_->emailError());

    const bool busy = requests_->busy();
    cancel_->setVisible(buttons != Buttons::close);
    email_->setVisible(buttons == Buttons::choose);
    approve_->setVisible(buttons == Buttons::choose);
    add_->setVisible(buttons == Buttons::emailCode);
    close_->setVisible(buttons == Buttons::close);
    // At most one of the three becomes the default. In the EmailCode state, for example, `buttons`
    // is emailCode, so approve_ and close_ get false and add_ gets true.
    approve_->setDefault(buttons == Buttons::choose);
    add_->setDefault(buttons == Buttons::emailCode);
    close_->setDefault(buttons == Buttons::close);
    // Testing chosen_ first keeps the dereference valid outside Choose. While the model is busy,
    // this button and "Add this computer" both stay disabled.
    email_->setEnabled(chosen_ && chosen_->emailApproval == true && !busy);
    add_->setEnabled(isCompleteCode(code_->text()) && !busy);
    sheet::fitSize(this);
}

// Starts the email way with an empty code field, so a code typed earlier isn't left standing for
// the new message. clear() can run render() through textChanged, and render() resets chosen_;
// copying first keeps the argument independent of that.
void OutgoingRequestSheet::sendEmailCode() {
    if (!chosen_) return;
    AccountComputer computer = *chosen_;  // emptying the field redraws
    code_->clear();
    requests_->sendEmailCode(std::move(computer));
}

// Reached from the button and from Return. Return bypasses the button's enabled state, so
// completeness is tested again here and an incomplete code sends nothing.
void OutgoingRequestSheet::verify() {
    if (isCompleteCode(code_->text())) requests_->verifyEmailCode(code_->text().toStdString());
}

// Doesn't call QDialog::reject(): the sheet stays until the flow has ended and render() closes it.
void OutgoingRequestSheet::reject() { requests_->cancelRequest(); }

void OutgoingRequestSheet::keyPressEvent(QKeyEvent* event) {
    // Escape is the backing-out button of every state: "Cancel" or "Close".
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        requests_->cancelRequest();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool OutgoingRequestSheet::eventFilter(QObject* watched, QEvent* event) {
    // Return in the code field verifies whatever the enabling rule of "Add this computer" says.
    if (watched == code_ && sheet::isReturnPress(event)) {
        verify();
        // Consuming the event keeps Return from also pressing the default button, which would
        // verify the same code twice.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace kelpo::viewer
