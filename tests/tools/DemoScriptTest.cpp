// scripts/demo: both programs started, their settings printed, and exactly those programs stopped.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "support/TempFolder.hpp"
#include "tools/ChildProcess.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

struct DemoScript {
    explicit DemoScript(std::vector<std::string> extra = {}) { start(std::move(extra)); }

    /// Another demo of the same user (same folders); the first stays as it was.
    DemoScript(const DemoScript& user, std::vector<std::string> extra) : home(user.folder.path()) { start(std::move(extra)); }

    /// The script with its standard error in its output, so what it says to the terminal is read too.
    void start(std::vector<std::string> extra) {
        std::vector<std::string> argv{"/bin/bash", "-c", "exec /bin/bash \"$0\" \"$@\" 2>&1", KELPO_DEMO_SCRIPT,
                                      std::filesystem::path(KELPO_DEMO_RELAY).parent_path().parent_path().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        script = std::make_unique<test::ChildProcess>(
            argv, std::vector<std::string>{"XDG_DATA_HOME=" + (home / "data").string(),
                                           "XDG_STATE_HOME=" + (home / "state").string()});
    }

    /// The pid from "started NAME (pid N)".
    pid_t started(const std::string& name) {
        auto line = script->waitForLine("started " + name + " (pid ", 20s);
        if (!line) return -1;
        return static_cast<pid_t>(std::stol(line->substr(line->find("(pid ") + 5)));
    }

    test::TempFolder folder;
    std::filesystem::path home = folder.path();
    std::unique_ptr<test::ChildProcess> script;
};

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
    const pid_t relay = first.started("kelpo-demo-relay");
    const pid_t host = first.started("kelpo-demo-host");
    auto address = first.script->waitForLine("KELPO_RELAY=", 20s);
    ASSERT_TRUE(address && first.script->waitForLine("ready", 5s));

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

TEST(DemoScript, RefusesABuildFolderWithoutThePrograms) {
    test::TempFolder empty;
    test::ChildProcess script({"/bin/bash", KELPO_DEMO_SCRIPT, empty.path().string()}, {});
    EXPECT_EQ(script.stop(SIGCONT, 10s), 1);
}

}  // namespace
