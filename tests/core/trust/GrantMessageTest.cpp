/*
 * Pins the byte layout of the grant message and its result, and the name cleaning done on both
 * sides. The helpers build payloads by hand, so decode can be given names and key forms that don't
 * depend on what encoded() would produce. Encoded frames pass through payloadOf before decoding,
 * because the decoders take no frame header.
 */
#include <gtest/gtest.h>

#include "core/trust/GrantMessage.hpp"

using namespace kelpo;

namespace {

// Builds a 65-byte key whose first byte marks its form; decode accepts 0x04 there and refuses
// 0x00, 0x02 and 0x03.
Bytes key(uint8_t first, uint8_t fill) {
    Bytes k(65, fill);
    k[0] = first;
    return k;
}

// Skips one leading byte and a four-byte length, so the frame must hold at least five bytes.
Bytes payloadOf(const Bytes& frame) { return Bytes(frame.begin() + 5, frame.end()); }

// Lays out signing key, agreement key and name with no cleaning or length check. The fills 1 and 2
// make swapped keys show up.
Bytes grantPayload(ByteView name, uint8_t signingFirst = 0x04, uint8_t agreementFirst = 0x04) {
    Bytes p = key(signingFirst, 1);
    Bytes a = key(agreementFirst, 2);
    p.insert(p.end(), a.begin(), a.end());
    p.insert(p.end(), name.begin(), name.end());
    return p;
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(GrantMessage, EncodedFramesKeysAndCleanedName) {
    GrantMessage grant{key(0x04, 1), key(0x04, 2), "Laptop"};
    Bytes frame = grant.encoded();
    // Five header bytes, two 65-byte keys and the six letters of the name; the length field counts
    // 130 + 6 = 136, high byte first.
    ASSERT_EQ(frame.size(), 5u + 130 + 6);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{60, 0, 0, 0, 136}));
    EXPECT_EQ(payloadOf(frame), grantPayload(bytesOf("Laptop")));
    EXPECT_EQ(GrantMessage::decode(payloadOf(frame)), grant);

    const std::string fourByte = "\xF0\x9F\x98\x80";  // U+1F600
    struct Case {
        std::string name;
        std::string sent;
    };
    // Cleaning removes control characters, trims the ends, cuts to 64 bytes without splitting a
    // character, and falls back to "viewer" when nothing is left. With 62 letters the four-byte
    // character would end at 66 and is dropped; with 60 it ends at exactly 64 and stays, while the
    // "d" after it goes.
    const Case cases[] = {
        {std::string(70, 'a'), std::string(64, 'a')},
        {"\n\t\x01  ", "viewer"},
        {"   ", "viewer"},
        {"  Mac\nBook ", "MacBook"},
        {repeat("\xC3\xA9", 40), repeat("\xC3\xA9", 32)},          // 40 two-byte characters: 32 kept (64 bytes)
        {std::string(62, 'b') + fourByte, std::string(62, 'b')},  // the four-byte character would cross 64 bytes
        {std::string(60, 'c') + fourByte + "d", std::string(60, 'c') + fourByte},
    };
    for (const auto& c : cases) {
        Bytes payload = payloadOf(GrantMessage{key(0x04, 1), key(0x04, 2), c.name}.encoded());
        EXPECT_EQ(stringOf(ByteView(payload).subspan(130)), c.sent) << c.name;
    }
}

TEST(GrantMessage, DecodeRefusesBadLengthsAndKeyForms) {
    struct Case {
        const char* what;
        Bytes payload;
    };
    // The sizes sit one byte outside the accepted range of 130 to 194. The 129-byte case has 0x04
    // where both keys start, so only its length is wrong.
    const Case refused[] = {
        {"129 bytes", Bytes(129, 0x04)},
        {"195 bytes", grantPayload(Bytes(65, 'x'))},
        {"empty", {}},
        {"signing 0x02", grantPayload(bytesOf("a"), 0x02)},
        {"signing 0x03", grantPayload(bytesOf("a"), 0x03)},
        {"signing 0x00", grantPayload(bytesOf("a"), 0x00)},
        {"agreement 0x02", grantPayload(bytesOf("a"), 0x04, 0x02)},
        {"agreement 0x03", grantPayload(bytesOf("a"), 0x04, 0x03)},
        {"agreement 0x00", grantPayload(bytesOf("a"), 0x04, 0x00)},
    };
    for (const auto& c : refused) EXPECT_FALSE(GrantMessage::decode(c.payload)) << c.what;
}

TEST(GrantMessage, DecodeCleansTheName) {
    struct Case {
        Bytes name;
        std::string decoded;
    };
    const Case cases[] = {
        {{}, "viewer"},                                         // 130 bytes
        {Bytes(64, 'z'), std::string(64, 'z')},                 // 194 bytes
        {bytesOf("  Work\nPhone \t"), "WorkPhone"},
        {bytesOf("\r\n"), "viewer"},
        {Bytes{'A', 0xFF, 'B'}, "A\xEF\xBF\xBD" "B"},           // not UTF-8: U+FFFD before cleaning
        {Bytes{0xC3}, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto grant = GrantMessage::decode(grantPayload(c.name));
        // Must be an ASSERT, as the lines below dereference the optional.
        ASSERT_TRUE(grant) << c.decoded;
        EXPECT_EQ(grant->name, c.decoded);
        EXPECT_EQ(grant->signingKey, key(0x04, 1));
        EXPECT_EQ(grant->agreementKey, key(0x04, 2));
    }
}

TEST(GrantMessage, ResultCodecs) {
    EXPECT_EQ(GrantMessage::encodeResult(false, ""), (Bytes{61, 0, 0, 0, 1, 0}));
    EXPECT_EQ(GrantMessage::encodeResult(true, "ok"), (Bytes{61, 0, 0, 0, 3, 1, 'o', 'k'}));
    // The reason goes out unchanged and uncut.
    std::string longReason(300, 'r');
    // One status byte plus the 300 bytes of the reason.
    EXPECT_EQ(payloadOf(GrantMessage::encodeResult(false, longReason)).size(), 301u);

    using R = GrantMessage::Result;
    struct Case {
        Bytes payload;
        std::optional<R> decoded;
    };
    // Only status 1 means accepted; 2 reads as a refusal just like 0. An empty payload has no
    // status and gives no result.
    const Case cases[] = {
        {{}, std::nullopt},
        {{1}, R{true, ""}},
        {{0}, R{false, ""}},
        {{2, 'n', 'o', 'p', 'e'}, R{false, "nope"}},
        {{0, 0xFF, 'x'}, R{false, "\xEF\xBF\xBDx"}},
        {payloadOf(GrantMessage::encodeResult(false, "not allowed")), R{false, "not allowed"}},
    };
    for (const auto& c : cases) EXPECT_EQ(GrantMessage::decodeResult(c.payload), c.decoded);
}
