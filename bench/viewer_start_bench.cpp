// Start of kelpo-viewer to its computers window shown, with 50 known hosts, on Qt's offscreen
// platform; and the program's resident size once the window shows. The window's showing is read from
// the program's own log line on standard error.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/trust/JSONListFile.hpp"
#include "core/trust/KnownHost.hpp"

extern char** environ;

namespace {

using namespace kelpo;

std::filesystem::path makeHome() {
    // mkdtemp writes the final name over the X characters in place, so the pattern has to be a
    // writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelpo-viewer-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    std::filesystem::path home = pattern;
    KnownHost::List hosts;
    for (int i = 0; i < 50; ++i) {
        KnownHost host;
        host.name = "Computer " + std::to_string(i + 1);
        // A closed loopback port: presence queries fail at once and cost nothing.
        host.relay = RelayEndpoint("127.0.0.1", 9, std::string(43, 'A') + "=");
        // The fingerprint differs from host to host, which keeps the 50 entries distinct; the
        // agreement key is the same for all.
        host.hostFingerprint = Bytes(32, static_cast<uint8_t>(i));
        host.hostAgreementKey = Bytes(65, 4);
        hosts.push_back(host);
    }
    // The file sits under the directory that startOnce passes as XDG_DATA_HOME, so the two paths
    // have to change together.
    JSONListFile<KnownHost>(home / "data" / "Kelpo" / "Viewer" / "hosts.json").save(hosts);
    std::filesystem::create_directories(home / "run");
    // The XDG runtime directory must be accessible to its owner alone.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    return home;
}

/// Resident set size of a process in KiB (VmRSS).
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the blanks after the label and stops at the unit, so a line with "  51200 kB"
        // gives 51200.
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// A negative rssKiB doubles as the sign that the window was not seen, and startOnce throws on it.
struct Start {
    double seconds = 0;
    long rssKiB = -1;
};

// Runs the program once with its standard error on a pipe, reads until the log line appears, then
// ends and reaps the process. Failure to show the window is reported only after that cleanup.
Start startOnce(const std::filesystem::path& home) {
    int pipeEnds[2];
    // Close-on-exec keeps both original ends out of the child; the copy made by dup2 on descriptor
    // 2 lacks the flag and survives.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        // Inherited values are dropped first, so the ones added below are the sole entries and the
        // user's own folders stay out of the run.
        if (variable.starts_with("XDG_") || variable.starts_with("HOME=") || variable.starts_with("QT_QPA_PLATFORM=")) continue;
        variables.push_back(variable);
    }
    variables.push_back("HOME=" + home.string());
    variables.push_back("XDG_DATA_HOME=" + (home / "data").string());
    variables.push_back("XDG_STATE_HOME=" + (home / "state").string());
    variables.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    variables.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    variables.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    // These pointers lead into the strings held by variables, which must not grow or change from
    // here until the spawn.
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = KELPO_VIEWER_PROGRAM;
    char* argv[] = {program.data(), nullptr};

    // Taken before the spawn, so process creation and library loading count towards the start.
    auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    // The parent's write end is closed right after this; while it stayed open, the read below
    // would not see end of file when the program exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        throw std::runtime_error("spawn");
    }

    const std::string shown = "window \"Kelpo\" occlusion changed: visible=true";
    std::string output;
    Start result;
    auto deadline = started + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{pipeEnds[0], POLLIN, 0};
        // The 100 ms limit lets the loop check its deadline while the program is silent.
        if (::poll(&readable, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        // End of file before the line appears means the program closed its standard error, usually
        // by exiting; rssKiB then stays at -1.
        if (got <= 0) break;
        output.append(buffer, static_cast<size_t>(got));
        // Searches everything read so far, because the line may be split across two reads.
        if (output.find(shown) != std::string::npos) {
            // The time is taken before /proc is read, so that lookup is not part of it.
            result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            result.rssKiB = residentKiB(pid);
            break;
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(pipeEnds[0]);
    std::error_code ignored;
    std::filesystem::remove(home / "run" / "kelpo-viewer.socket", ignored);
    if (result.rssKiB < 0) throw std::runtime_error("the computers window did not show: " + output);
    return result;
}

// All ten starts share one home, so later ones find whatever earlier ones left there. The memory
// figure is the largest of the ten, not their mean.
void BM_StartToComputersWindow(benchmark::State& state) {
    auto home = makeHome();
    long rss = 0;
    for (auto _ : state) {
        Start start = startOnce(home);
        // Reports the measured start alone; setting up the environment and ending the process stay
        // out of the benchmark's time.
        state.SetIterationTime(start.seconds);
        rss = std::max(rss, start.rssKiB);
    }
    state.counters["hosts"] = 50;
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_StartToComputersWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
