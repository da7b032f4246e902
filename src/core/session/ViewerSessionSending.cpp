// Everything a session sends after the first two records of a connection, and the direct-path probe.
#include "core/connection/E2E.hpp"
#include "core/connection/FramedConnection.hpp"
#include "core/media/AudioMessage.hpp"
#include "core/session/ViewerSession.hpp"
#include "core/session/ViewerSessionAttempt.hpp"
#include "core/trust/ConnectionPIN.hpp"

namespace kelpo {

// Queues a message and seals it later, on the channel that is current when the queue reaches it.
// With a non-null attempt the message goes out only if that channel is still the current one; with
// null any current channel will do. Without a connection the message is dropped and the caller is
// not told.
void ViewerSession::sendInner(Bytes message, std::shared_ptr<SecureChannel> attempt) {
    // Read here because the message is moved into the task below.
    auto size = static_cast<int64_t>(message.size());
    unsealedBytes_->fetch_add(size);
    // The weak pointer keeps queued messages from prolonging the session's life. The counter is
    // captured separately, so it can be lowered even when the session is gone.
    sendQueue_.async([weak = weak_from_this(), message = std::move(message), attempt = std::move(attempt),
                      unsealed = unsealedBytes_, size] {
        // Created before the first early return, so the bytes are subtracted whether the message
        // is sealed, dropped or fails.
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
        // Keeps a message made for one attempt, such as its direct-path candidates, off the
        // channel of a later one.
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
        // The choice is stored as well as sent, since sendInner drops the message when there is no
        // connection.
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
        // Cleared before the answer is queued. Clearing it afterwards could wipe out the value
        // that handlePINResult sets from a quick reply.
        pinWaiting_ = false;
    }
    sendInner(ConnectionPIN::encodeAnswer(pin));
}

// Reads channel_ without locking, so the caller must hold lock_. A null attempt is not current,
// because channel_ must be set too.
bool ViewerSession::isCurrent(const std::shared_ptr<SecureChannel>& attempt) const {
    return !stopped_->load() && channel_ && channel_ == attempt;
}

void ViewerSession::startDirectProbe(Attempt& attempt, const std::string& relayHost) {
    // The attempt joins this thread before the loop lets the session go, so `this` stays valid.
    attempt.probes.emplace_back([this, relayHost, channel = attempt.channel](std::stop_token stop) {
        // Runs without lock_, so the session stays usable while the path is being made.
        auto path = DirectPath::create(relayHost, options_.directPath, stop);
        if (!path) return;
        std::optional<Bytes> pending;
        {
            std::lock_guard guard(lock_);
            // A path found for an ended attempt, or after stop(), is dropped (and closed with it).
            if (stop.stop_requested() || !isCurrent(channel)) return;
            if (direct_) direct_->close();
            direct_ = path;
            pending = std::move(pendingPeerCandidates_);
            // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
            pendingPeerCandidates_.reset();
        }
        sendInner(path->message(), channel);
        if (pending) punch(path, *pending, channel, stop);
    });
}

// Takes the first candidates message and ignores repeats. If the path exists, a punch starts here;
// if not, the payload is left for startDirectProbe. Both sides check and store under the same
// lock_, so whichever comes second does the punching.
void ViewerSession::peerCandidates(Attempt& attempt, ByteView payload) {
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
    // The payload is copied because the view may end before the thread has used it. A thread of
    // its own keeps the punch's wait out of message handling.
    attempt.probes.emplace_back([this, path, channel = attempt.channel,
                                 payload = Bytes(payload.begin(), payload.end())](std::stop_token stop) {
        punch(path, payload, channel, stop);
    });
}

void ViewerSession::punch(const std::shared_ptr<DirectPath>& path, const Bytes& payload,
                          const std::shared_ptr<SecureChannel>& attempt, std::stop_token stop) {
    auto peer = DirectPath::parse(payload);
    if (!peer) return;
    auto answer = path->punch(peer->secret, peer->candidates, options_.punchTimeout, stop);
    {
        std::lock_guard guard(lock_);
        // The attempt may have ended during the punch, and its result must not be reported for a
        // newer one.
        if (!isCurrent(attempt)) return;
    }
    post(SessionEvent::Direct{answer});
}

}  // namespace kelpo
