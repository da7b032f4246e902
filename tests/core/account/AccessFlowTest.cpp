#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "AccountTestSupport.hpp"
#include "core/account/AccessApprover.hpp"
#include "core/account/AccessCode.hpp"
#include "core/account/AccessRequester.hpp"
#include "core/platform/Socket.hpp"
#include "support/AccountService.hpp"
#include "support/ManualExecutor.hpp"
#include "support/TempFolder.hpp"

namespace kelpo {
namespace {

using test::AccountService;
using Answer = AccountService::Answer;
using namespace std::chrono_literals;

const RelayEndpoint testRelay{"relay.test", 443, "pin"};

AccessRequester::Options requesterOptions() {
    AccessRequester::Options options;
    options.pollInterval = 5ms;
    options.relay = [] { return testRelay; };
    return options;
}

/// One signed-in device of the account.
struct Device {
    explicit Device(AccountService& service, const std::string& name) : client(folder.path(), service.endpoint()) {
        client.startSignIn("me@example.com");
        client.finishSignIn("me@example.com", *service.code("me@example.com"), name, "linux", *identity);
    }
    test::TempFolder folder;
    std::shared_ptr<const DeviceIdentity> identity = test::makeIdentity();
    AccountClient client;
};

struct Outcome {
    std::vector<AccessRequester::Step> steps;
    std::string error;  // empty when the run returned
};

/// Runs the requester on a worker thread, pumping its steps on this thread.
Outcome runRequester(const AccountComputer& computer, AccountClient& client, const DeviceIdentity& identity,
                     std::function<void(const AccessRequester::Step&)> onStep = {}) {
    test::ManualExecutor main;
    Outcome outcome;
    auto step = [&](const AccessRequester::Step& s) {
        outcome.steps.push_back(s);
        if (onStep) onStep(s);
    };
    auto done = std::async(std::launch::async, [&] {
        try {
            AccessRequester::run(computer, client, identity, step, main.executor(), {}, requesterOptions());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    });
    EXPECT_TRUE(main.pumpUntil([&] { return done.wait_for(0s) == std::future_status::ready; }));
    outcome.error = done.get();
    return outcome;
}

TEST(AccessFlow, RequesterAndApproverAgreeThroughTheService) {
    AccountService service;
    Device approver(service, "Phone"), requester(service, "Laptop");
    KnownHost host;
    host.name = "Office";
    host.hostFingerprint = Bytes(32, 0x5A);
    host.hostAgreementKey = test::makeIdentity()->agreementPublicKey();
    service.addComputer("me@example.com", "Office", host.hostFingerprint);
    AccountComputer computer = requester.client.computers().at(0);

    std::string approverCode;
    std::optional<GrantMessage> grant;
    std::jthread approving;
    auto approve = [&](const AccessRequester::Step& step) {
        if (std::holds_alternative<AccessRequester::WaitingForApprover>(step)) {
            std::vector<AccessRequest> pending = approver.client.pendingRequests();
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_TRUE(requester.client.pendingRequests().empty());  // not listed to its own requester
            // The approver waits for the reveal on its own thread while this one pumps the requester.
            approving = std::jthread([&, request = pending[0]] {
                AccessApprover::Prepared prepared = AccessApprover::prepare(request, host, approver.client, {}, {5ms});
                approverCode = prepared.code;
                grant = prepared.grant;
                approver.client.finish(request.id, true);
            });
        }
    };
    Outcome outcome = runRequester(computer, requester.client, *requester.identity, approve);
    approving.join();
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.steps.size(), 3u);
    auto confirm = std::get<AccessRequester::Confirm>(outcome.steps[1]);
    EXPECT_EQ(confirm.approver, "Phone");
    EXPECT_EQ(confirm.code, approverCode);
    EXPECT_EQ(grant, (GrantMessage{requester.identity->signingPublicKey(), requester.identity->agreementPublicKey(), "Laptop"}));
    KnownHost added = std::get<AccessRequester::Approved>(outcome.steps[2]).host;
    EXPECT_EQ(added.name, "Office");
    EXPECT_EQ(added.relay, testRelay);
    EXPECT_EQ(added.hostFingerprint, host.hostFingerprint);
    EXPECT_EQ(added.hostAgreementKey, host.hostAgreementKey);
    EXPECT_FALSE(added.addedByEmail);
    EXPECT_FALSE(added.emailPINConfirmed);
}

}  // namespace
}  // namespace kelpo
