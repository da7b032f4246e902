/*
 * Checks the framing and the byte reader and writer beneath the messages, together with the error
 * texts. A frame is a type byte, a four-byte big-endian length and the payload. Streams enter a
 * Deframer through push, or through prepare, a copy and commit; frames are then drawn with next or
 * nextView until nothing comes. The same streams are cut at many sizes, because the frames that
 * come out must not depend on how the bytes arrived.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/connection/Protocol.hpp"

using namespace kelpo;

namespace {

// Builds a header alone, so a test can announce a length without supplying the payload. Each cast
// keeps the low eight bits: 16,777,217 becomes 01 00 00 01.
Bytes header(uint8_t type, uint32_t length) {
    return {type, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

}  // namespace

TEST(FrameMessage, WritesTypeLengthAndPayload) {
    EXPECT_EQ(frameMessage(7, Bytes{0xAA, 0xBB}), (Bytes{0x07, 0, 0, 0, 2, 0xAA, 0xBB}));
    EXPECT_EQ(frameMessage(9, Bytes{}), (Bytes{9, 0, 0, 0, 0}));
}

TEST(Deframer, YieldsNothingForUpToFourBytes) {
    Deframer d;
    // The fourth byte still leaves the length one byte short, so even an empty frame cannot be
    // recognised yet.
    for (uint8_t b : Bytes{1, 0, 0, 0}) {
        d.push(Bytes{b});
        EXPECT_FALSE(d.next().has_value());
    }
}

TEST(Deframer, EmptyPayloadConsumesExactlyFiveBytes) {
    Deframer d;
    Bytes stream = frameMessage(3, Bytes{});
    // This byte belongs to a following frame and has to stay in the buffer.
    stream.push_back(0x42);
    d.push(stream);
    auto f = d.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 3);
    EXPECT_TRUE(f->payload.empty());
    EXPECT_EQ(d.buffered(), 1u);
}

TEST(Deframer, TwoFramesInOneChunkComeOutInOrder) {
    Deframer d;
    Bytes stream = frameMessage(1, Bytes{0x11});
    auto second = frameMessage(2, Bytes{0x22, 0x23});
    stream.insert(stream.end(), second.begin(), second.end());
    d.push(stream);
    // One push can complete several frames, so a caller has to repeat next until it is empty, or a
    // finished frame stays waiting.
    auto a = d.next();
    auto b = d.next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->type, 1);
    EXPECT_EQ(b->type, 2);
    EXPECT_EQ(b->payload, (Bytes{0x22, 0x23}));
    EXPECT_FALSE(d.next());
}

TEST(Deframer, FramePushedByteByByteArrivesAfterItsLastByte) {
    Deframer d;
    Bytes stream = frameMessage(5, Bytes{1, 2, 3});
    for (size_t i = 0; i < stream.size(); ++i) {
        d.push(Bytes{stream[i]});
        auto f = d.next();
        // The frame has 5 + 3 = 8 bytes, so only i = 7 may yield it.
        EXPECT_EQ(f.has_value(), i + 1 == stream.size()) << i;
    }
}

TEST(Deframer, RefusesHeaderOverLimitBeforePayload) {
    Deframer d;
    // One byte over the limit of 16,777,216. With only the header pushed, the refusal cannot
    // depend on any payload having been buffered.
    d.push(header(1, 16'777'217));
    try {
        d.next();
        FAIL() << "expected messageTooLarge";
    } catch (const ProtocolError& e) {
        EXPECT_EQ(e.kind(), ProtocolError::Kind::messageTooLarge);
        EXPECT_EQ(e.length(), 16'777'217);
    }
}

TEST(Deframer, AcceptsFrameOfExactlyTheLimit) {
    Deframer d;
    d.push(header(8, 16'777'216));
    // The last byte is held back to show that a frame one byte short is not released, and then
    // that the limit itself is allowed.
    Bytes payload(16'777'216 - 1, 0x5A);
    d.push(payload);
    EXPECT_FALSE(d.next());
    d.push(Bytes{0x5A});
    auto f = d.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload.size(), 16'777'216u);
}

TEST(Deframer, SurvivesInterleavedPartialFrames) {
    // Many frames split at every offset still come out whole and in order.
    Bytes stream;
    for (uint8_t i = 0; i < 50; ++i) {
        // Both length and content identify the frame: number 3 is 21 bytes of 3, and number 0 is
        // empty.
        auto f = frameMessage(i, Bytes(i * 7u, i));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (size_t chunk : {1u, 2u, 3u, 7u, 64u, 1000u}) {
        Deframer d;
        uint8_t expected = 0;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            d.push(ByteView(stream).subspan(at, std::min(chunk, stream.size() - at)));
            // Draining after each push matters for the large chunks: the longest frame has 5 + 343
            // = 348 bytes, so a chunk of 1000 can finish several.
            while (auto f = d.next()) {
                EXPECT_EQ(f->type, expected);
                EXPECT_EQ(f->payload, Bytes(expected * 7u, expected));
                ++expected;
            }
        }
        EXPECT_EQ(expected, 50) << "chunk " << chunk;
    }
}

TEST(Deframer, BytesWrittenInPlaceComeOutAsViewsThroughCompactionAndGrowth) {
    // Frames of growing sizes, produced in place in chunks that split them anywhere: the buffer is
    // compacted and grown under views taken between chunks.
    Bytes stream;
    for (uint32_t i = 0; i < 40; ++i) {
        // Sizes grow with the square of i, up to 39 * 39 * 13 = 19,773 bytes, so a chunk of 4096
        // splits the later frames while one of 70,000 can hold several.
        auto f = frameMessage(static_cast<uint8_t>(i), Bytes(i * i * 13u, static_cast<uint8_t>(i)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    for (size_t chunk : {1u, 5u, 333u, 4096u, 70'000u}) {
        Deframer d;
        uint32_t expected = 0;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            const size_t n = std::min(chunk, stream.size() - at);
            auto room = d.prepare(n + 7);  // more room than is filled
            std::memcpy(room.data(), stream.data() + at, n);
            // Only the n bytes written may count as received. If the seven spare ones did too, the
            // next header would be read from the wrong place.
            d.commit(n);
            while (auto f = d.nextView()) {
                ASSERT_EQ(f->type, expected);
                // The payload is compared before the next prepare, since compaction or growth can
                // move the bytes the view refers to.
                EXPECT_EQ(Bytes(f->payload.begin(), f->payload.end()), Bytes(expected * expected * 13u, f->type));
                ++expected;
            }
        }
        EXPECT_EQ(expected, 40u) << "chunk " << chunk;
        EXPECT_EQ(d.buffered(), 0u);
    }
}

TEST(ByteWriter, WritesBigEndianFields) {
    ByteWriter w;
    w.u16(0x0102).u32(1).f32(1.0f).u8(0xFF).u64(0x0102030405060708ULL).bytes(Bytes{9});
    EXPECT_EQ(w.data, (Bytes{1, 2, 0, 0, 0, 1, 0x3F, 0x80, 0, 0, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ByteWriter, KeepsFloatBitPatterns) {
    ByteWriter w;
    w.f32(-0.0f);
    EXPECT_EQ(w.data, (Bytes{0x80, 0, 0, 0}));
    // A quiet NaN with extra bits set, so a read that put a standard NaN in its place would be
    // noticed.
    const Bytes nanBits{0x7F, 0xC0, 0x12, 0x34};
    ByteReader r(nanBits);
    float nan = r.f32();
    EXPECT_TRUE(std::isnan(nan));
    uint32_t bits;
    // NaN never equals itself, so the bits are copied out and compared as an integer.
    std::memcpy(&bits, &nan, 4);
    EXPECT_EQ(bits, 0x7FC01234u);
}

TEST(ByteReader, FailedReadThrowsTruncatedAndMovesNothing) {
    const Bytes three{1, 2, 3};
    ByteReader r(three);
    // Four bytes are asked for and three are there. The u16 after it still starts at the first
    // byte, which shows that the failed read did not move the position.
    EXPECT_THROW(r.u32(), ProtocolError);
    EXPECT_EQ(r.u16(), 0x0102);
    // One byte is left: a negative count and a count of 2 are refused, while 0 succeeds and
    // consumes nothing.
    EXPECT_THROW(r.take(-1), ProtocolError);
    EXPECT_THROW(r.take(2), ProtocolError);
    EXPECT_TRUE(r.take(0).empty());
    EXPECT_EQ(r.remaining(), 1);
    EXPECT_EQ(r.u8(), 3);
    EXPECT_TRUE(r.rest().empty());
    EXPECT_THROW(r.u8(), ProtocolError);
    EXPECT_THROW(r.u64(), ProtocolError);
}

TEST(Errors, DescriptionsAreTheUserTexts) {
    struct Case {
        // Holds its own copy of the text, because the temporary errors in the table are gone
        // before the loop reads it.
        std::string text;
        std::string expected;
    };
    // Details are inserted untrimmed, so " x " leaves two spaces after the colon. The length given
    // to messageTooLarge does not appear in its text.
    const Case cases[] = {
        {DVError::rejected("not authorized").what(), "rejected: not authorized"},
        {DVError::rejected(" x ").what(), "rejected:  x "},
        {DVError::unexpected(103).what(), "unexpected message 103"},
        {DVError::handshake("short host hello").what(), "secure handshake failed: short host hello"},
        {DVError::closed().what(), "connection closed"},
        {DVError::timeout().what(), "timed out"},
        {DVError::badPairingLink().what(), "invalid pairing link"},
        {DVError::notPaired().what(), "no paired host"},
        {ProtocolError::truncated().what(), "truncated"},
        {ProtocolError::messageTooLarge(5).what(), "messageTooLarge"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}
