/*
 * Checks how names sent by a peer become names on disk. safeName reduces any text to a short,
 * plain file name, partialFileName derives the name used during a transfer, and uniqueURL finds a
 * free name in a folder. The last tests cover the quarantine mark, first as a formatted string and
 * then as an extended attribute on a real file.
 */
#include <gtest/gtest.h>

#include "support/FileTransferLink.hpp"
#include "core/platform/Files.hpp"
#include "core/files/FileNames.hpp"
#include "core/files/PartialFiles.hpp"

using namespace kelpo;
using namespace kelpo::testing;

TEST(SafeName, CleansNamesAndPathsFromThePeer) {
    // The last non-empty path component is taken, then colons, control characters and invisible
    // ones are dropped, and leading dots and outer white space are trimmed. Thus "a/b:c" gives
    // "b:c" and then "bc". When nothing is left, the name is "file".
    struct Case {
        std::string in, out;
    } cases[] = {
        {"../../secret/report.pdf", "report.pdf"},
        {"..", "file"},
        {"   .profile  ", "profile"},
        {"a/b:c", "bc"},
        {"", "file"},
        {"dir/", "dir"},
        {"///", "file"},
        {"tab\there\nzero\u200Dwidth", "tabherezerowidth"},
        {"...", "file"},
        {"\t \u00A0name.txt\u2003", "name.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.out) << c.in;
}

TEST(SafeName, KeepsTheFirst200Characters) {
    EXPECT_EQ(safeName(std::string(250, 'x')), std::string(200, 'x'));
}

TEST(SafeName, StaysWithinTheByteLimitWithoutSplittingACharacter) {
    // 200 characters of "e" + combining acute accent: 600 bytes.
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "e\u0301";
    std::string cut = safeName(accented);
    EXPECT_LE(cut.size(), maxNameBytes);
    // Each cluster is one byte for "e" and two for the accent, so a length that 3 divides has no
    // accent cut off.
    EXPECT_EQ(cut.size() % 3, 0u);  // whole clusters only
    // Integer division rounds down to the largest multiple of 3 within the limit, so no more is
    // cut than necessary.
    EXPECT_EQ(cut.size(), maxNameBytes / 3 * 3);
    // The longest partial-file names still fit the file system: a later copy's cuts its name.
    EXPECT_EQ(partialFileName(cut, 4294967295u), "." + cut + ".4294967295.kelpopart");
    // The additions take 22 bytes: two dots, ten digits and the ten of ".kelpopart".
    EXPECT_LE(partialFileName(cut, 4294967295u).size(), 255u);
    const std::string copy = partialFileName(cut, 4294967295u, 1000);
    EXPECT_LE(copy.size(), 255u);
    EXPECT_TRUE(copy.ends_with(".4294967295-1000.kelpopart")) << copy;
    // The suffix ".4294967295-1000.kelpopart" has 26 bytes; what precedes it must be a prefix of
    // the dotted name.
    EXPECT_TRUE(("." + cut).starts_with(copy.substr(0, copy.size() - 26))) << "cut inside a character";
    // 27 is that suffix plus the leading dot, which leaves the bytes of the name itself.
    EXPECT_EQ((copy.size() - 27) % 3, 0u);
}

TEST(SafeName, ReadsInvalidUTF8WithReplacementCharacters) {
    // The literal is split because "\xFFb" would be read as one longer hex escape.
    EXPECT_EQ(safeName(std::string("a\xFF" "b")), "a\uFFFDb");
}

TEST(UniqueURL, SkipsTakenNamesBeforeTheExtension) {
    TempFolder folder;
    writeFile(folder / "report.pdf", {});
    writeFile(folder / "report 2.pdf", {});
    writeFile(folder / "archive.tar.gz", {});
    writeFile(folder / "README", {});
    fs::create_directory(folder / "taken");
    // The link's target does not exist, so a check that follows links would call this name free.
    fs::create_symlink(folder / "missing-target", folder / "dangling");
    EXPECT_EQ(uniqueURL(folder.path(), "report.pdf"), folder / "report 3.pdf");
    // Just the last extension counts, so the number lands before ".gz" and not before ".tar.gz".
    EXPECT_EQ(uniqueURL(folder.path(), "archive.tar.gz"), folder / "archive.tar 2.gz");
    EXPECT_EQ(uniqueURL(folder.path(), "README"), folder / "README 2");
    EXPECT_EQ(uniqueURL(folder.path(), "taken"), folder / "taken 2");
    EXPECT_EQ(uniqueURL(folder.path(), "dangling"), folder / "dangling 2");
    EXPECT_EQ(uniqueURL(folder.path(), "new.txt"), folder / "new.txt");
}

TEST(UniqueURL, EndsWhenANameCannotBeLookedUpOrEveryNumberIsTaken) {
    TempFolder folder;
    // A folder that is a link to itself: every name in it is a link loop, not a taken name.
    fs::create_symlink(folder / "loop", folder / "loop");
    EXPECT_THROW(uniqueURL(folder / "loop", "a.txt"), std::system_error);
    // A name beyond the file system's limit.
    EXPECT_THROW(uniqueURL(folder.path(), std::string(300, 'n')), std::system_error);
    // A folder whose every candidate exists.
    writeFile(folder / "x", {});
    // Numbering starts at 2, so together with plain "x" this fills every candidate up to
    // maxNameNumber.
    for (uint64_t n = 2; n <= maxNameNumber; ++n) writeFile(folder / ("x " + std::to_string(n)), {});
    EXPECT_THROW(uniqueURL(folder.path(), "x"), std::system_error);
}

TEST(QuarantineValue, FormatsLow32BitsOfSecondsAndTheUUID) {
    std::array<uint8_t, 16> id{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    using std::chrono::seconds;
    using std::chrono::system_clock;
    // 1,000,000,000 is 3b9aca00 in hexadecimal; the UUID is written in upper case, the time in
    // lower case.
    EXPECT_EQ(quarantineValue(system_clock::time_point(seconds(1'000'000'000)), id),
              "0081;3b9aca00;Kelpo;12345678-9ABC-DEF0-0123-456789ABCDEF");
    EXPECT_EQ(quarantineValue(system_clock::time_point(seconds(1'767'225'600)), id).substr(0, 20), "0081;6955b900;Kelpo;");
    // 2^32 seconds leaves zero in the low 32 bits, and the extra 900 ms must be dropped, not
    // rounded up to 1.
    EXPECT_EQ(quarantineValue(system_clock::time_point(seconds(int64_t{1} << 32)) + std::chrono::milliseconds(900), id)
                  .substr(0, 20),
              "0081;00000000;Kelpo;");
}

TEST(Quarantine, MarksTheFileInTheUserNamespace) {
    TempFolder folder;
    writeFile(folder / "a.txt", {1});
    // Not every file system takes user attributes, so a probe decides whether the test can say
    // anything.
    if (!setUserAttribute(folder / "a.txt", "kelpo.probe", "1")) GTEST_SKIP() << "no user extended attributes here";
    quarantine(folder / "a.txt");
    auto value = userAttribute(folder / "a.txt", quarantineAttribute);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->size(), 20u + 36u);
    EXPECT_TRUE(value->starts_with("0081;"));
    // Offset 13 follows the four flag digits, a semicolon and eight time digits.
    EXPECT_EQ(value->substr(13, 7), ";Kelpo;");
    // The UUID starts at 20, and its version digit follows 8 + 1 + 4 + 1 = 14 characters.
    EXPECT_EQ((*value)[20 + 14], '4');  // a version-4 UUID
}

TEST(Quarantine, IgnoresAFileSystemWithoutAttributes) {
    // /proc has no user attributes; marking a path there must neither throw nor report.
    EXPECT_NO_THROW(quarantine("/proc/self/status"));
}
