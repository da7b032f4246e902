#pragma once
// Non-blocking TCP byte streams over POSIX sockets: client connect with a deadline and a cancel path,
// a loopback-capable listener, and the waker that lets another thread interrupt a poll. TLS lives in
// Tls.hpp on top of these streams. Nothing here knows about frames or the relay.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform/Bytes.hpp"

namespace kelpo::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

/// A failure of the network layer: resolution, connect, TLS, read or write. `what()` names the cause.
class NetworkError : public std::runtime_error {
public:
    enum class Kind { failed, timedOut, cancelled };

    NetworkError(Kind kind, const std::string& text, int code = 0)
        : std::runtime_error(text), kind_(kind), code_(code) {}
    static NetworkError fromErrno(const std::string& what, int code);

    Kind kind() const noexcept { return kind_; }
    /// The errno value behind a `failed` error, 0 when there is none.
    int code() const noexcept { return code_; }

private:
    Kind kind_;
    int code_;
};

/// An eventfd another thread signals to interrupt a poll. notify() is safe from any thread and
/// stays signalled until drain().
class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void notify() const noexcept;
    void drain() const noexcept;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

/// Result of one non-blocking read or write: how many bytes moved, and what it waits for next.
struct IoResult {
    enum class Status { progressed, wantRead, wantWrite, ended };
    size_t bytes = 0;
    Status status = Status::progressed;
};

/// A connected, non-blocking byte stream (plain TCP or TLS). Used by one thread at a time.
class Stream {
public:
    virtual ~Stream() = default;
    /// Reads what is available into `buffer`: bytes > 0 with `progressed`, or the reason none came
    /// (`ended` when the peer finished the stream). Throws NetworkError on a broken stream.
    virtual IoResult read(std::span<uint8_t> buffer) = 0;
    /// Writes a prefix of `bytes`; same contract as read. After wantWrite, call again with the same
    /// bytes: TLS may already hold some of them encrypted. Never raises SIGPIPE.
    virtual IoResult write(ByteView bytes) = 0;
    /// Best-effort orderly end (TLS close_notify, TCP FIN); never blocks, never throws.
    virtual void shutdown() noexcept = 0;
    /// The socket to poll.
    virtual int fd() const noexcept = 0;
    /// The application protocols the client offered (server side of TLS only; empty otherwise).
    virtual std::vector<std::string> offeredProtocols() const { return {}; }
};

/// Interest flags of waitFor.
inline constexpr int readable = 1;
inline constexpr int writable = 2;

/// Blocks until `stream` is ready for `interest` (readable | writable; 0 for none) or `wake` is
/// signalled, then drains `wake`. Throws NetworkError when poll fails.
void waitFor(const Stream& stream, int interest, const Waker& wake);

/// Waits until `fd` is ready for `interest` (readable | writable). Throws NetworkError `timedOut` at
/// the deadline, `cancelled` once `cancel` is signalled, or `failed` when poll fails.
void waitReady(int fd, int interest, Deadline deadline, const Waker& cancel);

/// TCP socket options of a client connection.
struct TcpOptions {
    bool noDelay = false;
    /// Seconds of idle time before the first keep-alive probe; 0 leaves keep-alive off.
    int keepAliveIdleSeconds = 0;
};


/// Resolves `host` (name or address literal) and connects by TCP, trying each address in turn.
/// Throws NetworkError (`timedOut` at the deadline, `cancelled` when `cancel` fires, `failed` otherwise).
std::unique_ptr<Stream> connectTcp(const std::string& host, uint16_t port, const TcpOptions& options,
                                   Deadline deadline, const Waker& cancel);

/// A listening TCP socket. accept() may be called from one thread at a time; close() from any.
class Listener {
public:
    /// Binds `address` (an address literal such as "127.0.0.1" or "::1") and `port` (0: any free one).
    static std::unique_ptr<Listener> listen(const std::string& address, uint16_t port = 0);
    ~Listener();

    uint16_t port() const noexcept { return port_; }
    /// The next accepted connection; nothing once `cancel` fires. Throws NetworkError on failure
    /// (`timedOut` at the deadline).
    std::unique_ptr<Stream> accept(const Waker& cancel, Deadline deadline = Deadline::max());

private:
    Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
    int fd_;
    uint16_t port_;
};

}  // namespace kelpo::net
