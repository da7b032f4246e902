#pragma once
// A host built from the library's host-side email-approval code, for tests: its identity, its used
// approvals and its authorized viewers live in one folder, so a host started again on the same folder
// is the same computer with the same lists. It logs in to the relay with role hostControl, announces
// its email-approval state (129) from its approval window, and answers each request (130) with
// EmailApprovalDecision::admit, one at a time, replying by the doubles' convention
// (InviteRelay::inviteReply). One thread serves the connection; queries are safe from any thread.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/account/EmailApprovalDecision.hpp"
#include "core/account/EmailApprovalWindow.hpp"
#include "core/connection/FramedConnection.hpp"
#include "core/connection/Identity.hpp"
#include "core/connection/Relay.hpp"

namespace kelpo::test {

class EmailHost {
public:
    using Duration = std::chrono::steady_clock::duration;

    static constexpr const char* usedApprovalsFile = "email-approvals.json";
    static constexpr const char* viewersFile = "viewers.json";

    struct Options {
        /// Holds identity.json and the host's two lists.
        std::filesystem::path folder;
        /// The account service's key; absent for a build without one.
        std::optional<crypto::Ed25519PublicKey> siteKey;
        bool pinSet = true;
        /// The approval window; absent when the owner never switched email approval on.
        std::optional<EmailApprovalWindow> window;
    };

    /// Loads or makes the identity, logs in to the relay, announces the state and starts serving.
    /// Throws when the login fails.
    static std::unique_ptr<EmailHost> start(const RelayEndpoint& relay, Options options);
    /// Closes the connection and joins the serving thread.
    ~EmailHost();

    const DeviceIdentity& identity() const { return *identity_; }
    std::vector<EmailApprovalDecision> decisions() const;
    /// Waits until `count` requests have been decided.
    bool waitForDecisions(size_t count, Duration timeout) const;

    JSONListFile<SeenApproval> usedApprovals() const { return JSONListFile<SeenApproval>(options_.folder / usedApprovalsFile); }
    JSONListFile<AuthorizedViewer> viewers() const { return JSONListFile<AuthorizedViewer>(options_.folder / viewersFile); }

private:
    explicit EmailHost(Options options);
    void serve();
    void handleRequest(const Bytes& payload);

    Options options_;
    std::shared_ptr<const DeviceIdentity> identity_;
    std::shared_ptr<FramedConnection> connection_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<EmailApprovalDecision> decisions_;
    std::thread thread_;
};

}  // namespace kelpo::test
