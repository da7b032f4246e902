#pragma once
// A relay service double on loopback: TLS 1.3 with a self-signed P-256 certificate made at test time,
// the challenge and a verified signed login, then whatever the test scripts per role. By default a
// host data login (role 2) waits for a viewer, and a viewer login (role 3) is bridged to the waiting
// host whose fingerprint it names, outer frames 50 to 53 passing through unchanged.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/connection/FramedConnection.hpp"
#include "core/connection/Relay.hpp"
#include "support/TestCertificate.hpp"

namespace kelpo::test {

/// One login as the relay received it.
struct RelayLogin {
    uint8_t role = 0;
    Bytes signingKey;
    Bytes signature;
    Bytes extra;
    /// The challenge this connection was sent.
    Bytes challenge;
    /// The whole payload of message 101.
    Bytes payload;
    bool signatureValid = false;

    /// SHA-256 of signingKey.
    Bytes fingerprint() const;
};

/// A logged-in client as a role handler sees it.
struct RelayClient {
    std::shared_ptr<FramedConnection> connection;
    RelayLogin login;
};

class LoopbackRelay {
public:
    using Duration = std::chrono::steady_clock::duration;

    struct Options {
        /// Made fresh when empty.
        std::optional<TestCertificate> certificate;
        /// Highest TLS version offered (0: the library's highest, TLS 1.3).
        int maxTlsVersion = 0;
        /// How long the relay waits for a client's TLS handshake, login, or a viewer's host.
        Duration waitLimit = std::chrono::seconds(5);
        /// Port to listen on (0: any free one).
        uint16_t port = 0;
        /// Whether logins() keeps every login; a relay that runs for long keeps none (only the count).
        bool keepLogins = true;
    };

    /// What the relay does once TLS stands: sends the challenge and returns it, or does something else
    /// and returns nothing (the connection then stays open and silent until the client leaves).
    using Greeting = std::function<std::optional<Bytes>(FramedConnection&)>;
    /// What the relay does after a verified login. When it returns, the connection stays open and
    /// silent until the client leaves or the relay stops.
    using RoleHandler = std::function<void(LoopbackRelay&, RelayClient&)>;

    /// Starts listening on 127.0.0.1. Throws when the socket or TLS cannot be set up.
    static std::unique_ptr<LoopbackRelay> start(Options options);
    static std::unique_ptr<LoopbackRelay> start() { return start(Options{}); }
    /// Stops: closes the listener and every connection, joins every thread.
    ~LoopbackRelay();

    uint16_t port() const;
    const std::string& pin() const { return certificate_.pin; }
    /// The endpoint clients connect to (127.0.0.1, the port, the pin).
    RelayEndpoint endpoint() const;

    /// Replaces the greeting of later connections (default: 100 with 32 random bytes).
    void setGreeting(Greeting greeting);
    /// Replaces what happens after a verified login with `role`.
    void onRole(RelayRole role, RoleHandler handler);

    /// Every login received so far, in order, including those whose signature failed (none unless
    /// Options::keepLogins).
    std::vector<RelayLogin> logins() const;
    /// Waits until at least `count` logins have arrived; false when `timeout` passes first.
    bool waitForLogins(size_t count, Duration timeout) const;
    /// Waits until the relay holds at most `count` connection threads (it lets each go, and joins it,
    /// once its client has gone); false when `timeout` passes first.
    bool waitForThreadsAtMost(size_t count, Duration timeout) const;
    /// Host data logins waiting for a viewer.
    size_t waitingHostCount() const;

    // Greetings.
    static Greeting challengeWith(Bytes challenge);
    /// Sends `type` with `payload` in place of the challenge.
    static Greeting sendInstead(uint8_t type, Bytes payload);
    /// Sends nothing.
    static Greeting silence();
    /// Closes the connection at once.
    static Greeting hangUp();

    // Role handlers.
    /// Sends each frame in order, then stays silent.
    static RoleHandler reply(std::vector<Frame> frames);
    /// Sends 103 with `text`, then stays silent.
    static RoleHandler reject(std::string text);
    /// Closes the connection.
    static RoleHandler close();
    /// Sends nothing.
    static RoleHandler quiet();
    /// Default of role hostData: 102, then waits to be matched with a viewer by bridge(); a host that
    /// leaves first is no longer waiting.
    static RoleHandler hostWaits();
    /// Default of role viewer: 102, then the host waiting under the fingerprint in the login's extra
    /// data (nothing more when none comes within waitLimit), then 115 to both and the bridge.
    static RoleHandler bridge();

private:
    explicit LoopbackRelay(Options options);
    void acceptLoop();
    void reapLoop();
    void serve(std::unique_ptr<net::Stream> tcp);
    /// Forwards frames 50 to 53 from `from` to what `to` gives (frames are dropped while it gives
    /// nothing) until either end closes; then closes both.
    static void pump(FramedConnection& from, const std::function<std::shared_ptr<FramedConnection>()>& to);

    struct WaitingHost {
        Bytes fingerprint;
        std::shared_ptr<FramedConnection> connection;
        std::shared_ptr<FramedConnection> viewer;  // set when matched
    };

    Options options_;
    TestCertificate certificate_;
    std::unique_ptr<net::Listener> listener_;
    std::unique_ptr<net::TlsServerContext> tls_;
    net::Waker stop_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    Greeting greeting_;
    std::map<uint8_t, RoleHandler> handlers_;
    std::vector<RelayLogin> logins_;
    size_t loginCount_ = 0;
    std::vector<std::weak_ptr<FramedConnection>> connections_;
    std::vector<std::shared_ptr<WaitingHost>> waitingHosts_;
    /// Connection threads by number; a thread puts its number in finished_ as it ends, and the reaper
    /// joins it.
    std::map<uint64_t, std::thread> threads_;
    std::vector<uint64_t> finished_;
    uint64_t nextThread_ = 0;
    std::thread acceptThread_;
    std::thread reaper_;
};

}  // namespace kelpo::test
