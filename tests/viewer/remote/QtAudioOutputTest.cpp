// The sound sink behind the audio player: every buffer written is reported played (or discarded), with
// or without an output device, so the player's count of waiting frames never sticks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "viewer/remote/QtAudioOutput.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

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
        PcmBuffer pcm;
        pcm.channels[0].assign(960, 0.25f);
        pcm.channels[1].assign(960, -0.25f);
        for (int i = 0; i < 5; ++i) output.write(pcm, onPlayed);
        if (started) output.stop();
    });
    worker.join();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return played == 5; })) << played;
}
