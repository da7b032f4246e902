/*
 * Checks the messages that ask for a connection PIN, answer it and report the result, and the
 * verifier that keeps a PIN as a salted, iterated hash. The encoders return whole frames with a
 * five-byte header, while the decoders take the payload alone. Answer and verifier both trim the
 * ends of the PIN, so a PIN typed with stray white space still matches the one that was set.
 */
#include <gtest/gtest.h>

#include "core/platform/Crypto.hpp"
#include "core/trust/ConnectionPIN.hpp"
#include "core/trust/PINVerifier.hpp"

using namespace kelpo;

TEST(ConnectionPIN, PromptAndResultLayouts) {
    struct Case {
        Bytes frame;
        Bytes expected;
    };
    // Values that don't fit are clamped, not wrapped: 300 becomes 255 where plain truncation would
    // give 44, and negatives become 0. The last two bytes of a result hold the high byte first, so
    // 900 is 0x03 0x84.
    const Case cases[] = {
        {ConnectionPIN::encodeRequired(4), {70, 0, 0, 0, 1, 4}},
        {ConnectionPIN::encodeRequired(-3), {70, 0, 0, 0, 1, 0}},
        {ConnectionPIN::encodeRequired(300), {70, 0, 0, 0, 1, 0xFF}},
        {ConnectionPIN::encodeResult(true, 5, 0), {72, 0, 0, 0, 4, 1, 5, 0, 0}},
        {ConnectionPIN::encodeResult(false, 0, 900), {72, 0, 0, 0, 4, 0, 0, 0x03, 0x84}},
        {ConnectionPIN::encodeResult(false, -1, 100000), {72, 0, 0, 0, 4, 0, 0, 0xFF, 0xFF}},
        {ConnectionPIN::encodeResult(false, 999, -5), {72, 0, 0, 0, 4, 0, 0xFF, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected);
}

TEST(ConnectionPIN, AnswerIsNormalisedAndPaddedToExactly256Bytes) {
    Bytes frame = ConnectionPIN::encodeAnswer("  1234\n");
    // Five header bytes and 256 of payload, whatever the PIN, so the frame's length says nothing
    // about the PIN's length.
    ASSERT_EQ(frame.size(), 261u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 9), (Bytes{71, 0, 0, 1, 0, '1', '2', '3', '4'}));
    EXPECT_TRUE(std::all_of(frame.begin() + 9, frame.end(), [](uint8_t b) { return b == 0x20; }));

    Bytes empty = ConnectionPIN::encodeAnswer("");
    EXPECT_EQ(Bytes(empty.begin() + 5, empty.end()), Bytes(256, 0x20));
    // Padding and white space look the same to the decoder, so an all-space payload reads as an
    // empty PIN.
    EXPECT_EQ(ConnectionPIN::decodeAnswer(ByteView(empty).subspan(5)), "");

    // 255 ASCII bytes and a two-byte character: the cut falls inside it, which decodes as U+FFFD.
    std::string longPIN = std::string(255, '7') + "\xC3\xA9" + "xyz";
    Bytes cut = ConnectionPIN::encodeAnswer(longPIN);
    ASSERT_EQ(cut.size(), 261u);
    EXPECT_EQ(cut.back(), 0xC3);
    EXPECT_EQ(ConnectionPIN::decodeAnswer(ByteView(cut).subspan(5)), std::string(255, '7') + "\xEF\xBF\xBD");
}

TEST(ConnectionPIN, DecodeAnswerToleratesAnyPayload) {
    struct Case {
        Bytes payload;
        std::string pin;
    };
    // Only the first 256 bytes are read: 10 letters, the space and 245 more letters. The other 44
    // are dropped.
    Bytes over(300, 'a');
    over[10] = ' ';
    // Zero bytes are trimmed at the ends like spaces and tabs, while a space inside the PIN stays.
    // Each invalid byte becomes its own U+FFFD, so decoding doesn't fail.
    const Case cases[] = {
        {{}, ""},
        {{'1', '2', '3', '4', 0, 0, 0}, "1234"},
        {{0, ' ', '1', ' ', '2', '\t', 0}, "1 2"},
        {{'9', 0xFF, 0xFE}, "9\xEF\xBF\xBD\xEF\xBF\xBD"},
        {over, std::string(10, 'a') + " " + std::string(245, 'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(ConnectionPIN::decodeAnswer(c.payload), c.pin);
}

TEST(ConnectionPIN, DecodeResultReadsFourBytesOrNothing) {
    using R = ConnectionPIN::Result;
    EXPECT_EQ(ConnectionPIN::decodeResult(Bytes{1, 4, 0}), std::nullopt);
    EXPECT_EQ(ConnectionPIN::decodeResult(Bytes{}), std::nullopt);
    EXPECT_EQ(ConnectionPIN::decodeResult(Bytes{1, 4, 0, 0}), (R{true, 4, 0}));
    // Only 1 means accepted; another value such as 2 reads as refused.
    EXPECT_EQ(ConnectionPIN::decodeResult(Bytes{2, 4, 0, 0}), (R{false, 4, 0}));
    // The fifth byte is ignored, and the numbers are read unsigned.
    EXPECT_EQ(ConnectionPIN::decodeResult(Bytes{0, 0xFF, 0xFF, 0xFF, 9}), (R{false, 255, 65535}));
}

TEST(PINVerifier, MatchesTheNormalisedPINOnly) {
    // The low iteration count keeps the test quick.
    auto verifier = PINVerifier::make(" 12 34\n", 1000);
    EXPECT_EQ(verifier.salt.size(), 16u);
    EXPECT_EQ(verifier.hash.size(), 32u);
    // derive is given the PIN already trimmed, which shows that make hashes the trimmed form.
    EXPECT_EQ(verifier.hash, PINVerifier::derive("12 34", verifier.salt, 1000));
    EXPECT_TRUE(verifier.matches("12 34"));
    EXPECT_TRUE(verifier.matches("\t12 34  \r\n"));
    EXPECT_FALSE(verifier.matches("1234"));
    EXPECT_FALSE(verifier.matches(""));

    // Each call draws a new salt, so two verifiers for one PIN differ; use matches to test a PIN,
    // not equality.
    auto other = PINVerifier::make("12 34", 1000);
    EXPECT_NE(other, verifier);
    EXPECT_NE(other.salt, verifier.salt);
    EXPECT_TRUE(other.matches("12 34"));
}

TEST(PINVerifier, RefusesIterationCountsOutOfRange) {
    // Stored verifiers carry an unsigned 32-bit count: 2^31 ... 2^32-1 are valid (not derived here: hours of work).
    EXPECT_EQ(PINVerifier::maxIterations, int64_t{4'294'967'295});
    // Covers both sides of the range: 0 and below, and 4,294,967,296, one above the maximum.
    for (int64_t iterations : {int64_t{0}, int64_t{-1}, int64_t{4'294'967'296}, INT64_MAX}) {
        SCOPED_TRACE(iterations);
        EXPECT_THROW(PINVerifier::make("123456", iterations), std::invalid_argument);
        // A stored verifier with such a count never matches, not even its own zeroed hash.
        PINVerifier stored(Bytes(16, 1), iterations, Bytes(32, 0));
        // The constructor takes a count as it is, so matches has to refuse it, and does so by
        // returning false where make throws.
        EXPECT_FALSE(stored.matches("123456"));
        EXPECT_FALSE(stored.matches(""));
    }
    // The count is valid here; a 31-byte hash can't equal a derived one of 32 bytes.
    PINVerifier shortHash(Bytes(16, 1), 1, Bytes(31, 0));
    EXPECT_FALSE(shortHash.matches("1"));
}

TEST(PINVerifier, JSONKeepsKeyOrderAndRefusesMalformedRecords) {
    PINVerifier verifier(Bytes{1, 2, 3}, 5000, Bytes{4, 5});
    // The ordered type keeps salt, iterations, hash as inserted; the plain JSON type would sort
    // the keys and put hash first. Reading doesn't depend on the order.
    nlohmann::ordered_json j = verifier;
    EXPECT_EQ(j.dump(), R"({"salt":"AQID","iterations":5000,"hash":"BAU="})");
    EXPECT_EQ(verifier.encodedJSON(), j.dump());
    EXPECT_EQ(nlohmann::json::parse(j.dump()).get<PINVerifier>(), verifier);
    // The largest stored count reads back unchanged.
    PINVerifier largest(Bytes{1}, 4'294'967'295, Bytes{2});
    EXPECT_EQ(nlohmann::json::parse(largest.encodedJSON()).get<PINVerifier>(), largest);

    // A fraction is refused rather than cut to 5000, and 2^64-1 is refused because it doesn't fit
    // a signed 64-bit count. Base64 without its padding is refused too.
    const char* bad[] = {
        R"({"salt":"AQID","iterations":5000})",
        R"({"salt":"AQID","iterations":"5000","hash":"BAU="})",
        R"({"salt":"AQID","iterations":5000.5,"hash":"BAU="})",
        R"({"salt":"AQID","iterations":18446744073709551615,"hash":"BAU="})",
        R"({"salt":"AQI","iterations":5000,"hash":"BAU="})",
        R"({"salt":1,"iterations":5000,"hash":"BAU="})",
        R"([1,2,3])",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(nlohmann::json::parse(text).get<PINVerifier>(), nlohmann::json::exception);
    }
}
