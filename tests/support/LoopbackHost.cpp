#include "support/LoopbackHost.hpp"

namespace kelpo::test {

std::shared_ptr<const DeviceIdentity> makeIdentity() {
    return std::make_shared<const DeviceIdentity>(crypto::P256PrivateKey::generate(), crypto::P256PrivateKey::generate());
}

std::unique_ptr<LoopbackHost> LoopbackHost::start(const RelayEndpoint& relay, Options options) {
    std::unique_ptr<LoopbackHost> host(new LoopbackHost());
    host->options_ = std::move(options);
    host->identity_ = host->options_.identity ? host->options_.identity : makeIdentity();
    host->connection_ = Relay::connect(relay, *host->identity_, RelayRole::hostData, {});
    host->connection_->expect(RelayMessage::authOK, std::chrono::seconds(5));
    host->thread_ = std::thread([h = host.get()] { h->run(); });
    return host;
}

LoopbackHost::~LoopbackHost() {
    connection_->close();
    if (thread_.joinable()) thread_.join();
}

void LoopbackHost::run() {
    std::string reason;
    try {
        connection_->expect(RelayMessage::sessionReady);
        auto authorized = options_.isAuthorized ? options_.isAuthorized : [](ByteView) { return true; };
        auto [channel, viewerKey] = E2E::hostHandshake(*connection_, *identity_, authorized, options_.handshakeTimeout);
        {
            std::lock_guard lock(mutex_);
            handshakeDone_ = true;
            viewerKey_ = viewerKey;
        }
        changed_.notify_all();
        Reply reply = [channel = channel, connection = connection_](ByteView inner) {
            channel->sealAndEnqueue(*connection, inner);
        };
        OnMessage onMessage = options_.onMessage ? options_.onMessage : [](const Frame& inner, const Reply& r) {
            r(frameMessage(inner.type, inner.payload));
        };
        Deframer inner;
        for (;;) {
            Frame record = connection_->receive();
            if (record.type != E2E::sealed) throw DVError::unexpected(record.type);
            inner.push(channel->open(record.payload));
            while (auto frame = inner.next()) onMessage(*frame, reply);
        }
    } catch (const std::exception& e) {
        reason = e.what();
    }
    connection_->close();
    {
        std::lock_guard lock(mutex_);
        endReason_ = reason;
    }
    changed_.notify_all();
}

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
