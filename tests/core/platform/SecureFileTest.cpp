/*
 * Checks SecureFile's writes and reads against real files in a temporary folder: the modes of what
 * it creates, replacement of old content, cleanup after a failure, and the difference between an
 * absent file and an unreadable one. The fixture clears the umask around each test, and folder
 * listings reveal any temporary file left behind.
 */
#include "core/platform/SecureFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"

namespace kelpo {
namespace {

namespace fs = std::filesystem;

using test::modeOf;

// Directory iteration has no fixed order, so the result is only fit for comparing with a list of
// at most one name unless it is sorted first.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

// Sets a permissive umask for the test so that modes come from the code, not from the umask.
class SecureFileTest : public ::testing::Test {
protected:
    // The umask belongs to the whole process, so the old value is kept and put back in TearDown.
    void SetUp() override { saved_ = ::umask(0); }
    void TearDown() override { ::umask(saved_); }
    test::TempFolder temp;

private:
    mode_t saved_ = 0;
};

TEST_F(SecureFileTest, CreatesMissingFoldersAs0700AndTheFileAs0600) {
    const fs::path file = temp / "a" / "b" / "secret.json";
    SecureFile::write(bytesOf("{}"), file);
    EXPECT_EQ(SecureFile::readIfPresent(file), bytesOf("{}"));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(temp / "a"), 0700u);
    EXPECT_EQ(modeOf(temp / "a" / "b"), 0700u);
}

TEST_F(SecureFileTest, LeavesAnExistingFolderAsItIsAndReplacesContentWithoutLeftovers) {
    fs::create_directory(temp / "shared");
    fs::permissions(temp / "shared", fs::perms(0755));
    const fs::path file = temp / "shared" / "hosts.json";
    {
        // Longer than the new content, so a write over the old bytes without truncation would
        // leave a visible tail.
        std::ofstream(file) << "old content that is longer";
    }
    // Starting from 0644 makes the later 0600 check show that a replaced file does not keep its
    // old mode.
    fs::permissions(file, fs::perms(0644));
    SecureFile::write(bytesOf("new"), file);
    EXPECT_EQ(SecureFile::readIfPresent(file), bytesOf("new"));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(temp / "shared"), 0755u);
    EXPECT_EQ(namesIn(temp / "shared"), std::vector<std::string>{"hosts.json"});
}

TEST_F(SecureFileTest, FailureLeavesNoTemporaryFileAndTheTargetUnchanged) {
    fs::create_directory(temp / "target");  // a folder where the file should go: the rename fails
    EXPECT_THROW(SecureFile::write(bytesOf("x"), temp / "target"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(temp / "target"));
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"target"});

    {
        std::ofstream(temp / "plain") << "file";
    }
    // A regular file stands where a parent folder is needed, so the folder cannot be created.
    EXPECT_THROW(SecureFile::write(bytesOf("x"), temp / "plain" / "below"), fs::filesystem_error);
}

TEST_F(SecureFileTest, WriteIfAbsentNeverReplacesAndOneOfManyRacersWins) {
    const fs::path file = temp / "identity.json";
    EXPECT_TRUE(SecureFile::writeIfAbsent(bytesOf("first"), file));
    EXPECT_FALSE(SecureFile::writeIfAbsent(bytesOf("second"), file));
    EXPECT_EQ(SecureFile::readIfPresent(file), bytesOf("first"));
    EXPECT_EQ(modeOf(file), 0600u);

    // The parent folder is missing too, so the racing threads may also compete to create it.
    const fs::path raced = temp / "raced" / "file";
    std::atomic<int> winners = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            if (SecureFile::writeIfAbsent(bytesOf(std::to_string(i)), raced)) ++winners;
        });
    }
    // Destroying a jthread joins it, so all eight attempts are over before the winners and the
    // folder are examined.
    threads.clear();
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(namesIn(temp / "raced"), std::vector<std::string>{"file"});
}

TEST_F(SecureFileTest, ReadReportsAbsenceApartFromOtherErrors) {
    EXPECT_EQ(SecureFile::readIfPresent(temp / "missing"), std::nullopt);
    EXPECT_EQ(SecureFile::readIfPresent(temp / "missing-folder" / "file"), std::nullopt);
    fs::create_directory(temp / "folder");
    EXPECT_THROW(SecureFile::readIfPresent(temp / "folder"), fs::filesystem_error);
    {
        std::ofstream(temp / "plain") << "file";
    }
    EXPECT_THROW(SecureFile::readIfPresent(temp / "plain" / "below"), fs::filesystem_error);  // ENOTDIR
    // An empty file reads as empty Bytes, not nullopt: presence is told by the optional and not by
    // the length.
    SecureFile::write({}, temp / "empty");
    EXPECT_EQ(SecureFile::readIfPresent(temp / "empty"), Bytes{});
}

}  // namespace
}  // namespace kelpo
