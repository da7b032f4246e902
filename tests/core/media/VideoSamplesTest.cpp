/*
 * Turns parameter sets from recorded H.264 and HEVC streams into format descriptions, and coded
 * bytes into timed sample buffers. The good sets must give the cropped picture size and a decoder
 * configuration record; a table of damaged or mismatched sets must give no format at all. The last
 * test builds a format first, because a sample can't be made without one.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/media/VideoSamples.hpp"
#include "support/MediaFixtures.hpp"

using namespace kelpo;

namespace {

test::VideoStream h264() { return test::readAnnexB(test::fixture("video-h264.h264"), false); }
test::VideoStream hevc() { return test::readAnnexB(test::fixture("video-hevc.hevc"), true); }

// Keeps the first bytes only while keep is at most the size; a larger value would append zeros
// instead.
Bytes cut(Bytes b, size_t keep) {
    b.resize(keep);
    return b;
}

// The H.264 picture parameter set rewritten to refer to sequence parameter set 1 (fixtures use 0).
Bytes withSpsIdOne(const Bytes& pps) {
    // The bits are handled as text because the fields aren't aligned to bytes. Byte 0 is the NAL
    // header and is left out here, then put back unchanged.
    std::string bits;
    for (size_t i = 1; i < pps.size(); ++i) {
        for (int b = 7; b >= 0; --b) bits += ((pps[i] >> b) & 1) ? '1' : '0';
    }
    EXPECT_EQ(bits.substr(0, 2), "11");  // pps id 0, sps id 0
    // These ids are Exp-Golomb codes, where 0 is "1" and 1 is "010", so "11" becomes "1010" and
    // all later bits move two places. A byte 0xCE (11001110) turns into 1010001110, which is
    // padded to 0xA3 0x80.
    bits = "1010" + bits.substr(2);
    while (bits.size() % 8) bits += '0';
    Bytes out{pps[0]};
    // The zero padding above guarantees that each slice has eight digits.
    for (size_t i = 0; i < bits.size(); i += 8) out.push_back(static_cast<uint8_t>(std::stoi(bits.substr(i, 8), nullptr, 2)));
    return out;
}

}  // namespace

TEST(VideoSamples, FormatsFromRealParameterSetsGiveThePictureSize) {
    const auto a = h264();
    ASSERT_EQ(a.parameterSets.size(), 2u);
    const auto avc = VideoSamples::formatDescription(a.parameterSets, VideoCodec::h264);
    ASSERT_TRUE(avc);
    EXPECT_EQ(avc->codec, VideoCodec::h264);
    // 176 is eleven 16-pixel blocks and needs no cropping; 100 rows need seven blocks, which is
    // where the 112 comes from.
    EXPECT_EQ(avc->width, 176);
    EXPECT_EQ(avc->height, 100);  // coded as 112 rows, cropped
    EXPECT_EQ(avc->parameterSets, a.parameterSets);
    ASSERT_GE(avc->extradata.size(), 7u);
    // The first byte of the configuration record is its version.
    EXPECT_EQ(avc->extradata[0], 1);
    // The low two bits hold the length size minus one, so 3 means four bytes; the six bits above
    // them are reserved ones.
    EXPECT_EQ(avc->extradata[4], 0xFF);  // 4-byte NAL lengths

    const auto h = hevc();
    ASSERT_EQ(h.parameterSets.size(), 3u);
    const auto hvc = VideoSamples::formatDescription(h.parameterSets, VideoCodec::hevc);
    ASSERT_TRUE(hvc);
    EXPECT_EQ(hvc->codec, VideoCodec::hevc);
    EXPECT_EQ(hvc->width, 176);
    EXPECT_EQ(hvc->height, 100);
    ASSERT_GE(hvc->extradata.size(), 23u);
    // Other fields share this byte in the HEVC record, so only the two length bits are compared.
    EXPECT_EQ(hvc->extradata[21] & 3, 3);  // 4-byte NAL lengths
    EXPECT_EQ(hvc->extradata[22], 3);      // VPS, SPS and PPS arrays
}

TEST(VideoSamples, DamagedTruncatedEmptyOrMismatchedSetsGiveNoFormat) {
    const auto a = h264().parameterSets;  // SPS, PPS
    const auto h = hevc().parameterSets;  // VPS, SPS, PPS
    Bytes noisySps = a[0];
    // The header, profile and level bytes stay intact, so the set still looks like an SPS and the
    // damage lies in the fields that follow.
    for (size_t i = 4; i < noisySps.size(); ++i) noisySps[i] ^= 0x5A;
    Bytes forbidden = a[0];
    // The top bit of a NAL header must be zero; 0x67 would become 0xE7.
    forbidden[0] |= 0x80;
    // Well formed in itself, but the only SPS beside it has id 0.
    const Bytes orphanPps = withSpsIdOne(a[1]);

    // Each row goes wrong in one way, and its name is printed when a format comes back by mistake.
    const struct {
        const char* name;
        std::vector<Bytes> sets;
        VideoCodec codec;
    } cases[] = {
        {"empty list", {}, VideoCodec::h264},
        {"empty set", {a[0], {}}, VideoCodec::h264},
        {"SPS only", {a[0]}, VideoCodec::h264},
        {"PPS only", {a[1]}, VideoCodec::h264},
        {"SPS cut in half", {cut(a[0], a[0].size() / 2), a[1]}, VideoCodec::h264},
        {"SPS without its last byte", {cut(a[0], a[0].size() - 1), a[1]}, VideoCodec::h264},
        {"SPS with noise", {noisySps, a[1]}, VideoCodec::h264},
        {"forbidden bit", {forbidden, a[1]}, VideoCodec::h264},
        {"PPS of a missing SPS", {a[0], orphanPps}, VideoCodec::h264},
        {"H.264 sets as HEVC", a, VideoCodec::hevc},
        {"HEVC sets as H.264", h, VideoCodec::h264},
        {"HEVC without VPS", {h[1], h[2]}, VideoCodec::hevc},
        {"HEVC without PPS", {h[0], h[1]}, VideoCodec::hevc},
        {"HEVC SPS cut in half", {h[0], cut(h[1], h[1].size() / 2), h[2]}, VideoCodec::hevc},
        {"HEVC SPS without its last bytes", {h[0], cut(h[1], h[1].size() - 2), h[2]}, VideoCodec::hevc},
        {"HEVC with an H.264 set", {h[0], h[1], h[2], a[0]}, VideoCodec::hevc},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(VideoSamples::formatDescription(c.sets, c.codec)) << c.name;
    }
}

TEST(VideoSamples, SampleHoldsOneCopyOfTheBytesWithClampedTime) {
    const auto format = VideoSamples::formatDescription(h264().parameterSets, VideoCodec::h264);
    ASSERT_TRUE(format);
    // Empty data and a missing format are each refused on their own.
    EXPECT_FALSE(VideoSamples::sampleBuffer({}, format, 0));
    EXPECT_FALSE(VideoSamples::sampleBuffer(Bytes{1}, nullptr, 0));

    const auto one = VideoSamples::sampleBuffer(Bytes{0x42}, format, 1'500'000);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->bytes().size(), 1u);
    EXPECT_EQ(one->bytes()[0], 0x42);
    EXPECT_EQ(one->ptsMicros, 1'500'000);
    EXPECT_TRUE(one->displayImmediately);
    EXPECT_EQ(one->format, format);
    // The storage is longer than what bytes() shows: one sample byte followed by the padding,
    // which must be zero.
    ASSERT_EQ(one->storage->size(), 1 + VideoSample::padding);
    for (size_t i = 1; i < one->storage->size(); ++i) EXPECT_EQ((*one->storage)[i], 0);

    // The time is stored signed. A plain cast of the largest unsigned value would give -1, so it
    // must stop at the signed maximum.
    const auto late = VideoSamples::sampleBuffer(Bytes{1, 2}, format, std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(late);
    EXPECT_EQ(late->ptsMicros, std::numeric_limits<int64_t>::max());
}
