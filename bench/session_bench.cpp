// Video frames from the host double through the loopback relay to a viewer session, sent by the host at
// 60 frames per second: the latency from the host sealing each frame to its `frame` event running on
// the main thread (median, 99th percentile, worst), and the CPU time spent per frame.
//
// CPU is read per thread (/proc/self/task/*/schedstat, nanoseconds on CPU) and grouped by thread name.
// A new thread inherits its creator's name, so the benchmark names its own thread before starting
// each party: "kelpo-doubles" for the relay and host doubles, "kelpo-session" for the session (its loop
// thread, the connection's I/O thread and the watchdog all start from there), while the send worker
// names itself "kelpo.viewer.in", the host's pacing thread is "kelpo-host" and the thread pumping the
// main-thread executor is "kelpo-main". The session's cost per frame is its own threads (the loop
// thread's part also on its own); the main thread's share (running the delivery and the handler, which
// only stamps the time) is shown beside it, and the whole process (doubles included) for reference.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ThreadCpu.hpp"
#include "core/connection/Identity.hpp"
#include "core/platform/Crypto.hpp"
#include "core/session/ViewerSession.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/ManualExecutor.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempFolder.hpp"

namespace {

using namespace kelpo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::cpuBetween;
using bench::loadAverage;
using bench::nameThread;
using bench::processCpuNanos;
using bench::threadCpu;
using bench::ThreadCpu;

constexpr int measuredFrames = 1000;
constexpr int warmupFrames = 60;  // the first second, left out of the figures
constexpr auto framePeriod = std::chrono::nanoseconds(1'000'000'000 / 60);
constexpr int keyframeInterval = 60;  // one key frame a second

// One picture as the session receives it: a NAL unit after its 4-byte length, `size` bytes in all.
Bytes syntheticSample(size_t size, bool keyframe) {
    Bytes sample = randomBytes(size);
    const auto length = static_cast<uint32_t>(size - 4);
    sample[0] = static_cast<uint8_t>(length >> 24);
    sample[1] = static_cast<uint8_t>(length >> 16);
    sample[2] = static_cast<uint8_t>(length >> 8);
    sample[3] = static_cast<uint8_t>(length);
    sample[4] = keyframe ? 0x65 : 0x41;  // IDR slice, non-IDR slice
    return sample;
}

// Arguments: key frame and other frame sizes in bytes; 0, 0 sends the H.264 fixture's own samples in turn.
void BM_VideoFrameToMainThread(benchmark::State& state) {
    const auto stream = test::readAnnexB(test::fixture("video-h264.h264"), false);
    std::vector<Bytes> samples;
    std::vector<bool> keyframes;
    if (state.range(0) == 0) {
        samples = stream.samples;
        keyframes = stream.keyframes;
    } else {
        samples = {syntheticSample(static_cast<size_t>(state.range(0)), true)};
        keyframes = {true};
        for (int i = 1; i < keyframeInterval; ++i) {
            samples.push_back(syntheticSample(static_cast<size_t>(state.range(1)), false));
            keyframes.push_back(false);
        }
    }
    constexpr int total = warmupFrames + measuredFrames;

    test::TempFolder folder;
    nameThread("kelpo-doubles");
    auto relay = test::LoopbackRelay::start();
    test::LoopbackHost::Options hostOptions;
    hostOptions.onMessage = [](const Frame&, const test::LoopbackHost::Reply&) {};
    hostOptions.onSecure = [&stream](const test::LoopbackHost::Reply& reply) {
        reply(VideoMessage::format(stream.parameterSets, VideoCodec::h264));
    };
    auto host = test::LoopbackHost::start(relay->endpoint(), hostOptions);

    KnownHost known;
    known.name = "Bench";
    known.relay = relay->endpoint();
    known.hostFingerprint = host->identity().fingerprint();
    known.hostAgreementKey = host->identity().agreementPublicKey();
    ViewerSessionOptions options;
    options.probeDirectPath = false;  // loopback relay only

    // Main thread only, except as noted.
    std::vector<Clock::time_point> sent(total), received(total);
    int frameCount = 0;
    std::string lastStatus;
    std::promise<void> sized;
    bool sizeSeen = false;
    std::atomic<bool> finished = false;  // any thread
    // Taken by the host's sender before the first measured frame, and on the main thread at the last.
    std::map<int, ThreadCpu> cpuBefore, cpuAfter;
    int64_t processBefore = 0, processAfter = 0;
    auto onEvent = [&](const ViewerSession::Event& event) {
        if (const auto* frame = std::get_if<SessionEvent::Frame>(&event)) {
            const auto now = Clock::now();
            const int64_t index = frame->sample.ptsMicros;
            if (index >= 0 && index < total) received[static_cast<size_t>(index)] = now;
            if (++frameCount == total) {
                cpuAfter = threadCpu();
                processAfter = processCpuNanos();
                finished = true;
            }
        } else if (std::holds_alternative<SessionEvent::VideoSize>(event) && !sizeSeen) {
            sizeSeen = true;
            sized.set_value();
        } else if (const auto* status = std::get_if<SessionEvent::Status>(&event)) {
            lastStatus = status->text;
        }
    };

    test::ManualExecutor main;
    // Frame events are posted by the session's loop thread: this tells it from its connection's thread.
    std::atomic<int> loopThread = 0;
    MainExecutor executor = [&main, &loopThread](std::function<void()> work) {
        loopThread = static_cast<int>(gettid());
        main.post(std::move(work));
    };
    std::thread mainThread([&] {
        nameThread("kelpo-main");
        main.pumpUntil([&] { return finished.load(); }, std::chrono::seconds(60 + total / 60));
    });
    nameThread("kelpo-session");
    auto session = ViewerSession::create(known, test::makeIdentity(), folder / "Downloads", std::nullopt,
                                         executor, onEvent, options);
    session->start();
    nameThread("kelpo-bench");

    int lateSends = 0;
    const double loadBefore = loadAverage();
    const bool ready = sized.get_future().wait_for(30s) == std::future_status::ready;
    for (auto _ : state) {
        if (!ready) {
            state.SkipWithError("no video format within 30 s");
            break;
        }
        // The host's sender: each frame built ahead of its slot, stamped just before it is sealed.
        std::thread pacer([&] {
            nameThread("kelpo-host");
            const auto start = Clock::now();
            for (int i = 0; i < total; ++i) {
                const size_t which = static_cast<size_t>(i) % samples.size();
                const Bytes message = VideoMessage::frame(keyframes[which], static_cast<uint64_t>(i), samples[which]);
                const auto slot = start + framePeriod * i;
                if (Clock::now() > slot + framePeriod) ++lateSends;
                std::this_thread::sleep_until(slot);
                if (i == warmupFrames) {
                    cpuBefore = threadCpu();
                    processBefore = processCpuNanos();
                }
                sent[static_cast<size_t>(i)] = Clock::now();
                host->send(message);
            }
        });
        pacer.join();
        mainThread.join();
    }
    const double loadAfter = loadAverage();
    if (mainThread.joinable()) {
        finished = true;
        main.post([] {});
        mainThread.join();
    }

    std::weak_ptr<ViewerSession> weak = session;
    session->stop();
    session.reset();
    // The loop thread holds the session until it has ended; the executor must outlive its posts.
    const auto deadline = Clock::now() + 10s;
    while (!weak.expired() && Clock::now() < deadline) main.pumpUntil([&] { return weak.expired(); }, 10ms);
    if (!weak.expired()) {
        std::fprintf(stderr, "the session still runs 10 s after stop()\n");
        std::abort();
    }

    if (!ready) return;
    if (frameCount != total) {
        state.SkipWithError(("frames received: " + std::to_string(frameCount) + ", last status: " + lastStatus).c_str());
        return;
    }
    std::vector<double> latencies;
    for (int i = warmupFrames; i < total; ++i) {
        const auto index = static_cast<size_t>(i);
        latencies.push_back(std::chrono::duration<double, std::micro>(received[index] - sent[index]).count());
    }
    std::sort(latencies.begin(), latencies.end());
    auto rank = [&](double fraction) {  // nearest rank
        const auto n = static_cast<double>(latencies.size());
        return latencies[static_cast<size_t>(std::max(1.0, std::ceil(fraction * n))) - 1];
    };
    const double frames = measuredFrames;
    auto perFrame = [&](int64_t nanos) { return static_cast<double>(nanos) / 1000.0 / frames; };
    state.counters["median_us"] = rank(0.5);
    state.counters["p99_us"] = rank(0.99);
    state.counters["max_us"] = latencies.back();
    state.counters["session_cpu_us"] = perFrame(cpuBetween(cpuBefore, cpuAfter, {"kelpo-session", "kelpo.viewer.in"}).nanos);
    state.counters["loop_cpu_us"] = perFrame(cpuBetween(cpuBefore, cpuAfter, {"kelpo-session"}, loopThread).nanos);
    state.counters["main_cpu_us"] = perFrame(cpuBetween(cpuBefore, cpuAfter, {"kelpo-main"}).nanos);
    state.counters["doubles_cpu_us"] = perFrame(cpuBetween(cpuBefore, cpuAfter, {"kelpo-doubles", "kelpo-host"}).nanos);
    state.counters["process_cpu_us"] = perFrame(processAfter - processBefore);
    state.counters["late_sends"] = lateSends;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAfter;
}
BENCHMARK(BM_VideoFrameToMainThread)
    ->ArgNames({"key_bytes", "other_bytes"})
    ->Args({0, 0})
    ->Args({48 * 1024, 4 * 1024})
    ->Args({60 * 1024, 60 * 1024})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
