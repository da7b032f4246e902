// Everything a session sends after the first two records of a connection, and the direct-path probe.
#include <thread>

#include "core/connection/E2E.hpp"
#include "core/connection/FramedConnection.hpp"
#include "core/media/AudioMessage.hpp"
#include "core/session/ViewerSession.hpp"
#include "core/trust/ConnectionPIN.hpp"

namespace kelpo {

void ViewerSession::sendInner(Bytes message, std::shared_ptr<SecureChannel> attempt) {
    auto size = static_cast<int64_t>(message.size());
    unsealedBytes_->fetch_add(size);
    sendQueue_.async([weak = weak_from_this(), message = std::move(message), attempt = std::move(attempt),
                      unsealed = unsealedBytes_, size] {
        struct Release {
            std::atomic<int64_t>& counter;
            int64_t size;
            ~Release() { counter.fetch_sub(size); }
        } release{*unsealed, size};
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<FramedConnection> connection;
        std::shared_ptr<SecureChannel> channel;
        {
            std::lock_guard guard(self->lock_);
            connection = self->connection_;
            channel = self->channel_;
        }
        if (!connection || !channel) return;
        if (attempt && attempt != channel) return;
        try {
            channel->sealAndEnqueue(*connection, message);
        } catch (const std::exception&) {
            // A message that cannot be sealed is dropped.
        }
    });
}

void ViewerSession::send(const InputEvent& event) { sendInner(event.encoded()); }

void ViewerSession::sendClipboard(const std::string& text) {
    if (auto message = ClipboardMessage::encode(text)) sendInner(std::move(*message));
}

void ViewerSession::setAudio(bool on) {
    {
        std::lock_guard guard(lock_);
        audioOn_ = on;
    }
    const uint8_t byte = on ? 1 : 0;
    sendInner(frameMessage(AudioMessage::enable, ByteView(&byte, 1)));
}

void ViewerSession::claim() { sendInner(frameMessage(static_cast<uint8_t>(MessageType::claim), ByteView{})); }

void ViewerSession::sendPIN(const std::string& pin) {
    {
        std::lock_guard guard(lock_);
        pinWaiting_ = false;
    }
    sendInner(ConnectionPIN::encodeAnswer(pin));
}

void ViewerSession::startDirectProbe(const std::string& relayHost, std::shared_ptr<SecureChannel> attempt) {
    std::thread([weak = weak_from_this(), relayHost, attempt = std::move(attempt)] {
        auto self = weak.lock();
        if (!self) return;
        auto options = self->options_.directPath;
        // Creating the path blocks while it learns the reflexive address; hold the session weakly meanwhile.
        self.reset();
        auto path = DirectPath::create(relayHost, options);
        self = weak.lock();
        if (!path || !self) return;
        std::optional<Bytes> pending;
        {
            std::lock_guard guard(self->lock_);
            if (self->direct_) self->direct_->close();
            self->direct_ = path;
            pending = std::move(self->pendingPeerCandidates_);
            self->pendingPeerCandidates_.reset();
        }
        self->sendInner(path->message(), attempt);
        if (pending) self->punch(path, *pending);
    }).detach();
}

void ViewerSession::peerCandidates(ByteView payload) {
    std::shared_ptr<DirectPath> path;
    {
        std::lock_guard guard(lock_);
        if (peerCandidatesTaken_) return;
        peerCandidatesTaken_ = true;
        if (!direct_) {
            pendingPeerCandidates_ = Bytes(payload.begin(), payload.end());
            return;
        }
        path = direct_;
    }
    std::thread([weak = weak_from_this(), path, payload = Bytes(payload.begin(), payload.end())] {
        if (auto self = weak.lock()) self->punch(path, payload);
    }).detach();
}

void ViewerSession::punch(const std::shared_ptr<DirectPath>& path, const Bytes& payload) {
    auto peer = DirectPath::parse(payload);
    if (!peer) return;
    auto answer = path->punch(peer->secret, peer->candidates, options_.punchTimeout);
    post(SessionEvent::Direct{answer});
}

}  // namespace kelpo
