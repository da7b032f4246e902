// Pictures of the computers window and its sheets for the README. Skipped unless KELPO_SCREENSHOT_DIR
// names a folder; scripts/screenshots runs it under Xvfb with a fixed font.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPixmap>

#include <cstdlib>
#include <fstream>

#include "ComputersFixture.hpp"
#include "FakeAccessRequests.hpp"
#include "viewer/common/RemoteAccess.hpp"
#include "viewer/computers/AccountSheet.hpp"
#include "viewer/computers/ComputersWindow.hpp"
#include "viewer/computers/IncomingRequestSheet.hpp"
#include "viewer/computers/OutgoingRequestSheet.hpp"
#include "viewer/computers/PairingSheet.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;

namespace {

// Brings the computers window and its sheets into chosen states and grabs each as a PNG. A test
// builds a model on the base fixture's doubles, opens a window on it through window(), moves a
// sheet to the wanted state and hands the widget to save(). The request sheets take their states
// straight from FakeAccessRequests, so no exchange has to be played through for them. The
// assertions only guard that a widget appeared, a callback ran or a file was written; nothing
// judges how a picture looks.
class Screenshots : public ComputersFixture {
protected:
    void SetUp() override {
        const char* dir = std::getenv("KELPO_SCREENSHOT_DIR");
        // GTEST_SKIP returns from SetUp at once, so the base fixture is not set up and the test
        // body does not run.
        if (!dir) GTEST_SKIP() << "KELPO_SCREENSHOT_DIR not set";
        out = dir;
        ComputersFixture::SetUp();
    }

    void save(QWidget* widget, const char* name) {
        // Handling one event can post another, such as a repaint after a layout change, so several
        // passes let the widget settle before the grab.
        for (int i = 0; i < 20; ++i) QApplication::processEvents();
        // Saving does not create the folder, so it must already exist. A failed ASSERT leaves only
        // this helper; the calling test goes on to its next picture.
        ASSERT_TRUE(widget->grab().save(QString::fromStdString((out / name).string()), "PNG"));
    }

    std::unique_ptr<ComputersWindow> window(const std::shared_ptr<ViewerModel>& model) {
        auto result = std::make_unique<ComputersWindow>(model, access, ComputersWindow::Actions{});
        result->resize(460, 500);
        // EXPECT rather than ASSERT, whose bare return does not compile in a function that returns
        // a value.
        EXPECT_TRUE(showOnScreen(result.get()));
        return result;
    }

    std::filesystem::path out;
    RemoteAccess access{{folder / "bin" / "kelpo-host", folder / "autostart"}};
};

}  // namespace

TEST_F(Screenshots, ComputersWindow) {
    // The repeated 0x30 fingerprint matches none of the computers below, so this host is distinct
    // from them all.
    std::filesystem::create_directories(folder / "Host");
    std::ofstream(folder / "Host" / "fingerprint") << hex(Bytes(32, 0x30));
    std::ofstream(folder / "Host" / "config.json") << R"({"name": "Workstation"})";
    // Shares its fingerprint bytes with the saved Studio below, so one computer is known from both
    // sources. Attic (8) and Garage (9) come from the account alone.
    service.addComputer("me@example.com", "Studio", Bytes(32, 3));
    service.addComputer("me@example.com", "Attic", Bytes(32, 8), true);
    service.addComputer("me@example.com", "Garage", Bytes(32, 9), false);
    auto model = makeModel({host("Office", 1), host("Laptop", 2), host("Studio", 3), host("Cabin", 4),
                            host("Den", 5), host("Kitchen", 6)});
    // Keyed by fingerprint. Den (5) and Kitchen (6) have no entry; setSession gives them their
    // state further down.
    answers = {{Bytes(32, 1), 1}, {Bytes(32, 2), 0}, {Bytes(32, 3), 2}, {Bytes(32, 4), 2}};
    // Grabbed before signIn and checkPresence, so it shows the list as it stands without their
    // results.
    auto before = window(model);
    save(before.get(), "computers-checking.png");
    before.reset();
    signIn(*model);
    checkPresence(*model);
    model->setSession(Bytes(32, 5), ViewerPresence::Session::active());
    model->setSession(Bytes(32, 6), ViewerPresence::Session::paused("Maria's tablet"));
    auto shown = window(model);
    shown->resize(460, 620);
    shown->select(Bytes(32, 2));
    save(shown.get(), "computers.png");
}

TEST_F(Screenshots, EmptyStateAndSheets) {
    auto model = makeModel();
    auto shown = window(model);
    shown->resize(460, 380);
    save(shown.get(), "computers-empty.png");

    shown->showPairingSheet();
    shown->pairingSheet()->field()->setText("kelpo://pair?r=relay.example.net&p=…");
    save(shown->pairingSheet(), "pairing-sheet.png");
    // Each sheet is closed before the next is shown, so a picture is taken with one sheet open.
    shown->pairingSheet()->close();

    shown->showAccountSheet();
    shown->accountSheet()->emailField()->setText("me@example.com");
    save(shown->accountSheet(), "account-sign-in.png");
    shown->accountSheet()->close();
    bool sent = false;
    model->account()->sendCode("me@example.com", [&] { sent = true; });
    // The callback arrives through the main executor, so the test has to pump it. The sheet is
    // reopened only after that, when there is a code to ask for.
    ASSERT_TRUE(main.pumpUntil([&] { return sent; }));
    shown->showAccountSheet();
    shown->accountSheet()->codeField()->setText("123 456");
    save(shown->accountSheet(), "account-code.png");
    shown->accountSheet()->close();
    // Ends the sign-in that is still waiting for its code, so signIn starts from a clean state.
    model->account()->cancelSignIn();
    signIn(*model);
    QApplication::processEvents();
    shown->showAccountSheet();
    save(shown->accountSheet(), "account-signed-in.png");
    shown->accountSheet()->close();
}

TEST_F(Screenshots, LinkConfirmation) {
    auto model = makeModel({host("Studio", 1)});
    auto shown = window(model);
    PairingLink link;
    // Makes 43 letters A and a final "=", 44 characters in all, which is the Base64 length of 32
    // bytes.
    link.relay = RelayEndpoint("relay.example.net", 443, std::string(44, 'A').replace(43, 1, "="));
    link.hostFingerprint = Bytes(32, 0x7c);
    link.hostAgreementKey = Bytes(65, 7);
    link.code = Bytes(16, 1);
    link.hostName = "studio";
    // The link goes in as text, as a pasted or opened one would. Its fingerprint differs from the
    // saved Studio's, so it stands for another host.
    model->receivedLink(link.url());
    ASSERT_NE(shown->linkConfirmation(), nullptr);
    save(shown->linkConfirmation(), "link-confirmation.png");
}

TEST_F(Screenshots, RequestSheets) {
    auto model = makeModel({host("Studio", 1)});
    auto shown = window(model);
    auto requests = std::make_shared<FakeAccessRequests>();
    AccountComputer attic("Attic", hex(Bytes(32, 5)), true, true, "2026-12-18T18:30:00Z");
    struct Outgoing {
        AccountModel::Outgoing state;
        const char* file;
    };
    for (const Outgoing& o : {Outgoing{outgoing::Choose{attic}, "outgoing-choose.png"},
                              Outgoing{outgoing::EmailCode{"Attic", "me@example.com"}, "outgoing-email-code.png"},
                              Outgoing{outgoing::Waiting{"Attic"}, "outgoing-waiting.png"},
                              Outgoing{outgoing::Confirm{"Attic", "042917", "Maria's laptop"}, "outgoing-confirm.png"},
                              Outgoing{outgoing::EmailDone{"Attic"}, "outgoing-email-done.png"},
                              Outgoing{outgoing::Failed{"The request expired. Try again."}, "outgoing-failed.png"}}) {
        // Set before the sheet is built, so the sheet finds this state from the start.
        requests->outgoingState = o.state;
        // Lives for one pass of the loop. It is destroyed before its parent window, which then no
        // longer has it as a child to delete.
        OutgoingRequestSheet sheet(requests, shown.get());
        if (std::holds_alternative<outgoing::EmailCode>(o.state)) sheet.codeField()->setText("042 917");
        sheet.open();
        save(&sheet, o.file);
    }
    AccessRequest request;
    request.id = "r1";
    request.status = "pending";
    request.hostFingerprint = hex(Bytes(32, 1));
    request.hostName = "Studio";
    request.requesterName = "Maria's laptop";
    struct Incoming {
        AccountModel::Incoming state;
        std::optional<AccountModel::GrantPIN> pin;
        const char* file;
    };
    auto authentication = std::make_shared<HeldAuthentication>();
    for (const Incoming& i :
         {Incoming{incoming::Ask{request}, std::nullopt, "incoming-ask.png"},
          Incoming{incoming::Confirm{request, "042917", GrantMessage{}}, std::nullopt, "incoming-confirm.png"},
          Incoming{incoming::Granting{request}, AccountModel::GrantPIN{"Studio", "That PIN is wrong."}, "incoming-pin.png"},
          Incoming{incoming::Done{"Maria's laptop can now use Studio."}, std::nullopt, "incoming-done.png"}}) {
        requests->incomingState = i.state;
        // Assigned on every pass, so the PIN prompt of the Granting entry is cleared again for the
        // Done entry.
        requests->grantPINState = i.pin;
        IncomingRequestSheet sheet(requests, authentication, shown.get());
        sheet.open();
        save(&sheet, i.file);
    }
}
