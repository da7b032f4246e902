/*
 * Drives AudioPlayer against a fake output that counts starts and stops, stores written buffers
 * and either completes them at once or holds their callbacks. Held callbacks let a test decide how
 * much audio is still waiting, which makes the queue bound visible. The player works on another
 * thread, so tests call waitUntilIdle, or wait on the fake itself, before they judge the counts.
 * Opus packets come from the real encoder, some of them padded to an exact size.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <numbers>
#include <thread>

#include "core/media/AudioPlayer.hpp"
#include "core/media/OpusPacketEncoder.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

// A sound output that records what it is asked to do and keeps completions until the test fires them.
struct FakeOutput {
    // Guards the fields below, which the player's thread changes. Tests touch them without the
    // lock only before the player exists or once it is idle.
    std::mutex mutex;
    std::condition_variable changed;
    int starts = 0;
    int stops = 0;
    int failingStarts = 0;  // the next starts that fail
    bool completeAtOnce = false;
    std::vector<PcmBuffer> written;
    std::vector<std::function<void()>> pending;
    std::thread::id writerThread;

    // The callbacks hold the fake by shared_ptr, so it stays alive for as long as the player can
    // still call it.
    static AudioOutput attach(const std::shared_ptr<FakeOutput>& fake) {
        AudioOutput out;
        out.start = [fake] {
            std::lock_guard lock(fake->mutex);
            // Failed attempts count too, which lets a test see a retry as a second start.
            ++fake->starts;
            if (fake->failingStarts == 0) return true;
            --fake->failingStarts;
            return false;
        };
        out.stop = [fake] {
            {
                std::lock_guard lock(fake->mutex);
                ++fake->stops;
            }
            fake->changed.notify_all();
        };
        out.write = [fake](PcmBuffer pcm, std::function<void()> played) {
            // The choice is read under the lock but acted on after it is released. The callback
            // runs player code, and the mutex is not recursive, so calling it while locked could
            // deadlock if that code came back to the fake.
            bool now;
            {
                std::lock_guard lock(fake->mutex);
                fake->writerThread = std::this_thread::get_id();
                fake->written.push_back(std::move(pcm));
                now = fake->completeAtOnce;
                if (!now) fake->pending.push_back(played);
            }
            fake->changed.notify_all();
            if (now) played();
        };
        return out;
    }

    size_t writes() {
        std::lock_guard lock(mutex);
        return written.size();
    }
    bool waitForWrites(size_t n) {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wake-ups and writes that came before the wait. After 5
        // seconds the result is whether the count was reached, so a stuck player fails the test
        // instead of hanging it.
        return changed.wait_for(lock, 5s, [&] { return written.size() >= n; });
    }
    // Fires completions in the order the buffers were written. n must not exceed the number
    // pending, since the iterators would run past the end.
    void completeOldest(size_t n) {
        std::vector<std::function<void()>> fire;
        {
            std::lock_guard lock(mutex);
            fire.assign(pending.begin(), pending.begin() + static_cast<long>(n));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(n));
        }
        // Runs after the lock is released, for the same reason as in write.
        for (auto& f : fire) f();
    }
};

std::vector<Bytes> tonePackets(size_t count, double frequency = 440, double amplitude = 0.5) {
    auto encoder = OpusPacketEncoder::create(96000);
    std::vector<Bytes> packets;
    for (size_t block = 0; block < count; ++block) {
        std::vector<float> s(960);
        for (size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<float>(amplitude *
                                      std::sin(2 * std::numbers::pi * frequency * double(block * 960 + i) / 48000.0));
        }
        // A block of 960 samples fills exactly one packet; at(0) throws if the encoder returned
        // none.
        packets.push_back(encoder->encode(s, s).at(0));
    }
    return packets;
}

// A valid Opus packet of exactly `size` bytes: one 20 ms frame in a code-3 packet with padding.
Bytes paddedPacket(const Bytes& codeZero, size_t size) {
    // Drops the packet's leading byte and keeps the frame data. The input must be a code-0 packet,
    // whose low two bits are 0, so that OR with 3 below yields code 3 and keeps the other
    // settings.
    const Bytes frame(codeZero.begin() + 1, codeZero.end());
    // size must be at least the frame's size plus 2, because the unsigned subtraction would wrap.
    const size_t padding = size - 2 - frame.size();  // before subtracting the padding length bytes
    const size_t k = padding / 255, r = padding % 255;  // k bytes of 255 and one of r: 254k + r bytes of padding
    Bytes out{static_cast<uint8_t>(codeZero[0] | 3), 0x41};  // one frame, padding present
    out.insert(out.end(), k, 255);
    out.push_back(static_cast<uint8_t>(r));
    out.insert(out.end(), frame.begin(), frame.end());
    // Zeros fill the rest, so the result has exactly the requested size.
    out.resize(size, 0);
    return out;
}

}  // namespace

TEST(AudioPlayer, PlaysDecodedPacketsKeepingFrequencyAndLevel) {
    auto fake = std::make_shared<FakeOutput>();
    fake->completeAtOnce = true;
    auto player = AudioPlayer::create(FakeOutput::attach(fake));
    for (const auto& p : tonePackets(40)) {
        player->play(p);
        player->waitUntilIdle();  // as in real time: each played before the next arrives
    }
    ASSERT_EQ(fake->writes(), 40u);
    // One start serves all 40 packets; the output is not restarted for each buffer.
    EXPECT_EQ(fake->starts, 1);
    EXPECT_NE(fake->writerThread, std::this_thread::get_id());

    std::vector<float> left;
    // The first five buffers are the codec's start-up and would distort the level.
    for (size_t i = 5; i < fake->written.size(); ++i) {
        ASSERT_EQ(fake->written[i].frames(), 960);
        left.insert(left.end(), fake->written[i].channels[0].begin(), fake->written[i].channels[0].end());
    }
    int crossings = 0;
    size_t first = 0, last = 0;
    double sum = 0;
    for (size_t i = 1; i < left.size(); ++i) {
        sum += double(left[i]) * left[i];
        if (left[i - 1] < 0 && left[i] >= 0) {
            if (crossings++ == 0) first = i;
            last = i;
        }
    }
    EXPECT_NEAR((crossings - 1) * 48000.0 / double(last - first), 440, 2);
    EXPECT_NEAR(std::sqrt(sum / double(left.size())), 0.5 / std::sqrt(2), 0.03);
}

TEST(AudioPlayer, IgnoresEmptyAndOversizedPacketsButTakesTheLargestAllowed) {
    auto fake = std::make_shared<FakeOutput>();
    fake->completeAtOnce = true;
    auto player = AudioPlayer::create(FakeOutput::attach(fake));
    const Bytes normal = tonePackets(1).front();
    player->play({});
    // Built the same way as the packet accepted below and one byte longer, so only the size limit
    // can account for the refusal.
    player->play(paddedPacket(normal, 65537));
    player->waitUntilIdle();
    EXPECT_EQ(fake->writes(), 0u);
    player->play(paddedPacket(normal, 65536));
    player->waitUntilIdle();
    ASSERT_EQ(fake->writes(), 1u);
    EXPECT_EQ(fake->written[0].frames(), 960);
}

TEST(AudioPlayer, DropsPacketsWhileTheQueueBoundIsReached) {
    auto fake = std::make_shared<FakeOutput>();
    // completeAtOnce stays false, so written audio counts as waiting until the test completes it.
    auto player = AudioPlayer::create(FakeOutput::attach(fake));
    const auto packets = tonePackets(14);
    for (size_t i = 0; i < 11; ++i) player->play(packets[i]);
    player->waitUntilIdle();
    EXPECT_EQ(fake->writes(), 10u);  // 10 x 960 = 9,600 waiting: the 11th is dropped undecoded

    fake->completeOldest(1);  // 8,640 waiting: one more fits, then the bound holds again
    player->play(packets[11]);
    player->play(packets[12]);
    player->waitUntilIdle();
    EXPECT_EQ(fake->writes(), 11u);

    // Two completions bring 9,600 waiting frames down to 7,680, so the next packet fits.
    fake->completeOldest(2);
    player->play(packets[13]);
    player->waitUntilIdle();
    EXPECT_EQ(fake->writes(), 12u);
}

TEST(AudioPlayer, StopResetsTheCountAndIgnoresCompletionsOfEarlierBuffers) {
    auto fake = std::make_shared<FakeOutput>();
    auto player = AudioPlayer::create(FakeOutput::attach(fake));
    const auto packets = tonePackets(22);
    // Ten packets fill the bound. Unless stop cleared the count, the ten that follow would all be
    // dropped and only 10 writes would be seen.
    for (size_t i = 0; i < 10; ++i) player->play(packets[i]);
    player->stop();
    for (size_t i = 10; i < 20; ++i) player->play(packets[i]);
    player->waitUntilIdle();
    EXPECT_EQ(fake->writes(), 20u);
    EXPECT_EQ(fake->stops, 1);
    EXPECT_EQ(fake->starts, 2);  // started again after stop

    fake->completeOldest(10);  // buffers written before stop(): they do not free room now
    player->play(packets[20]);
    player->waitUntilIdle();
    EXPECT_EQ(fake->writes(), 20u);

    // The next oldest completion belongs to the first buffer written after stop, so this one does
    // free 960 frames.
    fake->completeOldest(1);
    player->play(packets[21]);
    player->waitUntilIdle();
    EXPECT_EQ(fake->writes(), 21u);
}

TEST(AudioPlayer, StartsOnlyForDecodedAudioAndRetriesAFailedStart) {
    auto fake = std::make_shared<FakeOutput>();
    fake->completeAtOnce = true;
    fake->failingStarts = 1;
    auto player = AudioPlayer::create(FakeOutput::attach(fake));
    // The output must stay untouched until there is audio to play, so this packet may not use up
    // the prepared failure.
    player->play(Bytes{0x03, 0x00});  // decodes to nothing
    player->waitUntilIdle();
    EXPECT_EQ(fake->starts, 0);

    const auto packets = tonePackets(2);
    player->play(packets[0]);  // the start fails: this packet only is dropped
    player->play(packets[1]);
    player->waitUntilIdle();
    // The first start fails and the second packet tries again, which leaves two starts but one
    // write.
    EXPECT_EQ(fake->starts, 2);
    EXPECT_EQ(fake->writes(), 1u);
}

TEST(AudioPlayer, TakesPacketsFromManyThreadsAndFinishesQueuedWorkAfterRelease) {
    auto fake = std::make_shared<FakeOutput>();
    fake->completeAtOnce = true;
    auto player = AudioPlayer::create(FakeOutput::attach(fake));
    const auto packets = tonePackets(25);
    std::vector<std::thread> threads;
    // Each thread waits after every packet, so at most four packets are queued together, well
    // below the bound, and none may be dropped. The threads interleave their packets into one
    // player, so only the total of 4 * 25 = 100 is checked.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (const auto& p : packets) {
                player->play(p);
                player->waitUntilIdle();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake->writes(), 100u);
    player->play(packets[0]);
    player->stop();
    player.reset();  // the queued work holds the player until it has run
    EXPECT_TRUE(fake->waitForWrites(101));
    // stop was queued after the last packet, so it can still be outstanding when write 101 arrives
    // and needs its own wait.
    std::unique_lock lock(fake->mutex);
    EXPECT_TRUE(fake->changed.wait_for(lock, 5s, [&] { return fake->stops == 1; }));
}
