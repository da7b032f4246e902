// The outgoing- and incoming-request sheets in each state of their flows, their keys and actions, and
// the owner's authentication before an approval.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>

#include "FakeAccessRequests.hpp"
#include "SheetFit.hpp"
#include "viewer/computers/CodeView.hpp"
#include "viewer/computers/IncomingRequestSheet.hpp"
#include "viewer/computers/OutgoingRequestSheet.hpp"

// GoogleTest finds PrintTo in the namespace of the argument's type, so it has to stand in Qt's.
// The macros open that namespace if Qt was built with one and do nothing otherwise. With it, a
// failed comparison prints readable texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;

namespace {

/// What a sheet shows, top to bottom: label texts as set (rich text with its markup), "«code»" for a
/// code view, "[placeholder]" for a field, "(button)" with "*" for the default and "-" when disabled.
void walk(QLayout* layout, QWidget* root, std::vector<QString>& out) {
    // Follows the order of the layout items and not of the child widgets, which may have been
    // created in another order.
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        // A nested layout is an item without a widget, so it is entered here, before the widget is
        // asked for.
        if (QLayout* inner = item->layout()) {
            walk(inner, root, out);
            continue;
        }
        QWidget* w = item->widget();
        // Spacers have no widget. Visibility is taken relative to the sheet, so a widget hidden
        // within it is left out whether or not the sheet itself is on screen.
        if (!w || !w->isVisibleTo(root)) continue;
        // Asked before the label test, so a code view would keep its marks even if it were a label
        // as well.
        if (auto* code = qobject_cast<CodeView*>(w)) out.push_back("\u00ab" + code->text() + "\u00bb");
        else if (auto* label = qobject_cast<QLabel*>(w)) {
            // An empty label takes no place in the expected lists.
            if (!label->text().isEmpty()) out.push_back(label->text());
        } else if (auto* field = qobject_cast<QLineEdit*>(w)) out.push_back("[" + field->placeholderText() + "]");
        else if (auto* button = qobject_cast<QPushButton*>(w))
            out.push_back("(" + button->text() + (button->isDefault() ? "*" : "") + (button->isEnabled() ? "" : "-") + ")");
        else if (w->layout()) walk(w->layout(), root, out);
    }
}

// The sheet must have a layout, because the walk uses it without asking. A default button that is
// disabled reads, for example, "(Add this computer*-)".
std::vector<QString> shown(QWidget& sheet) {
    std::vector<QString> out;
    walk(sheet.layout(), &sheet, out);
    return out;
}

// The event is handled before this returns, so the recorded calls can be read on the next line.
void press(QWidget* target, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &down);
}

// The fingerprint is 64 hexadecimal digits, the text of 32 bytes. It has to be readable as such:
// the fake's sendEmailCode returns without recording anything when the computer has no fingerprint
// data.
AccountComputer computer(std::optional<bool> emailApproval, std::optional<std::string> until = std::nullopt) {
    return AccountComputer("Studio", std::string(64, 'a'), true, emailApproval, std::move(until));
}

// The host's name contains markup, so the expected texts show where it is escaped. Without a
// requester's name the sheet has to use words of its own.
AccessRequest request(std::optional<std::string> requester) {
    AccessRequest result;
    result.id = "r1";
    result.status = "pending";
    result.hostFingerprint = std::string(64, 'a');
    result.hostName = "Studio <b>";
    result.requesterName = std::move(requester);
    return result;
}

class RequestSheetsTest : public ::testing::Test {
protected:
    // The fake must already hold a state when this is called, since the sheet is built and opened
    // from it. Opening returns at once, so the test goes on with a live sheet.
    std::unique_ptr<OutgoingRequestSheet> outgoingSheet() {
        auto sheet = std::make_unique<OutgoingRequestSheet>(requests, &parent);
        sheet->open();
        return sheet;
    }
    // Takes the held authentication as well, so an approval started in this sheet stays open until
    // the test answers it.
    std::unique_ptr<IncomingRequestSheet> incomingSheet() {
        auto sheet = std::make_unique<IncomingRequestSheet>(requests, authentication, &parent);
        sheet->open();
        return sheet;
    }
    // Storing the state alone tells nobody. The notification runs the observers before it returns,
    // so the sheet can be examined right afterwards.
    void set(AccountModel::Outgoing state) {
        requests->outgoingState = std::move(state);
        requests->changed();
    }
    void set(AccountModel::Incoming state) {
        requests->incomingState = std::move(state);
        requests->changed();
    }

    // The sheets are locals of the tests and so are gone before this window is destroyed. A parent
    // that went first would delete them, and their owners would then delete them again.
    QWidget parent;
    // Shared with the sheets, so the test can change the state behind an open sheet and read the
    // calls that come back.
    std::shared_ptr<FakeAccessRequests> requests = std::make_shared<FakeAccessRequests>();
    std::shared_ptr<HeldAuthentication> authentication = std::make_shared<HeldAuthentication>();
};

}  // namespace

TEST_F(RequestSheetsTest, OutgoingSheetRendersEachState) {
    const QString ready = "Studio is ready on this computer";
    struct Case {
        AccountModel::Outgoing state;
        std::vector<QString> shows;
    };
    // Names with markup show which labels are rich text: "A&B" stays as it is in the title but
    // becomes "A&amp;B" in the sentence with bold names, and the tablet's name is escaped in one
    // line of the confirmation and plain in the next. The email button is disabled when the
    // computer does not allow codes, while approving from another device stays the default in all
    // three forms of the choice.
    const Case cases[] = {
        {outgoing::Choose{computer(true, "2026-12-18T10:00:00Z")},
         {"Access to Studio", "Approve from a device that already uses <b>Studio</b>, or get a code by email.",
          "With the email code nobody needs to be at Studio, but this computer will have to type its connection PIN every "
          "time it connects. Email code " + QString::fromStdString(*computer(true, "2026-12-18T10:00:00Z").emailApprovalUntilText()) + ".",
          "(Cancel)", "(Send me a code by email)", "(Approve from another device*)"}},
        {outgoing::Choose{computer(true)},
         {"Access to Studio", "Approve from a device that already uses <b>Studio</b>, or get a code by email.",
          "With the email code nobody needs to be at Studio, but this computer will have to type its connection PIN every "
          "time it connects.",
          "(Cancel)", "(Send me a code by email)", "(Approve from another device*)"}},
        {outgoing::Choose{computer(false)},
         {"Access to Studio", "Approve from a device that already uses <b>Studio</b>, or get a code by email.",
          "Studio doesn't allow adding devices with an email code right now. Its owner can turn it on for a while in "
          "Kelpo Host there (it needs a connection PIN), or approve from another device.",
          "(Cancel)", "(Send me a code by email-)", "(Approve from another device*)"}},
        {outgoing::EmailCode{"Studio", "me@example.com"},
         {"Check your email", "Enter the code we sent to <b>me@example.com</b> to add this computer to <b>Studio</b>.",
          "[123456]", "(Cancel)", "(Add this computer*-)"}},
        {outgoing::Adding{"Studio"}, {"Access to Studio", "Adding this computer to Studio\u2026", "(Cancel)"}},
        {outgoing::Waiting{"A&B"},
         {"Access to A&B",
          "Open Kelpo on a device that already uses <b>A&amp;B</b> (your iPhone, for example): it will ask you to "
          "approve.",
          "(Cancel)"}},
        {outgoing::Confirm{"Studio", "042917", "Maria's <i>tablet</i>"},
         {"Access to Studio", "Check that <b>Maria's &lt;i&gt;tablet&lt;/i&gt;</b> shows this code, then approve there:",
          "\u00ab042917\u00bb",
          "If the codes differ, decline on Maria's <i>tablet</i>: someone may be tampering with the request.",
          "(Cancel)"}},
        {outgoing::EmailDone{"Studio"},
         {ready,
          "It will ask for its connection PIN every time you connect. Type it only if you just added this computer "
          "yourself.",
          "(Close*)"}},
        {outgoing::Done{"Studio"}, {ready, "(Close*)"}},
        {outgoing::Failed{"the host refused: <b>no</b>"}, {"Access not granted", "the host refused: <b>no</b>", "(Close*)"}},
    };
    // The first round sets this same state again, so drawing a state twice must not double
    // anything.
    requests->outgoingState = cases[0].state;
    auto sheet = outgoingSheet();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows.front().toStdString());
        set(c.state);
        // One sheet goes through all the states and the whole list is compared, so a widget left
        // over from the state before shows up as an extra entry.
        EXPECT_EQ(shown(*sheet), c.shows);
        expectWholeTexts(*sheet);
    }
    // Texts of other devices and of the model are never read as markup.
    for (QLabel* label : sheet->findChildren<QLabel*>()) {
        // Failed is the last state set, so its message is still in a label here. Its tags must be
        // seen as text.
        if (label->text().contains("refused")) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
}

TEST_F(RequestSheetsTest, OutgoingSheetShowsTheNamesakeWarningAndTheEmailErrorLine) {
    requests->outgoingState = outgoing::Choose{computer(true)};
    requests->namesake = "You already have a computer called Studio: this is a DIFFERENT one.";
    requests->emailErrorText = "The code is wrong (2 attempts left).";
    auto sheet = outgoingSheet();
    std::vector<QString> texts = shown(*sheet);
    // Title, introduction and note, then the warning and the error, then three buttons: 3 + 2 + 3
    // = 8. Asserted, because the next lines index into the list.
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[3], "You already have a computer called Studio: this is a DIFFERENT one.");
    EXPECT_EQ(texts[4], "The code is wrong (2 attempts left).");
    expectWholeTexts(*sheet);
    // The warning belongs to Choose only; the error line to every state.
    set(outgoing::EmailCode{"Studio", "me@example.com"});
    texts = shown(*sheet);
    // Exactly one line: the error moves to the code form and does not appear in both.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), QString("The code is wrong (2 attempts left).")), 1);
    // The fake still holds the warning, so its absence comes from the state and not from a cleared
    // text.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), requests->namesake->c_str()), 0);
    expectWholeTexts(*sheet);
}

TEST_F(RequestSheetsTest, OutgoingSheetEnablesItsActionsByTheCodeAndBusy) {
    requests->outgoingState = outgoing::Choose{computer(true)};
    auto sheet = outgoingSheet();
    EXPECT_TRUE(sheet->emailButton()->isEnabled());
    requests->busyState = true;
    requests->changed();
    // Busy blocks only the sending of another code. Asking another device and cancelling stay
    // possible.
    EXPECT_FALSE(sheet->emailButton()->isEnabled());
    EXPECT_TRUE(sheet->approveButton()->isEnabled());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    requests->busyState = false;
    requests->changed();

    // "Send me a code by email" empties the field, so the code form always starts empty.
    sheet->codeField()->setText("999");
    sheet->emailButton()->click();
    // The fake has also set busy by now and left it so. The table below therefore gives busy a
    // value of its own in each case.
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"sendEmailCode Studio"});
    EXPECT_TRUE(sheet->codeField()->text().isEmpty());
    set(outgoing::EmailCode{"Studio", "me@example.com"});

    struct Case {
        QString typed;
        bool busy;
        bool enabled;
    };
    // The button needs six numbers and an idle model. "12a34b56" holds 2 + 2 + 2 = 6 and is
    // enough, while the last case is complete but busy and stays disabled.
    for (const Case& c : {Case{"12345", false, false}, Case{"123 456", false, true}, Case{"1234567", false, false},
                          Case{"\u0661\u0662\u0663\u0664\u0665\u0666", false, true}, Case{"12a34b56", false, true},
                          Case{"123456", true, false}}) {
        SCOPED_TRACE(c.typed.toStdString());
        requests->busyState = c.busy;
        sheet->codeField()->setText(c.typed);
        // The busy field is plain data, so the sheet learns of it through this call.
        requests->changed();
        EXPECT_EQ(sheet->addButton()->isEnabled(), c.enabled);
        // The field stays open for typing even while busy; the button alone is held back.
        EXPECT_TRUE(sheet->codeField()->isEnabled());
    }
    // A refused code keeps what was typed, beside the error line.
    requests->emailErrorText = "That code is not valid.";
    requests->changed();
    // The text is from the last case of the table and has to survive the redraw.
    EXPECT_EQ(sheet->codeField()->text(), "123456");
}

TEST_F(RequestSheetsTest, OutgoingSheetKeysAndButtons) {
    requests->outgoingState = outgoing::Choose{computer(true)};
    auto sheet = outgoingSheet();
    // Return on the sheet itself presses the default button, which in this state asks another
    // device.
    press(sheet.get(), Qt::Key_Return);
    // Taking the calls empties the record, so each of these checks covers just what happened since
    // the one before.
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"requestAccess Studio"});

    // Return in the code field verifies with six numbers whatever "busy" says, and nothing else.
    set(outgoing::EmailCode{"Studio", "me@example.com"});
    requests->busyState = true;
    sheet->codeField()->setText("12 345");
    press(sheet->codeField(), Qt::Key_Return);
    // "12 345" has five numbers, so Return must send nothing.
    EXPECT_TRUE(requests->takeCalls().empty());
    sheet->codeField()->setText("123 456");
    press(sheet->codeField(), Qt::Key_Return);
    // The text goes out as typed, with its space; the sheet counts the numbers but does not tidy
    // them.
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"verifyEmailCode 123 456"});
    // Verifying has set busy again, and a disabled button ignores a click, so it is cleared before
    // the button is tried.
    requests->busyState = false;
    requests->changed();
    sheet->addButton()->click();
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"verifyEmailCode 123 456"});

    // Escape, "Cancel" and "Close" all end the flow, which closes the sheet.
    for (AccountModel::Outgoing state : std::vector<AccountModel::Outgoing>{
             outgoing::Choose{computer(false)}, outgoing::EmailCode{"Studio", "me@example.com"}, outgoing::Adding{"Studio"},
             outgoing::Waiting{"Studio"}, outgoing::Confirm{"Studio", "000000", "Phone"}, outgoing::Done{"Studio"},
             outgoing::EmailDone{"Studio"}, outgoing::Failed{"no"}}) {
        // Three ways of closing for each of eight states. The third clicks Close where the sheet
        // shows it and Cancel otherwise.
        for (int way = 0; way < 3; ++way) {
            // Set anew each time, because cancelling clears the state in the fake.
            requests->outgoingState = state;
            auto each = outgoingSheet();
            if (way == 0) press(each.get(), Qt::Key_Escape);
            else if (way == 1) each->close();
            else (each->closeButton()->isVisibleTo(each.get()) ? each->closeButton() : each->cancelButton())->click();
            // Exactly one call. Clearing the state is what closes the sheet, and that closing must
            // not cancel a second time.
            EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"cancelRequest"});
            EXPECT_FALSE(each->isVisible());
        }
    }
}

TEST_F(RequestSheetsTest, OutgoingSheetActionsOutliveTheRedrawTheyCause) {
    // The model changes its state and notifies before it reads what it was given: the sheet's redraw in
    // between drops the chosen computer, which the operation must not be reading from.
    const std::string name = "Studio on the second floor, by the window";
    // Too long for the buffer that common standard libraries keep inside a string, so the name
    // lives on the heap. A reference into a dropped copy would then read freed memory and not, by
    // luck, the old text.
    const AccountComputer chosen(name, std::string(64, 'a'), true, true, std::nullopt);
    struct Case {
        const char* what;
        std::function<void(OutgoingRequestSheet&)> act;
        std::string call;
        QString shows;
    };
    // All three ways of passing on the chosen computer are covered. In the fake, asking for access
    // moves on to Waiting, and the email leaves the choice open but busy, which is why its button
    // is expected disabled.
    const Case cases[] = {
        {"approve", [](OutgoingRequestSheet& s) { s.approveButton()->click(); }, "requestAccess " + name,
         QString::fromStdString("Access to " + name)},
        {"return", [](OutgoingRequestSheet& s) { press(&s, Qt::Key_Return); }, "requestAccess " + name,
         QString::fromStdString("Access to " + name)},
        {"email", [](OutgoingRequestSheet& s) { s.emailButton()->click(); }, "sendEmailCode " + name,
         "(Send me a code by email-)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        requests->outgoingState = outgoing::Choose{chosen};
        auto sheet = outgoingSheet();
        c.act(*sheet);
        // The whole name must arrive, although the state it came from was replaced or redrawn
        // before the fake read it.
        EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{c.call});
        std::vector<QString> texts = shown(*sheet);
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.shows), texts.end());
        // The email case leaves the fake busy. Clearing it here keeps each case independent of the
        // order of the table.
        requests->busyState = false;
    }
}

TEST_F(RequestSheetsTest, IncomingSheetRendersEachState) {
    struct Case {
        AccountModel::Incoming state;
        std::vector<QString> shows;
    };
    // A missing requester reads "A device" when asking, "the device" while waiting and "The
    // device" beside the code. Granting offers no button at all, and Preparing has no default one,
    // so Return finds nothing to press there.
    const Case cases[] = {
        {incoming::Ask{request("Maria's tablet")},
         {"New device", "<b>Maria's tablet</b> wants to use <b>Studio &lt;b&gt;</b>.",
          "Continue only if it's yours and you asked from it just now.", "(Decline)", "(Not now)", "(Continue*)"}},
        {incoming::Ask{request(std::nullopt)},
         {"New device", "<b>A device</b> wants to use <b>Studio &lt;b&gt;</b>.",
          "Continue only if it's yours and you asked from it just now.", "(Decline)", "(Not now)", "(Continue*)"}},
        {incoming::Preparing{request("Maria's tablet")}, {"New device", "Waiting for Maria's tablet\u2026", "(Decline)"}},
        {incoming::Preparing{request(std::nullopt)}, {"New device", "Waiting for the device\u2026", "(Decline)"}},
        {incoming::Confirm{request(std::nullopt), "042917", GrantMessage{}},
         {"Same code?", "<b>The device</b> is showing a code. Approve only if it's this one:", "\u00ab042917\u00bb",
          "(Codes differ \u2014 decline)", "(Approve*)"}},
        {incoming::Granting{request("Maria's tablet")}, {"Telling Studio &lt;b&gt;\u2026"}},
        {incoming::Done{"Maria's tablet can now use Studio."}, {"Maria's tablet can now use Studio.", "(Close*)"}},
        {incoming::Failed{"the host refused"}, {"Not approved", "the host refused", "(Close*)"}},
    };
    // As with the outgoing sheet, a single sheet is led through all the states, so anything not
    // removed on a change appears in the next comparison.
    requests->incomingState = cases[0].state;
    auto sheet = incomingSheet();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shows.front().toStdString());
        set(c.state);
        EXPECT_EQ(shown(*sheet), c.shows);
        expectWholeTexts(*sheet);
    }
    // "Decline" stands at the left while asking and at the right while preparing.
    set(incoming::Ask{request(std::nullopt)});
    // The walk gives the order within the layouts but not the place on screen, so the positions
    // themselves are compared.
    EXPECT_LT(sheet->declineButton()->x(), sheet->notNowButton()->x());
}

TEST_F(RequestSheetsTest, IncomingSheetKeysAndButtons) {
    struct Case {
        AccountModel::Incoming state;
        int key;
        std::vector<std::string> calls;
    };
    // Escape puts off a question and closes a result, but it does nothing while a request is being
    // prepared, confirmed or granted. Return while confirming is left to the test of the owner's
    // authentication, since it asks for proof before it calls anything.
    const Case cases[] = {
        {incoming::Ask{request("Phone")}, Qt::Key_Escape, {"notNow"}},
        {incoming::Ask{request("Phone")}, Qt::Key_Return, {"startApproval"}},
        {incoming::Preparing{request("Phone")}, Qt::Key_Escape, {}},
        {incoming::Preparing{request("Phone")}, Qt::Key_Return, {}},
        {incoming::Confirm{request("Phone"), "000000", GrantMessage{}}, Qt::Key_Escape, {}},
        {incoming::Granting{request("Phone")}, Qt::Key_Escape, {}},
        {incoming::Done{"done"}, Qt::Key_Escape, {"closeIncoming"}},
        {incoming::Failed{"no"}, Qt::Key_Return, {"closeIncoming"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state.index()) + " " + std::to_string(c.key));
        requests->incomingState = c.state;
        // A new sheet for each case, because some of the keys close the one they are pressed in.
        auto sheet = incomingSheet();
        press(sheet.get(), c.key);
        EXPECT_EQ(requests->takeCalls(), c.calls);
    }
    // Buttons, and a dismissal from outside.
    requests->incomingState = incoming::Ask{request("Phone")};
    auto sheet = incomingSheet();
    sheet->declineButton()->click();
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"deny"});
    // The fake's deny clears the state, and the sheet closes on that notification.
    EXPECT_FALSE(sheet->isVisible());
    // Denying has cleared the state, so it is set again before the next sheet is made.
    requests->incomingState = incoming::Confirm{request("Phone"), "000000", GrantMessage{}};
    sheet = incomingSheet();
    sheet->codesDifferButton()->click();
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"deny"});
    requests->incomingState = incoming::Granting{request("Phone")};
    sheet = incomingSheet();
    // Closing from outside works even in Granting, where Escape is ignored, and the model still
    // has to be told.
    sheet->close();
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"closeIncoming"});
    EXPECT_FALSE(sheet->isVisible());
}

TEST_F(RequestSheetsTest, ApproveAsksTheOwnerFirstAndDoesNothingWithoutProof) {
    requests->incomingState = incoming::Confirm{request("Phone"), "000000", GrantMessage{}};
    auto sheet = incomingSheet();
    press(sheet.get(), Qt::Key_Return);
    // The request is held and not answered, so the time in which the owner is being asked can be
    // examined.
    ASSERT_EQ(authentication->pending.size(), 1u);
    EXPECT_EQ(authentication->reasons.back(), "give another device access to your computer");
    sheet->approveButton()->click();  // one prompt at a time
    EXPECT_EQ(authentication->pending.size(), 1u);
    authentication->answer(false);
    // A failed proof reaches no operation of the model: neither an approval nor a refusal is sent.
    EXPECT_TRUE(requests->takeCalls().empty());
    EXPECT_TRUE(sheet->isVisible());
    // The code stays in view, so it can be compared again before another attempt.
    EXPECT_TRUE(sheet->codeView()->isVisible());

    // Pressed again after a failure, a new prompt; its success approves.
    sheet->approveButton()->click();
    // Answering removed the first request, so this one is new: the refusal has made the button
    // work again.
    ASSERT_EQ(authentication->pending.size(), 1u);
    authentication->answer(true);
    // The success leads to a single approval. In the fake this also moves the state on to
    // Granting.
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"approve"});

    // A sheet gone before the answer: the model still decides (it approves only while confirming).
    sheet->approveButton()->click();
    // The authentication still holds the reply after the sheet is gone, so the reply must not use
    // anything the sheet owned.
    sheet.reset();
    authentication->answer(true);
    // The fake records the call before it looks at its state, so it appears here although the
    // request is no longer being confirmed.
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"approve"});
}

TEST_F(RequestSheetsTest, GrantPINFieldAsksSendsAndGoes) {
    requests->incomingState = incoming::Granting{request("Phone")};
    // The second value is the problem with an earlier PIN; without one the field shows the
    // question alone.
    requests->grantPINState = AccountModel::GrantPIN{"Studio", std::nullopt};
    auto sheet = incomingSheet();
    GrantPINField* field = sheet->pinField();
    ASSERT_NE(field, nullptr);
    // The question takes the place of the line about telling the computer, and Send is disabled
    // while nothing is typed.
    EXPECT_EQ(shown(*sheet), (std::vector<QString>{"Studio asks for its connection PIN", "[PIN]", "(Cancel)", "(Send-)"}));
    EXPECT_EQ(field->field()->echoMode(), QLineEdit::Password);
    // Neither button is the default, so Return depends on the PIN field's own handling, which the
    // next steps try.
    EXPECT_FALSE(field->sendButton()->isDefault());
    EXPECT_FALSE(field->cancelButton()->isDefault());

    press(field->field(), Qt::Key_Return);  // empty: nothing
    EXPECT_TRUE(requests->takeCalls().empty());
    field->field()->setText("  ");
    // Unlike the pairing link, a PIN of spaces counts as text. It is sent untrimmed, as the
    // brackets in the recorded call make visible.
    EXPECT_TRUE(field->sendButton()->isEnabled());
    press(field->field(), Qt::Key_Return);
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"answerGrantPIN [  ]"});
    // Runs what the redraw may have queued before the field is looked for. The pointer taken
    // earlier must not be used from here on.
    QApplication::processEvents();
    EXPECT_EQ(sheet->pinField(), nullptr);
    // The state was Granting all along, so its line returns once the question is answered.
    EXPECT_EQ(shown(*sheet), std::vector<QString>{"Telling Studio &lt;b&gt;\u2026"});

    // A wrong PIN comes back as a new question with its problem, in an empty field.
    requests->grantPINState = AccountModel::GrantPIN{"Studio", "That PIN is wrong (4 tries left)."};
    requests->changed();
    ASSERT_NE(sheet->pinField(), nullptr);
    // The refused PIN is not offered again, unlike a refused email code, which stays in its field.
    EXPECT_TRUE(sheet->pinField()->field()->text().isEmpty());
    // The problem stands between the field and the buttons.
    EXPECT_EQ(shown(*sheet), (std::vector<QString>{"Studio asks for its connection PIN", "[PIN]",
                                                   "That PIN is wrong (4 tries left).", "(Cancel)", "(Send-)"}));
    sheet->pinField()->field()->setText("1234");
    sheet->pinField()->sendButton()->click();
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"answerGrantPIN [1234]"});

    requests->grantPINState = AccountModel::GrantPIN{"Studio", std::nullopt};
    requests->changed();
    sheet->pinField()->cancelButton()->click();
    // Cancelling is an answer too: the model is told that there is no PIN and is not left waiting.
    EXPECT_EQ(requests->takeCalls(), std::vector<std::string>{"answerGrantPIN none"});
    // No events are run in between here: the field is out of the sheet as soon as the click
    // returns.
    EXPECT_FALSE(sheet->pinField());
}
