#pragma once
// A host built from the library's host-side code, for pairing tests: it logs in to a relay with role
// hostControl and the features ask, announces its open invitations (127), and answers each invite
// request (128) by opening the proof and deciding (InviteDecision), keeping its invitation and
// authorized-viewer lists as the host application would. It replies to the relay by the loopback
// double's convention (InviteRelay::inviteReply) and follows an acceptance with a ping, reading the
// relay's pair outcome (126/120). One thread serves the connection; queries are safe from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/connection/FramedConnection.hpp"
#include "core/connection/Identity.hpp"
#include "core/connection/Relay.hpp"
#include "core/trust/AuthorizedViewer.hpp"
#include "core/trust/InviteDecision.hpp"
#include "core/trust/PairOutcome.hpp"
#include "core/trust/PairingLink.hpp"

namespace kelpo::test {

class InviteHost {
public:
    using Duration = std::chrono::steady_clock::duration;

    struct Options {
        std::string name = "Studio";
        /// Whether the host has a connection PIN (an invitation needs one).
        bool pinSet = true;
        /// Made fresh when empty.
        std::shared_ptr<const DeviceIdentity> identity = nullptr;
        /// Without a PIN, the host's owner allows each request that presents the code of an open
        /// invitation with a valid proof: the device is recorded as paired at the host, with no PIN.
        bool ownerAllows = false;
        /// Called on the serving thread with each device admitted, after it joined viewers().
        std::function<void(const AuthorizedViewer&)> onAccepted = nullptr;
        /// When set, a connection that ends is made anew after this pause (again after each failed
        /// login) until the host stops, and the open invitations are announced on it again.
        std::optional<Duration> retryAfter = std::nullopt;
    };

    /// Logs in to the relay, checks it supports invitations and starts serving. Throws when the
    /// login fails or the relay lacks the feature.
    static std::unique_ptr<InviteHost> start(const RelayEndpoint& relay, Options options);
    /// Closes the connection and joins the serving thread.
    ~InviteHost();

    /// Makes an invitation, announces the open ones, waits until the relay has them, and returns the
    /// pairing link that carries its code. Without `waitForRelay`, the host follows the announcement
    /// with a ping and waits for the relay's answer, which comes after the announcement is recorded
    /// (only while no acceptance awaits its outcome). Throws when the relay does not answer in time.
    PairingLink invite(std::function<bool(Duration)> waitForRelay = nullptr);

    const DeviceIdentity& identity() const { return *identity_; }
    Invitation::List invitations() const;
    AuthorizedViewer::List viewers() const;
    std::vector<InviteDecision> decisions() const;
    std::vector<PairOutcome> outcomes() const;
    /// Waits until `count` decisions, and the outcome of every acceptance among them, have come.
    bool waitForDecisions(size_t count, Duration timeout) const;

private:
    InviteHost(const RelayEndpoint& relay, Options options);
    void serve();
    /// Logs in again after the pause; null once the host is stopping.
    std::shared_ptr<FramedConnection> reconnect();
    std::shared_ptr<FramedConnection> connection() const;
    void handleRequest(const Bytes& payload, FramedConnection& connection);

    RelayEndpoint relay_;
    Options options_;
    std::shared_ptr<const DeviceIdentity> identity_;
    PendingPings pings_;
    std::stop_source stop_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<FramedConnection> connection_;
    bool stopping_ = false;
    Invitation::List invitations_;
    AuthorizedViewer::List viewers_;
    std::vector<InviteDecision> decisions_;
    std::vector<PairOutcome> outcomes_;
    std::optional<Bytes> awaitingOutcome_;
    size_t acceptances_ = 0;
    /// Pings the relay answered while no outcome was awaited.
    size_t echoes_ = 0;
    std::thread thread_;
};

}  // namespace kelpo::test
