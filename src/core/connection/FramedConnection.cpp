/*
 * Runs one I/O thread per connection that owns the stream, while callers exchange data with it
 * through queues guarded by mutex_. Incoming bytes are cut into frames, each a type byte, a
 * four-byte length and a payload, and queued for receive(). Outgoing bytes collect in one buffer
 * that the thread swaps out whole and writes without the lock; send() waits for its bytes to be
 * written, enqueue() does not. A waker interrupts the thread's poll when there is something new to
 * do. Once the thread stops, finish() stores the errors callers will see and wakes the waiters.
 */
#include "core/connection/FramedConnection.hpp"

#include <algorithm>
#include <array>

#include "core/platform/Text.hpp"

namespace kelpo {
namespace {

constexpr size_t readChunk = 262'144;
// Send buffers are kept for the next sends (no allocation, no fresh pages per burst) unless a burst
// grew one past twice the largest frame; that one is given back once written.
constexpr size_t keptWriteCapacity = 2 * static_cast<size_t>(Deframer::maxMessageSize);
constexpr size_t wakeEvery = 256 * 1024;
// The most plaintext one TLS record holds.
constexpr size_t directRead = 16 * 1024;

}  // namespace

std::shared_ptr<FramedConnection> FramedConnection::open(const std::string& host, uint16_t port,
                                                         const net::ConnectionParameters& parameters,
                                                         Duration timeout, std::stop_token stop) {
    auto waker = std::make_unique<net::Waker>();
    std::unique_ptr<net::Stream> stream;
    {
        // The callback holds a raw pointer to the waker. The inner scope destroys it before the
        // waker is moved away, and its destructor waits for a call still running on another
        // thread.
        std::stop_callback onStop(stop, [w = waker.get()] { w->notify(); });
        try {
            stream = net::connectStream(host, port, parameters, net::Clock::now() + timeout, *waker);
        } catch (const net::NetworkError& e) {
            if (e.kind() == net::NetworkError::Kind::timedOut) throw DVError::timeout();
            if (e.kind() == net::NetworkError::Kind::cancelled) throw DVError::closed();
            throw;
        }
    }
    // Catches a stop that arrived too late to interrupt the connect, so a cancelled open() does
    // not return a live connection.
    if (stop.stop_requested()) throw DVError::closed();
    waker->drain();
    return std::make_shared<FramedConnection>(Private{}, std::move(stream), std::move(waker));
}

std::shared_ptr<FramedConnection> FramedConnection::adopt(std::unique_ptr<net::Stream> stream) {
    return std::make_shared<FramedConnection>(Private{}, std::move(stream), std::make_unique<net::Waker>());
}

FramedConnection::FramedConnection(Private, std::unique_ptr<net::Stream> stream, std::unique_ptr<net::Waker> waker)
    : stream_(std::move(stream)), waker_(std::move(waker)), offeredProtocols_(stream_->offeredProtocols()) {
    readBuffer_.resize(readChunk);
    // Started last, because run() uses the stream, the waker and the sized read buffer at once.
    thread_ = std::thread([this] { run(); });
}

// The join waits for finish(), so the thread never outlives the members it uses. The last
// reference must therefore not be dropped on the I/O thread, which cannot join itself.
FramedConnection::~FramedConnection() {
    close();
    if (thread_.joinable()) thread_.join();
}

Frame FramedConnection::receive(std::optional<Duration> timeout) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return closedByCall_ || !frames_.empty() || finished_; };
    if (timeout) {
        if (!received_.wait_for(lock, *timeout, ready)) throw DVError::timeout();
    } else {
        received_.wait(lock, ready);
    }
    // A local close() wins over frames still queued. When the stream ended by itself, the queued
    // frames are handed out first and the stored error follows.
    if (closedByCall_) throw DVError::closed();
    if (!frames_.empty()) {
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        // While reading is paused, readSome() asks for no readiness, so arriving data would not
        // wake the I/O thread. The one receive that brings the count back below the limit must do
        // it. The 5 + payload sum has to match what readSome() added.
        bool wasPaused = framesBytes_ >= receiveAhead;
        framesBytes_ -= 5 + frame.payload.size();
        if (wasPaused && framesBytes_ < receiveAhead) waker_->notify();
        return frame;
    }
    std::rethrow_exception(ended_);
}

Bytes FramedConnection::expect(uint8_t type, std::optional<Duration> timeout) {
    Frame frame = receive(timeout);
    // Tested before the type comparison, so a 103 becomes a rejection carrying its text whatever
    // type was awaited. A frame that does not match is consumed as well, not put back.
    if (frame.type == 103) throw DVError::rejected(decodeUTF8Lossy(frame.payload));
    if (frame.type != type) throw DVError::unexpected(frame.type);
    return std::move(frame.payload);
}

namespace {

// The length is big-endian and leaves out the header itself: a 300-byte payload gives 0, 0, 1, 44
// after the type.
std::array<uint8_t, 5> frameHeader(uint8_t type, size_t payloadSize) {
    auto length = static_cast<uint32_t>(payloadSize);
    return {type, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

}  // namespace

void FramedConnection::send(ByteView frame) { sendParts({frame}); }

void FramedConnection::send(uint8_t type, ByteView payload) {
    const auto header = frameHeader(type, payload.size());
    sendParts({ByteView(header), payload});
}

void FramedConnection::sendParts(std::initializer_list<ByteView> parts) {
    bool wake = false;
    uint64_t end = 0;
    {
        std::lock_guard lock(mutex_);
        if (closedByCall_) throw DVError::closed();
        if (finished_) std::rethrow_exception(sendError_);
        // The end is a position in the whole outgoing byte stream. With 100 bytes appended so far,
        // a 25-byte frame ends at 125, and the wait below lasts until writtenTotal_ reaches that.
        // Appending and recording under one lock keeps awaitedEnds_ ascending, which written()
        // relies on.
        end = append(parts, wake);
        awaitedEnds_.push_back(end);
    }
    if (wake) waker_->notify();
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return writtenTotal_ >= end || closedByCall_ || finished_; });
    // Checked first, so a frame that was fully written counts as sent even if the connection
    // closed in the meantime.
    if (writtenTotal_ >= end) return;
    if (closedByCall_) throw DVError::closed();
    std::rethrow_exception(sendError_);
}

void FramedConnection::enqueue(ByteView frame) { enqueueParts({frame}); }

void FramedConnection::enqueue(uint8_t type, ByteView payload) {
    const auto header = frameHeader(type, payload.size());
    enqueueParts({ByteView(header), payload});
}

void FramedConnection::enqueueParts(std::initializer_list<ByteView> parts) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Unlike send(), a closed or ended connection drops the frame without an error.
        if (closedByCall_ || finished_) return;
        uint64_t start = appendedTotal_;
        uint64_t end = append(parts, wake);
        auto size = static_cast<size_t>(end - start);
        // Just enqueued frames count towards the backlog; bytes from send() do not.
        backlog_ += static_cast<int64_t>(size);
        queued_.push_back(Queued{end, size});
    }
    // A non-empty queue has a wake-up pending already: the I/O thread takes the queue only after
    // finding it non-empty, and returns to its poll only after finding it empty.
    if (wake) waker_->notify();
}

// The caller must hold mutex_, which keeps the parts of one frame adjacent. `wake` reports whether
// the buffer was empty beforehand.
uint64_t FramedConnection::append(std::initializer_list<ByteView> parts, bool& wake) {
    wake = outgoing_.empty();
    for (ByteView part : parts) {
        outgoing_.insert(outgoing_.end(), part.begin(), part.end());
        appendedTotal_ += part.size();
    }
    return appendedTotal_;
}

int64_t FramedConnection::pendingBytes() const {
    std::lock_guard lock(mutex_);
    return backlog_;
}

// The waiter count lets written() skip the notification when nobody is watching. finish() sets the
// backlog to 0, so an ended connection answers true for any limit of 0 or more, even if frames
// were dropped.
bool FramedConnection::waitForPendingAtMost(int64_t bytes, Duration timeout) {
    std::unique_lock lock(mutex_);
    ++drainWaiters_;
    bool drained = drained_.wait_for(lock, timeout, [&] { return backlog_ <= bytes || finished_; });
    --drainWaiters_;
    return drained && backlog_ <= bytes;
}

// Sets the flag and wakes the sleepers; the stream itself is shut down by the I/O thread in
// finish(). Bytes not yet written are discarded, not flushed.
void FramedConnection::close() {
    {
        std::lock_guard lock(mutex_);
        if (closedByCall_) return;
        closedByCall_ = true;
    }
    received_.notify_all();
    written_.notify_all();
    waker_->notify();
}

bool FramedConnection::isClosed() const {
    std::lock_guard lock(mutex_);
    return closedByCall_ || finished_;
}

void FramedConnection::run() {
    std::exception_ptr error;
    bool orderly = false;
    try {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closedByCall_) {
                    orderly = true;
                    break;
                }
            }
            int wants = 0;
            // At the peer's end of stream `error` stays null, so finish() treats it like a local
            // close.
            if (!readSome(wants)) break;
            writeSome(wants);
            // `wants` is 0 when reading is paused and nothing is left to write; progress then
            // depends on the waker.
            net::waitFor(*stream_, wants, *waker_);
        }
    } catch (...) {
        error = std::current_exception();
    }
    finish(orderly ? nullptr : error);
}

// Returns false when the stream has ended, and true when it would block or reading is paused. Runs
// on the I/O thread.
bool FramedConnection::readSome(int& wants) {
    // Waiting receivers are woken once per batch of frames: when the stream has nothing more to
    // give right now, or after wakeEvery bytes, not once per frame.
    size_t unannounced = 0;
    auto announce = [&] {
        if (unannounced > 0) received_.notify_all();
        unannounced = 0;
    };
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (framesBytes_ >= receiveAhead) break;  // paused until the reader catches up
        }
        // The rest of a large payload is read straight into its frame, one record's worth at a time,
        // saving a copy; headers and small frames come through the read buffer, many per read.
        const size_t have = partial_.payload.size();
        // With 39,000 bytes of a payload missing, two full reads of 16,384 go direct and the last
        // 6,232 come through the buffer. Since at least directRead bytes are missing, a direct
        // read cannot run into the next frame.
        const bool direct = inPayload_ && payloadLength_ - have >= directRead;
        if (direct) partial_.payload.resize(have + directRead);
        auto result = stream_->read(direct ? std::span<uint8_t>(partial_.payload).subspan(have) : readBuffer_);
        // Cuts the unused room off again whatever the status, because the payload's size is the
        // count of bytes received so far.
        if (direct) partial_.payload.resize(have + result.bytes);
        switch (result.status) {
            case net::IoResult::Status::progressed: break;
            case net::IoResult::Status::wantRead: wants |= net::readable; announce(); return true;
            case net::IoResult::Status::wantWrite: wants |= net::writable; announce(); return true;
            case net::IoResult::Status::ended: announce(); return false;
        }
        // The error is held back until the frames completed before the oversized header are
        // queued, so receivers still get those first.
        std::exception_ptr tooLarge;
        try {
            if (direct) {
                completePayload(ready_);
            } else {
                split(ByteView(readBuffer_).first(result.bytes), ready_);
            }
        } catch (const ProtocolError&) {
            tooLarge = std::current_exception();
        }
        if (!ready_.empty()) {
            std::lock_guard lock(mutex_);
            for (auto& frame : ready_) {
                framesBytes_ += 5 + frame.payload.size();
                unannounced += 5 + frame.payload.size();
                frames_.push_back(std::move(frame));
            }
            ready_.clear();
        }
        if (tooLarge) {
            announce();
            std::rethrow_exception(tooLarge);
        }
        if (unannounced >= wakeEvery) announce();
    }
    announce();
    return true;
}

// Header bytes and payload progress live in members, so a frame may be spread over several reads:
// 3 header bytes now and 2 in the next call work the same as 5 at once.
void FramedConnection::split(ByteView data, std::deque<Frame>& ready) {
    while (!data.empty()) {
        if (!inPayload_) {
            size_t n = std::min(sizeof header_ - headerFill_, data.size());
            std::copy_n(data.begin(), n, header_ + headerFill_);
            headerFill_ += n;
            data = data.subspan(n);
            if (headerFill_ < sizeof header_) return;
            uint32_t length = (uint32_t{header_[1]} << 24) | (uint32_t{header_[2]} << 16) |
                              (uint32_t{header_[3]} << 8) | header_[4];
            // Checked before the reserve below, so an announced length over the limit never leads
            // to an allocation.
            if (int64_t{length} > Deframer::maxMessageSize) throw ProtocolError::messageTooLarge(length);
            headerFill_ = 0;
            partial_.type = header_[0];
            partial_.payload.clear();
            partial_.payload.reserve(length);
            payloadLength_ = length;
            inPayload_ = true;
        }
        // Reached even when `data` ended with the header. An empty payload then copies nothing and
        // is completed at once instead of waiting for more bytes.
        size_t n = std::min(payloadLength_ - partial_.payload.size(), data.size());
        partial_.payload.insert(partial_.payload.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        completePayload(ready);
    }
}

void FramedConnection::completePayload(std::deque<Frame>& ready) {
    if (partial_.payload.size() < payloadLength_) return;
    ready.push_back(std::move(partial_));
    partial_ = Frame{};
    inPayload_ = false;
}

void FramedConnection::writeSome(int& wants) {
    for (;;) {
        // Both are 0 at the start, so the first pass goes straight to the swap. `writing_` is not
        // changed until it is written out, so after a would-block result the next call offers the
        // same remaining bytes.
        if (writeOffset_ == writing_.size()) {
            std::lock_guard lock(mutex_);
            if (outgoing_.empty()) return;
            writing_.clear();
            if (writing_.capacity() > keptWriteCapacity) writing_.shrink_to_fit();
            // Callers get the emptied buffer back with its capacity, and the lock is held for the
            // swap but not during the write.
            std::swap(writing_, outgoing_);
            writeOffset_ = 0;
        }
        auto result = stream_->write(ByteView(writing_).subspan(writeOffset_));
        switch (result.status) {
            case net::IoResult::Status::progressed: break;
            case net::IoResult::Status::wantRead: wants |= net::readable; return;
            case net::IoResult::Status::wantWrite: wants |= net::writable; return;
            case net::IoResult::Status::ended: throw DVError::closed();
        }
        writeOffset_ += result.bytes;
        written(result.bytes);
    }
}

void FramedConnection::written(size_t count) {
    bool sendDone = false;
    bool drainWatched = false;
    {
        std::lock_guard lock(mutex_);
        drainWatched = drainWaiters_ > 0;
        writtenTotal_ += count;
        // A frame leaves the backlog whole. With frames ending at 100 and 250 and 180 bytes
        // written, the first is removed and the second still counts its full 150.
        while (!queued_.empty() && queued_.front().end <= writtenTotal_) {
            backlog_ -= static_cast<int64_t>(queued_.front().size);
            queued_.pop_front();
        }
        while (!awaitedEnds_.empty() && awaitedEnds_.front() <= writtenTotal_) {
            awaitedEnds_.pop_front();
            sendDone = true;
        }
    }
    // Callers of send() wake only when one of them is done, not at every partial write.
    if (sendDone) written_.notify_all();
    if (drainWatched) drained_.notify_all();
}

void FramedConnection::finish(std::exception_ptr error) {
    // The stream is shut down in order after a local close or the peer's end; after an error it is
    // just released.
    if (error == nullptr) stream_->shutdown();
    stream_.reset();
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        ended_ = error != nullptr ? error : std::make_exception_ptr(DVError::closed());
        sendError_ = std::make_exception_ptr(DVError::closed());
        // Receivers get the error itself, but senders see it only if it came from the network.
        // After an oversized incoming frame, for example, send() reports a closed connection.
        if (error != nullptr) {
            try {
                std::rethrow_exception(error);
            } catch (const net::NetworkError&) {
                sendError_ = error;
            } catch (...) {
            }
        }
        // Clearing the backlog together with setting finished_ lets waitForPendingAtMost() return
        // at once.
        backlog_ = 0;
        queued_.clear();
        awaitedEnds_.clear();
        outgoing_ = Bytes();
    }
    received_.notify_all();
    written_.notify_all();
    drained_.notify_all();
}

}  // namespace kelpo
