// The sound sink behind the audio player: every buffer written is reported played (or discarded), with
// or without an output device, so the player's count of waiting frames never sticks; and the sink's
// thread is ended by another thread even when its own work lets the last reference go.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <future>
#include <mutex>

#include <unistd.h>

#include "viewer/remote/QtAudioOutput.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

PcmBuffer quietBuffer() {
    PcmBuffer pcm;
    pcm.channels[0].assign(960, 0.25f);
    pcm.channels[1].assign(960, -0.25f);
    return pcm;
}

// Whether a thread of this process still runs.
bool running(pid_t thread) { return std::filesystem::exists("/proc/self/task/" + std::to_string(thread)); }

// Runs the main thread's events until `done` holds; false when 10 s pass first.
bool settle(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

}  // namespace

TEST(QtAudioOutput, EveryWrittenBufferIsReportedPlayedOrDiscarded) {
    auto output = kelpo::viewer::qtAudioOutput();
    std::mutex mutex;
    std::condition_variable changed;
    int played = 0;
    auto onPlayed = [&] {
        std::lock_guard lock(mutex);
        ++played;
        changed.notify_all();
    };
    // On the player's worker in the program; here a thread of the test's own.
    std::thread worker([&] {
        bool started = output.start();  // false where there is no sound device
        for (int i = 0; i < 5; ++i) output.write(quietBuffer(), onPlayed);
        if (started) output.stop();
    });
    worker.join();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return played == 5; })) << played;
}

TEST(QtAudioOutput, APlayedCallbackHoldingTheLastReferenceEndsTheSinkThreadFromElsewhere) {
    auto output = std::make_shared<AudioOutput>(kelpo::viewer::qtAudioOutput());
    // Not started: the buffer is reported at once, on the sink thread. The callback waits until the
    // test has let go, so its own end drops the last reference there.
    std::promise<void> released;
    auto letGo = released.get_future().share();
    std::atomic<pid_t> sinkThread = 0;
    output->write(quietBuffer(), [keep = output, letGo, &sinkThread] {
        letGo.wait();
        sinkThread = ::gettid();
    });
    output.reset();
    released.set_value();
    EXPECT_TRUE(settle([&] { return sinkThread != 0 && !running(sinkThread); }));
}
