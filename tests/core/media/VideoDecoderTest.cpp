/*
 * Feeds H.264 and HEVC fixture streams to VideoDecoder and checks which timestamps come back.
 * Samples are numbered in order as they are submitted, so a list of times shows exactly which of
 * them became pictures. Decoding runs on another thread that hands pictures to a collector; tests
 * wait until the decoder is idle before reading it. The expected lists rest on keyframes at
 * samples 0, 4 and 8 of ten: after a loss, pictures resume at the next of these.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/media/VideoDecoder.hpp"
#include "support/MediaFixtures.hpp"

using namespace kelpo;

namespace {

struct Collected {
    std::mutex mutex;
    std::vector<VideoPicture> pictures;
    std::vector<std::thread::id> threads;

    // The sink keeps a plain pointer to this object, so a Collected must be declared before its
    // decoder and outlive it.
    std::function<void(VideoPicture)> sink() {
        return [this](VideoPicture p) {
            std::lock_guard lock(mutex);
            // Stored at the same index as the picture, so each picture can be matched with the
            // thread that delivered it.
            threads.push_back(std::this_thread::get_id());
            pictures.push_back(std::move(p));
        };
    }
    std::vector<int64_t> times() {
        std::lock_guard lock(mutex);
        std::vector<int64_t> out;
        for (const auto& p : pictures) out.push_back(p.ptsMicros);
        return out;
    }
};

struct Stream {
    std::shared_ptr<const VideoFormat> format;
    test::VideoStream raw;
};

Stream load(const char* name, VideoCodec codec) {
    Stream s;
    s.raw = test::readAnnexB(test::fixture(name), codec == VideoCodec::hevc);
    s.format = VideoSamples::formatDescription(s.raw.parameterSets, codec);
    return s;
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper, and the
// calling test goes on.
void submitAll(VideoDecoder& decoder, const Stream& s, const std::vector<Bytes>& samples, int64_t firstPts = 0) {
    for (size_t i = 0; i < samples.size(); ++i) {
        // The time is the sample's index plus firstPts: sample 3 of a batch that starts at 20 gets
        // 23.
        auto sample = VideoSamples::sampleBuffer(samples[i], s.format, static_cast<uint64_t>(firstPts) + i);
        ASSERT_TRUE(sample);
        decoder.submit(std::move(*sample));
    }
}

// The end is excluded: range(4, 10) gives 4 to 9.
std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (int64_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

const struct {
    const char* file;
    VideoCodec codec;
} streams[] = {{"video-h264.h264", VideoCodec::h264}, {"video-hevc.hevc", VideoCodec::hevc}};

}  // namespace

TEST(VideoDecoder, DecodesEveryFrameToAPictureOfTheFormatSizeOffTheCallingThread) {
    for (const auto& f : streams) {
        const Stream s = load(f.file, f.codec);
        ASSERT_TRUE(s.format) << f.file;
        ASSERT_EQ(s.raw.samples.size(), 10u);
        Collected got;
        // A new decoder for each stream starts its statistics at zero, so the exact counts below
        // hold for both codecs.
        auto decoder = VideoDecoder::create(got.sink());
        submitAll(*decoder, s, s.raw.samples);
        decoder->waitUntilIdle();
        EXPECT_EQ(got.times(), range(0, 10)) << f.file;  // one picture per sample, no reordering wait
        for (size_t i = 0; i < got.pictures.size(); ++i) {
            const auto& p = got.pictures[i];
            EXPECT_EQ(p.width, 176);
            EXPECT_EQ(p.height, 100);
            EXPECT_EQ(p.pixelFormat, VideoPicture::PixelFormat::yuv420p);
            EXPECT_NE(p.planes[0].data, nullptr);
            // A row in memory may be wider than the picture because of padding, so the stride has
            // only a lower bound.
            EXPECT_GE(p.planes[0].stride, 176);
            EXPECT_NE(got.threads[i], std::this_thread::get_id());
        }
        EXPECT_EQ(decoder->stats().opened, 1);
        EXPECT_EQ(decoder->stats().decoded, 10);
    }
}

TEST(VideoDecoder, ResumesAtTheNextKeyframeAfterADamagedSample) {
    for (const auto& f : streams) {
        const Stream s = load(f.file, f.codec);
        ASSERT_TRUE(s.format);
        // The expected lists below are valid only with keyframes at these positions.
        ASSERT_TRUE(s.raw.keyframes[0] && s.raw.keyframes[4] && s.raw.keyframes[8]);

        auto truncated = s.raw.samples;
        // Sample 2 is lost and 3 depends on it, so both are missing from the expected times and
        // output resumes at keyframe 4.
        truncated[2].resize(truncated[2].size() / 2);  // the length prefix now runs past the end
        // Overwrites sample 5 from the given byte on and keeps its size and its first bytes.
        // Samples 6 and 7 build on it, so the next picture is keyframe 8.
        auto garble = [&](size_t from) {
            auto out = s.raw.samples;
            for (size_t i = from; i < out[5].size(); ++i) out[5][i] = static_cast<uint8_t>(i * 37);
            return out;
        };
        std::vector<std::pair<std::vector<Bytes>, std::vector<int64_t>>> cases = {
            {truncated, {0, 1, 4, 5, 6, 7, 8, 9}},
            {garble(8), {0, 1, 2, 3, 4, 8, 9}},  // slice header damaged
        };
        // Damage deep in the slice data is found by H.264's error concealment; HEVC reports none.
        if (f.codec == VideoCodec::h264) cases.push_back({garble(60), {0, 1, 2, 3, 4, 8, 9}});

        for (const auto& [samples, expected] : cases) {
            Collected got;
            auto decoder = VideoDecoder::create(got.sink());
            submitAll(*decoder, s, samples);
            decoder->waitUntilIdle();
            EXPECT_EQ(got.times(), expected) << f.file;
            EXPECT_GE(decoder->stats().damaged, 1);
            for (const auto& p : got.pictures) EXPECT_EQ(p.width, 176);
        }
    }
}

TEST(VideoDecoder, StartsAtAKeyframe) {
    const Stream s = load("video-h264.h264", VideoCodec::h264);
    Collected got;
    auto decoder = VideoDecoder::create(got.sink());
    // Dropping sample 0 and starting the times at 1 keeps each time equal to the original index.
    // Samples 1 to 3 have no keyframe before them and are skipped; 4 is the first picture.
    submitAll(*decoder, s, std::vector<Bytes>(s.raw.samples.begin() + 1, s.raw.samples.end()), 1);
    decoder->waitUntilIdle();
    EXPECT_EQ(got.times(), range(4, 10));
    EXPECT_EQ(decoder->stats().skipped, 3);
}

TEST(VideoDecoder, ReopensOnlyWhenTheFormatChanges) {
    const Stream a = load("video-h264.h264", VideoCodec::h264);
    const Stream h = load("video-hevc.hevc", VideoCodec::hevc);
    // The same sets sent again make an equal format: no reopen.
    const Stream again{VideoSamples::formatDescription(a.raw.parameterSets, VideoCodec::h264), a.raw};
    Collected got;
    auto decoder = VideoDecoder::create(got.sink());
    submitAll(*decoder, a, a.raw.samples, 0);
    submitAll(*decoder, again, again.raw.samples, 10);
    submitAll(*decoder, h, h.raw.samples, 20);
    submitAll(*decoder, a, a.raw.samples, 30);
    decoder->waitUntilIdle();
    // The first H.264 batch opens the decoder, the equal format does not, HEVC opens it again, and
    // the return to H.264 makes three. Each batch begins with a keyframe, so no sample is lost at
    // a switch.
    EXPECT_EQ(decoder->stats().opened, 3);
    EXPECT_EQ(got.times().size(), 40u);
}

TEST(VideoDecoder, PicturesOutliveTheDecoderAndConvertToRgb) {
    const Stream s = load("video-h264.h264", VideoCodec::h264);
    Collected got;
    {
        // The decoder is destroyed at the end of this block, before the pixels are read, so the
        // picture must keep its planes alive by itself.
        auto decoder = VideoDecoder::create(got.sink());
        // The first sample is a keyframe and can be decoded alone.
        submitAll(*decoder, s, {s.raw.samples[0]});
        decoder->waitUntilIdle();
    }
    ASSERT_EQ(got.pictures.size(), 1u);
    const VideoPicture& p = got.pictures[0];

    // Mean luma of the picture against the mean luma of its RGB conversion (limited-range BT.601).
    double y = 0;
    for (int row = 0; row < p.height; ++row) {
        // Rows are addressed by stride, not width, so padding bytes stay out of the mean.
        for (int col = 0; col < p.width; ++col) y += p.planes[0].data[row * p.planes[0].stride + col];
    }
    // Limited-range luma runs from 16 to 235; this stretches it to 0 to 255 to match RGB. A mean
    // of 126 becomes 110 * 255 / 219, about 128.
    y = (y / (p.width * p.height) - 16) * 255 / 219;

    PictureConverter converter;
    std::vector<uint8_t> rgb(static_cast<size_t>(p.width * p.height * 3));
    ASSERT_TRUE(converter.convert(p, rgb.data(), p.width * 3, p.width, p.height, PictureConverter::Layout::rgb24));
    double luma = 0;
    for (size_t i = 0; i < rgb.size(); i += 3) luma += 0.299 * rgb[i] + 0.587 * rgb[i + 1] + 0.114 * rgb[i + 2];
    // The tolerance of 4 leaves room for rounding and clipping in the conversion.
    EXPECT_NEAR(luma / (p.width * p.height), y, 4);

    // Without a layout argument the converter writes 4 bytes per pixel. This call also scales 176
    // x 100 down to 64 x 48 and reuses the converter after a different size and layout.
    std::vector<uint8_t> small(64 * 48 * 4);
    EXPECT_TRUE(converter.convert(p, small.data(), 64 * 4, 64, 48));
    // A picture without planes is refused with false.
    EXPECT_FALSE(converter.convert(VideoPicture{}, small.data(), 64 * 4, 64, 48));
}
