/*
 * Fixes the byte layout of video, input, host status and clipboard messages and how their payloads
 * are read back. Encoders are compared mostly with literal bytes, so a changed type number, field
 * order or field width shows up even when encoder and decoder still agree with each other.
 * Decoders are given short, oversized and out-of-range payloads to pin down which outcome applies:
 * a thrown ProtocolError, an empty result, or a value brought into range. The tests share no
 * state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/connection/Messages.hpp"

using namespace kelpo;

namespace {

// Drops the one type byte and four length bytes. The frame must hold at least five bytes, or the
// iterator range is invalid.
Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + 5, frame.end()); }

Bytes floats(std::initializer_list<float> values) {
    ByteWriter w;
    for (float v : values) w.f32(v);
    return w.data;
}

}  // namespace

TEST(MessageType, MapsOnlyItsOwnNumbers) {
    EXPECT_EQ(messageTypeFrom(33), MessageType::resumed);
    EXPECT_EQ(messageTypeFrom(14), MessageType::text);
    for (uint8_t n : {0, 4, 15, 41, 42, 53, 99, 255}) EXPECT_FALSE(messageTypeFrom(n)) << int(n);
}

TEST(VideoMessage, CapabilitiesCarryTheOrOfTheCodecs) {
    EXPECT_EQ(VideoMessage::capabilities({VideoCodec::hevc, VideoCodec::h264}), (Bytes{20, 0, 0, 0, 1, 3}));
    // The codec bits are hevc = 1 and h264 = 2, so both give 3. Listing h264 twice still gives 2,
    // where adding would give 4.
    EXPECT_EQ(payloadOf(VideoMessage::capabilities({VideoCodec::h264})), Bytes{2});
    EXPECT_EQ(payloadOf(VideoMessage::capabilities({VideoCodec::h264, VideoCodec::h264})), Bytes{2});
    EXPECT_EQ(payloadOf(VideoMessage::capabilities({})), Bytes{0});
}

TEST(VideoCodec, PreferredChoosesHevcFirst) {
    EXPECT_EQ(VideoCodecs::preferred(3), VideoCodec::hevc);
    EXPECT_EQ(VideoCodecs::preferred(2), VideoCodec::h264);
    EXPECT_FALSE(VideoCodecs::preferred(0));
    EXPECT_FALSE(VideoCodecs::preferred(4));
    // 3 is a usable mask but not a codec: videoCodecFrom takes the number of one codec, not a set.
    EXPECT_FALSE(videoCodecFrom(3));
}

TEST(VideoMessage, FormatRoundTripsAndRefusesTruncation) {
    auto frame = VideoMessage::format({Bytes{0xAA}, Bytes{0xBB, 0xCC}}, VideoCodec::h264);
    EXPECT_EQ(frame[0], 3);
    EXPECT_EQ(VideoMessage::format({}, VideoCodec::hevc)[0], 1);
    // A count byte comes first, then each byte string behind a 16-bit length: 2, then 0 1 | AA,
    // then 0 2 | BB CC.
    EXPECT_EQ(payloadOf(frame), (Bytes{2, 0, 1, 0xAA, 0, 2, 0xBB, 0xCC}));
    EXPECT_EQ(VideoMessage::parseFormat(payloadOf(frame)), (std::vector<Bytes>{{0xAA}, {0xBB, 0xCC}}));
    // A count of 0 ends the parse, so the two bytes after it are ignored.
    EXPECT_TRUE(VideoMessage::parseFormat(Bytes{0, 9, 9}).empty());
    // In turn: no count at all, two strings announced but one present, a length cut to one byte,
    // and a length of 3 with two bytes left.
    for (const Bytes& bad : {Bytes{}, Bytes{2, 0, 1, 0xAA}, Bytes{1, 0}, Bytes{1, 0, 3, 1, 2}})
        EXPECT_THROW(VideoMessage::parseFormat(bad), ProtocolError);
}

TEST(VideoMessage, FrameRoundTripsAndNeedsNineBytes) {
    auto frame = VideoMessage::frame(true, 0x0102030405060708ULL, Bytes{7, 8});
    auto parsed = VideoMessage::parseFrame(payloadOf(frame));
    EXPECT_TRUE(parsed.keyframe);
    EXPECT_EQ(parsed.ptsMicros, 0x0102030405060708ULL);
    EXPECT_EQ(parsed.sample, (Bytes{7, 8}));
    // One flag byte and an eight-byte timestamp make up the nine bytes, leaving no sample. The
    // flag 2 also counts as true.
    auto empty = VideoMessage::parseFrame(Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_TRUE(empty.keyframe);
    EXPECT_TRUE(empty.sample.empty());
    EXPECT_THROW(VideoMessage::parseFrame(Bytes(8, 0)), ProtocolError);
}

TEST(HostStatus, MessageCarriesRawBits) {
    EXPECT_EQ((HostStatus{0x81}.message()), (Bytes{30, 0, 0, 0, 1, 0x81}));
    EXPECT_TRUE(HostStatus{0x81}.isLocked());
    EXPECT_FALSE(HostStatus{0x80}.isLocked());
}

TEST(InputEvent, EncodesEachCase) {
    EXPECT_EQ((InputEvent{MouseMove{0.5f, 0.25f}}.encoded()),
              (Bytes{10, 0, 0, 0, 8, 0x3F, 0, 0, 0, 0x3E, 0x80, 0, 0}));
    EXPECT_EQ((InputEvent{MouseButton{1, true, 1.0f, 0.0f, 2}}.encoded()),
              (Bytes{11, 0, 0, 0, 11, 1, 1, 0x3F, 0x80, 0, 0, 0, 0, 0, 0, 2}));
    // A 16-bit code, a flag byte and a 64-bit mask make 11 bytes, which is why five zero bytes of
    // the mask precede its 0xFF.
    EXPECT_EQ((InputEvent{Key{0x0102, false, 0x00FF0000}}.encoded()),
              (Bytes{12, 0, 0, 0, 11, 1, 2, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0}));
    EXPECT_EQ((InputEvent{Scroll{-1.0f, 2.0f}}.encoded()), (Bytes{13, 0, 0, 0, 8, 0xBF, 0x80, 0, 0, 0x40, 0, 0, 0}));
    EXPECT_EQ((InputEvent{Text{"hi"}}.encoded()), (Bytes{14, 0, 0, 0, 2, 'h', 'i'}));
}

TEST(InputEvent, EncodedTextIsCutAt4096Bytes) {
    auto frame = InputEvent{Text{std::string(5000, 'a')}}.encoded();
    EXPECT_EQ(frame.size(), 5u + 4096u);
}

TEST(InputEvent, DecodeClampsWhatAPeerCouldAbuse) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        uint8_t type;
        Bytes payload;
        InputEvent expected;
    };
    ByteWriter button;
    // The flag byte 7 decodes as true, 1.5 is lowered to 1 and -0.1 is raised to 0.
    button.u8(0).u8(7).f32(1.5f).f32(-0.1f).u8(3);
    // Positions are held to 0..1 and scroll amounts to -10000..10000, with NaN becoming 0. The
    // last row ends in two bytes of an unfinished three-byte character, which together become a
    // single U+FFFD (EF BF BD).
    const Case cases[] = {
        {11, button.data, InputEvent{MouseButton{0, true, 1.0f, 0.0f, 3}}},
        {10, floats({nan, -0.0f}), InputEvent{MouseMove{0.0f, 0.0f}}},
        {10, floats({inf, -inf}), InputEvent{MouseMove{1.0f, 0.0f}}},
        {10, floats({0.75f, 1.0f}), InputEvent{MouseMove{0.75f, 1.0f}}},
        {13, floats({25000.0f, nan}), InputEvent{Scroll{10000.0f, 0.0f}}},
        {13, floats({-inf, -3.5f}), InputEvent{Scroll{-10000.0f, -3.5f}}},
        {14, Bytes{}, InputEvent{Text{""}}},
        {14, Bytes{'a', 0xE2, 0x82}, InputEvent{Text{"a\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        auto e = InputEvent::decode(c.type, c.payload);
        ASSERT_TRUE(e) << int(c.type);
        EXPECT_TRUE(*e == c.expected) << int(c.type);
    }
}

TEST(InputEvent, DecodeKeyNeedsElevenBytesAndIgnoresTrailing) {
    EXPECT_THROW(InputEvent::decode(12, Bytes(10, 0)), ProtocolError);
    Bytes twelve{0, 36, 5, 0, 0, 0, 0, 0, 0x10, 0, 0, 0xEE};
    auto e = InputEvent::decode(12, twelve);
    ASSERT_TRUE(e);
    EXPECT_TRUE(*e == (InputEvent{Key{36, true, 0x100000}}));
    // Seven bytes are one short of the two floats in types 10 and 13, and four short of the 11
    // bytes of type 11.
    for (uint8_t type : {10, 11, 13}) EXPECT_THROW(InputEvent::decode(type, Bytes(7, 0)), ProtocolError);
}

TEST(InputEvent, DecodeIgnoresOtherTypes) {
    // A type that is not input gives an empty result and no exception, so a caller can tell it
    // from malformed input.
    EXPECT_FALSE(InputEvent::decode(2, Bytes{1, 2, 3}));
    EXPECT_FALSE(InputEvent::decode(99, Bytes{}));
}

TEST(InputEvent, TextPrefixKeepsWholeCharacters) {
    EXPECT_EQ(InputEvent::textPrefix(Bytes(20000, 'a')).size(), 16384u);
    EXPECT_EQ(InputEvent::textPrefix(Bytes(100, 'a')).size(), 100u);
    Bytes split(17000, 'a');
    split[16383] = 0xE2;  // a three-byte character across the cut
    split[16384] = 0x82;
    split[16385] = 0xAC;
    // A plain cut at 16384 would keep 0xE2 without its other two bytes, so the prefix steps back
    // by one.
    EXPECT_EQ(InputEvent::textPrefix(split).size(), 16383u);
    Bytes continuation(17000, 0x80);  // never steps back more than three bytes
    // 16384 - 3 = 16381. A UTF-8 character has at most three continuation bytes, so looking
    // further back could not find its start.
    EXPECT_EQ(InputEvent::textPrefix(continuation).size(), 16381u);
}

TEST(InputEvent, WheelStepsRoundHalvesAwayFromZero) {
    EXPECT_EQ(InputEvent::wheelSteps(2.5f), 3);
    EXPECT_EQ(InputEvent::wheelSteps(-2.5f), -3);
    // Limiting has to come before the conversion, because turning infinity or NaN into an integer
    // is undefined in C++.
    EXPECT_EQ(InputEvent::wheelSteps(1e9f), 10000);
    EXPECT_EQ(InputEvent::wheelSteps(-std::numeric_limits<float>::infinity()), -10000);
    EXPECT_EQ(InputEvent::wheelSteps(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(ClipboardMessage, EncodeBoundsTheText) {
    EXPECT_FALSE(ClipboardMessage::encode(""));
    auto max = ClipboardMessage::encode(std::string(1'048'576, 'x'));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->size(), 5u + 1'048'576u);
    EXPECT_EQ((*max)[0], 40);
    // The limit of 1,048,576 bytes is inclusive; one byte more gives no frame at all, not a
    // shortened text.
    EXPECT_FALSE(ClipboardMessage::encode(std::string(1'048'577, 'x')));
}

TEST(ClipboardMessage, DecodeIsStrictUTF8) {
    EXPECT_EQ(ClipboardMessage::decode(Bytes{}), "");
    EXPECT_EQ(ClipboardMessage::decode(bytesOf("h\xC3\xA9")), "h\xC3\xA9");
    // Unlike input text, invalid bytes here are refused and not replaced by U+FFFD.
    EXPECT_FALSE(ClipboardMessage::decode(Bytes{0xFF, 0xFE}));
    EXPECT_FALSE(ClipboardMessage::decode(Bytes{0xED, 0xA0, 0x80}));  // surrogate
    EXPECT_FALSE(ClipboardMessage::decode(Bytes(1'048'577, 'a')));
}
