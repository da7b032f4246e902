#pragma once
// The demo host: a host made of the library's host side and the loopback host doubles. It keeps its
// identity and its authorized viewers in its data folder, holds a control connection to the relay for
// pairing by link (its owner allows every pairing that presents the link's code: the demo does so by
// itself and says so), and serves one viewer session after another on data connections.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/connection/Identity.hpp"
#include "core/connection/Relay.hpp"
#include "core/trust/AuthorizedViewer.hpp"
#include "core/trust/JSONListFile.hpp"
#include "host/DemoSession.hpp"
#include "support/InviteHost.hpp"
#include "support/LoopbackHost.hpp"

namespace kelpo::demo {

struct DemoHostSettings {
    RelayEndpoint relay;
    std::string name = "Demo host";
    /// The connection PIN every viewer must type; none: no prompt.
    std::optional<std::string> pin;
    /// Identity, authorized viewers, PIN lock-out and the demo folders.
    std::filesystem::path data;
    VideoEncoder::Options video;
    /// One line of output; any thread.
    std::function<void(const std::string&)> say;
};

class DemoHost {
public:
    static constexpr const char* viewersFileName = "viewers.json";
    static constexpr const char* lockoutFileName = "pin-lockout.json";
    /// PBKDF2 rounds of the in-memory PIN verifier.
    static constexpr int64_t pinIterations = 100'000;
    /// Pause before logging in again when a relay connection has ended (the relay restarts, say).
    static constexpr std::chrono::seconds relayRetry{1};

    /// Logs in to the relay twice (control and data), makes a pairing invitation and starts serving.
    /// Either connection that ends later is made again, every relayRetry until the relay answers.
    /// Throws std::invalid_argument for a PIN under ConnectionPIN::minimumLength characters, and the
    /// errors of the files, the relay login and the invitation.
    static std::unique_ptr<DemoHost> start(DemoHostSettings settings);
    /// Ends the current session and both relay connections; joins every thread.
    ~DemoHost();

    /// The pairing link of this run's invitation.
    const std::string& link() const { return link_; }
    const DeviceIdentity& identity() const { return *identity_; }

private:
    explicit DemoHost(DemoHostSettings settings);
    bool isAuthorized(ByteView viewerKey) const;
    void accepted(const AuthorizedViewer& viewer);
    void sessionStarted(const test::LoopbackHost::Reply& reply);
    void sessionEnded();

    DemoHostSettings settings_;
    std::shared_ptr<const DeviceIdentity> identity_;
    JSONListFile<AuthorizedViewer> viewers_;
    DemoSessionSetup sessionSetup_;
    std::string link_;

    std::mutex lock_;  // guards host_ and session_
    std::unique_ptr<test::InviteHost> control_;
    std::unique_ptr<test::LoopbackHost> host_;
    std::unique_ptr<DemoSession> session_;
};

}  // namespace kelpo::demo
