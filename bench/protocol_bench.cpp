// Deframing throughput beside a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/connection/Protocol.hpp"

using namespace kelpo;

namespace {

// Measures how fast a Deframer recovers equal-sized frames from a byte stream, with copying as the
// yardstick. Both benchmarks build their stream with the same helper and walk it in steps of this
// size, so their byte rates compare directly.
constexpr size_t kChunk = 256 * 1024;

Bytes makeStream(size_t payloadSize, size_t totalBytes) {
    Bytes stream;
    Bytes payload(payloadSize, 0x5A);
    auto frame = frameMessage(2, payload);
    while (stream.size() + frame.size() <= totalBytes) stream.insert(stream.end(), frame.begin(), frame.end());
    return stream;
}

void deframe(benchmark::State& state) {
    const auto payloadSize = static_cast<size_t>(state.range(0));
    const Bytes stream = makeStream(payloadSize, 16 * 1024 * 1024);
    int64_t frames = 0;
    for (auto _ : state) {
        Deframer d;
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            d.push(ByteView(stream).subspan(at, std::min(kChunk, stream.size() - at)));
            // Drains every complete frame before the next push. Frames can straddle two chunks, so
            // a chunk may end with a partial frame that the next push completes.
            while (auto f = d.next()) {
                benchmark::DoNotOptimize(f->payload.data());
                ++frames;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void memcpyBaseline(benchmark::State& state) {
    const Bytes stream = makeStream(static_cast<size_t>(state.range(0)), 16 * 1024 * 1024);
    Bytes target(kChunk);
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += kChunk) {
            size_t n = std::min(kChunk, stream.size() - at);
            std::memcpy(target.data(), stream.data() + at, n);
            benchmark::DoNotOptimize(target.data());
            // Makes the compiler assume the copied bytes are read, so it can't drop the memcpy.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

}  // namespace

BENCHMARK(memcpyBaseline)->Arg(65536)->Arg(100);
BENCHMARK(deframe)->Arg(65536)->Arg(100);
