/*
 * Logs in on the caller's thread, then leaves reading to one serving thread while test threads
 * announce invitations and take snapshots. A request goes from serve to handleRequest, which opens
 * the proof, decides, updates both lists and replies; after an acceptance, serve looks for the
 * pair outcome instead of counting ping echoes. The lists, counters and current connection sit
 * behind mutex_, and changed_ wakes the waiting methods. Sends and receives happen without that
 * lock, on a copied connection pointer, so a blocked one does not stall the queries.
 */
#include "support/InviteHost.hpp"

#include <stdexcept>

#include "core/connection/PairingProof.hpp"
#include "core/platform/Crypto.hpp"
#include "core/trust/RelayFeatures.hpp"
#include "support/InviteRelay.hpp"

namespace kelpo::test {

InviteHost::InviteHost(const RelayEndpoint& relay, Options options)
    : relay_(relay),
      options_(std::move(options)),
      identity_(options_.identity ? options_.identity
                                  : std::make_shared<DeviceIdentity>(crypto::P256PrivateKey::generate(),
                                                                     crypto::P256PrivateKey::generate())) {}

std::unique_ptr<InviteHost> InviteHost::start(const RelayEndpoint& relay, Options options) {
    std::unique_ptr<InviteHost> host(new InviteHost(relay, std::move(options)));
    host->connection_ = Relay::connect(relay, *host->identity_, RelayRole::hostControl, RelayFeatures::ask());
    Bytes authOK = host->connection_->expect(RelayMessage::authOK, std::chrono::seconds(5));
    if (!RelayFeatures::supportsInvitations(authOK)) {
        host->connection_->close();
        throw std::runtime_error("relay without invitations");
    }
    host->thread_ = std::thread([h = host.get()] { h->serve(); });
    return host;
}

// The order matters: stopping_ is set under the lock before the notify, so the pause in reconnect
// cannot miss it; the stop request reaches a login in progress; closing the connection gets serve
// out of its receive; the join comes last. reconnect checks stopping_ under the same lock when it
// stores a new connection, so either that connection is seen here and closed, or reconnect closes
// it itself.
InviteHost::~InviteHost() {
    std::shared_ptr<FramedConnection> connection;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        connection = connection_;
    }
    changed_.notify_all();
    stop_.request_stop();
    if (connection) connection->close();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<FramedConnection> InviteHost::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

PairingLink InviteHost::invite(std::function<bool(Duration)> waitForRelay) {
    auto [invitation, code] = Invitation::make(std::chrono::system_clock::now(), randomBytes(16));
    Bytes payload;
    {
        // The payload is built from the whole list, not just the new invitation, because the relay
        // double replaces what it had recorded with each announcement.
        std::lock_guard lock(mutex_);
        invitations_.push_back(invitation);
        payload = Invitation::relayPayload(invitations_, std::chrono::system_clock::now());
    }
    if (!waitForRelay) {
        // Runs after the announcement is sent; the relay double handles a connection's frames in
        // order, so its echo follows the recording. The count is read before the ping leaves, so a
        // quick answer is not missed: with echoes_ at 3, the wait ends once it reaches 4.
        waitForRelay = [this](Duration timeout) {
            size_t before = 0;
            {
                std::lock_guard lock(mutex_);
                before = echoes_;
            }
            connection()->send(frameMessage(RelayMessage::ping, {}));
            std::unique_lock lock(mutex_);
            return changed_.wait_for(lock, timeout, [&] { return echoes_ > before; });
        };
    }
    connection()->send(frameMessage(RelayMessage::invites, payload));
    if (!waitForRelay(std::chrono::seconds(5))) throw std::runtime_error("relay did not record the invitation");
    return PairingLink{relay_, identity_->fingerprint(), identity_->agreementPublicKey(), code, options_.name};
}

Invitation::List InviteHost::invitations() const {
    std::lock_guard lock(mutex_);
    return invitations_;
}

AuthorizedViewer::List InviteHost::viewers() const {
    std::lock_guard lock(mutex_);
    return viewers_;
}

std::vector<InviteDecision> InviteHost::decisions() const {
    std::lock_guard lock(mutex_);
    return decisions_;
}

std::vector<PairOutcome> InviteHost::outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
}

// handleRequest stores a decision and counts its acceptance under one lock, so both conditions see
// the same state. With three decisions of which two accept, waiting for three also needs two
// outcomes.
bool InviteHost::waitForDecisions(size_t count, Duration timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return decisions_.size() >= count && outcomes_.size() >= acceptances_; });
}

void InviteHost::serve() {
    // A failing connection throws out of the inner loop and is swallowed; retryAfter then decides
    // between a new login and the end of the thread. A null from reconnect, given when the host
    // stops, ends the loop too.
    for (auto connection = this->connection(); connection;
         connection = options_.retryAfter ? reconnect() : nullptr) {
        try {
            for (;;) {
                Frame frame = connection->receive();
                if (frame.type == RelayMessage::inviteRequest) {
                    handleRequest(frame.payload, *connection);
                    continue;
                }
                std::lock_guard lock(mutex_);
                if (!awaitingOutcome_) {
                    if (frame.type == RelayMessage::ping) {
                        ++echoes_;
                        changed_.notify_all();
                    }
                    continue;
                }
                // An empty result means the frame did not settle the request, so the id stays and
                // the next frame is tried. pings_ needs no lock because the serving thread alone
                // uses it.
                auto outcome = PairOutcome::read(frame.type, frame.payload, *awaitingOutcome_, pings_);
                if (outcome) {
                    outcomes_.push_back(*outcome);
                    awaitingOutcome_.reset();
                    changed_.notify_all();
                }
            }
        } catch (const std::exception&) {
        }
    }
}

std::shared_ptr<FramedConnection> InviteHost::reconnect() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, *options_.retryAfter, [&] { return stopping_; })) return nullptr;
        }
        try {
            auto next = Relay::connect(relay_, *identity_, RelayRole::hostControl, RelayFeatures::ask(), {}, stop_.get_token());
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    next->close();
                    return nullptr;
                }
                // Stored before the wait for authOK, so the destructor can close this connection
                // while the login is still unanswered.
                connection_ = next;
            }
            if (!RelayFeatures::supportsInvitations(next->expect(RelayMessage::authOK, std::chrono::seconds(5)))) {
                next->close();
                continue;
            }
            // The relay has forgotten what it was told on the old connection.
            Bytes payload;
            {
                std::lock_guard lock(mutex_);
                payload = Invitation::relayPayload(invitations_, std::chrono::system_clock::now());
            }
            if (!payload.empty()) next->send(frameMessage(RelayMessage::invites, payload));
            return next;
        } catch (const std::exception&) {
        }
    }
}

void InviteHost::handleRequest(const Bytes& payload, FramedConnection& connection) {
    InviteRequest request;
    try {
        request = InviteRequest::decode(payload);
    } catch (const ProtocolError&) {
        return;
    }
    std::optional<OpenedProof> opened;
    // A proof that does not open leaves opened empty; the request still goes through decide, so it
    // gets a recorded decision and a reply.
    try {
        auto proof = PairingProof::open(request.proof, request.agreementKey, *identity_, identity_->fingerprint());
        opened = OpenedProof{proof.code, proof.signingKey, proof.name};
    } catch (const std::exception&) {
    }
    Bytes reply = request.id;
    std::optional<AuthorizedViewer> admitted;
    {
        std::lock_guard lock(mutex_);
        // Without a PIN, an owner who allows the pairing stands in for the PIN an invitation needs.
        auto decision = InviteDecision::decide(opened, request.signingKey, invitations_,
                                               std::chrono::system_clock::now(), options_.pinSet || options_.ownerAllows);
        if (decision.consumed()) invitations_ = Invitation::removing(invitations_, *decision.consumed());
        bool accepted = decision.kind == InviteDecision::Kind::accept;
        if (accepted) {
            Bytes fingerprint = crypto::sha256(request.signingKey);
            admitted = options_.pinSet ? AuthorizedViewer::invitedName(decision.text, request.agreementKey, fingerprint)
                                       : AuthorizedViewer(decision.text, request.agreementKey, fingerprint);
            viewers_ = AuthorizedViewer::adding(*admitted, viewers_);
            awaitingOutcome_ = request.id;
            ++acceptances_;
        }
        // The status byte follows the id, then the reason, which is empty for an acceptance: a
        // 16-byte id gives 17 bytes, the least the relay double takes.
        reply.push_back(accepted ? 1 : 0);
        Bytes reason = bytesOf(accepted ? std::string() : decision.text);
        reply.insert(reply.end(), reason.begin(), reason.end());
        decisions_.push_back(std::move(decision));
    }
    // Called without the lock, so the callback may call viewers() itself, and before the reply, so
    // it has finished when the viewer learns of the acceptance.
    if (admitted && options_.onAccepted) options_.onAccepted(*admitted);
    connection.send(frameMessage(InviteRelay::inviteReply, reply));
    // Index 16 is the status byte behind the 16-byte id. The ping is noted in pings_ before it is
    // sent, ready for serve to read the answer.
    if (reply[16] == 1) {
        pings_.sent();
        connection.send(frameMessage(RelayMessage::ping, {}));
    }
    changed_.notify_all();
}

}  // namespace kelpo::test
