#include "core/connection/FramedConnection.hpp"

#include <algorithm>

#include "core/platform/Text.hpp"

namespace kelpo {
namespace {

constexpr size_t readChunk = 262'144;

}  // namespace

std::shared_ptr<FramedConnection> FramedConnection::open(const std::string& host, uint16_t port,
                                                         const net::ConnectionParameters& parameters,
                                                         Duration timeout, std::stop_token stop) {
    auto waker = std::make_unique<net::Waker>();
    std::unique_ptr<net::Stream> stream;
    {
        std::stop_callback onStop(stop, [w = waker.get()] { w->notify(); });
        try {
            stream = net::connectStream(host, port, parameters, net::Clock::now() + timeout, *waker);
        } catch (const net::NetworkError& e) {
            if (e.kind() == net::NetworkError::Kind::timedOut) throw DVError::timeout();
            if (e.kind() == net::NetworkError::Kind::cancelled) throw DVError::closed();
            throw;
        }
    }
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
    thread_ = std::thread([this] { run(); });
}

FramedConnection::~FramedConnection() {
    close();
    if (thread_.joinable()) thread_.join();
}

Frame FramedConnection::receive(std::optional<Duration> timeout) {
    std::unique_lock lock(mutex_);
    auto ready = [this] { return closedByCall_ || !frames_.empty() || finished_; };
    if (timeout) {
        if (!changed_.wait_for(lock, *timeout, ready)) throw DVError::timeout();
    } else {
        changed_.wait(lock, ready);
    }
    if (closedByCall_) throw DVError::closed();
    if (!frames_.empty()) {
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        bool wasPaused = framesBytes_ >= receiveAhead;
        framesBytes_ -= 5 + frame.payload.size();
        if (wasPaused && framesBytes_ < receiveAhead) waker_->notify();
        return frame;
    }
    std::rethrow_exception(ended_);
}

Bytes FramedConnection::expect(uint8_t type, std::optional<Duration> timeout) {
    Frame frame = receive(timeout);
    if (frame.type == 103) throw DVError::rejected(decodeUTF8Lossy(frame.payload));
    if (frame.type != type) throw DVError::unexpected(frame.type);
    return std::move(frame.payload);
}

void FramedConnection::send(Bytes frame) {
    uint64_t id = 0;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closedByCall_) throw DVError::closed();
        if (finished_) std::rethrow_exception(sendError_);
        id = nextSendId_++;
        wake = outgoing_.empty();
        outgoing_.push_back(Outgoing{std::move(frame), 0, false, id});
        ++sendWaiters_;
    }
    if (wake) waker_->notify();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lastWrittenId_ >= id || closedByCall_ || finished_; });
    --sendWaiters_;
    if (lastWrittenId_ >= id) return;
    if (closedByCall_) throw DVError::closed();
    std::rethrow_exception(sendError_);
}

void FramedConnection::enqueue(Bytes frame) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closedByCall_ || finished_) return;
        backlog_ += static_cast<int64_t>(frame.size());
        wake = outgoing_.empty();
        outgoing_.push_back(Outgoing{std::move(frame), 0, true, nextSendId_++});
    }
    // A non-empty queue has a wake-up pending already: the I/O thread drains its waker before it
    // takes the queue, so it takes this frame with the others.
    if (wake) waker_->notify();
}

int64_t FramedConnection::pendingBytes() const {
    std::lock_guard lock(mutex_);
    return backlog_;
}

void FramedConnection::close() {
    {
        std::lock_guard lock(mutex_);
        if (closedByCall_) return;
        closedByCall_ = true;
    }
    changed_.notify_all();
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
                while (!outgoing_.empty()) {
                    writing_.push_back(std::move(outgoing_.front()));
                    outgoing_.pop_front();
                }
            }
            int wants = 0;
            if (!readSome(wants)) break;
            writeSome(wants);
            net::waitFor(*stream_, wants, *waker_);
        }
    } catch (...) {
        error = std::current_exception();
    }
    finish(orderly ? nullptr : error);
}

bool FramedConnection::readSome(int& wants) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (framesBytes_ >= receiveAhead) return true;  // paused until the reader catches up
        }
        auto result = stream_->read(readBuffer_);
        switch (result.status) {
            case net::IoResult::Status::progressed: break;
            case net::IoResult::Status::wantRead: wants |= net::readable; return true;
            case net::IoResult::Status::wantWrite: wants |= net::writable; return true;
            case net::IoResult::Status::ended: return false;
        }
        std::deque<Frame> ready;
        std::exception_ptr tooLarge;
        try {
            split(ByteView(readBuffer_).first(result.bytes), ready);
        } catch (const ProtocolError&) {
            tooLarge = std::current_exception();
        }
        if (!ready.empty()) {
            {
                std::lock_guard lock(mutex_);
                for (auto& frame : ready) {
                    framesBytes_ += 5 + frame.payload.size();
                    frames_.push_back(std::move(frame));
                }
            }
            changed_.notify_all();
        }
        if (tooLarge) std::rethrow_exception(tooLarge);
    }
}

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
            if (int64_t{length} > Deframer::maxMessageSize) throw ProtocolError::messageTooLarge(length);
            headerFill_ = 0;
            partial_.type = header_[0];
            partial_.payload.clear();
            partial_.payload.reserve(length);
            payloadLength_ = length;
            inPayload_ = true;
        }
        size_t n = std::min(payloadLength_ - partial_.payload.size(), data.size());
        partial_.payload.insert(partial_.payload.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        if (partial_.payload.size() == payloadLength_) {
            ready.push_back(std::move(partial_));
            partial_ = Frame{};
            inPayload_ = false;
        }
    }
}

void FramedConnection::writeSome(int& wants) {
    while (!writing_.empty()) {
        Outgoing& item = writing_.front();
        auto result = stream_->write(ByteView(item.bytes).subspan(item.written));
        switch (result.status) {
            case net::IoResult::Status::progressed: break;
            case net::IoResult::Status::wantRead: wants |= net::readable; return;
            case net::IoResult::Status::wantWrite: wants |= net::writable; return;
            case net::IoResult::Status::ended: throw DVError::closed();
        }
        item.written += result.bytes;
        if (item.written < item.bytes.size()) continue;
        bool waiters = false;
        {
            std::lock_guard lock(mutex_);
            lastWrittenId_ = item.id;
            if (item.queued) backlog_ -= static_cast<int64_t>(item.bytes.size());
            waiters = sendWaiters_ > 0;
        }
        writing_.pop_front();
        if (waiters) changed_.notify_all();
    }
}

void FramedConnection::finish(std::exception_ptr error) {
    if (error == nullptr) stream_->shutdown();
    stream_.reset();
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        ended_ = error != nullptr ? error : std::make_exception_ptr(DVError::closed());
        sendError_ = std::make_exception_ptr(DVError::closed());
        if (error != nullptr) {
            try {
                std::rethrow_exception(error);
            } catch (const net::NetworkError&) {
                sendError_ = error;
            } catch (...) {
            }
        }
        for (auto* queue : {&writing_, &outgoing_}) {
            for (const auto& item : *queue) {
                if (item.queued) backlog_ -= static_cast<int64_t>(item.bytes.size());
            }
            queue->clear();
        }
    }
    changed_.notify_all();
}

}  // namespace kelpo
