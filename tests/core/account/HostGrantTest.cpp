/*
 * Delivers device grants with HostGrant::send over a loopback relay to hosts that run in the test,
 * and checks what the host stored, what the user was asked and which error came out. The fixture
 * owns the relay, the approving device that sends the grant and the requesting device whose keys
 * it carries. A host has to be started on the relay, and normally has to know the approver, before
 * a delivery can succeed. GrantHost plays a complete host, while LoopbackHost answers with
 * scripted frames where the exact bytes matter. Expected failures go through failureOf, which also
 * checks the kind and status of the error.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/account/AccountError.hpp"
#include "core/account/HostGrant.hpp"
#include "core/connection/Identity.hpp"
#include "core/platform/Crypto.hpp"
#include "core/trust/ConnectionPIN.hpp"
#include "support/GrantHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/LoopbackServer.hpp"

using namespace kelpo;
using namespace kelpo::test;
using namespace std::chrono_literals;

namespace {

const std::string didNotAnswer = "Studio did not answer: is it online?";

// A PIN prompt that answers from a script (nothing once it runs out) and records the problems it saw.
struct ScriptedPIN {
    std::vector<std::optional<std::string>> answers;
    // One entry for each prompt, in order; nullopt means the prompt was shown without a problem
    // text.
    std::vector<std::optional<std::string>> problems;

    HostGrant::PINPrompt prompt() {
        // The prompt keeps a pointer to this object, so the ScriptedPIN must outlive the delivery
        // that uses it.
        return [this](const std::optional<std::string>& problem) -> std::optional<std::string> {
            problems.push_back(problem);
            // The problem is recorded first, so the size is the number of the current prompt,
            // counted from 1. With two answers, the second prompt returns answers[1], and the
            // third finds 3 > 2 and enters nothing.
            if (problems.size() > answers.size()) return std::nullopt;
            return answers[problems.size() - 1];
        };
    }
};

HostGrant::PINPrompt neverAsked() {
    return [](const std::optional<std::string>&) -> std::optional<std::string> {
        ADD_FAILURE() << "unexpected PIN prompt";
        // Entering nothing lets the delivery end by itself after the failure has been recorded.
        return std::nullopt;
    };
}

// The text of the AccountError `deliver` throws; a test failure when it throws something else or nothing.
std::string failureOf(const std::function<void()>& deliver) {
    try {
        deliver();
    } catch (const AccountError& e) {
        // These checks are not fatal, so the text is still returned and the caller compares it as
        // well.
        EXPECT_EQ(e.kind(), AccountError::Kind::server);
        EXPECT_EQ(e.status(), 0);
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an AccountError: " << e.what();
        return {};
    }
    ADD_FAILURE() << "the delivery succeeded";
    return {};
}

// Returned as an optional so that it can stand beside nullopt in the expected lists of problems.
std::optional<std::string> wrong(int left) { return HostGrant::wrongPINProblem(left); }

// A test that delivers more than once to the same host has to raise sessions; the lockout test
// passes 2 for its two deliveries.
GrantHost::Options withPIN(int sessions = 1) {
    GrantHost::Options options;
    options.pin = "482913";
    options.sessions = sessions;
    return options;
}

GrantHost::Options refusing(std::string reason) {
    GrantHost::Options options;
    options.refusal = std::move(reason);
    return options;
}

GrantHost::Options silent() {
    GrantHost::Options options;
    options.silent = true;
    return options;
}

class HostGrantTest : public ::testing::Test {
public:
    std::unique_ptr<LoopbackRelay> relay = LoopbackRelay::start();
    // Tests may replace the approver after the host has authorized it, which makes the delivering
    // device a stranger to that host.
    std::shared_ptr<const DeviceIdentity> approver = makeIdentity();
    std::shared_ptr<const DeviceIdentity> requester = makeIdentity();
    HostGrant::Options options;

    GrantMessage grant() const {
        return GrantMessage{requester->signingPublicKey(), requester->agreementPublicKey(), "New Laptop"};
    }

    std::unique_ptr<GrantHost> startHost(GrantHost::Options hostOptions = {}) {
        auto host = GrantHost::start(relay->endpoint(), std::move(hostOptions));
        // The approver becomes the host's first viewer. This is why a failed delivery leaves one
        // viewer and an accepted one leaves two, with the new device at index 1.
        host->authorize(*approver, "Old Laptop");
        return host;
    }

    void deliver(const KnownHost& host, const HostGrant::PINPrompt& pin) {
        HostGrant::send(grant(), host, *approver, pin, options);
    }

    // Builds the stored record for a LoopbackHost from its identity alone. Passing an identity
    // that no host runs under gives a record for a host that is not there.
    KnownHost knownHostOf(const DeviceIdentity& identity) const {
        return KnownHost{"Studio", relay->endpoint(), identity.fingerprint(), identity.agreementPublicKey(),
                         std::chrono::system_clock::now(), std::nullopt, std::nullopt};
    }
};

}  // namespace

TEST(HostGrantText, WrongPINProblem) {
    // The escapes are the UTF-8 bytes of an em dash, so the expected text does not depend on the
    // encoding of the source file.
    EXPECT_EQ(HostGrant::wrongPINProblem(2), "Wrong PIN \xE2\x80\x94 2 attempts left");
    EXPECT_EQ(HostGrant::wrongPINProblem(1), "Wrong PIN \xE2\x80\x94 1 attempts left");
}

TEST_F(HostGrantTest, AcceptedGrantAddsTheNewDeviceAndClosesTheConnection) {
    auto host = startHost();
    deliver(host->knownHost(), neverAsked());

    auto viewers = host->viewers();
    ASSERT_EQ(viewers.size(), 2u);
    EXPECT_EQ(viewers[1].name, "New Laptop");
    EXPECT_EQ(viewers[1].agreementKey, requester->agreementPublicKey());
    EXPECT_EQ(viewers[1].signingFingerprint, requester->fingerprint());
    EXPECT_EQ(viewers[1].addedBy, approver->fingerprint());
    // The host learns of the closed connection on its own time, hence a wait with a limit instead
    // of an immediate check.
    EXPECT_TRUE(host->waitForSessionEnd(5s));

    auto logins = relay->logins();
    ASSERT_EQ(logins.size(), 2u);  // the host, then the approving viewer
    EXPECT_EQ(logins[1].role, static_cast<uint8_t>(RelayRole::viewer));
    // The viewer's login names the host it wants to reach by that host's fingerprint.
    EXPECT_EQ(logins[1].extra, host->knownHost().hostFingerprint);
    EXPECT_TRUE(logins[1].signatureValid);
}

TEST_F(HostGrantTest, HostPINIsAskedAgainAfterAWrongOne) {
    auto host = startHost(withPIN());
    // The second answer has a space before it and a newline after it; the host must receive the
    // bare digits, as the list of PIN answers below shows.
    ScriptedPIN pin{{"000000", " 482913\n"}, {}};
    deliver(host->knownHost(), pin.prompt());

    // The first prompt carries no problem. The host allows five tries, so one wrong PIN leaves 4.
    EXPECT_EQ(pin.problems, (std::vector<std::optional<std::string>>{std::nullopt, wrong(4)}));
    EXPECT_EQ(host->pinAnswers(), (std::vector<std::string>{"000000", "482913"}));
    auto viewers = host->viewers();
    ASSERT_EQ(viewers.size(), 2u);
    EXPECT_EQ(viewers[1].signingFingerprint, requester->fingerprint());
}

TEST_F(HostGrantTest, PINFailuresEndTheDeliveryWithoutAddingTheDevice) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> answers;
        std::string error;
        std::vector<std::optional<std::string>> problems;
    };
    // The last case scripts six answers, yet only five prompts are expected: the fifth wrong PIN
    // locks the host, so the delivery ends without showing "0 attempts left" or asking for the
    // sixth.
    const Case cases[] = {
        {"nothing entered", {}, "PIN not entered", {std::nullopt}},
        {"a wrong PIN, then nothing", {"1"}, "PIN not entered", {std::nullopt, wrong(4)}},
        {"five wrong PINs", {"1", "2", "3", "4", "5", "6"}, "Studio: too many wrong PINs, try again later",
         {std::nullopt, wrong(4), wrong(3), wrong(2), wrong(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own host because wrong PINs and the lock outlast a single delivery.
        auto host = startHost(withPIN());
        ScriptedPIN pin{c.answers, {}};
        EXPECT_EQ(failureOf([&] { deliver(host->knownHost(), pin.prompt()); }), c.error);
        EXPECT_EQ(pin.problems, c.problems);
        EXPECT_TRUE(host->grants().empty());  // held until the right PIN, never taken
        EXPECT_EQ(host->viewers().size(), 1u);
        EXPECT_TRUE(host->waitForSessionEnd(5s));
    }
}

TEST_F(HostGrantTest, LockedHostPINFailsWithoutAPrompt) {
    auto host = startHost(withPIN(2));
    ScriptedPIN five{{"1", "2", "3", "4", "5"}, {}};
    EXPECT_EQ(failureOf([&] { deliver(host->knownHost(), five.prompt()); }),
              "Studio: too many wrong PINs, try again later");
    // The lock from the first delivery still holds, so the second one fails with the same text
    // before anyone is asked.
    EXPECT_EQ(failureOf([&] { deliver(host->knownHost(), neverAsked()); }),
              "Studio: too many wrong PINs, try again later");
    // Still the five answers of the first delivery: the second one sent none.
    EXPECT_EQ(host->pinAnswers().size(), 5u);
}

TEST_F(HostGrantTest, RefusalShowsTheCleanedHostNameAndReason) {
    auto host = startHost(refusing("this computer takes no new devices\n"));
    KnownHost known = host->knownHost();
    // The stored name is cleaned before it is shown: the newline inside it and the space at its
    // end disappear, giving "Studio". The newline that ends the host's reason goes too.
    known.name = "Stu\ndio ";
    EXPECT_EQ(failureOf([&] { deliver(known, neverAsked()); }), "Studio: this computer takes no new devices");
    // The grant did reach the host, which turned it down, so it is counted here but adds no
    // viewer.
    EXPECT_EQ(host->grants().size(), 1u);
    EXPECT_EQ(host->viewers().size(), 1u);
}

// Hosts scripted frame by frame: what they answer to the grant and to each PIN answer.
TEST_F(HostGrantTest, HostAnswersAreReadFrameByFrame) {
    // Puts several inner frames into one sealed record, to show that a record may hold more than
    // one frame and that the later ones are not lost.
    auto join = [](std::initializer_list<Bytes> frames) {
        Bytes out;
        for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
        return out;
    };
    const Bytes accepted = GrantMessage::encodeResult(true, "");
    const Bytes required = ConnectionPIN::encodeRequired(5);
    struct Case {
        const char* what;
        std::vector<Bytes> onGrant;  // one sealed record each
        std::vector<Bytes> onAnswer;
        // With nullopt the delivery has to succeed.
        std::optional<std::string> error;
        std::vector<std::optional<std::string>> problems;
    };
    // A wrong-PIN verdict can open the prompt by itself, without a "required" frame before it, and
    // then its count is shown. The three-byte verdict is too short to give a count, so its prompt
    // has no problem text. A verdict with 0 tries left ends the delivery unasked. In the oversized
    // frame the four length bytes read 0x01000001 in either byte order, which is 16,777,217, one
    // more than 16 MiB, and the delivery ends without waiting for that payload.
    const Case cases[] = {
        {"accepted", {accepted}, {}, std::nullopt, {}},
        {"other inner frames are skipped", {frameMessage(30, Bytes{1, 2}), frameMessage(90, Bytes{}), accepted}, {}, std::nullopt, {}},
        {"prompt, then verdict and result in one record",
         {required},
         {join({ConnectionPIN::encodeResult(true, 5, 0), accepted})},
         std::nullopt,
         {std::nullopt}},
        {"short verdict prompts without a problem", {frameMessage(ConnectionPIN::result, Bytes{0, 2, 0})}, {accepted},
         std::nullopt, {std::nullopt}},
        {"wrong PIN with 2 left", {ConnectionPIN::encodeResult(false, 2, 0)}, {accepted}, std::nullopt, {wrong(2)}},
        {"lock", {ConnectionPIN::encodeResult(false, 0, 900)}, {}, "Studio: too many wrong PINs, try again later", {}},
        {"empty result", {frameMessage(GrantMessage::result, Bytes{})}, {}, "bad answer", {}},
        {"refused without a reason", {GrantMessage::encodeResult(false, "")}, {}, "Studio: ", {}},
        {"oversized inner frame", {Bytes{61, 0x01, 0x00, 0x00, 0x01}}, {}, didNotAnswer, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHost::Options scripted;
        scripted.onMessage = [&c](const Frame& inner, const LoopbackHost::Reply& reply) {
            // Whatever is not the grant is taken as the answer to a PIN prompt.
            const auto& records = inner.type == GrantMessage::grant ? c.onGrant : c.onAnswer;
            for (const auto& record : records) reply(record);
        };
        auto host = LoopbackHost::start(relay->endpoint(), scripted);
        // There is one answer only, so a second, unexpected prompt would get nothing and show up
        // as an extra entry in problems.
        ScriptedPIN pin{{"1234"}, {}};
        if (c.error) {
            EXPECT_EQ(failureOf([&] { deliver(knownHostOf(host->identity()), pin.prompt()); }), *c.error);
        } else {
            EXPECT_NO_THROW(deliver(knownHostOf(host->identity()), pin.prompt()));
        }
        EXPECT_EQ(pin.problems, c.problems);
        EXPECT_TRUE(host->waitForEnd(5s));
    }
}

// Outer frames other than sealed records after the handshake are skipped, the result after them read.
TEST_F(HostGrantTest, OuterFramesOtherThanSealedRecordsAreSkipped) {
    // The callback needs the host that start has yet to return, so it captures this pointer by
    // reference. It is filled in before deliver runs, and the callback uses it only once a grant
    // has arrived.
    LoopbackHost* self = nullptr;
    LoopbackHost::Options scripted;
    scripted.onMessage = [&self](const Frame& inner, const LoopbackHost::Reply& reply) {
        if (inner.type != GrantMessage::grant) return;
        // sendOuter bypasses the sealed channel that reply uses, so these two frames reach the
        // client ahead of the sealed result.
        self->sendOuter(RelayMessage::sessionReady, Bytes{});
        self->sendOuter(7, Bytes{1, 2, 3});
        reply(GrantMessage::encodeResult(true, ""));
    };
    auto host = LoopbackHost::start(relay->endpoint(), scripted);
    self = host.get();
    EXPECT_NO_THROW(deliver(knownHostOf(host->identity()), neverAsked()));
    EXPECT_TRUE(host->waitForEnd(5s));
}

TEST_F(HostGrantTest, LinkFailuresReadAsTheHostNotAnswering) {
    struct Case {
        const char* what;
        // Runs after the host has started and authorized the approver. It may script the relay for
        // the viewer's login, replace the approver or return a changed host record, so that only
        // the coming delivery is affected.
        std::function<KnownHost(HostGrantTest&, GrantHost&)> setUp;
        GrantHost::Options hostOptions = {};
    };
    const Case cases[] = {
        {"relay refuses the viewer",
         [](HostGrantTest& t, GrantHost& host) {
             t.relay->onRole(RelayRole::viewer, LoopbackRelay::reject("host offline"));
             return host.knownHost();
         }},
        {"relay answers something else first",
         [](HostGrantTest& t, GrantHost& host) {
             t.relay->onRole(RelayRole::viewer, LoopbackRelay::reply({Frame{RelayMessage::sessionReady, {}}}));
             return host.knownHost();
         }},
        {"relay closes after the login",
         [](HostGrantTest& t, GrantHost& host) {
             t.relay->onRole(RelayRole::viewer, LoopbackRelay::close());
             return host.knownHost();
         }},
        {"host holds another agreement key",
         [](HostGrantTest&, GrantHost& host) {
             KnownHost known = host.knownHost();
             known.hostAgreementKey = makeIdentity()->agreementPublicKey();
             return known;
         }},
        {"host holds another agreement key and prompts first (a record that does not open)",
         [](HostGrantTest&, GrantHost& host) {
             KnownHost known = host.knownHost();
             known.hostAgreementKey = makeIdentity()->agreementPublicKey();
             return known;
         },
         withPIN()},
        {"host does not let the approver in",
         [](HostGrantTest& t, GrantHost& host) {
             t.approver = makeIdentity();
             return host.knownHost();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new relay drops the viewer script left by the previous case. It has to exist before
        // startHost, which connects the host to this relay's endpoint.
        relay = LoopbackRelay::start();
        approver = makeIdentity();
        auto host = startHost(c.hostOptions);
        KnownHost known = c.setUp(*this, *host);
        // No prompt may appear even when the host asks for a PIN first: with the wrong agreement
        // key, its request cannot be opened.
        EXPECT_EQ(failureOf([&] { deliver(known, neverAsked()); }), didNotAnswer);
        EXPECT_EQ(host->viewers().size(), 1u);
    }
}

TEST_F(HostGrantTest, RelayThatCannotBeOpenedGivesItsOwnError) {
    auto host = startHost();
    KnownHost known = host->knownHost();
    // Replaces the relay's pin with 32 bytes of value 7 in base64, so opening the relay connection
    // fails before any viewer login.
    known.relay.pin = base64(Bytes(32, 7));
    try {
        deliver(known, neverAsked());
        FAIL() << "the delivery succeeded";
    } catch (const AccountError& e) {
        FAIL() << "the relay's error was replaced: " << e.what();
    } catch (const std::exception&) {
    }
    EXPECT_EQ(relay->logins().size(), 1u);  // the host's only
}

// A stop while the relay connection is still opening (a listener that never answers TLS) ends the
// delivery at once instead of after the open limit.
TEST_F(HostGrantTest, AStopEndsTheRelayOpenAtOnce) {
    LoopbackListener silentRelay;
    KnownHost known = knownHostOf(*makeIdentity());
    known.relay.host = "127.0.0.1";
    known.relay.port = silentRelay.port();
    // The open limit is three times the 20s wait below, so a delivery that ends within the wait
    // was ended by the stop and not by the limit.
    options.relay.open = 60s;
    std::stop_source stop;
    std::promise<void> ended;
    // Declared after the promise and the stop source, so the thread is joined before either of
    // them is destroyed.
    std::jthread delivery([&] {
        try {
            HostGrant::send(grant(), known, *approver, neverAsked(), options, stop.get_token());
            ADD_FAILURE() << "the delivery succeeded";
        } catch (const std::exception&) {
        }
        ended.set_value();
    });
    // Returning from accept proves that the open is under way before the stop is requested. The
    // connection must stay in a variable, because closing it would end the handshake by itself.
    auto connection = silentRelay.accept();  // the TLS handshake now waits for the relay's answer
    stop.request_stop();
    EXPECT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
}

TEST_F(HostGrantTest, WatchdogEndsADeliveryTheHostNeverAnswers) {
    auto host = startHost(silent());
    // Short enough for a quick test; the silent host takes the grant but sends no result, so only
    // this limit ends the delivery.
    options.watchdog = 300ms;
    EXPECT_EQ(failureOf([&] { deliver(host->knownHost(), neverAsked()); }), didNotAnswer);
    EXPECT_EQ(host->grants().size(), 1u);
    EXPECT_TRUE(host->waitForSessionEnd(5s));
}

// The watchdog closes the connection while the PIN prompt is open; the delivery waits for the prompt.
TEST_F(HostGrantTest, WatchdogDuringAnOpenPINPrompt) {
    struct Case {
        std::optional<std::string> answer;
        std::string error;
    };
    // Once the connection is gone, the answer decides the error: entering nothing is reported as
    // such, while the right PIN can no longer reach the host.
    const Case cases[] = {{std::nullopt, "PIN not entered"}, {"482913", didNotAnswer}};
    for (const auto& c : cases) {
        auto host = startHost(withPIN());
        options.watchdog = 300ms;
        auto pin = [&](const std::optional<std::string>&) {
            // Holding the prompt until the host sees its session end guarantees that the watchdog
            // has fired before an answer is given.
            EXPECT_TRUE(host->waitForSessionEnd(5s));
            return c.answer;
        };
        EXPECT_EQ(failureOf([&] { deliver(host->knownHost(), pin); }), c.error);
        EXPECT_EQ(host->viewers().size(), 1u);
    }
}

TEST_F(HostGrantTest, RelayDroppingMidDeliveryEndsIt) {
    auto host = startHost(silent());
    KnownHost known = host->knownHost();
    std::string error;
    std::jthread delivery([&] { error = failureOf([&] { deliver(known, neverAsked()); }); });
    // The relay may go only after the grant has arrived; dropped earlier, it would test a failed
    // connection instead of a broken delivery.
    ASSERT_TRUE(host->waitForGrants(1, 5s));
    relay.reset();
    // The join must come before error is read, since the other thread writes it without a lock.
    delivery.join();
    EXPECT_EQ(error, didNotAnswer);
}

TEST_F(HostGrantTest, InvalidKeysStopTheDeliveryBeforeConnecting) {
    Bytes offCurve(65, 0x11);
    // Prefix 0x04 and 65 bytes are the right form for an uncompressed point, so only the check
    // that the point lies on the curve can refuse this key.
    offCurve[0] = 0x04;
    Bytes compressed(requester->agreementPublicKey().begin(), requester->agreementPublicKey().begin() + 33);
    // The prefix and X coordinate of a real key, marked 0x02, form a valid compressed point. It is
    // refused for its encoding, as keys must be uncompressed here.
    compressed[0] = 0x02;
    const std::string badHost = "The keys stored for Studio are not valid: forget that computer and add it again.";
    const std::string badGrant = "The requesting device's keys are not valid: the request was stopped.";
    struct Case {
        const char* what;
        std::function<void(KnownHost&, GrantMessage&)> spoil;
        std::string error;
    };
    const Case cases[] = {
        {"fingerprint of 31 bytes", [](KnownHost& h, GrantMessage&) { h.hostFingerprint.pop_back(); }, badHost},
        {"fingerprint of 33 bytes", [](KnownHost& h, GrantMessage&) { h.hostFingerprint.push_back(0); }, badHost},
        {"host key off the curve", [&](KnownHost& h, GrantMessage&) { h.hostAgreementKey = offCurve; }, badHost},
        {"host key compressed", [&](KnownHost& h, GrantMessage&) { h.hostAgreementKey = compressed; }, badHost},
        {"grant signing key off the curve", [&](KnownHost&, GrantMessage& g) { g.signingKey = offCurve; }, badGrant},
        {"grant agreement key compressed", [&](KnownHost&, GrantMessage& g) { g.agreementKey = compressed; }, badGrant},
    };
    auto host = startHost();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KnownHost known = host->knownHost();
        GrantMessage spoiled = grant();
        c.spoil(known, spoiled);
        // Calls send directly because deliver would build a fresh, unspoiled grant.
        EXPECT_EQ(failureOf([&] { HostGrant::send(spoiled, known, *approver, neverAsked(), options); }), c.error);
    }
    EXPECT_EQ(relay->logins().size(), 1u);  // the host's only
}
