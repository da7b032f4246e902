/*
 * Runs the exchange by which a signed-in device gains access to a computer through another device
 * of the same account, against an in-process account service. The first test lets both sides run
 * for real: the requester posts a request, the approver offers a nonce and the host's key, the
 * requester reveals its own nonce, both derive the same code, and the grant reaches the host
 * before the request is finished. The later tests replace one side with scripted answers, queued
 * per method and path and consumed in order, to check how the other side treats each status,
 * malformed value and failure. The requester runs on a worker thread while the test thread pumps
 * its steps.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "AccountTestSupport.hpp"
#include "core/account/AccessApprover.hpp"
#include "core/account/AccessCode.hpp"
#include "core/account/AccessRequester.hpp"
#include "core/platform/Socket.hpp"
#include "support/AccountService.hpp"
#include "support/GrantHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/ManualExecutor.hpp"
#include "support/TempFolder.hpp"

namespace kelpo {
namespace {

using test::AccountService;
using Answer = AccountService::Answer;
using namespace std::chrono_literals;

// Handed to the requester through its options only, so finding it in the approved host shows that
// the relay was taken from the callback.
const RelayEndpoint testRelay{"relay.test", 443, "pin"};

// The short pause between polls keeps the tests fast; a test that needs a long pause overrides it
// on the returned copy.
AccessRequester::Options requesterOptions() {
    AccessRequester::Options options;
    options.pollInterval = 5ms;
    options.relay = [] { return testRelay; };
    return options;
}

/// One signed-in device of the account.
struct Device {
    // The client is built from the folder's path, so the folder must stay declared before it; that
    // order also destroys the client before its folder. Signing in here means a Device is ready
    // for calls that need a token as soon as it exists.
    explicit Device(AccountService& service, const std::string& name) : client(folder.path(), service.endpoint()) {
        client.startSignIn("me@example.com");
        client.finishSignIn("me@example.com", *service.code("me@example.com"), name, "linux", *identity);
    }
    test::TempFolder folder;
    std::shared_ptr<const DeviceIdentity> identity = test::makeIdentity();
    AccountClient client;
};

// What one run produced: the steps in the order they were delivered, and the text of the exception
// that ended it. Keeping only the text lets service errors and network errors be compared in the
// same way.
struct Outcome {
    std::vector<AccessRequester::Step> steps;
    std::string error;  // empty when the run returned
};

/// Runs the requester on a worker thread, pumping its steps on this thread.
Outcome runRequester(const AccountComputer& computer, AccountClient& client, const DeviceIdentity& identity,
                     std::function<void(const AccessRequester::Step&)> onStep = {}) {
    // Steps posted to this executor run inside pumpUntil below, on the calling thread, so the
    // steps vector is filled without a lock.
    test::ManualExecutor main;
    Outcome outcome;
    auto step = [&](const AccessRequester::Step& s) {
        outcome.steps.push_back(s);
        if (onStep) onStep(s);
    };
    std::atomic<bool> ended{false};
    auto done = std::async(std::launch::async, [&] {
        std::string error;
        try {
            // The empty stop token can't be triggered, so a run started here ends only by
            // returning or throwing.
            AccessRequester::run(computer, client, identity, step, main.executor(), {}, requesterOptions());
        } catch (const std::exception& e) {
            error = e.what();
        }
        // The flag must be set before the empty task is posted: a pump woken by the task then
        // finds its condition true. In the reverse order it could check too early and go back to
        // waiting with nothing left to wake it.
        ended = true;
        main.post([] {});  // wakes the pump
        return error;
    });
    EXPECT_TRUE(main.pumpUntil([&] { return ended.load(); }));
    // The worker has finished its run by now, so this takes the error text without stalling steps
    // that still need pumping.
    outcome.error = done.get();
    return outcome;
}

TEST(AccessFlow, RequesterAndApproverAgreeThroughTheServiceAndTheHostTakesTheGrant) {
    AccountService service;
    Device approver(service, "Phone"), requester(service, "Laptop");
    auto relay = test::LoopbackRelay::start();
    auto grantHost = test::GrantHost::start(relay->endpoint(), {});
    // The approver has to be a known viewer of the host before it can hand over a grant for
    // someone else. This also makes it viewer 0, and the laptop viewer 1.
    grantHost->authorize(*approver.identity, "Phone");
    KnownHost host = grantHost->knownHost();
    // The account lists the computer under the fingerprint of the running host, which ties the
    // requester's choice to the host the approver already knows.
    service.addComputer("me@example.com", "Office", host.hostFingerprint);
    AccountComputer computer = requester.client.computers().at(0);

    // The thread is declared after the two results it writes, so on an early return it is
    // destroyed, and thereby joined, while they still exist.
    std::string approverCode;
    std::optional<GrantMessage> grant;
    std::jthread approving;
    auto approve = [&](const AccessRequester::Step& step) {
        // By the time this step arrives the request is already stored at the service, which is why
        // the approver can list it at once without polling.
        if (std::holds_alternative<AccessRequester::WaitingForApprover>(step)) {
            std::vector<AccessRequest> pending = approver.client.pendingRequests();
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_TRUE(requester.client.pendingRequests().empty());  // not listed to its own requester
            // The approver waits for the reveal on its own thread while this one pumps the requester.
            approving = std::jthread([&, request = pending[0]] {
                // The request was copied into the capture because the pending list dies when the
                // step handler returns. The call sends the offer, then polls every 5 ms until the
                // requester's nonce is revealed and matches its commitment; only then are there a
                // code and a grant.
                AccessApprover::Prepared prepared = AccessApprover::prepare(request, host, approver.client, {}, {5ms});
                approverCode = prepared.code;
                grant = prepared.grant;
                AccessApprover::approve(request, prepared.grant, host, approver.client, *approver.identity,
                                        [](const auto&) { return std::nullopt; });
            });
        }
    };
    Outcome outcome = runRequester(computer, requester.client, *requester.identity, approve);
    // The code and the grant are plain variables written by the other thread, so they may be read
    // only after this join.
    approving.join();
    ASSERT_EQ(outcome.error, "");
    ASSERT_EQ(outcome.steps.size(), 3u);
    // The steps arrive as waiting, confirm, approved, so index 1 holds the code shown to the user
    // and index 2 the finished host entry.
    auto confirm = std::get<AccessRequester::Confirm>(outcome.steps[1]);
    EXPECT_EQ(confirm.approver, "Phone");
    EXPECT_EQ(confirm.code, approverCode);
    // The grant carries the requester's own two public keys and the name it signed in with, so the
    // host admits exactly the device that took part in the exchange.
    EXPECT_EQ(grant, (GrantMessage{requester.identity->signingPublicKey(), requester.identity->agreementPublicKey(), "Laptop"}));
    KnownHost added = std::get<AccessRequester::Approved>(outcome.steps[2]).host;
    EXPECT_EQ(added.name, "Office");
    EXPECT_EQ(added.relay, testRelay);
    ASSERT_EQ(grantHost->viewers().size(), 2u);
    EXPECT_EQ(grantHost->viewers()[1].agreementKey, requester.identity->agreementPublicKey());
    EXPECT_EQ(grantHost->viewers()[1].name, "Laptop");
    EXPECT_EQ(added.hostFingerprint, host.hostFingerprint);
    EXPECT_EQ(added.hostAgreementKey, host.hostAgreementKey);
    // Access came by comparing codes, so neither of the flags for the email route may be set.
    EXPECT_FALSE(added.addedByEmail);
    EXPECT_FALSE(added.emailPINConfirmed);
}

/// An access-request record as the service would list it.
nlohmann::json record(const std::string& status, std::optional<Bytes> hostKey = std::nullopt,
                      std::optional<Bytes> approverNonce = std::nullopt, std::optional<std::string> approverName = std::nullopt) {
    // The id matches the scripted paths, and the fingerprint matches the computer used in the
    // status test. An argument left out leaves its member out of the JSON entirely, which is how
    // the cases for missing keys and nonces are made.
    nlohmann::json out = {{"id", "r1"}, {"status", status}, {"host_fingerprint", hex(Bytes(32, 0x5A))}, {"host_name", "Office"}};
    if (hostKey) out["host_agreement_key"] = base64(*hostKey);
    if (approverNonce) out["approver_nonce"] = base64(*approverNonce);
    if (approverName) out["approver_name"] = *approverName;
    return out;
}

TEST(AccessRequester, ActsOnEachStatus) {
    AccountService service;
    Device device(service, "Laptop");
    const Bytes key = test::makeIdentity()->agreementPublicKey();
    // Differs from the real key in one bit. It only has to be unequal: a later record that carries
    // it must be ignored as an offer and refused as an approval.
    Bytes otherKey = key;
    otherKey[40] ^= 1;
    // Keeps the length and the leading byte but changes the last byte of the point, so a check of
    // the size alone would let it through.
    Bytes offPoint = key;
    offPoint[64] ^= 1;
    const Bytes nonce(16, 7);
    // The values are compared with the index of the step variant, so their order must follow its
    // alternatives: waiting is 0, confirm 1, approved 2.
    enum Step { waiting, confirm, approved };
    struct Case {
        const char* name;
        std::vector<nlohmann::json> polls;
        std::vector<Step> steps;
        std::string error;
        // Expected reveal calls: 1 once a well-formed offer was accepted, 0 when the run ended
        // before that. A second reveal for a repeated offer would count as a failure.
        size_t reveals;
        // The wording expected when the record names no approver.
        const char* approver = "your other device";
    };
    // Each case lists the records the polls return in turn. In the case with another key at
    // approval, the first poll offers the key, giving the steps waiting and confirm and one
    // reveal; the second reports approval with a different key, so the run stops with the mismatch
    // text instead of a third step. An approval is accepted only after an offer and only with the
    // key that offer held. Unknown statuses just lead to the next poll, while a denied or expired
    // request ends the run with its own text.
    const Case cases[] = {
        {"revealed first", {record("revealed", key, nonce, "Phone"), record("approved", key)}, {waiting, confirm, approved}, "", 1, "Phone"},
        {"second offer ignored", {record("offered", key, nonce), record("offered", otherKey, nonce), record("approved", key)}, {waiting, confirm, approved}, "", 1},
        {"approved without an offer", {record("approved", key)}, {waiting}, "The codes did not match up: the request was stopped. Try again.", 0},
        {"approved with another key", {record("offered", key, nonce), record("approved", otherKey)}, {waiting, confirm}, "The codes did not match up: the request was stopped. Try again.", 1},
        {"approved without a key", {record("offered", key, nonce), record("approved")}, {waiting, confirm}, "The codes did not match up: the request was stopped. Try again.", 1},
        {"other statuses keep polling", {record("pending"), record("waiting"), record("denied")}, {waiting}, "The request was declined.", 0},
        {"expired", {record("expired")}, {waiting}, "The request expired. Try again.", 0},
        {"denied after the code", {record("offered", key, nonce), record("denied")}, {waiting, confirm}, "The request was declined.", 1},
        {"key of 64 bytes", {record("offered", Bytes(key.begin(), key.end() - 1), nonce)}, {waiting}, "The codes did not match up: the request was stopped. Try again.", 0},
        {"key off the curve", {record("offered", offPoint, nonce)}, {waiting}, "The codes did not match up: the request was stopped. Try again.", 0},
        {"no key", {record("offered", std::nullopt, nonce)}, {waiting}, "The codes did not match up: the request was stopped. Try again.", 0},
        {"nonce of 15 bytes", {record("offered", key, Bytes(15, 7))}, {waiting}, "The codes did not match up: the request was stopped. Try again.", 0},
        {"no nonce", {record("offered", key)}, {waiting}, "The codes did not match up: the request was stopped. Try again.", 0},
        {"failing poll", {}, {waiting}, "127.0.0.1 answered 502", 0},
    };
    AccountComputer computer("Office", hex(Bytes(32, 0x5A)), true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.script("POST", "access-requests", Answer::json(200, {{"id", "r1"}}));
        for (const auto& poll : c.polls) service.script("GET", "access-requests/r1", Answer::json(200, poll));
        // A case without records stands for a poll that fails: the first error ends the run, and
        // the HTML body must not reach the message.
        if (c.polls.empty()) service.script("GET", "access-requests/r1", Answer(502, "<html></html>", "text/html"));
        service.script("POST", "access-requests/r1/reveal", Answer{}, 5);
        // The service counts calls over the whole test, so each case compares against the count at
        // its start.
        size_t revealsBefore = service.count("POST", "access-requests/r1/reveal");

        Outcome outcome = runRequester(computer, device.client, *device.identity);
        EXPECT_EQ(outcome.error, c.error);
        ASSERT_EQ(outcome.steps.size(), c.steps.size());
        for (size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(outcome.steps[i].index(), static_cast<size_t>(c.steps[i]));
        EXPECT_EQ(service.count("POST", "access-requests/r1/reveal") - revealsBefore, c.reveals);
        // More than one expected step means a code was shown and can be recomputed.
        if (c.steps.size() > 1) {
            // The requester draws its nonce itself, so the test reads it back from the reveal
            // call. The log spans earlier cases too; the loop keeps the last match, which belongs
            // to this case.
            std::string revealed;
            for (const auto& request : service.received())
                if (request.path == "access-requests/r1/reveal") revealed = request.json()["requester_nonce"];
            auto shown = std::get<AccessRequester::Confirm>(outcome.steps[1]);
            EXPECT_EQ(shown.approver, c.approver);
            // Built with the key of the first offer. In the case with a second offer this shows
            // that the other key did not replace the first one.
            EXPECT_EQ(shown.code, AccessCode::sas(*fromBase64(revealed), nonce, device.identity->signingPublicKey(),
                                                  device.identity->agreementPublicKey(), Bytes(32, 0x5A), key));
        }
        // Drops answers a case left unused, such as the reveal of a run that stopped early, so the
        // next case starts with its own queue.
        service.clearScripts();
    }
}

TEST(AccessRequester, RefusesABadComputerAndStopsWhenAsked) {
    AccountService service;
    Device device(service, "Laptop");
    size_t before = service.received().size();
    // The fingerprint isn't hex, so the run must fail before it contacts the service; the
    // unchanged call count proves it.
    Outcome bad = runRequester(AccountComputer("Office", "xyz", true), device.client, *device.identity);
    EXPECT_EQ(bad.error, "bad computer");
    EXPECT_EQ(service.received().size(), before);

    // An empty name becomes "viewer"; a stop ends the pause between polls at once.
    test::ManualExecutor main;
    std::stop_source stop;
    AccessRequester::Options slow = requesterOptions();
    // Long enough that the test would visibly hang if a stop were noticed only after the pause.
    slow.pollInterval = 60s;
    service.script("POST", "access-requests", Answer::json(200, {{"id", "r1"}}));
    service.script("GET", "access-requests/r1", Answer::json(200, record("pending")));
    auto step = [&](const AccessRequester::Step&) {};
    auto done = std::async(std::launch::async, [&] {
        AccessRequester::run(AccountComputer("", hex(Bytes(32, 1)), true), device.client, *device.identity, step,
                             main.executor(), stop.get_token(), slow);
    });
    // The stop is sent only after the first poll has reached the service, so it interrupts a run
    // under way rather than one that has not begun. Pumping here runs the steps the worker has
    // queued meanwhile.
    ASSERT_TRUE(test::eventually([&] {
        main.pump();
        return service.count("GET", "access-requests/r1") == 1;
    }));
    stop.request_stop();
    try {
        // Rethrows the worker's exception on this thread. A normal return is reported as a
        // failure, and an error of another type escapes the handler and fails the test as well.
        done.get();
        ADD_FAILURE() << "no error";
    } catch (const net::NetworkError& e) {
        EXPECT_EQ(e.kind(), net::NetworkError::Kind::cancelled);
    }

    service.clearScripts();
    const Bytes key = test::makeIdentity()->agreementPublicKey();
    service.script("POST", "access-requests", Answer::json(200, {{"id", "r1"}}));
    // The two poll answers are served in the order they are queued: first the offer, then the
    // approval with the same key.
    service.script("GET", "access-requests/r1", Answer::json(200, record("offered", key, Bytes(16, 1))));
    service.script("POST", "access-requests/r1/reveal", Answer{});
    service.script("GET", "access-requests/r1", Answer::json(200, record("approved", key)));
    Outcome unnamed = runRequester(AccountComputer("", hex(Bytes(32, 1)), true), device.client, *device.identity);
    ASSERT_EQ(unnamed.steps.size(), 3u);
    EXPECT_EQ(std::get<AccessRequester::Approved>(unnamed.steps[2]).host.name, "viewer");
}

TEST(AccessApprover, ChecksTheRequestAndTheRevealedNonce) {
    AccountService service;
    Device device(service, "Phone");
    auto requester = test::makeIdentity();
    KnownHost host;
    host.hostFingerprint = Bytes(32, 0x5A);
    host.hostAgreementKey = test::makeIdentity()->agreementPublicKey();
    const Bytes nonce(16, 9);
    // Binds the nonce to both requester keys before the approver has made its offer. The approver
    // later recomputes it from the revealed nonce, so another nonce of the right length still
    // fails.
    const Bytes commitment = AccessCode::commitment(nonce, requester->signingPublicKey(), requester->agreementPublicKey());

    auto request = [&](std::optional<std::string> name = "Laptop") {
        AccessRequest r;
        r.id = "r1";
        r.status = "pending";
        r.hostFingerprint = hex(host.hostFingerprint);
        r.hostName = "Office";
        r.requesterName = std::move(name);
        r.requesterSigningKey = base64(requester->signingPublicKey());
        r.requesterAgreementKey = base64(requester->agreementPublicKey());
        r.commitment = base64(commitment);
        return r;
    };
    // Answers the approver's poll of the request list. Without a nonce the request stays listed
    // but the approver has to keep waiting, whatever the status says; with listed set to false the
    // list is empty, which counts as expired.
    auto listing = [&](std::optional<Bytes> revealed, bool listed = true) {
        nlohmann::json r = record("revealed");
        // Not a valid key on purpose: the approver must keep to the keys of the request it was
        // given, and the grant compared below would differ if it took this one.
        r["requester_signing_key"] = "ignored";
        if (revealed) r["requester_nonce"] = base64(*revealed);
        return Answer::json(200, {{"requests", listed ? nlohmann::json::array({r}) : nlohmann::json::array()}});
    };
    const std::string tampered = "The codes did not match up: the request was stopped. Try again.";
    struct Case {
        const char* name;
        AccessRequest request;
        std::vector<Answer> listings;
        std::string error;
        // Zero when the request itself is malformed, because the approver must reject it before
        // sending an offer.
        size_t offers;
        // One when a nonce was revealed but failed its check: the approver then closes the request
        // at the service. A successful prepare leaves this at zero, since finishing belongs to
        // approve.
        size_t finishes;
        // Makes the closing call fail too; the caller must still see the mismatch text and not the
        // service's error.
        bool finishFails = false;
    };
    // Keys are 65 bytes, so these two requests miss the length by one on either side.
    AccessRequest shortKey = request();
    shortKey.requesterSigningKey = base64(Bytes(64, 4));
    AccessRequest longKey = request();
    longKey.requesterAgreementKey = base64(Bytes(66, 4));
    AccessRequest noCommitment = request();
    noCommitment.commitment.reset();
    AccessRequest badCommitment = request();
    badCommitment.commitment = "not base64!";
    const Case cases[] = {
        {"revealed after a wait", request(), {listing(std::nullopt), listing(nonce)}, "", 1, 0},
        {"signing key of 64 bytes", shortKey, {}, tampered, 0, 0},
        {"agreement key of 66 bytes", longKey, {}, tampered, 0, 0},
        {"no commitment", noCommitment, {}, tampered, 0, 0},
        {"commitment not base64", badCommitment, {}, tampered, 0, 0},
        {"gone from the list", request(), {listing(std::nullopt, false)}, "The request expired. Try again.", 1, 0},
        {"nonce of 15 bytes", request(), {listing(Bytes(15, 9))}, tampered, 1, 1},
        {"another nonce, finish failing", request(), {listing(Bytes(16, 8))}, tampered, 1, 1, true},
        {"no requester name", request(std::nullopt), {listing(nonce)}, "", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearScripts();
        size_t offers = service.count("POST", "access-requests/r1/offer");
        size_t finishes = service.count("POST", "access-requests/r1/finish");
        service.script("POST", "access-requests/r1/offer", Answer{});
        for (const Answer& answer : c.listings) service.script("GET", "access-requests", answer);
        service.script("POST", "access-requests/r1/finish", c.finishFails ? Answer::error(500, "down") : Answer{});
        std::optional<AccessApprover::Prepared> prepared;
        try {
            prepared = AccessApprover::prepare(c.request, host, device.client, {}, {5ms});
            // Reached only when prepare returned, so a case that expects an error fails here if
            // none was thrown.
            EXPECT_EQ(c.error, "");
            // A request without a name is granted under the name Device.
            EXPECT_EQ(prepared->grant, (GrantMessage{requester->signingPublicKey(), requester->agreementPublicKey(),
                                                     c.request.requesterName.value_or("Device")}));
        } catch (const AccountError& e) {
            EXPECT_EQ(e.description(), c.error);
        }
        EXPECT_EQ(service.count("POST", "access-requests/r1/offer") - offers, c.offers);
        EXPECT_EQ(service.count("POST", "access-requests/r1/finish") - finishes, c.finishes);
        if (c.offers == 1) {
            nlohmann::json offer;  // the last offer sent
            for (const auto& received : service.received())
                if (received.path == "access-requests/r1/offer") offer = received.json();
            EXPECT_EQ(offer["host_agreement_key"], base64(host.hostAgreementKey));
            // The approver makes a fresh nonce for each offer, so the test reads it from the call
            // that was sent in order to rebuild the code.
            Bytes approverNonce = *fromBase64(offer["approver_nonce"].get<std::string>());
            EXPECT_EQ(approverNonce.size(), 16u);
            if (prepared) {
                EXPECT_EQ(prepared->code, AccessCode::sas(nonce, approverNonce, requester->signingPublicKey(),
                                                          requester->agreementPublicKey(), host.hostFingerprint,
                                                          host.hostAgreementKey));
            }
        }
    }
}

TEST(AccessApprover, ApproveDoesNotFinishWhenTheDeliveryFails) {
    AccountService service;
    Device device(service, "Phone");
    KnownHost host;
    host.name = "Office";
    host.hostFingerprint = Bytes(32, 0x5A);
    host.hostAgreementKey = Bytes(65, 4);  // not a point: the delivery fails before connecting
    AccessRequest request;
    request.id = "r1";
    auto requester = test::makeIdentity();
    // The grant is valid in itself, which leaves the host's key as the one reason for the delivery
    // to fail.
    GrantMessage grant{requester->signingPublicKey(), requester->agreementPublicKey(), "Laptop"};
    EXPECT_THROW(AccessApprover::approve(request, grant, host, device.client, *device.identity,
                                         [](const auto&) { return std::nullopt; }),
                 AccountError);
    // Finishing regardless would tell the requester it was approved although the host never took
    // its key.
    EXPECT_EQ(service.count("POST", "access-requests/r1/finish"), 0u);
}

}  // namespace
}  // namespace kelpo
