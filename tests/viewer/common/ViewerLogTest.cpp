/*
 * Checks the log writer and its time format. A pipe takes the place of standard error, so a test
 * can write lines, drain the pipe and compare the result with the log file or with a pattern. One
 * test makes the file impossible to create, to show that lines still reach the pipe. The time
 * tests call logTime directly, the last one under several ICU default locales.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <unicode/locid.h>

#include <ctime>
#include <regex>

#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"
#include "viewer/common/ViewerLog.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;

namespace {

/// A pipe standing in for standard error.
class ErrorPipe {
public:
    ErrorPipe() {
        // The reading end must not block: drain runs while the write end is still open, so a
        // blocking read would wait forever once the pipe is empty instead of returning -1.
        if (::pipe2(ends_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~ErrorPipe() {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    int writeEnd() const { return ends_[1]; }
    std::string drain() {
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(ends_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
        return text;
    }

private:
    int ends_[2] = {-1, -1};
};

std::string fileText(const std::filesystem::path& path) { return stringOf(readFile(path)); }

}  // namespace

TEST(ViewerLog, LinesGoToStandardErrorAndTheFileWhoseFolderIsCreated) {
    TempFolder folder;
    ErrorPipe error;
    auto file = folder / "state" / "Kelpo" / "viewer.log";
    {
        LogWriter log(file, error.writeEnd());
        log.write("viewer started (pid 42)");
        log.write("two\nlines");
    }
    std::string written = error.drain();
    EXPECT_EQ(fileText(file), written);
    // The message's own line break is written as it is, so its second line carries no time stamp.
    std::regex expected(R"(\[\d\d:\d\d:\d\d\] viewer started \(pid 42\)\n\[\d\d:\d\d:\d\d\] two\nlines\n)");
    EXPECT_TRUE(std::regex_match(written, expected)) << written;
}

TEST(ViewerLog, AnExistingFileIsAppendedTo) {
    TempFolder folder;
    ErrorPipe error;
    writeFile(folder / "viewer.log", bytesOf("[old] line\n"));
    // The temporary writer is destroyed at the end of this statement, before the file is read.
    LogWriter(folder / "viewer.log", error.writeEnd()).write("new");
    std::string text = fileText(folder / "viewer.log");
    EXPECT_TRUE(text.starts_with("[old] line\n[")) << text;
    EXPECT_TRUE(text.ends_with("] new\n")) << text;
}

TEST(ViewerLog, WithoutAUsableFileLinesStillReachStandardError) {
    TempFolder folder;
    ErrorPipe error;
    // A regular file in the place of a parent folder makes creating the folders fail, even for
    // root.
    writeFile(folder / "blocker", bytesOf("a file where the folder should be"));
    LogWriter log(folder / "blocker" / "Kelpo" / "viewer.log", error.writeEnd());
    log.write("first");
    log.write("second");
    std::string written = error.drain();
    EXPECT_NE(written.find("] first\n"), std::string::npos);
    EXPECT_NE(written.find("] second\n"), std::string::npos);
}

TEST(ViewerLog, TimeIsHourMinuteSecondInTwoDigitsEach) {
    auto noon = std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) + std::chrono::hours(12) + std::chrono::seconds(9);
    std::string text = logTime(noon);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d)"))) << text;
    // The hour depends on the time zone of the machine, so only the seconds are compared with a
    // fixed value.
    EXPECT_TRUE(text.ends_with(":09")) << text;
}

TEST(ViewerLog, TimeFollowsTheLocaleHourCycleAnd24HoursInTheCLocale) {
    std::tm evening{};
    evening.tm_year = 2024 - 1900;
    evening.tm_mon = 4;
    evening.tm_mday = 1;
    evening.tm_hour = 22;
    evening.tm_min = 19;
    evening.tm_sec = 35;
    // Lets mktime work out daylight saving time. The fields are local time, so 22:19:35 comes back
    // in whatever zone the test runs.
    evening.tm_isdst = -1;
    const auto time = std::chrono::system_clock::from_time_t(std::mktime(&evening));
    const icu::Locale previous = icu::Locale::getDefault();
    struct Case {
        const char* locale;  // en_US_POSIX is ICU's name of the C/POSIX locale
        const char* text;
    };
    // The American locale counts to twelve, so 22 becomes 22 - 12 = 10, and no AM or PM mark
    // follows.
    for (const Case& c : {Case{"en_US_POSIX", "22:19:35"}, Case{"en_US", "10:19:35"}, Case{"de_DE", "22:19:35"}}) {
        // ICU functions do nothing when handed a status that already holds a failure, so each call
        // starts with a fresh one.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(c.locale), status);
        EXPECT_EQ(logTime(time), c.text) << c.locale;
    }
    UErrorCode status = U_ZERO_ERROR;
    // The default locale belongs to the whole process; without this, later tests would run under
    // de_DE.
    icu::Locale::setDefault(previous, status);
}
