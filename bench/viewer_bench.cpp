// A 1080p60 H.264 stream from the host double through the loopback relay, shown in the remote window's
// video view on Qt's offscreen platform: pictures painted against frames sent, the time from each
// frame's arrival on the main thread (and from the host's send) to its picture being painted (median,
// p99), and the main thread's CPU time per frame sent.
//
// The stream (300 frames of testsrc2 at 1920x1080, 60 per second, x264 veryfast, no B-frames, one slice
// per picture) is made once per run with the ffmpeg program in a temporary folder.

#include <benchmark/benchmark.h>

#include <QApplication>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/MediaFixtures.hpp"
#include "support/TempFolder.hpp"
#include "viewer/common/QtMainExecutor.hpp"
#include "viewer/remote/LoopbackRig.hpp"
#include "viewer/remote/VideoView.hpp"

namespace {

using namespace kelpo;
using namespace kelpo::viewer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int warmupFrames = 60;  // the first second, left out of the latencies
// Integer division gives 16,666,666 ns, so slot 60 falls 999,999,960 ns after the start, 40 ns
// short of a full second.
constexpr auto framePeriod = std::chrono::nanoseconds(1'000'000'000 / 60);

// The inner lambda runs once, on the first call, and later calls return the same object, so
// references to the stream stay valid until the process exits. The folder is static too and
// outlives the lambda that writes into it.
const kelpo::test::VideoStream& stream1080p60() {
    static const kelpo::test::VideoStream stream = [] {
        static kelpo::test::TempFolder folder;
        const auto file = folder / "bench-1080p60.h264";
        // Five seconds at 60 frames per second give 300 pictures, with a key frame at least every
        // 60. Without B-frames, pictures leave the decoder in the order they were sent.
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=5 "
            "-pix_fmt yuv420p -c:v libx264 -threads 1 -preset veryfast -bf 0 -g 60 -crf 23 "
            "-bsf:v filter_units=remove_types=6 -f h264 '" + file.string() + "'";
        if (std::system(command.c_str()) != 0) std::abort();
        return kelpo::test::readAnnexB(file.string(), false);
    }();
    return stream;
}

// Counts the calling thread alone, so two readings can be subtracted only when both come from the
// same thread. Time spent asleep does not count.
int64_t threadCpuNanos() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Nearest rank on a sorted private copy: for 240 values, 0.99 gives ceil(237.6) = 238, hence index
// 237. The lower bound of 1 keeps a fraction of 0 from reaching below index 0. No values give NaN.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto n = static_cast<double>(values.size());
    return values[static_cast<size_t>(std::max(1.0, std::ceil(fraction * n))) - 1];
}

// A frame's index travels as its timestamp, and the same number picks the slot in sent, arrived
// and painted, which ties the three moments together. A second thread sends at the stream's pace
// while this one runs the Qt side.
void BM_Stream1080p60Painted(benchmark::State& state) {
    const auto& stream = stream1080p60();
    const int total = static_cast<int>(stream.samples.size());
    viewer::test::LoopbackRig rig(
        [&](const kelpo::test::LoopbackHost::Reply& reply) { reply(VideoMessage::format(stream.parameterSets, VideoCodec::h264)); },
        qtMainExecutor());
    rig.environment.schedule = qtSchedule();

    // Value-initialised entries hold the clock's epoch, which later marks a frame that did not
    // arrive or was not painted.
    std::vector<Clock::time_point> sent(static_cast<size_t>(total)), arrived(static_cast<size_t>(total)),
        painted(static_cast<size_t>(total));
    // The capture copies the old factory before the assignment replaces it; calling
    // rig.environment.makeSession from inside the wrapper would make it call itself.
    rig.environment.makeSession = [&, make = rig.environment.makeSession](RemoteSessionSetup setup) {
        auto forward = std::move(setup.onEvent);
        // The arrival is stamped before the event is forwarded, so the time to paint includes all
        // the handling behind it. The range check keeps a foreign timestamp from indexing outside
        // the vector.
        setup.onEvent = [&arrived, total, forward](const ViewerSession::Event& event) {
            if (const auto* frame = std::get_if<SessionEvent::Frame>(&event)) {
                if (frame->sample.ptsMicros >= 0 && frame->sample.ptsMicros < total)
                    arrived[static_cast<size_t>(frame->sample.ptsMicros)] = Clock::now();
            }
            forward(event);
        };
        return make(std::move(setup));
    };
    VideoView view;
    view.resize(1920, 1080);
    view.show();
    view.setOnPainted([&](const VideoPicture& picture) {
        if (picture.ptsMicros >= 0 && picture.ptsMicros < total) painted[static_cast<size_t>(picture.ptsMicros)] = Clock::now();
    });
    rig.display = view.feed();
    if (!rig.connect()) {
        state.SkipWithError("no secure session within 20 s");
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
                // Slots are counted from the start, not from the previous send, so one late frame
                // does not push back those after it.
                const auto slot = start + framePeriod * i;
                // Checked before the sleep: a frame counts as late once more than a whole period
                // has passed since its slot. The sleep then returns at once.
                if (Clock::now() > slot + framePeriod) ++lateSends;
                std::this_thread::sleep_until(slot);
                sent[index] = Clock::now();
                rig.sendFromHost(message);
            }
            allSent = true;
        });
        const int64_t cpuBefore = threadCpuNanos();
        // Waits on decoded pictures rather than painted ones, since a picture can be replaced
        // before it is shown. Sending alone takes about 5 s of the 30 s allowed.
        rig.waitFor([&] { return allSent.load() && view.feed()->stats().decoded >= total; }, 30s);
        rig.pump(100ms);  // the last paints
        mainCpu = threadCpuNanos() - cpuBefore;
        // The join also makes the sender's writes to sent and lateSends visible here before they
        // are read below.
        pacer.join();
    }

    std::vector<double> fromArrival, fromSend;
    for (int i = warmupFrames; i < total; ++i) {
        const auto index = static_cast<size_t>(i);
        // Subtracting from an epoch entry would give a meaningless latency, so unpainted frames
        // are dropped. The percentiles therefore describe painted pictures alone and should be
        // read beside pictures_replaced.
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
    // Divides by all frames sent, warm-up included, because the CPU reading spans the whole run.
    state.counters["main_cpu_per_frame_ms"] = static_cast<double>(mainCpu) / 1e6 / total;
    state.counters["late_sends"] = lateSends;

}
// One iteration plays the whole stream; the time arrays and the view's totals are not reset
// between iterations.
BENCHMARK(BM_Stream1080p60Painted)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which picks its platform plugin when constructed. The final 0
    // keeps a value already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
