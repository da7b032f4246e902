/*
 * Checks how FramedConnection cuts a TCP byte stream into frames, reports errors and manages its
 * send queue. A real client connection talks to a raw server stream, so the tests decide exactly
 * which bytes arrive and when the server reads. Leaving the server unread is how they fill the
 * queue or block a send. Work that would block the test itself runs in std::async or a thread.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/connection/FramedConnection.hpp"
#include "support/LoopbackServer.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

// A plain TCP client connection and the raw server end of it.
struct PlainPair {
    test::LoopbackListener listener;
    std::shared_ptr<FramedConnection> client;
    std::unique_ptr<net::Stream> server;

    // accept waits for a client, so it runs on another thread while open connects. The listener is
    // declared first and is therefore ready before this body uses its port.
    PlainPair() {
        auto accepted = std::async(std::launch::async, [this] { return listener.accept(); });
        client = FramedConnection::open("127.0.0.1", listener.port(), {}, 5s);
        server = accepted.get();
    }
};

// Returns the DVError thrown by f, or an empty optional. Both returns spell out the same type
// because the deduced return type needs them to agree.
template <class F>
auto thrown(F&& f) {
    try {
        f();
    } catch (const DVError& e) {
        return std::optional<DVError>(e);
    }
    return std::optional<DVError>();
}

}  // namespace

// A frame header has 5 bytes, so writes of 1 and 3 bytes split it, while 70,000 bytes carry the
// first frame and part of the second at once.
TEST(FramedConnection, DeliversFramesWholeWhateverTheChunking) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{70'000}}) {
        PlainPair pair;
        // The payload is larger than the chunk in each case, so the second frame always spans
        // several writes.
        Bytes big(chunk < 100 ? 20'000 : 300'000, 0x5A);
        Bytes stream = frameMessage(1, bytesOf("first"));
        Bytes second = frameMessage(2, big);
        Bytes empty = frameMessage(3, {});
        stream.insert(stream.end(), second.begin(), second.end());
        stream.insert(stream.end(), empty.begin(), empty.end());
        // The 20 bytes kept are the whole first frame (5 header, 5 text), the second header and 5
        // bytes of its payload. One frame is therefore complete, and the later receives are
        // skipped.
        if (chunk == 1) stream.resize(10 + 5 + 5);  // byte-by-byte writes of a big frame take too long
        // Writing from another thread lets the receives below run while bytes are still arriving.
        std::thread writer([&] {
            for (size_t i = 0; i < stream.size(); i += chunk) {
                test::writeAll(*pair.server, ByteView(stream).subspan(i, std::min(chunk, stream.size() - i)));
            }
        });
        Frame a = pair.client->receive(5s);
        EXPECT_EQ(a.type, 1);
        EXPECT_EQ(stringOf(a.payload), "first");
        if (chunk != 1) {
            Frame b = pair.client->receive(5s);
            EXPECT_EQ(b.type, 2);
            EXPECT_EQ(b.payload, big);
            EXPECT_EQ(pair.client->receive(5s).type, 3);
        }
        writer.join();
    }
}

TEST(FramedConnection, HeaderOverTheLimitEndsTheConnection) {
    PlainPair pair;
    Bytes stream = frameMessage(7, bytesOf("ok"));
    // The length is big-endian: 0x01000001 is one more than 16 MiB, a size the queue tests below
    // still send in one frame.
    Bytes header{9, 0x01, 0x00, 0x00, 0x01};  // 16,777,217 bytes announced
    stream.insert(stream.end(), header.begin(), header.end());
    test::writeAll(*pair.server, stream);
    // The good frame ahead of the bad header must still be delivered.
    EXPECT_EQ(pair.client->receive(5s).type, 7);
    try {
        pair.client->receive(5s);
        FAIL() << "no error";
    } catch (const ProtocolError& e) {
        EXPECT_EQ(e.kind(), ProtocolError::Kind::messageTooLarge);
        EXPECT_EQ(e.length(), 16'777'217);
    }
    // The client has dropped the stream: the server sees its end.
    test::readUntilEnd(*pair.server);
    EXPECT_TRUE(pair.client->isClosed());
}

TEST(FramedConnection, PeerClosingBetweenOrInsideFramesGivesClosed) {
    for (bool midFrame : {false, true}) {
        PlainPair pair;
        Bytes stream = frameMessage(4, bytesOf("whole"));
        // The header announces 10 payload bytes but two follow. The cut frame is not delivered,
        // and the error is the same as for an end between frames.
        if (midFrame) stream.insert(stream.end(), {5, 0, 0, 0, 10, 'p', 'a'});
        test::writeAll(*pair.server, stream);
        pair.server.reset();
        EXPECT_EQ(stringOf(pair.client->receive(5s).payload), "whole");
        auto error = thrown([&] { pair.client->receive(5s); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DVError::Kind::closed);
    }
}

// Type 103 becomes rejected with its payload as the detail, even when 103 is the type asked for,
// as in the third case. Another mismatch becomes unexpected and carries the type received. In the
// second case 0xFF is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD. That literal is
// split because the hex escape would otherwise swallow the b.
TEST(FramedConnection, ExpectTurnsRelayErrorIntoRejectedAndConsumesOtherTypes) {
    struct Case {
        uint8_t expected;
        Bytes frame;
        DVError::Kind kind;
        std::string detail;
        uint8_t type;
    };
    const Case cases[] = {
        {102, frameMessage(103, bytesOf("not authorized")), DVError::Kind::rejected, "not authorized", 0},
        {102, frameMessage(103, Bytes{'a', 0xFF, 'b'}), DVError::Kind::rejected, "a\xEF\xBF\xBD" "b", 0},
        {103, frameMessage(103, {}), DVError::Kind::rejected, "", 0},
        {100, frameMessage(115, {}), DVError::Kind::unexpected, "", 115},
    };
    // One connection serves the four cases, so an error that closed it or left bytes behind would
    // break the next case.
    PlainPair pair;
    for (const auto& c : cases) {
        Bytes stream = c.frame;
        Bytes next = frameMessage(1, bytesOf("next"));
        stream.insert(stream.end(), next.begin(), next.end());
        test::writeAll(*pair.server, stream);
        auto error = thrown([&] { pair.client->expect(c.expected, 5s); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind);
        EXPECT_EQ(error->detail(), c.detail);
        EXPECT_EQ(error->messageType(), c.type);
        // The offending frame is gone; the next one is read normally.
        EXPECT_EQ(stringOf(pair.client->expect(1, 5s)), "next");
    }
}

TEST(FramedConnection, ReceiveTimeoutLeavesTheConnectionUsable) {
    PlainPair pair;
    // Nothing has been written yet, so the wait can end only by time.
    auto error = thrown([&] { pair.client->receive(20ms); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DVError::Kind::timeout);
    test::writeAll(*pair.server, frameMessage(1, {}));
    EXPECT_EQ(pair.client->receive(5s).type, 1);
}

TEST(FramedConnection, SendsKeepCallOrderAndEnqueuedBytesAreCountedUntilWritten) {
    PlainPair pair;
    // The server does not read yet, so a large enqueue stays partly queued.
    Bytes big = frameMessage(9, Bytes(16 * 1024 * 1024, 1));
    // enqueue returns without waiting for the server, which lets this thread go on to do the
    // reading itself.
    pair.client->enqueue(frameMessage(8, bytesOf("a")));
    pair.client->enqueue(big);
    EXPECT_GT(pair.client->pendingBytes(), 0);
    // send waits until its frame is written, and that frame sits behind 16 MiB nobody is reading
    // yet. On this thread it would block for good.
    auto awaited = std::async(std::launch::async, [&] { pair.client->send(frameMessage(10, bytesOf("b"))); });

    Deframer deframer;
    std::vector<uint8_t> types;
    uint8_t buffer[65536];
    net::Waker idle;
    while (types.size() < 3) {
        auto r = pair.server->read(buffer);
        // The server stream does not block: wantRead means nothing is there yet, so the loop
        // sleeps until the stream is readable.
        if (r.status == net::IoResult::Status::wantRead) net::waitFor(*pair.server, net::readable, idle);
        ASSERT_NE(r.status, net::IoResult::Status::ended);
        deframer.push(ByteView(buffer, r.bytes));
        while (auto frame = deframer.next()) types.push_back(frame->type);
    }
    // The awaited frame is last in the queue, so once send returns the pending count must be back
    // at zero.
    awaited.get();
    EXPECT_EQ(types, (std::vector<uint8_t>{8, 9, 10}));
    EXPECT_EQ(pair.client->pendingBytes(), 0);
}

TEST(FramedConnection, WaitForPendingEndsWhenTheQueueDrainsOrTheTimeRunsOut) {
    PlainPair pair;
    pair.client->enqueue(frameMessage(9, Bytes(16 * 1024 * 1024, 1)));
    // The server does not read yet: the queue cannot drain.
    EXPECT_FALSE(pair.client->waitForPendingAtMost(0, 30ms));
    // Waits on another thread because the queue drains only while this one reads.
    auto draining = std::async(std::launch::async, [&] { return pair.client->waitForPendingAtMost(0, 10s); });
    Bytes buffer(65536);
    size_t read = 0;
    net::Waker idle;
    // The whole frame on the wire is the 5-byte header plus 16 MiB, or 16,777,221 bytes.
    while (read < 5 + 16 * 1024 * 1024) {
        auto r = pair.server->read(buffer);
        if (r.status == net::IoResult::Status::wantRead) net::waitFor(*pair.server, net::readable, idle);
        ASSERT_NE(r.status, net::IoResult::Status::ended);
        // Added on wantRead passes too, so the count relies on bytes being zero then.
        read += r.bytes;
    }
    EXPECT_TRUE(draining.get());
    EXPECT_EQ(pair.client->pendingBytes(), 0);
}

TEST(FramedConnection, CloseWakesBlockedReceiveAndSendWithClosed) {
    PlainPair pair;
    // Without a timeout argument, nothing but the close below is meant to end this receive.
    auto receiving = std::async(std::launch::async, [&] { return thrown([&] { pair.client->receive(); }); });
    // The server never reads: this send blocks once the socket buffers are full.
    auto sending = std::async(std::launch::async,
                              [&] { return thrown([&] { pair.client->send(frameMessage(1, Bytes(16 << 20, 0))); }); });
    // A timeout here shows that the receive is really blocked, and it gives the send time to fill
    // the socket buffers.
    EXPECT_EQ(receiving.wait_for(50ms), std::future_status::timeout);
    pair.client->close();
    pair.client->close();  // twice is harmless
    ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(receiving.get()->kind(), DVError::Kind::closed);
    EXPECT_EQ(sending.get()->kind(), DVError::Kind::closed);
    EXPECT_EQ(thrown([&] { pair.client->send(frameMessage(1, {})); })->kind(), DVError::Kind::closed);
    // After a close, enqueue drops the frame without throwing, unlike send, and the pending count
    // stays at zero.
    pair.client->enqueue(frameMessage(1, {}));
    EXPECT_EQ(pair.client->pendingBytes(), 0);
}

TEST(FramedConnection, OpenToAClosedPortFailsAtOnceWithTheNetworkError) {
    uint16_t port = 0;
    {
        // Borrows a port the system has just handed out. When the listener goes out of scope,
        // nobody listens there and a connect is refused.
        test::LoopbackListener gone;
        port = gone.port();
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(FramedConnection::open("127.0.0.1", port, {}, 30s), net::NetworkError);
    // Well below the 30 s allowed, so the error came from the refusal and not from the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}
