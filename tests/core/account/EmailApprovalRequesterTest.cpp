/*
 * Runs the viewer's side of an email approval against a loopback relay whose answers each test
 * scripts. A run logs in with the host's fingerprint and the document, checks the card that comes
 * back, sends the sealed proof and turns the relay's answer into a KnownHost or an error. The
 * handler writes what it saw into a shared record, which the test reads after the handler has
 * reported that it is done. Most checks are on the exact error text, and on how far the exchange
 * got before it stopped. The last test calls the known-host check directly, without a relay.
 */
#include "core/account/EmailApprovalRequester.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/account/AccountError.hpp"
#include "core/account/EmailApproval.hpp"
#include "core/account/EmailApprovalProof.hpp"
#include "core/account/HostCard.hpp"
#include "core/connection/Errors.hpp"
#include "EmailApprovalFixture.hpp"
#include "support/EmailRelay.hpp"
#include "support/LoopbackRelay.hpp"

namespace kelpo {
namespace {

using namespace std::chrono_literals;
using test::LoopbackRelay;

// Leaves the other options at their defaults, so tests vary just the time limit.
EmailApprovalRequester::Options watchdog(std::chrono::steady_clock::duration limit) {
    EmailApprovalRequester::Options options;
    options.watchdog = limit;
    return options;
}

// What a scripted relay received from the viewer after its first frames, and when it was done.
struct Received {
    // Guards `frames` and `done`, which the handler writes while the test waits. Tests read
    // `frames` without it, but only after waitDone() returned true, when the handler writes no
    // more.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Frame> frames;
    bool done = false;

    bool waitDone() {
        std::unique_lock lock(mutex);
        // The predicate also covers a handler that finished before the wait began. False means
        // five seconds passed without an end.
        return changed.wait_for(lock, 5s, [&] { return done; });
    }
};

// Sends `first`; unless `answer` is absent, waits for one frame from the viewer, records it and sends
// `answer`. Records when it is done.
LoopbackRelay::RoleHandler script(std::vector<Frame> first, std::optional<std::vector<Frame>> answer,
                                  std::shared_ptr<Received> received) {
    // Captures copies, so the handler can run after the arguments of script() are gone, and shares
    // ownership of the record. An absent answer means it does not listen at all; an empty one
    // means it listens for a frame but sends nothing back.
    return [first, answer, received](LoopbackRelay&, test::RelayClient& client) {
        auto finish = [&] {
            std::lock_guard lock(received->mutex);
            received->done = true;
            received->changed.notify_all();
        };
        try {
            for (const auto& frame : first) client.connection->send(frame.type, frame.payload);
            if (answer) {
                // Throws when the viewer hangs up without sending a frame, which is the expected
                // course when a card is refused.
                Frame frame = client.connection->receive(5s);
                {
                    std::lock_guard lock(received->mutex);
                    received->frames.push_back(frame);
                }
                for (const auto& reply : *answer) client.connection->send(reply.type, reply.payload);
            }
        } catch (const std::exception&) {
        }
        // Runs after a failed exchange too, because the exceptions are swallowed above; otherwise
        // waitDone() would sit out its full time.
        finish();
    };
}

// Holds one viewer, host and service key per test, with a fresh relay. A test scripts the relay
// through on(), then calls run() or accountErrorText().
class EmailApprovalRequesterTest : public ::testing::Test {
protected:
    void SetUp() override { relay = LoopbackRelay::start(); }

    Bytes card() const {
        return test::EmailRelay::card(parties.host->signingPublicKey(), HostCard::statePayload(600, *parties.host));
    }
    Frame cardFrame() const { return {RelayMessage::hostCard, card()}; }
    // Keeps the two 65-byte keys and drops the whole signature.
    Bytes shortCard() const {
        Bytes whole = card();
        return Bytes(whole.begin(), whole.begin() + 130);
    }
    static Frame result(Bytes payload) { return {RelayMessage::pairResult, std::move(payload)}; }

    // Sets the handler for the email-approval role; a later call takes the place of the earlier
    // one, which lets one test play several exchanges.
    void on(LoopbackRelay::RoleHandler handler) { relay->onRole(RelayRole::emailApproval, std::move(handler)); }

    // The five-second watchdog keeps a script that goes wrong from hanging the test.
    KnownHost run(const KnownHost::List& known = {}, EmailApprovalRequester::Options options = watchdog(5s),
                  std::stop_token stop = {}) {
        return EmailApprovalRequester::run(computer, parties.document(), *parties.viewer, known, relay->endpoint(),
                                           options, stop);
    }

    // The description of what run throws (AccountError only), or "accepted".
    std::string accountErrorText(const KnownHost::List& known = {}, EmailApprovalRequester::Options options = watchdog(5s)) {
        // Other exception types, such as a login failure or a cancellation, pass through and fail
        // the test.
        try {
            run(known, options);
            return "accepted";
        } catch (const AccountError& error) {
            return error.what();
        }
    }

    test::ApprovalParties parties;
    // Must be declared after `parties`, because members are initialized in order and this one
    // reads the host's fingerprint.
    AccountComputer computer{"Studio", hex(parties.host->fingerprint()), true, true, std::nullopt};
    std::unique_ptr<LoopbackRelay> relay;
    // Fits one exchange only: `done` is never set back, so tests that run several make a new
    // record for the later ones.
    std::shared_ptr<Received> received = std::make_shared<Received>();
};

TEST_F(EmailApprovalRequesterTest, PresentsTheDocumentAndReturnsTheHostAddedByEmail) {
    on(script({cardFrame()}, std::vector<Frame>{result({1})}, received));
    // `paired` must not be earlier than this, so run() has to return the time uncut; one floored
    // to whole seconds would usually fall before it.
    auto before = std::chrono::system_clock::now();
    KnownHost host = run();

    EXPECT_EQ(host.name, "Studio");
    EXPECT_EQ(host.relay, relay->endpoint());
    EXPECT_EQ(host.hostFingerprint, parties.host->fingerprint());
    EXPECT_EQ(host.hostAgreementKey, parties.host->agreementPublicKey());
    EXPECT_GE(host.paired, before);
    EXPECT_EQ(host.addedByEmail, true);
    EXPECT_EQ(host.emailPINConfirmed, std::nullopt);
    EXPECT_TRUE(host.needsFirstPINWarning());

    auto logins = relay->logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].role, static_cast<uint8_t>(RelayRole::emailApproval));
    // The login carries the 32 fingerprint bytes directly followed by the document. The comparison
    // relies on document() giving the same text for the same claims on each call.
    Bytes extra = parties.host->fingerprint();
    Bytes document = bytesOf(parties.document());
    extra.insert(extra.end(), document.begin(), document.end());
    EXPECT_EQ(logins[0].extra, extra);

    ASSERT_TRUE(received->waitDone());
    ASSERT_EQ(received->frames.size(), 1u);
    EXPECT_EQ(received->frames[0].type, RelayMessage::emailApprovalProof);
    // Opening with the host's keys shows that the proof was sealed to the key from the card, and
    // the nonce ties it to this very document.
    auto opened = EmailApprovalProof::open(received->frames[0].payload, parties.viewer->agreementPublicKey(),
                                           *parties.host, parties.host->fingerprint());
    EXPECT_EQ(opened.signingKey, parties.viewer->signingPublicKey());
    EXPECT_EQ(opened.nonce, parties.claims.nonce);
}

TEST_F(EmailApprovalRequesterTest, EachRelayOutcomeEndsWithItsText) {
    struct Case {
        const char* name;
        std::vector<Frame> first;
        std::optional<std::vector<Frame>> answer;
        std::string text;
    };
    const std::string tampered = AccountError::tampered().what();
    // An answer counts as yes when its first byte is 1, so empty, 0 and 2 are all refusals. Error
    // text from the relay is shown as it is, unless nothing in it is visible: U+200B and U+3164
    // leave an empty reason, and "rejected" stands in. For an unexpected frame the text gives its
    // type as a number.
    const Case cases[] = {
        {"empty answer", {cardFrame()}, std::vector<Frame>{result({})}, "Studio did not accept this device"},
        {"answer 0", {cardFrame()}, std::vector<Frame>{result({0})}, "Studio did not accept this device"},
        {"answer 2", {cardFrame()}, std::vector<Frame>{result({2, 1})}, "Studio did not accept this device"},
        {"error instead of the card", {{RelayMessage::error, bytesOf("computer offline")}}, std::nullopt, "computer offline"},
        {"error instead of the answer", {cardFrame()}, std::vector<Frame>{{RelayMessage::error, bytesOf("gone")}}, "gone"},
        {"an error whose reason shows nothing", {cardFrame()}, std::vector<Frame>{{RelayMessage::error, bytesOf("\u200b\u3164")}},
         "Studio could not be reached: rejected"},
        {"session ready instead of the card", {{RelayMessage::sessionReady, {}}}, std::nullopt,
         "Studio could not be reached: unexpected message 115"},
        {"another frame instead of the answer", {cardFrame()}, std::vector<Frame>{{RelayMessage::authOK, {}}},
         "Studio could not be reached: unexpected message 102"},
        {"a card of 130 bytes", {{RelayMessage::hostCard, shortCard()}}, std::nullopt, tampered},
        {"another computer's card",
         {{RelayMessage::hostCard, test::EmailRelay::card(parties.viewer->signingPublicKey(),
                                                          HostCard::statePayload(600, *parties.viewer))}},
         std::nullopt, tampered},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // A new record for each case, or waitDone() would return at once on the `done` of the case
        // before.
        auto record = std::make_shared<Received>();
        on(script(item.first, item.answer, record));
        EXPECT_EQ(accountErrorText(), item.text);
        // Lets this handler end before the next case installs its own.
        ASSERT_TRUE(record->waitDone());
    }
}

TEST_F(EmailApprovalRequesterTest, ARefusedCardSendsNoProof) {
    // The empty answer matters: the handler then listens for a frame and would record a proof.
    // With an absent answer it would not listen, and the check for no frames would prove nothing.
    on(script({{RelayMessage::hostCard, shortCard()}}, std::vector<Frame>{}, received));
    EXPECT_EQ(accountErrorText(), AccountError::tampered().what());
    ASSERT_TRUE(received->waitDone());
    EXPECT_TRUE(received->frames.empty());
}

TEST_F(EmailApprovalRequesterTest, AKnownHostMustKeepItsAgreementKey) {
    // The same fingerprint with the same agreement key: adding a computer again that is already
    // known is no conflict.
    KnownHost same{"Studio", relay->endpoint(), parties.host->fingerprint(), parties.host->agreementPublicKey(),
                   std::chrono::system_clock::now(), std::nullopt, std::nullopt};
    on(script({cardFrame()}, std::vector<Frame>{result({1})}, received));
    EXPECT_EQ(accountErrorText({same}), "accepted");

    KnownHost changed = same;
    // The message takes the name from the known list, not "Studio" from the account, and cleans
    // it: the control character and the trailing space are gone in the expected text.
    changed.name = "Old\x07 desk ";
    changed.hostAgreementKey = test::makeIdentity()->agreementPublicKey();
    auto record = std::make_shared<Received>();
    on(script({cardFrame()}, std::vector<Frame>{result({1})}, record));
    // `changed` comes first, so it decides, although `same` would match. The run stops after the
    // card, before the proof, as the empty record shows.
    EXPECT_EQ(accountErrorText({changed, same}),
              "Old desk answered with different keys than the ones this device knows: stopped. Forget that computer "
              "first if this is intended.");
    ASSERT_TRUE(record->waitDone());
    EXPECT_TRUE(record->frames.empty());
}

TEST_F(EmailApprovalRequesterTest, TheWatchdogCutsASilentRelay) {
    on(LoopbackRelay::quiet());
    auto started = std::chrono::steady_clock::now();
    // The watchdog ends the wait by closing the connection, so the text is the same as when the
    // relay hangs up. The lower bound on the time tells the two apart.
    EXPECT_EQ(accountErrorText({}, watchdog(200ms)), "Studio could not be reached: connection closed");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST_F(EmailApprovalRequesterTest, AClosedConnectionCouldNotBeReached) {
    on(LoopbackRelay::close());
    EXPECT_EQ(accountErrorText(), "Studio could not be reached: connection closed");
}

TEST_F(EmailApprovalRequesterTest, AComputerWithoutANameIsCalledViewer) {
    // Two control characters leave nothing to show, so the message falls back to "viewer".
    computer.name = "\x01\x02";
    on(script({cardFrame()}, std::vector<Frame>{result({0})}, received));
    EXPECT_EQ(accountErrorText(), "viewer did not accept this device");
}

// Mistakes that can be seen on the device must stop the run before it logs in, so the relay learns
// neither the fingerprint nor the document.
TEST_F(EmailApprovalRequesterTest, ChecksBeforeAnyNetworkUse) {
    const std::string tampered = AccountError::tampered().what();
    auto failureText = [&](const AccountComputer& target, const std::string& document) -> std::string {
        try {
            EmailApprovalRequester::run(target, document, *parties.viewer, {}, relay->endpoint());
            return "accepted";
        } catch (const AccountError& error) {
            return error.what();
        } catch (const EmailApproval::Failure& failure) {
            return failure.what();
        }
    };
    auto withFingerprint = [&](std::string text) {
        AccountComputer changed = computer;
        changed.fingerprint = std::move(text);
        return changed;
    };
    std::string fingerprint = hex(parties.host->fingerprint());
    // 62 digits, 66 digits, and 64 characters of which two are not hex: a fingerprint must be
    // exactly 32 bytes in hex.
    EXPECT_EQ(failureText(withFingerprint(fingerprint.substr(2)), parties.document()), "bad computer");
    EXPECT_EQ(failureText(withFingerprint(fingerprint + "00"), parties.document()), "bad computer");
    EXPECT_EQ(failureText(withFingerprint("zz" + fingerprint.substr(2)), parties.document()), "bad computer");
    EXPECT_EQ(failureText(computer, "not a document"), "malformed approval");

    // Changes one claim and signs again with the service's key, so the signature is good and the
    // mismatch with this viewer or computer is the sole reason to refuse.
    auto documentWith = [&](auto change) {
        auto claims = parties.claims;
        change(claims);
        return parties.service.document(claims);
    };
    auto other = test::makeIdentity();
    EXPECT_EQ(failureText(computer, documentWith([&](auto& c) { c.signingKey = other->signingPublicKey(); })), tampered);
    EXPECT_EQ(failureText(computer, documentWith([&](auto& c) { c.agreementKey = other->agreementPublicKey(); })), tampered);
    EXPECT_EQ(failureText(computer, documentWith([&](auto& c) { c.hostFingerprint = other->fingerprint(); })), tampered);
    // Holds for all the cases above together: not one of them reached the relay.
    EXPECT_TRUE(relay->logins().empty());
}

TEST_F(EmailApprovalRequesterTest, ALoginFailurePassesUnchanged) {
    // The error comes in place of the greeting, so the login itself fails. That text keeps its
    // "rejected: " prefix and is not reworded with the computer's name, unlike errors after the
    // login.
    relay->setGreeting(LoopbackRelay::sendInstead(RelayMessage::error, bytesOf("relay busy")));
    try {
        run();
        ADD_FAILURE() << "accepted";
    } catch (const DVError& error) {
        EXPECT_STREQ(error.what(), "rejected: relay busy");
    }
}

TEST_F(EmailApprovalRequesterTest, StoppingEndsTheWaitAndAddsNothing) {
    // The relay sends the card and then holds the answer back.
    on(script({cardFrame()}, std::vector<Frame>{}, received));
    // Declared before `running`: the task uses it by reference, and the future of std::async waits
    // for the task when it is destroyed, which happens first.
    std::stop_source stop;
    // A 30-second watchdog against the 5-second wait below, so an early end can only come from the
    // stop request.
    auto running = std::async(std::launch::async, [&] { return run({}, watchdog(30s), stop.get_token()); });
    ASSERT_TRUE(received->waitDone());  // the proof has arrived
    stop.request_stop();
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    // Cancelling has its own type, so a caller can tell it from a refusal and show no error.
    EXPECT_THROW(running.get(), EmailApprovalRequester::Cancelled);
}

TEST(EmailApprovalRequesterCheckKnown, OnlyTheFirstHostOfTheFingerprintCounts) {
    Bytes fingerprint = randomBytes(32);
    Bytes key = test::makeIdentity()->agreementPublicKey();
    Bytes otherKey = test::makeIdentity()->agreementPublicKey();
    KnownHost first{"First", {}, fingerprint, key, {}, std::nullopt, std::nullopt};
    KnownHost second{"Second", {}, fingerprint, otherKey, {}, std::nullopt, std::nullopt};
    KnownHost unrelated{"Other", {}, randomBytes(32), otherKey, {}, std::nullopt, std::nullopt};
    // With nobody known there is nothing to contradict. In the next list the unrelated host is
    // passed over despite its other key, `first` matches and decides, and the conflicting `second`
    // is not looked at.
    EXPECT_NO_THROW(EmailApprovalRequester::checkKnown({}, fingerprint, key));
    EXPECT_NO_THROW(EmailApprovalRequester::checkKnown({unrelated, first, second}, fingerprint, key));
    try {
        // The same two hosts in reverse order: now the one with the other key comes first, and the
        // good entry behind it does not help.
        EmailApprovalRequester::checkKnown({second, first}, fingerprint, key);
        ADD_FAILURE() << "accepted";
    } catch (const AccountError& error) {
        EXPECT_EQ(error.kind(), AccountError::Kind::server);
        // Status 0, as no response from the service stands behind this error; it is decided on the
        // device.
        EXPECT_EQ(error.status(), 0);
        // Searching backwards from position 0 tests for a prefix, so the rest of the sentence is
        // left to the test with the full text.
        EXPECT_EQ(std::string(error.what()).rfind("Second answered with different keys", 0), 0u);
    }
}

}  // namespace
}  // namespace kelpo
