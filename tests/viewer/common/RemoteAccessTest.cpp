/*
 * Exercises the remote access switch against real files and processes. The fixture copies
 * /bin/sleep into a temporary folder as the host program, and Spawned runs such copies so that
 * switching off has something to end. The status depends on the autostart entry and on the program
 * file being there; switching off also signals the running instances. The last test checks the
 * quoting of Exec values by itself, without the fixture.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"
#include "viewer/common/RemoteAccess.hpp"

extern char** environ;

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;
using namespace std::chrono_literals;
using Status = RemoteAccess::Status;

namespace {

/// A stand-in host program the test starts and reaps.
class Spawned {
public:
    explicit Spawned(const std::filesystem::path& program) : program_(program) {
        std::string path = program.string();
        // The program is a copy of sleep, so 30 keeps the child alive for 30 seconds, longer than
        // the waits of a test add up to.
        char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    }
    ~Spawned() {
        // Once the child is reaped its pid may belong to another process, which must not be
        // killed.
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    /// Waits until the child runs the program (exec done).
    bool waitUntilRunning() {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ignored;
            // Until the exec is done the link does not name the program. A failed read gives an
            // empty path, which does not match either, so the polling goes on.
            if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ignored) == program_) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    /// The signal that ended it, waiting up to `timeout`; nothing when it still runs.
    std::optional<int> endingSignal(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            int status = 0;
            // A successful wait consumes the child's status, so only the first call that finds the
            // child ended can report how.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                // A normal exit gives 0, which is no signal's number, so it cannot pass for
                // SIGTERM.
                return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            }
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

private:
    std::filesystem::path program_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class RemoteAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder / "bin");
        std::filesystem::create_directories(folder / "elsewhere");
        std::filesystem::copy_file("/bin/sleep", program);
        // Same name and content as the host program, but another path: the process that must
        // survive the switch-off.
        std::filesystem::copy_file("/bin/sleep", folder / "elsewhere" / "kelpo-host");
    }
    RemoteAccess::Options options() const { return {program, folder / "config" / "autostart"}; }
    std::filesystem::path entry() const { return folder / "config" / "autostart" / RemoteAccess::entryName; }

    TempFolder folder;
    // Initialised from folder, which therefore has to be declared first.
    std::filesystem::path program = folder / "bin" / "kelpo-host";
};

}  // namespace

TEST_F(RemoteAccessTest, StatusFollowsTheAutostartEntryAndTheHostProgram) {
    RemoteAccess access(options());
    EXPECT_TRUE(access.available());
    EXPECT_EQ(access.status(), Status::notRegistered);

    access.set(true);
    EXPECT_EQ(access.status(), Status::enabled);
    EXPECT_EQ(access.error(), std::nullopt);
    std::string text = stringOf(readFile(entry()));
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=" + program.string() + "\n"), std::string::npos) << text;

    // Switched off elsewhere (the desktop's own settings hide the entry): seen on the next refresh.
    writeFile(entry(), bytesOf(text + "Hidden=true\n"));
    // The status is kept from the last look at the entry, so the edit does not show yet.
    EXPECT_EQ(access.status(), Status::enabled);
    access.refreshStatus();
    EXPECT_EQ(access.status(), Status::notRegistered);

    // A new object reads the entry when it is made and needs no refresh.
    EXPECT_EQ(RemoteAccess(options()).status(), Status::notRegistered);
    std::filesystem::remove(program);
    RemoteAccess missing(options());
    EXPECT_FALSE(missing.available());
    EXPECT_EQ(missing.status(), Status::notFound);
    missing.set(true);
    EXPECT_TRUE(missing.error().has_value());
    EXPECT_EQ(missing.status(), Status::notFound);
}

TEST_F(RemoteAccessTest, SwitchingOffEndsOnlyOurRunningHostProgram) {
    RemoteAccess access(options());
    access.set(true);
    Spawned ours(program);
    Spawned namesake(folder / "elsewhere" / "kelpo-host");
    ASSERT_TRUE(ours.waitUntilRunning());
    ASSERT_TRUE(namesake.waitUntilRunning());
    EXPECT_EQ(runningInstances(program, ::getuid()), std::vector<pid_t>{ours.pid()});
    // The same program, asked for under another user id, must not match.
    EXPECT_TRUE(runningInstances(program, ::getuid() + 1).empty());

    access.set(false);
    EXPECT_EQ(access.status(), Status::notRegistered);
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(ours.endingSignal(5s), SIGTERM);
    // Both processes run a file named kelpo-host, so matching by name alone would have ended this
    // one as well.
    EXPECT_EQ(namesake.endingSignal(100ms), std::nullopt);
}

TEST_F(RemoteAccessTest, AFailedSwitchOffLeavesInstancesAloneAndTheNextSwitchClearsTheError) {
    RemoteAccess access(options());
    // A folder that is not empty stands where the entry file belongs, so a plain remove fails,
    // whatever the user's rights.
    std::filesystem::create_directories(entry() / "blocker");  // the entry cannot be removed
    Spawned ours(program);
    ASSERT_TRUE(ours.waitUntilRunning());
    int changes = 0;
    access.observe([&] { ++changes; });

    access.set(false);
    EXPECT_TRUE(access.error().has_value());
    // A failed switch is announced too, since the error is part of what observers show.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(ours.endingSignal(100ms), std::nullopt);

    std::filesystem::remove_all(entry());
    access.set(true);
    EXPECT_EQ(access.error(), std::nullopt);
    EXPECT_EQ(access.status(), Status::enabled);
}

TEST(RemoteAccessEntry, ExecArgumentsAreQuotedAndEscaped) {
    struct Case {
        std::string argument;
        std::string exec;
    };
    // Two layers of escaping add up. Inside quotes a backslash becomes two, and the escaping of
    // string values doubles those to four. A dollar sign, quote or backtick gets one backslash
    // from the first layer, which the second turns into two. A percent sign is doubled and needs
    // no quotes.
    const Case cases[] = {
        {"/opt/kelpo/kelpo-host", "/opt/kelpo/kelpo-host"},
        {"/home/a b/kelpo-host", "\"/home/a b/kelpo-host\""},
        {"/x/100%/h", "/x/100%%/h"},
        {"/x/$HOME/\"q\"/`c`", "\"/x/\\\\$HOME/\\\\\"q\\\\\"/\\\\`c\\\\`\""},
        {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktopExecArgument(c.argument), c.exec) << c.argument;
    }
    EXPECT_EQ(hostProgramBeside("/usr/local/bin/kelpo-viewer"), "/usr/local/bin/kelpo-host");
}
