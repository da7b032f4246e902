/*
 * Queries real loopback relays for the presence of remembered hosts and checks what ends up in the
 * result map. Each test gives its relays a scripted presence reply, builds hosts whose
 * fingerprints are told apart by one repeated byte, and calls states() with short limits. The
 * relay's record of logins then shows how many connections were made and which fingerprints they
 * carried. A host without an answer has no entry in the map, which is different from an entry
 * saying offline.
 */
#include <gtest/gtest.h>

#include "core/connection/Identity.hpp"
#include "core/session/ViewerPresence.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"

using namespace kelpo;
using namespace kelpo::ViewerPresence;
using kelpo::test::LoopbackRelay;

namespace {

// The tag fills the whole 32-byte fingerprint, so a test can name a host's map key as Bytes(32,
// tag) and recognise it inside the bytes of a login.
KnownHost hostOn(const RelayEndpoint& relay, uint8_t tag) {
    KnownHost host;
    host.name = "host " + std::to_string(tag);
    host.relay = relay;
    host.hostFingerprint = Bytes(32, tag);
    host.hostAgreementKey = Bytes(65, 4);
    return host;
}

// Opening and the challenge get 5 s so that a slow machine does not fail them, while the answer
// gets 300 ms, which is what a silent relay costs a test.
QueryLimits quickLimits() {
    QueryLimits limits;
    limits.relay.open = std::chrono::seconds(5);
    limits.relay.challenge = std::chrono::seconds(5);
    limits.answer = std::chrono::milliseconds(300);
    return limits;
}

}  // namespace

TEST(ViewerPresence, EmptyListMakesNoConnection) {
    auto identity = test::makeIdentity();
    EXPECT_TRUE(states({}, *identity).empty());
}

TEST(ViewerPresence, OneConnectionPerRelayAddressWithAllFingerprints) {
    auto identity = test::makeIdentity();
    auto first = LoopbackRelay::start();
    auto second = LoopbackRelay::start();
    first->onRole(RelayRole::presence, LoopbackRelay::reply({Frame{RelayMessage::presence, {1, 2}}}));
    second->onRole(RelayRole::presence, LoopbackRelay::reply({Frame{RelayMessage::presence, {0}}}));

    // Host 3 stands between the two hosts of the first relay, so the grouping has to go by relay
    // and not by neighbours in the list. The first relay's reply {1, 2} is matched to its
    // fingerprints in list order: host 1 is online, host 2 is not paired.
    KnownHost::List hosts{hostOn(first->endpoint(), 1), hostOn(second->endpoint(), 3), hostOn(first->endpoint(), 2)};
    auto result = states(hosts, *identity, quickLimits());

    ASSERT_EQ(first->logins().size(), 1u);
    ASSERT_EQ(second->logins().size(), 1u);
    EXPECT_EQ(first->logins()[0].role, static_cast<uint8_t>(RelayRole::presence));
    // The login's extra bytes are the fingerprints joined without separators: 32 bytes of 1, then
    // 32 bytes of 2, 64 in all.
    Bytes expectedExtra = Bytes(32, 1);
    expectedExtra.insert(expectedExtra.end(), 32, 2);
    EXPECT_EQ(first->logins()[0].extra, expectedExtra);
    EXPECT_EQ(second->logins()[0].extra, Bytes(32, 3));
    EXPECT_EQ(result.at(Bytes(32, 1)), State::online);
    EXPECT_EQ(result.at(Bytes(32, 2)), State::notPaired);
    EXPECT_EQ(result.at(Bytes(32, 3)), State::offline);
    EXPECT_EQ(online(hosts, *identity, quickLimits()), (std::set<Bytes>{Bytes(32, 1)}));
}

// One reply byte for two fingerprints covers the first of them. Host 2 gets no entry instead of a
// guessed state, and the refusal leaves host 3 without one, so the map holds host 1 alone.
TEST(ViewerPresence, ShortAnswerAndRefusalCostOnlyTheirOwnEntries) {
    auto identity = test::makeIdentity();
    auto shortRelay = LoopbackRelay::start();
    auto refusing = LoopbackRelay::start();
    shortRelay->onRole(RelayRole::presence, LoopbackRelay::reply({Frame{RelayMessage::presence, {1}}}));
    refusing->onRole(RelayRole::presence, LoopbackRelay::reject("not authorized"));

    KnownHost::List hosts{hostOn(shortRelay->endpoint(), 1), hostOn(shortRelay->endpoint(), 2),
                          hostOn(refusing->endpoint(), 3)};
    auto result = states(hosts, *identity, quickLimits());
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(result.at(Bytes(32, 1)), State::online);
}

TEST(ViewerPresence, UnreachableRelayGivesNoEntries) {
    auto identity = test::makeIdentity();
    // The relay lives just long enough to yield a port number; it is destroyed at the end of the
    // block, so the query meets a port where it no longer listens.
    uint16_t closedPort;
    {
        auto relay = LoopbackRelay::start();
        closedPort = relay->port();
    }
    KnownHost host = hostOn(RelayEndpoint("127.0.0.1", closedPort, "AAAA"), 1);
    EXPECT_TRUE(states({host}, *identity, quickLimits()).empty());
}

// Host 1's relay runs into the 300 ms answer limit and host 2's pin does not match. Neither may
// delay away or spoil the answer for host 3.
TEST(ViewerPresence, SilentRelayOrStalePinCostsOnlyItsOwnHosts) {
    auto identity = test::makeIdentity();
    auto silent = LoopbackRelay::start();
    auto answering = LoopbackRelay::start();
    silent->onRole(RelayRole::presence, LoopbackRelay::quiet());
    answering->onRole(RelayRole::presence, LoopbackRelay::reply({Frame{RelayMessage::presence, {1}}}));

    // Same address and port as the answering relay, with another pin. Hosts 2 and 3 must therefore
    // not share a connection, or the refused pin would take host 3's answer with it.
    RelayEndpoint stale = answering->endpoint();
    stale.pin = base64(Bytes(32, 7));
    KnownHost::List hosts{hostOn(silent->endpoint(), 1), hostOn(stale, 2), hostOn(answering->endpoint(), 3)};
    auto result = states(hosts, *identity, quickLimits());
    EXPECT_EQ(result.size(), 1u);
    EXPECT_EQ(result.at(Bytes(32, 3)), State::online);
    ASSERT_EQ(answering->logins().size(), 1u);  // the stale pin was refused before any login
    EXPECT_EQ(answering->logins()[0].extra, Bytes(32, 3));
}
