#pragma once
// The relay's side of email approval for the loopback relay double, installed with onRole:
// - a host (role hostControl) gets authOK (102); its email-approval state (129) is recorded and its
//   pings (120) are echoed;
// - a viewer (role emailApproval) names the host and carries the document in its login data: when that
//   host is connected with email approval on, the relay sends the viewer the host card (131: the host's
//   signing key from its login, the agreement key and signature of its state), waits for the proof
//   (132) and hands the host the request (130: a fresh id, the viewer's login signing key, the document,
//   the proof); otherwise it answers the viewer with 103;
// - the host replies by the doubles' convention (InviteRelay::inviteReply: request id, status byte,
//   reason), which the relay turns into the pair result (114) for the viewer.
// Safe from the relay's connection threads; the queries are safe from the test's thread.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "support/LoopbackRelay.hpp"

namespace kelpo::test {

class EmailRelay : public std::enable_shared_from_this<EmailRelay> {
public:
    using Duration = std::chrono::steady_clock::duration;

    /// Installs the handlers of roles hostControl and emailApproval on `relay`.
    static std::shared_ptr<EmailRelay> install(LoopbackRelay& relay);

    /// The card a viewer receives for a host with this signing key and email-approval state payload;
    /// empty when the state is off or too short.
    static Bytes card(ByteView hostSigningKey, ByteView statePayload);

    /// Waits until the host with this fingerprint has sent `count` state payloads in all.
    bool waitForStates(ByteView hostFingerprint, size_t count, Duration timeout) const;
    /// Requests (130) handed to hosts so far.
    size_t requestsForwarded() const;

private:
    struct Host {
        std::shared_ptr<FramedConnection> connection;
        Bytes signingKey;
        Bytes state;
        size_t states = 0;
    };

    void serveHost(RelayClient& client);
    void serveViewer(RelayClient& client, Duration waitLimit);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<Bytes, Host> hosts_;
    /// Request id to the waiting viewer.
    std::map<Bytes, std::shared_ptr<FramedConnection>> pending_;
    size_t forwarded_ = 0;
};

}  // namespace kelpo::test
