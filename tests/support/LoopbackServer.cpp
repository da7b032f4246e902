/*
 * Gives tests a hand-driven server end on loopback: a listener that hands out raw streams, with
 * TLS if options were given, and blocking loops over partial reads and writes. The wakers here are
 * never notified, so a wait ends by readiness, deadline or error.
 */
#include "support/LoopbackServer.hpp"

namespace kelpo::test {

LoopbackListener::LoopbackListener(std::optional<net::TlsServerOptions> tls)
    : listener_(net::Listener::listen("127.0.0.1")) {
    if (tls) tls_ = std::make_unique<net::TlsServerContext>(*tls);
}

std::unique_ptr<net::Stream> LoopbackListener::accept(std::chrono::milliseconds timeout) {
    // One deadline covers both steps: with a 5 s timeout, a client that connects after 3 s leaves
    // 2 s for the TLS handshake.
    auto deadline = net::Clock::now() + timeout;
    auto stream = listener_->accept(cancel_, deadline);
    if (tls_) stream = tls_->accept(std::move(stream), deadline, cancel_);
    return stream;
}

std::pair<std::shared_ptr<FramedConnection>, std::shared_ptr<FramedConnection>> framedPair() {
    LoopbackListener listener;
    // The client can connect before accept() is called on the same thread, because the system
    // completes TCP connections to a listening socket by itself.
    auto client = FramedConnection::open("127.0.0.1", listener.port(), {}, std::chrono::seconds(5));
    return {client, FramedConnection::adopt(listener.accept())};
}

void writeAll(net::Stream& stream, ByteView bytes) {
    net::Waker idle;
    while (!bytes.empty()) {
        auto r = stream.write(bytes);
        // A write may take part of the bytes: if 60 of 100 go out, the next round offers the last
        // 40.
        bytes = bytes.subspan(r.bytes);
        if (r.status == net::IoResult::Status::wantWrite) net::waitFor(stream, net::writable, idle);
        // TLS can need to read before it can go on writing.
        if (r.status == net::IoResult::Status::wantRead) net::waitFor(stream, net::readable, idle);
        if (r.status == net::IoResult::Status::ended) throw net::NetworkError(net::NetworkError::Kind::failed, "ended");
    }
}

Bytes readUntilEnd(net::Stream& stream, std::chrono::milliseconds timeout) {
    auto deadline = net::Clock::now() + timeout;
    net::Waker idle;
    Bytes out;
    uint8_t buffer[16384];
    for (;;) {
        auto r = stream.read(buffer);
        // Appended before the status is looked at, so bytes that come together with the end are
        // kept.
        out.insert(out.end(), buffer, buffer + r.bytes);
        if (r.status == net::IoResult::Status::ended) return out;
        if (r.status == net::IoResult::Status::progressed) continue;
        try {
            net::waitReady(stream.fd(), r.status == net::IoResult::Status::wantRead ? net::readable : net::writable, deadline, idle);
        } catch (const net::NetworkError&) {
            return out;
        }
    }
}

}  // namespace kelpo::test
