#pragma once
// A host double behind the loopback relay, built on the library's own host side: it logs in with
// role hostData, waits for the relay's session-ready (115), runs E2E::hostHandshake and then answers
// each inner frame of the sealed stream as the test scripts it (by default it echoes the frame back).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/connection/E2E.hpp"
#include "core/connection/Identity.hpp"
#include "core/connection/Relay.hpp"

namespace kelpo::test {

class LoopbackHost {
public:
    using Duration = std::chrono::steady_clock::duration;

    /// Sends one inner frame to the viewer, sealed. Any thread.
    using Reply = std::function<void(ByteView innerFrame)>;
    /// Called on the host's thread for each inner frame received, in order.
    using OnMessage = std::function<void(const Frame& inner, const Reply& reply)>;

    struct Options {
        /// Made fresh when empty.
        std::shared_ptr<const DeviceIdentity> identity;
        /// Which viewer agreement keys may connect (default: any).
        std::function<bool(ByteView)> isAuthorized;
        Duration handshakeTimeout = std::chrono::seconds(5);
        /// Default: echo each inner frame back.
        OnMessage onMessage;
        /// Called on the host's thread right after each handshake, before any record is read.
        std::function<void(const Reply& reply)> onSecure;
        /// Called on the host's thread once a secure session's connection has closed, before the next login.
        std::function<void()> onEnd = nullptr;
        /// How many viewer sessions to serve one after the other, logging in anew after each.
        int sessions = 1;
        /// When set, a login after the first that fails (the relay is gone) is tried again after this
        /// pause until it succeeds or the host stops, as a host keeps its place at its relay.
        std::optional<Duration> retryAfter = std::nullopt;
    };

    /// Logs in to `relay` and serves one viewer session on a thread of its own. Returns once the login
    /// has been answered with 102; throws when it is not.
    static std::unique_ptr<LoopbackHost> start(const RelayEndpoint& relay, Options options);
    static std::unique_ptr<LoopbackHost> start(const RelayEndpoint& relay) { return start(relay, Options{}); }
    /// Closes the connection and joins the thread.
    ~LoopbackHost();

    const DeviceIdentity& identity() const { return *identity_; }

    /// Waits until the session has ended (or `timeout` passes: nothing); returns why it ended: the
    /// what() of the error that stopped the handshake or the record loop.
    std::optional<std::string> waitForEnd(Duration timeout);
    /// True once the handshake has succeeded.
    bool handshakeDone() const;
    /// The viewer key the handshake saw (empty before).
    Bytes viewerKey() const;
    /// Sends one inner frame, sealed, on the current session; false when no session is secure. Any thread.
    bool send(ByteView innerFrame);
    /// Sends one outer frame as it is, unsealed, on the current secure session; false when none. Any thread.
    bool sendOuter(uint8_t type, ByteView payload);
    /// Ends the current session's connection at once (the next session, if any, logs in anew).
    void dropLink();
    /// Waits until `count` handshakes have succeeded in all; false when `timeout` passes first.
    bool waitForHandshakes(int count, Duration timeout) const;
    /// Bytes the current connection holds queued and not yet sent. Any thread.
    int64_t pendingBytes() const;

private:
    LoopbackHost() = default;
    void run();
    /// Logs in anew and waits for 102; null once the host is stopping. Throws when the login fails.
    std::shared_ptr<FramedConnection> login();
    void serveOne(const std::shared_ptr<FramedConnection>& connection);

    Options options_;
    std::shared_ptr<const DeviceIdentity> identity_;
    std::shared_ptr<FramedConnection> connection_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool handshakeDone_ = false;
    int handshakes_ = 0;
    bool stopping_ = false;
    RelayEndpoint relay_;
    Reply currentReply_;
    Bytes viewerKey_;
    std::optional<std::string> endReason_;
    std::stop_source stop_;
    std::thread thread_;
};

/// A fresh software identity.
std::shared_ptr<const DeviceIdentity> makeIdentity();

}  // namespace kelpo::test
