#pragma once
// The optional direct UDP path beside the relay, found by hole punching. Each side opens an IPv4 UDP
// socket, gathers its candidate addresses (its interface addresses and its public address as the relay
// host's address service sees it), sends them with a fresh 32-byte secret in message 41, then probes
// the peer's candidates and answers the peer's probes until one authenticated datagram arrives.
//
// Probes and acknowledgements are 28 bytes: a 4-byte tag ("KPP?" or "KPP!"), an 8-byte nonce and the
// first 16 bytes of HMAC-SHA256 over the first 12 bytes, keyed with the receiving side's secret.
//
// Threading: every operation but close() blocks and is meant for a worker thread. close() may be called
// from any thread at any time: it wakes a running punch at once, and the socket descriptor is released
// only after the last operation still using it has returned.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/platform/Bytes.hpp"
#include "core/platform/Interfaces.hpp"

namespace kelpo {

class UdpSocket;

/// How a DirectPath is built. The defaults are the production values.
struct DirectPathOptions {
    /// Source of this machine's IPv4 addresses for the local candidates; unset: DirectPath::localAddresses().
    std::function<std::vector<std::string>()> localAddresses;
    /// UDP port of the relay host's reflexive-address service.
    uint16_t reflexivePort = 443;
    /// Local address the socket binds to (the port is always picked by the system).
    std::string bindAddress = "0.0.0.0";
    /// How long each of the three reflexive-address queries waits for its answer.
    std::chrono::milliseconds reflexiveWait{300};
    /// How long a successful punch keeps answering the peer's probes before it returns.
    std::chrono::milliseconds linger{1000};
};

class DirectPath final {
public:
    /// One address of a side: an IPv4 address in dotted decimal text and a UDP port.
    struct Candidate {
        std::string ip;
        uint16_t port = 0;

        /// "ip:port".
        std::string description() const;
        bool operator==(const Candidate&) const = default;
    };

    /// What a peer's message 41 carries.
    struct PeerMessage {
        Bytes secret;
        std::vector<Candidate> candidates;
    };

    static constexpr uint8_t candidatesMessage = 41;
    static constexpr int maxCandidates = 16;

    /// Opens and binds the socket, lists the local candidates and asks the relay host (UDP port 443)
    /// for this side's public address, which is appended last when new. Blocks up to about a second plus
    /// name resolution. Null when the socket cannot be opened or bound, or when `stop` is requested
    /// (which ends the name lookup or the reflexive wait at once); a failed reflexive query just leaves
    /// that candidate out.
    static std::shared_ptr<DirectPath> create(const std::string& relayHost);
    static std::shared_ptr<DirectPath> create(const std::string& relayHost, const DirectPathOptions& options,
                                              std::stop_token stop = {});

    /// Closes the path (see close()).
    ~DirectPath();
    DirectPath(const DirectPath&) = delete;
    DirectPath& operator=(const DirectPath&) = delete;

    /// The 32 random bytes this side sends in its message 41; never changes.
    const Bytes& secret() const { return secret_; }
    /// This side's candidates, in the order they were found; never changes.
    const std::vector<Candidate>& candidates() const { return candidates_; }

    /// The framed message 41: the secret, the count and the first 16 candidates.
    Bytes message() const;

    /// Reads a message-41 payload. Nothing when it is shorter than 33 bytes, counts more than 16
    /// candidates or ends inside one; candidates with a port below 1024, a first octet of 0 or above 223,
    /// or seen before are skipped. Pure.
    static std::optional<PeerMessage> parse(ByteView payload);

    /// Reads the relay host's answer to the reflexive-address query with the 12-byte `queryID`: 23 bytes,
    /// "KP1!", the id, family 4, the port and the IPv4 address. Nothing for any other datagram. Pure.
    static std::optional<Candidate> reflexiveAnswer(ByteView answer, ByteView queryID);

    /// Probes the first 16 peer candidates every 0.25 s (tagged with `peerSecret`) and answers the peer's
    /// probes until the first datagram tagged with this side's secret arrives or `timeout` passes. On
    /// success it keeps answering probes for the linger time, then returns the sender of that first
    /// datagram. Nothing on time-out, when the path is closed, or when close() or `stop` ends the wait
    /// (a stop ends this punch alone and leaves the path open). Blocks; one punch at a time.
    std::optional<Candidate> punch(ByteView peerSecret, const std::vector<Candidate>& peerCandidates,
                                   std::chrono::steady_clock::duration timeout, std::stop_token stop = {});

    /// Marks the path closed and wakes a running punch; later calls do nothing. The descriptor is released
    /// once no operation uses it any more. Safe from any thread; takes only the path's own lock.
    void close();

    /// This machine's usable IPv4 addresses: up, non-loopback interfaces, link-local (169.254.*) and
    /// repeated addresses left out, in the system's order. Blocks briefly.
    static std::vector<std::string> localAddresses();
    /// The same choice made from a given interface list. Pure.
    static std::vector<std::string> localAddresses(const std::vector<InterfaceAddress>& interfaces);

private:
    DirectPath(Bytes secret, std::shared_ptr<UdpSocket> socket, std::chrono::milliseconds linger);

    /// The socket for one operation, or null once closed. The caller's copy keeps the descriptor open.
    std::shared_ptr<UdpSocket> acquire() const;

    const Bytes secret_;
    std::vector<Candidate> candidates_;
    const std::chrono::milliseconds linger_;

    mutable std::mutex lock_;
    bool closed_ = false;             // guarded by lock_
    std::shared_ptr<UdpSocket> socket_;  // guarded by lock_; null once closed
};

}  // namespace kelpo
