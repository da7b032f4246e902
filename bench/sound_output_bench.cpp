// The sound output's cost beside pacat's, on a sound server of its own of each kind (PulseAudio, and
// PipeWire with its PulseAudio server, as tests/support/sound-server.sh starts them): 20 s of 48 kHz
// stereo float32 through the output, written as the audio player writes it (960-frame buffers at real
// time, none while its 200 ms bound waits unreported), against pacat playing the same format at
// --latency-msec=80 on the same server in the same run. Reported: the sink thread's CPU time and pacat's,
// the server's (all of its processes) for each, their ratios, wake-ups and the timing questions the
// output asked; then, with the output idle (open, nothing written) and with the sink suspended
// (pactl suspend-sink) while the player goes on, the thread's and the server's CPU and the questions.
// CPU time is read from /proc/<pid>/task/<tid>/schedstat (else stat). Not a test: it prints figures.
// Usage: sound_output_bench [pulseaudio|pipewire]...   (both when none is named)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ThreadCpu.hpp"
#include "core/media/AudioPlayer.hpp"
#include "support/SoundServer.hpp"
#include "support/TempFolder.hpp"
#include "support/Tone.hpp"
#include "viewer/remote/PulseAudioOutput.hpp"

extern char** environ;

namespace {

using namespace kelpo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::tone;
constexpr int64_t bufferFrames = test::toneBufferFrames;
constexpr auto bufferTime = 20ms;
constexpr auto measured = 20s;
constexpr auto warmUp = 1s;

// The tests' sound server of `kind`, ended with the object.
class Server {
public:
    explicit Server(const std::string& kind) {
        ::setenv("KELPO_SOUND_SERVER", kind.c_str(), 1);
        sound_.emplace();
        sound_->start();
        pids_ = sound_->pids();
    }
    ~Server() {
        sound_.reset();
        // Time for the server to end before the next kind starts.
        std::this_thread::sleep_for(500ms);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// CPU time of every thread of every process of the server.
    int64_t cpuNanos() const {
        int64_t sum = 0;
        for (const pid_t pid : pids_) sum += processCpu(pid).nanos;
        return sum;
    }
    const std::filesystem::path& home() const { return home_.path(); }

    /// CPU time and wake-ups of every thread of process `pid`.
    static bench::ThreadCpu processCpu(pid_t pid) {
        bench::ThreadCpu sum;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
            const bench::ThreadCpu thread = bench::threadCpuOf(task.path());
            sum.nanos += thread.nanos;
            sum.slices += thread.slices;
        }
        return sum;
    }

private:
    test::TempFolder home_;
    std::optional<test::SoundServer> sound_;
    std::vector<pid_t> pids_;
};

// Runs a program with its standard input from `input`, its output to /dev/null; returns its pid.
pid_t spawn(const std::vector<std::string>& arguments, const std::filesystem::path& input) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int status = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) throw std::runtime_error("cannot start " + arguments[0]);
    return pid;
}

// Whether the server's null sink is suspended (pactl list sinks short).
bool sinkSuspended() {
    FILE* list = ::popen("pactl list sinks short", "r");
    if (list == nullptr) return false;
    char line[512];
    bool suspended = false;
    while (std::fgets(line, sizeof line, list) != nullptr) {
        const std::string text(line);
        if (text.find("\tnull\t") != std::string::npos && text.find("SUSPENDED") != std::string::npos) suspended = true;
    }
    ::pclose(list);
    return suspended;
}

int run(const std::vector<std::string>& arguments) {
    const pid_t pid = spawn(arguments, "/dev/null");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes a buffer every 20 ms as the audio player does (dropping one while 200 ms wait unreported),
// from a thread of its own, between resume() and pause().
class Feeder {
public:
    explicit Feeder(const AudioOutput& output) : output_(output), counts_(std::make_shared<Counts>()) {}
    ~Feeder() { pause(); }

    void resume() {
        running_ = true;
        thread_ = std::thread([this] {
            bench::nameThread("bench.feed");
            auto due = Clock::now();
            for (int64_t i = 0; running_; ++i, due += bufferTime) {
                std::this_thread::sleep_until(due);
                if (counts_->waiting.load() * bufferFrames >= AudioPlayer::maxQueuedFrames) {
                    ++counts_->dropped;
                    continue;
                }
                ++counts_->waiting;
                output_.write(tone(i), [counts = counts_] { --counts->waiting; });
            }
        });
    }
    void pause() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    int64_t dropped() const { return counts_->dropped; }

private:
    // Shared with the reports, which may come after the feeder has gone.
    struct Counts {
        std::atomic<int64_t> waiting{0}, dropped{0};
    };
    const AudioOutput& output_;
    std::shared_ptr<Counts> counts_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

struct Sample {
    int64_t thread = 0;  // the sink thread's CPU
    int64_t slices = 0;  // its wake-ups
    int64_t server = 0;
    int64_t questions = 0;
    Clock::time_point at;
};

Sample sample(const Server& server) {
    Sample s;
    for (const auto& [tid, thread] : bench::threadCpu()) {
        if (thread.name != "kelpo.audio.out") continue;
        s.thread += thread.nanos;
        s.slices += thread.slices;
    }
    s.server = server.cpuNanos();
    s.questions = viewer::pulseAudioTesting::timingQuestions();
    s.at = Clock::now();
    return s;
}

double ms(int64_t nanos) { return static_cast<double>(nanos) / 1e6; }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void benchmark(const std::string& kind) {
    std::cout << "== " << kind << " (load " << bench::loadAverage() << ")\n" << std::fixed << std::setprecision(1);
    Server server(kind);

    // pacat, from a file of the same tone: it writes as the server asks.
    const auto file = server.home() / "tone.raw";
    {
        std::ofstream out(file, std::ios::binary);
        for (int64_t i = 0; i * bufferTime < measured + 3 * warmUp; ++i) {
            const PcmBuffer pcm = tone(i);
            for (int64_t f = 0; f < bufferFrames; ++f) {
                const float frame[2] = {pcm.channels[0][static_cast<size_t>(f)], pcm.channels[1][static_cast<size_t>(f)]};
                out.write(reinterpret_cast<const char*>(frame), sizeof frame);
            }
        }
    }
    const pid_t pacat = spawn({"pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                               "--latency-msec=80", "--stream-name=pacat"},
                              file);
    std::this_thread::sleep_for(warmUp);
    const bench::ThreadCpu pacatBefore = Server::processCpu(pacat);
    const Sample pacatStart = sample(server);
    std::this_thread::sleep_for(measured);
    const bench::ThreadCpu pacatAfter = Server::processCpu(pacat);
    const int64_t pacatCpu = pacatAfter.nanos - pacatBefore.nanos;
    const Sample pacatEnd = sample(server);
    ::kill(pacat, SIGTERM);
    ::waitpid(pacat, nullptr, 0);
    std::this_thread::sleep_for(500ms);

    // The sound output, fed as the player feeds it.
    {
        const AudioOutput output = viewer::pulseAudioOutput();
        if (!output.start()) throw std::runtime_error("the sound output did not start");
        Feeder feeder(output);
        feeder.resume();
        std::this_thread::sleep_for(warmUp);
        const int64_t droppedBefore = feeder.dropped();
        const Sample start = sample(server);
        std::this_thread::sleep_for(measured);
        const Sample end = sample(server);
        const int64_t dropped = feeder.dropped() - droppedBefore;
        feeder.pause();

        const double wall = seconds(end.at - start.at);
        const int64_t ours = end.thread - start.thread;
        const int64_t serverOurs = end.server - start.server;
        const int64_t serverPacat = pacatEnd.server - pacatStart.server;
        std::cout << "playing, " << seconds(measured) << " s:\n"
                  << "  sink thread  " << ms(ours) << " ms CPU, " << static_cast<double>(end.slices - start.slices) / wall
                  << " wake-ups/s, " << static_cast<double>(end.questions - start.questions) / wall
                  << " timing questions/s, " << dropped << " buffers dropped\n"
                  << "  pacat        " << ms(pacatCpu) << " ms CPU, "
                  << static_cast<double>(pacatAfter.slices - pacatBefore.slices) / seconds(pacatEnd.at - pacatStart.at)
                  << " wake-ups/s\n"
                  << "  ratio        " << std::setprecision(2) << static_cast<double>(ours) / static_cast<double>(pacatCpu)
                  << std::setprecision(1) << "\n"
                  << "  server for the output " << ms(serverOurs) << " ms, for pacat " << ms(serverPacat) << " ms, ratio "
                  << std::setprecision(2) << static_cast<double>(serverOurs) / static_cast<double>(serverPacat)
                  << std::setprecision(1) << "\n";

        // Open, nothing written: what waited has played.
        std::this_thread::sleep_for(1s);
        const Sample idleStart = sample(server);
        std::this_thread::sleep_for(10s);
        const Sample idleEnd = sample(server);
        std::cout << "idle output, 10 s: sink thread " << ms(idleEnd.thread - idleStart.thread) << " ms, "
                  << idleEnd.slices - idleStart.slices << " wake-ups, server " << ms(idleEnd.server - idleStart.server)
                  << " ms, timing questions " << idleEnd.questions - idleStart.questions << "\n";

        // The sink suspended while the player goes on: it fills its bound and then drops.
        if (run({"pactl", "suspend-sink", "null", "1"}) != 0) throw std::runtime_error("pactl suspend-sink failed");
        feeder.resume();
        std::this_thread::sleep_for(1s);
        const int64_t suspendedDropped = feeder.dropped();
        const Sample suspendedStart = sample(server);
        std::this_thread::sleep_for(10s);
        const Sample suspendedEnd = sample(server);
        const bool suspendedNow = sinkSuspended();
        std::cout << (suspendedNow ? "" : "(the server left the sink running: a stream plays on it) ")
                  << "suspended sink, 10 s: sink thread " << ms(suspendedEnd.thread - suspendedStart.thread) << " ms, "
                  << suspendedEnd.slices - suspendedStart.slices << " wake-ups, server "
                  << ms(suspendedEnd.server - suspendedStart.server) << " ms, timing questions "
                  << suspendedEnd.questions - suspendedStart.questions << ", buffers dropped "
                  << feeder.dropped() - suspendedDropped << "\n";
        feeder.pause();
        run({"pactl", "suspend-sink", "null", "0"});
        // The output's end waits for reports still to come: let what waits play.
        std::this_thread::sleep_for(1s);
    }
    std::cout << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> kinds(argv + 1, argv + argc);
    if (kinds.empty()) kinds = {"pulseaudio", "pipewire"};
    try {
        for (const auto& kind : kinds) benchmark(kind);
    } catch (const std::exception& error) {
        std::cerr << "sound_output_bench: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
