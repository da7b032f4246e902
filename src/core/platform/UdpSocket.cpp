/*
 * Sends and receives IPv4 datagrams on one descriptor, paired with an eventfd through which
 * another thread can end a wait. The factory binds the socket and creates the eventfd before it
 * constructs the object, so a constructed socket holds two open descriptors. Receiving polls the
 * socket, the eventfd and an optional waker together, then reads without blocking. Closing sets
 * the atomic flag before it signals the eventfd, so a woken receiver finds the flag set.
 */
#include "core/platform/UdpSocket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform/NameLookup.hpp"

namespace kelpo {

namespace {

// Parses dotted decimal only: a host name or IPv6 text gives nothing, and no lookup is made that
// could block a sender.
std::optional<sockaddr_in> ipv4Address(const UdpEndpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    if (inet_pton(AF_INET, endpoint.ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

UdpEndpoint endpointOf(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return UdpEndpoint{text, ntohs(address.sin_port)};
}

// A wait of 1.2 ms gives 2; a deadline already passed gives 0, which makes poll check once without
// waiting.
int pollMillis(std::chrono::steady_clock::duration wait) {
    using namespace std::chrono;
    if (wait <= steady_clock::duration::zero()) return 0;
    // Round up so a short positive wait does not become a busy poll.
    return static_cast<int>(std::min<int64_t>(ceil<milliseconds>(wait).count(), 60'000));
}

}  // namespace

std::shared_ptr<UdpSocket> UdpSocket::open(const std::string& bindAddress, uint16_t port) {
    auto address = ipv4Address(UdpEndpoint{bindAddress, port});
    if (!address) return nullptr;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        ::close(fd);
        return nullptr;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // With port 0 the system picks the port at bind, so the real number has to be read back.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ::close(fd);
        return nullptr;
    }
    const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::shared_ptr<UdpSocket>(new UdpSocket(fd, wakeFd, ntohs(bound.sin_port)));
}

UdpSocket::~UdpSocket() {
    ::close(fd_);
    ::close(wakeFd_);
}

bool UdpSocket::sendTo(ByteView bytes, const UdpEndpoint& to) {
    if (closed_.load()) return false;
    auto address = ipv4Address(to);
    if (!address) return false;
    const ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    return sent == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpSocket::receive(std::chrono::steady_clock::duration wait, size_t maxSize,
                                           const net::Waker* cancel) {
    // Fixed once, so a retry after a signal waits only for the remainder: interrupted 30 ms into
    // 100 ms, it polls for 70.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (closed_.load()) return std::nullopt;
        // poll skips a negative descriptor and leaves its revents at 0, so the third slot is
        // harmless without a waker.
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 3, pollMillis(deadline - std::chrono::steady_clock::now()));
        if (ready < 0 && errno == EINTR) continue;
        // A close or cancel wins over a datagram that became ready in the same poll.
        if (ready <= 0 || closed_.load() || (fds[1].revents & POLLIN) || (fds[2].revents & POLLIN)) return std::nullopt;
        if (!(fds[0].revents & POLLIN)) return std::nullopt;

        Bytes buffer(maxSize);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        // Another thread may take the datagram between poll and this read; a blocking read would
        // then outlast the deadline. Bytes beyond maxSize are discarded with the datagram.
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || from.sin_family != AF_INET) return std::nullopt;
        buffer.resize(static_cast<size_t>(got));
        return Datagram{std::move(buffer), endpointOf(from)};
    }
}

void UdpSocket::close() {
    // The exchange lets just the first caller through to the write.
    if (closed_.exchange(true)) return;
    const uint64_t one = 1;
    // The counter stays non-zero, so every later poll on it returns at once as well.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

std::optional<UdpEndpoint> resolveUdp4(const std::string& host, uint16_t port, std::stop_token stop) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    net::AddrInfoPtr results;
    try {
        net::Waker cancel;
        // Declared after the waker, so it is destroyed first and cannot notify a dead one. If stop
        // was already requested, it runs here, before the lookup begins.
        std::stop_callback cancelOnStop(stop, [&cancel] { cancel.notify(); });
        results = net::lookUp(host, port, hints, net::Deadline::max(), cancel);
    } catch (const net::NetworkError&) {
        return std::nullopt;
    }
    if (results->ai_family != AF_INET || results->ai_addrlen < sizeof(sockaddr_in)) return std::nullopt;
    sockaddr_in address{};
    std::memcpy(&address, results->ai_addr, sizeof address);
    return endpointOf(address);
}

}  // namespace kelpo
