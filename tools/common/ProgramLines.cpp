/*
 * Gives the demo programs whole output lines, parsed options and an orderly end. Stop signals are
 * blocked and then collected by sigwait, so shutdown runs as ordinary code and not in a signal
 * handler. The parent's death arrives as SIGTERM and ends in that same wait, which is why the
 * signals have to be blocked first.
 */
#include "common/ProgramLines.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace kelpo::demo {
namespace {

std::mutex outputLock;

// The one list behind both the blocking and the waiting, so the two cannot drift apart.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void say(const std::string& line) {
    std::lock_guard lock(outputLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::map<std::string, std::string> parseOptions(int argc, char** argv, const std::vector<std::string>& known) {
    std::map<std::string, std::string> out;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (std::ranges::find(known, name) == known.end()) throw std::invalid_argument("unknown option " + name);
        if (i + 1 >= argc) throw std::invalid_argument("option " + name + " needs a value");
        // Takes the next argument as the value even if it looks like an option, and a repeated
        // option keeps its last value.
        out[name] = argv[++i];
    }
    return out;
}

void blockStopSignals() {
    // A shell starts background programs with SIGINT ignored; the demo programs end on it all the same.
    for (int number : {SIGINT, SIGTERM, SIGHUP}) std::signal(number, SIG_DFL);
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int waitForStop() {
    sigset_t set = stopSignals();
    int number = 0;
    while (sigwait(&set, &number) != 0) {
    }
    return number;
}

void endWithParent(const std::string& parent) {
    pid_t pid = 0;
    const char* end = parent.data() + parent.size();
    auto [at, error] = std::from_chars(parent.data(), end, pid);
    // The whole text has to be a number: "12x" stops before the end and is refused, as is 1, the
    // init process.
    if (error != std::errc() || at != end || pid <= 1) throw std::invalid_argument("--parent takes a process id");
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) throw std::system_error(errno, std::generic_category(), "prctl");
    // A parent that ended before the request is never signalled: this process was adopted already.
    if (::getppid() != pid) throw std::runtime_error("its parent process " + parent + " has ended");
}

}  // namespace kelpo::demo
