/*
 * Matches pairing viewers to hosts by fingerprint and token hash, and carries one request and its
 * reply between their two connections. serveHost stays in a loop for the life of a host's
 * connection, while servePairViewer handles one request and returns, leaving the viewer's
 * connection in pending_ under a random id. The host's reply brings that id back, and serveHost
 * uses it to find the viewer and send the result. hosts_ and pending_ are shared by the connection
 * threads under mutex_; messages are sent after the lock is released.
 */
#include "support/InviteRelay.hpp"

#include <algorithm>

#include "core/platform/Crypto.hpp"
#include "core/trust/RelayFeatures.hpp"

namespace kelpo::test {

std::shared_ptr<InviteRelay> InviteRelay::install(LoopbackRelay& relay, uint32_t flags) {
    auto state = std::shared_ptr<InviteRelay>(new InviteRelay());
    state->flags_ = flags;
    // The handlers hold a weak pointer, so the relay does not keep this state alive. The caller
    // must keep the returned pointer: once it is gone, both roles are accepted but nothing is
    // served.
    std::weak_ptr<InviteRelay> weak = state;
    relay.onRole(RelayRole::hostControl, [weak](LoopbackRelay&, RelayClient& client) {
        if (auto self = weak.lock()) self->serveHost(client);
    });
    relay.onRole(RelayRole::pairViewer, [weak](LoopbackRelay&, RelayClient& client) {
        if (auto self = weak.lock()) self->servePairViewer(client);
    });
    return state;
}

std::vector<InviteRelay::Announcement> InviteRelay::announced(ByteView hostFingerprint) const {
    std::lock_guard lock(mutex_);
    auto found = hosts_.find(Bytes(hostFingerprint.begin(), hostFingerprint.end()));
    return found == hosts_.end() ? std::vector<Announcement>{} : found->second.announced;
}

bool InviteRelay::waitForAnnouncements(ByteView hostFingerprint, size_t count, Duration timeout) const {
    Bytes key(hostFingerprint.begin(), hostFingerprint.end());
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        auto found = hosts_.find(key);
        return found != hosts_.end() && found->second.announcements >= count;
    });
}

bool InviteRelay::isConnected(ByteView hostFingerprint) const {
    std::lock_guard lock(mutex_);
    auto found = hosts_.find(Bytes(hostFingerprint.begin(), hostFingerprint.end()));
    return found != hosts_.end() && found->second.connection != nullptr;
}

void InviteRelay::serveHost(RelayClient& client) {
    auto& connection = client.connection;
    ByteWriter flags;
    if (client.login.extra == RelayFeatures::ask()) flags.u32(flags_);
    connection->send(frameMessage(RelayMessage::authOK, flags.data));
    Bytes fingerprint = client.login.fingerprint();
    {
        std::lock_guard lock(mutex_);
        hosts_[fingerprint].connection = connection;
    }
    try {
        for (;;) {
            Frame frame = connection->receive();
            if (frame.type == RelayMessage::invites) {
                std::vector<Announcement> list;
                // An entry is a 32-byte hash and a 4-byte count of seconds. A tail shorter than 36
                // bytes is ignored: 80 bytes give entries at 0 and 36, and the last 8 are skipped.
                for (size_t at = 0; at + 36 <= frame.payload.size(); at += 36) {
                    ByteReader reader(ByteView(frame.payload).subspan(at, 36));
                    Announcement a;
                    a.tokenHash = reader.take(32);
                    a.secondsLeft = reader.u32();
                    list.push_back(std::move(a));
                }
                std::lock_guard lock(mutex_);
                auto& host = hosts_[fingerprint];
                host.announced = std::move(list);
                ++host.announcements;
                changed_.notify_all();
            } else if (frame.type == RelayMessage::ping) {
                connection->send(frameMessage(RelayMessage::ping, {}));
            } else if (frame.type == inviteReply && frame.payload.size() >= 17) {
                Bytes id(frame.payload.begin(), frame.payload.begin() + 16);
                bool accepted = frame.payload[16] == 1;
                std::shared_ptr<FramedConnection> viewer;
                {
                    // Taking the viewer out under the lock makes a reply count once; a second
                    // reply with the same id, or one with an unknown id, finds nothing and is
                    // skipped.
                    std::lock_guard lock(mutex_);
                    auto found = pending_.find(id);
                    if (found != pending_.end()) {
                        viewer = found->second;
                        pending_.erase(found);
                    }
                }
                if (!viewer) continue;
                try {
                    viewer->send(frameMessage(RelayMessage::pairResult, Bytes{static_cast<uint8_t>(accepted ? 1 : 0)}));
                } catch (const std::exception&) {
                }
                // Sent even when the viewer could not be reached, since that failure is swallowed
                // above. A refusal gets no outcome, and InviteHost waits for none.
                if (accepted) {
                    Bytes outcome = id;
                    outcome.push_back(1);
                    connection->send(frameMessage(RelayMessage::pairOutcome, outcome));
                }
            }
        }
    } catch (const std::exception&) {
    }
    std::lock_guard lock(mutex_);
    auto found = hosts_.find(fingerprint);
    // The host may have logged in again before this loop ended; comparing the pointers keeps the
    // old connection's end from clearing the new one.
    if (found != hosts_.end() && found->second.connection == connection) found->second.connection.reset();
}

void InviteRelay::servePairViewer(RelayClient& client) {
    auto& viewer = client.connection;
    const Bytes& extra = client.login.extra;
    // The fixed part is 129 bytes: host fingerprint at 0, token at 32, agreement key at 64. The
    // proof is whatever follows from 129 on and may be empty here.
    if (extra.size() < 32 + 32 + 65) {
        viewer->send(frameMessage(RelayMessage::error, bytesOf("bad pairing data")));
        return;
    }
    Bytes fingerprint(extra.begin(), extra.begin() + 32);
    Bytes tokenHash = crypto::sha256(ByteView(extra).subspan(32, 32));
    Bytes agreementKey(extra.begin() + 64, extra.begin() + 129);
    Bytes proof(extra.begin() + 129, extra.end());

    std::shared_ptr<FramedConnection> host;
    Bytes id = randomBytes(16);
    {
        std::lock_guard lock(mutex_);
        auto found = hosts_.find(fingerprint);
        if (found != hosts_.end() && found->second.connection) {
            const auto& list = found->second.announced;
            bool announced = std::any_of(list.begin(), list.end(),
                                         [&](const Announcement& a) { return a.tokenHash == tokenHash; });
            if (announced) {
                host = found->second.connection;
                // Registered before the request is sent, so even an immediate reply from the host
                // finds its viewer.
                pending_[id] = viewer;
            }
        }
    }
    // An unknown host, one without a connection and a token that was not announced all get this
    // same answer.
    if (!host) {
        viewer->send(frameMessage(RelayMessage::error, bytesOf("no such invitation")));
        return;
    }
    ByteWriter request;
    // The signing key comes from the viewer's login, not from the pairing data, and the token is
    // not passed on to the host.
    request.bytes(id).bytes(client.login.signingKey).bytes(agreementKey).bytes(proof);
    host->send(frameMessage(RelayMessage::inviteRequest, request.data));
}

}  // namespace kelpo::test
