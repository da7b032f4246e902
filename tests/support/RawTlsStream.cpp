/*
 * Holds both ends of one pinned TLS 1.3 connection in this process: sendBatch writes on client_,
 * while reader_ counts the bytes arriving on server_ and returns one byte per full batch. Since
 * sendBatch waits for that byte, a single caller has at most one batch under way.
 */
#include "support/RawTlsStream.hpp"

#include <future>
#include <stdexcept>

#include "core/platform/Tls.hpp"

namespace kelpo::test {

using namespace std::chrono_literals;

RawTlsStream::RawTlsStream(size_t batch) : batch_(batch), certificate_(TestCertificate::generate()) {
    net::TlsServerOptions tls;
    tls.certificatePEM = certificate_.certificatePEM;
    tls.privateKeyPEM = certificate_.privateKeyPEM;
    listener_ = std::make_unique<LoopbackListener>(tls);
    // Accepts on another thread, so both ends can take part in the connection while this thread
    // runs the client's side.
    auto accepted = std::async(std::launch::async, [this] { return listener_->accept(); });
    net::Waker never;
    net::TlsClientOptions options{net::tls13, {"kp1"}, certificate_.pin};
    client_ = net::startTlsClient(
        net::connectTcp("127.0.0.1", listener_->port(), {true, 0}, net::Clock::now() + 5s, never), options,
        "127.0.0.1", net::Clock::now() + 5s, never);
    server_ = accepted.get();
    reader_ = std::thread([this] {
        Bytes buffer(262'144);
        size_t got = 0;
        net::Waker idle;
        while (!done_) {
            auto r = server_->read(buffer);
            if (r.status == net::IoResult::Status::ended) return;
            if (r.status == net::IoResult::Status::wantRead) {
                net::waitFor(*server_, net::readable, idle);
                continue;
            }
            got += r.bytes;
            // With a batch of 1000, reads of 700 and 500 make 1200: one acknowledgement goes out
            // and 200 carries over.
            if (got >= batch_) {
                got -= batch_;
                writeAll(*server_, Bytes{1});
            }
        }
    });
}

RawTlsStream::~RawTlsStream() {
    // The flag alone does not wake a reader blocked in waitFor, hence the shutdown before the
    // join.
    done_ = true;
    client_->shutdown();
    reader_.join();
}

void RawTlsStream::sendBatch(ByteView bytes) {
    writeAll(*client_, bytes);
    uint8_t ack[1];
    net::Waker never;
    // No deadline applies here: fewer than batch_ bytes bring no acknowledgement.
    for (;;) {
        auto r = client_->read(ack);
        if (r.bytes == 1) return;
        if (r.status == net::IoResult::Status::ended) throw std::runtime_error("stream ended");
        net::waitFor(*client_, net::readable, never);
    }
}

}  // namespace kelpo::test
