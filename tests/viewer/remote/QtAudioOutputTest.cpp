// The sound sink behind the audio player: every buffer written is reported played (or discarded), with
// or without an output device, so the player's count of waiting frames never sticks; and the sink's
// thread is ended and awaited by another thread even when its own work lets the last reference go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "core/platform/ThreadReaper.hpp"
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

// Whether the thread has gone within 10 s (a thread Qt has ended leaves a moment after its last step).
bool ended(pid_t thread) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running(thread) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return !running(thread);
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

TEST(QtAudioOutput, APlayedCallbackHoldingTheLastReferenceEndsTheSinkThreadWithoutTheEventLoop) {
    // As at the program's quit: the main thread runs no more events, and the quit's wait must cover the
    // sink thread's end.
    auto output = std::make_shared<AudioOutput>(kelpo::viewer::qtAudioOutput());
    // Not started: the buffer is reported at once, on the sink thread. The callback waits until the
    // test has let go, so its own end drops the last reference there.
    std::promise<void> released;
    auto letGo = released.get_future().share();
    std::promise<pid_t> reported;
    auto sinkThread = reported.get_future();
    output->write(quietBuffer(), [keep = output, letGo, &reported] {
        letGo.wait();
        reported.set_value(::gettid());
    });
    output.reset();
    released.set_value();
    ASSERT_EQ(sinkThread.wait_for(10s), std::future_status::ready);
    const pid_t sink = sinkThread.get();
    EXPECT_TRUE(ThreadReaper::waitForAll(10s));
    // Qt's own thread handle is gone a moment after its end has been awaited.
    EXPECT_TRUE(ended(sink));
}
