#pragma once
// The relay's side of invitations for the loopback relay double, installed with onRole:
// - a host (role hostControl) whose login extra data is the features ask gets authOK (102) carrying the
//   flags; its invitation announcements (127) are recorded; its pings (120) are echoed;
// - a pairing viewer (role pairViewer) names a host and presents a relay token: when the host is
//   connected and announced SHA-256 of that token, the relay forwards an invite request (128) to the
//   host, else it answers the viewer with 103;
// - the double's own convention for the host's reply: message 113 carrying the request id (16 bytes),
//   a status byte (1 accepted) and a UTF-8 reason. The relay turns it into the pair result 114 for the
//   viewer and, for an acceptance, answers the host with the pair outcome 126 (request id, status 1).
// Safe from the relay's connection threads; the queries are safe from the test's thread.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "support/LoopbackRelay.hpp"

namespace kelpo::test {

class InviteRelay : public std::enable_shared_from_this<InviteRelay> {
public:
    using Duration = std::chrono::steady_clock::duration;

    /// The host's reply to an invite request, by the double's convention.
    static constexpr uint8_t inviteReply = 113;

    struct Announcement {
        Bytes tokenHash;
        uint32_t secondsLeft = 0;
        bool operator==(const Announcement&) const = default;
    };

    /// Installs the handlers of roles hostControl and pairViewer on `relay`; the flags go into authOK.
    static std::shared_ptr<InviteRelay> install(LoopbackRelay& relay, uint32_t flags);

    /// The latest announcement of the host with this fingerprint (empty when none came).
    std::vector<Announcement> announced(ByteView hostFingerprint) const;
    /// Waits until that host has sent `count` announcements in all.
    bool waitForAnnouncements(ByteView hostFingerprint, size_t count, Duration timeout) const;
    /// Whether the host with this fingerprint holds a control connection (role hostControl) now.
    bool isConnected(ByteView hostFingerprint) const;

private:
    struct Host {
        std::shared_ptr<FramedConnection> connection;
        std::vector<Announcement> announced;
        size_t announcements = 0;
    };

    void serveHost(RelayClient& client);
    void servePairViewer(RelayClient& client);

    uint32_t flags_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<Bytes, Host> hosts_;
    /// Request id to the waiting viewer.
    std::map<Bytes, std::shared_ptr<FramedConnection>> pending_;
};

}  // namespace kelpo::test
