#pragma once
// The baseline of the throughput benchmarks: one TLS 1.3 loopback stream on the platform streams, whose
// far end reads each batch whole and acknowledges it with one byte.

#include <atomic>
#include <memory>
#include <thread>

#include "core/platform/Bytes.hpp"
#include "core/platform/Socket.hpp"
#include "support/LoopbackServer.hpp"
#include "support/TestCertificate.hpp"

namespace kelpo::test {

class RawTlsStream {
public:
    /// Connects a client to a loopback TLS 1.3 listener; the reader acknowledges every `batch` bytes.
    explicit RawTlsStream(size_t batch);
    /// Shuts the client down and joins the reader.
    ~RawTlsStream();
    RawTlsStream(const RawTlsStream&) = delete;
    RawTlsStream& operator=(const RawTlsStream&) = delete;

    /// Writes one batch (exactly `batch` bytes) and waits for its acknowledgement.
    void sendBatch(ByteView bytes);

private:
    const size_t batch_;
    TestCertificate certificate_;
    std::unique_ptr<LoopbackListener> listener_;
    std::unique_ptr<net::Stream> client_;
    std::unique_ptr<net::Stream> server_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

}  // namespace kelpo::test
