// The account model's access-request flows: one device asking for a computer (outgoing) and another
// approving it (incoming), through the account-service double, the relay double and a grant host.

#include <algorithm>
#include <cctype>
#include <future>

#include <gtest/gtest.h>

#include "AccountDevice.hpp"
#include "support/GrantHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/TestFiles.hpp"

namespace kelpo {
namespace {

using test::AccountService;
using Answer = AccountService::Answer;
using namespace std::chrono_literals;

// Bound to the address the devices sign in with, so that computers and records the tests add
// belong to the same account.
const std::string& email = test::accountEmail;
using Device = test::AccountDevice;
using test::pumpUntil;

/// Two devices of one account and a computer that only the approver knows.
class AccountFlows : public ::testing::Test {
protected:
    // Authorizes the approver before anything else, so the host starts with one viewer; the later
    // counts of 1 (nothing granted) and 2 (requester added) rest on that. The host goes into the
    // approver's hosts.json and into the service's list, but not into the requester's file. Tests
    // call this before they use `host`, `computer` or `grantHost`.
    void startHost(test::GrantHost::Options options = {}) {
        grantHost = test::GrantHost::start(relay->endpoint(), options);
        grantHost->authorize(*approver.identity, "Phone");
        host = grantHost->knownHost();
        approver.hosts.save({host});
        service.addComputer(email, "Office", host.hostFingerprint);
        computer = AccountComputer("Office", hex(host.hostFingerprint), true);
    }

    // This member hides the function of the same name inside the fixture, so the call has to be
    // qualified with test:: to reach the two-argument one.
    bool pumpUntil(const std::function<bool()>& done) { return test::pumpUntil(main, done); }

    /// The access request the requester opened, as the service holds it.
    nlohmann::json request() {
        // Returns a copy of the first stored record, or null JSON while there is none. It is the
        // requester's own only as long as no other record is in the state, which is why the loops
        // below clear accessRequests between rounds.
        return service.withState([](AccountService::State& state) {
            return state.accessRequests.empty() ? nlohmann::json() : state.accessRequests.begin()->second.record;
        });
    }
    // value() throws on null JSON, so a request must already exist on the service when this is
    // called.
    std::string status() { return request().value("status", ""); }

    /// Requests access and brings the approver to Ask with that request.
    void untilAsk() {
        // Waiting is set within the call, but the request reaches the service later, hence the
        // pumping before the approver refreshes. A record left from an earlier round would satisfy
        // that wait at once, so callers clear the state first. A failed ASSERT here ends only this
        // helper, not the test that called it.
        requester.model->requestAccess(computer);
        ASSERT_TRUE(requester.outgoing<outgoing::Waiting>());
        ASSERT_TRUE(pumpUntil([&] { return !request().is_null(); }));
        refreshApprover();
        ASSERT_TRUE(approver.incoming<incoming::Ask>());
    }
    // Preparing is checked without pumping because startApproval sets it directly. After that both
    // devices have to advance, the approver offering and the requester revealing, and since they
    // share one main thread a single pumping loop drives the two to Confirm.
    void untilConfirm() {
        untilAsk();
        approver.model->startApproval();
        ASSERT_TRUE(approver.incoming<incoming::Preparing>());
        ASSERT_TRUE(pumpUntil([&] { return approver.incoming<incoming::Confirm>() && requester.outgoing<outgoing::Confirm>(); }));
    }
    /// A host asking for the PIN "2468", serving `sessions` grant sessions.
    void startPINHost(int sessions = 1) {
        // Both options are set before startHost, since the host is started with them and the
        // approver is authorized on it right away.
        test::GrantHost::Options options;
        options.pin = "2468";
        options.sessions = sessions;
        startHost(options);
    }
    /// From Confirm: approves and waits for the host's PIN question.
    void approveUntilPIN() {
        // The PIN question arrives through the delivery to the host, not from approve() itself, so
        // it is waited for. It then stays open until it is answered or the flow is left.
        approver.model->approve();
        ASSERT_TRUE(pumpUntil([&] { return approver.model->grantPIN().has_value(); }));
    }
    // Turns the callback-style refresh into a blocking step: the main thread is pumped until the
    // callback has run, so a test can check the incoming state on the very next line.
    void refreshApprover() {
        bool refreshed = false;
        approver.model->refresh([&] { refreshed = true; });
        ASSERT_TRUE(pumpUntil([&] { return refreshed; }));
    }

    // Declaration order matters from here on. The devices' constructors sign in at the service and
    // take the relay's endpoint, so service, main and relay must be built first; destruction runs
    // in reverse, so the devices go before the service and executor they were given.
    AccountService service;
    test::ManualExecutor main;
    std::unique_ptr<test::LoopbackRelay> relay = test::LoopbackRelay::start();
    Device approver{service, main, "Phone", relay->endpoint()};
    Device requester{service, main, "Laptop", relay->endpoint()};
    // Null until startHost, because the tests choose different host options.
    std::unique_ptr<test::GrantHost> grantHost;
    KnownHost host;
    AccountComputer computer;
};

// The whole path without a PIN: request, matching codes, approval, grant at the host, and the host
// saved on the requester. It checks the result at each of the four places that keep one: both
// models, the service's record and the requester's file.
TEST_F(AccountFlows, ApprovalByAnotherDeviceEndToEnd) {
    startHost();
    untilConfirm();
    // value_or with an empty state turns a missing Confirm into failed expectations rather than an
    // exception from an empty optional; the same pattern is used throughout these tests.
    auto ask = approver.incoming<incoming::Confirm>().value_or(incoming::Confirm{}).request;
    EXPECT_EQ(ask.requesterName, "Laptop");
    EXPECT_EQ(ask.hostName, "Office");
    // Both devices show the same six-digit code.
    std::string code = approver.incoming<incoming::Confirm>().value_or(incoming::Confirm{}).code;
    EXPECT_EQ(requester.outgoing<outgoing::Confirm>().value_or(outgoing::Confirm{}).code, code);
    // Counts digits and not characters, so a code grouped as "123 456" passes with 6 as well.
    EXPECT_EQ(std::count_if(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }), 6);
    // The requester sees the service's name for the computer, the code, and the name of the device
    // that is approving.
    EXPECT_EQ(requester.outgoing<outgoing::Confirm>(), (outgoing::Confirm{"Office", code, "Phone"}));

    approver.model->approve();
    // Granting is shown before anything is pumped, so approve() changes the state itself and the
    // delivery follows.
    ASSERT_TRUE(approver.incoming<incoming::Granting>());
    ASSERT_TRUE(pumpUntil([&] { return approver.incoming<incoming::Done>() && requester.outgoing<outgoing::Done>(); }));
    // The approver's text says Studio while the requester's state says Office: only the latter is
    // the name the service lists for this computer.
    EXPECT_EQ(approver.incoming<incoming::Done>().value_or(incoming::Done{}).message, "Laptop can now use Studio.");
    EXPECT_EQ(requester.outgoing<outgoing::Done>().value_or(outgoing::Done{}).computer, "Office");
    EXPECT_EQ(status(), "approved");

    // The host lists the new device; the requester's hosts.json holds the host, private.
    ASSERT_EQ(grantHost->viewers().size(), 2u);
    // Entry 0 is the approver, authorized in startHost. The agreement key ties the new entry to
    // the requester's identity, not just to a device name.
    EXPECT_EQ(grantHost->viewers()[1].agreementKey, requester.identity->agreementPublicKey());
    auto known = requester.hosts.load();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].hostFingerprint, host.hostFingerprint);
    EXPECT_EQ(known[0].hostAgreementKey, host.hostAgreementKey);
    EXPECT_EQ(known[0].relay, relay->endpoint());
    EXPECT_EQ(test::modeOf(requester.hosts.url()), 0600u);

    // A request once taken up is not offered again.
    approver.model->closeIncoming();
    refreshApprover();
    EXPECT_FALSE(approver.model->incoming());
}

// The host serves a single session here, so the wrong and the right PIN both have to be handled
// within one delivery.
TEST_F(AccountFlows, TheHostsPINIsAskedThroughTheModelUntilRight) {
    startPINHost();
    untilConfirm();
    approveUntilPIN();
    // No problem text comes with the first question; it appears only when the question is repeated
    // after a wrong answer.
    EXPECT_EQ(approver.model->grantPIN(), (AccountModel::GrantPIN{"Studio", std::nullopt}));
    approver.model->answerGrantPIN("1111");
    // Answering withdraws the question at once. Without that, the wait below would be met by the
    // old question and not by the host's second one.
    EXPECT_FALSE(approver.model->grantPIN());
    ASSERT_TRUE(pumpUntil([&] { return approver.model->grantPIN().has_value(); }));
    std::string problem = approver.model->grantPIN().value_or(AccountModel::GrantPIN{}).problem.value_or("");
    // rfind from position 0 can match only at the start, so this is a prefix test; the text after
    // the dash is left open and printed on failure.
    EXPECT_EQ(problem.rfind("Wrong PIN \u2014 ", 0), 0u) << problem;
    approver.model->answerGrantPIN("2468");
    ASSERT_TRUE(pumpUntil([&] { return approver.incoming<incoming::Done>() && requester.outgoing<outgoing::Done>(); }));
    EXPECT_EQ(grantHost->pinAnswers(), (std::vector<std::string>{"1111", "2468"}));
    EXPECT_EQ(status(), "approved");
}

// Closing, declining or postponing while the host waits for its PIN answers the question with nothing:
// the delivery ends ("PIN not entered"), the request is finished as declined, and the failure is shown.
TEST_F(AccountFlows, LeavingAnOpenPINQuestionEndsTheDelivery) {
    // One grant session for each of the four cases below and one for the sign-out at the end makes
    // 5.
    startPINHost(5);
    struct Case {
        const char* name;
        std::function<void(AccountModel&)> leave;
    };
    // Four ways out that must all end alike. The first three leave the flow, the last answers the
    // question itself with no PIN.
    const Case cases[] = {
        {"close", [](AccountModel& m) { m.closeIncoming(); }},
        {"deny", [](AccountModel& m) { m.deny(); }},
        {"not now", [](AccountModel& m) { m.notNow(); }},
        {"no PIN", [](AccountModel& m) { m.answerGrantPIN(std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old record has to go, or untilAsk would find it and stop waiting before the new
        // request arrives. cancelRequest then drops the requester's Failed state from the round
        // before; in the first round there is nothing to drop.
        service.withState([](AccountService::State& state) { state.accessRequests.clear(); });
        requester.model->cancelRequest();
        untilConfirm();
        approveUntilPIN();
        c.leave(*approver.model);
        EXPECT_FALSE(approver.model->grantPIN());
        // The two ends are reached separately: the approver's side finishes the request on the
        // service, and the requester learns of it by polling.
        ASSERT_TRUE(pumpUntil([&] { return status() == "denied" && requester.outgoing<outgoing::Failed>(); }));
        EXPECT_EQ(requester.outgoing<outgoing::Failed>().value_or(outgoing::Failed{}).message, "The request was declined.");
        // The outcome is shown, the closed flows' included.
        ASSERT_TRUE(pumpUntil([&] { return approver.incoming<incoming::Failed>().has_value(); }));
        EXPECT_EQ(approver.incoming<incoming::Failed>().value_or(incoming::Failed{}).message, "PIN not entered");
        // Clears the Failed state just checked, so the next round starts with nothing incoming.
        approver.model->closeIncoming();
    }
    // Still only the approver: none of the four deliveries got as far as a grant.
    EXPECT_EQ(grantHost->viewers().size(), 1u);

    // Signing out answers it too (the request cannot be finished without a session).
    service.withState([](AccountService::State& state) { state.accessRequests.clear(); });
    requester.model->cancelRequest();
    untilConfirm();
    approveUntilPIN();
    bool signedOut = false;
    // The question must be gone as soon as signOut returns, while the sign-out itself completes
    // later through its callback.
    approver.model->signOut([&] { signedOut = true; });
    EXPECT_FALSE(approver.model->grantPIN());
    ASSERT_TRUE(pumpUntil([&] { return signedOut; }));
    // The sign-out closes the flow; the failed delivery may be shown after it.
    auto shown = approver.model->incoming();
    // The end of the sign-out and the end of the delivery may come in either order, so both an
    // empty state and the delivery's failure are accepted, and nothing else.
    EXPECT_TRUE(!shown || shown == AccountModel::Incoming{incoming::Failed{"PIN not entered"}});
    EXPECT_EQ(grantHost->viewers().size(), 1u);
}

// Once the host has taken the grant, the request is finished as approved even though the flow was
// closed meanwhile, and the outcome is shown while nothing newer is.
TEST_F(AccountFlows, AGrantTakenAfterTheFlowClosedIsFinishedAsApproved) {
    // Differs from the test above in one step: here the PIN has been answered before deny() is
    // called, so there is no open question left to end the delivery with, and the host's decision
    // counts.
    startPINHost();
    untilConfirm();
    approveUntilPIN();
    approver.model->answerGrantPIN("2468");
    approver.model->deny();  // while the host checks the PIN and takes the grant
    // deny() clears the sheet at once, so whatever the wait further down finds was put there by
    // the delivery.
    EXPECT_FALSE(approver.model->incoming());
    ASSERT_TRUE(pumpUntil([&] { return requester.outgoing<outgoing::Done>().has_value(); }));
    EXPECT_EQ(status(), "approved");
    ASSERT_TRUE(pumpUntil([&] { return approver.model->incoming().has_value(); }));
    // The approver is told of the grant although it pressed deny, since the host now lists the
    // requester as its second viewer.
    EXPECT_EQ(approver.incoming<incoming::Done>(), incoming::Done{"Laptop can now use Studio."});
    EXPECT_EQ(grantHost->viewers().size(), 2u);
}

// A delivery's late outcome leaves a newer request shown meanwhile as it is.
TEST_F(AccountFlows, ALateGrantOutcomeKeepsANewerRequestShown) {
    // The delivery is stopped at its last step, the finish call, while a second request is brought
    // up; only then is the call let go.
    startHost();
    untilConfirm();
    std::string id = request()["id"];
    // The service keeps back the scripted answer until this promise is set. A shared future is
    // used because the answer is copied when it is scripted.
    std::promise<void> hold;
    Answer held = Answer::json(200, nlohmann::json::object());
    held.release = hold.get_future().share();
    service.script("POST", "access-requests/" + id + "/finish", held);
    approver.model->approve();
    // Once the finish call has arrived, the host has taken the grant and the delivery is waiting
    // for the service's reply alone.
    ASSERT_TRUE(pumpUntil([&] { return service.count("POST", "access-requests/" + id + "/finish") == 1; }));
    approver.model->closeIncoming();
    requester.model->cancelRequest();  // so that only the delivery posts to the main thread from here on
    // A cancelled request writes two lines, one when the sheet closes and one when its flow has
    // really ended. Waiting for the second makes sure the requester has nothing more to post, so
    // the waitForWork below can only be woken by the delivery.
    ASSERT_TRUE(pumpUntil([&] { return requester.lines.size() == 2; }));

    service.withState([&](AccountService::State& state) {
        // Copying the real record keeps the fingerprint of a computer the approver knows; the new
        // id and the pending status make it a request that can be offered.
        nlohmann::json newer = state.accessRequests[id].record;
        newer["id"] = "newer";
        newer["status"] = "pending";
        state.accessRequests["newer"] = AccountService::AccessRecord{email, "another device", {}, newer};
    });
    refreshApprover();
    ASSERT_EQ(approver.incoming<incoming::Ask>().value_or(incoming::Ask{}).request.id, "newer");
    // Released only after the newer Ask is on show, as the late outcome would otherwise have an
    // empty state to appear in.
    hold.set_value();
    ASSERT_TRUE(main.waitForWork());
    main.pump();
    // The same check as before the release: the delivery's outcome has been pumped by now and must
    // not have replaced the Ask.
    EXPECT_EQ(approver.incoming<incoming::Ask>().value_or(incoming::Ask{}).request.id, "newer");
}

// Each row gives the phase to reach, how to leave it, the status the service must end up with, and
// whether a refresh offers the request again.
TEST_F(AccountFlows, ClosingInEachPhaseBeforeTheGrant) {
    startHost();
    enum Phase { ask, confirm };
    struct Case {
        const char* name;
        Phase phase;
        std::function<void(AccountModel&)> leave;
        std::string status;  // on the service afterwards
        bool offeredAgain;
    };
    // Closing an Ask changes nothing, so it comes back; "not now" also leaves it pending on the
    // service, but the model remembers to skip it. From Confirm the request is already "revealed",
    // which is no longer pending, so closing does not bring it back.
    const Case cases[] = {
        {"close ask", ask, [](AccountModel& m) { m.closeIncoming(); }, "pending", true},
        {"not now ask", ask, [](AccountModel& m) { m.notNow(); }, "pending", false},
        {"deny ask", ask, [](AccountModel& m) { m.deny(); }, "denied", false},
        {"close confirm", confirm, [](AccountModel& m) { m.closeIncoming(); }, "revealed", false},
        {"deny confirm", confirm, [](AccountModel& m) { m.deny(); }, "denied", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that were not denied leave the requester's flow running, so it is cancelled before
        // its record is removed.
        requester.model->cancelRequest();
        service.withState([](AccountService::State& state) { state.accessRequests.clear(); });
        if (c.phase == ask) {
            untilAsk();
        } else {
            untilConfirm();
        }
        c.leave(*approver.model);
        EXPECT_FALSE(approver.model->incoming());
        // Leaving clears the sheet at once, but a denial reaches the service only later, so the
        // status is waited for before the refresh. Where the status does not change the wait ends
        // at its first look.
        ASSERT_TRUE(pumpUntil([&] { return status() == c.status; }));
        refreshApprover();
        EXPECT_EQ(approver.incoming<incoming::Ask>().has_value(), c.offeredAgain);
        approver.model->closeIncoming();
        // Only a denial ends the requester's flow by itself; waiting for it here checks that the
        // news arrives.
        if (c.status == "denied") {
            ASSERT_TRUE(pumpUntil([&] { return requester.outgoing<outgoing::Failed>().has_value(); }));
        }
    }
    // Over all five rounds the host was not contacted with a grant, since none of them got past
    // Confirm.
    EXPECT_TRUE(grantHost->grants().empty());
}

// The device reads saveFails at the moment of saving, so it can be set after construction. addHost
// then returns its text without touching the file, and the model must show that text unchanged.
TEST_F(AccountFlows, AHostThatCannotBeSavedIsAFailure) {
    startHost();
    requester.saveFails = true;
    untilConfirm();
    approver.model->approve();
    ASSERT_TRUE(pumpUntil([&] { return requester.outgoing<outgoing::Failed>().has_value(); }));
    EXPECT_EQ(requester.outgoing<outgoing::Failed>().value_or(outgoing::Failed{}).message, "The list of computers could not be saved: disk full");
    EXPECT_TRUE(requester.hosts.load().empty());
}

// Two separate flows in turn: first a failed poll on the requester, then an expiry on the
// approver.
TEST_F(AccountFlows, ServiceFailuresAndExpiryEndTheFlowsWithTheirTexts) {
    startHost();
    // The service answering 500 while the requester polls.
    requester.model->requestAccess(computer);
    // The poll's path contains the request's id, so the failure can be scripted only once the
    // service has the request.
    ASSERT_TRUE(pumpUntil([&] { return !request().is_null(); }));
    std::string id = request()["id"];
    service.script("GET", "access-requests/" + id, Answer::error(500, "Something broke."));
    ASSERT_TRUE(pumpUntil([&] { return requester.outgoing<outgoing::Failed>().has_value(); }));
    EXPECT_EQ(requester.outgoing<outgoing::Failed>().value_or(outgoing::Failed{}).message, "Something broke.");

    // An expiry while the approver waits for the reveal.
    requester.model->cancelRequest();
    service.withState([](AccountService::State& state) { state.accessRequests.clear(); });
    untilAsk();
    id = request()["id"];
    // Cancelled after the approver has its Ask but before approval starts. The approver can then
    // make its offer but gets no reveal, which holds it in exactly the phase to be tested.
    requester.model->cancelRequest();  // the requester never reveals
    approver.model->startApproval();
    // Expiring earlier would test another phase; "offered" shows that the approver's offer has
    // been taken.
    ASSERT_TRUE(pumpUntil([&] { return status() == "offered"; }));
    service.setAccessStatus(id, "expired");
    ASSERT_TRUE(pumpUntil([&] { return approver.incoming<incoming::Failed>().has_value(); }));
    EXPECT_EQ(approver.incoming<incoming::Failed>().value_or(incoming::Failed{}).message, "The request expired. Try again.");
}

// A host already saved under the same fingerprint but with a different agreement key must not be
// overwritten by an approval. The request fails, one line is written, and the saved entry keeps
// its old key.
TEST_F(AccountFlows, AnApprovedHostKnownWithOtherKeysFailsWithItsLine) {
    startHost();
    KnownHost stale = host;
    // A fresh identity supplies a well-formed key that merely differs, so the refusal comes from
    // the mismatch and not from a malformed key.
    stale.hostAgreementKey = test::makeIdentity()->agreementPublicKey();
    requester.hosts.save({stale});
    untilConfirm();
    approver.model->approve();
    ASSERT_TRUE(pumpUntil([&] { return requester.outgoing<outgoing::Failed>().has_value(); }));
    std::string text = requester.outgoing<outgoing::Failed>().value_or(outgoing::Failed{}).message;
    EXPECT_FALSE(text.empty());
    // The line carries the same text as the sheet, and comparing the whole list shows that nothing
    // else was written.
    EXPECT_EQ(requester.lines, (std::vector<std::string>{"access request refused: " + text}));
    auto known = requester.hosts.load();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].hostAgreementKey, stale.hostAgreementKey);
}

// Which pending request is offered: the service's order, past requests for unknown computers, with
// fingerprints in any letter case, and the next one once the first is put off.
TEST_F(AccountFlows, IncomingOffersTheFirstPendingRequestForAKnownComputer) {
    // Three pending records, of which "a-unknown" comes first but names a computer missing from
    // the approver's hosts.json, so "b-upper" is the first to be offered.
    startHost();
    auto pending = [&](const std::string& id, const std::string& fingerprint) {
        nlohmann::json record = {{"id", id},
                                 {"status", "pending"},
                                 {"host_fingerprint", fingerprint},
                                 {"host_name", "Office"},
                                 {"requester_name", "Tablet"},
                                 {"requester_platform", "linux"},
                                 {"requester_signing_key", base64(requester.identity->signingPublicKey())},
                                 {"requester_agreement_key", base64(requester.identity->agreementPublicKey())},
                                 {"commitment", base64(Bytes(32, 1))}};
        // Written straight into the state under another device's name, so no requester flow is
        // running and the records stay pending.
        service.withState([&](AccountService::State& state) {
            state.accessRequests[id] = AccountService::AccessRecord{email, "another device", {}, record};
        });
    };
    std::string upper = hex(host.hostFingerprint);
    // Only the hex letters a to f change, so the result still stands for the same 32 bytes.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    pending("a-unknown", hex(Bytes(32, 9)));
    pending("b-upper", upper);
    pending("c-second", hex(host.hostFingerprint));

    refreshApprover();
    EXPECT_EQ(approver.incoming<incoming::Ask>().value_or(incoming::Ask{}).request.id, "b-upper");
    approver.model->notNow();
    refreshApprover();
    // "c-second" has the same fingerprint as the request just put off, so "not now" applies to a
    // single request and not to its computer.
    EXPECT_EQ(approver.incoming<incoming::Ask>().value_or(incoming::Ask{}).request.id, "c-second");
    approver.model->notNow();
    refreshApprover();
    EXPECT_FALSE(approver.model->incoming());
}

// The offer call is held back so that the flow is closed while a reply is outstanding; the reply
// is then let through to see that it brings nothing back.
TEST_F(AccountFlows, ClosingWhilePreparingShowsNothingMore) {
    startHost();
    untilAsk();
    std::string id = request()["id"];
    std::promise<void> hold;
    Answer held = Answer::json(200, nlohmann::json::object());
    held.release = hold.get_future().share();
    service.script("POST", "access-requests/" + id + "/offer", held);
    approver.model->startApproval();
    // Makes sure the call is under way before closing; otherwise the test could close a flow that
    // had not yet reached the service.
    ASSERT_TRUE(pumpUntil([&] { return service.count("POST", "access-requests/" + id + "/offer") == 1; }));
    approver.model->closeIncoming();
    EXPECT_FALSE(approver.model->incoming());
    hold.set_value();
    ASSERT_TRUE(main.waitForWork());  // the stopped preparation's end
    main.pump();
    EXPECT_FALSE(approver.model->incoming());
    refreshApprover();
    EXPECT_FALSE(approver.model->incoming());  // continued once: not offered again
}

// The token is revoked on the service only, so the approver finds out at its next refresh. Being
// signed out that way must not take away the request the user is looking at.
TEST_F(AccountFlows, ARefusedTokenSignsOutButLeavesTheShownRequest) {
    startHost();
    untilAsk();
    auto shown = approver.model->incoming();
    // "Phone" is the name the approver signed in with, so the requester's token stays valid.
    for (const auto& device : service.devices()) {
        if (device.name == "Phone") service.revoke(device.token);
    }
    refreshApprover();
    EXPECT_EQ(approver.model->signIn(), AccountModel::SignIn::signedOut());
    EXPECT_EQ(approver.model->incoming(), shown);
}

// Cancelling has a part that happens at once (state cleared, first line) and a part that comes
// when the flow has stopped (second line); the second must not bring any state back.
TEST(AccountOutgoing, CancellingWritesItsLinesAndChangesNothingAfter) {
    AccountService service;
    test::ManualExecutor main;
    auto relay = test::LoopbackRelay::start();
    Device device(service, main, "Laptop", relay->endpoint());
    // The name ends in U+202E, the right-to-left override, which could reorder text shown after
    // it. The Waiting state below is expected to hold plain "Office".
    AccountComputer computer("Office\u202e", hex(Bytes(32, 7)), true);
    device.model->requestAccess(computer);
    EXPECT_EQ(device.outgoing<outgoing::Waiting>(), outgoing::Waiting{"Office"});
    // Yields 0 until the service has a request, then the number of times that request was polled.
    // Waiting for a first poll means the cancel meets a running flow.
    auto polls = [&] {
        auto requests = service.withState([](AccountService::State& s) { return s.accessRequests; });
        return requests.empty() ? 0 : service.count("GET", "access-requests/" + requests.begin()->first);
    };
    ASSERT_TRUE(pumpUntil(main, [&] { return polls() > 0; }));
    device.model->cancelRequest();
    EXPECT_FALSE(device.model->outgoing());
    EXPECT_EQ(device.lines, (std::vector<std::string>{"access request sheet closed"}));
    ASSERT_TRUE(pumpUntil(main, [&] { return device.lines.size() == 2; }));
    EXPECT_EQ(device.lines[1], "access request cancelled");
    EXPECT_FALSE(device.model->outgoing());
}

// Uses one device throughout, so each step starts from the state the one before left behind.
TEST(AccountOutgoing, GetAccessChoosesOnlyWhenTheComputerSaysAboutEmail) {
    AccountService service;
    test::ManualExecutor main;
    auto relay = test::LoopbackRelay::start();
    Device device(service, main, "Laptop", relay->endpoint());
    AccountComputer silent("Office", hex(Bytes(32, 7)), true);
    // The fourth argument is given, though false, and that alone leads to the choice: what decides
    // is whether the computer says anything about email, not what it says.
    AccountComputer saysNo("Office", hex(Bytes(32, 7)), true, false);
    device.model->getAccess(silent);
    EXPECT_TRUE(device.outgoing<outgoing::Waiting>());
    device.model->getAccess(saysNo);
    EXPECT_EQ(device.outgoing<outgoing::Choose>(), outgoing::Choose{saysNo});

    // Email codes: a bad fingerprint starts nothing; a refused code keeps EmailCode with the error.
    device.model->sendEmailCode(AccountComputer("Office", "xyz", true, true));
    // "xyz" is not hex, so the call returns without going busy and no request has to be waited
    // for.
    EXPECT_FALSE(device.model->busy());
    device.model->verifyEmailCode("123456");  // no code requested yet
    EXPECT_FALSE(device.model->busy());
    // The id given here, e1, is the one that appears in the verify path scripted further down.
    service.script("POST", "email-approvals", Answer::json(200, {{"id", "e1"}}));
    device.model->sendEmailCode(saysNo);
    EXPECT_TRUE(device.model->busy());
    ASSERT_TRUE(pumpUntil(main, [&] { return !device.model->busy(); }));
    EXPECT_EQ(device.outgoing<outgoing::EmailCode>(), (outgoing::EmailCode{"Office", email}));
    // Scripted for two calls, as the loop tries twice: the state must survive a refused code so
    // that the user can type another.
    service.script("POST", "email-approvals/e1/verify", Answer::error(400, "That code is not right."), 2);
    for (int attempt = 0; attempt < 2; ++attempt) {
        device.model->verifyEmailCode("111 111");
        ASSERT_TRUE(pumpUntil(main, [&] { return !device.model->busy(); }));
        EXPECT_EQ(device.model->emailError(), "That code is not right.");
        EXPECT_TRUE(device.outgoing<outgoing::EmailCode>());
    }
    EXPECT_EQ(service.count("POST", "email-approvals/e1/verify"), 2u);
}

// The sheet's argument may go away in the model's first notification (its render resets it); the
// operation still works with what it was given.
TEST(AccountOutgoing, OperationsOutliveArgumentsDestroyedByTheirObservers) {
    // The operations take their argument by reference, and an observer destroys it while they run.
    // Only an operation that copies what it needs before notifying can still send the right
    // values.
    AccountService service;
    test::ManualExecutor main;
    auto relay = test::LoopbackRelay::start();
    Device device(service, main, "Laptop", relay->endpoint());
    // At 35 characters this is too long for the in-place buffer of the usual std::string
    // implementations, so its text lies on the heap and really goes away with the argument.
    const std::string longName = "Office computer on the second floor";
    const AccountComputer viaDevice(longName, hex(Bytes(32, 7)), true);
    const AccountComputer viaEmail(longName, hex(Bytes(32, 7)), true, true);
    service.addComputer(email, longName, Bytes(32, 7), true, {{"email_approval", true}});
    // Works for a unique_ptr of either type. The observer may run several times; resetting an
    // empty pointer does nothing. It refers to the caller's pointer, so it has to be unobserved
    // before that goes out of scope.
    auto onceDestroying = [&](auto& argument) {
        return device.model->observe([&argument] { argument.reset(); });
    };

    struct Case {
        const char* name;
        AccountComputer computer;
        std::function<void(AccountModel&, const AccountComputer&)> start;
        std::function<bool()> done;
    };
    // Checks the fingerprint as well as the existence of a request, so one sent with damaged
    // values would not pass.
    auto requested = [&] {
        return service.withState([&](AccountService::State& state) {
            return !state.accessRequests.empty() &&
                   state.accessRequests.begin()->second.record.value("host_fingerprint", "") == viaDevice.fingerprint;
        });
    };
    // sendEmailCode has to stay last: it leaves the device in EmailCode, which the verification
    // after the loop builds on.
    const Case cases[] = {
        {"getAccess choosing", viaEmail, [](AccountModel& m, const AccountComputer& c) { m.getAccess(c); },
         [&] { return device.outgoing<outgoing::Choose>() == outgoing::Choose{viaEmail}; }},
        {"getAccess requesting", viaDevice, [](AccountModel& m, const AccountComputer& c) { m.getAccess(c); }, requested},
        {"requestAccess", viaDevice, [](AccountModel& m, const AccountComputer& c) { m.requestAccess(c); }, requested},
        {"sendEmailCode", viaEmail, [](AccountModel& m, const AccountComputer& c) { m.sendEmailCode(c); },
         [&] { return device.outgoing<outgoing::EmailCode>() == outgoing::EmailCode{longName, email}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.model->cancelRequest();
        service.withState([](AccountService::State& state) { state.accessRequests.clear(); });
        auto argument = std::make_unique<AccountComputer>(c.computer);
        size_t key = onceDestroying(argument);
        c.start(*device.model, *argument);
        device.model->unobserve(key);
        // Shows that the observer ran during the call; if the argument had survived, the round
        // would have tested nothing.
        EXPECT_FALSE(argument);
        EXPECT_TRUE(pumpUntil(main, c.done));
    }

    // The code typed, for the emailed request just made.
    auto code = std::make_unique<std::string>("12 34 56, and more than fits in place");
    size_t key = onceDestroying(code);
    device.model->verifyEmailCode(*code);
    device.model->unobserve(key);
    // A second copy for the comparison, since the first was destroyed during the call.
    const std::string typed = "12 34 56, and more than fits in place";
    ASSERT_TRUE(pumpUntil(main, [&] { return !device.model->busy(); }));
    // The verify call is the last one the service received, and its code must equal the digits of
    // the complete text typed.
    EXPECT_EQ(service.received().back().json().value("code", ""), AccountClient::digitsOf(typed));
}

// An email step replaced by approval from another device still gives busy back when it ends.
TEST(AccountOutgoing, AnEmailStepReplacedByAnotherFlowEndsBusy) {
    // requestAccess takes over the outgoing state while an email call is still unanswered. The
    // late answer must end busy and otherwise leave no trace.
    AccountService service;
    test::ManualExecutor main;
    auto relay = test::LoopbackRelay::start();
    Device device(service, main, "Laptop", relay->endpoint());
    AccountComputer computer("Office", hex(Bytes(32, 7)), true, true);
    struct Case {
        const char* name;
        const char* path;  // the call held back
        std::function<void(AccountModel&)> start;
    };
    const Case cases[] = {
        {"send", "email-approvals", [&](AccountModel& m) { m.sendEmailCode(computer); }},
        {"verify", "email-approvals/e1/verify", [&](AccountModel& m) { m.verifyEmailCode("123456"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.model->cancelRequest();
        // Both rounds need a successful send first: "verify" requires an emailed request to exist,
        // and "send" is then a repeat.
        service.script("POST", "email-approvals", Answer::json(200, {{"id", "e1"}}));
        device.model->sendEmailCode(computer);
        ASSERT_TRUE(pumpUntil(main, [&] { return device.outgoing<outgoing::EmailCode>().has_value(); }));

        std::promise<void> hold;
        Answer held = Answer::error(400, "That code is not right.");
        // Each path gets an answer that would normally be visible, a new EmailCode state for the
        // send and an error text for the verify, so an answer wrongly applied would show up at the
        // end.
        if (std::string(c.path) == "email-approvals") held = Answer::json(200, {{"id", "e1"}});
        held.release = hold.get_future().share();
        service.script("POST", c.path, held);
        // The setup has already posted to the send path, so the wait compares with the count so
        // far. In the first round that is 1, and the held call makes it 2.
        size_t before = service.count("POST", c.path);
        c.start(*device.model);
        ASSERT_TRUE(device.model->busy());
        ASSERT_TRUE(pumpUntil(main, [&] { return service.count("POST", c.path) > before; }));
        device.model->requestAccess(computer);
        EXPECT_TRUE(device.model->busy());  // requestAccess leaves busy alone
        hold.set_value();
        // Busy can end only after the release, because the email step owns it and its reply was
        // held until then.
        EXPECT_TRUE(pumpUntil(main, [&] { return !device.model->busy(); }));
        EXPECT_TRUE(device.outgoing<outgoing::Waiting>());
        EXPECT_FALSE(device.model->emailError());
    }
}

// The warning needs the same name with a different fingerprint; each of the other three checks
// takes away one condition.
TEST(AccountOutgoing, NamesakeWarning) {
    AccountService service;
    test::ManualExecutor main;
    auto relay = test::LoopbackRelay::start();
    Device device(service, main, "Laptop", relay->endpoint());
    KnownHost known;
    known.name = "Office";
    known.hostFingerprint = Bytes(32, 1);
    known.hostAgreementKey = test::makeIdentity()->agreementPublicKey();
    device.hosts.save({known});
    // "office" matches the saved "Office" despite the letter case, and the text uses the saved
    // spelling.
    EXPECT_EQ(device.model->namesakeWarning(AccountComputer("office", hex(Bytes(32, 2)), true)),
              "You already have another computer called Office. If you didn't just set up a second one with that "
              "name, this may not be yours: don't type your PIN into it.");
    // The same 32 bytes of 1 as the saved host, so this is that very computer and no namesake.
    EXPECT_EQ(device.model->namesakeWarning(AccountComputer("Office", hex(Bytes(32, 1)), true)), std::nullopt);
    EXPECT_EQ(device.model->namesakeWarning(AccountComputer("Studio", hex(Bytes(32, 2)), true)), std::nullopt);
    // "zz" is not hex, so there is no fingerprint to compare, and no warning is given although the
    // name matches.
    EXPECT_EQ(device.model->namesakeWarning(AccountComputer("Office", "zz", true)), std::nullopt);
}

}  // namespace
}  // namespace kelpo
