#pragma once
// An IPv4 UDP socket whose closing is safe while other threads still use it: close() only marks the
// socket closed and wakes every waiting receive; the descriptor is released when the last owner of
// the shared socket lets go, so a descriptor number is never reused under a thread still sending or
// receiving on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/platform/Bytes.hpp"
#include "core/platform/Socket.hpp"

namespace kelpo {

/// An IPv4 address in dotted decimal text and a port.
struct UdpEndpoint {
    std::string ip;
    uint16_t port = 0;

    bool operator==(const UdpEndpoint&) const = default;
};

/// One received datagram and its sender.
struct Datagram {
    Bytes bytes;
    UdpEndpoint from;
};

class UdpSocket {
public:
    /// Opens an IPv4 UDP socket bound to `bindAddress` (dotted decimal) and `port` (0: the system picks).
    /// Null when the address is invalid or the socket cannot be opened or bound. Blocks briefly.
    static std::shared_ptr<UdpSocket> open(const std::string& bindAddress, uint16_t port = 0);

    /// Releases the descriptor.
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    /// The bound local port.
    uint16_t localPort() const { return port_; }

    /// Sends one datagram. False on any error, an invalid address, or once closed. Safe from any thread.
    bool sendTo(ByteView bytes, const UdpEndpoint& to);

    /// Waits at most `wait` for one datagram and reads at most `maxSize` bytes of it. Nothing on time-out,
    /// on error, for an empty datagram, once closed (close() ends a wait at once) or once `cancel` is
    /// signalled (which ends this wait alone). Safe from any thread.
    std::optional<Datagram> receive(std::chrono::steady_clock::duration wait, size_t maxSize = 128,
                                    const net::Waker* cancel = nullptr);

    /// Marks the socket closed and wakes every waiting receive. Idempotent; safe from any thread.
    /// The descriptor stays open until the destructor, so users still holding the socket are safe.
    void close();
    bool isClosed() const { return closed_.load(); }

private:
    UdpSocket(int fd, int wakeFd, uint16_t port) : fd_(fd), wakeFd_(wakeFd), port_(port) {}

    const int fd_;
    const int wakeFd_;
    const uint16_t port_;
    std::atomic<bool> closed_{false};
};

/// Resolves `host` (name or address) for IPv4 datagrams to `port`; the first result, or nothing when
/// resolution fails, finds nothing or `stop` is requested first (which ends the wait at once).
std::optional<UdpEndpoint> resolveUdp4(const std::string& host, uint16_t port, std::stop_token stop = {});

}  // namespace kelpo
