// One email approval on loopback: the service's signed document, the viewer's requester, the relay
// double and a host made of the library's host-side code, each keeping its files on disk; then the same
// through the account model and the account-service double, from the choice to the added computer.

#include <gtest/gtest.h>

#include "AccountDevice.hpp"
#include "core/account/AccountError.hpp"
#include "core/account/EmailApproval.hpp"
#include "core/account/EmailApprovalRequester.hpp"
#include "core/trust/ViewerPairing.hpp"
#include "support/ApprovalSigner.hpp"
#include "support/EmailHost.hpp"
#include "support/EmailRelay.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"

namespace kelpo {
namespace {

using namespace std::chrono_literals;

class EmailApprovalEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        relayState = test::EmailRelay::install(*relay);
        startHost(1);
        viewer = DeviceIdentity::loadOrCreate(viewerFolder.path());
        int64_t now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        document = service.document(test::ApprovalSigner::claims(*viewer, host->identity().fingerprint(), now));
        computer = AccountComputer{"Studio", hex(host->identity().fingerprint()), true, true, std::nullopt};
    }

    // Starts the host on its folder and waits until the relay has its `count`th state announcement.
    void startHost(size_t count) {
        test::EmailHost::Options options;
        options.folder = hostFolder.path();
        options.siteKey = service.publicKey();
        options.window = EmailApprovalWindow::starting(std::chrono::system_clock::now(), EmailApprovalDuration::hour);
        host = test::EmailHost::start(relay->endpoint(), options);
        ASSERT_TRUE(relayState->waitForStates(host->identity().fingerprint(), count, 5s));
    }

    // What the account model does with the result: the known-host rules, then the list file.
    KnownHost addAccountHost() {
        KnownHost added = EmailApprovalRequester::run(computer, document, *viewer, hosts.load(), relay->endpoint());
        hosts.save(ViewerPairing::addingAccountHost(added, hosts.load()));
        return added;
    }

    std::string refusal() {
        try {
            addAccountHost();
            return "accepted";
        } catch (const AccountError& error) {
            return error.what();
        }
    }

    test::ApprovalSigner service;
    std::unique_ptr<test::LoopbackRelay> relay = test::LoopbackRelay::start();
    std::shared_ptr<test::EmailRelay> relayState;
    test::TempFolder hostFolder;
    test::TempFolder viewerFolder;
    std::unique_ptr<test::EmailHost> host;
    std::shared_ptr<const DeviceIdentity> viewer;
    JSONListFile<KnownHost> hosts{viewerFolder / "hosts.json"};
    std::string document;
    AccountComputer computer;
};

TEST_F(EmailApprovalEndToEnd, TheHostLetsTheDeviceInOnceAndTheViewerKeepsItWithTheEmailFlags) {
    KnownHost added = addAccountHost();

    // The host verified the code's document and let the device in.
    auto decisions = host->decisions();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_TRUE(decisions[0].accepted());
    auto viewers = host->viewers().load();
    ASSERT_EQ(viewers.size(), 1u);
    EXPECT_EQ(viewers[0].signingFingerprint, viewer->fingerprint());
    EXPECT_EQ(viewers[0].agreementKey, viewer->agreementPublicKey());
    EXPECT_TRUE(viewers[0].isEmailApproved());
    EXPECT_TRUE(viewers[0].mustTypePIN());
    ASSERT_EQ(host->usedApprovals().load().size(), 1u);
    EXPECT_EQ(test::modeOf(host->usedApprovals().url()), 0600u);
    EXPECT_EQ(test::modeOf(host->viewers().url()), 0600u);

    // The viewer holds the host with the first-PIN warning flags.
    auto known = hosts.load();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].paired, std::chrono::floor<std::chrono::seconds>(added.paired));
    EXPECT_EQ(known[0].name, "Studio");
    EXPECT_EQ(known[0].relay, relay->endpoint());
    EXPECT_EQ(known[0].hostFingerprint, host->identity().fingerprint());
    EXPECT_EQ(known[0].hostAgreementKey, host->identity().agreementPublicKey());
    EXPECT_EQ(known[0].addedByEmail, true);
    EXPECT_EQ(known[0].emailPINConfirmed, std::nullopt);
    EXPECT_TRUE(known[0].needsFirstPINWarning());
    EXPECT_EQ(test::modeOf(hosts.url()), 0600u);

    // The same document again is refused, also by the host started afresh on its files.
    EXPECT_EQ(refusal(), "Studio did not accept this device");
    ASSERT_TRUE(host->waitForDecisions(2, 5s));
    EXPECT_EQ(host->decisions()[1], EmailApprovalDecision::refuse("this approval was already used"));

    host.reset();
    startHost(2);
    EXPECT_EQ(refusal(), "Studio did not accept this device");
    ASSERT_TRUE(host->waitForDecisions(1, 5s));
    EXPECT_EQ(host->decisions()[0], EmailApprovalDecision::refuse("this approval was already used"));
    EXPECT_EQ(host->viewers().load(), viewers);
    EXPECT_EQ(hosts.load(), known);
}

/// A device signed in to the account-service double and a computer of the account that takes email
/// codes, reached through the relay double.
class EmailApprovalThroughTheModel : public ::testing::Test {
protected:
    void SetUp() override {
        relayState = test::EmailRelay::install(*relay);
        test::EmailHost::Options options;
        options.folder = hostFolder.path();
        options.siteKey = service.approvalSigner().publicKey();
        options.window = EmailApprovalWindow::starting(std::chrono::system_clock::now(), EmailApprovalDuration::hour);
        host = test::EmailHost::start(relay->endpoint(), options);
        ASSERT_TRUE(relayState->waitForStates(host->identity().fingerprint(), 1, 5s));
        service.addComputer(test::accountEmail, "Studio", host->identity().fingerprint(), true, {{"email_approval", true}});
        bool refreshed = false;
        device.model->refresh([&] { refreshed = true; });
        ASSERT_TRUE(pumpUntil([&] { return refreshed; }));
        ASSERT_EQ(device.model->unpairedComputers().size(), 1u);
        computer = device.model->unpairedComputers()[0];
    }

    bool pumpUntil(const std::function<bool()>& done) { return test::pumpUntil(main, done); }

    /// Chooses the email code for the computer and waits for EmailCode; returns the code the double emailed.
    std::string untilEmailCode() {
        device.model->getAccess(computer);
        EXPECT_EQ(device.outgoing<outgoing::Choose>(), outgoing::Choose{computer});
        device.model->sendEmailCode(computer);
        EXPECT_TRUE(device.model->busy());
        EXPECT_TRUE(pumpUntil([&] { return !device.model->busy(); }));
        EXPECT_EQ(device.outgoing<outgoing::EmailCode>(), (outgoing::EmailCode{"Studio", test::accountEmail}));
        return approval().second.code.code;
    }

    /// The one email approval the device started, with its id, as the double holds it.
    std::pair<std::string, test::AccountService::EmailApprovalRecord> approval() {
        return service.withState([](test::AccountService::State& state) {
            if (state.emailApprovals.empty()) return std::pair<std::string, test::AccountService::EmailApprovalRecord>();
            return std::pair(state.emailApprovals.begin()->first, state.emailApprovals.begin()->second);
        });
    }

    test::AccountService service;
    test::ManualExecutor main;
    std::unique_ptr<test::LoopbackRelay> relay = test::LoopbackRelay::start();
    std::shared_ptr<test::EmailRelay> relayState;
    test::TempFolder hostFolder;
    std::unique_ptr<test::EmailHost> host;
    /// A name the service writes with escapes of each kind.
    const std::string deviceName = "L\u00e9a's \"Laptop\" \U0001F4BB";
    test::AccountDevice device{service, main, deviceName, relay->endpoint()};
    AccountComputer computer;
};

TEST_F(EmailApprovalThroughTheModel, AWrongCodeThenTheRightOneAddsTheComputerWithTheEmailFlags) {
    EXPECT_EQ(computer.emailApproval, true);
    std::string code = untilEmailCode();
    EXPECT_EQ(approval().second.hostFingerprint, host->identity().fingerprint());

    // A wrong code keeps EmailCode with the service's answer; the computer hears nothing of it.
    std::string wrong = code;
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    device.model->verifyEmailCode(wrong);
    ASSERT_TRUE(pumpUntil([&] { return !device.model->busy(); }));
    EXPECT_EQ(device.model->emailError(), "Wrong code. (2 attempts left)");
    EXPECT_EQ(device.outgoing<outgoing::EmailCode>(), (outgoing::EmailCode{"Studio", test::accountEmail}));
    EXPECT_EQ(relayState->requestsForwarded(), 0u);

    std::vector<size_t> states;
    size_t observer = device.model->observe([&] {
        if (device.model->outgoing() && (states.empty() || states.back() != device.model->outgoing()->index()))
            states.push_back(device.model->outgoing()->index());
    });
    device.model->verifyEmailCode(code.substr(0, 3) + " " + code.substr(3));
    ASSERT_TRUE(pumpUntil([&] { return device.outgoing<outgoing::EmailDone>() || device.outgoing<outgoing::Failed>(); }));
    EXPECT_EQ(device.outgoing<outgoing::EmailDone>(), outgoing::EmailDone{"Studio"});
    device.model->unobserve(observer);
    EXPECT_EQ(states, (std::vector<size_t>{1, 2, 3}));  // EmailCode, Adding, EmailDone
    EXPECT_FALSE(device.model->busy());
    EXPECT_FALSE(device.model->emailError());
    EXPECT_TRUE(device.lines.empty());

    // The service's document names this device's keys and name and the computer.
    std::string document = approval().second.approval;
    EmailApproval read = EmailApproval::parse(document);
    EXPECT_EQ(read.signingKey, device.identity->signingPublicKey());
    EXPECT_EQ(read.agreementKey, device.identity->agreementPublicKey());
    EXPECT_EQ(read.hostFingerprint, host->identity().fingerprint());
    EXPECT_EQ(read.device, deviceName);

    // The host let the device in; hosts.json holds the computer with the email flags.
    ASSERT_EQ(host->decisions().size(), 1u);
    EXPECT_TRUE(host->decisions()[0].accepted());
    ASSERT_EQ(host->viewers().load().size(), 1u);
    EXPECT_EQ(host->viewers().load()[0].signingFingerprint, device.identity->fingerprint());
    EXPECT_EQ(host->viewers().load()[0].name, deviceName);
    auto known = device.hosts.load();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].name, "Studio");
    EXPECT_EQ(known[0].hostFingerprint, host->identity().fingerprint());
    EXPECT_EQ(known[0].hostAgreementKey, host->identity().agreementPublicKey());
    EXPECT_EQ(known[0].relay, relay->endpoint());
    EXPECT_EQ(known[0].addedByEmail, true);
    EXPECT_TRUE(known[0].needsFirstPINWarning());
    EXPECT_TRUE(device.model->unpairedComputers().empty());

    // The same document presented again is refused by the host, and the code is not taken twice.
    try {
        EmailApprovalRequester::run(computer, document, *device.identity, {}, relay->endpoint());
        ADD_FAILURE() << "the document was taken twice";
    } catch (const AccountError& error) {
        EXPECT_STREQ(error.what(), "Studio did not accept this device");
    }
    ASSERT_TRUE(host->waitForDecisions(2, 5s));
    EXPECT_EQ(host->decisions()[1], EmailApprovalDecision::refuse("this approval was already used"));
    EXPECT_EQ(host->viewers().load().size(), 1u);
    AccountClient client(device.folder.path(), service.endpoint());
    EXPECT_THROW(client.verifyEmailApproval(approval().first, code), AccountError);
}

// Closing the sheet once the computer has answered, before its answer reached the model: the sheet
// stays closed and the computer is not added.
TEST_F(EmailApprovalThroughTheModel, ClosingTheSheetWhileAddingKeepsItClosedAndAddsNothing) {
    std::string code = untilEmailCode();
    device.model->verifyEmailCode(code);
    ASSERT_TRUE(pumpUntil([&] { return device.outgoing<outgoing::Adding>().has_value(); }));
    ASSERT_TRUE(host->waitForDecisions(1, 5s));
    EXPECT_TRUE(host->decisions()[0].accepted());
    ASSERT_TRUE(main.waitForWork());  // the requester's result, not applied yet
    device.model->cancelRequest();
    EXPECT_FALSE(device.model->outgoing());
    main.pump();
    EXPECT_FALSE(device.model->outgoing());
    EXPECT_FALSE(device.model->busy());
    EXPECT_TRUE(device.hosts.load().empty());
    EXPECT_EQ(device.lines, (std::vector<std::string>{"access request sheet closed"}));
}

}  // namespace
}  // namespace kelpo
