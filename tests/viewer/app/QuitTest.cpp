// The program's end after the quit's wait, run in a child process so that ending the process at once
// ends the child, not the test.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "viewer/app/Quit.hpp"

using namespace kelpo::viewer;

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
