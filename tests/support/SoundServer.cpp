#include "support/SoundServer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/TempFolder.hpp"

extern char** environ;

namespace kelpo::test {

namespace {

struct Server {
    TempFolder home;
    pid_t pid = -1;
    std::string address;

    Server() {
        // Five idle seconds: the server outlives a test program that crashes by no more than that.
        const std::string command = std::string("'") + KELPO_SOUND_SERVER_SCRIPT + "' '" + home.path().string() + "' 5";
        FILE* script = ::popen(command.c_str(), "r");
        if (script == nullptr) throw std::runtime_error("sound server: cannot run " + command);
        char line[512] = {};
        const bool read = std::fgets(line, sizeof line, script) != nullptr;
        if (::pclose(script) != 0 || !read) throw std::runtime_error("sound server: did not start");
        std::string environment(line);
        while (!environment.empty() && environment.back() == '\n') environment.pop_back();
        const std::string prefix = "PULSE_SERVER=";
        if (environment.rfind(prefix, 0) != 0) throw std::runtime_error("sound server: printed " + environment);
        address = environment.substr(prefix.size());
        std::ifstream(home / "pid") >> pid;
        ::setenv("PULSE_SERVER", address.c_str(), 1);
    }
    ~Server() {
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

}  // namespace

const std::string& soundServer() {
    static const Server server;
    return server.address;
}

SinkRecording::SinkRecording() {
    soundServer();
    int pipeFds[2];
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
            const size_t whole = pending.size() / sizeof(float);
            std::lock_guard lock(mutex_);
            const size_t at = samples_.size();
            samples_.resize(at + whole);
            std::memcpy(samples_.data() + at, pending.data(), whole * sizeof(float));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(float)));
            changed_.notify_all();
        }
    });
}

SinkRecording::~SinkRecording() {
    ::kill(recorder_, SIGTERM);
    ::waitpid(recorder_, nullptr, 0);
    reader_.join();
    ::close(output_);
}

bool SinkRecording::waitFor(const std::function<bool(const std::vector<float>&)>& enough,
                            std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return enough(samples_); });
}

std::vector<float> SinkRecording::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

}  // namespace kelpo::test
