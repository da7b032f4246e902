/*
 * Checks the audio messages byte by byte, then runs generated tones through the Opus encoder and
 * decoder. Since Opus is lossy, decoded audio is judged by frequency and level within a tolerance,
 * not sample by sample. The encoder carries samples that do not fill a 960-frame packet over to
 * its next call, so the tests follow running totals across blocks as well as single results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/media/AudioMessage.hpp"
#include "core/media/OpusPacketDecoder.hpp"
#include "core/media/OpusPacketEncoder.hpp"
#include "support/MediaFixtures.hpp"

using namespace kelpo;

TEST(AudioMessage, BuildsTheFixedFrames) {
    // Each message is a type byte, a four-byte big-endian length and the payload. The 8 payload
    // bytes here end with the rate 0x0000BB80 = 48000, 2 channels and 0x03C0 = 960 frames per
    // packet.
    EXPECT_EQ(AudioMessage::encodeFormat(), (Bytes{0x50, 0, 0, 0, 8, 0x01, 0x00, 0x00, 0xBB, 0x80, 0x02, 0x03, 0xC0}));
    EXPECT_EQ(AudioMessage::encodeEnable(true), (Bytes{0x52, 0, 0, 0, 1, 1}));
    EXPECT_EQ(AudioMessage::encodeEnable(false), (Bytes{0x52, 0, 0, 0, 1, 0}));
    // The length 11 is the 8-byte time plus 3 bytes of Opus data.
    EXPECT_EQ(AudioMessage::encodePacket(1, Bytes{0xA, 0xB, 0xC}),
              (Bytes{0x51, 0, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0, 1, 0xA, 0xB, 0xC}));
}

TEST(AudioMessage, DecodesPacketTimeAndRestAndRefusesShortPayload) {
    // Eight bytes are the shortest valid payload: a time of 1 * 256 + 2 = 258 and no Opus data.
    // Seven bytes cannot hold the time and are refused.
    const auto empty = AudioMessage::decodePacket(Bytes{0, 0, 0, 0, 0, 0, 1, 2});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ptsMicros, 258u);
    EXPECT_TRUE(empty->opus.empty());
    EXPECT_FALSE(AudioMessage::decodePacket(Bytes{0, 0, 0, 0, 0, 0, 1}));

    const Bytes frame = AudioMessage::encodePacket(0xFFFFFFFFFFFFFFFFull, Bytes{9, 8});
    // decodePacket takes the payload alone, so the type byte and the four length bytes are skipped
    // first.
    const auto back = AudioMessage::decodePacket(ByteView(frame).subspan(5));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ptsMicros, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(back->opus, (Bytes{9, 8}));
}

TEST(AudioMessage, DescribesOpusAndPcmStreams) {
    const AudioFormat opus = AudioMessage::opusFormat();
    EXPECT_EQ(opus.encoding, AudioFormat::Encoding::opus);
    EXPECT_EQ(opus.sampleRate, 48000.0);
    EXPECT_EQ(opus.channels, 2);
    EXPECT_EQ(opus.framesPerPacket, 960);
    EXPECT_EQ(AudioMessage::pcmFormat.encoding, AudioFormat::Encoding::float32);
    EXPECT_FALSE(AudioMessage::pcmFormat.interleaved);
}

namespace {

std::vector<float> sine(double frequency, double amplitude, size_t start, size_t count) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) {
        // The phase follows the absolute position start + i, so consecutive blocks join without a
        // jump that would add false crossings and noise.
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(start + i) / 48000.0));
    }
    return out;
}

// Frequency from rising zero crossings and level as RMS, over the given samples.
std::pair<double, double> measure(const std::vector<float>& s) {
    int crossings = 0;
    size_t first = 0, last = 0;
    double sum = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        sum += double(s[i]) * s[i];
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // n crossings enclose n - 1 periods. Crossings at 100, 209 and 318 give 2 * 48000 / 218, about
    // 440 Hz. With fewer than two there is no distance to divide by, and the result is 0.
    const double frequency = crossings > 1 ? (crossings - 1) * 48000.0 / double(last - first) : 0;
    return {frequency, std::sqrt(sum / double(s.size()))};
}

}  // namespace

TEST(OpusPacketEncoder, RoundTripKeepsFrequencyAndLevel) {
    auto encoder = OpusPacketEncoder::create(96000);
    auto decoder = OpusPacketDecoder::create();
    ASSERT_TRUE(encoder && decoder);
    std::vector<float> left, right;
    for (size_t block = 0; block < 50; ++block) {
        // The channels differ in both pitch and level, so swapped or mixed channels would fail the
        // checks below.
        const auto l = sine(440, 0.5, block * 960, 960);
        const auto r = sine(1000, 0.25, block * 960, 960);
        const auto packets = encoder->encode(l, r);
        ASSERT_EQ(packets.size(), 1u) << block;
        const auto pcm = decoder->decode(packets[0]);
        ASSERT_TRUE(pcm) << block;
        ASSERT_EQ(pcm->frames(), 960);
        if (block >= 5) {  // past the codec's start-up
            left.insert(left.end(), pcm->channels[0].begin(), pcm->channels[0].end());
            right.insert(right.end(), pcm->channels[1].begin(), pcm->channels[1].end());
        }
    }
    const auto [lf, ll] = measure(left);
    const auto [rf, rl] = measure(right);
    EXPECT_NEAR(lf, 440, 2);
    // A sine's RMS is its amplitude divided by the square root of 2: about 0.354 for the left
    // channel and 0.177 for the right.
    EXPECT_NEAR(ll, 0.5 / std::sqrt(2), 0.03);
    EXPECT_NEAR(rf, 1000, 4);
    EXPECT_NEAR(rl, 0.25 / std::sqrt(2), 0.02);
}

TEST(OpusPacketEncoder, EncodesOnlyWholePacketsOfTheShorterChannel) {
    auto encoder = OpusPacketEncoder::create(64000);
    ASSERT_TRUE(encoder);
    const auto tone = sine(440, 0.5, 0, 1000);
    // The shorter channel decides how much can be encoded, and an empty one leaves nothing.
    EXPECT_TRUE(encoder->encode(std::span(tone).first(960), {}).empty());
    EXPECT_TRUE(encoder->encode({}, {}).empty());

    auto decoder = OpusPacketDecoder::create();
    // The right channel has 1000 samples, but the left has 960, so exactly one packet comes out.
    const auto packets = encoder->encode(std::span(tone).first(960), tone);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(decoder->decode(packets[0])->frames(), 960);

    // Less than a packet waits for more; the remainder comes out with the next block.
    EXPECT_TRUE(encoder->encode(std::span(tone).first(500), std::span(tone).first(500)).empty());
    // 500 + 460 = 960 completes the packet that the previous call left waiting.
    EXPECT_EQ(encoder->encode(std::span(tone).first(460), std::span(tone).first(460)).size(), 1u);
}

TEST(OpusPacketEncoder, EveryBlockSizeGivesEveryWholePacketAndKeepsLessThanOne) {
    // The sizes cover blocks below one packet, blocks that leave a remainder and an exact
    // multiple: 4096 gives 4 packets and 256 frames over, 2880 gives exactly 3.
    for (size_t blockSize : {441u, 1024u, 4096u, 960u * 3}) {
        SCOPED_TRACE(blockSize);
        auto encoder = OpusPacketEncoder::create(64000);
        auto decoder = OpusPacketDecoder::create();
        ASSERT_TRUE(encoder && decoder);
        size_t frames = 0, packetCount = 0;
        for (size_t block = 0; block < 40; ++block) {
            // frames is still the total before this block, which makes it the tone's next start
            // position.
            const auto tone = sine(440, 0.3, frames, blockSize);
            frames += blockSize;
            for (const auto& packet : encoder->encode(tone, tone)) {
                ASSERT_EQ(decoder->decode(packet)->frames(), 960);
                ++packetCount;
            }
            // Everything whole has come out: what waits is less than one packet.
            EXPECT_EQ(packetCount, frames / 960) << block;
        }
    }
}

TEST(OpusPacketEncoder, KeepsItsConstantBitRate) {
    auto encoder = OpusPacketEncoder::create(64000);
    ASSERT_TRUE(encoder);
    for (size_t block = 0; block < 10; ++block) {
        // The pitch rises from 300 to 1200 Hz, so equal packet sizes cannot come from equal input.
        // Each must be 160 bytes.
        const auto tone = sine(300 + 100.0 * double(block), 0.3, block * 960, 960);
        const auto packets = encoder->encode(tone, tone);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].size(), 64000u / 8 / 50) << block;  // 20 ms at 64 kbit/s
    }
    // A bit rate of 0 yields no encoder, so callers have to test the result of create.
    EXPECT_FALSE(OpusPacketEncoder::create(0));
}

TEST(OpusPacketDecoder, DecodesEveryFixturePacketTo960FramesOfTheTone) {
    const auto packets = test::readOggOpus(test::fixture("tone-440.opus"));
    ASSERT_GE(packets.size(), 20u);
    auto decoder = OpusPacketDecoder::create();
    std::vector<float> left;
    for (size_t i = 0; i < packets.size(); ++i) {
        const auto pcm = decoder->decode(packets[i]);
        ASSERT_TRUE(pcm) << i;
        EXPECT_EQ(pcm->frames(), 960) << i;
        // Three packets at each end are left out to keep the edges of the tone from disturbing the
        // measurement; 20 packets would leave 14.
        if (i >= 3 && i + 3 < packets.size()) left.insert(left.end(), pcm->channels[0].begin(), pcm->channels[0].end());
    }
    EXPECT_NEAR(measure(left).first, 440, 2);
}

TEST(OpusPacketDecoder, RefusesEmptyAndInvalidPackets) {
    auto decoder = OpusPacketDecoder::create();
    EXPECT_FALSE(decoder->decode({}));
    // The low two bits of the first byte select the code, and in code 3 the second byte carries
    // the frame count, here 0.
    EXPECT_FALSE(decoder->decode(Bytes{0x03, 0x00}));  // code 3 with no frames
}
