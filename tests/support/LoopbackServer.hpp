#pragma once
// Small loopback helpers for tests that play the server side of a stream by hand.

#include <chrono>
#include <memory>
#include <optional>

#include "core/connection/FramedConnection.hpp"
#include "core/platform/Tls.hpp"

namespace kelpo::test {

/// Listens on 127.0.0.1 (any free port), plain TCP or TLS.
class LoopbackListener {
public:
    explicit LoopbackListener(std::optional<net::TlsServerOptions> tls = std::nullopt);

    uint16_t port() const { return listener_->port(); }
    /// The next connection, after the server TLS handshake when TLS is on. Throws net::NetworkError
    /// on failure or when `timeout` passes first.
    std::unique_ptr<net::Stream> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    std::unique_ptr<net::Listener> listener_;
    std::unique_ptr<net::TlsServerContext> tls_;
    net::Waker cancel_;
};

/// Two framed connections joined by plain loopback TCP: {client end, server end}.
std::pair<std::shared_ptr<FramedConnection>, std::shared_ptr<FramedConnection>> framedPair();

/// Writes every byte, waiting while the socket is full. Throws net::NetworkError.
void writeAll(net::Stream& stream, ByteView bytes);

/// Reads until the peer ends the stream or `timeout` passes; returns what came.
Bytes readUntilEnd(net::Stream& stream, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kelpo::test
