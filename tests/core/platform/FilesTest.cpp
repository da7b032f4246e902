/*
 * Checks in temporary folders that creating, appending to and moving files can't touch something
 * already there. The contents are read back after each refusal.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/platform/Files.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"

using namespace kelpo;
namespace fs = std::filesystem;
using kelpo::test::TempFolder;

namespace {

using test::readFile;
using test::writeFile;

}  // namespace

TEST(Files, ExclusiveCreationNeverFollowsOrReplaces) {
    TempFolder folder;
    writeFile(folder / "outside.txt", {7});
    fs::create_symlink(folder / "outside.txt", folder / "link");
    // The name is taken by the link itself, so exclusive creation fails without reaching its
    // target.
    EXPECT_THROW(File::createExclusive(folder / "link"), std::system_error);
    EXPECT_THROW(File::createExclusive(folder / "outside.txt"), std::system_error);
    // Appending needs no new file, so here it is the link that must be refused.
    EXPECT_THROW(File::openForAppend(folder / "link"), std::system_error);
    EXPECT_EQ(readFile(folder / "outside.txt"), Bytes{7});
}

TEST(Files, MoveNeverReplacesAnExistingTarget) {
    TempFolder folder;
    writeFile(folder / "a", {1});
    writeFile(folder / "b", {2});
    EXPECT_EQ(moveWithoutReplacing(folder / "a", folder / "b"), MoveResult::targetExists);
    EXPECT_EQ(readFile(folder / "b"), Bytes{2});
    EXPECT_EQ(moveWithoutReplacing(folder / "a", folder / "c"), MoveResult::moved);
    EXPECT_EQ(readFile(folder / "c"), Bytes{1});
    EXPECT_FALSE(fs::exists(folder / "a"));
    // An existing target is an ordinary result, but a missing source is an error and throws.
    EXPECT_THROW(moveWithoutReplacing(folder / "gone", folder / "d"), std::system_error);
}
