/*
 * Drives an account sheet over a real account model that talks to the fixture's service double,
 * and compares what the widgets show with the model's sign-in state. A test acts either on the
 * model directly or through the sheet's own fields and buttons, then pumps the manual executor
 * until the state or error it waits for has arrived. Cancel, Back and Escape are checked right
 * after the key press, with no pumping in between.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "ComputersFixture.hpp"
#include "SheetFit.hpp"
#include "viewer/computers/AccountSheet.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;
using SignIn = AccountModel::SignIn;

namespace {

// The model is built while the members are initialised, before SetUp() starts the relay, so it has
// to be made without host(), which reads the relay's endpoint. The account is taken from the model
// and must stay declared after it.
class AccountSheetTest : public ComputersFixture {
protected:
    // The caller owns the sheet although it has a parent widget: it is destroyed at the end of the
    // test body, before the parent member, and a QObject takes itself off its parent's child list,
    // so it is not deleted twice.
    std::unique_ptr<AccountSheet> openSheet() {
        auto sheet = std::make_unique<AccountSheet>(account, &parent);
        sheet->open();
        return sheet;
    }

    // A failed assertion here leaves this helper, not the calling test, so callers go on to check
    // the state themselves.
    void sendCode() {
        bool sent = false;
        account->sendCode("me@example.com", [&] { sent = true; });
        ASSERT_TRUE(main.pumpUntil([&] { return sent; }));
    }

    std::shared_ptr<ViewerModel> model = makeModel();
    std::shared_ptr<AccountModel> account = model->account();
    QWidget parent;
};

std::vector<QString> shownButtons(const AccountSheet& sheet) {
    std::vector<QString> result;
    // The fixed order of this list is the order the expected values use, whatever the layout does.
    // A visible default button gets a star, so an enabled "Send code" that Return would press
    // reads "Send code*".
    for (QPushButton* b : {sheet.signOutButton(), sheet.cancelButton(), sheet.backButton(), sheet.sendButton(),
                           sheet.signInButton(), sheet.doneButton()})
        if (b->isVisibleTo(&sheet)) result.push_back(b->text() + (b->isDefault() ? "*" : ""));
    return result;
}

}  // namespace

TEST_F(AccountSheetTest, RendersEachSignInState) {
    struct Case {
        std::function<void()> enter;
        SignIn::State state;
        QString title;
        std::vector<QString> buttons;  // * marks the default (Return)
        bool email, code;
    };
    // The rows build on one another, since they share one account: signed out, then a code sent,
    // then signed in. Reordering them would break the state check in the loop.
    const Case cases[] = {
        {[] {}, SignIn::State::signedOut, "Sign in to Kelpo", {"Cancel", "Send code*"}, true, false},
        {[&] { sendCode(); }, SignIn::State::codeSent, "Check your email", {"Back", "Sign in*"}, false, true},
        {[&] { signIn(*model); }, SignIn::State::signedIn, "Kelpo account", {"Sign out", "Done*"}, false, false},
    };
    for (const Case& c : cases) {
        // The state is entered before the sheet is opened, so this covers how a new sheet renders
        // a state, not how an open one changes over.
        c.enter();
        ASSERT_EQ(account->signIn().state, c.state);
        auto sheet = openSheet();
        SCOPED_TRACE(c.title.toStdString());
        EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        EXPECT_EQ(sheet->titleLabel()->text(), c.title);
        EXPECT_EQ(shownButtons(*sheet), c.buttons);
        EXPECT_EQ(sheet->emailField()->isVisibleTo(sheet.get()), c.email);
        EXPECT_EQ(sheet->codeField()->isVisibleTo(sheet.get()), c.code);
        EXPECT_TRUE(sheet->isVisible());  // a sheet opened while signed in stays until Done
    }
    // The loop has left the account signed in, so this sheet shows the signed-in detail text.
    auto sheet = openSheet();
    EXPECT_TRUE(sheet->detailLabel()->text().contains("one not set up on this computer, click <b>Get access\u2026</b>"));
}

TEST_F(AccountSheetTest, EnablesSendAndSignInByTheirRules) {
    auto sheet = openSheet();
    // An @ anywhere is enough for the button: "@" alone enables it, while a full address without
    // one does not.
    for (auto [text, enabled] : {std::pair{"me@", true}, {"@", true}, {"me.example.com", false}, {"", false}}) {
        sheet->emailField()->setText(text);
        EXPECT_EQ(sheet->sendButton()->isEnabled(), enabled) << text;
    }
    account->setBusy(true);
    EXPECT_FALSE(sheet->sendButton()->isEnabled());
    account->setBusy(false);

    sendCode();
    // Spaces and dashes do not count: "12 34-56" leaves the six digits 123456 and is accepted,
    // while five digits, seven digits or a letter are not.
    for (auto [text, enabled] : {std::pair{"123456", true}, {"12 34-56", true}, {"12345", false}, {"1234567", false},
                                 {"12a4", false}}) {
        sheet->codeField()->setText(text);
        EXPECT_EQ(sheet->signInButton()->isEnabled(), enabled) << text;
    }
}

TEST_F(AccountSheetTest, ReturnInAFieldActsEvenWhileItsButtonIsDisabled) {
    auto sheet = openSheet();
    sheet->emailField()->setText(" Me@Example.com ");
    // Busy disables "Send code", so the code can be sent only if Return in the field does not go
    // through that button.
    account->setBusy(true);
    press(sheet->emailField(), Qt::Key_Return);
    ASSERT_TRUE(main.pumpUntil([&] { return account->signIn().state == SignIn::State::codeSent; }));
    // The address was typed with spaces and capitals, and has been trimmed and lowercased by the
    // time the model holds it.
    EXPECT_EQ(account->signIn().email, "me@example.com");

    // The raw code goes to the model; success closes the sheet by itself.
    std::string code = *service.code("me@example.com");
    // Splits the code after its third digit, so 123456 would be typed as "123 - 456".
    sheet->codeField()->setText(QString::fromStdString(code.substr(0, 3) + " - " + code.substr(3)));
    press(sheet->codeField(), Qt::Key_Return);
    ASSERT_TRUE(main.pumpUntil([&] { return account->signIn().state == SignIn::State::signedIn; }));
    EXPECT_FALSE(sheet->isVisible());
}

TEST_F(AccountSheetTest, EscapeCancelsOrGoesBackAndErrorsShowAsPlainText) {
    auto sheet = openSheet();
    sheet->emailField()->setText("me@example.com");
    sheet->sendButton()->click();
    ASSERT_TRUE(main.pumpUntil([&] { return account->signIn().state == SignIn::State::codeSent; }));
    // Six digits are needed to enable the button, so that the click gets as far as a refusal of
    // the code.
    sheet->codeField()->setText("000000");
    sheet->signInButton()->click();
    ASSERT_TRUE(main.pumpUntil([&] { return account->error().has_value(); }));
    EXPECT_EQ(sheet->errorLabel()->text(), QString::fromStdString(*account->error()));
    // With plain text, markup inside an error message is shown as characters and not interpreted.
    EXPECT_EQ(sheet->errorLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(sheet->errorLabel()->isVisibleTo(sheet.get()));

    // Escape in the code form is Back: the code is emptied, the error goes, the sheet stays.
    press(sheet.get(), Qt::Key_Escape);
    EXPECT_EQ(account->signIn().state, SignIn::State::signedOut);
    EXPECT_TRUE(sheet->codeField()->text().isEmpty());
    EXPECT_FALSE(sheet->errorLabel()->isVisibleTo(sheet.get()));
    // The address survives going back, so a new code can be requested without typing it again.
    EXPECT_EQ(sheet->emailField()->text(), "me@example.com");
    EXPECT_TRUE(sheet->isVisible());
    // In the sign-in form it is Cancel.
    press(sheet.get(), Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
}

TEST_F(AccountSheetTest, SignOutKeepsTheSheetOpenOnTheSignInForm) {
    signIn(*model);
    auto sheet = openSheet();
    sheet->signOutButton()->click();
    ASSERT_TRUE(main.pumpUntil([&] { return account->signIn().state == SignIn::State::signedOut; }));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->titleLabel()->text(), "Sign in to Kelpo");
    press(sheet.get(), Qt::Key_Return);  // Return is Send code, which is disabled with an empty field
    EXPECT_EQ(account->signIn().state, SignIn::State::signedOut);
    // A send that had just begun would still leave the state signed out until its answer was
    // pumped, so the state alone would not prove that nothing started.
    EXPECT_FALSE(account->busy());
}

// The same sheet stays open through the forms and the error, so the check covers growing after a
// change and not just the first layout.
TEST_F(AccountSheetTest, GrowsWithItsTextInEveryState) {
    auto sheet = openSheet();
    expectWholeTexts(*sheet);
    sheet->emailField()->setText("me@example.com");
    sheet->sendButton()->click();
    ASSERT_TRUE(main.pumpUntil([&] { return account->signIn().state == SignIn::State::codeSent; }));
    expectWholeTexts(*sheet);
    sheet->codeField()->setText("000000");
    sheet->signInButton()->click();
    ASSERT_TRUE(main.pumpUntil([&] { return account->error().has_value(); }));
    expectWholeTexts(*sheet);
    press(sheet.get(), Qt::Key_Escape);
    expectWholeTexts(*sheet);

    // With no account service configured, "Send code" fails with an error line under the instruction.
    ViewerModel::Options options;
    // Unlike makeModel(), these options leave the account endpoint unset, and a support folder of
    // its own keeps this model apart from the fixture's.
    options.supportDirectory = folder / "Unconfigured";
    options.hostFolder = folder / "Host";
    options.main = main.executor();
    std::shared_ptr<ViewerModel> unconfigured = ViewerModel::make(options);
    // Declared after its model, so it is destroyed before the model is released.
    AccountSheet other(unconfigured->account(), &parent);
    other.open();
    other.emailField()->setText("me@example.com");
    other.sendButton()->click();
    ASSERT_TRUE(main.pumpUntil([&] { return unconfigured->account()->error().has_value(); }));
    EXPECT_TRUE(other.errorLabel()->isVisibleTo(&other));
    expectWholeTexts(other);
}
