/*
 * Plays the viewer and host sides of the E2E handshake against each other and checks what they
 * accept, refuse and leave unsent. The order on the wire is helloViewer, helloHost, finishViewer,
 * then sealed records in both directions. Two tests go through a loopback relay and host, and the
 * others join the two ends directly with framedPair. Inner frames travel inside the sealed
 * records, so what comes out of open is fed to a second Deframer when frames have to be cut out
 * again.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/connection/E2E.hpp"
#include "core/connection/Identity.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/Hpke.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/LoopbackServer.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

// A viewer logged in through the relay and matched with `host`.
std::shared_ptr<FramedConnection> viewerThroughRelay(const test::LoopbackRelay& relay, const DeviceIdentity& viewer,
                                                     const test::LoopbackHost& host) {
    // Both relay answers have to be consumed here, in this order. expect throws on another type,
    // and an answer left unread would be the first thing viewerHandshake meets.
    auto connection = Relay::connect(relay.endpoint(), viewer, RelayRole::viewer, host.identity().fingerprint());
    connection->expect(RelayMessage::authOK, 5s);
    connection->expect(RelayMessage::sessionReady, 5s);
    return connection;
}

// Reads the next inner frame from sealed records.
Frame nextInner(FramedConnection& connection, SecureChannel& channel, Deframer& inner) {
    // Opened records are treated as a byte stream, so one may hold part of a frame or several. The
    // Deframer keeps the remainder between calls, which is why the caller passes the same one each
    // time. It is asked before the network, so a frame already buffered does not wait for another
    // record. The 5 s apply to each record, not to the whole frame.
    for (;;) {
        if (auto frame = inner.next()) return *frame;
        inner.push(channel.open(connection.expect(E2E::sealed, 5s)));
    }
}

// Hands back a copy of the DVError thrown by f, or nullopt when f returns normally. Other
// exception types pass through and fail the calling test.
template <class F>
std::optional<DVError> dvError(F&& f) {
    try {
        f();
    } catch (const DVError& e) {
        return e;
    }
    return std::nullopt;
}

}  // namespace

// Expects the host to return each inner frame unchanged and in order. The sizes run from an empty
// payload to one of 200,000 bytes.
TEST(E2E, ViewerAndHostExchangeSealedRecordsThroughTheRelay) {
    auto relay = test::LoopbackRelay::start();
    auto host = test::LoopbackHost::start(relay->endpoint());
    auto viewer = test::makeIdentity();
    auto connection = viewerThroughRelay(*relay, *viewer, *host);
    auto channel = E2E::viewerHandshake(*connection, *viewer, host->identity().agreementPublicKey());

    std::vector<Bytes> sent;
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{200'000}}) {
        // The fill byte is the size modulo 256, so 1000 gives 232 and 200,000 gives 64. Payloads
        // then differ in content as well as in length.
        sent.push_back(frameMessage(20, Bytes(size, static_cast<uint8_t>(size))));
        // The four records are queued before the first echo is read, so the loop below also
        // depends on the order being kept.
        channel->sealAndEnqueue(*connection, sent.back());
    }
    Deframer inner;
    for (const auto& frame : sent) {
        Frame echo = nextInner(*connection, *channel, inner);
        // Framing the echo again compares type, length and payload in one step.
        EXPECT_EQ(frameMessage(echo.type, echo.payload), frame);
    }
    EXPECT_TRUE(host->handshakeDone());
    EXPECT_EQ(host->viewerKey(), viewer->agreementPublicKey());
}

// HPKE set up with a wrong but valid public key yields different secrets instead of an error.
// Nothing in the handshake confirms that both sides agree, so the mismatch shows when the host
// tries to open the first record.
TEST(E2E, HostWithAnotherKeyPassesTheHandshakeAndFailsAtTheFirstRecord) {
    auto relay = test::LoopbackRelay::start();
    auto host = test::LoopbackHost::start(relay->endpoint());
    auto viewer = test::makeIdentity();
    auto connection = viewerThroughRelay(*relay, *viewer, *host);
    auto stored = test::makeIdentity()->agreementPublicKey();  // not the host's key
    auto channel = E2E::viewerHandshake(*connection, *viewer, stored);
    channel->sealAndEnqueue(*connection, frameMessage(20, Bytes{3}));
    // The host runs on its own, so the test waits for its end reason before looking at its state.
    auto reason = host->waitForEnd(5s);
    ASSERT_TRUE(reason);
    EXPECT_FALSE(reason->empty());
    EXPECT_TRUE(host->handshakeDone());
    // The host ends the session; the viewer learns it from its next read.
    EXPECT_EQ(dvError([&] { connection->receive(5s); })->kind(), DVError::Kind::closed);
}

TEST(E2E, ViewerRefusesShortHostHelloAndUnusableKeys) {
    auto viewer = test::makeIdentity();
    auto host = test::makeIdentity();
    {
        auto [v, h] = test::framedPair();
        // These 65 bytes have the length and leading 0x04 of an uncompressed P-256 point, but not
        // usable coordinates, so a length check alone would let them pass.
        EXPECT_THROW(E2E::viewerHandshake(*v, *viewer, Bytes(65, 4)), CryptoError);
        // A marker sent on the same connection. expect takes the next frame whatever its type, so
        // getting type 1 here shows that no hello went out ahead of it.
        v->send(frameMessage(1, {}));
        EXPECT_EQ(h->expect(1, 5s).size(), 0u) << "nothing was sent before the key check";
    }
    // The host hello is a 32-byte nonce followed by the encapsulated key. With 0 or 32 bytes no
    // key is left, which is a handshake error. With 33 bytes the length check passes, and the
    // one-byte key then fails in the crypto layer.
    struct Case {
        size_t helloSize;
        bool handshakeError;
    };
    for (auto c : {Case{0, true}, Case{32, true}, Case{33, false}}) {
        auto [v, h] = test::framedPair();
        // The answer is queued before the viewer starts, so this test needs no second thread.
        h->send(frameMessage(E2E::helloHost, Bytes(c.helloSize, 4)));
        if (c.handshakeError) {
            auto error = dvError([&] { E2E::viewerHandshake(*v, *viewer, host->agreementPublicKey()); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), DVError::Kind::handshake);
            EXPECT_EQ(error->detail(), "short host hello");
            EXPECT_STREQ(error->what(), "secure handshake failed: short host hello");
        } else {
            EXPECT_THROW(E2E::viewerHandshake(*v, *viewer, host->agreementPublicKey()), CryptoError);
        }
    }
}

// A proper viewer hello has 32 nonce bytes and 65 key bytes, 97 in all. The first two cases miss
// that by one byte on either side and must fail before the predicate is asked.
TEST(E2E, HostRefusesBadHelloAndUnauthorizedViewerWithoutAnswering) {
    auto host = test::makeIdentity();
    auto viewer = test::makeIdentity();
    struct Case {
        Bytes hello;
        bool authorized;
        std::string detail;
        bool predicateCalled;
    };
    Bytes good = randomBytes(32);
    good.insert(good.end(), viewer->agreementPublicKey().begin(), viewer->agreementPublicKey().end());
    const Case cases[] = {
        {Bytes(96, 4), true, "bad viewer hello", false},
        {Bytes(98, 4), true, "bad viewer hello", false},
        {good, false, "viewer key not authorized", true},
    };
    for (const auto& c : cases) {
        auto [v, h] = test::framedPair();
        v->send(frameMessage(E2E::helloViewer, c.hello));
        bool called = false;
        auto error = dvError([&] {
            E2E::hostHandshake(*h, *host, [&](ByteView key) {
                called = true;
                // The predicate receives the key without the nonce in front of it.
                EXPECT_EQ(Bytes(key.begin(), key.end()), viewer->agreementPublicKey());
                return c.authorized;
            });
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->detail(), c.detail);
        EXPECT_EQ(called, c.predicateCalled);
        // Frames sent before the close would still be delivered first, so an immediate closed
        // error shows that the host gave no answer.
        h->close();
        EXPECT_EQ(dvError([&] { v->receive(5s); })->kind(), DVError::Kind::closed) << "no frame 51";
    }
}

TEST(E2E, HandshakeWaitsEndAtTheirDeadline) {
    auto viewer = test::makeIdentity();
    auto host = test::makeIdentity();
    {
        // The host end stays open for the whole block, so the wait ends by time and not by a
        // closed connection.
        auto [v, h] = test::framedPair();  // the host never answers
        auto error = dvError([&] { E2E::viewerHandshake(*v, *viewer, host->agreementPublicKey(), 50ms); });
        EXPECT_EQ(error->kind(), DVError::Kind::timeout);
    }
    {
        auto [v, h] = test::framedPair();  // the viewer never says hello
        auto error = dvError([&] { E2E::hostHandshake(*h, *host, [](ByteView) { return true; }, 50ms); });
        EXPECT_EQ(error->kind(), DVError::Kind::timeout);
    }
    {
        auto [v, h] = test::framedPair();  // the viewer says hello, then never finishes
        Bytes hello = randomBytes(32);
        hello.insert(hello.end(), viewer->agreementPublicKey().begin(), viewer->agreementPublicKey().end());
        // With the hello already waiting, the host gets past its first read and times out on
        // finishViewer instead. The helloHost read back below proves that it got that far.
        v->send(frameMessage(E2E::helloViewer, hello));
        auto error = dvError([&] { E2E::hostHandshake(*h, *host, [](ByteView) { return true; }, 50ms); });
        EXPECT_EQ(error->kind(), DVError::Kind::timeout);
        EXPECT_EQ(v->receive(5s).type, E2E::helloHost);
    }
}

// No channel exists yet, so the record is refused by its frame type, which the error carries, and
// its content does not matter.
TEST(E2E, RecordBeforeHostHelloIsUnexpected) {
    auto viewer = test::makeIdentity();
    auto [v, h] = test::framedPair();
    h->send(frameMessage(E2E::sealed, Bytes(20, 0)));
    auto error = dvError([&] { E2E::viewerHandshake(*v, *viewer, test::makeIdentity()->agreementPublicKey()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DVError::Kind::unexpected);
    EXPECT_EQ(error->messageType(), E2E::sealed);
}

TEST(E2E, RecordsOpenOnlyInSealingOrder) {
    auto viewer = test::makeIdentity();
    auto host = test::makeIdentity();
    auto [v, h] = test::framedPair();
    // Each side waits for frames from the other, so one of them needs its own thread.
    auto hostSide = std::async(std::launch::async, [&, h = h] {
        return E2E::hostHandshake(*h, *host, [](ByteView) { return true; });
    });
    auto viewerChannel = E2E::viewerHandshake(*v, *viewer, host->agreementPublicKey());
    auto hostChannel = hostSide.get().channel;

    Bytes empty = viewerChannel->seal({});
    // seal returns a whole frame: 5 header bytes plus a 16-byte authentication tag, with no
    // plaintext in between.
    EXPECT_EQ(empty.size(), 21u);
    Bytes a = viewerChannel->seal(bytesOf("A"));
    Bytes b = viewerChannel->seal(bytesOf("B"));
    // open wants the record without its 5-byte frame header. The result is a view into the frame,
    // so the frame must outlive it.
    auto payload = [](const Bytes& frame) { return ByteView(frame).subspan(5); };
    EXPECT_TRUE(hostChannel->open(payload(empty)).empty());
    // Records are bound to their position. The host has opened one record and now expects A, so B
    // fails. The failure must not advance its counter, or A and B could not open afterwards.
    EXPECT_THROW(hostChannel->open(payload(b)), CryptoError);
    EXPECT_EQ(stringOf(hostChannel->open(payload(a))), "A");
    EXPECT_EQ(stringOf(hostChannel->open(payload(b))), "B");
    // The other direction works too, and a record from one direction never opens in the other.
    Bytes reply = hostChannel->seal(bytesOf("R"));
    EXPECT_THROW(hostChannel->open(payload(reply)), CryptoError);
    EXPECT_EQ(stringOf(viewerChannel->open(payload(reply))), "R");
}

// Plays the host with bare HPKE objects, which pins the layout of the hello frames, the info bytes
// and the direction labels.
TEST(E2E, RecordsOpenWithInfoWrittenOutFromTheWireRules) {
    // A host made by hand: its info bytes are spelled out here rather than built by the library's own
    // helper, so a mistake made the same way on both of our ends cannot pass.
    auto [viewerEnd, hostEnd] = test::framedPair();
    auto viewer = test::makeIdentity();
    auto host = test::makeIdentity();
    auto viewerSide = std::async(std::launch::async, [&, connection = viewerEnd] {
        return E2E::viewerHandshake(*connection, *viewer, host->agreementPublicKey(), 5s);
    });

    const Bytes hello = hostEnd->expect(E2E::helloViewer, 5s);
    ASSERT_EQ(hello.size(), 32u + 65u);
    const Bytes viewerNonce(hello.begin(), hello.begin() + 32);
    EXPECT_EQ(Bytes(hello.begin() + 32, hello.end()), viewer->agreementPublicKey());
    const Bytes hostNonce = randomBytes(32);
    // The parameter type accepts just arrays of 8 chars, which is a 7-character literal and its
    // terminating zero. The zero is left out of the info.
    auto infoOf = [&](const char (&label)[8]) {
        Bytes info = {static_cast<uint8_t>(label[0]), static_cast<uint8_t>(label[1]), static_cast<uint8_t>(label[2]),
                      static_cast<uint8_t>(label[3]), static_cast<uint8_t>(label[4]), static_cast<uint8_t>(label[5]),
                      static_cast<uint8_t>(label[6])};
        info.insert(info.end(), viewerNonce.begin(), viewerNonce.end());
        info.insert(info.end(), hostNonce.begin(), hostNonce.end());
        return info;
    };
    const Bytes hostToViewer = infoOf("KP1 h2v");
    const Bytes viewerToHost = infoOf("KP1 v2h");
    // 7 label bytes and two 32-byte nonces, viewer nonce first, make 71.
    ASSERT_EQ(viewerToHost.size(), 71u);
    ASSERT_EQ(hostToViewer[4], 'h');

    // Seals towards the viewer's public key and authenticates with the host's private key. The
    // recipient below mirrors this with the other label.
    crypto::HpkeSender sender(viewer->agreementPublicKey(), hostToViewer, host->agreementKey());
    Bytes reply = hostNonce;
    reply.insert(reply.end(), sender.encapsulatedKey().begin(), sender.encapsulatedKey().end());
    hostEnd->send(frameMessage(E2E::helloHost, reply));
    const Bytes finish = hostEnd->expect(E2E::finishViewer, 5s);
    // The finish payload is used whole as the encapsulated key of the viewer's sending direction.
    crypto::HpkeRecipient recipient(finish, viewerToHost, host->agreementKey(), viewer->agreementPublicKey());
    auto channel = viewerSide.get();

    channel->sealAndEnqueue(*viewerEnd, frameMessage(40, bytesOf("from the viewer")));
    EXPECT_EQ(recipient.open(hostEnd->expect(E2E::sealed, 5s)), frameMessage(40, bytesOf("from the viewer")));
    hostEnd->send(frameMessage(E2E::sealed, sender.seal(frameMessage(40, bytesOf("from the host")))));
    EXPECT_EQ(channel->open(viewerEnd->expect(E2E::sealed, 5s)), frameMessage(40, bytesOf("from the host")));
}
