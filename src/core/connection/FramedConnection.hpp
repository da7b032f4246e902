#pragma once
// One network connection that sends and receives frames. One I/O thread ("kelpo.connection") owns the
// socket and its TLS state; callers on any thread queue sends and wait for received frames.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/connection/Protocol.hpp"
#include "core/platform/Socket.hpp"
#include "core/platform/Tls.hpp"

namespace kelpo {

class FramedConnection {
public:
    using Duration = std::chrono::steady_clock::duration;

    /// Opens a connection to `host` (name or address literal) and `port` with `parameters` (plain TCP,
    /// or TLS as built by Relay::tlsParameters). `timeout` covers resolution, TCP and the TLS handshake
    /// with its key check. Throws net::NetworkError for a failed connection (refused, unreachable, TLS
    /// failure, pin mismatch), DVError::timeout when the time runs out, DVError::closed when `stop` is
    /// requested first. Nothing is left open on failure. Blocks the calling thread.
    static std::shared_ptr<FramedConnection> open(const std::string& host, uint16_t port,
                                                  const net::ConnectionParameters& parameters, Duration timeout,
                                                  std::stop_token stop = {});

    /// Wraps a stream that is already connected (an accepted server-side stream, or plain TCP).
    static std::shared_ptr<FramedConnection> adopt(std::unique_ptr<net::Stream> stream);

    /// Closes the connection and waits for its I/O thread to finish.
    ~FramedConnection();
    FramedConnection(const FramedConnection&) = delete;
    FramedConnection& operator=(const FramedConnection&) = delete;

    /// The next whole frame, whatever its type. Waits at most `timeout` when one is given (then
    /// DVError::timeout, the connection stays open). Throws ProtocolError::messageTooLarge (the
    /// connection has then ended), DVError::closed when the peer ended the stream or close() was
    /// called, or net::NetworkError when the stream broke. One reader at a time.
    Frame receive(std::optional<Duration> timeout = std::nullopt);

    /// The payload of the next frame if it has type `type`. A frame of type 103 throws
    /// DVError::rejected with its payload as text (invalid UTF-8 replaced by U+FFFD), whatever was
    /// expected; any other type throws DVError::unexpected and is consumed. Errors of receive() pass on.
    Bytes expect(uint8_t type, std::optional<Duration> timeout = std::nullopt);

    /// Sends framed bytes and returns once they have been written to the socket. Throws the stream's
    /// net::NetworkError, or DVError::closed when the connection is or becomes closed first; the
    /// connection is left as it is. Safe from any thread; all sends keep the order of their calls.
    void send(ByteView frame);

    /// Sends the frame of `type` with `payload`, as send(frameMessage(type, payload)) does, without
    /// building the frame first.
    void send(uint8_t type, ByteView payload);

    /// Queues a copy of framed bytes and returns at once; pendingBytes() counts them until written.
    /// A failed write closes the connection (the reader learns of it from its next receive). Any thread.
    void enqueue(ByteView frame);

    /// Queues the frame of `type` with `payload`, as enqueue(frameMessage(type, payload)) does, without
    /// building the frame first. Any thread.
    void enqueue(uint8_t type, ByteView payload);

    /// Bytes queued by enqueue() and not yet written. Any thread.
    int64_t pendingBytes() const;

    /// Waits until pendingBytes() is at most `bytes`, the connection ends, or `timeout` passes; returns
    /// whether pendingBytes() is then at most `bytes`. Lets a sender pace itself without polling. Any thread.
    bool waitForPendingAtMost(int64_t bytes, Duration timeout);

    /// Ends the connection: every waiting and later receive and send fails with DVError::closed.
    /// Safe from any thread, at any time, any number of times.
    void close();

    /// True once close() was called or the connection ended.
    bool isClosed() const;

    /// The ALPN protocols the client offered, seen by an adopted server-side TLS stream.
    std::vector<std::string> offeredProtocols() const { return offeredProtocols_; }

    /// Upper bound of bytes received ahead of the reader; reading pauses above it.
    static constexpr size_t receiveAhead = 4 * 1024 * 1024;

private:
    struct Private {
        explicit Private() = default;
    };

public:
    FramedConnection(Private, std::unique_ptr<net::Stream> stream, std::unique_ptr<net::Waker> waker);

private:
    // Bytes of one enqueue() call, counted in backlog_ until the stream position `end` is written.
    struct Queued {
        uint64_t end = 0;
        size_t size = 0;
    };

    void run();
    void finish(std::exception_ptr error);
    bool readSome(int& wants);
    void writeSome(int& wants);
    // Appends the parts to the outgoing bytes; returns the stream position after them. Needs mutex_.
    uint64_t append(std::initializer_list<ByteView> parts, bool& wake);
    void sendParts(std::initializer_list<ByteView> parts);
    void enqueueParts(std::initializer_list<ByteView> parts);
    void written(size_t count);

    std::unique_ptr<net::Stream> stream_;
    std::unique_ptr<net::Waker> waker_;
    std::vector<std::string> offeredProtocols_;

    mutable std::mutex mutex_;
    std::condition_variable received_;   // frames arrived, or the connection ended
    std::condition_variable written_;    // a send() finished, or the connection ended
    std::condition_variable drained_;    // queued bytes were written while someone waits for that
    int drainWaiters_ = 0;               // guarded by mutex_
    // Sends are copied into outgoing_; the I/O thread swaps it with writing_ once that is written, so
    // both keep their capacity and queued frames go out together in full TLS records.
    Bytes outgoing_;                     // guarded by mutex_
    uint64_t appendedTotal_ = 0;         // guarded: stream position after the last byte queued
    uint64_t writtenTotal_ = 0;          // guarded: stream position written to the socket
    std::deque<Queued> queued_;          // guarded: enqueue() calls not yet written, in order
    std::deque<uint64_t> awaitedEnds_;   // guarded: stream positions that callers of send() wait for
    int64_t backlog_ = 0;                // guarded
    std::deque<Frame> frames_;           // guarded
    size_t framesBytes_ = 0;             // guarded
    bool closedByCall_ = false;          // guarded
    std::exception_ptr ended_;           // guarded: why the stream ended (after queued frames)
    bool finished_ = false;              // guarded: the I/O thread has stopped using the stream
    std::exception_ptr sendError_;       // guarded: what unwritten sends fail with once finished

    // The frame being received (I/O thread only). Bytes are copied once, from the read buffer straight
    // into the payload; the limit check is the Deframer's, made as soon as a header is complete.
    void split(ByteView data, std::deque<Frame>& ready);
    void completePayload(std::deque<Frame>& ready);
    uint8_t header_[5] = {};
    size_t headerFill_ = 0;
    bool inPayload_ = false;
    size_t payloadLength_ = 0;
    Frame partial_;
    std::deque<Frame> ready_;            // I/O thread only: frames split from the last read
    Bytes readBuffer_;                   // I/O thread only
    Bytes writing_;                      // I/O thread only: taken from outgoing_, written from writeOffset_
    size_t writeOffset_ = 0;             // I/O thread only
    std::thread thread_;
};

}  // namespace kelpo
