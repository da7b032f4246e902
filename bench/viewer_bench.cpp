// A 1080p60 H.264 stream from the host double through the loopback relay, shown in the remote window's
// video view on Qt's offscreen platform: pictures painted against frames sent, the time from each
// frame's arrival on the main thread (and from the host's send) to its picture being painted (median,
// p99), and the main thread's CPU time per frame sent.
//
// The stream (300 frames of testsrc2 at 1920x1080, 60 per second, x264 veryfast, no B-frames, one slice
// per picture) is made once per run with the ffmpeg program in a temporary folder.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/connection/Identity.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempFolder.hpp"
#include "viewer/app/QtMainExecutor.hpp"
#include "viewer/remote/RemoteController.hpp"
#include "viewer/remote/VideoView.hpp"

namespace {

using namespace kelpo;
using namespace kelpo::viewer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int warmupFrames = 60;  // the first second, left out of the latencies
constexpr auto framePeriod = std::chrono::nanoseconds(1'000'000'000 / 60);

const test::VideoStream& stream1080p60() {
    static const test::VideoStream stream = [] {
        static test::TempFolder folder;
        const auto file = folder / "bench-1080p60.h264";
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=5 "
            "-pix_fmt yuv420p -c:v libx264 -threads 1 -preset veryfast -bf 0 -g 60 -crf 23 "
            "-bsf:v filter_units=remove_types=6 -f h264 '" + file.string() + "'";
        if (std::system(command.c_str()) != 0) std::abort();
        return test::readAnnexB(file.string(), false);
    }();
    return stream;
}

int64_t threadCpuNanos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto n = static_cast<double>(values.size());
    return values[static_cast<size_t>(std::max(1.0, std::ceil(fraction * n))) - 1];
}

void BM_Stream1080p60Painted(benchmark::State& state) {
    const auto& stream = stream1080p60();
    const int total = static_cast<int>(stream.samples.size());
    auto relay = test::LoopbackRelay::start();
    test::LoopbackHost::Options hostOptions;
    hostOptions.onMessage = [](const Frame&, const test::LoopbackHost::Reply&) {};
    std::atomic<bool> secure = false;
    hostOptions.onSecure = [&](const test::LoopbackHost::Reply& reply) {
        reply(VideoMessage::format(stream.parameterSets, VideoCodec::h264));
        secure = true;
    };
    auto host = test::LoopbackHost::start(relay->endpoint(), hostOptions);
    KnownHost known;
    known.name = "Bench";
    known.relay = relay->endpoint();
    known.hostFingerprint = host->identity().fingerprint();
    known.hostAgreementKey = host->identity().agreementPublicKey();

    std::vector<Clock::time_point> sent(static_cast<size_t>(total)), arrived(static_cast<size_t>(total)),
        painted(static_cast<size_t>(total));
    test::TempFolder folder;
    RemoteController::Environment env;
    env.main = qtMainExecutor();
    env.schedule = qtSchedule();
    ViewerSessionOptions options;
    options.probeDirectPath = false;
    std::weak_ptr<ViewerSession> live;
    env.makeSession = [&, sessions = viewerSessions(env.main, options)](RemoteSessionSetup setup) {
        auto forward = std::move(setup.onEvent);
        setup.onEvent = [&arrived, total, forward](const ViewerSession::Event& event) {
            if (const auto* frame = std::get_if<SessionEvent::Frame>(&event)) {
                if (frame->sample.ptsMicros >= 0 && frame->sample.ptsMicros < total)
                    arrived[static_cast<size_t>(frame->sample.ptsMicros)] = Clock::now();
            }
            forward(event);
        };
        auto session = sessions(std::move(setup));
        live = std::static_pointer_cast<LiveSession>(session)->viewerSession();
        return session;
    };
    env.pasteboard = nullptr;
    env.audioOutput = AudioOutput{[] { return false; }, [] {}, [](PcmBuffer, std::function<void()> played) { played(); }};
    env.downloads = [&] { return folder / "Downloads"; };
    env.clipboardFolder = [&] { return folder / "Clipboard"; };
    struct NoClipboard final : Pasteboard {
        int64_t changeCount() const override { return 0; }
        std::vector<std::filesystem::path> files() const override { return {}; }
        std::optional<std::string> text() const override { return std::nullopt; }
        void writeText(const std::string&) override {}
        void writeFiles(const std::vector<std::filesystem::path>&) override {}
    };
    env.pasteboard = std::make_shared<NoClipboard>();

    auto controller = RemoteController::create(env);
    VideoView view;
    view.resize(1920, 1080);
    view.show();
    controller->setVideoView(view.feed());
    view.setOnPainted([&](const VideoPicture& picture) {
        if (picture.ptsMicros >= 0 && picture.ptsMicros < total) painted[static_cast<size_t>(picture.ptsMicros)] = Clock::now();
    });
    controller->start(known, test::makeIdentity());

    auto runUntil = [](const std::function<bool()>& done, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (!done() && Clock::now() < deadline) {
            QEventLoop loop;
            QTimer::singleShot(2, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return done();
    };
    if (!runUntil([&] { return secure.load() && controller->status() == "end-to-end encrypted"; }, 30s)) {
        state.SkipWithError("no secure session within 30 s");
        controller->stop();
        return;
    }

    int64_t mainCpu = 0;
    int lateSends = 0;
    for (auto _ : state) {
        std::atomic<bool> allSent = false;
        std::thread pacer([&] {
            const auto start = Clock::now();
            for (int i = 0; i < total; ++i) {
                const auto index = static_cast<size_t>(i);
                const Bytes message = VideoMessage::frame(stream.keyframes[index], static_cast<uint64_t>(i), stream.samples[index]);
                const auto slot = start + framePeriod * i;
                if (Clock::now() > slot + framePeriod) ++lateSends;
                std::this_thread::sleep_until(slot);
                sent[index] = Clock::now();
                host->send(message);
            }
            allSent = true;
        });
        const int64_t cpuBefore = threadCpuNanos();
        runUntil([&] { return allSent.load() && view.feed()->stats().decoded + 0 >= total && painted.back() != Clock::time_point{}; },
                 std::chrono::seconds(30));
        runUntil([] { return false; }, 100ms);  // the last paints
        mainCpu = threadCpuNanos() - cpuBefore;
        pacer.join();
    }

    std::vector<double> fromArrival, fromSend;
    for (int i = warmupFrames; i < total; ++i) {
        const auto index = static_cast<size_t>(i);
        if (painted[index] == Clock::time_point{} || arrived[index] == Clock::time_point{}) continue;
        fromArrival.push_back(std::chrono::duration<double, std::milli>(painted[index] - arrived[index]).count());
        fromSend.push_back(std::chrono::duration<double, std::milli>(painted[index] - sent[index]).count());
    }
    const auto stats = view.feed()->stats();
    state.counters["frames_sent"] = total;
    state.counters["frames_enqueued"] = static_cast<double>(stats.enqueued);
    state.counters["pictures_decoded"] = static_cast<double>(stats.decoded);
    state.counters["pictures_shown"] = static_cast<double>(view.picturesShown());
    state.counters["pictures_replaced"] = static_cast<double>(stats.replaced);
    state.counters["arrival_to_paint_median_ms"] = percentile(fromArrival, 0.5);
    state.counters["arrival_to_paint_p99_ms"] = percentile(fromArrival, 0.99);
    state.counters["send_to_paint_median_ms"] = percentile(fromSend, 0.5);
    state.counters["send_to_paint_p99_ms"] = percentile(fromSend, 0.99);
    state.counters["main_cpu_per_frame_ms"] = static_cast<double>(mainCpu) / 1e6 / total;
    state.counters["late_sends"] = lateSends;

    controller->stop();
    controller.reset();
    runUntil([&] { return live.expired(); }, 10s);
    if (!live.expired()) std::abort();  // the session still runs 10 s after stop()
}
BENCHMARK(BM_Stream1080p60Painted)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
