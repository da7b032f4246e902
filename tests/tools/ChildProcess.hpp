#pragma once
// A program run as a child process for a test: its standard output is read line by line with a
// deadline; the destructor kills and reaps it if the test did not stop it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelpo::test {

class ChildProcess {
public:
    /// Starts `argv` (argv[0] a path) with the test's environment plus `environment` ("NAME=value"),
    /// in a process group of its own, standard input from /dev/null, standard error shared.
    /// Throws std::system_error when it cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    /// The next line of output (read or already waiting) that starts with `prefix`, the prefix left
    /// in; nothing when the output ends or `timeout` passes first. Lines before it are kept in lines().
    std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
    /// Every line read so far.
    const std::vector<std::string>& lines() const { return lines_; }

    /// Sends `signal` (none with 0: only waits) and waits for the exit; returns the exit code, 128 + the
    /// signal number when a signal ended it, or nothing when it is still running after `timeout` (it is
    /// then killed). A program built with LeakSanitizer can hang for good when a signal reaches it while
    /// its leak check stops its threads at exit, so a program that ends by itself is waited for with 0.
    std::optional<int> stop(int signal, std::chrono::milliseconds timeout);

private:
    bool readMore(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    std::string pending_;
    std::vector<std::string> lines_;
    size_t consumed_ = 0;
};

/// Whether a process with this id exists (a zombie counts).
bool processExists(pid_t pid);

}  // namespace kelpo::test
