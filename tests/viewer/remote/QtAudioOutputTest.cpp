// The sound sink behind the audio player, on the tests' own sound server: what it is given comes out of
// the sink for as long as it is fed and every buffer is reported played (or discarded), closing while
// it plays is safe however the sink thread's events fall, and the sink thread always ends on a thread
// the thread reaper joins, even when no further thread can start.
#include <gtest/gtest.h>

#include <QtGlobal>
#include <QString>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/platform/ThreadReaper.hpp"
#include "support/ReaperJoins.hpp"
#include "support/SoundServer.hpp"
#include "viewer/remote/QtAudioOutput.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

constexpr int64_t bufferFrames = 960;  // 20 ms, as the player writes them
constexpr int64_t waitingBuffers = AudioPlayer::maxQueuedFrames / bufferFrames;

// 440 Hz at half scale, continuous from buffer to buffer.
PcmBuffer tone(int64_t index) {
    PcmBuffer pcm;
    for (int64_t i = 0; i < bufferFrames; ++i) {
        const double t = static_cast<double>(index * bufferFrames + i) / AudioMessage::sampleRate;
        const auto sample = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * t));
        pcm.channels[0].push_back(sample);
        pcm.channels[1].push_back(sample);
    }
    return pcm;
}

// Seconds of the recording (interleaved stereo at 48 kHz) that carry sound, counted in 10 ms blocks.
double soundSeconds(const std::vector<float>& samples) {
    constexpr size_t block = AudioMessage::sampleRate / 100 * AudioMessage::channels;
    int loud = 0;
    for (size_t at = 0; at + block <= samples.size(); at += block) {
        double energy = 0;
        for (size_t i = at; i < at + block; ++i) energy += double(samples[i]) * samples[i];
        if (std::sqrt(energy / block) > 0.05) ++loud;
    }
    return loud / 100.0;
}

// Counts played reports and remembers the thread they came from.
class Played {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            thread_ = std::this_thread::get_id();
            changed_.notify_all();
        };
    }
    bool waitFor(int64_t count, std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }
    int64_t count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::thread::id thread() const {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int64_t count_ = 0;
    std::thread::id thread_;
};

// Writes `buffers` tone buffers as the player does: never more than its bound of frames waiting. False
// when the played reports stop coming.
bool feed(const AudioOutput& output, int64_t buffers, Played& played) {
    for (int64_t i = 0; i < buffers; ++i) {
        if (!played.waitFor(i - waitingBuffers + 1, 5s)) return false;
        output.write(tone(i), played.callback());
    }
    return true;
}

// Qt's warnings about objects used from the wrong thread ("QObject::startTimer: Timers cannot be started
// from another thread"), from any thread while it lives.
class ThreadWarnings {
public:
    ThreadWarnings() {
        std::lock_guard lock(state().mutex);
        state().seen.clear();
        state().previous = qInstallMessageHandler(&record);
    }
    ~ThreadWarnings() { qInstallMessageHandler(state().previous); }
    std::vector<std::string> seen() const {
        std::lock_guard lock(state().mutex);
        return state().seen;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::string> seen;
        QtMessageHandler previous = nullptr;
    };
    static State& state() {
        static State instance;
        return instance;
    }
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        QtMessageHandler previous;
        {
            std::lock_guard lock(state().mutex);
            if (text.contains("thread", Qt::CaseInsensitive)) state().seen.push_back(text.toStdString());
            previous = state().previous;
        }
        if (previous) previous(type, context, text);
    }
};

class QtAudioOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::soundServer(); }
    void TearDown() override {
        for (const auto& warning : warnings_.seen()) ADD_FAILURE() << "Qt: " << warning;
    }

    ThreadWarnings warnings_;
};

// While a thread starts, a hook of the thread reaper throws as a failed creation would.
struct NoThreadCanStart {
    NoThreadCanStart() {
        ThreadReaper::testing::setStartHook([] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
    }
    ~NoThreadCanStart() { ThreadReaper::testing::setStartHook({}); }
};

}  // namespace

TEST_F(QtAudioOutput, WhatItIsGivenComesOutOfTheSinkForSecondsAndEveryBufferIsReportedPlayed) {
    test::SinkRecording monitor;
    auto output = kelpo::viewer::qtAudioOutput();
    ASSERT_TRUE(output.start());
    Played played;
    constexpr int64_t buffers = 150;  // 3 s, fifteen times the player's bound of waiting frames
    EXPECT_TRUE(feed(output, buffers, played)) << played.count() << " of " << buffers << " reported played";
    EXPECT_TRUE(played.waitFor(buffers, 10s)) << played.count();
    EXPECT_TRUE(monitor.waitFor([](const std::vector<float>& samples) { return soundSeconds(samples) >= 2.5; }, 10s))
        << soundSeconds(monitor.samples()) << " s of sound recorded";
    output.stop();
}

TEST_F(QtAudioOutput, ClosingWhilePlayingIsSafeWhateverWaitsOnTheSinkThread) {
    // Each round plays, stops and starts again, plays, then closes from inside a played report while
    // playing: the stop, a write after it and the sink thread's end all wait behind that report, so
    // they arrive while the sink is being destroyed.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        test::ReaperJoins joins;  // one a round: a later thread may get an earlier one's id
        auto output = std::make_shared<AudioOutput>(kelpo::viewer::qtAudioOutput());
        ASSERT_TRUE(output->start());
        Played played;
        ASSERT_TRUE(feed(*output, 3, played));
        output->stop();
        ASSERT_TRUE(output->start());  // a start after a stop opens the sink again
        ASSERT_TRUE(played.waitFor(3, 5s)) << played.count();

        const int64_t before = played.count();
        const auto report = played.callback();
        output->write(tone(0), [report, closing = output]() mutable {
            closing->stop();
            closing->write(tone(1), report);
            closing.reset();  // the last reference: the output's end starts here, on the sink thread
            report();
        });
        for (int64_t i = 1; i < waitingBuffers; ++i) output->write(tone(i), report);
        output.reset();
        EXPECT_TRUE(played.waitFor(before + waitingBuffers + 1, 10s)) << played.count() - before;
        EXPECT_TRUE(joins.waitFor(played.thread(), 10s)) << "the sink thread was not joined";
    }
}

TEST_F(QtAudioOutput, ALastReleaseOnTheSinkThreadEndsItOnTheReaperEvenWhenNoThreadCanStart) {
    // As at the program's quit: the main thread runs no more events, and the quit's wait must cover the
    // sink thread's end. Once threads fail they fail to the test's end.
    std::optional<NoThreadCanStart> failing;
    for (const bool threadsFail : {false, true}) {
        SCOPED_TRACE(threadsFail ? "no thread can start" : "threads start");
        test::ReaperJoins joins;
        auto output = std::make_shared<AudioOutput>(kelpo::viewer::qtAudioOutput());
        ASSERT_TRUE(output->start());
        if (threadsFail) failing.emplace();
        Played played;
        // The report holds the last reference once the test lets go, so its end releases the output there.
        std::promise<void> released;
        auto letGo = released.get_future().share();
        const auto report = played.callback();
        output->write(tone(0), [keep = output, letGo, report] {
            letGo.wait();
            report();
        });
        output.reset();
        released.set_value();
        ASSERT_TRUE(played.waitFor(1, 10s));
        EXPECT_TRUE(ThreadReaper::waitForAll(10s));
        // The wait above covered the sink thread: it has been joined, not merely asked to end.
        EXPECT_TRUE(joins.contains(played.thread()));
    }
}

TEST_F(QtAudioOutput, WithoutAThreadForTheSinkEveryBufferIsStillReportedPlayed) {
    AudioOutput output;
    {
        NoThreadCanStart failing;
        output = kelpo::viewer::qtAudioOutput();
    }
    EXPECT_FALSE(output.start());
    Played played;
    for (int64_t i = 0; i < 3; ++i) output.write(tone(i), played.callback());
    output.stop();
    EXPECT_TRUE(played.waitFor(3, 5s)) << played.count();
}
