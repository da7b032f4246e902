// The remote controller's event table and switches, driven by a scripted session.
#include <gtest/gtest.h>

#include <thread>

#include "support/FileTransferLink.hpp"
#include "support/SmallFileSystem.hpp"
#include "viewer/remote/LoopbackRig.hpp"
#include "viewer/remote/RemoteController.hpp"
#include "viewer/remote/RemoteDoubles.hpp"

using namespace kelpo;
using namespace kelpo::viewer;
using namespace kelpo::viewer::test;
namespace E = kelpo::SessionEvent;

namespace {

// The observable state after a run of events.
struct State {
    // The defaults are the state right after start() with no event delivered, so a table row
    // expecting State{} says that its events leave nothing behind.
    std::string status = "connecting\u2026";
    std::optional<std::string> transfer;
    std::optional<std::string> pinPrompt;
    std::optional<std::string> pausedBy;
    std::optional<std::string> banner;
    bool pinNotEntered = false;
    bool running = true;
    // Unset means the rig's registry has no entry for the host. An entry without a pausedBy means
    // a session that is active and not taken over.
    std::optional<SessionActivity> registry = SessionActivity{};

    // Compares all fields, so a table row also fails when an event changes something the row does
    // not mention.
    bool operator==(const State&) const = default;
};

// Lets EXPECT_EQ print both states in words when a row fails. It sits in the same namespace as
// State because gtest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const State& s) {
    // The quotes keep an empty string apart from no value: a PIN prompt without a problem prints
    // as "" and no prompt at all prints as none.
    auto opt = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
    out << "{status \"" << s.status << "\", transfer " << opt(s.transfer) << ", pin " << opt(s.pinPrompt)
        << ", paused " << opt(s.pausedBy) << ", banner " << opt(s.banner) << ", pinNotEntered " << s.pinNotEntered
        << ", running " << s.running << ", registry ";
    if (!s.registry)
        out << "none";
    else
        out << (s.registry->pausedBy ? "paused by " + *s.registry->pausedBy : std::string("active"));
    return out << "}";
}

// Takes the snapshot through the controller's public getters, and reads the registry separately
// under the host's fingerprint, so the two can be seen to disagree. The session counts as running
// for as long as the controller still holds one.
State stateOf(ControllerRig& rig) {
    const auto& c = *rig.controller;
    State s;
    s.status = c.status();
    s.transfer = c.transfer();
    s.pinPrompt = c.pinPrompt();
    s.pausedBy = c.pausedBy();
    s.banner = c.addedBanner();
    s.pinNotEntered = c.pinNotEntered();
    s.running = c.session() != nullptr;
    auto entry = rig.registry.find(ControllerRig::host().hostFingerprint);
    s.registry = entry == rig.registry.end() ? std::nullopt : std::optional(entry->second);
    return s;
}

// The incoming flag picks the wording, "Receiving" or "Sending"; the table below expects both from
// this one helper.
FileTransfer::Progress progress(uint64_t bytes, uint64_t total, bool incoming) {
    return FileTransfer::Progress{1, "a.txt", bytes, total, incoming};
}

// One packet from the session's own thread, as the session hands it over.
void packetFromSession(ScriptedSession& session) {
    // The join means onAudio has returned before the caller goes on, which also keeps the captured
    // reference valid. The player's own calls may come later still, so tests wait for them with
    // waitForCalls.
    std::thread([&] { session.setup.onAudio(quietPacket()); }).join();
}

// Each test starts with a controller that has already been started and has one scripted session;
// gtest builds a new fixture, and so a new rig, for each test.
class RemoteControllerTest : public ::testing::Test {
protected:
    RemoteControllerTest() {
        rig.make();
        rig.controller->start(ControllerRig::host(), nullptr);
    }
    void deliver(const ViewerSession::Event& event) { rig.session().deliver(event); }

    ControllerRig rig;
};

}  // namespace

// Each row delivers its events in order to a controller of its own and compares the whole
// resulting state, so rows cannot influence each other and may be added or moved freely.
TEST_F(RemoteControllerTest, EventTable) {
    struct Row {
        const char* name;
        std::vector<ViewerSession::Event> events;
        State expected;
    };
    // Starts from the default state and applies one change, so a row spells out just the fields
    // that differ from a freshly started controller.
    auto with = [](auto change) {
        State s;
        change(s);
        return s;
    };
    // The progress rows fix the edge cases of the percentage: 0 of 0 bytes is 100% and not a
    // division by zero, 50 of 200 is 25%, and 199 of 200, which is 99.5%, is cut to 99%, so 100%
    // is not shown before the last byte.
    const Row rows[] = {
        {"status", {E::Status{"waiting for Studio\u2026"}}, with([](State& s) { s.status = "waiting for Studio\u2026"; })},
        {"secure", {E::Secure{}}, with([](State& s) { s.status = "end-to-end encrypted"; })},
        {"pin prompt without problem", {E::PinRequired{}}, with([](State& s) { s.pinPrompt = ""; })},
        {"pin prompt with problem", {E::PinRequired{"wrong PIN"}}, with([](State& s) { s.pinPrompt = "wrong PIN"; })},
        {"pin locked", {E::PinRequired{}, E::PinLocked{15}}, with([](State& s) {
             // The prompt that PinRequired opened must be gone too: pinPrompt is left at its
             // default of none. The status text outlives the session, since it is what tells the
             // user why it ended.
             s.status = "too many wrong PINs: try again in 15 min";
             s.running = false;
             s.registry.reset();
         })},
        {"pin not entered", {E::PinRequired{}, E::PinNotEntered{}}, with([](State& s) {
             // The status is not touched here, so it is still the initial one; the flag alone
             // carries the reason for the end.
             s.pinNotEntered = true;
             s.running = false;
             s.registry.reset();
         })},
        {"pin accepted", {E::PinRequired{"wrong PIN"}, E::PinAccepted{}}, State{}},
        {"taken over", {E::TakenOver{"Ana"}}, with([](State& s) {
             // The takeover must show in two places, the controller and the registry entry, while
             // the session itself keeps running.
             s.pausedBy = "Ana";
             s.registry = SessionActivity{"Ana"};
         })},
        {"resumed", {E::TakenOver{"Ana"}, E::Resumed{}}, State{}},
        {"delivered", {E::FileDelivered{"a.txt"}}, with([](State& s) { s.transfer = "\u2713 a.txt delivered"; })},
        {"failed", {E::FileFailed{"a.txt: disk full"}}, with([](State& s) { s.transfer = "\u26a0\ufe0e a.txt: disk full"; })},
        {"received", {E::FileReceived{"/tmp/x/plan.txt"}}, with([](State& s) { s.transfer = "Saved plan.txt in Downloads"; })},
        {"incoming batch of one", {E::ClipboardFilesIncoming{1}},
         with([](State& s) { s.transfer = "Copying 1 file from Studio\u2026"; })},
        {"incoming batch of three", {E::ClipboardFilesIncoming{3}},
         with([](State& s) { s.transfer = "Copying 3 files from Studio\u2026"; })},
        {"batch of one applied", {E::ClipboardFilesIncoming{1}, E::ClipboardFiles{{"/c/1/a.txt"}}},
         with([](State& s) { s.transfer = "\u2713 a.txt copied: paste in the file manager"; })},
        {"batch of three applied", {E::ClipboardFiles{{"/c/a", "/c/b", "/c/c"}}},
         with([](State& s) { s.transfer = "\u2713 3 files copied: paste in the file manager"; })},
        {"no added devices", {E::AddedDevicesNotice{}}, State{}},
        {"progress of an empty file", {E::FileProgress{progress(0, 0, true)}},
         with([](State& s) { s.transfer = "Receiving a.txt \u2014 100%"; })},
        {"progress a quarter", {E::FileProgress{progress(50, 200, false)}},
         with([](State& s) { s.transfer = "Sending a.txt \u2014 25%"; })},
        {"progress almost done", {E::FileProgress{progress(199, 200, true)}},
         with([](State& s) { s.transfer = "Receiving a.txt \u2014 99%"; })},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ControllerRig fresh;
        fresh.make();
        fresh.controller->start(ControllerRig::host(), nullptr);
        // The row keeps its own handle on the session, because some events make the controller let
        // go of it and the stop count is read afterwards.
        auto session = fresh.sessions.back();
        for (const auto& event : row.events) session->deliver(event);
        EXPECT_EQ(stateOf(fresh), row.expected);
        // An event that ends the session must stop it exactly once, and other events must not stop
        // it at all.
        EXPECT_EQ(session->stops, row.expected.running ? 0 : 1);
    }
}

// Covers what events do outside the controller's own state: the confirmed PIN, the revealed file,
// the display and the pasteboard.
TEST_F(RemoteControllerTest, SideEffectsOfEvents) {
    deliver(E::PinAccepted{});
    EXPECT_EQ(rig.confirmed, std::vector<Bytes>{ControllerRig::host().hostFingerprint});
    deliver(E::FileReceived{"/tmp/x/plan.txt"});
    EXPECT_EQ(rig.revealed, std::vector<std::filesystem::path>{"/tmp/x/plan.txt"});
    deliver(E::VideoSize{1920, 1080});
    EXPECT_EQ(rig.display->size, (std::pair<double, double>{1920, 1080}));
    deliver(E::Frame{});
    deliver(E::Frame{});
    EXPECT_EQ(rig.display->samples.size(), 2u);
    deliver(E::Clipboard{"from host"});
    EXPECT_EQ(rig.pasteboard->text(), "from host");
    rig.controller->setShareClipboard(false);
    deliver(E::Clipboard{"ignored"});
    deliver(E::ClipboardFilesIncoming{2});
    deliver(E::ClipboardFiles{{"/c/a"}});
    EXPECT_EQ(rig.pasteboard->text(), "from host");
    // The one write is "from host". Counting writes also catches the file batch, which could reach
    // the pasteboard without changing the text compared above.
    EXPECT_EQ(rig.pasteboard->writes, 1);
}

TEST_F(RemoteControllerTest, FramesWithoutAVideoViewAreDroppedAndNotCounted) {
    ControllerRig bare;
    // The controller is created straight from the environment and not through make(), which is
    // what leaves it without a video view.
    auto controller = RemoteController::create(bare.environment);
    controller->start(ControllerRig::host(), nullptr);
    bare.controller = controller;
    bare.session().deliver(E::Secure{});
    bare.session().deliver(E::Frame{});
    bare.clock.advance(1s);
    // One frame was delivered within this second, yet the rate is 0: a frame that nothing displays
    // must not look like working video.
    EXPECT_EQ(controller->status(), "0 fps \u00b7 end-to-end encrypted");
    controller->stop();
}

TEST_F(RemoteControllerTest, StatusTickShowsRateLockAndPathOnlyWhileSecure) {
    deliver(E::Status{"waiting for Studio\u2026"});
    rig.clock.advance(1s);
    EXPECT_EQ(rig.controller->status(), "waiting for Studio\u2026");
    deliver(E::Secure{});
    for (int i = 0; i < 3; ++i) deliver(E::Frame{});
    rig.clock.advance(1s);
    // Three frames within one second of the rig's clock give 3 fps. No path is shown yet, because
    // no Direct event has arrived.
    EXPECT_EQ(rig.controller->status(), "3 fps \u00b7 end-to-end encrypted");
    deliver(E::HostStatusChanged{HostStatus{HostStatus::locked}});
    deliver(E::Direct{DirectPath::Candidate{"192.0.2.7", 4000}});
    rig.clock.advance(1s);
    // The count starts again with each tick: no frame came in this second, so the rate falls from
    // 3 to 0. The lock and the path are appended in a fixed order.
    EXPECT_EQ(rig.controller->status(), "0 fps \u00b7 end-to-end encrypted \u00b7 locked \u00b7 direct 192.0.2.7:4000");
    deliver(E::HostStatusChanged{HostStatus{0}});
    // A Direct event without a candidate means the direct path is gone, and from then on the line
    // says "via relay".
    deliver(E::Direct{});
    rig.clock.advance(1s);
    EXPECT_EQ(rig.controller->status(), "0 fps \u00b7 end-to-end encrypted \u00b7 via relay");
    // A reconnect stops the rate line until the next secure event.
    deliver(E::Status{"connecting to 127.0.0.1\u2026"});
    rig.clock.advance(3s);
    EXPECT_EQ(rig.controller->status(), "connecting to 127.0.0.1\u2026");
    rig.controller->stop();
    // Nothing may be left scheduled on the clock after stop(), or a tick would later run for a
    // stopped controller.
    EXPECT_EQ(rig.clock.pending(), 0u);
}

// Frames of a lost connection never count towards the rate of the next one, and the first rate after a
// reconnect covers a whole second of the new connection.
TEST_F(RemoteControllerTest, TheRateStartsAfreshOnEveryNewConnection) {
    // In clock time: secure at 0 s, 20 frames after 1 s, connection lost at 1.5 s, secure again at
    // 2.5 s. Ticks still counted from the first connection would fall at 3 s, in the middle of the
    // new connection's first second.
    deliver(E::Secure{});
    rig.clock.advance(1s);
    for (int i = 0; i < 20; ++i) deliver(E::Frame{});
    rig.clock.advance(500ms);
    deliver(E::Status{"connecting to 127.0.0.1\u2026"});
    rig.clock.advance(1s);
    deliver(E::Secure{});
    for (int i = 0; i < 15; ++i) deliver(E::Frame{});
    rig.clock.advance(500ms);
    // This is 3 s, half a second into the new connection. A leftover tick would show a rate here,
    // made of 15 frames or, with the old ones, 35.
    EXPECT_EQ(rig.controller->status(), "end-to-end encrypted");
    for (int i = 0; i < 15; ++i) deliver(E::Frame{});
    rig.clock.advance(500ms);
    // At 3.5 s the first full second is over, and 15 + 15 frames make 30 fps, without the 20 from
    // before.
    EXPECT_EQ(rig.controller->status(), "30 fps \u00b7 end-to-end encrypted");
    rig.controller->stop();
    EXPECT_EQ(rig.clock.pending(), 0u);
}

TEST_F(RemoteControllerTest, TransferLinesClearAfterFourSecondsUnlessStickyOrReplaced) {
    // An unfinished transfer keeps its line however long it takes; the four seconds start once the
    // progress reaches the total, as 200 of 200 does below.
    deliver(E::FileProgress{progress(50, 200, false)});
    rig.clock.advance(10s);
    EXPECT_EQ(rig.controller->transfer(), "Sending a.txt \u2014 25%");
    deliver(E::FileProgress{progress(200, 200, false)});
    rig.clock.advance(3999ms);
    EXPECT_TRUE(rig.controller->transfer());
    rig.clock.advance(1ms);
    EXPECT_FALSE(rig.controller->transfer());

    // Two lines 3 s apart: the second stays its full 4 s.
    rig.controller->showTransfer("first", false);
    // The first line's clear is due at 4 s, while the second, shown at 3 s, is up. The check at 6
    // s fails if that old clear still acts, and at 7 s the second line has had its own four
    // seconds.
    rig.clock.advance(3s);
    rig.controller->showTransfer("second", false);
    rig.clock.advance(3s);
    EXPECT_EQ(rig.controller->transfer(), "second");
    rig.clock.advance(1s);
    EXPECT_FALSE(rig.controller->transfer());

    // A sticky line is not removed by the clear of an earlier line.
    rig.controller->showTransfer("first", false);
    // The clear of "first" falls due at 4 s, three seconds after the sticky line has replaced it.
    rig.clock.advance(1s);
    rig.controller->showTransfer("Requested plan.txt\u2026", true);
    rig.clock.advance(10s);
    EXPECT_EQ(rig.controller->transfer(), "Requested plan.txt\u2026");
}

TEST_F(RemoteControllerTest, InputReachesTheSessionOnlyWithControlOn) {
    ASSERT_TRUE(rig.display->send);
    rig.display->send(InputEvent{MouseMove{0.1f, 0.2f}});
    rig.controller->setControl(false);
    rig.display->send(InputEvent{MouseMove{0.3f, 0.4f}});
    rig.controller->setControl(true);
    deliver(E::TakenOver{"Ana"});  // still sent while taken over
    rig.display->send(InputEvent{MouseMove{0.5f, 0.6f}});
    // The move sent while control was off is dropped and not held back: it does not turn up after
    // control is switched on again.
    ASSERT_EQ(rig.session().inputs.size(), 2u);
    EXPECT_EQ(rig.session().inputs[1], (InputEvent{MouseMove{0.5f, 0.6f}}));
    // After stop the hook has no session to send to.
    auto stopped = rig.sessions.back();
    // The handle taken above keeps the stopped session readable, so the test can show that its
    // input count stays at 2.
    rig.controller->stop();
    rig.display->send(InputEvent{MouseMove{0.7f, 0.8f}});
    EXPECT_EQ(stopped->inputs.size(), 2u);
}

TEST_F(RemoteControllerTest, ClipboardTextIsSentOnlyWhenSecureAndShared) {
    // Each copy is followed by 500 ms of clock time, so that the controller notices it before the
    // next step changes whether it may be sent.
    rig.pasteboard->copyText("too early");
    rig.clock.advance(500ms);
    deliver(E::Secure{});
    rig.clock.advance(500ms);  // the refused copy counts as sent: not sent later
    rig.pasteboard->copyText("hello");
    rig.clock.advance(500ms);
    rig.controller->setShareClipboard(false);
    rig.pasteboard->copyText("private");
    rig.clock.advance(500ms);
    EXPECT_EQ(rig.session().clipboard, std::vector<std::string>{"hello"});
}

TEST_F(RemoteControllerTest, SoundSwitchStoresTellsTheSessionAndStopsThePlayer) {
    EXPECT_TRUE(rig.controller->sound());
    EXPECT_EQ(rig.session().audio, std::vector<bool>{true});
    packetFromSession(rig.session());
    // waitForCalls takes the total since the rig was made: 2 is start and write, 3 adds the stop,
    // and 5 adds the second start and write.
    ASSERT_TRUE(rig.audio->waitForCalls(2));
    EXPECT_TRUE(rig.audio->playing());
    rig.controller->setSound(false);
    EXPECT_EQ(rig.storedSound, false);
    ASSERT_TRUE(rig.audio->waitForCalls(3));
    EXPECT_FALSE(rig.audio->playing());
    rig.controller->setSound(true);
    EXPECT_EQ(rig.storedSound, true);
    // The first entry comes from starting the session and the other two from the switch, so a
    // session is told its sound setting even when nobody touches it.
    EXPECT_EQ(rig.session().audio, (std::vector<bool>{true, false, true}));
    // The next packet starts the player again.
    packetFromSession(rig.session());
    ASSERT_TRUE(rig.audio->waitForCalls(5));
    EXPECT_EQ(rig.audio->calls(), (std::vector<std::string>{"start", "write", "stop", "start", "write"}));
    EXPECT_TRUE(rig.audio->playing());

    ControllerRig muted;
    // The stored choice has to be in place before make(), as the new controller takes its initial
    // sound setting from it.
    muted.storedSound = false;
    EXPECT_FALSE(muted.make()->sound());
}

TEST_F(RemoteControllerTest, StartAndStopKeepTheRegistryInStep) {
    EXPECT_EQ(rig.session().starts, 1);
    rig.controller->start(ControllerRig::host(), nullptr);  // a second start changes nothing
    EXPECT_EQ(rig.sessions.size(), 1u);
    rig.controller->stop();
    EXPECT_TRUE(rig.registry.empty());
    // An event of the stopped session leaves the registry alone.
    rig.sessions.back()->deliver(E::TakenOver{"Ana"});
    // Resumed is tried as well as TakenOver, since either could put an entry back for a session
    // that has ended.
    rig.sessions.back()->deliver(E::Resumed{});
    EXPECT_TRUE(rig.registry.empty());
    EXPECT_EQ(rig.controller->status(), "connecting\u2026");
    // Starting again (the Connect button) clears the PIN-not-entered panel.
    rig.controller->start(ControllerRig::host(), nullptr);
    rig.session().deliver(E::PinNotEntered{});
    EXPECT_TRUE(rig.controller->pinNotEntered());
    // PinNotEntered ended the second session, so this start is not ignored like the repeated one
    // above: it opens a third. The registry still has one entry, because it is keyed by host and
    // the host is the same.
    rig.controller->start(ControllerRig::host(), nullptr);
    EXPECT_FALSE(rig.controller->pinNotEntered());
    EXPECT_EQ(rig.sessions.size(), 3u);
    EXPECT_EQ(rig.registry.size(), 1u);
}

TEST_F(RemoteControllerTest, UploadWithoutAFileChannelSaysNotConnected) {
    rig.controller->upload("/tmp/a.txt", std::nullopt);
    EXPECT_EQ(rig.controller->transfer(), "Not connected yet");
    rig.clock.advance(4s);
    EXPECT_FALSE(rig.controller->transfer());
    // With no channel to send on, the upload must not start a task at all; the file is not looked
    // at, so the path need not exist.
    EXPECT_EQ(rig.controller->tasks().count(), 0u);
}

TEST_F(RemoteControllerTest, DropPointIsInTheVideoPictureOrNothing) {
    // 16:9 in a square 900 view: 900 x 506.25 centred.
    EXPECT_EQ(rig.controller->normalized(450, 450, 900, 900), (std::pair<double, double>{0.5, 0.5}));
    // The picture is 506.25 high and starts at (900 - 506.25) / 2 = 196.875, so a y of 100 lies in
    // the bar above it.
    EXPECT_FALSE(rig.controller->normalized(450, 100, 900, 900));
    rig.display->size = {4, 3};
    auto at = rig.controller->normalized(0, 0, 400, 300);
    EXPECT_EQ(at, (std::pair<double, double>{0, 0}));
    // The 4:3 picture now fills the view. Its left edge at 0 belongs to it, but x = 400 is one
    // past the right edge and gives nothing.
    EXPECT_FALSE(rig.controller->normalized(400, 150, 400, 300));
}

TEST_F(RemoteControllerTest, APacketHandledWhileTheSessionStopsLeavesThePlayerStopped) {
    auto& session = rig.session();
    // The packet arrives from another thread while the controller is inside the session's stop.
    // Since a packet starts the player, the controller has to stop the player after the session;
    // the other way round this packet would leave it playing.
    session.onStop = [&] { packetFromSession(session); };
    rig.controller->stop();
    ASSERT_TRUE(rig.audio->waitForCalls(3));
    EXPECT_EQ(rig.audio->calls(), (std::vector<std::string>{"start", "write", "stop"}));
    EXPECT_FALSE(rig.audio->playing());
}

namespace {

// The session's file channel is a probe that records what it sends; the files sent are real.
class ControllerFilesTest : public RemoteControllerTest {
protected:
    // The base constructor has already started the controller, so the session that receives the
    // channel exists by now.
    ControllerFilesTest() { rig.session().channel = probe.channel; }
    // Runs before the probe, the folder and the base's rig are destroyed, so transfers that a test
    // leaves open end while all they use is still there.
    ~ControllerFilesTest() override { probe.channel->cancelAll("test over"); }

    std::filesystem::path file(const std::string& name) {
        auto path = folder / name;
        kelpo::test::writeFile(path, Bytes(10, 1));
        return path;
    }
    // Runs what a task hands back to the main thread.
    void settle() {
        // The result is posted from the task's thread, so pumping without waiting could find
        // nothing to run. A failed ASSERT leaves this helper but not the calling test.
        ASSERT_TRUE(rig.main.waitForWork());
        rig.main.pump();
    }

    kelpo::testing::Probe probe;
    kelpo::test::TempFolder folder;
};

}  // namespace

TEST_F(ControllerFilesTest, CopiedFilesGoToTheHostOnlyWhenSecureAndNotTakenOver) {
    auto copy = [&](std::vector<std::filesystem::path> files) {
        rig.pasteboard->copyFiles(files);
        rig.clock.advance(500ms);
    };
    copy({file("early.txt")});  // not secure yet
    deliver(E::Secure{});
    deliver(E::TakenOver{"Ana"});
    copy({file("paused.txt")});
    // Neither refused copy may leave a message, as the user did nothing wrong by copying a file.
    EXPECT_FALSE(rig.controller->transfer());
    deliver(E::Resumed{});

    copy({file("a.txt")});
    EXPECT_EQ(rig.controller->transfer(), "Copying a.txt to Studio\u2026");
    rig.controller->tasks().stopAll();  // the batch has handed its file over, or stops
    copy({file("b.txt"), file("c.txt")});
    EXPECT_EQ(rig.controller->transfer(), "Copying 2 files to Studio\u2026");
    rig.controller->tasks().stopAll();
    // An offer carries the file's name in its bytes, so searching them shows that the refused
    // files were not sent later, once the session was secure and resumed.
    for (const auto& body : probe.sent(FileTransfer::Kind::offer)) {
        std::string text(body.begin(), body.end());
        EXPECT_EQ(text.find("early.txt"), std::string::npos);
        EXPECT_EQ(text.find("paused.txt"), std::string::npos);
    }

    // A batch the channel refuses: its error on the transfer line.
    std::vector<std::filesystem::path> many;
    // The <= makes one file more than the limit. At 10 bytes each they are far below the size
    // limit, so it is the number of files that gets the batch refused.
    for (size_t i = 0; i <= FileTransfer::clipboardMaxFiles; ++i) many.push_back(file("f" + std::to_string(i)));
    copy(many);
    settle();
    EXPECT_EQ(rig.controller->transfer(),
              "\u26a0\ufe0e rejected: Too many or too big to copy (max 50 files, 200 MB): drag them instead");
}

TEST_F(ControllerFilesTest, AnUploadThatFailsShowsTheFileAndTheError) {
    rig.controller->upload(folder / "missing.txt", std::nullopt);
    settle();
    ASSERT_TRUE(rig.controller->transfer());
    // rfind with position 0 tests for a prefix. The rest of the message is not compared.
    EXPECT_EQ(rig.controller->transfer()->rfind("missing.txt: ", 0), 0u) << *rig.controller->transfer();
    rig.clock.advance(4s);
    EXPECT_FALSE(rig.controller->transfer());
}

TEST(ControllerFiles, ASendTheHostCancelsLeavesTheHostsReasonOnTheLine) {
    // The channel reports the host's cancel (a session event); the cancelled send then ends with its own
    // "transfer cancelled", which must not replace that reason, for an upload and a copied file alike.
    const std::string reason = "big.bin: cannot write big.bin: No space left on device";
    for (const bool copied : {false, true}) {
        SCOPED_TRACE(copied ? "copied file" : "upload");
        ControllerRig rig;
        // The send waits in its first look at the connection's queue until released.
        std::mutex mutex;
        std::condition_variable changed;
        bool waiting = false, released = false;
        // Runs on the send's thread and holds it there. One condition variable serves both
        // directions: the send reports that it is waiting, then sleeps until released. The 0 it
        // returns says that the queue is empty, so the send carries on.
        kelpo::testing::Probe probe({}, 1, [&] {
            std::unique_lock lock(mutex);
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return int64_t{0};
        });
        kelpo::test::TempFolder folder;
        kelpo::test::writeFile(folder / "big.bin", Bytes(FileTransfer::chunkSize * 4, 1));
        rig.make()->start(ControllerRig::host(), nullptr);
        rig.session().channel = probe.channel;
        rig.session().deliver(E::Secure{});
        if (copied) {
            rig.pasteboard->copyFiles({folder / "big.bin"});
            rig.clock.advance(500ms);
        } else {
            rig.controller->upload(folder / "big.bin", std::nullopt);
        }
        {
            // An EXPECT and not an ASSERT: returning here would skip the release below and leave
            // the send blocked for good.
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return waiting; }));
        }
        // The order matters: the host's cancel and its event both arrive while the send is held,
        // so the send's own "transfer cancelled" is bound to come after the reason is on the line.
        probe.feed(FileTransfer::Kind::cancel,
                   ByteWriter().u32(1).bytes(bytesOf("cannot write big.bin: No space left on device")).data);
        rig.session().deliver(E::FileFailed{reason});
        {
            // Set under the lock, so the change cannot slip in between the send's check of the
            // flag and its going to sleep, which would lose the wake-up.
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        rig.controller->tasks().stopAll();  // joins the send, which ends at its cancel
        // Runs whatever the ended send posted to the main thread. Without this the checks below
        // could pass before a wrong message had its chance to replace the reason.
        rig.main.pump();
        EXPECT_EQ(rig.controller->transfer(), "\u26a0\ufe0e " + reason);
        EXPECT_EQ(probe.events.failed(), std::vector<std::string>{reason});
        probe.channel->cancelAll("test over");
    }
}

TEST(ControllerFiles, AnUploadToAHostWithAFullDiskShowsTheHostsReason) {
    LoopbackRig rig;
    // The host's inbox gets a file system of 256 KiB, put in place before the connection is made,
    // so that writing there really runs out of space.
    kelpo::test::SmallFileSystem inbox(256 * 1024, rig.root / "Inbox");
    if (inbox.unavailable()) GTEST_SKIP() << *inbox.unavailable();
    ASSERT_TRUE(rig.connect());
    kelpo::test::TempFolder folder;
    // 256 MiB is 1024 times what the inbox holds. The file is sparse, so it needs hardly any disk
    // space on the sending side.
    kelpo::test::writeSparseFile(folder / "big.bin", 256ull << 20);
    rig.controller->upload(folder / "big.bin", std::nullopt);
    const std::string shown = "\u26a0\ufe0e big.bin: cannot write big.bin: No space left on device";
    ASSERT_TRUE(rig.waitFor([&] { return rig.controller->transfer() == shown; }))
        << rig.controller->transfer().value_or("");
    rig.controller->tasks().stopAll();  // the upload has ended at the host's cancel
    rig.executor.pump();
    // Checked a second time, because the upload's own end, handled just above, could have
    // overwritten the host's reason.
    EXPECT_EQ(rig.controller->transfer(), shown);
    // The host must also remove the part it had written before the disk was full.
    EXPECT_TRUE(std::filesystem::is_empty(inbox.path()));
}

TEST(ControllerClosing, EndingTheControllerDuringAnUploadStopsIt) {
    ControllerRig rig;
    // A connection whose queue never drains: the upload waits after its offer.
    kelpo::testing::Probe probe({}, 1, [] { return int64_t{1} << 40; });
    kelpo::test::TempFolder folder;
    kelpo::test::writeFile(folder / "big.bin", Bytes(FileTransfer::chunkSize * 4, 1));
    rig.make()->start(ControllerRig::host(), nullptr);
    rig.session().channel = probe.channel;
    rig.controller->upload(folder / "big.bin", std::nullopt);
    // Waiting for the offer makes sure the upload is really under way before the controller is
    // stopped.
    ASSERT_TRUE(probe.events.waitFor([&] { return !probe.sent(FileTransfer::Kind::offer).empty(); }));
    rig.controller->stop();
    rig.controller.reset();  // joins the upload's thread
    // Nothing was left to run: an upload that is stopped with its controller must not post a
    // result, as there is no controller to receive it.
    EXPECT_EQ(rig.main.pump(), 0);
    probe.channel->cancelAll("test over");
}
