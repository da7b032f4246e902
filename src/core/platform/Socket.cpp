/*
 * Wraps non-blocking sockets so that waiting happens in poll, where a deadline or another thread's
 * eventfd signal can end it. Connecting and accepting try the system call first and turn to
 * waitReady when the kernel has no result yet. The streams they hand out do not wait: read and
 * write report wantRead or wantWrite, and the caller polls for that before trying again. waitReady
 * leaves its waker signalled, so one cancel ends later waits too, while waitFor drains it for
 * reuse.
 */
#include "core/platform/Socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/platform/NameLookup.hpp"

namespace kelpo::net {

NetworkError NetworkError::fromErrno(const std::string& what, int code) {
    return NetworkError(Kind::failed, what + ": " + std::strerror(code), code);
}

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw NetworkError::fromErrno("eventfd", errno);
}

Waker::~Waker() { ::close(fd_); }

// Adds one to the eventfd counter. The write can only be refused when the counter is full, and
// then the descriptor is already readable, so the result can be ignored.
void Waker::notify() const noexcept {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

// One read resets the counter to zero, so several notify calls collapse into one wake-up. With
// nothing pending the read fails at once instead of blocking.
void Waker::drain() const noexcept {
    uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

namespace {
short pollEvents(int interest) {
    return static_cast<short>(((interest & readable) != 0 ? POLLIN : 0) | ((interest & writable) != 0 ? POLLOUT : 0));
}
}  // namespace

void waitReady(int fd, int interest, Deadline deadline, const Waker& cancel) {
    short events = pollEvents(interest);
    for (;;) {
        // Rounded up so that a remainder of 0.4 ms polls for 1 ms; rounded down it would be 0 and
        // time out early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw NetworkError(NetworkError::Kind::timedOut, "timed out");
        pollfd fds[2] = {{fd, events, 0}, {cancel.fd(), POLLIN, 0}};
        // The cap keeps the value within an int even for Deadline::max(). When a 60 s slice passes
        // with nothing ready, the loop works out the time left again.
        int n = ::poll(fds, 2, left > 60'000 ? 60'000 : static_cast<int>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw NetworkError::fromErrno("poll", errno);
        }
        // Checked before the socket, so cancelling wins when both are ready.
        if (fds[1].revents != 0) throw NetworkError(NetworkError::Kind::cancelled, "cancelled");
        // Errors and hang-ups count as ready too; the caller's next call on the socket finds out
        // which it was.
        if (fds[0].revents != 0) return;
    }
}

void waitFor(const Stream& stream, int interest, const Waker& wake) {
    short events = pollEvents(interest);
    pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {stream.fd(), events, 0}};
    // With no interest the stream is left out of the set, because poll reports a hang-up even when
    // no events are asked for and would return at once. An interrupted poll returns like a
    // wake-up, so callers must recheck their state.
    if (::poll(fds, events != 0 ? 2 : 1, -1) < 0 && errno != EINTR) throw NetworkError::fromErrno("poll", errno);
    // Also clears a signal that arrived together with stream readiness, so the caller must look at
    // the state shared with the notifier after every return.
    wake.drain();
}

namespace {

class TcpStream final : public Stream {
public:
    explicit TcpStream(int fd) : fd_(fd) {}
    ~TcpStream() override { ::close(fd_); }

    // `buffer` must not be empty: receiving into zero bytes yields 0, which would be reported as
    // `ended`.
    IoResult read(std::span<uint8_t> buffer) override {
        for (;;) {
            ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n > 0) return {static_cast<size_t>(n), IoResult::Status::progressed};
            if (n == 0) return {0, IoResult::Status::ended};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoResult::Status::wantRead};
            throw NetworkError::fromErrno("receive failed", errno);
        }
    }

    IoResult write(ByteView bytes) override {
        for (;;) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) return {static_cast<size_t>(n), IoResult::Status::progressed};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, IoResult::Status::wantWrite};
            throw NetworkError::fromErrno("send failed", errno);
        }
    }

    // Closes the sending direction only; data from the peer can still be read.
    void shutdown() noexcept override { ::shutdown(fd_, SHUT_WR); }
    int fd() const noexcept override { return fd_; }

private:
    int fd_;
};

void setOption(int fd, int level, int name, int value) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) throw NetworkError::fromErrno("setsockopt", errno);
}

}  // namespace

std::unique_ptr<Stream> connectTcp(const std::string& host, uint16_t port, const TcpOptions& options,
                                   Deadline deadline, const Waker& cancel) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    auto addresses = lookUp(host, port, hints, deadline, cancel);
    // Keeps the latest address's failure, thrown only once every address has been tried.
    std::optional<NetworkError> last;
    for (addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = NetworkError::fromErrno("socket", errno);
            continue;
        }
        // Owns the descriptor from here on, so each `continue` or exception below closes it.
        auto stream = std::make_unique<TcpStream>(fd);
        if (options.noDelay) setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
        if (options.keepAliveIdleSeconds > 0) {
            setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
            setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, options.keepAliveIdleSeconds);
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                last = NetworkError::fromErrno("connect failed", errno);
                continue;
            }
            // The deadline covers all addresses together; a timeout or cancel here leaves the
            // function without trying the next one.
            waitReady(fd, writable, deadline, cancel);
            int error = 0;
            socklen_t length = sizeof error;
            // Writable only means the attempt has finished. SO_ERROR tells how: 0 for connected,
            // or for example ECONNREFUSED.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            if (error != 0) {
                last = NetworkError::fromErrno("connect failed", error);
                continue;
            }
        }
        return stream;
    }
    throw last.value_or(NetworkError(NetworkError::Kind::failed, "no address for " + host));
}

std::unique_ptr<Listener> Listener::listen(const std::string& address, uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Two views of one buffer that is large enough for either family; ss_family later tells which
    // one applies.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        throw NetworkError(NetworkError::Kind::failed, "not an address literal: " + address);
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw NetworkError::fromErrno("socket", errno);
    // Takes ownership before the steps that can throw, so a failed bind closes the socket. The
    // real port is filled in at the end.
    std::unique_ptr<Listener> listener(new Listener(fd, 0));
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) throw NetworkError::fromErrno("bind", errno);
    if (::listen(fd, 64) != 0) throw NetworkError::fromErrno("listen", errno);
    // For port 0 the kernel picks the port during bind, so the number has to be read back.
    length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        throw NetworkError::fromErrno("getsockname", errno);
    }
    listener->port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return listener;
}

Listener::~Listener() { ::close(fd_); }

std::unique_ptr<Stream> Listener::accept(const Waker& cancel, Deadline deadline) {
    for (;;) {
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
            return std::make_unique<TcpStream>(fd);
        }
        // ECONNABORTED means a client gave up while still queued; the listener itself is fine, so
        // the next one is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw NetworkError::fromErrno("accept", errno);
        try {
            waitReady(fd_, readable, deadline, cancel);
        } catch (const NetworkError& e) {
            // Cancelling is a normal end and gives null, whereas a timeout or poll failure goes on
            // to the caller.
            if (e.kind() == NetworkError::Kind::cancelled) return nullptr;
            throw;
        }
    }
}

}  // namespace kelpo::net
