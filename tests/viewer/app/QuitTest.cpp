// The quit's wait, which comes after the windows have ended, on the tests' own sound server; and the
// program's end after it, run in a child process so that ending the process at once ends the child,
// not the test.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/ReaperJoins.hpp"
#include "support/SoundServer.hpp"
#include "viewer/app/Quit.hpp"
#include "viewer/remote/PulseAudioOutput.hpp"

using namespace kelpo::viewer;
using namespace std::chrono_literals;

namespace {

int childOutput = -1;

struct ChildRun {
    std::string out;
    int status = -1;
};

// In a child: an exit handler that reports itself, a line left in standard output's buffer, then
// finishQuit; "returned" when it returns (the child then ends with its result, running no handler).
ChildRun runChild(bool threadsEnded, int status) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        childOutput = pipeFds[1];
        ::dup2(childOutput, STDOUT_FILENO);
        std::atexit([] { [[maybe_unused]] auto n = ::write(childOutput, "handlers\n", 9); });
        std::fputs("buffered\n", stdout);  // a pipe: fully buffered, so still in the buffer
        int result = finishQuit(threadsEnded, status);
        [[maybe_unused]] auto n = ::write(childOutput, "returned\n", 9);
        ::_exit(result);
    }
    ::close(pipeFds[1]);
    ChildRun run;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int waitStatus = 0;
    if (::waitpid(child, &waitStatus, 0) == child && WIFEXITED(waitStatus)) run.status = WEXITSTATUS(waitStatus);
    return run;
}

}  // namespace

TEST(Quit, EndsAtOnceWithTheStatusWhenThreadsAreLeftAndReturnsItOtherwise) {
    struct Case {
        bool threadsEnded;
        int status;
        bool returns;
    };
    for (const Case c : {Case{true, 0, true}, Case{true, 3, true}, Case{false, 0, false}, Case{false, 3, false}}) {
        SCOPED_TRACE(testing::Message() << "threads ended " << c.threadsEnded << ", status " << c.status);
        ChildRun run = runChild(c.threadsEnded, c.status);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out.find("returned") != std::string::npos, c.returns) << run.out;
        EXPECT_EQ(run.out.find("handlers"), std::string::npos) << run.out;
        if (!c.returns) {
            EXPECT_NE(run.out.find("buffered"), std::string::npos) << run.out;
        }
    }
}

TEST(Quit, TheWaitComesAfterTheWindowsEndAndCoversTheSoundSinksTheyRelease) {
    kelpo::test::soundServer();
    kelpo::test::ReaperJoins joins;
    // A window's sound while it plays; each report names the sink thread.
    std::mutex mutex;
    std::condition_variable reported;
    std::thread::id sinkThread;
    auto output = std::make_unique<kelpo::AudioOutput>(pulseAudioOutput());
    ASSERT_TRUE(output->start());
    for (int i = 0; i < 5; ++i) {
        kelpo::PcmBuffer pcm;
        pcm.channels[0].assign(960, 0.25f);
        pcm.channels[1].assign(960, -0.25f);
        output->write(std::move(pcm), [&] {
            std::lock_guard lock(mutex);
            sinkThread = std::this_thread::get_id();
            reported.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(reported.wait_for(lock, 10s, [&] { return sinkThread != std::thread::id(); }));
    }
    EXPECT_TRUE(endWindowsAndWait([&] { output.reset(); }, 10s));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(joins.contains(sinkThread)) << "the sink thread outlived the wait";
}
