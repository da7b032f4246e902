// scripts/demo: both programs started, their settings printed, and exactly those programs stopped.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <fstream>
#include <thread>

#include "support/TempFolder.hpp"
#include "tools/ChildProcess.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

struct DemoScript {
    explicit DemoScript(std::vector<std::string> extra = {}) { start(std::move(extra)); }

    /// Another demo of the same user (same folders); the first stays as it was.
    DemoScript(const DemoScript& user, std::vector<std::string> extra) : home(user.folder.path()) { start(std::move(extra)); }
    /// A demo of the user whose folders are under `userHome`.
    DemoScript(const std::filesystem::path& userHome, std::vector<std::string> extra) : home(userHome) { start(std::move(extra)); }

    /// The script with its standard error in its output, so what it says to the terminal is read too.
    void start(std::vector<std::string> extra) {
        std::vector<std::string> argv{"/bin/bash", "-c", "exec /bin/bash \"$0\" \"$@\" 2>&1", KELPO_DEMO_SCRIPT,
                                      std::filesystem::path(KELPO_DEMO_RELAY).parent_path().parent_path().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Its work folder goes under the user's folder, removed with it even when the script is killed.
        std::filesystem::create_directories(home / "tmp");
        script = std::make_unique<test::ChildProcess>(
            argv, std::vector<std::string>{"XDG_DATA_HOME=" + (home / "data").string(),
                                           "XDG_STATE_HOME=" + (home / "state").string(), "TMPDIR=" + (home / "tmp").string()});
    }

    /// The pid from "started NAME (pid N)".
    pid_t started(const std::string& name) {
        auto line = script->waitForLine("started " + name + " (pid ", 20s);
        if (!line) return -1;
        return static_cast<pid_t>(std::stol(line->substr(line->find("(pid ") + 5)));
    }

    /// Waits for both programs and "ready"; sets `relay` and `host`. The relay's "KELPO_RELAY=..." line,
    /// or nothing when the demo does not get ready.
    std::optional<std::string> waitReady() {
        relay = started("kelpo-demo-relay");
        host = started("kelpo-demo-host");
        auto address = script->waitForLine("KELPO_RELAY=", 20s);
        if (relay <= 0 || host <= 0 || !address || !script->waitForLine("ready", 5s)) return std::nullopt;
        return address;
    }

    test::TempFolder folder;
    std::filesystem::path home = folder.path();
    pid_t relay = -1;
    pid_t host = -1;
    std::unique_ptr<test::ChildProcess> script;
};

/// Whether the process runs: it exists and is not a zombie (whoever adopts an orphan may be slow to reap it).
bool runs(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) return false;
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

/// Waits up to `timeout` for the process to end.
bool ends(pid_t pid, std::chrono::milliseconds timeout) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout; runs(pid);) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

TEST(DemoScript, PrintsTheSettingsAndStopsWhatItStartedOnSigterm) {
    DemoScript demo;
    const pid_t relay = demo.started("kelpo-demo-relay");
    const pid_t host = demo.started("kelpo-demo-host");
    ASSERT_GT(relay, 0);
    ASSERT_GT(host, 0);
    auto address = demo.script->waitForLine("KELPO_RELAY=", 20s);
    auto pin = demo.script->waitForLine("KELPO_RELAY_PIN=", 5s);
    auto link = demo.script->waitForLine("KELPO_DEMO_LINK=", 5s);
    ASSERT_TRUE(address && pin && link);
    EXPECT_TRUE(address->starts_with("KELPO_RELAY=127.0.0.1:"));
    EXPECT_EQ(pin->size(), std::string("KELPO_RELAY_PIN=").size() + 44);
    EXPECT_TRUE(link->starts_with("KELPO_DEMO_LINK=kelpo://pair?r=127.0.0.1"));
    EXPECT_TRUE(demo.script->waitForLine("ready", 5s));
    EXPECT_TRUE(test::processExists(relay));
    EXPECT_TRUE(test::processExists(host));

    EXPECT_EQ(demo.script->stop(SIGTERM, 20s), 0);
    EXPECT_FALSE(test::processExists(relay));
    EXPECT_FALSE(test::processExists(host));
    EXPECT_TRUE(std::filesystem::exists(demo.folder / "state" / "Kelpo" / "DemoRelay" / "relay.json"));
    EXPECT_TRUE(std::filesystem::exists(demo.folder / "data" / "Kelpo" / "DemoHost" / "identity.json"));
}

TEST(DemoScript, RunsACommandWithTheSettingsAndEndsWithIt) {
    DemoScript demo({"--", "/bin/sh", "-c", "echo \"seen $KELPO_RELAY $KELPO_DEMO_LINK\"; exit 3"});
    const pid_t relay = demo.started("kelpo-demo-relay");
    const pid_t host = demo.started("kelpo-demo-host");
    auto seen = demo.script->waitForLine("seen ", 20s);
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->find(" 127.0.0.1:"), std::string::npos);
    EXPECT_NE(seen->find(" kelpo://pair?"), std::string::npos);
    // The command's end ends the demo, with the command's status; SIGCONT only waits for that.
    EXPECT_EQ(demo.script->stop(SIGCONT, 20s), 3);
    EXPECT_FALSE(test::processExists(relay));
    EXPECT_FALSE(test::processExists(host));
}

// One demo per user: a second start's command runs with the running demo's settings, and its end
// stops nothing of that demo.
TEST(DemoScript, SecondDemoOfAUserRunsItsCommandOnTheRunningOne) {
    DemoScript first;
    auto address = first.waitReady();
    ASSERT_TRUE(address);
    const pid_t relay = first.relay;
    const pid_t host = first.host;

    DemoScript second(first, {"--", "/bin/sh", "-c", "echo \"seen KELPO_RELAY=$KELPO_RELAY shared=$KELPO_DEMO_SHARED\"; exit 3"});
    auto seen = second.script->waitForLine("seen ", 20s);
    EXPECT_EQ(second.script->stop(SIGCONT, 20s), 3);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "seen " + *address + " shared=1");
    for (const auto& line : second.script->lines()) EXPECT_FALSE(line.starts_with("started ")) << line;
    EXPECT_TRUE(test::processExists(relay));
    EXPECT_TRUE(test::processExists(host));
    EXPECT_EQ(first.script->stop(SIGTERM, 20s), 0);
}

// A relay or host that ends while the command runs is said on the terminal at once.
TEST(DemoScript, SaysWhenTheRelayOrTheHostEndsByItselfDuringTheCommand) {
    for (const std::string name : {"relay", "host"}) {
        SCOPED_TRACE(name);
        DemoScript demo({"--", "/bin/sh", "-c", "echo command; exec sleep 120"});
        const pid_t relay = demo.started("kelpo-demo-relay");
        const pid_t host = demo.started("kelpo-demo-host");
        ASSERT_TRUE(demo.script->waitForLine("command", 20s));
        ::kill(name == "relay" ? relay : host, SIGKILL);
        EXPECT_TRUE(demo.script->waitForLine("demo: the " + name + " ended by itself", 10s));
        EXPECT_EQ(demo.script->stop(SIGTERM, 20s), 0);
        EXPECT_FALSE(test::processExists(relay));
        EXPECT_FALSE(test::processExists(host));
    }
}

// A script ended by SIGKILL runs no trap: its relay and host end by themselves all the same, so the
// next demo gets the port and starts.
TEST(DemoScript, ItsProgramsEndWhenTheScriptIsKilledAndTheNextDemoStarts) {
    DemoScript first;
    auto address = first.waitReady();
    ASSERT_TRUE(address);
    const pid_t relay = first.relay;
    const pid_t host = first.host;

    EXPECT_EQ(first.script->stop(SIGKILL, 10s), 128 + SIGKILL);
    EXPECT_TRUE(ends(relay, 10s)) << "the relay runs on";
    EXPECT_TRUE(ends(host, 10s)) << "the host runs on";

    DemoScript next(first, {});
    EXPECT_GT(next.started("kelpo-demo-relay"), 0);
    EXPECT_EQ(next.script->waitForLine("KELPO_RELAY=", 20s), address) << "the next demo did not start on the kept port";
    EXPECT_EQ(next.script->stop(SIGTERM, 20s), 0);
    for (const auto& line : next.script->lines()) EXPECT_EQ(line.find("cannot listen"), std::string::npos) << line;
}

// A relay this user left running (here: one started by hand) holds the demo's port: the demo says
// which process holds it.
TEST(DemoScript, SaysWhichProcessHoldsThePort) {
    test::TempFolder user;
    test::ChildProcess leftover({KELPO_DEMO_RELAY}, {"XDG_DATA_HOME=" + (user / "data").string(),
                                                     "XDG_STATE_HOME=" + (user / "state").string()});
    auto ready = leftover.waitForLine("relay 127.0.0.1:", 10s);
    ASSERT_TRUE(ready);
    const std::string port = ready->substr(16, ready->find(' ', 16) - 16);

    DemoScript demo(user.path(), {});
    EXPECT_EQ(demo.script->stop(SIGCONT, 20s), 1);
    const std::string held = "port 127.0.0.1:" + port + " is held by kelpo-demo-relay (pid " + std::to_string(leftover.pid()) + ")";
    EXPECT_TRUE(std::ranges::any_of(demo.script->lines(), [&](const std::string& line) { return line.find(held) != std::string::npos; }))
        << testing::PrintToString(demo.script->lines());
    EXPECT_EQ(leftover.stop(SIGTERM, 10s), 0);
}

TEST(DemoScript, RefusesABuildFolderWithoutThePrograms) {
    test::TempFolder empty;
    test::ChildProcess script({"/bin/bash", KELPO_DEMO_SCRIPT, empty.path().string()}, {});
    EXPECT_EQ(script.stop(SIGCONT, 10s), 1);
}

}  // namespace
