/*
 * Checks the viewer's command line at two levels. The CommandLine tests call the parser and the
 * text helpers in this process, and one hands a quoted name to bash to see what the shell makes of
 * it. The ProgramTest tests start the built program as a child with a temporary home, then judge
 * it by its output, its exit status and the files it leaves there. Runs within one test share that
 * home, so what one run stores is there for the next. Expected texts are mostly compared in full,
 * so a change of wording in the program has to be made here as well.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <filesystem>

#include "ProgramRun.hpp"
#include "core/trust/JSONListFile.hpp"
#include "core/trust/KnownHost.hpp"
#include "core/trust/RelayFeatures.hpp"
#include "support/InviteHost.hpp"
#include "support/InviteRelay.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"
#include "viewer/app/CommandLine.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::test;
using namespace std::chrono_literals;

TEST(CommandLine, WordsAreReadLeftToRight) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<std::string> words;
        Action action;
        std::string link;
        std::string deviceName;
        std::optional<std::string> openOnLaunch;
        bool viewOnly;
        bool remoteOn;
    };
    // The rows fix how words interact. A later --pair replaces an earlier one, and one without a
    // value drops the pairing: "--pair L1 --pair" ends as run. The word after --pair is taken as
    // the link even when it starts with a dash. Between --help and --remote-access the first one
    // met decides, so "--remote-access on -h" stays remoteAccess. Unknown dash words are skipped,
    // and of several plain words the last is the host name. Matching is case-sensitive: "--PAIR"
    // is unknown, and "On" does not count as on.
    const Case cases[] = {
        {{}, Action::run, "", "Box", std::nullopt, false, false},
        {{"--pair", "L", "--name", "N"}, Action::pair, "L", "N", std::nullopt, false, false},
        {{"--name", "N", "--pair", "L"}, Action::pair, "L", "N", std::nullopt, false, false},
        {{"--pair", "L1", "--pair", "L2"}, Action::pair, "L2", "Box", std::nullopt, false, false},
        {{"--pair", "L1", "--pair"}, Action::run, "", "Box", std::nullopt, false, false},
        {{"--pair", "-x"}, Action::pair, "-x", "Box", std::nullopt, false, false},
        {{"--pair", "L", "--view-only", "HOST"}, Action::pair, "L", "Box", "HOST", true, false},
        {{"--pair", "L", "-h"}, Action::help, "", "Box", std::nullopt, false, false},
        {{"--help", "--pair", "L"}, Action::help, "", "Box", std::nullopt, false, false},
        {{"-x", "HOST1", "HOST2"}, Action::run, "", "Box", "HOST2", false, false},
        {{"--name"}, Action::run, "", "Box", std::nullopt, false, false},
        {{"--view-only", "Studio"}, Action::run, "", "Box", "Studio", true, false},
        {{"--remote-access", "on", "-h"}, Action::remoteAccess, "", "Box", std::nullopt, false, true},
        {{"--remote-access", "On"}, Action::remoteAccess, "", "Box", std::nullopt, false, false},
        {{"--remote-access", "--view-only"}, Action::remoteAccess, "", "Box", std::nullopt, false, false},
        {{"--remote-access"}, Action::remoteAccess, "", "Box", std::nullopt, false, false},
        {{"-H", "--PAIR", "x"}, Action::run, "", "Box", "x", false, false},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const auto& w : c.words) words += w + " ";
        SCOPED_TRACE(words);
        CommandLine line = CommandLine::parse(c.words, "Box");
        EXPECT_EQ(line.action, c.action);
        // Fields are compared just for the actions that use them. In the help rows nothing but the
        // action is checked, and in the row with a lone --name the "Box" is not compared, because
        // its action is run.
        if (c.action == Action::pair) {
            EXPECT_EQ(line.link, c.link);
            EXPECT_EQ(line.deviceName, c.deviceName);
        }
        if (c.action == Action::run || c.action == Action::pair) {
            EXPECT_EQ(line.openOnLaunch, c.openOnLaunch);
            EXPECT_EQ(line.startViewOnly, c.viewOnly);
        }
        if (c.action == Action::remoteAccess) {
            EXPECT_EQ(line.remoteAccessOn, c.remoteOn);
        }
    }
}

// The prefix that makes a word a link is "kelpo:" without the slashes, as "kelpo:other" shows.
// Links keep their order, and "Studio" between them still becomes the name to open.
TEST(CommandLine, KelpoLinksGivenAsWordsAreOpenedNotHostNames) {
    CommandLine line = CommandLine::parse({"kelpo://pair?r=x", "Studio", "kelpo:other"}, "Box");
    EXPECT_EQ(line.action, CommandLine::Action::run);
    EXPECT_EQ(line.links, (std::vector<std::string>{"kelpo://pair?r=x", "kelpo:other"}));
    EXPECT_EQ(line.openOnLaunch, "Studio");
}

TEST(CommandLine, UsageTextColumns) {
    std::string usage = usageText();
    EXPECT_EQ(usage,
              "usage:\n"
              "  kelpo-viewer --pair 'kelpo://pair?...' [--name NAME]   pair with a computer and exit\n"
              "  kelpo-viewer [HOST-NAME] [--view-only]                   open, optionally straight on HOST-NAME\n"
              "--view-only is required when viewing the same computer (input would loop back)\n");
    // The description starts 57 characters into its line: 2 spaces, 12 for the program name, 1
    // space, 6 for --pair, 1 space, 18 for the quoted link, 1 space, 13 for the bracketed name and
    // 3 spaces. The 7 characters of "usage:" and its line feed come before that, so the position
    // is 64.
    EXPECT_EQ(usage.find("pair with"), std::string("usage:\n").size() + 57);
    // "[HOST" is part of the search text because both command lines begin with the same program
    // name. The column is then counted from the start of this line, not of the whole text.
    size_t third = usage.find("  kelpo-viewer [HOST");
    EXPECT_EQ(usage.find("open, optionally") - third, 59u);
    EXPECT_EQ(usage.find("remote-access"), std::string::npos);
}

TEST(CommandLine, RemoteAccessLine) {
    // The number appears as given, followed by a fixed legend. A detail, when there is one, comes
    // after an em dash, written here as its three UTF-8 bytes.
    EXPECT_EQ(remoteAccessLine(1, std::nullopt), "remote access: 1 (0 off, 1 on, 2 needs approval, 3 not found)");
    EXPECT_EQ(remoteAccessLine(3, "gone"), "remote access: 3 (0 off, 1 on, 2 needs approval, 3 not found) \xE2\x80\x94 gone");
}

TEST(CommandLine, SuggestedCommandGivesTheShellExactlyTheName) {
    EXPECT_EQ(pairedLine("Studio"), "Paired with Studio. Connect with: kelpo-viewer 'Studio'");
    // The third name would end a plain single-quoted string at its own quote and run touch as a
    // command. The others try substitution, backslashes, double quotes, control characters and the
    // empty name.
    const std::string names[] = {"Studio", "Bob's Mac", "a'; touch /tmp/kelpo-injected; echo '", "$(reboot) `x` \\ \"q\"",
                                 "line\nbreak", "tab\there'\x1b[31m", ""};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        std::string quoted = shellQuoted(name);
        // The quoted form has to stay on one line and free of escape characters, yet bash must
        // still turn it back into a name that contains them. Passing such characters through
        // inside plain quotes would therefore fail here.
        EXPECT_EQ(quoted.find('\n'), std::string::npos);
        EXPECT_EQ(quoted.find('\x1b'), std::string::npos);
        QProcess shell;
        // The '%s' format makes printf copy its argument as it is, so a percent sign or backslash
        // in the name is not interpreted a second time.
        shell.start("bash", {"-c", QString::fromStdString("printf '%s' " + quoted)});
        ASSERT_TRUE(shell.waitForFinished(10000));
        EXPECT_EQ(shell.readAllStandardOutput().toStdString(), name);
        EXPECT_EQ(shell.exitCode(), 0);
    }
    // Exists if the touch inside the third name was run as a command.
    EXPECT_FALSE(std::filesystem::exists("/tmp/kelpo-injected"));
    // The display part has no control characters either.
    EXPECT_EQ(pairedLine("a\x1b[2Jb").find('\x1b'), std::string::npos);
}

// The real program.

namespace {

// Gives each test its own home folder. home must stay declared before env, since members are
// initialised in that order and env is built from its path.
class ProgramTest : public ::testing::Test {
protected:
    TempFolder home;
    QProcessEnvironment env = programEnvironment(home.path());
    // Lies under "data" because the environment points XDG_DATA_HOME there.
    std::filesystem::path hostsFile() const { return home / "data" / "Kelpo" / "Viewer" / "hosts.json"; }
};

}  // namespace

TEST_F(ProgramTest, UsageAndRemoteAccessPathsPrintTheirLineAndExit) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
        int status;
    };
    // State 3, not found, is what the built program reports when no host program lies beside it.
    // Asking for the state and switching off both count as success in that case.
    const std::string off3 = "remote access: 3 (0 off, 1 on, 2 needs approval, 3 not found)\n";
    const Case cases[] = {
        {{"-h"}, usageText(), 0},
        {{"--help", "--remote-access", "on"}, usageText(), 0},
        {{"--pair", "kelpo://pair?bad", "-h"}, usageText(), 0},
        {{"--remote-access"}, off3, 0},
        {{"--remote-access", "off", "--help"}, off3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        ProgramResult result = runProgram(c.words, env);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, c.status);
    }
    // Switching on without the host program beside the viewer is an error: the line says so, status 1.
    ProgramResult on = runProgram({"--remote-access", "on"}, env);
    // Just the start is compared, as the reason after the dash is not fixed here.
    EXPECT_TRUE(on.out.starts_with("remote access: 3 (0 off, 1 on, 2 needs approval, 3 not found) \xE2\x80\x94 "))
        << on.out;
    EXPECT_EQ(on.status, 1);
    // Nothing was logged on these paths.
    EXPECT_FALSE(std::filesystem::exists(home / "state" / "Kelpo" / "viewer.log"));
}

// The viewer is copied next to a file named kelpo-host, so its search beside itself succeeds;
// /bin/true is enough to fill that place. Switching on must leave an autostart entry under the
// config folder.
TEST_F(ProgramTest, RemoteAccessWithTheHostProgramBesideTheViewer) {
    TempFolder bin;
    std::filesystem::copy_file(KELPO_VIEWER_PROGRAM, bin / "kelpo-viewer");
    std::filesystem::copy_file("/bin/true", bin / "kelpo-host");
    std::string viewer = (bin / "kelpo-viewer").string();
    ProgramResult on = runProgram({"--remote-access", "on"}, env, viewer);
    EXPECT_EQ(on.out, "remote access: 1 (0 off, 1 on, 2 needs approval, 3 not found)\n");
    EXPECT_EQ(on.status, 0);
    EXPECT_TRUE(std::filesystem::exists(home / "config" / "autostart" / "com.getkelpo.host.desktop"));
    // "ON" is not the exact word "on", so it is read as off: the state goes from 1 to 0 and the
    // entry written by the previous run is removed.
    ProgramResult off = runProgram({"--remote-access", "ON"}, env, viewer);
    EXPECT_EQ(off.out, "remote access: 0 (0 off, 1 on, 2 needs approval, 3 not found)\n");
    EXPECT_EQ(off.status, 0);
    EXPECT_FALSE(std::filesystem::exists(home / "config" / "autostart" / "com.getkelpo.host.desktop"));
}

TEST_F(ProgramTest, PairingPrintsItsLineAndExitsWithItsStatus) {
    auto relay = LoopbackRelay::start();
    auto invites = InviteRelay::install(*relay, RelayFeatures::invitations);
    auto host = InviteHost::start(relay->endpoint(), {.name = "Bob's Studio"});
    size_t announcements = 0;
    // The count goes up before each wait, so the first invitation waits for announcement 1 and the
    // second for 2. The link is thus not used before the relay has heard of its invitation.
    auto invite = [&] {
        size_t count = ++announcements;
        return host->invite([&, count](auto timeout) {
            return invites->waitForAnnouncements(host->identity().fingerprint(), count, timeout);
        });
    };

    PairingLink link = invite();
    // --view-only and the host name do not keep --pair from pairing and exiting.
    ProgramResult paired = runProgram({"--view-only", "--pair", link.url(), "--name", "Office laptop", "Studio"}, env);
    // The name is shown plainly first and then quoted for the shell: 'Bob' closes, \' adds the
    // apostrophe, and 's Studio' opens a new quoted part.
    EXPECT_EQ(paired.out, "Paired with Bob's Studio. Connect with: kelpo-viewer 'Bob'\\''s Studio'\n");
    EXPECT_EQ(paired.status, 0);
    auto stored = JSONListFile<KnownHost>(hostsFile()).load();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].hostFingerprint, host->identity().fingerprint());
    // Waits for the host's decision before reading its viewers, so the check does not rest on the
    // host having finished by the time the program exits.
    ASSERT_TRUE(host->waitForDecisions(1, 5s));
    ASSERT_EQ(host->viewers().size(), 1u);
    EXPECT_EQ(host->viewers()[0].name, "Office laptop");

    struct Case {
        std::string name;
        std::vector<std::string> words;
        std::string out;
    };
    // The used code is still announced until the next invitation, so the host itself refuses it.
    const Case usedCode{"used code", {"--pair", link.url()},
                        "pairing failed: rejected: the host refused the pairing (expired or already used code?)\n"};
    // Keeps everything of the real link except the code, so the request still reaches this relay,
    // which has no invitation for it and answers itself.
    PairingLink unknownCode = link;
    unknownCode.code = Bytes(16, 0x55);
    const Case failures[] = {
        usedCode,
        {"malformed", {"--pair", "kelpo://pair?r=nothing"}, "pairing failed: invalid pairing link\n"},
        {"relay refusal", {"--pair", unknownCode.url()}, "pairing failed: rejected: no such invitation\n"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        ProgramResult result = runProgram(c.words, env);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.status, 1);
    }
    // None of the failed attempts may add, drop or change a stored host.
    EXPECT_EQ(JSONListFile<KnownHost>(hostsFile()).load(), stored);

    // An identity that cannot be loaded.
    writeFile(home / "data" / "Kelpo" / "Viewer" / "identity.json", bytesOf("{\"kind\":\"enclave\"}"));
    // A fresh invitation is used so that the link is good and the unreadable identity is what
    // makes pairing fail.
    ProgramResult broken = runProgram({"--pair", invite().url()}, env);
    EXPECT_TRUE(broken.out.starts_with("pairing failed: ")) << broken.out;
    // The reason's wording is left open, but it must not be empty.
    EXPECT_NE(broken.out, "pairing failed: \n");
    EXPECT_EQ(broken.status, 1);
}

TEST_F(ProgramTest, TheApplicationLogsItsLaunchWindowsALaterStartAndQuitting) {
    JSONListFile<KnownHost>(hostsFile()).save({});
    QProcess viewer;
    viewer.setProcessEnvironment(env);
    viewer.start(KELPO_VIEWER_PROGRAM, {});
    ASSERT_TRUE(viewer.waitForStarted(10000));
    // Read while the program runs, because Qt reports 0 once it has ended; the log check below
    // needs the number.
    const qint64 pid = viewer.processId();
    std::string err;
    // Searches all error output gathered so far, so text that came in during an earlier wait is
    // still found. waitForReadyRead watches standard output by default, and its 100 ms limit
    // brings the loop back to collect standard error.
    auto waitFor = [&](const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (err.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            viewer.waitForReadyRead(100);
            err += viewer.readAllStandardError().toStdString();
        }
        return err.find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitFor("after 0.5s: 1 windows: \"Kelpo\" visible=true")) << err;

    // A later start hands over and exits at once.
    ProgramResult second = runProgram({}, env);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, "");
    // The proof of the handover is in the first process, which reports the request while its
    // window is still visible.
    ASSERT_TRUE(waitFor("dock click, visible windows: true")) << err;

    viewer.terminate();  // SIGTERM: the application quits as from its menu
    ASSERT_TRUE(viewer.waitForFinished(20000));
    EXPECT_EQ(viewer.exitCode(), 0);
    std::string log = stringOf(readFile(home / "state" / "Kelpo" / "viewer.log"));
    // Each text is searched for on its own, so their order is not checked. The leading bracket
    // ends the prefix of a log line, and the window line stops at "{{" because the frame's numbers
    // are not fixed.
    for (const std::string& line : {"] viewer started (pid " + std::to_string(pid) + ")\n",
                                    std::string("] window \"Kelpo\" occlusion changed: visible=true onActiveSpace=true frame={{"),
                                    std::string("] computers window closed\n"), std::string("] viewer quitting\n")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}
