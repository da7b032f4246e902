/*
 * Exercises DirectPath, which gathers a device's UDP addresses, exchanges them as a candidates
 * message and then punches through to the peer with tagged datagrams. Everything runs on loopback:
 * a ReflexiveResponder plays the service that reports the outside address, and the peer is either
 * a second DirectPath or a RawPeer whose datagrams are made by hand. Each side has its own secret,
 * and a datagram is tagged with the secret of the side that receives it. The datagram cases often
 * send before calling punch, relying on the socket to hold what has arrived until it is read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "core/connection/DirectPath.hpp"
#include "core/connection/Protocol.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/UdpSocket.hpp"
#include "support/ReflexiveResponder.hpp"

using namespace kelpo;
using namespace std::chrono_literals;
using Candidate = DirectPath::Candidate;
using Reply = test::ReflexiveResponder::Reply;

namespace {

// Every path in these tests binds to loopback, lists only 127.0.0.1 and asks a loopback responder.
DirectPathOptions loopbackOptions(uint16_t reflexivePort, std::vector<std::string> addresses = {"127.0.0.1"}) {
    DirectPathOptions options;
    // The list is captured by value because the function is called after this helper has returned.
    options.localAddresses = [addresses] { return addresses; };
    options.reflexivePort = reflexivePort;
    options.bindAddress = "127.0.0.1";
    // Each unanswered try costs this wait, so a path that gets three faulty answers is still
    // created quickly.
    options.reflexiveWait = 50ms;
    // How long the path goes on answering probes after it has found its peer.
    options.linger = 100ms;
    return options;
}

// Builds the 28 bytes of a probe ("KPP?") or an acknowledgement ("KPP!"): 4 of prefix, 8 of nonce
// and the first 16 of an HMAC-SHA256 over both. The key has to be the receiver's secret.
Bytes datagram(const std::string& prefix, ByteView nonce, ByteView key) {
    Bytes out = bytesOf(prefix);
    out.insert(out.end(), nonce.begin(), nonce.end());
    Bytes tag = crypto::hmacSHA256(key, out);
    out.insert(out.end(), tag.begin(), tag.begin() + 16);
    return out;
}

/// A bare loopback socket that plays the peer by hand.
struct RawPeer {
    std::shared_ptr<UdpSocket> socket = UdpSocket::open("127.0.0.1");
    // The path under test tags what it sends to this peer with this secret; what the peer sends is
    // tagged with path.secret().
    Bytes secret = randomBytes(32);

    Candidate candidate() const { return {"127.0.0.1", socket->localPort()}; }
    void send(ByteView bytes, const DirectPath& path) const {
        // Takes the port from the path's first candidate, so the path must have at least one, and
        // that one must be its local address, as with makePath.
        socket->sendTo(bytes, UdpEndpoint{"127.0.0.1", path.candidates().front().port});
    }
    /// Datagrams already delivered, without waiting (loopback delivers before sendto returns).
    std::vector<Bytes> drain() const {
        std::vector<Bytes> out;
        while (auto d = socket->receive(0ms)) out.push_back(d->bytes);
        return out;
    }
};

size_t openDescriptors() {
    // Listing the directory opens a descriptor of its own, which is counted too. Every reading
    // includes it, so readings can be compared with each other, but the number itself is one too
    // high.
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

class DirectPathTest : public ::testing::Test {
protected:
    std::shared_ptr<DirectPath> makePath() {
        auto path = DirectPath::create("127.0.0.1", loopbackOptions(responder.port()));
        EXPECT_NE(path, nullptr);
        return path;
    }

    test::ReflexiveResponder responder;
};

// Six bytes when written: the port, then the four octets of the address.
struct Entry {
    uint16_t port;
    uint8_t a, b, c, d;
};

// Writes the secret, the count byte and the entries. The count is passed separately so that it can
// disagree with the entries that follow.
Bytes candidatesPayload(ByteView secret, uint8_t count, const std::vector<Entry>& entries) {
    ByteWriter writer;
    writer.bytes(secret).u8(count);
    for (const auto& e : entries) writer.u16(e.port).u8(e.a).u8(e.b).u8(e.c).u8(e.d);
    return writer.data;
}

}  // namespace

TEST(DirectPathParse, RejectsShortPayloadsOverlongCountsAndTruncatedEntries) {
    const Bytes secret(32, 0x5A);
    std::vector<Entry> seventeen(17, Entry{5000, 10, 0, 0, 1});
    struct Case {
        const char* name;
        // The 32 bytes hold a secret but no count. The list of 17 is complete, so it is refused
        // for exceeding sixteen and not for missing data. The "half an entry" payload has lost its
        // last byte, leaving 5 of the 6 that its entry needs.
        Bytes payload;
    } cases[] = {
        {"32 bytes", Bytes(32, 1)},
        {"count 17", candidatesPayload(secret, 17, seventeen)},
        {"count 2, one entry", candidatesPayload(secret, 2, {{5000, 10, 0, 0, 1}})},
        {"count 1, half an entry", [&] {
             Bytes p = candidatesPayload(secret, 1, {{5000, 10, 0, 0, 1}});
             p.pop_back();
             return p;
         }()},
    };
    for (const auto& c : cases) EXPECT_FALSE(DirectPath::parse(c.payload).has_value()) << c.name;

    // A secret and a count of zero, 33 bytes in all, make the shortest valid payload.
    const auto empty = DirectPath::parse(candidatesPayload(secret, 0, {}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->secret, secret);
    EXPECT_TRUE(empty->candidates.empty());
}

TEST(DirectPathParse, SkipsLowPortsUnroutableFirstOctetsAndRepeatsButKeepsTheRest) {
    const Bytes secret(32, 0x11);
    Bytes payload = candidatesPayload(secret, 11,
                                      {
                                          {1023, 10, 0, 0, 1},     // port too low
                                          {4000, 0, 1, 2, 3},      // first octet 0
                                          {4000, 224, 0, 0, 1},    // multicast
                                          {4000, 255, 255, 255, 255},
                                          {1024, 1, 2, 3, 4},      // lowest accepted
                                          {65535, 223, 9, 9, 9},   // highest first octet
                                          {4000, 10, 0, 0, 7},     // private
                                          {4000, 127, 0, 0, 1},    // loopback
                                          {4000, 10, 0, 0, 7},     // repeat
                                          {4001, 10, 0, 0, 7},     // same address, other port
                                          {4000, 192, 168, 1, 20},
                                      });
    payload.push_back(0xEE);  // bytes after the last entry are ignored

    const auto parsed = DirectPath::parse(payload);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->secret, secret);
    // The remaining entries keep the order in which the peer sent them.
    EXPECT_EQ(parsed->candidates, (std::vector<Candidate>{{"1.2.3.4", 1024},
                                                          {"223.9.9.9", 65535},
                                                          {"10.0.0.7", 4000},
                                                          {"127.0.0.1", 4000},
                                                          {"10.0.0.7", 4001},
                                                          {"192.168.1.20", 4000}}));
}

TEST_F(DirectPathTest, MessageCarriesTheSecretAndAtMostSixteenCandidates) {
    std::vector<std::string> addresses;
    for (int i = 1; i <= 20; ++i) addresses.push_back("10.0.0." + std::to_string(i));
    auto path = DirectPath::create("127.0.0.1", loopbackOptions(responder.port(), addresses));
    ASSERT_NE(path, nullptr);
    ASSERT_EQ(path->candidates().size(), 21u);  // twenty local, then the reflexive one
    EXPECT_EQ(path->candidates().front().description(), "10.0.0.1:" + std::to_string(path->candidates()[0].port));

    const Bytes message = path->message();
    Deframer deframer;
    deframer.push(message);
    const auto frame = deframer.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->type, DirectPath::candidatesMessage);
    // 32 bytes of secret, 1 of count and 16 entries of 6 bytes: 32 + 1 + 96 = 129.
    EXPECT_EQ(frame->payload.size(), 129u);
    // The count byte follows the secret directly and gives the number of entries sent, not the 21
    // the path holds.
    EXPECT_EQ(frame->payload[32], 16);

    const auto parsed = DirectPath::parse(frame->payload);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->secret, path->secret());
    EXPECT_EQ(parsed->candidates,
              std::vector<Candidate>(path->candidates().begin(), path->candidates().begin() + 16));
}

TEST(DirectPathLocalAddresses, KeepsOnlyUpNonLoopbackIPv4AddressesOnceOutsideLinkLocal) {
    // The three flags say whether the address is IPv4, whether the interface is up and whether it
    // is loopback. Every dropped row fails for one reason of its own, and the alias wlan0:1
    // repeats an address that eth0 already gave.
    const std::vector<InterfaceAddress> interfaces = {
        {"lo", "127.0.0.1", true, true, true},
        {"eth0", "192.168.1.5", true, true, false},
        {"eth0", "fe80::1", false, true, false},
        {"eth1", "169.254.3.4", true, true, false},
        {"eth2", "10.1.2.3", true, false, false},  // down
        {"wlan0", "10.8.0.2", true, true, false},
        {"wlan0:1", "192.168.1.5", true, true, false},
    };
    EXPECT_EQ(DirectPath::localAddresses(interfaces), (std::vector<std::string>{"192.168.1.5", "10.8.0.2"}));
}

TEST(DirectPathReflexive, AppendsTheAnsweredAddressLastAndOnlyWhenNew) {
    // No faulty replies are scripted, so the first query is answered with the given address.
    test::ReflexiveResponder mapped({}, UdpEndpoint{"127.0.0.2", 40001});
    auto path = DirectPath::create("127.0.0.1", loopbackOptions(mapped.port()));
    ASSERT_NE(path, nullptr);
    // The system picks the local port, so the expected list has to read it from the path.
    const uint16_t port = path->candidates().front().port;
    EXPECT_EQ(path->candidates(), (std::vector<Candidate>{{"127.0.0.1", port}, {"127.0.0.2", 40001}}));
    EXPECT_EQ(mapped.queries(), 1);

    // The service sees the local address itself: nothing new to add.
    test::ReflexiveResponder plain;
    auto same = DirectPath::create("127.0.0.1", loopbackOptions(plain.port()));
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->candidates().size(), 1u);
}

TEST(DirectPathReflexive, IgnoresEveryFaultyAnswerAndSpendsOneTryOnEach) {
    const UdpEndpoint reported{"127.0.0.2", 40001};
    const Candidate expected{"127.0.0.2", 40001};
    for (Reply bad : {Reply::silent, Reply::tooLong, Reply::otherId, Reply::otherFamily, Reply::wrongMagic,
                      Reply::otherSender}) {
        SCOPED_TRACE(static_cast<int>(bad));
        {
            // One faulty answer, then a good one: the good one arrives on the second try.
            test::ReflexiveResponder responder({bad}, reported);
            // Without local addresses the candidate list holds the reflexive answer alone, or
            // nothing.
            auto path = DirectPath::create("127.0.0.1", loopbackOptions(responder.port(), {}));
            ASSERT_NE(path, nullptr);
            EXPECT_EQ(path->candidates(), std::vector<Candidate>{expected});
            EXPECT_EQ(responder.queries(), 2);
        }
        {
            // Three faulty answers use up every try.
            test::ReflexiveResponder responder({bad, bad, bad}, reported);
            auto path = DirectPath::create("127.0.0.1", loopbackOptions(responder.port(), {}));
            ASSERT_NE(path, nullptr);
            EXPECT_TRUE(path->candidates().empty());
            // Waits for the responder to have counted the third query before the exact total is
            // compared.
            EXPECT_TRUE(responder.waitForQueries(3, 2s));
            EXPECT_EQ(responder.queries(), 3);
        }
    }
}

TEST_F(DirectPathTest, TwoPathsPunchEachOtherAndReportEachOthersAddress) {
    auto a = makePath();
    auto b = makePath();
    ASSERT_TRUE(a && b);
    // Each side learns the other from its message 41, as over the relay.
    auto peerOf = [](const DirectPath& path) {
        // The message is a framed one, and parse takes only the payload, so the frame has to be
        // removed first.
        Deframer deframer;
        deframer.push(path.message());
        return DirectPath::parse(deframer.next()->payload).value();
    };
    const auto forA = peerOf(*b);
    const auto forB = peerOf(*a);

    // punch blocks until it hears from the peer, so one side needs its own thread for the two to
    // run at the same time.
    auto resultA = std::async(std::launch::async, [&] { return a->punch(forA.secret, forA.candidates, 5s); });
    const auto resultB = b->punch(forB.secret, forB.candidates, 5s);

    // punch returns the address that the first valid datagram came from, which is the other side's
    // local candidate.
    EXPECT_EQ(resultB, a->candidates().front());
    EXPECT_EQ(resultA.get(), b->candidates().front());
}

TEST_F(DirectPathTest, IgnoresShortLongAndWronglyTaggedDatagrams) {
    auto path = makePath();
    ASSERT_NE(path, nullptr);
    RawPeer peer;
    const Bytes nonce = randomBytes(8);
    const Bytes valid = datagram("KPP?", nonce, path->secret());

    Bytes shortOne(valid.begin(), valid.end() - 1);
    Bytes longOne = valid;
    longOne.push_back(0);
    Bytes alteredNonce = valid;
    // Index 5 lies inside the nonce, which fills bytes 4 to 11, so the tag no longer fits the
    // content.
    alteredNonce[5] ^= 1;
    // The junk is 27 bytes long, 29 bytes long, tagged with the sender's own secret, tagged with a
    // random key, altered after tagging, and finally 28 zero bytes, which have the right length
    // but no valid prefix or tag.
    for (const Bytes& junk : {shortOne, longOne, datagram("KPP?", nonce, peer.secret),
                              datagram("KPP!", nonce, randomBytes(32)), alteredNonce, Bytes(28, 0)}) {
        peer.send(junk, *path);
    }

    // The empty peer list means the path sends no probes, so anything the peer received would be
    // an acknowledgement of junk.
    EXPECT_EQ(path->punch(peer.secret, {}, 300ms), std::nullopt);
    EXPECT_TRUE(peer.drain().empty());  // nothing was acknowledged
}

TEST_F(DirectPathTest, AnswersAProbeWithoutProbingAnEmptyPeerList) {
    auto path = makePath();
    ASSERT_NE(path, nullptr);
    RawPeer peer;
    const Bytes nonce = randomBytes(8);
    peer.send(datagram("KPP?", nonce, path->secret()), *path);

    // The sender is accepted although it is not in the list given to punch: a correct tag is what
    // counts.
    EXPECT_EQ(path->punch(peer.secret, {}, 5s), peer.candidate());
    // The acknowledgement repeats the probe's nonce and is tagged with the peer's secret, not the
    // path's.
    EXPECT_EQ(peer.drain(), std::vector<Bytes>{datagram("KPP!", nonce, peer.secret)});
}

TEST_F(DirectPathTest, SendsNoAcknowledgementForAnAcknowledgementButAnswersProbesWhileLingering) {
    auto path = makePath();
    ASSERT_NE(path, nullptr);
    RawPeer peer;
    const Bytes lateNonce = randomBytes(8);
    // The acknowledgement goes first, so it is what completes the punch, and the probe behind it
    // is left for the linger period.
    peer.send(datagram("KPP!", randomBytes(8), path->secret()), *path);
    peer.send(datagram("KPP?", lateNonce, path->secret()), *path);

    EXPECT_EQ(path->punch(peer.secret, {}, 5s), peer.candidate());
    // Exactly one reply, carrying the probe's nonce: a reply to the acknowledgement would appear
    // here as a second datagram.
    EXPECT_EQ(peer.drain(), std::vector<Bytes>{datagram("KPP!", lateNonce, peer.secret)});
}

TEST_F(DirectPathTest, ProbesEachPeerCandidateTaggedWithThePeerSecret) {
    auto path = makePath();
    ASSERT_NE(path, nullptr);
    RawPeer peer;
    auto punching = std::async(std::launch::async, [&] { return path->punch(peer.secret, {peer.candidate()}, 5s); });

    const auto probe = peer.socket->receive(2s);
    ASSERT_TRUE(probe.has_value());
    ASSERT_EQ(probe->bytes.size(), 28u);
    // The path chooses the nonce, so the expected probe is rebuilt around the 8 bytes received,
    // which checks the prefix and the tag together.
    EXPECT_EQ(probe->bytes, datagram("KPP?", ByteView(probe->bytes).subspan(4, 8), peer.secret));
    // Probes must leave from the same port that the path offers as its candidate, since that is
    // where the peer sends its datagrams.
    EXPECT_EQ(probe->from, (UdpEndpoint{"127.0.0.1", path->candidates().front().port}));

    // Answer it; the path takes the acknowledgement as the first valid datagram.
    peer.send(datagram("KPP!", ByteView(probe->bytes).subspan(4, 8), path->secret()), *path);
    EXPECT_EQ(punching.get(), peer.candidate());
}

TEST_F(DirectPathTest, ZeroTimeoutReturnsNothingWithoutSending) {
    auto path = makePath();
    ASSERT_NE(path, nullptr);
    RawPeer peer;
    // A candidate is given, so the empty drain below shows that the time limit is checked before
    // the first probe is sent.
    EXPECT_EQ(path->punch(peer.secret, {peer.candidate()}, 0s), std::nullopt);
    EXPECT_TRUE(peer.drain().empty());
}

TEST_F(DirectPathTest, CloseDuringPunchReturnsPromptlyAndLeaksNoDescriptor) {
    // The fixture's responder already exists and is part of this count.
    const size_t before = openDescriptors();
    {
        auto path = makePath();
        ASSERT_NE(path, nullptr);
        RawPeer peer;
        auto punching =
            std::async(std::launch::async, [&] { return path->punch(peer.secret, {peer.candidate()}, 60s); });
        ASSERT_TRUE(peer.socket->receive(2s).has_value());  // the punch is under way

        path->close();
        // The punch was given 60s, so finishing within 2s shows that close woke it up.
        ASSERT_EQ(punching.wait_for(2s), std::future_status::ready);
        EXPECT_EQ(punching.get(), std::nullopt);

        path->close();  // a second close does nothing
        EXPECT_EQ(path->punch(peer.secret, {peer.candidate()}, 60s), std::nullopt);  // closed: at once
    }
    // The inner scope has ended by now, so the path, the peer and the future are gone and have to
    // have given back what they opened.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(DirectPathTest, DestroyingThePathReleasesItsDescriptor) {
    const size_t before = openDescriptors();
    auto path = makePath();
    ASSERT_NE(path, nullptr);
    // Shows that the path does hold a descriptor; otherwise the equality after the reset would
    // prove nothing.
    EXPECT_GT(openDescriptors(), before);
    // This is the last reference, so the path is destroyed here, without a call to close first.
    path.reset();
    EXPECT_EQ(openDescriptors(), before);
}
