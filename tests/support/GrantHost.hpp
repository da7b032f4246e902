#pragma once
// A host built from the library's host-side code that takes grants, behind the loopback relay. It lets
// in only the viewers of its authorized-viewer list; when it has a connection PIN (kept as a
// PINVerifier, wrong guesses counted per viewer by a PINLockout) it asks each viewer for it (70, 72)
// and holds a grant that arrives before the right PIN. A grant (60) is decoded and the new device added
// to the list as vouched for by the granting viewer (AuthorizedViewer::granting); the host answers 61.
// One LoopbackHost thread serves the sessions; queries are safe from any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/trust/AuthorizedViewer.hpp"
#include "core/trust/KnownHost.hpp"
#include "core/trust/PINLockout.hpp"
#include "core/trust/PINVerifier.hpp"
#include "support/LoopbackHost.hpp"
#include "support/TempFolder.hpp"

namespace kelpo::test {

class GrantHost {
public:
    using Duration = std::chrono::steady_clock::duration;

    struct Options {
        std::string name = "Studio";
        /// The connection PIN; none: the host asks for no PIN.
        std::optional<std::string> pin;
        /// Refuse every grant with this reason.
        std::optional<std::string> refusal;
        /// Take grants without ever answering them.
        bool silent = false;
        /// Viewer sessions served one after the other.
        int sessions = 1;
    };

    /// Logs in to `relay` and waits for viewers. Throws when the login fails.
    static std::unique_ptr<GrantHost> start(const RelayEndpoint& relay, Options options);
    ~GrantHost();

    /// Adds a device to the authorized viewers as paired at the host.
    void authorize(const DeviceIdentity& viewer, const std::string& name);
    /// The host as an approving viewer keeps it.
    KnownHost knownHost() const;

    AuthorizedViewer::List viewers() const;
    /// Grants received, decoded, in order (answered or not).
    std::vector<GrantMessage> grants() const;
    /// Waits until `count` grants have been received.
    bool waitForGrants(size_t count, Duration timeout) const;
    /// PIN answers received, in order, as decoded.
    std::vector<std::string> pinAnswers() const;
    /// Waits until the current session has ended; false when `timeout` passes first.
    bool waitForSessionEnd(Duration timeout);

private:
    GrantHost(const RelayEndpoint& relay, Options options);
    void onSecure(const LoopbackHost::Reply& reply);
    void onMessage(const Frame& inner, const LoopbackHost::Reply& reply);
    // Needs mutex_. The result frame for a grant payload; empty while the host stays silent.
    Bytes takeGrant(const Bytes& payload);

    RelayEndpoint relay_;
    Options options_;
    TempFolder folder_;
    std::optional<PINVerifier> verifier_;
    std::unique_ptr<PINLockout> lockout_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    AuthorizedViewer::List viewers_;
    std::vector<GrantMessage> grants_;
    std::vector<std::string> pinAnswers_;
    // The current session: the viewer's agreement key, whether its PIN is still owed, a held grant.
    Bytes sessionViewer_;
    bool pinOwed_ = false;
    std::optional<Bytes> heldGrant_;
    std::unique_ptr<LoopbackHost> host_;
};

}  // namespace kelpo::test
