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
#include <memory>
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
            channel.openInto(outer.payload, inner);
            while (auto message = inner.nextView()) onFrame(*message);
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

// Both streams of one run: the sealed pair, the thread reading its receiving end (which acknowledges
// each batch), the raw stream, and the bytes of a batch. The client end is the measured one; it
// receives when `clientReceives`, else it sends. Threads are named as they start: the sealed reader
// `readerName`, the raw stream's reader `rawReaderName`, then the benchmark's own thread `ownName`.
struct Rig {
    SealedPair pair;
    FramedConnection& receiving;
    SecureChannel& receivingChannel;
    FramedConnection& sending;
    SecureChannel& sendingChannel;
    std::thread reader;
    std::unique_ptr<test::RawTlsStream> raw;
    const Bytes record = frameMessage(dataType, randomBytes(recordSize - 5));
    const Bytes sync = frameMessage(syncType, {});
    const Bytes rawBatch = randomBytes(batchBytes);

    Rig(bool clientReceives, const char* readerName, const char* rawReaderName, const char* ownName)
        : pair("kelpo-e2e-io", "kelpo-peer", clientReceives),
          receiving(clientReceives ? *pair.client : *pair.server),
          receivingChannel(clientReceives ? *pair.clientChannel : *pair.serverChannel),
          sending(clientReceives ? *pair.server : *pair.client),
          sendingChannel(clientReceives ? *pair.serverChannel : *pair.clientChannel) {
        reader = std::thread([this, readerName] {
            nameThread(readerName);
            readSealed(receiving, receivingChannel, [this](const FrameView& frame) {
                benchmark::DoNotOptimize(frame.payload.data());
                if (frame.type == syncType) receivingChannel.sealAndEnqueue(receiving, frameMessage(syncType, {}));
            });
        });
        nameThread(rawReaderName);
        raw = std::make_unique<test::RawTlsStream>(batchBytes);
        nameThread(ownName);
        for (int i = 0; i < warmupBatches; ++i) {
            sendSealed();
            sendRaw();
        }
    }

    ~Rig() {
        receiving.close();
        reader.join();
    }

    void sendSealed() { sendSealedBatch(sending, sendingChannel, record, sync); }
    void sendRaw() { raw->sendBatch(rawBatch); }
};

// The viewer's end receiving: its connection's I/O thread ("kelpo-e2e-io") and the thread that opens
// the records ("kelpo-e2e-open"), against the raw stream's reading thread ("kelpo-raw-read"). The
// benchmark's own thread plays the host ("kelpo-peer").
void BM_ViewerReceiveCpu(benchmark::State& state) {
    Rig rig(true, "kelpo-e2e-open", "kelpo-raw-read", "kelpo-peer");
    const auto before = threadCpu();
    for (auto _ : state) {
        rig.sendSealed();
        rig.sendRaw();
    }
    const auto after = threadCpu();
    const double mib = static_cast<double>(state.iterations() * batchBytes) / mebibyte;
    share(state, "e2e_io", cpuBetween(before, after, {"kelpo-e2e-io"}), mib);
    share(state, "e2e_open", cpuBetween(before, after, {"kelpo-e2e-open"}), mib);
    report(state, cpuBetween(before, after, {"kelpo-e2e-io", "kelpo-e2e-open"}),
           cpuBetween(before, after, {"kelpo-raw-read"}), mib);
}
BENCHMARK(BM_ViewerReceiveCpu)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The host's end sending: the thread that seals and enqueues ("kelpo-e2e-seal", the benchmark's own)
// and its connection's I/O thread ("kelpo-e2e-io"), against the thread writing the raw stream (the
// benchmark's own again, counted per phase). The receiving ends are "kelpo-peer".
void BM_HostSendCpu(benchmark::State& state) {
    Rig rig(false, "kelpo-peer", "kelpo-peer", "kelpo-e2e-seal");
    ThreadCpu seal, rawSend;
    auto add = [](ThreadCpu& sum, const ThreadCpu& from, const ThreadCpu& to) {
        sum.nanos += to.nanos - from.nanos;
        sum.slices += to.slices - from.slices;
        sum.faults += to.faults - from.faults;
    };
    const auto before = threadCpu();
    for (auto _ : state) {
        const ThreadCpu start = ownCpu();
        rig.sendSealed();
        const ThreadCpu middle = ownCpu();
        rig.sendRaw();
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
}
BENCHMARK(BM_HostSendCpu)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
