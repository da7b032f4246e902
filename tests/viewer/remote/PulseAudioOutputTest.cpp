// The sound output behind the audio player, on the tests' own sound server: what it is given comes out
// of the sink for as long as it is fed and every buffer is reported played (or discarded), whole even
// when the path stalls; sound comes back when the server is killed and started again, or starts after
// the output; closing while it plays is safe however the sink thread's events fall, and the sink thread
// always ends on a thread the thread reaper joins, even when no further thread can start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <limits>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/platform/Log.hpp"
#include "core/platform/ThreadReaper.hpp"
#include "support/ReaperJoins.hpp"
#include "support/SoundServer.hpp"
#include "support/Tone.hpp"
#include "viewer/remote/PulseAudioOutput.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

using test::tone;
constexpr int64_t bufferFrames = test::toneBufferFrames;
constexpr int64_t waitingBuffers = AudioPlayer::maxQueuedFrames / bufferFrames;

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

// The spans of the recording (interleaved stereo at 48 kHz) louder than `level`, each as the frames from
// its first such sample to its last; spans are apart by 100 ms or more.
std::vector<int64_t> loudSpans(const std::vector<float>& samples, float level) {
    constexpr int64_t apart = AudioMessage::sampleRate / 10;
    std::vector<int64_t> spans;
    int64_t first = -1, last = -1;
    const auto frames = static_cast<int64_t>(samples.size() / AudioMessage::channels);
    for (int64_t i = 0; i < frames; ++i) {
        if (std::abs(samples[static_cast<size_t>(i) * AudioMessage::channels]) <= level) continue;
        if (first >= 0 && i - last > apart) {
            spans.push_back(last - first + 1);
            first = -1;
        }
        if (first < 0) first = i;
        last = i;
    }
    if (first >= 0 && frames - last > apart) spans.push_back(last - first + 1);
    return spans;
}

std::string listed(const std::vector<int64_t>& values) {
    std::string all;
    for (const auto value : values) all += (all.empty() ? "" : ", ") + std::to_string(value);
    return "[" + all + "]";
}

// Counts played reports and remembers the thread they came from. The reports share its counts, so one
// that comes after it has gone (a test that failed, a sink thread that outlived it) is harmless.
class Played {
public:
    Played() : state_(std::make_shared<State>()) {}
    std::function<void()> callback() {
        return [state = state_] {
            std::lock_guard lock(state->mutex);
            ++state->count;
            state->thread = std::this_thread::get_id();
            state->changed.notify_all();
        };
    }
    bool waitFor(int64_t count, std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [&] { return state_->count >= count; });
    }
    int64_t count() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }
    std::thread::id thread() const {
        std::lock_guard lock(state_->mutex);
        return state_->thread;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int64_t count = 0;
        std::thread::id thread;
    };
    std::shared_ptr<State> state_;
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

// Plays tone buffers as the audio player does, from a thread of its own: buffer i arrives at
// `arrival(i)` after the start (every 20 ms unless told otherwise), is dropped while the player's bound
// of frames waits unreported, and starts the output first, a start that fails being tried again with
// the next buffer. Goes on until `buffers` have arrived or it is destroyed.
class Feeder {
public:
    using Arrival = std::function<std::chrono::milliseconds(int64_t)>;
    explicit Feeder(
        AudioOutput output, Arrival arrival = [](int64_t i) { return i * 20ms; },
        int64_t buffers = std::numeric_limits<int64_t>::max())
        : counts_(std::make_shared<Counts>()),
          thread_([this, output = std::move(output), arrival = std::move(arrival), buffers](std::stop_token stop) {
              run(stop, output, arrival, buffers);
          }) {}

    int64_t written() const { return counts_->get(&Counts::written); }
    int64_t dropped() const { return counts_->get(&Counts::dropped); }
    int64_t reported() const { return counts_->get(&Counts::reported); }
    /// Waits until `count` buffers have been reported played, or `limit` passes.
    bool waitForReports(int64_t count, std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(counts_->mutex);
        return counts_->changed.wait_for(lock, limit, [&] { return counts_->reported >= count; });
    }
    /// Waits until every buffer has arrived and each one written has been reported played, or `limit`
    /// passes.
    bool waitForEnd(std::chrono::steady_clock::duration limit) {
        std::unique_lock lock(counts_->mutex);
        return counts_->changed.wait_for(lock, limit, [&] { return counts_->ended && counts_->reported == counts_->written; });
    }

private:
    struct Counts {
        std::mutex mutex;
        std::condition_variable changed;
        int64_t written = 0;
        int64_t dropped = 0;
        int64_t reported = 0;
        bool ended = false;
        int64_t get(int64_t Counts::*count) {
            std::lock_guard lock(mutex);
            return this->*count;
        }
    };

    void run(std::stop_token stop, const AudioOutput& output, const Arrival& arrival, int64_t buffers) {
        const auto start = std::chrono::steady_clock::now();
        bool started = false;
        std::mutex sleeping;
        std::condition_variable_any woken;
        for (int64_t i = 0; i < buffers; ++i) {
            {
                std::unique_lock lock(sleeping);
                woken.wait_until(lock, stop, start + arrival(i), [] { return false; });
                if (stop.stop_requested()) return;
            }
            {
                std::lock_guard lock(counts_->mutex);
                if ((counts_->written - counts_->reported) * bufferFrames >= AudioPlayer::maxQueuedFrames) {
                    ++counts_->dropped;
                    continue;
                }
            }
            if (!started && !(started = output.start())) {
                std::lock_guard lock(counts_->mutex);
                ++counts_->dropped;
                continue;
            }
            {
                std::lock_guard lock(counts_->mutex);
                ++counts_->written;
            }
            output.write(tone(i), [counts = counts_] {
                std::lock_guard lock(counts->mutex);
                ++counts->reported;
                counts->changed.notify_all();
            });
        }
        std::lock_guard lock(counts_->mutex);
        counts_->ended = true;
        counts_->changed.notify_all();
    }

    std::shared_ptr<Counts> counts_;  // the reports may outlive the feeder
    std::jthread thread_;
};

// The diagnostic lines logged while it lives.
class LoggedLines {
public:
    LoggedLines() : lines_(std::make_shared<Lines>()) {
        setLogSink([lines = lines_](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            lines->seen.emplace_back(line);
        });
    }
    ~LoggedLines() { setLogSink({}); }
    std::vector<std::string> seen() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->seen;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> seen;
    };
    std::shared_ptr<Lines> lines_;
};

::testing::AssertionResult hearsSound(test::SinkRecording& monitor, double seconds, std::chrono::steady_clock::duration limit) {
    if (monitor.waitFor([&](const std::vector<float>& samples) { return soundSeconds(samples) >= seconds; }, limit)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << soundSeconds(monitor.samples()) << " s of sound recorded, " << seconds << " s awaited";
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += "\n  " + line;
    return all;
}

class PulseAudioOutput : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::soundServer(); }
};

// While a thread starts, a hook of the thread reaper throws as a failed creation would.
struct NoThreadCanStart {
    NoThreadCanStart() {
        ThreadReaper::testing::setStartHook([] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); });
    }
    ~NoThreadCanStart() { ThreadReaper::testing::setStartHook({}); }
};

}  // namespace

TEST_F(PulseAudioOutput, WhatItIsGivenComesOutOfTheSinkForSecondsAndEveryBufferIsReportedPlayed) {
    test::SinkRecording monitor;
    auto output = kelpo::viewer::pulseAudioOutput();
    ASSERT_TRUE(output.start());
    Played played;
    constexpr int64_t buffers = 150;  // 3 s, fifteen times the player's bound of waiting frames
    EXPECT_TRUE(feed(output, buffers, played)) << played.count() << " of " << buffers << " reported played";
    EXPECT_TRUE(played.waitFor(buffers, 10s)) << played.count();
    EXPECT_TRUE(monitor.waitFor([](const std::vector<float>& samples) { return soundSeconds(samples) >= 2.5; }, 10s))
        << soundSeconds(monitor.samples()) << " s of sound recorded";
    output.stop();
}

TEST_F(PulseAudioOutput, TheEndOfEverySoundIsHeardWholeAndReportedPlayed) {
    // Sounds apart by silence, on one output: shorter than the stream's prebuffer and longer, each ending
    // less than a server's period past a whole number of them. The last buffer of each is louder (0.9
    // against 0.5): it must be heard whole. (A server may rewind its sink to start a stream at once; its
    // monitor then misses what it had rendered ahead, so a sound's start is no measure.)
    test::SinkRecording monitor;
    auto output = kelpo::viewer::pulseAudioOutput();
    ASSERT_TRUE(output.start());
    const std::vector<int64_t> sounds = {2, 3, 10, 30};  // buffers of 20 ms
    for (const int64_t buffers : sounds) {
        SCOPED_TRACE(std::to_string(buffers) + " buffers");
        Played played;
        for (int64_t i = 0; i < buffers; ++i) {
            ASSERT_TRUE(played.waitFor(i - waitingBuffers + 1, 5s)) << played.count();
            PcmBuffer pcm = tone(i);
            if (i == buffers - 1) {
                for (auto& channel : pcm.channels) {
                    for (auto& sample : channel) sample *= 1.8f;
                }
            }
            output.write(std::move(pcm), played.callback());
        }
        EXPECT_TRUE(played.waitFor(buffers, 5s)) << played.count() << " of " << buffers << " reported played";
        std::this_thread::sleep_for(300ms);  // the silence between sounds
    }
    const bool heard = monitor.waitFor(
        [&](const std::vector<float>& samples) { return loudSpans(samples, 0.7f).size() >= sounds.size(); }, 5s);
    const auto ends = loudSpans(monitor.samples(), 0.7f);
    const std::vector<int64_t> whole(sounds.size(), bufferFrames);
    ASSERT_TRUE(heard) << "the last buffers heard, in frames: " << listed(ends);
    ASSERT_EQ(ends.size(), sounds.size()) << listed(ends);
    constexpr int64_t period = AudioMessage::sampleRate / 440;  // the tone's, between first and last loud samples
    for (size_t i = 0; i < ends.size(); ++i) {
        EXPECT_NEAR(ends[i], bufferFrames, period) << "the last buffers heard, in frames: " << listed(ends);
    }
    output.stop();
}

TEST_F(PulseAudioOutput, ASoundServerKilledWhilePlayingAndStartedAgainPlaysTheSoundAgainWithOneLineEachWay) {
    test::SoundServer& server = test::SoundServer::process();
    server.start();
    LoggedLines log;
    std::optional<test::SinkRecording> monitor(std::in_place);
    Feeder feeder(kelpo::viewer::pulseAudioOutput());
    ASSERT_TRUE(hearsSound(*monitor, 0.5, 10s));

    server.kill();
    std::this_thread::sleep_for(3s);  // the outage
    // With no server the buffers are reported played (discarded) as they come.
    EXPECT_TRUE(feeder.waitForReports(feeder.written() - waitingBuffers, 1s)) << feeder.reported() << " of " << feeder.written();
    EXPECT_EQ(log.seen().size(), 1u) << joined(log.seen());

    server.start();
    const auto back = std::chrono::steady_clock::now();
    monitor.emplace();
    const int64_t reported = feeder.reported();
    EXPECT_TRUE(hearsSound(*monitor, 0.2, 10s));
    std::cout << "sound again after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
              << " ms" << std::endl;
    EXPECT_TRUE(hearsSound(*monitor, 1.0, 10s));
    // Two seconds played after the server came back, at the pace of the sound.
    EXPECT_TRUE(feeder.waitForReports(reported + 100, 10s)) << feeder.reported() - reported;
    EXPECT_EQ(log.seen().size(), 2u) << joined(log.seen());
}

TEST_F(PulseAudioOutput, ASoundServerThatStartsAfterTheOutputPlaysTheSoundWithOneLineEachWay) {
    test::SoundServer& server = test::SoundServer::process();
    server.kill();  // PULSE_SERVER names its socket, where nothing answers
    LoggedLines log;
    Feeder feeder(kelpo::viewer::pulseAudioOutput());
    std::this_thread::sleep_for(3s);  // no server yet
    EXPECT_LE(log.seen().size(), 1u) << joined(log.seen());

    server.start();
    test::SinkRecording monitor;
    const auto back = std::chrono::steady_clock::now();
    const int64_t reported = feeder.reported();
    EXPECT_TRUE(hearsSound(monitor, 0.2, 10s));
    std::cout << "sound after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()
              << " ms" << std::endl;
    EXPECT_TRUE(hearsSound(monitor, 1.0, 10s));
    EXPECT_TRUE(feeder.waitForReports(reported + 100, 10s)) << feeder.reported() - reported;
    EXPECT_EQ(log.seen().size(), 2u) << joined(log.seen());
}

TEST_F(PulseAudioOutput, SoundThatStallsEveryThreeSecondsIsHeardWholeAndNothingIsDropped) {
    // Buffers 20 ms apart, but every 3 s nothing for 150 ms and then the backlog at once, as a path
    // that stalls delivers them; the first stall comes half a second in.
    test::SinkRecording monitor;
    constexpr int64_t buffers = 350;  // 7 s
    const AudioOutput output = kelpo::viewer::pulseAudioOutput();  // kept to the end, which its release would cut
    Feeder feeder(
        output,
        [](int64_t i) {
            const auto due = i * 20ms;
            const auto intoCycle = (due - 500ms + 3s) % 3s;
            return intoCycle < 150ms ? due - intoCycle + 150ms : due;
        },
        buffers);
    ASSERT_TRUE(feeder.waitForEnd(20s)) << feeder.reported() << " of " << feeder.written() << " reported played";
    EXPECT_EQ(feeder.dropped(), 0);
    // The whole of what was written, less a 10 ms block at either edge of each stall's gap.
    EXPECT_TRUE(hearsSound(monitor, 0.02 * static_cast<double>(buffers) - 0.05, 5s));
}

TEST_F(PulseAudioOutput, ClosingWhilePlayingIsSafeWhateverWaitsOnTheSinkThread) {
    // Each round plays, stops and starts again, plays, then closes from inside a played report while
    // playing: the stop, a write after it and the sink thread's end all wait behind that report, so
    // they arrive while the sink is being destroyed.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        test::ReaperJoins joins;  // one a round: a later thread may get an earlier one's id
        auto output = std::make_shared<AudioOutput>(kelpo::viewer::pulseAudioOutput());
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

TEST_F(PulseAudioOutput, ALastReleaseOnTheSinkThreadEndsItOnTheReaperEvenWhenNoThreadCanStart) {
    // As at the program's quit: the main thread runs no more events, and the quit's wait must cover the
    // sink thread's end. Once threads fail they fail to the test's end.
    std::optional<NoThreadCanStart> failing;
    for (const bool threadsFail : {false, true}) {
        SCOPED_TRACE(threadsFail ? "no thread can start" : "threads start");
        test::ReaperJoins joins;
        auto output = std::make_shared<AudioOutput>(kelpo::viewer::pulseAudioOutput());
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

TEST_F(PulseAudioOutput, AnEndThatComesJustBeforeTheSinkThreadWaitsStillEndsIt) {
    // The last closure goes on another thread after the sink thread has run its commands and before it
    // waits; nothing else would wake it, as the output never started.
    struct Hand {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<AudioOutput> output;
        std::optional<std::thread::id> sinkThread;
    };
    auto hand = std::make_shared<Hand>();
    struct Hook {
        explicit Hook(std::function<void()> hook) { kelpo::viewer::pulseAudioTesting::setSinkWaitHook(std::move(hook)); }
        ~Hook() { kelpo::viewer::pulseAudioTesting::setSinkWaitHook({}); }
    };
    test::ReaperJoins joins;
    Hook hook([hand] {
        AudioOutput last;
        {
            std::unique_lock lock(hand->mutex);
            if (hand->sinkThread) return;  // once
            hand->sinkThread = std::this_thread::get_id();
            hand->changed.notify_all();
            hand->changed.wait(lock, [&] { return hand->output.has_value(); });
            last = std::move(*hand->output);
        }
        std::thread([last = std::move(last)]() mutable { last = {}; }).join();
    });
    {
        std::lock_guard lock(hand->mutex);
        hand->output = kelpo::viewer::pulseAudioOutput();
        hand->changed.notify_all();
    }
    std::thread::id sinkThread;
    {
        std::unique_lock lock(hand->mutex);
        ASSERT_TRUE(hand->changed.wait_for(lock, 5s, [&] { return hand->sinkThread.has_value(); }));
        sinkThread = *hand->sinkThread;
    }
    EXPECT_TRUE(joins.waitFor(sinkThread, 5s)) << "the sink thread did not end";
}

TEST_F(PulseAudioOutput, WithoutAThreadForTheSinkEveryBufferIsStillReportedPlayed) {
    AudioOutput output;
    {
        NoThreadCanStart failing;
        output = kelpo::viewer::pulseAudioOutput();
    }
    EXPECT_FALSE(output.start());
    Played played;
    for (int64_t i = 0; i < 3; ++i) output.write(tone(i), played.callback());
    output.stop();
    EXPECT_TRUE(played.waitFor(3, 5s)) << played.count();
}
