// Sealed 64 KiB records from a viewer to a host through the loopback relay, beside a raw TLS 1.3 stream
// of the same bytes over loopback in the same run; and the round trip of a small record via the relay.
// Every transfer ends with an acknowledgement from the receiving end, so the time covers delivery.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/connection/E2E.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/LoopbackServer.hpp"
#include "support/RawTlsStream.hpp"

namespace {

using namespace kelpo;
using namespace std::chrono_literals;

constexpr size_t recordSize = 64 * 1024;  // one sealed chunk: an inner frame of 64 KiB
constexpr size_t recordsPerBatch = 64;    // 4 MiB between acknowledgements

// What the whole process (every thread) has used so far: CPU seconds, page faults, context switches.
struct Usage {
    double cpuSeconds = 0;
    double faults = 0;
    double switches = 0;
};

Usage processUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_minflt + usage.ru_majflt),
            static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// Reports the CPU milliseconds all threads spent per MiB moved, with page faults and context switches.
void reportUsage(benchmark::State& state, const Usage& start, size_t bytesPerIteration) {
    double mib = static_cast<double>(state.iterations() * bytesPerIteration) / (1024.0 * 1024.0);
    Usage end = processUsage();
    state.counters["cpu_ms_per_MiB"] = (end.cpuSeconds - start.cpuSeconds) * 1000.0 / mib;
    state.counters["faults_per_MiB"] = (end.faults - start.faults) / mib;
    state.counters["switches_per_MiB"] = (end.switches - start.switches) / mib;
}

constexpr uint8_t dataType = 1;
constexpr uint8_t syncType = 2;
constexpr uint8_t echoType = 3;

// A viewer session through the relay double to the host double.
struct Session {
    std::unique_ptr<test::LoopbackRelay> relay = test::LoopbackRelay::start();
    std::unique_ptr<test::LoopbackHost> host;
    std::shared_ptr<const DeviceIdentity> viewer = test::makeIdentity();
    std::shared_ptr<FramedConnection> connection;
    std::shared_ptr<SecureChannel> channel;
    Deframer inner;

    Session() {
        test::LoopbackHost::Options options;
        options.onMessage = [](const Frame& frame, const test::LoopbackHost::Reply& reply) {
            if (frame.type != dataType) reply(frameMessage(frame.type, frame.payload));  // sync and echo
        };
        host = test::LoopbackHost::start(relay->endpoint(), options);
        connection = Relay::connect(relay->endpoint(), *viewer, RelayRole::viewer, host->identity().fingerprint());
        connection->expect(RelayMessage::authOK, 5s);
        connection->expect(RelayMessage::sessionReady, 5s);
        channel = E2E::viewerHandshake(*connection, *viewer, host->identity().agreementPublicKey());
    }

    Frame next() {
        for (;;) {
            if (auto frame = inner.next()) return *frame;
            inner.push(channel->open(connection->expect(E2E::sealed, 10s)));
        }
    }
};

void BM_SealedRecordsThroughRelay(benchmark::State& state) {
    Session session;
    const Bytes record = frameMessage(dataType, randomBytes(recordSize - 5));
    const Bytes sync = frameMessage(syncType, {});
    const Usage usageStart = processUsage();
    for (auto _ : state) {
        for (size_t i = 0; i < recordsPerBatch; ++i) session.channel->sealAndEnqueue(*session.connection, record);
        session.channel->sealAndEnqueue(*session.connection, sync);
        if (session.next().type != syncType) throw std::runtime_error("no acknowledgement");
    }
    reportUsage(state, usageStart, recordsPerBatch * recordSize);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recordsPerBatch * recordSize));
}
BENCHMARK(BM_SealedRecordsThroughRelay)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same bytes over one TLS 1.3 loopback stream, written and read directly on the platform streams.
void BM_RawTls13Stream(benchmark::State& state) {
    const size_t batch = recordsPerBatch * recordSize;
    test::RawTlsStream stream(batch);
    const Bytes bytes = randomBytes(batch);
    const Usage usageStart = processUsage();
    for (auto _ : state) stream.sendBatch(bytes);
    reportUsage(state, usageStart, batch);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_RawTls13Stream)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One small sealed record to the host and its sealed echo back, through the relay.
void BM_SmallRecordRoundTripThroughRelay(benchmark::State& state) {
    Session session;
    const Bytes ping = frameMessage(echoType, Bytes(16, 7));
    for (auto _ : state) {
        session.channel->sealAndEnqueue(*session.connection, ping);
        if (session.next().type != echoType) throw std::runtime_error("no echo");
    }
}
BENCHMARK(BM_SmallRecordRoundTripThroughRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
