// The demo relay and host as a newcomer runs them: child processes on loopback, paired through the
// host's printed link, then a viewer session that gets pictures, sound, clipboard and files.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/media/OpusPacketDecoder.hpp"
#include "core/media/VideoDecoder.hpp"
#include "core/platform/SecureFile.hpp"
#include "core/session/ViewerPresence.hpp"
#include "core/session/ViewerSession.hpp"
#include "core/trust/ViewerPairing.hpp"
#include "support/LoopbackHost.hpp"
#include "support/SessionEvents.hpp"
#include "support/TempFolder.hpp"
#include "tools/ChildProcess.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

class DemoPrograms : public ::testing::Test, protected test::SessionEvents {
protected:
    std::vector<std::string> environment() const {
        return {"XDG_DATA_HOME=" + (folder / "data").string(), "XDG_STATE_HOME=" + (folder / "state").string()};
    }

    /// Starts the relay and the host (with extra host arguments); false when the relay printed no address.
    bool startPrograms(const std::vector<std::string>& hostArguments) {
        relay = std::make_unique<test::ChildProcess>(std::vector<std::string>{KELPO_DEMO_RELAY}, environment());
        auto ready = relay->waitForLine("relay ", 10s);
        if (!ready) return false;
        std::istringstream words(*ready);
        std::string word;
        words >> word >> relayAddress >> relayPin;
        startHost(hostArguments);
        return true;
    }

    /// Starts the host on the running relay, with the data folder of every run.
    void startHost(const std::vector<std::string>& hostArguments = {}) {
        std::vector<std::string> argv{KELPO_DEMO_HOST, "--relay", relayAddress, "--relay-pin", relayPin};
        argv.insert(argv.end(), hostArguments.begin(), hostArguments.end());
        host = std::make_unique<test::ChildProcess>(argv, environment());
    }

    /// Starts the relay and the host (with extra host arguments) and returns the host's pairing link.
    std::string startDemo(const std::vector<std::string>& hostArguments = {}) {
        bool started = startPrograms(hostArguments);
        EXPECT_TRUE(started) << "the relay printed no address";
        if (!started) return {};
        auto link = host->waitForLine("link ", 20s);
        EXPECT_TRUE(link) << "the host printed no link";
        return link ? link->substr(5) : std::string();
    }

    /// Pairs as the viewer program does, into its hosts file under the programs' XDG_DATA_HOME.
    KnownHost pair(const std::string& link) {
        JSONListFile<KnownHost> hosts(folder / "data" / "Kelpo" / "Viewer" / "hosts.json");
        return ViewerPairing::pair(link, "Test viewer", *viewerIdentity, hosts);
    }

    void startSession(const KnownHost& known, bool sound) {
        ViewerSessionOptions options;
        options.probeDirectPath = false;
        session = ViewerSession::create(known, viewerIdentity, folder / "viewer" / "Downloads", std::nullopt,
                                        main.executor(), [this](const ViewerSession::Event& e) { onEvent(e); }, options);
        session->setAudioHandler([this](const Bytes& packet) {
            if (auto pcm = opus->decode(packet); pcm && pcm->frames() > 0) ++soundPackets;
        });
        if (sound) session->setAudio(true);
        session->start();
    }

    void onEvent(const ViewerSession::Event& e) {
        events.push_back(e);
        if (const auto* frame = std::get_if<SessionEvent::Frame>(&e)) decoder->submit(frame->sample);
    }

    ~DemoPrograms() override { endSession(); }

    void endSession() { SessionEvents::endSession(session); }

    /// Stops the session and both programs; checks each ended by itself on SIGTERM and no child is left.
    void stopAll() {
        endSession();
        if (host) {
            EXPECT_EQ(host->stop(SIGTERM, 10s), 0) << "the host did not end cleanly";
        }
        if (relay) {
            EXPECT_EQ(relay->stop(SIGTERM, 10s), 0) << "the relay did not end cleanly";
        }
        int status = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD) << "a child process is left";
    }

    bool hostSaid(const std::string& prefix, std::chrono::milliseconds timeout = 10s) {
        return host->waitForLine(prefix, timeout).has_value();
    }

    test::TempFolder folder;
    std::string relayAddress, relayPin;
    std::shared_ptr<const DeviceIdentity> viewerIdentity = test::makeIdentity();
    std::unique_ptr<test::ChildProcess> relay;
    std::unique_ptr<test::ChildProcess> host;
    std::shared_ptr<ViewerSession> session;
    std::atomic<int> pictures{0};
    std::atomic<int> soundPackets{0};
    std::shared_ptr<VideoDecoder> decoder = VideoDecoder::create([this](VideoPicture) { ++pictures; });
    std::unique_ptr<OpusPacketDecoder> opus = OpusPacketDecoder::create();
};

TEST_F(DemoPrograms, PairByTheLinkThenStreamPictureSoundClipboardAndFiles) {
    const std::string link = startDemo();
    ASSERT_TRUE(link.starts_with("kelpo://pair?"));
    const KnownHost known = pair(link);
    EXPECT_EQ(known.name, "Demo host");
    EXPECT_TRUE(hostSaid("pairing allowed for \"Test viewer\""));
    EXPECT_EQ(ViewerPresence::states({known}, *viewerIdentity), (std::map<Bytes, ViewerPresence::State>{
                                                                    {known.hostFingerprint, ViewerPresence::State::online}}));

    startSession(known, true);
    ASSERT_TRUE(waitForEvents<SessionEvent::VideoSize>(1));
    EXPECT_EQ(eventsOf<SessionEvent::VideoSize>()[0].width, 1280);
    EXPECT_EQ(eventsOf<SessionEvent::VideoSize>()[0].height, 720);
    ASSERT_TRUE(waitForEvents<SessionEvent::HostStatusChanged>(1));
    EXPECT_FALSE(eventsOf<SessionEvent::HostStatusChanged>()[0].status.isLocked());
    EXPECT_TRUE(main.pumpUntil([&] { return pictures >= 10 && soundPackets >= 10; }, 20s))
        << pictures << " pictures, " << soundPackets << " sound packets";
    EXPECT_EQ(decoder->stats().damaged, 0);

    session->sendClipboard("hello from the viewer");
    ASSERT_TRUE(waitForEvents<SessionEvent::Clipboard>(1));
    EXPECT_EQ(eventsOf<SessionEvent::Clipboard>()[0].text, "hello from the viewer");

    auto files = session->files();
    ASSERT_NE(files, nullptr);
    // The listing waits on the session, whose events wait for this thread: list off it and pump meanwhile.
    auto listing = std::async(std::launch::async, [files] { return files->list(""); });
    const bool listed = main.pumpUntil([&] { return listing.wait_for(0s) == std::future_status::ready; }, 20s);
    if (!listed) session->stop();  // ends the listing, so the future can go
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& entry : listing.get()) names.push_back(entry.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "Welcome.txt"), names.end());
    // A file sent to the host lands in its Received folder.
    {
        std::ofstream out(folder / "note.txt");
        out << "for the host";
    }
    files->send(folder / "note.txt");
    ASSERT_TRUE(waitForEvents<SessionEvent::FileDelivered>(1));
    EXPECT_TRUE(std::filesystem::exists(folder / "data" / "Kelpo" / "DemoHost" / "Received" / "note.txt"));

    stopAll();
}

TEST_F(DemoPrograms, HostWithAPinAsksForItBeforeThePicture) {
    const std::string link = startDemo({"--pin", "246810"});
    ASSERT_FALSE(link.empty());
    startSession(pair(link), false);
    ASSERT_TRUE(waitForEvents<SessionEvent::PinRequired>(1));
    EXPECT_EQ(eventsOf<SessionEvent::PinRequired>()[0].problem, std::nullopt);
    EXPECT_TRUE(eventsOf<SessionEvent::VideoSize>().empty());

    session->sendPIN("000000");
    ASSERT_TRUE(waitForEvents<SessionEvent::PinRequired>(2));
    EXPECT_EQ(eventsOf<SessionEvent::PinRequired>()[1].problem, "Wrong PIN — 4 attempts left");

    session->sendPIN(" 246810\n");
    ASSERT_TRUE(waitForEvents<SessionEvent::PinAccepted>(1));
    ASSERT_TRUE(waitForEvents<SessionEvent::VideoSize>(1));
    EXPECT_TRUE(main.pumpUntil([&] { return pictures >= 1; }, 20s));
    stopAll();
}

TEST_F(DemoPrograms, RestartedHostServesTheFirstSessionWithoutARetry) {
    const KnownHost known = pair(startDemo());
    ASSERT_EQ(host->stop(SIGTERM, 10s), 0);
    startHost();
    ASSERT_TRUE(host->waitForLine("link ", 20s));

    startSession(known, false);
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1));
    for (const auto& status : eventsOf<SessionEvent::Status>()) {
        EXPECT_EQ(status.text.find("retrying"), std::string::npos) << status.text;
    }
    stopAll();
}

TEST_F(DemoPrograms, HostComesBackAfterTheRelayRestarts) {
    const KnownHost known = pair(startDemo());
    ASSERT_EQ(relay->stop(SIGTERM, 10s), 0);
    const std::string port = relayAddress.substr(relayAddress.rfind(':') + 1);
    relay = std::make_unique<test::ChildProcess>(std::vector<std::string>{KELPO_DEMO_RELAY, "--port", port}, environment());
    ASSERT_TRUE(relay->waitForLine("relay ", 10s));

    startSession(known, false);
    EXPECT_TRUE(waitForEvents<SessionEvent::Secure>(1, 30s));
    // Its control connection is back too: the host shows as online.
    EXPECT_TRUE(waitUntil([&] {
        return ViewerPresence::states({known}, *viewerIdentity)[known.hostFingerprint] == ViewerPresence::State::online;
    }));
    stopAll();
}

// A second run of the demo moved its relay's kept port once, so the viewer knows the host under the
// old port: the relay goes back to the port the viewer knows, and pairing with the new link holds.
TEST_F(DemoPrograms, RelayWhoseKeptPortMovedListensWhereTheViewerKnowsItsHost) {
    const KnownHost known = pair(startDemo());
    ASSERT_EQ(host->stop(SIGTERM, 10s), 0);
    ASSERT_EQ(relay->stop(SIGTERM, 10s), 0);
    const auto stateFile = folder / "state" / "Kelpo" / "DemoRelay" / "relay.json";
    auto state = nlohmann::json::parse(SecureFile::readIfPresent(stateFile).value());
    state["port"] = known.relay.port == 65535 ? 65534 : known.relay.port + 1;
    SecureFile::write(bytesOf(state.dump()), stateFile);

    const std::string link = startDemo();
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(relayAddress, "127.0.0.1:" + std::to_string(known.relay.port));
    const KnownHost again = pair(link);
    EXPECT_EQ(again.relay, known.relay);
    startSession(again, false);
    EXPECT_TRUE(main.pumpUntil([&] { return pictures >= 1; }, 20s));
    stopAll();
}

// With --parent, a program whose parent is not that process (it ended before the program asked to end
// with it, and the program was adopted) ends at once instead of running on unwatched.
TEST_F(DemoPrograms, EndAtOnceWhenTheirParentIsNotTheOneNamed) {
    const std::string notTheParent = std::to_string(::getppid());
    for (const char* program : {KELPO_DEMO_RELAY, KELPO_DEMO_HOST}) {
        SCOPED_TRACE(program);
        test::ChildProcess child({"/bin/sh", "-c", "exec \"$0\" --parent \"$1\" 2>&1", program, notTheParent}, environment());
        EXPECT_TRUE(child.waitForLine(std::filesystem::path(program).filename().string() + ": its parent process " +
                                          notTheParent + " has ended",
                                      10s));
        EXPECT_EQ(child.stop(0, 10s), 1);
    }
}

TEST_F(DemoPrograms, HostRefusesAShortPin) {
    ASSERT_TRUE(startPrograms({"--pin", "12345"}));
    EXPECT_EQ(host->waitForLine("link ", 20s), std::nullopt);
    EXPECT_EQ(host->stop(SIGTERM, 10s), 1);
    host.reset();
    stopAll();
}

}  // namespace
