// One email approval on loopback: the service's signed document, the viewer's requester, the relay
// double and a host made of the library's host-side code, each keeping its files on disk.

#include <gtest/gtest.h>

#include "core/account/AccountError.hpp"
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

}  // namespace
}  // namespace kelpo
