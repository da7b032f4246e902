/*
 * Runs Relay::connect against a relay on the loopback interface and checks the login from both
 * ends. The relay sends a challenge; the client answers with role, signing key, signature and
 * extra bytes; the relay then acts as onRole has set for that role. setGreeting replaces the
 * challenge step and has to be called before the connection it should affect. Failures arrive as
 * DVError, whose kind separates a refusal, a wrong message, a closed connection and a timeout.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/connection/Relay.hpp"
#include "core/platform/Crypto.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

// Returns what connect threw, or nothing if it succeeded. Only DVError is caught, so an exception
// of another type fails the calling test.
std::optional<DVError> connectError(const test::LoopbackRelay& relay, RelayLimits limits = {}) {
    try {
        Relay::connect(relay.endpoint(), *test::makeIdentity(), RelayRole::presence, {}, limits);
    } catch (const DVError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

TEST(RelayLogin, SignedDataIsDomainChallengeRoleAndExtra) {
    Bytes data = Relay::loginSignedData({}, RelayRole::viewer, Bytes(32, 0xEE));
    // The challenge is empty, so the role directly follows the 14-byte domain: 14 + 1 + 32 = 47.
    ASSERT_EQ(data.size(), 47u);
    EXPECT_EQ(stringOf(ByteView(data).first(14)), "KP1-relay-auth");
    EXPECT_EQ(data[14], 3);
    EXPECT_EQ(Bytes(data.begin() + 15, data.end()), Bytes(32, 0xEE));
}

TEST(RelayLogin, LoginBytesAreLaidOutAsSpecifiedAndVerifyWithTheSigningKey) {
    struct Case {
        Bytes challenge;
        RelayRole role;
        Bytes extra;
    };
    // Challenges of 0, 17 and 1 bytes and extras of 32, 64 and 0 show that neither has a fixed
    // length.
    const Case cases[] = {
        {{}, RelayRole::viewer, Bytes(32, 0xAB)},
        {Bytes(17, 0x42), RelayRole::presence, Bytes(64, 0x11)},
        {Bytes(1, 0), RelayRole::emailApproval, {}},
    };
    auto relay = test::LoopbackRelay::start();
    for (const auto& c : cases) relay->onRole(c.role, test::LoopbackRelay::quiet());
    auto identity = test::makeIdentity();
    size_t count = 0;
    for (const auto& c : cases) {
        Bytes challenge = c.challenge;
        // The challenge is captured by value because the relay keeps this function after the loop
        // pass ends. Its return value tells the relay which challenge the signature has to cover.
        relay->setGreeting([challenge](FramedConnection& connection) -> std::optional<Bytes> {
            connection.send(frameMessage(RelayMessage::challenge, challenge));
            return challenge;
        });
        auto connection = Relay::connect(relay->endpoint(), *identity, c.role, c.extra);
        // connect returns without waiting for the relay's answer, so the login may not be recorded
        // yet. The count grows with each pass because the relay keeps the earlier logins.
        ASSERT_TRUE(relay->waitForLogins(++count, 5s));
        const auto login = relay->logins().back();
        const Bytes& p = login.payload;
        // The signature's length is read as a big-endian number from bytes 66 and 67. at() throws
        // on a payload too short to hold it, where [] would read out of bounds.
        size_t n = (size_t{p.at(66)} << 8) | p.at(67);
        // Role, key, length field, signature, extra: with n = 70 and 32 extra bytes that is 1 + 65
        // + 2 + 70 + 32 = 170.
        ASSERT_EQ(p.size(), 1 + 65 + 2 + n + c.extra.size());
        EXPECT_EQ(p[0], static_cast<uint8_t>(c.role));
        EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 66), identity->signingPublicKey());
        EXPECT_EQ(Bytes(p.begin() + 68 + static_cast<std::ptrdiff_t>(n), p.end()), c.extra);
        Bytes signature(p.begin() + 68, p.begin() + 68 + static_cast<std::ptrdiff_t>(n));
        // Verifies the signature here as well, so the test does not rest on the relay double's own
        // verdict alone.
        EXPECT_TRUE(crypto::ecdsaP256Verify(identity->signingPublicKey(), signature,
                                            Relay::loginSignedData(c.challenge, c.role, c.extra)));
        EXPECT_TRUE(login.signatureValid);
        EXPECT_EQ(login.fingerprint(), identity->fingerprint());
    }
}

TEST(RelayLogin, RelayDoubleRefusesALoginWithABadSignature) {
    auto relay = test::LoopbackRelay::start();
    // Opens the connection without Relay::connect, which would sign correctly, so that the login
    // can be written by hand.
    auto connection = FramedConnection::open("127.0.0.1", relay->port(), Relay::tlsParameters(relay->pin()), 5s);
    connection->expect(RelayMessage::challenge, 5s);
    ByteWriter login;
    // Role, key and lengths are well formed; only the eight signature bytes are wrong, so the
    // refusal has to come from the signature check.
    login.u8(3).bytes(test::makeIdentity()->signingPublicKey()).u16(8).bytes(Bytes(8, 1));
    connection->send(frameMessage(RelayMessage::auth, login.data));
    try {
        // While another message is awaited, an error message from the relay is thrown as a DVError
        // of kind rejected, with the message's text as its detail.
        connection->expect(RelayMessage::authOK, 5s);
        FAIL() << "accepted";
    } catch (const DVError& e) {
        EXPECT_EQ(e.kind(), DVError::Kind::rejected);
        EXPECT_EQ(e.detail(), "authentication failed");
    }
    ASSERT_TRUE(relay->waitForLogins(1, 5s));
    EXPECT_FALSE(relay->logins()[0].signatureValid);
}

TEST(RelayLogin, WhatComesInsteadOfTheChallengeFailsTheConnect) {
    struct Case {
        test::LoopbackRelay::Greeting greeting;
        DVError::Kind kind;
        std::string detail;
        uint8_t type;
    };
    // Only a wrong message reports its type, here 115; the other rows leave it at 0. Likewise,
    // only the relay's own error message supplies a detail.
    const Case cases[] = {
        {test::LoopbackRelay::sendInstead(RelayMessage::error, bytesOf("busy")), DVError::Kind::rejected, "busy", 0},
        {test::LoopbackRelay::sendInstead(RelayMessage::sessionReady, {}), DVError::Kind::unexpected, "", 115},
        {test::LoopbackRelay::hangUp(), DVError::Kind::closed, "", 0},
        {test::LoopbackRelay::silence(), DVError::Kind::timeout, "", 0},
    };
    auto relay = test::LoopbackRelay::start();
    RelayLimits limits;
    // Keeps the silent row short, since that one ends only when the limit runs out.
    limits.challenge = 100ms;
    for (const auto& c : cases) {
        relay->setGreeting(c.greeting);
        auto error = connectError(*relay, limits);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind) << error->what();
        EXPECT_EQ(error->detail(), c.detail);
        EXPECT_EQ(error->messageType(), c.type);
    }
}

TEST(RelayLogin, CallersSeeTheirRolesAnswersAndRefusals) {
    auto relay = test::LoopbackRelay::start();
    relay->onRole(RelayRole::presence, test::LoopbackRelay::reply({{RelayMessage::presence, Bytes{1, 0}}}));
    relay->onRole(RelayRole::pairViewer, test::LoopbackRelay::reject("not authorized"));
    relay->onRole(RelayRole::emailApproval, test::LoopbackRelay::close());
    auto identity = test::makeIdentity();

    auto presence = Relay::connect(relay->endpoint(), *identity, RelayRole::presence, Bytes(64, 1));
    EXPECT_EQ(presence->expect(RelayMessage::presence, 5s), (Bytes{1, 0}));

    // connect succeeds even for a role that will be refused, because it returns once the login is
    // sent. The refusal appears at the first expect.
    auto pairing = Relay::connect(relay->endpoint(), *identity, RelayRole::pairViewer, {});
    try {
        pairing->expect(RelayMessage::pairResult, 5s);
        FAIL() << "no refusal";
    } catch (const DVError& e) {
        EXPECT_EQ(e.kind(), DVError::Kind::rejected);
        EXPECT_EQ(e.detail(), "not authorized");
    }

    auto approval = Relay::connect(relay->endpoint(), *identity, RelayRole::emailApproval, {});
    try {
        approval->expect(RelayMessage::hostCard, 5s);
        FAIL() << "no end";
    } catch (const DVError& e) {
        EXPECT_EQ(e.kind(), DVError::Kind::closed);
    }
}

TEST(RelayLogin, WaitForSessionReadyHasNoLimitButCloseEndsIt) {
    auto relay = test::LoopbackRelay::start();  // no host ever joins
    auto connection = Relay::connect(relay->endpoint(), *test::makeIdentity(), RelayRole::viewer, Bytes(32, 9));
    // Takes the login's answer out first, so that the wait below is for the session alone.
    connection->expect(RelayMessage::authOK, 5s);
    auto waiting = std::async(std::launch::async, [&] {
        try {
            // Without a time argument expect waits for as long as it takes, so it runs on a second
            // thread while this one closes the connection.
            connection->expect(RelayMessage::sessionReady);
        } catch (const DVError& e) {
            return e.kind();
        }
        // Reached only if the message did arrive. notPaired is not a kind that closing gives, so
        // the comparison at the end would fail.
        return DVError::Kind::notPaired;
    });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    connection->close();
    // Checked before get(), which would block without a limit if close had not woken the waiting
    // thread.
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), DVError::Kind::closed);
}

TEST(RelayLogin, StopRequestEndsTheWaitForTheChallenge) {
    auto relay = test::LoopbackRelay::start();
    relay->setGreeting(test::LoopbackRelay::silence());
    // Until connect returns, the caller has no connection to close, so a stop token is the way to
    // end the wait from outside.
    std::stop_source stop;
    auto connecting = std::async(std::launch::async, [&] {
        try {
            Relay::connect(relay->endpoint(), *test::makeIdentity(), RelayRole::viewer, {}, {}, stop.get_token());
        } catch (const DVError& e) {
            return e.kind();
        }
        return DVError::Kind::notPaired;
    });
    EXPECT_EQ(connecting.wait_for(100ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
    // Running out of time would give Kind::timeout, so closed shows that the stop request ended
    // the wait.
    EXPECT_EQ(connecting.get(), DVError::Kind::closed);
}
