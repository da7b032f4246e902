// Twenty remote windows opened and closed one after the other, as the application makes them, on Qt's
// offscreen platform: each shows a real session from the host double through the loopback relay and
// decodes two seconds of a 1080p60 H.264 stream before it closes. Reports the process's resident size
// after the first window has closed and after the last, and what it grew by between them. The heap is
// set up as the program's main sets it (its arenas capped).
//
// The stream (120 frames of testsrc2 at 1920x1080, x264 veryfast, no B-frames) is made once per run
// with the ffmpeg program in a temporary folder.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "core/platform/Memory.hpp"
#include "core/trust/JSONListFile.hpp"
#include "core/trust/KnownHost.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/MediaFixtures.hpp"
#include "support/TempFolder.hpp"
#include "viewer/app/RemoteWindowFactory.hpp"
#include "viewer/common/QtMainExecutor.hpp"
#include "viewer/common/ViewerModel.hpp"
#include "viewer/remote/RemoteWindow.hpp"
#include "viewer/remote/VideoView.hpp"

namespace {

using namespace kelpo;
using namespace kelpo::viewer;
using namespace std::chrono_literals;

constexpr int windows = 20;

kelpo::test::TempFolder& home() {
    static kelpo::test::TempFolder folder;
    return folder;
}

const kelpo::test::VideoStream& stream1080p() {
    static const kelpo::test::VideoStream stream = [] {
        const auto file = home() / "bench-1080p60.h264";
        const std::string command =
            "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=2 "
            "-pix_fmt yuv420p -c:v libx264 -threads 1 -preset veryfast -bf 0 -g 60 -crf 23 "
            "-bsf:v filter_units=remove_types=6 -f h264 '" + file.string() + "'";
        if (std::system(command.c_str()) != 0) std::abort();
        return kelpo::test::readAnnexB(file.string(), false);
    }();
    return stream;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

/// Runs the event loop until `condition` holds or `timeout` passes.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return condition();
}

void pumpFor(std::chrono::milliseconds slice) {
    QEventLoop loop;
    QTimer::singleShot(slice, &loop, &QEventLoop::quit);
    loop.exec();
}

void BM_RemoteWindowsOpenedAndClosed(benchmark::State& state) {
    const auto& stream = stream1080p();
    const auto frames = static_cast<int64_t>(stream.samples.size());
    auto relay = kelpo::test::LoopbackRelay::start();
    kelpo::test::LoopbackHost::Options hostOptions;
    hostOptions.sessions = INT_MAX;
    hostOptions.onSecure = [&stream](const kelpo::test::LoopbackHost::Reply& reply) {
        reply(VideoMessage::format(stream.parameterSets, VideoCodec::h264));
        for (size_t i = 0; i < stream.samples.size(); ++i)
            reply(VideoMessage::frame(stream.keyframes[i], static_cast<uint64_t>(i) * 16'667, stream.samples[i]));
    };
    hostOptions.onMessage = [](const Frame&, const kelpo::test::LoopbackHost::Reply&) {};
    auto host = kelpo::test::LoopbackHost::start(relay->endpoint(), hostOptions);

    KnownHost known;
    known.name = "Studio";
    known.relay = relay->endpoint();
    known.hostFingerprint = host->identity().fingerprint();
    known.hostAgreementKey = host->identity().agreementPublicKey();
    JSONListFile<KnownHost>(home() / "viewer" / "hosts.json").save({known});
    ViewerModel::Options modelOptions;
    modelOptions.supportDirectory = home() / "viewer";
    modelOptions.hostFolder = home() / "host";
    modelOptions.deviceName = "Bench";
    modelOptions.main = qtMainExecutor();
    auto model = ViewerModel::make(modelOptions);

    double first = 0, last = 0;
    for (auto _ : state) {
        for (int i = 0; i < windows; ++i) {
            QPointer<QWidget> window = makeRemoteWindow({known.hostFingerprint, false, model});
            window->resize(1280, 800);
            window->show();
            auto* remote = static_cast<RemoteWindow*>(window.data());
            if (!pumpUntil([&] { return remote->videoView()->feed()->stats().decoded >= frames; }, 60s)) {
                state.SkipWithError("a window did not show the stream within 60 s");
                return;
            }
            auto live = std::dynamic_pointer_cast<LiveSession>(remote->controller()->session());
            std::weak_ptr<ViewerSession> session = live ? live->viewerSession() : std::weak_ptr<ViewerSession>{};
            live.reset();
            window->close();  // deleted when closed, as in the application
            if (!pumpUntil([&] { return window.isNull() && session.expired(); }, 20s)) {
                state.SkipWithError("a closed window's session did not end within 20 s");
                return;
            }
            pumpFor(200ms);  // what the application does after a window has closed
            if (i == 0) first = residentMiB();
        }
        last = residentMiB();
    }
    state.counters["windows"] = windows;
    state.counters["resident_after_first_MiB"] = first;
    state.counters["resident_after_last_MiB"] = last;
    state.counters["growth_MiB"] = last - first;
}
BENCHMARK(BM_RemoteWindowsOpenedAndClosed)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    kelpo::memory::limitArenas(kelpo::viewer::heapArenas);  // as the program's main does
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
        setenv(name, (home() / name).c_str(), 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
