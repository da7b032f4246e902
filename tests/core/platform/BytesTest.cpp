/*
 * Pins down the byte helpers: comparison, Base64 in its standard and URL forms, hex, and the short
 * fingerprint. Writers are checked against fixed text and readers against both good and malformed
 * text, where a refusal is an empty optional and an empty input is a valid empty result.
 */
#include <gtest/gtest.h>

#include "core/platform/Bytes.hpp"

using namespace kelpo;

TEST(ConstantTimeEqual, ComparesLengthThenContent) {
    EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
    EXPECT_TRUE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 2}));
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 3}));
    // Comparing only the shared prefix would call these equal.
    EXPECT_FALSE(constantTimeEqual(Bytes{1}, Bytes{1, 0}));
}

TEST(Base64, StrictReaderTakesOnlyAlphabetAndTrailingPadding) {
    EXPECT_EQ(base64(bytesOf("foob")), "Zm9vYg==");
    EXPECT_EQ(fromBase64("Zm9vYg=="), bytesOf("foob"));
    EXPECT_EQ(fromBase64("Zm9vYmE="), bytesOf("fooba"));
    EXPECT_EQ(fromBase64(""), Bytes{});
    // Covers missing, misplaced and surplus padding, whitespace, and characters of the URL
    // alphabet.
    for (const char* bad : {"Zm9vYg", "Zm9v Yg==", " Zm9v", "Zm9vYg==\n", "Zm=vYg==", "Zm9vY===", "Z===", "Zm9v-_=="})
        EXPECT_FALSE(fromBase64(bad)) << bad;
}

TEST(Base64URL, WritesUnpaddedUrlAlphabet) {
    for (size_t n : {16u, 32u, 65u}) {
        // Three 0xFB bytes are "+/v7" in standard Base64, so this filling exercises both
        // characters that the URL alphabet replaces.
        Bytes data(n, 0xFB);
        auto text = base64URL(data);
        // Six bits per character, rounded up: 128 bits need 22, 256 need 43 and 520 need 87.
        EXPECT_EQ(text.size(), n == 16 ? 22u : n == 32 ? 43u : 87u);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(fromBase64URL(text), data);
    }
}

TEST(Base64URL, ReaderToleratesPaddingAndStandardAlphabet) {
    Bytes data{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(fromBase64URL("-_-_"), data);
    EXPECT_EQ(fromBase64URL("+/+/"), data);
    EXPECT_EQ(fromBase64URL("Zm9vYg=="), bytesOf("foob"));
    EXPECT_EQ(fromBase64URL("Zm9vYg"), bytesOf("foob"));
    EXPECT_EQ(fromBase64URL(""), Bytes{});
    // The fifth character carries only six bits, too few for another byte.
    EXPECT_FALSE(fromBase64URL("Zm9vY"));  // length 5
    EXPECT_FALSE(fromBase64URL("Zm9v\n"));
    EXPECT_FALSE(fromBase64URL("Zm 9v"));
}

TEST(Hex, WritesLowerCaseAndReadsStrictly) {
    EXPECT_EQ(hex(Bytes{0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(hex(Bytes{}), "");
    EXPECT_EQ(fromHex("00AB10"), (Bytes{0x00, 0xAB, 0x10}));
    EXPECT_EQ(fromHex("00aB10"), (Bytes{0x00, 0xAB, 0x10}));
    EXPECT_EQ(fromHex(""), Bytes{});
    // A general number parser would accept some of these, such as a sign or a 0x prefix.
    for (const char* bad : {"abc", " ab", "a b0", "0xab", "zz", "+a", "-0"}) EXPECT_FALSE(fromHex(bad)) << bad;
}

TEST(ShortFingerprint, IsFirstSixBytesInHex) {
    EXPECT_EQ(shortFingerprint(Bytes(32, 0xAB)), "abababababab");
    EXPECT_EQ(shortFingerprint(Bytes{1, 2, 3}), "010203");
    EXPECT_EQ(shortFingerprint(Bytes{}), "");
}
