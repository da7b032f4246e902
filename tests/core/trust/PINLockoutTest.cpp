/*
 * Checks the counter that locks a key after five wrong PIN guesses, both in memory and in its JSON
 * file. A test calls check with a callback that says whether the guess is right, then looks at the
 * outcome, the attempts left or the file. Writer and clock are injected, so tests can make writes
 * fail and move time by changing now. The file decides what counts, and memory fills in only for
 * writes that failed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/trust/PINLockout.hpp"

using namespace kelpo;
using namespace std::chrono_literals;
using Outcome = PINLockout::Outcome;

namespace {

// Owns the folder, the fake clock and the write counter that the objects from make() refer to.
class PINLockoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("kelpo-lockout-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        file = dir / "lockout.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Each call gives a new object on the same file, which is how the tests imitate a restart. The
    // clock callback reads now on each call, so changing it affects existing objects. Writes are
    // counted before the failure is thrown, so failed ones count too.
    PINLockout make(bool writerFails = false) {
        return PINLockout(
            file,
            [this, writerFails](ByteView bytes, const std::filesystem::path& url) {
                ++writes;
                if (writerFails) throw std::runtime_error("disk full");
                std::ofstream(url, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                           static_cast<std::streamsize>(bytes.size()));
            },
            [this] { return now; });
    }

    void writeFile(const std::string& text) { std::ofstream(file) << text; }
    nlohmann::json readFile() {
        std::ifstream in(file);
        return nlohmann::json::parse(in);
    }

    std::filesystem::path dir, file;
    std::chrono::system_clock::time_point now = std::chrono::sys_days(std::chrono::year{2025} / 3 / 1) + 9h;
    int writes = 0;
};

auto wrongGuess = [] { return false; };
auto rightGuess = [] { return true; };

}  // namespace

TEST_F(PINLockoutTest, FiveWrongGuessesLockForTheLockDuration) {
    auto lockout = make();
    EXPECT_EQ(lockout.attemptsLeft("v"), 5);
    EXPECT_EQ(lockout.lockRemaining("v"), 0);
    // The fifth wrong guess both uses the last attempt and starts the 900-second lock.
    const Outcome expected[] = {Outcome::wrong(4, 0), Outcome::wrong(3, 0), Outcome::wrong(2, 0),
                                Outcome::wrong(1, 0), Outcome::wrong(0, 900)};
    for (const auto& outcome : expected) EXPECT_EQ(lockout.check("v", wrongGuess), outcome);

    now += 100s;
    bool called = false;
    // During a lock the callback must not run at all; it would report a right guess, and the
    // answer is still locked, with 900 - 100 = 800 seconds to go.
    EXPECT_EQ(lockout.check("v", [&] { return called = true; }), Outcome::locked(800));
    EXPECT_FALSE(called);
    EXPECT_EQ(lockout.attemptsLeft("other"), 5);

    // 899.8 seconds have passed. The remaining 0.2 is rounded up to 1, so a lock that still holds
    // never shows 0.
    now += 799s + 800ms;
    EXPECT_EQ(lockout.lockRemaining("v"), 1);
    now += 200ms;
    EXPECT_EQ(lockout.lockRemaining("v"), 0);
    // Once the lock has run out, the key starts again with all five attempts.
    EXPECT_EQ(lockout.attemptsLeft("v"), 5);
    EXPECT_EQ(lockout.check("v", wrongGuess), Outcome::wrong(4, 0));
}

TEST_F(PINLockoutTest, RightGuessClearsTheRecordAndWritesOnlyWhenOneExisted) {
    auto lockout = make();
    EXPECT_EQ(lockout.check("v", rightGuess), Outcome::right());
    // There was no record to clear, so the file is left alone.
    EXPECT_EQ(writes, 0);
    for (int i = 0; i < 3; ++i) lockout.check("v", wrongGuess);
    EXPECT_EQ(lockout.attemptsLeft("v"), 2);
    EXPECT_EQ(lockout.check("v", rightGuess), Outcome::right());
    // Three writes for the wrong guesses and one for clearing the record.
    EXPECT_EQ(writes, 4);
    EXPECT_EQ(lockout.attemptsLeft("v"), 5);
    // The record is removed, not set to zero failures.
    EXPECT_EQ(readFile(), nlohmann::json::object());
}

TEST_F(PINLockoutTest, FileHoldsFailuresAndLockAsSecondsSince2001) {
    auto lockout = make();
    for (int i = 0; i < 5; ++i) lockout.check("v", wrongGuess);
    lockout.check("w", wrongGuess);
    auto j = readFile();
    // A record has no lockedUntil field before the key is locked.
    EXPECT_EQ(j["w"], (nlohmann::json{{"failures", 1}}));
    EXPECT_EQ(j["v"]["failures"], 5);
    // The subtracted number is the seconds from the start of 1970 to the start of 2001, both in
    // UTC.
    double expected = std::chrono::duration<double>((now + 900s).time_since_epoch()).count() - 978'307'200.0;
    EXPECT_DOUBLE_EQ(j["v"]["lockedUntil"].get<double>(), expected);

    // A second object on the same file sees the lock.
    auto again = make();
    EXPECT_EQ(again.lockRemaining("v"), 900);
}

TEST_F(PINLockoutTest, MalformedFilesReadAsEmpty) {
    // Not JSON, not an object, a missing or non-integer failure count, a lock that is no number, a
    // key that is not UTF-8. One bad record discards the whole file: "v" has a usable count beside
    // the bad "w", yet still gets five attempts.
    const char* files[] = {
        "not json",
        "[1,2]",
        R"({"v":{"lockedUntil":1}})",
        R"({"v":{"failures":"3"}})",
        R"({"v":{"failures":3.5}})",
        R"({"v":{"failures":3,"lockedUntil":"soon"}})",
        R"({"v":{"failures":3},"w":7})",
        "{\"v\":{\"failures\":4},\"\xFF\":{\"failures\":4}}",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        writeFile(text);
        auto lockout = make();
        EXPECT_EQ(lockout.attemptsLeft("v"), 5);
        EXPECT_EQ(lockout.check("x", wrongGuess), Outcome::wrong(4, 0));
        // The next write holds only the new record, so nothing from the malformed file is carried
        // over.
        EXPECT_EQ(readFile(), (nlohmann::json{{"x", {{"failures", 1}}}}));
    }
}

TEST_F(PINLockoutTest, HandMadeRecordsAreReadSafely) {
    // Well-formed records with values the class would not write itself. They are brought into
    // range instead of making the file malformed: -3 counts as no failures and a null lock as no
    // lock.
    writeFile(R"({"seven":{"failures":7},"neg":{"failures":-3},"huge":{"failures":9223372036854775807},)"
              R"("nulllock":{"failures":2,"lockedUntil":null},"far":{"failures":0,"lockedUntil":1e300}})");
    auto lockout = make();
    EXPECT_EQ(lockout.attemptsLeft("seven"), 0);
    // Seven failures without a lock time are not a lock, so the guess is still judged, and being
    // wrong it starts one.
    EXPECT_EQ(lockout.check("seven", wrongGuess), Outcome::wrong(0, 900));
    EXPECT_EQ(lockout.attemptsLeft("neg"), 5);
    // The stored count is the largest 64-bit signed value, so adding one to it would overflow.
    EXPECT_EQ(lockout.check("huge", wrongGuess), Outcome::wrong(0, 900));
    EXPECT_EQ(lockout.attemptsLeft("nulllock"), 3);
    // The time is far beyond what the clock type can hold; the key must stay locked rather than
    // wrap around to a time in the past.
    EXPECT_GT(lockout.lockRemaining("far"), 900);
}

TEST_F(PINLockoutTest, FailingWriterStillLocksAfterFiveWrongGuesses) {
    // Every write throws, so the countdown and the lock below come from memory alone, and check
    // must not let the writer's exception out.
    auto lockout = make(/*writerFails=*/true);
    for (int i = 4; i >= 1; --i) EXPECT_EQ(lockout.check("v", wrongGuess), Outcome::wrong(i, 0));
    EXPECT_EQ(lockout.check("v", wrongGuess), Outcome::wrong(0, 900));
    // Even the right PIN is refused while the lock lasts.
    EXPECT_EQ(lockout.check("v", rightGuess), Outcome::locked(900));
    EXPECT_FALSE(std::filesystem::exists(file));
    now += 900s;
    EXPECT_EQ(lockout.attemptsLeft("v"), 5);
}

TEST_F(PINLockoutTest, FileStaysTheSourceOfTruthAndMemoryOnlyCoversFailedWrites) {
    // Captured by reference, so the same lockout object can go from working to failing writes and
    // back.
    bool failing = false;
    PINLockout lockout(
        file,
        [&](ByteView bytes, const std::filesystem::path& url) {
            if (failing) throw std::runtime_error("disk full");
            std::ofstream(url, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
        },
        [this] { return now; });

    // Written counts: the host clearing the file (say after a PIN change) is obeyed at once.
    for (int i = 0; i < 3; ++i) lockout.check("v", wrongGuess);
    EXPECT_EQ(lockout.attemptsLeft("v"), 2);
    std::filesystem::remove(file);
    // The three failures had been written, so memory keeps no copy that could bring them back.
    EXPECT_EQ(lockout.attemptsLeft("v"), 5);

    // Counts a failed write could not store are kept, and the next good write carries them into the file.
    failing = true;
    lockout.check("v", wrongGuess);
    lockout.check("w", wrongGuess);
    // The file is gone and this write failed, so the single new failure is known only in memory.
    EXPECT_EQ(lockout.attemptsLeft("v"), 4);
    failing = false;
    // One failure from memory plus this one leaves three attempts. The write succeeds and stores
    // "w" too, although only "v" was checked.
    EXPECT_EQ(lockout.check("v", wrongGuess), Outcome::wrong(3, 0));
    EXPECT_EQ(readFile()["v"]["failures"], 2);
    EXPECT_EQ(readFile()["w"]["failures"], 1);
    // After the good write memory holds nothing extra, so deleting the file resets both keys.
    std::filesystem::remove(file);
    EXPECT_EQ(lockout.attemptsLeft("v"), 5);
    EXPECT_EQ(lockout.attemptsLeft("w"), 5);

    // A lock held only in memory runs out like one in the file.
    failing = true;
    for (int i = 0; i < 5; ++i) lockout.check("v", wrongGuess);
    EXPECT_EQ(lockout.lockRemaining("v"), 900);
    now += 900s;
    EXPECT_EQ(lockout.lockRemaining("v"), 0);
    // The expired lock takes its old count with it: this is failure one, not six.
    EXPECT_EQ(lockout.check("v", wrongGuess), Outcome::wrong(4, 0));
}

TEST_F(PINLockoutTest, KeyThatIsNotTextIsRefusedBeforeItIsCountedAndOtherKeysAreStillWritten) {
    // The byte 0xFF never occurs in UTF-8, so this key could not be written as a JSON key.
    const std::string bytes = "v\xff";
    {
        auto lockout = make();
        bool asked = false;
        EXPECT_THROW(lockout.check(bytes, [&] {
            asked = true;
            return false;
        }),
                     std::invalid_argument);
        // The key is refused before the PIN is judged.
        EXPECT_FALSE(asked);
        EXPECT_THROW(lockout.attemptsLeft(bytes), std::invalid_argument);
        EXPECT_THROW(lockout.lockRemaining(bytes), std::invalid_argument);
        // A refused key kept in memory would make each later write fail. These three counts reach
        // the file, which shows that none was kept.
        for (int i = 0; i < 3; ++i) lockout.check("w", wrongGuess);
    }
    // After a restart the counts come from the file.
    EXPECT_EQ(make().attemptsLeft("w"), 2);
}
