/*
 * Runs a sound server through a shell script and records its output through a parec child process.
 * SoundServer fixes its socket address at construction; start() has the script launch the server
 * there and reads back the process ids that kill() and the destructor signal. SinkRecording first
 * makes sure the process-wide server runs, then spawns parec with its standard output on a pipe. A
 * reader thread turns those bytes into floats under a mutex and wakes waitFor().
 */
#include "support/SoundServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/TempFolder.hpp"

extern char** environ;

namespace kelpo::test {

namespace {

// Whether `pid` has ended: gone, or a zombie that nobody has reaped yet (the script that started it
// has ended, so it is not our child).
bool ended(pid_t pid) {
    // The line reads like "812 (name) S 1 ...". The name may itself hold spaces or parentheses, so
    // the state letter is found from the last ')': one space follows it, then the letter.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z';
}

}  // namespace

SoundServer& SoundServer::process() {
    static SoundServer server;
    return server;
}

// canonical() needs the folder to exist, so home_ has to stay declared before address_. start()
// compares this resolved path with what the script prints.
SoundServer::SoundServer() : address_("unix:" + (std::filesystem::canonical(home_.path()) / "native").string()) {
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
}

SoundServer::~SoundServer() {
    for (const pid_t pid : pids_) ::kill(pid, SIGTERM);
}

void SoundServer::start() {
    std::lock_guard lock(mutex_);
    // Only the first process, the one serving the socket, decides whether the server still runs.
    if (!pids_.empty() && !ended(pids_.front())) return;
    pids_.clear();
    // With this process as its owner, the server outlives a test program that crashes by a second or two.
    const std::string command = std::string("'") + KELPO_SOUND_SERVER_SCRIPT + "' '" + home_.path().string() + "' " +
                                std::to_string(::getpid());
    FILE* script = ::popen(command.c_str(), "r");
    if (script == nullptr) throw std::runtime_error("sound server: cannot run " + command);
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, script) != nullptr;
    if (::pclose(script) != 0 || !read) throw std::runtime_error("sound server: did not start");
    std::string environment(line);
    while (!environment.empty() && environment.back() == '\n') environment.pop_back();
    if (environment != "PULSE_SERVER=" + address_) throw std::runtime_error("sound server: printed " + environment);
    std::ifstream pids(home_ / "pid");
    // Keeps the file's order, which start() relies on when it checks the front entry.
    for (pid_t pid = 0; pids >> pid;) pids_.push_back(pid);
    if (pids_.empty()) throw std::runtime_error("sound server: no pid in " + (home_ / "pid").string());
}

void SoundServer::kill() {
    std::lock_guard lock(mutex_);
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    // One limit of 10 seconds covers all the processes together, not each of them.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const pid_t pid : pids_) {
        while (!ended(pid)) {
            if (std::chrono::steady_clock::now() > limit) throw std::runtime_error("sound server: outlived SIGKILL");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // With the list empty, the next start() launches a new server.
    pids_.clear();
}

std::vector<pid_t> SoundServer::pids() {
    std::lock_guard lock(mutex_);
    return pids_;
}

const std::string& soundServer() {
    SoundServer& server = SoundServer::process();
    server.start();
    return server.address();
}

SinkRecording::SinkRecording() {
    // parec inherits PULSE_SERVER through environ, so the server must be up before the spawn.
    soundServer();
    int pipeFds[2];
    // Close-on-exec keeps the pipe out of other children that are started by exec; a stray copy of
    // the write end would keep the reader from seeing the end of the stream. The dup2 copy on
    // parec's standard output does not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("sink recording: pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const char* argv[] = {"parec",        "--device=null.monitor", "--raw",          "--format=float32le",
                          "--rate=48000", "--channels=2",          "--latency-msec=20", nullptr};
    const int status = ::posix_spawnp(&recorder_, "parec", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (status != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("sink recording: cannot start parec");
    }
    output_ = pipeFds[0];
    reader_ = std::thread([this] {
        std::vector<char> pending;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(output_, buffer, sizeof buffer)) > 0) {
            pending.insert(pending.end(), buffer, buffer + n);
            // A read may end inside a float: of 4099 pending bytes, 1024 floats are stored and 3
            // bytes wait for the next read.
            const size_t whole = pending.size() / sizeof(float);
            std::lock_guard lock(mutex_);
            const size_t at = samples_.size();
            samples_.resize(at + whole);
            std::memcpy(samples_.data() + at, pending.data(), whole * sizeof(float));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(float)));
            changed_.notify_all();
        }
    });
    // parec takes a moment to connect; what plays before then would be missed.
    if (!waitFor([](const std::vector<float>& samples) { return !samples.empty(); }, std::chrono::seconds(10))) {
        this->~SinkRecording();
        throw std::runtime_error("sink recording: parec records nothing");
    }
}

SinkRecording::~SinkRecording() {
    ::kill(recorder_, SIGTERM);
    ::waitpid(recorder_, nullptr, 0);
    // Once parec has ended, the pipe's write end is closed, so read() returns 0 and the reader
    // finishes. The descriptor is closed only after that, since the reader uses it until then.
    reader_.join();
    ::close(output_);
}

bool SinkRecording::waitFor(const std::function<bool(const std::vector<float>&)>& enough,
                            std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it must use its argument and not call samples(),
    // which would lock again.
    return changed_.wait_for(lock, limit, [&] { return enough(samples_); });
}

std::vector<float> SinkRecording::samples() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, because the reader's resize() can move the buffer at any time after the lock
    // is released.
    return samples_;
}

}  // namespace kelpo::test
