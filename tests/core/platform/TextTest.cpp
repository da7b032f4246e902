#include <gtest/gtest.h>

#include "core/platform/Text.hpp"

using namespace kelpo;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kReplacement = "\xEF\xBF\xBD";

}  // namespace

TEST(SanitizedName, CleansControlsAndTrims) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"  Office Mac\n", "Office Mac"},
        {"\tOffice\r\n", "Office"},
        {"", "viewer"},
        {"   ", "viewer"},
        {"\x01\x7F\xC2\x85", "viewer"},
        {"Off\xC2\xAD" "ice\xE2\x80\x8B", "Office"},  // soft hyphen, zero-width space removed
        {"\xE3\x80\x80Mac\xC2\xA0", "Mac"},            // ideographic space and no-break space trimmed
        {"A\xE2\x80\xA8" "B", "A\xE2\x80\xA8" "B"},    // line separator stays
        {repeat("x", 100), repeat("x", 64)},
        {"a" + repeat(" ", 70) + "b", "a" + repeat(" ", 63)},
        {"e\xCC\x81", "e\xCC\x81"},  // letter with combining mark is one character
    };
    for (const auto& c : cases) EXPECT_EQ(sanitizedName(c.input), c.expected) << c.input;
}

TEST(SanitizedName, RemovedJoinerSplitsEmojiSequence) {
    const std::string man = "\xF0\x9F\x91\xA8", woman = "\xF0\x9F\x91\xA9", girl = "\xF0\x9F\x91\xA7";
    const std::string zwj = "\xE2\x80\x8D";
    EXPECT_EQ(sanitizedName(man + zwj + woman + zwj + girl), man + woman + girl);
    // The separate characters now count toward the 64-character cut.
    EXPECT_EQ(sanitizedName(repeat(man + zwj + woman, 40)), repeat(man + woman, 32));
}

TEST(ApprovalName, FitsWholeCharactersIn64Bytes) {
    EXPECT_EQ(approvalName(repeat("\xC3\xA9", 40)), repeat("\xC3\xA9", 32));
    EXPECT_EQ(approvalName(repeat("\xE2\x82\xAC", 30)), repeat("\xE2\x82\xAC", 21));
    EXPECT_EQ(approvalName("a" + repeat("\xCC\x81", 40)), "viewer");
    EXPECT_EQ(approvalName(" \n"), "viewer");
    EXPECT_EQ(approvalName("Desk"), "Desk");
}

TEST(TrimmedWhitespace, RemovesOnlyEnds) {
    EXPECT_EQ(trimmedWhitespace(" \t\r\n\xC2\x85\xE2\x80\xA8kelpo://x y\xE2\x80\xA9\x0B "), "kelpo://x y");
    EXPECT_EQ(trimmedWhitespace(""), "");
    EXPECT_EQ(trimmedWhitespace(" \n "), "");
}

TEST(Blank, ATextIsBlankWhenNoCodePointShowsAnything) {
    struct Case {
        std::string text;
        bool blank;
    };
    const Case cases[] = {
        {"", true},
        {" \t\r\n\xC2\x85\xE2\x80\xA8\xE3\x80\x80\xC2\xA0", true},  // white space, NEL, LS, ideographic and no-break space
        {"\xE2\x80\x8B", true},                                          // zero-width space
        {"\xEF\xBB\xBF", true},                                          // byte-order mark
        {"\xE2\x81\xA0", true},                                          // word joiner
        {"\xC2\xAD", true},                                              // soft hyphen
        {std::string("\0", 1), true},
        {"\x1B[0m\x7F" "\x1B", false},                                    // the escape sequence's "[0m" shows
        {"\x1B\x7F\xC2\x9B", true},                                      // ESC, DEL, C1 control
        {"\xE3\x85\xA4", true},                                          // Hangul filler
        {"\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0", true},                  // Hangul choseong, jungseong and halfwidth fillers
        {"\xCD\x8F\xEF\xB8\x8F", true},                                  // combining grapheme joiner, variation selector
        {"\xE2\x80\xAE\xE2\x80\x8D\xE1\xA0\x8E", true},                  // right-to-left override, joiner, Mongolian vowel separator
        {"\xF3\xA0\x80\x81\xF3\xA0\x81\x81", true},                      // language tag characters
        {"\xE2\xA0\x80", true},                                          // braille pattern without dots
        {"\xE2\x81\xA5\xF3\xA0\x82\x80", true},                          // unassigned but default-ignorable
        {"\xE2\x80\x8B" "A" "\xC2\xAD", false},
        {".", false},
        {"\xCC\x81", false},  // a combining accent on its own
        {"\xEE\x80\x80", false},  // private use
        {"\xEF\xBF\xBD", false},  // replacement character
        {"\xFF", false},  // ill-formed UTF-8 shows as a replacement character
        {"\xE2\xA0\x81", false},  // braille pattern with a dot
        // Unassigned in the system's Unicode data (a newer character shows, as a glyph or a box), and
        // noncharacters: each shows.
        {"\xF0\x9F\xAB\xA9", false},  // U+1FAE9
        {"\xCD\xB8", false},          // U+0378
        {"\xEF\xBF\xBF", false},      // U+FFFF
        // Prepended concatenation marks are format characters that show.
        {"\xD8\x80", false},  // U+0600
        {"\xD8\x85", false},  // U+0605
        {"\xDB\x9D", false},  // U+06DD
        {"\xDC\x8F", false},  // U+070F
        {"\xE0\xA2\x90", false},  // U+0890
        {"\xE0\xA2\x91", false},  // U+0891
        {"\xE0\xA3\xA2", false},  // U+08E2
        {"\xF0\x91\x82\xBD", false},  // U+110BD
        {"\xF0\x91\x83\x8D", false},  // U+110CD
        {"\xE2\x80\x8B\xD8\x80", false},  // with a zero-width space
    };
    for (const auto& c : cases) EXPECT_EQ(isBlank(c.text), c.blank) << testing::PrintToString(c.text);
}

TEST(UTF8, ValidationIsStrict) {
    EXPECT_TRUE(isValidUTF8(std::string_view("plain \xC3\xA9 \xF0\x9F\x91\xA8")));
    for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"})
        EXPECT_FALSE(isValidUTF8(std::string_view(bad))) << bad.size();
}

TEST(UTF8, LossyDecodingReplacesEachMaximalIllFormedSubsequence) {
    struct Case {
        Bytes input;
        std::string expected;
    };
    const Case cases[] = {
        {{'a', 0xE2, 0x82}, "a" + kReplacement},  // truncated three-byte form
        {{0xE2, 0x82, 'b'}, kReplacement + "b"},
        {{0xC0, 0xAF}, kReplacement + kReplacement},         // overlong: two
        {{0xED, 0xA0, 0x80}, repeat(kReplacement, 3)},       // surrogate: three
        {{0xF4, 0x90, 0x80, 0x80}, repeat(kReplacement, 4)}, // above U+10FFFF
        {{0xF0, 0x9F, 0x91}, kReplacement},                  // one truncated four-byte form
        {{0x80, 0x80}, kReplacement + kReplacement},
        {{0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62}, "a" + repeat(kReplacement, 3) + "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeUTF8Lossy(c.input), c.expected);
}
