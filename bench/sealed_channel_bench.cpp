// What bulk data (video, files) costs each end of a session in CPU time, beside a raw TLS 1.3 stream of
// the same bytes over loopback measured in the same run, batch for batch.
//
// Sealed: 64 KiB records (one inner frame each) sealed by one end's SecureChannel and sent through its
// FramedConnection, on a direct loopback TLS 1.3 connection (no relay double in between), opened and
// deframed by the other end as the viewer session does. The measured end is the TLS client, opened as a
// relay connection is; the other end is the accepted server side. Every 4 MiB the receiver answers a
// sealed acknowledgement, and the sender keeps at most 512 KiB queued, as the file channel does.
// Raw: the same bytes in 4 MiB batches over test::RawTlsStream (one TLS stream, no framing, no seal).
//
// Only the measured end's threads count (per-thread CPU from /proc, grouped by thread name; the sending
// or receiving peer runs on other threads and is left out). The floor of the ratio is about 2: a sealed
// byte goes through AES-256-GCM twice (TLS and the seal), a raw byte once. Goal: at most 2.3.
//
// Counters, per MiB of payload: *_cpu_ms_per_MiB (the sealed end's CPU split by thread beside the
// total), *_wakeups_per_MiB (times the measured threads were put on a CPU), *_faults_per_MiB (their
// page faults); ratio (sealed CPU over raw CPU); the one-minute load average at the end of the run.

#include <benchmark/benchmark.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "ThreadCpu.hpp"
#include "core/connection/E2E.hpp"
#include "core/connection/Relay.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackServer.hpp"
#include "support/RawTlsStream.hpp"
#include "support/TestCertificate.hpp"

namespace {

using namespace kelpo;
using namespace std::chrono_literals;
using bench::cpuBetween;
using bench::nameThread;
using bench::ThreadCpu;
using bench::threadCpu;

constexpr size_t recordSize = 64 * 1024;  // plaintext of one sealed record: one inner frame
constexpr size_t recordsPerBatch = 64;
constexpr size_t batchBytes = recordSize * recordsPerBatch;  // 4 MiB between acknowledgements
constexpr int64_t sendAhead = 512 * 1024;  // the file channel's back-pressure threshold
constexpr int warmupBatches = 4;
constexpr double mebibyte = 1024.0 * 1024.0;

constexpr uint8_t dataType = 1;
constexpr uint8_t syncType = 2;

// The calling thread's CPU so far.
ThreadCpu ownCpu() { return bench::threadCpuOf("/proc/thread-self"); }

// A sealed end-to-end channel on one direct loopback TLS 1.3 connection. The client end is opened as a
// relay connection is (TCP_NODELAY, keep-alive, pinned TLS 1.3); its I/O thread is named `clientName`,
// the accepted end's `serverName`. `clientIsViewer` picks which end runs which half of the handshake.
struct SealedPair {
    test::TestCertificate certificate = test::TestCertificate::generate();
    std::shared_ptr<FramedConnection> client, server;
    std::shared_ptr<SecureChannel> clientChannel, serverChannel;

    SealedPair(const char* clientName, const char* serverName, bool clientIsViewer) {
        net::TlsServerOptions tls;
        tls.certificatePEM = certificate.certificatePEM;
        tls.privateKeyPEM = certificate.privateKeyPEM;
        tls.protocols = {"kp1"};
        test::LoopbackListener listener(tls);
        auto accepted = std::async(std::launch::async, [&] {
            nameThread(serverName);
            return FramedConnection::adopt(listener.accept());
        });
        nameThread(clientName);
        client = FramedConnection::open("127.0.0.1", listener.port(), Relay::tlsParameters(certificate.pin), 5s);
        server = accepted.get();

        auto viewer = test::makeIdentity();
        auto host = test::makeIdentity();
        auto& viewerEnd = clientIsViewer ? *client : *server;
        auto& hostEnd = clientIsViewer ? *server : *client;
        auto hostSide = std::async(std::launch::async, [&] {
            return E2E::hostHandshake(hostEnd, *host, [](ByteView) { return true; }).channel;
        });
        auto viewerChannel = E2E::viewerHandshake(viewerEnd, *viewer, host->agreementPublicKey());
        auto hostChannel = hostSide.get();
        clientChannel = clientIsViewer ? viewerChannel : hostChannel;
        serverChannel = clientIsViewer ? hostChannel : viewerChannel;
    }

    ~SealedPair() {
        client->close();
        server->close();
    }
};

// Opens records in arrival order and passes their inner frames to `onFrame`, as the session's loop
// does, until the connection closes.
template <class OnFrame>
void readSealed(FramedConnection& connection, SecureChannel& channel, OnFrame onFrame) {
    Deframer inner;
    try {
        for (;;) {
            Frame outer = connection.receive();
            if (outer.type != E2E::sealed) throw DVError::unexpected(outer.type);
            inner.push(channel.open(outer.payload));
            while (auto message = inner.next()) onFrame(*message);
        }
    } catch (const DVError&) {
        // Closed at the end of the run.
    }
}

// Sends one batch of records and its sync marker, keeping at most sendAhead bytes queued, then waits
// for the sealed acknowledgement.
void sendSealedBatch(FramedConnection& connection, SecureChannel& channel, const Bytes& record, const Bytes& sync) {
    for (size_t i = 0; i < recordsPerBatch; ++i) {
        if (connection.pendingBytes() > sendAhead) connection.waitForPendingAtMost(sendAhead, 10s);
        channel.sealAndEnqueue(connection, record);
    }
    channel.sealAndEnqueue(connection, sync);
    Deframer inner;
    inner.push(channel.open(connection.expect(E2E::sealed, 30s)));
    auto ack = inner.next();
    if (!ack || ack->type != syncType) throw std::runtime_error("no acknowledgement");
}

// One thread group's share: CPU and wake-ups per MiB.
void share(benchmark::State& state, const std::string& name, const ThreadCpu& cpu, double mib) {
    state.counters[name + "_ms_per_MiB"] = static_cast<double>(cpu.nanos) / 1e6 / mib;
    state.counters[name + "_wakeups_per_MiB"] = static_cast<double>(cpu.slices) / mib;
}

void report(benchmark::State& state, const ThreadCpu& sealed, const ThreadCpu& raw, double mib) {
    auto perMiB = [mib](int64_t nanos) { return static_cast<double>(nanos) / 1e6 / mib; };
    state.counters["e2e_cpu_ms_per_MiB"] = perMiB(sealed.nanos);
    state.counters["raw_cpu_ms_per_MiB"] = perMiB(raw.nanos);
    state.counters["ratio"] = raw.nanos > 0 ? static_cast<double>(sealed.nanos) / static_cast<double>(raw.nanos) : 0;
    state.counters["e2e_wakeups_per_MiB"] = static_cast<double>(sealed.slices) / mib;
    state.counters["raw_wakeups_per_MiB"] = static_cast<double>(raw.slices) / mib;
    state.counters["e2e_faults_per_MiB"] = static_cast<double>(sealed.faults) / mib;
    state.counters["raw_faults_per_MiB"] = static_cast<double>(raw.faults) / mib;
    state.counters["load"] = bench::loadAverage();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * batchBytes));
}

// The viewer's end receiving: its connection's I/O thread ("kelpo-e2e-io") and the thread that opens
// the records ("kelpo-e2e-open"), against the raw stream's reading thread ("kelpo-raw-read"). The
// benchmark's own thread plays the host ("kelpo-peer").
void BM_ViewerReceiveCpu(benchmark::State& state) {
    SealedPair pair("kelpo-e2e-io", "kelpo-peer", true);
    std::thread reader([&pair] {
        nameThread("kelpo-e2e-open");
        readSealed(*pair.client, *pair.clientChannel, [&pair](const Frame& frame) {
            benchmark::DoNotOptimize(frame.payload.data());
            if (frame.type == syncType) pair.clientChannel->sealAndEnqueue(*pair.client, frameMessage(syncType, {}));
        });
    });
    nameThread("kelpo-raw-read");
    test::RawTlsStream raw(batchBytes);
    nameThread("kelpo-peer");

    const Bytes record = frameMessage(dataType, randomBytes(recordSize - 5));
    const Bytes sync = frameMessage(syncType, {});
    const Bytes rawBatch = randomBytes(batchBytes);
    for (int i = 0; i < warmupBatches; ++i) {
        sendSealedBatch(*pair.server, *pair.serverChannel, record, sync);
        raw.sendBatch(rawBatch);
    }
    const auto before = threadCpu();
    for (auto _ : state) {
        sendSealedBatch(*pair.server, *pair.serverChannel, record, sync);
        raw.sendBatch(rawBatch);
    }
    const auto after = threadCpu();
    const double mib = static_cast<double>(state.iterations() * batchBytes) / mebibyte;
    const ThreadCpu io = cpuBetween(before, after, {"kelpo-e2e-io"});
    const ThreadCpu open = cpuBetween(before, after, {"kelpo-e2e-open"});
    share(state, "e2e_io", io, mib);
    share(state, "e2e_open", open, mib);
    report(state, cpuBetween(before, after, {"kelpo-e2e-io", "kelpo-e2e-open"}),
           cpuBetween(before, after, {"kelpo-raw-read"}), mib);

    pair.client->close();
    reader.join();
}
BENCHMARK(BM_ViewerReceiveCpu)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The host's end sending: the thread that seals and enqueues ("kelpo-e2e-seal", the benchmark's own)
// and its connection's I/O thread ("kelpo-e2e-io"), against the thread writing the raw stream (the
// benchmark's own again, counted per phase). The receiving ends are "kelpo-peer".
void BM_HostSendCpu(benchmark::State& state) {
    SealedPair pair("kelpo-e2e-io", "kelpo-peer", false);
    std::thread reader([&pair] {
        nameThread("kelpo-peer");
        readSealed(*pair.server, *pair.serverChannel, [&pair](const Frame& frame) {
            benchmark::DoNotOptimize(frame.payload.data());
            if (frame.type == syncType) pair.serverChannel->sealAndEnqueue(*pair.server, frameMessage(syncType, {}));
        });
    });
    nameThread("kelpo-peer");
    test::RawTlsStream raw(batchBytes);
    nameThread("kelpo-e2e-seal");

    const Bytes record = frameMessage(dataType, randomBytes(recordSize - 5));
    const Bytes sync = frameMessage(syncType, {});
    const Bytes rawBatch = randomBytes(batchBytes);
    for (int i = 0; i < warmupBatches; ++i) {
        sendSealedBatch(*pair.client, *pair.clientChannel, record, sync);
        raw.sendBatch(rawBatch);
    }
    ThreadCpu seal, rawSend;
    auto add = [](ThreadCpu& sum, const ThreadCpu& from, const ThreadCpu& to) {
        sum.nanos += to.nanos - from.nanos;
        sum.slices += to.slices - from.slices;
        sum.faults += to.faults - from.faults;
    };
    const auto before = threadCpu();
    for (auto _ : state) {
        const ThreadCpu start = ownCpu();
        sendSealedBatch(*pair.client, *pair.clientChannel, record, sync);
        const ThreadCpu middle = ownCpu();
        raw.sendBatch(rawBatch);
        const ThreadCpu end = ownCpu();
        add(seal, start, middle);
        add(rawSend, middle, end);
    }
    const auto after = threadCpu();
    const double mib = static_cast<double>(state.iterations() * batchBytes) / mebibyte;
    const ThreadCpu io = cpuBetween(before, after, {"kelpo-e2e-io"});
    share(state, "e2e_io", io, mib);
    share(state, "e2e_seal", seal, mib);
    report(state, ThreadCpu{"", io.nanos + seal.nanos, io.slices + seal.slices, io.faults + seal.faults}, rawSend, mib);

    pair.server->close();
    reader.join();
}
BENCHMARK(BM_HostSendCpu)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
