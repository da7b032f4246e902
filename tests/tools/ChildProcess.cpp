/*
 * Spawns a program with its standard output on a pipe, cuts what arrives into lines and ends the
 * program on request. readMore() is the one place that reads the pipe: bytes collect in pending_,
 * and complete lines move to lines_, which waitForLine() walks with consumed_. stop() empties the
 * pipe through the same path after the exit. Once reaped_ is set, neither stop() nor the
 * destructor signals the pid again.
 */
#include "tools/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace kelpo::test {
namespace {

std::system_error systemError(const char* what) { return std::system_error(errno, std::generic_category(), what); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw systemError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both pipe ends are close-on-exec, but the copy made on descriptor 1 is not, so the child
    // keeps just that one.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // An ignored signal stays ignored across exec, and the test mains ignore SIGPIPE; this gives
    // the child the default actions back.
    posix_spawnattr_setsigdefault(&attributes, &all);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), environment.begin(), environment.end());
    std::vector<char*> env;
    // These pointers lead into envText's strings, so envText must be complete before the first one
    // is taken.
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    int result = ::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeEnds[1]);
    if (result != 0) {
        ::close(pipeEnds[0]);
        // posix_spawn returns its error instead of setting errno, which systemError() reads;
        // close() may also have changed errno.
        errno = result;
        throw systemError("posix_spawn");
    }
    output_ = pipeEnds[0];
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ::close(output_);
}

bool ChildProcess::readMore(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{output_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(output_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
    }
    return true;
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (consumed_ < lines_.size()) {
            // consumed_ moves on before the comparison, so a line passed over here is not found by
            // a later call, whatever its prefix.
            const std::string& line = lines_[consumed_++];
            if (line.starts_with(prefix)) return line;
        }
        if (!readMore(deadline)) return std::nullopt;
    }
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds timeout) {
    if (reaped_) return std::nullopt;
    // A pidfd becomes readable when the process ends, which gives the wait the timeout that
    // waitpid() lacks.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, signal);
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(timeout.count()));
        ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;  // the destructor kills it
    reaped_ = true;
    // Keep what it wrote before it ended.
    while (readMore(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // An end by SIGKILL, signal 9, gives 137.
    return 128 + WTERMSIG(status);
}

// Signal 0 only checks the pid; EPERM means that the process exists but may not be signalled by
// this user.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace kelpo::test
