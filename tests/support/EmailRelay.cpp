/*
 * Carries an approval between a viewer's connection and a host's. serveHost() keeps the host's
 * latest state in hosts_; serveViewer() builds the card from it, collects the proof, files the
 * viewer in pending_ under a new request id and returns. The verdict reaches the viewer later,
 * from the host's serveHost() loop, which looks the id up. mutex_ guards the shared maps and is
 * released before anything is sent.
 */
#include "support/EmailRelay.hpp"

#include "core/account/EmailApprovalRequest.hpp"
#include "core/platform/Crypto.hpp"
#include "support/InviteRelay.hpp"

namespace kelpo::test {

namespace {
constexpr size_t keyLength = 65;
// A state payload is a flag byte, the 65-byte key, four bytes that the card leaves out, then the
// signature, which so starts at byte 1 + 65 + 4 = 70.
constexpr size_t signatureOffset = 1 + keyLength + 4;
}  // namespace

std::shared_ptr<EmailRelay> EmailRelay::install(LoopbackRelay& relay) {
    auto state = std::shared_ptr<EmailRelay>(new EmailRelay());
    // The handlers hold a weak pointer, so the relay does not keep this object alive; once it is
    // gone they do nothing.
    std::weak_ptr<EmailRelay> weak = state;
    relay.onRole(RelayRole::hostControl, [weak](LoopbackRelay&, RelayClient& client) {
        if (auto self = weak.lock()) self->serveHost(client);
    });
    relay.onRole(RelayRole::emailApproval, [weak](LoopbackRelay&, RelayClient& client) {
        if (auto self = weak.lock()) self->serveViewer(client, std::chrono::seconds(5));
    });
    return state;
}

Bytes EmailRelay::card(ByteView hostSigningKey, ByteView statePayload) {
    // A payload of 70 bytes or fewer has no signature byte, and a first byte other than 1 counts
    // as off. The empty card makes serveViewer() turn the viewer away.
    if (statePayload.size() <= signatureOffset || statePayload[0] != 0x01) return {};
    Bytes card(hostSigningKey.begin(), hostSigningKey.end());
    card.insert(card.end(), statePayload.begin() + 1, statePayload.begin() + 1 + keyLength);
    card.insert(card.end(), statePayload.begin() + signatureOffset, statePayload.end());
    return card;
}

// The count runs on across logins, since serveHost() clears the state but not the count: a host
// that announced once, restarted and announced again satisfies a count of 2.
bool EmailRelay::waitForStates(ByteView hostFingerprint, size_t count, Duration timeout) const {
    Bytes key(hostFingerprint.begin(), hostFingerprint.end());
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        auto found = hosts_.find(key);
        return found != hosts_.end() && found->second.states >= count;
    });
}

size_t EmailRelay::requestsForwarded() const {
    std::lock_guard lock(mutex_);
    return forwarded_;
}

void EmailRelay::serveHost(RelayClient& client) {
    auto& connection = client.connection;
    connection->send(frameMessage(RelayMessage::authOK, {}));
    Bytes fingerprint = client.login.fingerprint();
    {
        std::lock_guard lock(mutex_);
        auto& host = hosts_[fingerprint];
        host.connection = connection;
        host.signingKey = client.login.signingKey;
        // A state from an earlier login must not yield a card; viewers are refused until this
        // login has announced its own.
        host.state.clear();
    }
    try {
        for (;;) {
            Frame frame = connection->receive();
            if (frame.type == RelayMessage::emailApproval) {
                std::lock_guard lock(mutex_);
                auto& host = hosts_[fingerprint];
                host.state = std::move(frame.payload);
                ++host.states;
                changed_.notify_all();
            } else if (frame.type == RelayMessage::ping) {
                connection->send(frameMessage(RelayMessage::ping, {}));
            } else if (frame.type == InviteRelay::inviteReply && frame.payload.size() >= 17) {
                Bytes id(frame.payload.begin(), frame.payload.begin() + 16);
                std::shared_ptr<FramedConnection> viewer;
                {
                    std::lock_guard lock(mutex_);
                    auto found = pending_.find(id);
                    // The entry is erased on first use, so a second reply with the same id, or one
                    // with an unknown id, is skipped.
                    if (found == pending_.end()) continue;
                    viewer = found->second;
                    pending_.erase(found);
                }
                // The viewer may have left by now; its failed send must not end the host's loop.
                try {
                    viewer->send(frameMessage(RelayMessage::pairResult, Bytes{frame.payload[16] == 1 ? uint8_t(1) : uint8_t(0)}));
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    auto found = hosts_.find(fingerprint);
    // The same host may have logged in again meanwhile. Comparing connections keeps this older
    // loop from clearing the newer one.
    if (found != hosts_.end() && found->second.connection == connection) found->second.connection.reset();
}

void EmailRelay::serveViewer(RelayClient& client, Duration waitLimit) {
    auto& viewer = client.connection;
    const Bytes& extra = client.login.extra;
    if (extra.size() < 32) {
        viewer->send(frameMessage(RelayMessage::error, bytesOf("bad approval data")));
        return;
    }
    Bytes fingerprint(extra.begin(), extra.begin() + 32);
    std::shared_ptr<FramedConnection> host;
    Bytes card;
    {
        // Connection and card are copied under the lock, so the wait for the proof below does not
        // block other connections.
        std::lock_guard lock(mutex_);
        auto found = hosts_.find(fingerprint);
        if (found != hosts_.end() && found->second.connection) {
            host = found->second.connection;
            card = EmailRelay::card(found->second.signingKey, found->second.state);
        }
    }
    if (!host || card.empty()) {
        viewer->send(frameMessage(RelayMessage::error, bytesOf("this computer does not accept email approval now")));
        return;
    }
    viewer->send(frameMessage(RelayMessage::hostCard, card));
    Frame proof = viewer->receive(waitLimit);
    if (proof.type != RelayMessage::emailApprovalProof) {
        viewer->close();
        return;
    }
    EmailApprovalRequest request{randomBytes(16), client.login.signingKey,
                                 stringOf(ByteView(extra).subspan(32)), std::move(proof.payload)};
    {
        // Filed before the request goes out, because the host's answer can arrive on another
        // thread at once.
        std::lock_guard lock(mutex_);
        pending_[request.id] = viewer;
        ++forwarded_;
    }
    host->send(frameMessage(RelayMessage::emailApprovalRequest, request.payload()));
}

}  // namespace kelpo::test
