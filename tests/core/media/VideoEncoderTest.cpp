/*
 * Encodes moving test pictures as H.264 and reads the result back through the same format, sample
 * and decoder code a viewer uses. The encoder's parameter sets become a format description, each
 * encoded picture becomes a sample buffer tied to it, and the decoder reports the picture sizes
 * through a callback. A second test gives the encoder pictures it must refuse.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/media/VideoBitstream.hpp"
#include "core/media/VideoDecoder.hpp"
#include "core/media/VideoEncoder.hpp"
#include "core/media/VideoSamples.hpp"

using namespace kelpo;

namespace {

/// A picture whose luma ramps with `shift`, so consecutive pictures differ.
YuvPicture ramp(int width, int height, int shift) {
    YuvPicture picture = YuvPicture::blank(width, height);
    for (int y = 0; y < height; ++y) {
        // The sum wraps at 256: x 319, y 179 and shift 11 give 542, stored as 30.
        for (int x = 0; x < width; ++x) picture.y[static_cast<size_t>(y * width + x)] = static_cast<uint8_t>((x + y + shift * 4) & 0xff);
    }
    std::fill(picture.u.begin(), picture.u.end(), 100);
    std::fill(picture.v.begin(), picture.v.end(), 150);
    return picture;
}

}  // namespace

TEST(VideoEncoder, StreamIsWhatTheViewerSideReadsAndDecodes) {
    VideoEncoder::Options options;
    options.width = 320;
    options.height = 180;
    options.keyframeInterval = 5;
    std::string error;
    auto encoder = VideoEncoder::create(options, &error);
    ASSERT_NE(encoder, nullptr) << error;

    auto format = VideoSamples::formatDescription(encoder->parameterSets(), VideoCodec::h264);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->width, 320);
    EXPECT_EQ(format->height, 180);

    // The callback writes sizes while the test thread goes on encoding, so both sides take this
    // lock.
    std::mutex mutex;
    std::vector<std::pair<int, int>> sizes;
    auto decoder = VideoDecoder::create([&](VideoPicture picture) {
        std::lock_guard lock(mutex);
        sizes.emplace_back(picture.width, picture.height);
    });
    std::vector<bool> keyframes;
    for (int i = 0; i < 12; ++i) {
        auto sample = encoder->encode(ramp(320, 180, i));
        ASSERT_TRUE(sample) << "picture " << i;
        EXPECT_TRUE(VideoBitstream::isWellFormedSample(sample->data));
        EXPECT_EQ(VideoBitstream::isKeyframe(sample->data, false), sample->keyframe);
        keyframes.push_back(sample->keyframe);
        // Times step by 33,333 microseconds, about 30 pictures a second, so picture 3 is stamped
        // 99,999.
        auto buffer = VideoSamples::sampleBuffer(sample->data, format, static_cast<uint64_t>(i) * 33'333);
        ASSERT_TRUE(buffer);
        decoder->submit(std::move(*buffer));
    }
    // Pictures may still be in the decoder here; reading the sizes or the damage count earlier
    // could miss some.
    decoder->waitUntilIdle();
    EXPECT_TRUE(keyframes[0]);
    // The interval of 5 counts from the first picture, which puts the second keyframe at index 5.
    EXPECT_TRUE(keyframes[5]);
    EXPECT_FALSE(keyframes[1]);
    EXPECT_EQ(decoder->stats().damaged, 0);
    std::lock_guard lock(mutex);
    const std::vector<std::pair<int, int>> expected(12, {320, 180});
    EXPECT_EQ(sizes, expected);
}

TEST(VideoEncoder, RefusesAPictureOfAnotherSize) {
    VideoEncoder::Options options;
    options.width = 64;
    options.height = 64;
    auto encoder = VideoEncoder::create(options);
    ASSERT_NE(encoder, nullptr);
    EXPECT_FALSE(encoder->encode(YuvPicture::blank(32, 64)));
    YuvPicture shortPlanes = YuvPicture::blank(64, 64);
    // Width and height still match, so only a check of the plane lengths can refuse this picture.
    shortPlanes.u.resize(10);
    EXPECT_FALSE(encoder->encode(shortPlanes));
    // The two refusals must leave the encoder usable.
    EXPECT_TRUE(encoder->encode(YuvPicture::blank(64, 64)));
}
