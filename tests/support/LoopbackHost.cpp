/*
 * Plays the host end of encrypted sessions, one after another on a single thread. start logs in on
 * the caller's thread, so a failure there throws; run then alternates between serveOne, which does
 * the handshake and passes decrypted inner frames to the callbacks, and login, which makes the
 * next connection. Test threads reach the live session through connection_ and currentReply_,
 * copied under mutex_ and used after it is released. How a session or login ended is kept in
 * endReason_ for waitForEnd.
 */
#include "support/LoopbackHost.hpp"

namespace kelpo::test {

std::shared_ptr<const DeviceIdentity> makeIdentity() {
    return std::make_shared<const DeviceIdentity>(crypto::P256PrivateKey::generate(), crypto::P256PrivateKey::generate());
}

std::unique_ptr<LoopbackHost> LoopbackHost::start(const RelayEndpoint& relay, Options options) {
    std::unique_ptr<LoopbackHost> host(new LoopbackHost());
    host->options_ = std::move(options);
    host->identity_ = host->options_.identity ? host->options_.identity : makeIdentity();
    host->relay_ = relay;
    host->connection_ = Relay::connect(relay, *host->identity_, RelayRole::hostData, {});
    host->connection_->expect(RelayMessage::authOK, std::chrono::seconds(5));
    host->thread_ = std::thread([h = host.get()] { h->run(); });
    return host;
}

LoopbackHost::~LoopbackHost() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    stop_.request_stop();
    dropLink();
    if (thread_.joinable()) thread_.join();
}

void LoopbackHost::run() {
    std::shared_ptr<FramedConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    // Sessions are counted after they end, so with sessions at 2 the host serves, logs in once
    // more, serves again and leaves. A null connection also ends the loop: login gives one when
    // the host is stopping, and a failed login leaves one when there is no retry or the pause was
    // cut short.
    for (int served = 0; connection;) {
        serveOne(connection);
        if (++served >= options_.sessions) break;
        connection = nullptr;
        for (;;) {
            try {
                connection = login();
                break;
            } catch (const std::exception& e) {
                std::unique_lock lock(mutex_);
                // A failed login is reported through waitForEnd in the same way as a session that
                // ended.
                endReason_ = e.what();
                if (!options_.retryAfter) break;
                changed_.notify_all();
                if (changed_.wait_for(lock, *options_.retryAfter, [&] { return stopping_; })) break;
            }
        }
    }
    changed_.notify_all();
}

std::shared_ptr<FramedConnection> LoopbackHost::login() {
    auto next = Relay::connect(relay_, *identity_, RelayRole::hostData, {}, {}, stop_.get_token());
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            next->close();
            return nullptr;
        }
        // Published before authOK is awaited, so dropLink in the destructor can close a login that
        // hangs. Clearing endReason_ with it makes waitForEnd wait for the new session instead of
        // returning the previous reason.
        connection_ = next;
        endReason_.reset();
    }
    next->expect(RelayMessage::authOK, std::chrono::seconds(5));
    return next;
}

void LoopbackHost::serveOne(const std::shared_ptr<FramedConnection>& connection) {
    std::string reason;
    bool secure = false;
    try {
        connection->expect(RelayMessage::sessionReady);
        auto authorized = options_.isAuthorized ? options_.isAuthorized : [](ByteView) { return true; };
        auto [channel, viewerKey] = E2E::hostHandshake(*connection, *identity_, authorized, options_.handshakeTimeout);
        Reply reply = [channel = channel, connection](ByteView inner) { channel->sealAndEnqueue(*connection, inner); };
        {
            std::lock_guard lock(mutex_);
            handshakeDone_ = true;
            ++handshakes_;
            viewerKey_ = viewerKey;
            currentReply_ = reply;
        }
        changed_.notify_all();
        secure = true;
        if (options_.onSecure) options_.onSecure(reply);
        // Without a handler the host echoes: an inner frame goes back sealed, with the same type
        // and payload.
        OnMessage onMessage = options_.onMessage ? options_.onMessage : [](const Frame& inner, const Reply& r) {
            r(frameMessage(inner.type, inner.payload));
        };
        // Kept across records because record and frame boundaries need not match: one sealed
        // record may complete several inner frames or none. An outer frame of another type ends
        // the session.
        Deframer inner;
        for (;;) {
            Frame record = connection->receive();
            if (record.type != E2E::sealed) throw DVError::unexpected(record.type);
            inner.push(channel->open(record.payload));
            while (auto frame = inner.next()) onMessage(*frame, reply);
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    connection->close();
    {
        std::lock_guard lock(mutex_);
        // Cleared before onEnd, so send already returns false when that callback runs.
        currentReply_ = nullptr;
    }
    // onEnd runs only when the handshake succeeded, even if onSecure threw. The reason is stored
    // after it, so a test woken by waitForEnd finds the callback's work done.
    if (secure && options_.onEnd) options_.onEnd();
    {
        std::lock_guard lock(mutex_);
        endReason_ = reason;
    }
    changed_.notify_all();
}

// The copied reply holds its own reference to the connection, so it stays valid if the session
// ends between the copy and the call.
bool LoopbackHost::send(ByteView innerFrame) {
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        reply = currentReply_;
    }
    if (!reply) return false;
    reply(innerFrame);
    return true;
}

// Sends a frame outside the encrypted channel, and refuses until a handshake has been completed.
bool LoopbackHost::sendOuter(uint8_t type, ByteView payload) {
    std::shared_ptr<FramedConnection> connection;
    {
        std::lock_guard lock(mutex_);
        if (!handshakeDone_) return false;
        connection = connection_;
    }
    if (!connection) return false;
    connection->send(type, payload);
    return true;
}

void LoopbackHost::dropLink() {
    std::shared_ptr<FramedConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    if (connection) connection->close();
}

int64_t LoopbackHost::pendingBytes() const {
    std::lock_guard lock(mutex_);
    return connection_ ? connection_->pendingBytes() : 0;
}

bool LoopbackHost::waitForHandshakes(int count, Duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handshakes_ >= count; });
}

// Returns an empty optional when the timeout passes first.
std::optional<std::string> LoopbackHost::waitForEnd(Duration timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return endReason_.has_value(); });
    return endReason_;
}

bool LoopbackHost::handshakeDone() const {
    std::lock_guard lock(mutex_);
    return handshakeDone_;
}

Bytes LoopbackHost::viewerKey() const {
    std::lock_guard lock(mutex_);
    return viewerKey_;
}

}  // namespace kelpo::test
