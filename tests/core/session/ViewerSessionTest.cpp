// A viewer session against the loopback relay and a host made of the library's own host side.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <future>
#include <thread>

#include "core/connection/FramedConnection.hpp"
#include "core/connection/Identity.hpp"
#include "core/media/AudioMessage.hpp"
#include "core/platform/ThreadReaper.hpp"
#include "core/platform/UdpSocket.hpp"
#include "core/session/ViewerSession.hpp"
#include "core/trust/AddedDevices.hpp"
#include "core/trust/ConnectionPIN.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/ManualExecutor.hpp"
#include "support/SessionEvents.hpp"
#include "support/MediaFixtures.hpp"
#include "support/ReflexiveResponder.hpp"
#include "support/TempFolder.hpp"

using namespace kelpo;
using namespace std::chrono_literals;
using test::LoopbackHost;
using test::LoopbackRelay;

namespace {

// Inner frames the host received, in order.
class HostInbox {
public:
    // The returned callback keeps a pointer to this inbox and runs on the host's thread, so the
    // inbox has to outlive the host it is given to.
    LoopbackHost::OnMessage recorder() {
        return [this](const Frame& inner, const LoopbackHost::Reply&) {
            std::lock_guard lock(mutex_);
            frames_.push_back(inner);
        };
    }
    // Returns a copy taken under the lock, so a test can walk through the frames while the host's
    // thread goes on adding to them.
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Searches the copy from frames() and takes no lock itself: the mutex is not recursive, and
    // locking it here as well would block.
    std::optional<Frame> first(uint8_t type) const {
        for (const auto& f : frames())
            if (f.type == type) return f;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
};

// Position of T among the event variant's alternatives, found by building an empty T. It can be
// compared with index() of a received event, which lets a test check the order of kinds without
// looking at their contents.
template <class T>
size_t kindOf() {
    return ViewerSession::Event(std::in_place_type<T>).index();
}

// For /proc/self/fd the count includes the descriptor the iterator itself has open. It is there in
// every call, so it cancels out when two counts are compared.
size_t entriesIn(const char* folder) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// Common ground for the session tests: a relay, an optional host, and a session whose events are
// collected in order. A test adjusts the options first, then calls startHost(), then
// startSession(). Members are destroyed in reverse order, so the host goes before the inbox it
// writes to and before the relay it is connected to.
class ViewerSessionTest : public ::testing::Test, protected test::SessionEvents {
protected:
    ViewerSessionTest() : relay(LoopbackRelay::start()), viewerIdentity(test::makeIdentity()) {
        // Retries come after 50 ms here, yet the status texts expected below still say "retrying
        // in 3 s": the text does not follow this option.
        options.retryDelay = 50ms;
        options.watchdogTick = 20ms;
        options.deadLink = 300ms;
        options.pinWait = 800ms;
        options.handshakeTimeout = 5s;
        options.relayLimits.open = 5s;
        options.relayLimits.challenge = 5s;
        // Off unless a test turns it on, because the probe sends the host a message of its own.
        // The full-session test, for one, expects exactly three inner frames.
        options.probeDirectPath = false;
    }

    // The session reports into this fixture through a captured pointer, so it is ended before any
    // member is destroyed.
    ~ViewerSessionTest() override { endSession(); }

    void endSession() { SessionEvents::endSession(session); }

    // Records into the inbox unless the test brings its own message handler. On a second call the
    // new host is started before the old one is destroyed, which is why tests that loop reset the
    // host at the end of a round.
    void startHost(LoopbackHost::Options hostOptions = {}) {
        if (!hostOptions.onMessage) hostOptions.onMessage = inbox.recorder();
        host = LoopbackHost::start(relay->endpoint(), std::move(hostOptions));
    }

    // A host that asks for its connection PIN as soon as the link is secure, and a session to it.
    void startHostAskingForPIN() {
        LoopbackHost::Options hostOptions;
        hostOptions.onSecure = [](const LoopbackHost::Reply& reply) {
            reply(frameMessage(ConnectionPIN::required, Bytes{5}));
        };
        startHost(hostOptions);
        startSession();
    }

    // Reads the identity of the running host, so startHost() must have been called; with no host
    // this would dereference a null pointer.
    KnownHost knownHost() const {
        KnownHost known;
        known.name = "Studio";
        known.relay = relay->endpoint();
        known.hostFingerprint = host->identity().fingerprint();
        known.hostAgreementKey = host->identity().agreementPublicKey();
        return known;
    }

    // The hook runs between create() and start(), the place for settings that must hold before the
    // first connection exists. Options have to be set before this call, because create() receives
    // them here.
    void startSession(std::function<void(ViewerSession&)> beforeStart = {}) {
        session = ViewerSession::create(knownHost(), viewerIdentity, folder / "Downloads", folder / "Clipboard",
                                        main.executor(), [this](const ViewerSession::Event& e) { events.push_back(e); },
                                        options);
        if (beforeStart) beforeStart(*session);
        session->start();
    }

    // Starts the session from a thread named "viewer.side", so that its loop thread and the threads
    // the loop starts (connection, watchdog) carry that name.
    void startSessionInNamedThreads() {
        // Linux thread names take at most 16 bytes with the terminating zero. A new thread
        // inherits its creator's name; the test's own name is put back afterwards so that
        // threadsNamed() does not count the test thread.
        char original[16] = {};
        pthread_getname_np(pthread_self(), original, sizeof original);
        pthread_setname_np(pthread_self(), "viewer.side");
        startSession();
        pthread_setname_np(pthread_self(), original);
    }

    // Texts in order of arrival, which lets tests address them by position: on a first attempt
    // that gets through the login, [0] is "connecting to", [1] is "waiting for" and [2] is the
    // reason the attempt ended.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& s : eventsOf<SessionEvent::Status>()) out.push_back(s.text);
        return out;
    }

    std::unique_ptr<LoopbackRelay> relay;
    std::shared_ptr<const DeviceIdentity> viewerIdentity;
    HostInbox inbox;  // before the host, whose thread feeds it
    std::unique_ptr<LoopbackHost> host;
    test::TempFolder folder;
    ViewerSessionOptions options;
    std::shared_ptr<ViewerSession> session;
};

}  // namespace

// The rules are tried in order. With the same "not authorized" refusal, stopRetrying gives stop
// even while a PIN is awaited, a waiting PIN alone gives pinNotEntered, and neither gives revoked.
// Other errors lead to a retry.
TEST(ViewerSessionDecision, AfterSessionFirstMatchWins) {
    using A = ViewerSession::AfterSession;
    const auto notAuthorized = DVError::rejected("not authorized");
    struct Case {
        // Held by reference so that errors of different classes fit in one table; a std::exception
        // member held by value would slice off the derived part that the decision depends on.
        const std::exception& error;
        bool stopRetrying, pinWaiting;
        A expected;
    };
    const auto closed = DVError::closed();
    // The refusal is compared as exact text: a capital letter or a final full stop is enough to
    // make it an ordinary error that is retried.
    const auto capitalised = DVError::rejected("Not authorized");
    const auto fullStop = DVError::rejected("not authorized.");
    const auto truncated = ProtocolError::truncated();
    const Case cases[] = {
        {notAuthorized, true, true, A::stop},      {notAuthorized, false, true, A::pinNotEntered},
        {notAuthorized, false, false, A::revoked}, {capitalised, false, false, A::retry},
        {fullStop, false, false, A::retry},        {closed, false, false, A::retry},
        {truncated, false, false, A::retry},
    };
    for (const auto& c : cases) EXPECT_EQ(ViewerSession::afterSession(c.error, c.stopRetrying, c.pinWaiting), c.expected);
    EXPECT_EQ(ViewerSession::deadLinkLimit(true), 150.0);
    EXPECT_EQ(ViewerSession::deadLinkLimit(false), 30.0);
}

TEST_F(ViewerSessionTest, FullSessionCarriesVideoInputAndClipboardBothWays) {
    auto stream = test::readAnnexB(test::fixture("video-h264.h264"), false);
    // The clipboard text goes last and serves as an end mark. Messages are handled in order, so
    // once its event has arrived the format and the frames before it have been dealt with too.
    LoopbackHost::Options hostOptions;
    hostOptions.onSecure = [&stream](const LoopbackHost::Reply& reply) {
        reply(VideoMessage::format(stream.parameterSets, VideoCodec::h264));
        uint64_t pts = 0;
        for (const auto& sample : stream.samples) reply(VideoMessage::frame(false, pts += 33'000, sample));
        reply(*ClipboardMessage::encode("from host"));
    };
    startHost(hostOptions);
    startSession();

    ASSERT_TRUE(waitForEvents<SessionEvent::Clipboard>(1));
    ASSERT_GE(statuses().size(), 2u);
    EXPECT_EQ(statuses()[0], "connecting to 127.0.0.1\u2026");
    EXPECT_EQ(statuses()[1], "waiting for Studio\u2026");
    ASSERT_EQ(eventsOf<SessionEvent::Secure>().size(), 1u);
    auto sizes = eventsOf<SessionEvent::VideoSize>();
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0].width, 176);
    EXPECT_EQ(sizes[0].height, 100);
    auto frames = eventsOf<SessionEvent::Frame>();
    ASSERT_EQ(frames.size(), stream.samples.size());
    EXPECT_EQ(frames[0].sample.bytes().size(), stream.samples[0].size());
    EXPECT_EQ(eventsOf<SessionEvent::Clipboard>()[0].text, "from host");
    // The window never sees a frame before the size of its format.
    size_t sizeAt = 0, firstFrameAt = 0;
    // Keeps the last position of a size and the first position of a frame. Position 0 can stand
    // for "none yet", because the first event is a status.
    for (size_t i = 0; i < events.size(); ++i) {
        if (std::holds_alternative<SessionEvent::VideoSize>(events[i])) sizeAt = i;
        if (std::holds_alternative<SessionEvent::Frame>(events[i]) && !firstFrameAt) firstFrameAt = i;
    }
    EXPECT_LT(sizeAt, firstFrameAt);

    session->send(InputEvent{MouseMove{0.5f, 0.25f}});
    session->sendClipboard("from viewer");
    // An empty text is expected to send nothing, so the host's list stays at three frames.
    session->sendClipboard("");
    ASSERT_TRUE(waitUntil([&] { return inbox.first(40).has_value(); }));
    auto received = inbox.frames();
    ASSERT_GE(received.size(), 3u);
    // Frame 20 is sent by the session itself once the link is secure, ahead of the mouse move (10)
    // and the clipboard text (40) that the test sends.
    EXPECT_EQ(received[0].type, 20);
    EXPECT_EQ(received[0].payload, Bytes{3});
    EXPECT_EQ(received[1].type, 10);
    EXPECT_EQ(received[2].type, 40);
    EXPECT_EQ(received[2].payload, bytesOf("from viewer"));
    EXPECT_EQ(received.size(), 3u);
}

// Audio switched on before there is a connection is remembered and sent right after frame 20.
// Input is not remembered: a key sent that early would otherwise show up in the inbox between the
// two audio requests.
TEST_F(ViewerSessionTest, AudioWantedBeforeStartIsTheSecondRecordAndEarlyInputIsDropped) {
    std::vector<Bytes> packets;
    LoopbackHost::Options hostOptions;
    hostOptions.onSecure = [](const LoopbackHost::Reply& reply) {
        reply(AudioMessage::encodePacket(7, Bytes{0xAA, 0xBB}));
        reply(frameMessage(AudioMessage::packet, Bytes(8, 0)));  // exactly 8 bytes: an empty packet
        reply(frameMessage(AudioMessage::packet, Bytes(7, 0)));  // too short: ignored
        reply(*ClipboardMessage::encode("done"));
    };
    startHost(hostOptions);
    startSession([&](ViewerSession& s) {
        // The handler receives the packet's contents without the 8 bytes in front of them. The
        // vector needs no lock, because it is read after the clipboard event that follows the last
        // audio message.
        s.setAudioHandler([&packets](const Bytes& opus) { packets.push_back(opus); });
        s.setAudio(true);
        s.send(InputEvent{Key{1, true, 0}});  // no connection yet: dropped
    });
    ASSERT_TRUE(waitForEvents<SessionEvent::Clipboard>(1));
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], (Bytes{0xAA, 0xBB}));
    EXPECT_TRUE(packets[1].empty());

    session->setAudio(false);
    ASSERT_TRUE(waitUntil([&] { return inbox.frames().size() >= 3; }));
    auto received = inbox.frames();
    EXPECT_EQ(received[0].type, 20);
    EXPECT_EQ(received[1].type, AudioMessage::enable);
    EXPECT_EQ(received[1].payload, Bytes{1});
    EXPECT_EQ(received[2].type, AudioMessage::enable);
    EXPECT_EQ(received[2].payload, Bytes{0});
}

TEST_F(ViewerSessionTest, HostMessagesBecomeEventsInOrder) {
    AddedDevices::Entry added{AddedDevices::Method::invitation, std::chrono::sys_seconds{std::chrono::seconds(1'700'000'000)},
                              Bytes(6, 0xAB), "Laptop"};
    LoopbackHost::Options hostOptions;
    // Sixteen messages are sent and five of them must leave no event. The remaining eleven, after
    // two statuses and one secure event, make the fourteen kinds listed below. The final lock-out
    // is the one that ends the wait, so everything before it has been handled by then.
    hostOptions.onSecure = [&](const LoopbackHost::Reply& reply) {
        reply(frameMessage(30, Bytes{}));
        reply(frameMessage(30, Bytes{0x81}));
        reply(frameMessage(1, Bytes{0}));          // a format of no parameter sets: nothing
        reply(VideoMessage::frame(true, 1, Bytes{0, 0, 0, 1, 0x65}));  // a frame before any format: dropped
        reply(AddedDevices::encode({}));            // an empty notice: ignored
        reply(AddedDevices::encode({added}));
        reply(frameMessage(ConnectionPIN::required, Bytes{5}));
        reply(ConnectionPIN::encodeResult(false, 2, 0));
        reply(ConnectionPIN::encodeResult(false, 1, 0));
        reply(ConnectionPIN::encodeResult(false, 0, 0));
        reply(ConnectionPIN::encodeResult(true, 0, 0));
        reply(frameMessage(ConnectionPIN::result, Bytes{0, 1, 0}));  // under 4 bytes: ignored
        reply(frameMessage(40, Bytes{0xFF, 0xFE}));                 // not UTF-8: ignored
        reply(frameMessage(31, Bytes{'A', 0xFF, 'n'}));
        reply(frameMessage(33, Bytes{}));
        reply(ConnectionPIN::encodeResult(false, 0, 900));
    };
    startHost(hostOptions);
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::PinLocked>(1));

    // The loop's events reach the window in the order of the messages.
    using namespace SessionEvent;
    const std::vector<size_t> expected = {
        kindOf<Status>(),      kindOf<Status>(),      kindOf<Secure>(),      kindOf<HostStatusChanged>(),
        kindOf<HostStatusChanged>(), kindOf<AddedDevicesNotice>(), kindOf<PinRequired>(), kindOf<PinRequired>(),
        kindOf<PinRequired>(), kindOf<PinRequired>(), kindOf<PinAccepted>(), kindOf<TakenOver>(),
        kindOf<Resumed>(),     kindOf<PinLocked>(),
    };
    std::vector<size_t> kinds;
    for (const auto& e : events) kinds.push_back(e.index());
    EXPECT_EQ(kinds, expected);

    auto status = eventsOf<SessionEvent::HostStatusChanged>();
    ASSERT_EQ(status.size(), 2u);
    // An empty status payload counts as status 0 and still produces an event.
    EXPECT_EQ(status[0].status.rawValue, 0);
    EXPECT_TRUE(status[1].status.isLocked());
    EXPECT_EQ(status[1].status.rawValue, 0x81);
    EXPECT_TRUE(eventsOf<SessionEvent::VideoSize>().empty());
    EXPECT_TRUE(eventsOf<SessionEvent::Frame>().empty());
    EXPECT_TRUE(eventsOf<SessionEvent::Clipboard>().empty());
    auto notices = eventsOf<SessionEvent::AddedDevicesNotice>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].entries, std::vector<AddedDevices::Entry>{added});
    auto prompts = eventsOf<SessionEvent::PinRequired>();
    ASSERT_EQ(prompts.size(), 4u);
    // The first prompt comes from the host's request and carries no complaint. The other three
    // come from refused results, and just the count of 1 uses the singular "attempt".
    EXPECT_FALSE(prompts[0].problem);
    EXPECT_EQ(prompts[1].problem, "Wrong PIN \u2014 2 attempts left");
    EXPECT_EQ(prompts[2].problem, "Wrong PIN \u2014 1 attempt left");
    EXPECT_EQ(prompts[3].problem, "Wrong PIN \u2014 0 attempts left");
    EXPECT_EQ(eventsOf<SessionEvent::PinAccepted>().size(), 1u);
    ASSERT_EQ(eventsOf<SessionEvent::TakenOver>().size(), 1u);
    // The byte 0xFF in the name is replaced by U+FFFD and the event still comes, unlike the
    // clipboard text above, which is dropped whole when it is not valid UTF-8.
    EXPECT_EQ(eventsOf<SessionEvent::TakenOver>()[0].by, "A\xEF\xBF\xBDn");
    EXPECT_EQ(eventsOf<SessionEvent::Resumed>().size(), 1u);
    // The host gives the lock-out in seconds: 900 s becomes 15 minutes.
    EXPECT_EQ(eventsOf<SessionEvent::PinLocked>()[0].minutes, 15);

    // A lock-out stops retrying: a lost link now ends the session without a status.
    auto before = statuses().size();
    host->dropLink();
    // The condition never holds, so this simply handles events for 300 ms, six times the retry
    // delay. A retry would have produced a new status by then.
    main.pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(statuses().size(), before);
    EXPECT_EQ(relay->logins().size(), 2u);  // the host's and the viewer's only
}

TEST_F(ViewerSessionTest, LostLinkIsRetriedAndKeepsTheVideoFormat) {
    options.deadLink = 30s;  // the host is silent between its frames: only the dropped link may end them
    auto stream = test::readAnnexB(test::fixture("video-h264.h264"), false);
    std::atomic<int> secureCount{0};
    LoopbackHost::Options hostOptions;
    // The host takes a second session after the first has ended; without that the retry would find
    // nobody to connect to.
    hostOptions.sessions = 2;
    hostOptions.onSecure = [&](const LoopbackHost::Reply& reply) {
        // The format is sent on the first connection and left out on the second. A second frame
        // event therefore proves that the session kept the format, and one VideoSize event in
        // total shows that it was not announced again.
        if (secureCount++ == 0) reply(VideoMessage::format(stream.parameterSets, VideoCodec::h264));
        reply(VideoMessage::frame(true, 1, stream.samples[0]));
    };
    startHost(hostOptions);
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::Frame>(1));
    auto firstFiles = session->files();
    ASSERT_NE(firstFiles, nullptr);

    host->dropLink();
    ASSERT_TRUE(waitForEvents<SessionEvent::Frame>(2)) << ::testing::PrintToString(statuses());
    EXPECT_EQ(eventsOf<SessionEvent::Secure>().size(), 2u);
    EXPECT_EQ(eventsOf<SessionEvent::VideoSize>().size(), 1u);
    auto texts = statuses();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "connection closed \u2014 retrying in 3 s"), texts.end());
    EXPECT_NE(session->files(), firstFiles);

    // The first connection's file channel sends nothing into the second connection.
    auto file = folder / "late.bin";
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before it is offered for sending.
    std::ofstream(file) << "late";
    EXPECT_ANY_THROW(firstFiles->send(file));
    // Frames arrive in order, so a file frame from the old channel would reach the host before
    // this marker. Once the marker is there, the absence of type 42 is conclusive.
    session->sendClipboard("marker");
    ASSERT_TRUE(waitUntil([&] { return inbox.first(40).has_value(); }));
    for (const auto& frame : inbox.frames()) EXPECT_NE(frame.type, 42);
}

TEST_F(ViewerSessionTest, EndedAttemptStopsItsWatchdogAtOnce) {
    // A dead-link limit far beyond the waits below: neither the retry nor the end of the session may
    // wait for it.
    options.deadLink = 60s;
    LoopbackHost::Options hostOptions;
    hostOptions.sessions = 2;
    startHost(hostOptions);
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1));
    host->dropLink();
    // The 5 s allowed here are far below the 60 s limit, so a retry that first waited for the old
    // watchdog to run out would miss them.
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(2, 5s));

    // The weak pointer expires when the last owner has let go, including any thread of the session
    // that holds a reference. That makes it a test for the end of the threads as well.
    std::weak_ptr<ViewerSession> weak = session;
    session->stop();
    session.reset();
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }, 5s));
}

TEST_F(ViewerSessionTest, DeadLinkTimeCountsFromTheHandshakeNotFromTheLogin) {
    options.deadLink = 1s;
    LoopbackHost::Options hostOptions;
    hostOptions.identity = test::makeIdentity();
    auto stream = test::readAnnexB(test::fixture("video-h264.h264"), false);
    hostOptions.onSecure = [&stream](const LoopbackHost::Reply& reply) {
        // Silent for a while, well within the limit once secure.
        std::this_thread::sleep_for(200ms);
        reply(VideoMessage::format(stream.parameterSets, VideoCodec::h264));
        reply(VideoMessage::frame(true, 1, stream.samples[0]));
    };
    hostOptions.onMessage = inbox.recorder();
    // Filled in by hand because the host starts later: knownHost() needs a running one. The
    // identity is made beforehand so that the viewer already knows whom to expect.
    KnownHost known;
    known.name = "Studio";
    known.relay = relay->endpoint();
    known.hostFingerprint = hostOptions.identity->fingerprint();
    known.hostAgreementKey = hostOptions.identity->agreementPublicKey();
    session = ViewerSession::create(known, viewerIdentity, folder / "Downloads", folder / "Clipboard", main.executor(),
                                    [this](const ViewerSession::Event& e) { events.push_back(e); }, options);
    session->start();
    // The viewer waits for its host longer than the dead-link limit before the host comes online.
    ASSERT_TRUE(waitForEvents<SessionEvent::Status>(2));
    // 1.2 s of waiting plus 200 ms of silence exceed the 1 s limit if counted from the login.
    // Counted from the handshake, just the 200 ms matter and the link survives.
    main.pumpUntil([] { return false; }, 1200ms);
    host = LoopbackHost::start(relay->endpoint(), std::move(hostOptions));

    ASSERT_TRUE(waitForEvents<SessionEvent::Frame>(1));
    // A single secure event shows that the frame came over the first link and not after a cut and
    // a retry.
    EXPECT_EQ(eventsOf<SessionEvent::Secure>().size(), 1u);
}

TEST_F(ViewerSessionTest, RefusalNotAuthorizedEndsTheSession) {
    startHost();
    // Applies to the viewer's role alone, so the host's own login is not affected. It has to be
    // set before the session starts, or the first login could still succeed.
    relay->onRole(RelayRole::viewer, LoopbackRelay::reject("not authorized"));
    startSession();
    ASSERT_TRUE(main.pumpUntil([&] {
        auto s = statuses();
        return !s.empty() && s.back() == "this device is no longer authorized: pair it again";
    }));
    main.pumpUntil([] { return false; }, 200ms);
    // One login from the host and one from the viewer. The 200 ms waited above are four retry
    // delays, enough for another attempt to show.
    EXPECT_EQ(relay->logins().size(), 2u);
}

TEST_F(ViewerSessionTest, OtherRefusalIsRetried) {
    startHost();
    relay->onRole(RelayRole::viewer, LoopbackRelay::reject("Not authorized"));
    startSession();
    // The first login is the host's, so three mean that the viewer has tried at least twice.
    ASSERT_TRUE(waitUntil([&] { return relay->logins().size() >= 3; }));
    EXPECT_EQ(statuses()[1], "rejected: Not authorized \u2014 retrying in 3 s");
}

// The host says nothing after the handshake, so the 300 ms limit, checked every 20 ms, ends the
// link. The third status is compared by its ending, which leaves the wording of the cause open.
TEST_F(ViewerSessionTest, SilentLinkIsCutByTheWatchdogAndRetried) {
    startHost();
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1));
    ASSERT_TRUE(main.pumpUntil([&] {
        auto s = statuses();
        return s.size() >= 3 && s[2].ends_with(" \u2014 retrying in 3 s");
    }));
}

// While the prompt is open, pinWait (800 ms) applies in place of the dead-link limit (300 ms).
// When it runs out, the session ends for good instead of retrying, which would only bring up the
// same prompt again.
TEST_F(ViewerSessionTest, UnansweredPINPromptEndsWithPinNotEntered) {
    startHostAskingForPIN();
    ASSERT_TRUE(waitForEvents<SessionEvent::PinRequired>(1));
    auto prompted = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForEvents<SessionEvent::PinNotEntered>(1));
    // The link stayed up past the ordinary dead-link limit while the prompt was open.
    EXPECT_GE(std::chrono::steady_clock::now() - prompted, options.deadLink);
    EXPECT_EQ(statuses().back(), "Studio asks for its connection PIN \u2014 connect again to type it");
    main.pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(relay->logins().size(), 2u);
}

TEST_F(ViewerSessionTest, SentPINReachesTheHost) {
    startHostAskingForPIN();
    ASSERT_TRUE(waitForEvents<SessionEvent::PinRequired>(1));
    // Has to go out within the 800 ms of pinWait, after which the session gives up on the prompt.
    session->sendPIN("123456");
    ASSERT_TRUE(waitUntil([&] { return inbox.first(ConnectionPIN::answer).has_value(); }));
    EXPECT_EQ(ConnectionPIN::decodeAnswer(inbox.first(ConnectionPIN::answer)->payload), "123456");
    session->claim();
    ASSERT_TRUE(waitUntil([&] { return inbox.first(32).has_value(); }));
}

// Runs one round per phase. The relay is scripted so that the connection gets stuck at that phase,
// stop() is called there, and the process must return to the descriptor and thread counts taken
// before the session started.
TEST_F(ViewerSessionTest, StopInEachPhaseLeavesNoThreadOrDescriptor) {
    enum class Phase { login, waitingForHost, handshake, secure };
    // Long waits: stopping must interrupt them rather than outwait them.
    options.watchdogTick = 1h;
    options.deadLink = 1h;
    options.retryDelay = 1h;
    // The thread reaper's own thread lives as long as the process: start it before counting.
    ThreadReaper::start([] {});
    ASSERT_TRUE(ThreadReaper::waitForAll(5s));
    for (Phase phase : {Phase::login, Phase::waitingForHost, Phase::handshake, Phase::secure}) {
        SCOPED_TRACE(static_cast<int>(phase));
        events.clear();
        // The previous round has already ended its session and reset its host, so nothing is still
        // using the relay replaced here.
        relay = LoopbackRelay::start();
        LoopbackHost::Options hostOptions;
        startHost(hostOptions);
        if (phase == Phase::login) relay->setGreeting(LoopbackRelay::silence());
        if (phase == Phase::waitingForHost)
            relay->onRole(RelayRole::viewer, LoopbackRelay::reply({Frame{RelayMessage::authOK, {}}}));
        if (phase == Phase::handshake)
            relay->onRole(RelayRole::viewer, LoopbackRelay::reply({Frame{RelayMessage::authOK, {}},
                                                                    Frame{RelayMessage::sessionReady, {}}}));
        // Let the relay's and host's own threads settle before counting.
        ASSERT_TRUE(relay->waitForLogins(1, 5s));
        // Counted once the host has logged in, so that its descriptors and threads and the relay's
        // belong to the baseline and are not blamed on the session.
        const size_t fds = entriesIn("/proc/self/fd");
        const size_t threads = entriesIn("/proc/self/task");

        startSession();
        switch (phase) {
        // One status means the viewer is connecting; the second, "waiting for", comes when the
        // login is accepted. A relay that sends no greeting never lets it get that far.
        case Phase::login: ASSERT_TRUE(waitForEvents<SessionEvent::Status>(1)); break;
        case Phase::waitingForHost:
        case Phase::handshake: ASSERT_TRUE(waitForEvents<SessionEvent::Status>(2)); break;
        case Phase::secure: ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1)); break;
        }
        auto before = std::chrono::steady_clock::now();
        session->stop();
        // The timers are set to an hour, so returning within 100 ms shows that stop() neither
        // waits for them nor for the stuck network step.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
        // Taken after stop() has returned: the end of the threads that follows must add no event.
        auto count = events.size();
        endSession();
        // Compared with "at most", since a relay or host thread counted in the baseline may itself
        // have ended in the meantime.
        ASSERT_TRUE(waitUntil([&] { return entriesIn("/proc/self/fd") <= fds && entriesIn("/proc/self/task") <= threads; },
                              5s))
            << entriesIn("/proc/self/fd") << " fds, " << entriesIn("/proc/self/task") << " threads";
        EXPECT_EQ(events.size(), count);
        host.reset();
    }
}

// Threads of this process whose name is `name`.
size_t threadsNamed(const std::string& name) {
    // Each task's comm file holds the name and a newline, which getline removes. A thread that
    // ends during the walk leaves a file that cannot be read, and it is simply not counted.
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    return n;
}

TEST_F(ViewerSessionTest, StopNeverReleasesTheLastReferenceToTheConnection) {
    // The loop pauses once its attempt has ended and let go of its own reference to the connection, so
    // that stop() meets a connection held by the session alone: releasing it would join its I/O thread.
    std::promise<std::weak_ptr<FramedConnection>> paused;
    auto pausedConnection = paused.get_future();
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    // Each attempt that ends calls the hook, but the promise can be fulfilled once only; a second
    // set_value would throw. Later calls pass straight through.
    std::atomic<bool> first{true};
    // The hook gets a weak pointer, so watching the connection does not keep it alive and does not
    // distort what is being tested.
    options.beforeTeardown = [&, resumed](std::weak_ptr<FramedConnection> connection) {
        if (!first.exchange(false)) return;
        paused.set_value(connection);
        resumed.wait();
    };
    // Releases the paused loop on every way out of the test. A failed ASSERT returns early, and
    // without this the loop would stay blocked while the fixture tries to end the session.
    struct Resume {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            // May be called by hand and again by the destructor; the flag lets the promise be set
            // once.
            if (!std::exchange(done, true)) promise.set_value();
        }
        ~Resume() { now(); }
    } resumeLoop{resume};
    startHost();
    // The attempt ends on a message the relay should not send, while the connection is still up.
    relay->onRole(RelayRole::viewer, LoopbackRelay::reply({Frame{RelayMessage::authOK, {}}, Frame{99, {}}}));
    startSession();
    ASSERT_TRUE(waitUntil([&] { return pausedConnection.wait_for(0s) == std::future_status::ready; }));
    std::weak_ptr<FramedConnection> connection = pausedConnection.get();
    ASSERT_FALSE(connection.expired());

    session->stop();
    // The loop is still paused, so the session's own reference is what keeps the connection alive.
    // If stop() had dropped it, the weak pointer would have expired by now.
    EXPECT_FALSE(connection.expired()) << "stop() released the connection, joining its I/O thread";
    resumeLoop.now();
    // With the loop running again, the connection is let go away from the thread that called
    // stop().
    EXPECT_TRUE(waitUntil([&] { return connection.expired(); }));
}

TEST_F(ViewerSessionTest, QuitStopsRunningSessionsAndWaitsForTheirThreads) {
    options.watchdogTick = 1h;
    options.deadLink = 1h;
    startHost();
    startSessionInNamedThreads();
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1));
    // Makes sure the name is really in use, so that the count of zero after the quit means
    // something.
    ASSERT_GT(threadsNamed("viewer.side"), 0u);

    // The window let go of its session without stopping it; the quit ends it.
    std::weak_ptr<ViewerSession> gone = session;
    session.reset();
    // True means the threads ended within the 10 s. The checks that follow do not poll: the
    // threads must already be gone and the session released when the call returns.
    EXPECT_TRUE(ViewerSession::stopAllAndWait(10s));
    EXPECT_EQ(threadsNamed("viewer.side"), 0u);
    EXPECT_TRUE(gone.expired());
}

TEST_F(ViewerSessionTest, StopDuringLoginEndsWithoutFurtherEvents) {
    startHost();
    relay->setGreeting(LoopbackRelay::silence());
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::Status>(1));
    ASSERT_TRUE(relay->waitForLogins(1, 5s));  // the host's login only; the viewer waits for its challenge
    session->stop();
    main.pumpUntil([] { return false; }, 200ms);
    // The one status is "connecting to"; the interrupted login must not be reported as a failure
    // or a retry.
    EXPECT_EQ(statuses().size(), 1u);
    EXPECT_TRUE(eventsOf<SessionEvent::Secure>().empty());
}

TEST_F(ViewerSessionTest, InputSentRightBeforeStopReachesTheHostAndNothingAfterIt) {
    options.watchdogTick = 1h;
    options.deadLink = 1h;
    startHost();
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1));
    // A window closing releases what the host holds, then stops its session at once.
    const std::vector<InputEvent> releases{InputEvent{Key{0, false, 0x80000}}, InputEvent{Key{58, false, 0}},
                                           InputEvent{MouseButton{0, false, 0.25f, 0.5f, 1}}};
    // These are queued just before stop(), which therefore has to deliver what was sent earlier
    // before it closes the link. The key sent after it must not arrive.
    for (const auto& event : releases) session->send(event);
    session->stop();
    session->send(InputEvent{Key{1, true, 0}});
    // Once the host's side has ended, the inbox can no longer grow, so the missing last key is a
    // certain result and not a matter of timing.
    ASSERT_TRUE(host->waitForEnd(10s));
    // Frames that are not input, such as the opening frame 20, decode to nothing and drop out. The
    // comparison is exact, and the coordinates 0.25 and 0.5 have exact binary values.
    std::vector<InputEvent> received;
    for (const auto& frame : inbox.frames())
        if (auto event = InputEvent::decode(frame.type, frame.payload)) received.push_back(*event);
    EXPECT_EQ(received, releases);
}

TEST_F(ViewerSessionTest, LostLinkFailsTheFilesBeingSent) {
    options.deadLink = 30s;  // the host stays silent: only the dropped link may end the transfer
    startHost();
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1));
    auto file = folder / "report.bin";
    {
        // The inner block closes the stream, so the file has its full 200,000 bytes before it is
        // sent.
        std::ofstream out(file, std::ios::binary);
        out << std::string(200'000, 'x');
    }
    auto files = session->files();
    ASSERT_NE(files, nullptr);
    files->send(file);  // the host never answers
    host->dropLink();
    // The failure is reported by the teardown of the lost connection, with the file's name in
    // front of the reason.
    ASSERT_TRUE(waitForEvents<SessionEvent::FileFailed>(1));
    EXPECT_EQ(eventsOf<SessionEvent::FileFailed>()[0].message, "report.bin: disconnected");
}

namespace {

// Settings for a direct path on loopback, with a reflexive service on `reflexivePort`.
DirectPathOptions loopbackPath(uint16_t reflexivePort, std::chrono::milliseconds reflexiveWait) {
    // Keeps everything on 127.0.0.1. The wait for the reflexive answer is a parameter: 50 ms where
    // the answer does not matter much, an hour where a test needs the probe to hang there.
    DirectPathOptions pathOptions;
    pathOptions.localAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    pathOptions.reflexivePort = reflexivePort;
    pathOptions.bindAddress = "127.0.0.1";
    pathOptions.reflexiveWait = reflexiveWait;
    pathOptions.linger = 100ms;
    return pathOptions;
}

}  // namespace

TEST_F(ViewerSessionTest, DirectProbePunchesTheHostsCandidates) {
    test::ReflexiveResponder responder;
    const DirectPathOptions pathOptions = loopbackPath(responder.port(), 50ms);
    options.directPath = pathOptions;
    options.probeDirectPath = true;
    options.punchTimeout = 3s;

    auto hostPath = DirectPath::create("127.0.0.1", pathOptions);
    ASSERT_NE(hostPath, nullptr);
    // Declared after hostPath, so its destructor joins the punching thread before the path it uses
    // is destroyed.
    std::jthread hostPunch;
    // The host's thread sets hostPunch and uses hostPath: it ends before they go.
    struct Finally {
        // Runs first when the test ends, because it is declared after the path and the thread. It
        // stops the session and the host, so no callback can still start a punch while those two
        // are being destroyed.
        std::function<void()> run;
        ~Finally() { run(); }
    } endHostFirst{[this] {
        endSession();
        host.reset();
    }};
    LoopbackHost::Options hostOptions;
    hostOptions.onSecure = [&](const LoopbackHost::Reply& reply) { reply(hostPath->message()); };
    // Replaces the inbox recorder, since startHost() installs that one only when no handler is
    // set. It answers the viewer's candidates by punching from the host's side.
    hostOptions.onMessage = [&](const Frame& inner, const LoopbackHost::Reply&) {
        if (inner.type != DirectPath::candidatesMessage) return;
        auto peer = DirectPath::parse(inner.payload);
        // Runs on its own thread so that the host's message thread is not held for up to 3 s. The
        // peer is copied into it, because the local optional is gone when the callback returns.
        if (peer) hostPunch = std::jthread([&, peer = *peer] { hostPath->punch(peer.secret, peer.candidates, 3s); });
    };
    startHost(hostOptions);
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::Direct>(1));
    auto direct = eventsOf<SessionEvent::Direct>()[0];
    ASSERT_TRUE(direct.candidate);
    EXPECT_EQ(direct.candidate->ip, "127.0.0.1");
    // The candidate that won must be the host's own socket, recognised by its port.
    EXPECT_EQ(direct.candidate->port, hostPath->candidates().front().port);
}

TEST_F(ViewerSessionTest, TakeOverStopsRetryingAndResumeRestartsIt) {
    for (bool resumed : {false, true}) {
        SCOPED_TRACE(resumed);
        // Ends the previous round's session before its relay is replaced; in the first round there
        // is none yet.
        endSession();
        events.clear();
        relay = LoopbackRelay::start();
        LoopbackHost::Options hostOptions;
        // Two sessions in both rounds: without a resume the missing second connection is then the
        // viewer's decision and not a host that has stopped listening.
        hostOptions.sessions = 2;
        hostOptions.onSecure = [resumed](const LoopbackHost::Reply& reply) {
            reply(frameMessage(31, bytesOf("Ann")));
            if (resumed) reply(frameMessage(33, Bytes{}));
        };
        startHost(hostOptions);
        startSession();
        ASSERT_TRUE(waitForEvents<SessionEvent::TakenOver>(1));
        if (resumed) {
            ASSERT_TRUE(waitForEvents<SessionEvent::Resumed>(1));
        }
        host->dropLink();
        if (resumed) {
            ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(2));
        } else {
            auto before = statuses().size();
            // Six retry delays, long enough for an unwanted retry to show up as a new status.
            main.pumpUntil([] { return false; }, 300ms);
            EXPECT_EQ(statuses().size(), before);
            EXPECT_EQ(eventsOf<SessionEvent::Secure>().size(), 1u);
        }
        EXPECT_EQ(eventsOf<SessionEvent::TakenOver>()[0].by, "Ann");
        host.reset();
    }
}

TEST_F(ViewerSessionTest, FaultyMessagesEndTheAttemptWithTheirStatus) {
    struct Case {
        const char* name;
        // Each case sends its message through the host: the first one inside the secure channel,
        // the second as an outer frame that bypasses it.
        std::function<void(LoopbackHost&)> send;
        std::string status;
    };
    const Case cases[] = {
        {"cut-short video format", [](LoopbackHost& h) { h.send(frameMessage(1, Bytes{2, 0, 10, 1, 2})); },
         "truncated \u2014 retrying in 3 s"},
        {"outer frame other than 53", [](LoopbackHost& h) { EXPECT_TRUE(h.sendOuter(50, Bytes{1, 2, 3})); },
         "unexpected message 50 \u2014 retrying in 3 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endSession();
        events.clear();
        relay = LoopbackRelay::start();
        startHost();
        startSession();
        ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1));
        // The secure event tells of the viewer's side alone. The host must have finished its
        // handshake too before the test sends through it.
        ASSERT_TRUE(host->waitForHandshakes(1, 5s));
        c.send(*host);
        ASSERT_TRUE(waitForEvents<SessionEvent::Status>(3));
        // The first two statuses are "connecting to" and "waiting for", so the third is the reason
        // this attempt ended.
        EXPECT_EQ(statuses()[2], c.status);
        host.reset();
    }
}

TEST_F(ViewerSessionTest, RelaySilentAfterTheLoginFailsTheAttemptAndRetries) {
    // The relay accepts the connection and the login but never confirms it, so this 200 ms limit
    // is what ends the attempt. The "waiting for" status does not appear, and the failure follows
    // "connecting to" directly.
    options.handshakeTimeout = 200ms;
    startHost();
    relay->onRole(RelayRole::viewer, LoopbackRelay::quiet());
    startSession();
    ASSERT_TRUE(waitUntil([&] { return relay->logins().size() >= 3; }));
    ASSERT_GE(statuses().size(), 2u);
    EXPECT_EQ(statuses()[0], "connecting to 127.0.0.1\u2026");
    EXPECT_EQ(statuses()[1], "timed out \u2014 retrying in 3 s");
}

TEST_F(ViewerSessionTest, SentPINRestoresTheOrdinaryDeadLinkLimit) {
    options.pinWait = 1h;  // only the ordinary limit can end the silent link below
    startHostAskingForPIN();
    ASSERT_TRUE(waitForEvents<SessionEvent::PinRequired>(1));
    session->sendPIN("123456");
    // The third status arrives because sending the PIN put the 300 ms limit back in force; under
    // the prompt's limit the silent link would last an hour.
    ASSERT_TRUE(waitForEvents<SessionEvent::Status>(3));
    EXPECT_EQ(statuses()[2], "connection closed \u2014 retrying in 3 s");
}

TEST_F(ViewerSessionTest, NoAudioHandlerRunsAfterStopReturns) {
    LoopbackHost::Options hostOptions;
    hostOptions.onSecure = [](const LoopbackHost::Reply& reply) {
        // Twenty packets, so that more are on their way while the first is held in the handler.
        // Any of them delivered after stop() would count as a late call.
        for (uint64_t i = 0; i < 20; ++i) reply(AudioMessage::encodePacket(i, Bytes{1}));
    };
    startHost(hostOptions);
    std::atomic<bool> entered{false}, release{false}, stopReturned{false};
    std::atomic<int> lateCalls{0};
    startSession([&](ViewerSession& s) {
        s.setAudioHandler([&](const Bytes&) {
            entered = true;
            // The first packet is held until the test is inside stop().
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            if (stopReturned) ++lateCalls;
        });
    });
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    // Lets the handler go 50 ms later, from another thread, because the test thread is then inside
    // stop() and a call under way has to finish before stop() may return.
    std::jthread releaser([&] {
        std::this_thread::sleep_for(50ms);
        release = true;
    });
    session->stop();
    stopReturned = true;
    releaser.join();
    // The handler refers to this test's locals, so the session is ended before the count is read
    // and the locals go.
    endSession();
    EXPECT_EQ(lateCalls, 0);
}

TEST_F(ViewerSessionTest, TeardownCallsOutNeverUnderTheSessionLock) {
    options.deadLink = 30s;
    startHost();
    // An executor that, while armed, checks on each call that the session's lock is free.
    std::atomic<bool> armed{false};
    std::atomic<int> blocked{0};
    std::atomic<ViewerSession*> target{nullptr};
    // Probes still blocked after their deadline are joined by whoever lets the executor go last.
    auto stuck = std::make_shared<std::pair<std::mutex, std::vector<std::jthread>>>();
    // Stands between the session and the real executor. While armed, it lets a second thread call
    // files(), which needs the session's lock; if the caller holds that lock, the thread gets no
    // answer within 2 s and the call counts as blocked.
    MainExecutor executor = [&, stuck, inner = main.executor()](std::function<void()> work) {
        if (ViewerSession* s = target.load(); armed && s) {
            // Shared with the probe, which may answer long after this call has given up on it and
            // its locals are gone.
            auto answered = std::make_shared<std::promise<void>>();
            auto future = answered->get_future();
            std::jthread probe([s, answered] {
                s->files();
                answered->set_value();
            });
            if (future.wait_for(2s) != std::future_status::ready) {
                ++blocked;
                std::lock_guard guard(stuck->first);
                // A jthread joins when destroyed. Joining the blocked probe here, while the caller
                // still holds the lock it waits for, would deadlock, so it is moved out and joined
                // later.
                stuck->second.push_back(std::move(probe));
            }
        }
        inner(std::move(work));
    };
    session = ViewerSession::create(knownHost(), viewerIdentity, folder / "Downloads", folder / "Clipboard", executor,
                                    [this](const ViewerSession::Event& e) { events.push_back(e); }, options);
    // Set before start(), so the executor knows the session from the first event on.
    target = session.get();
    session->start();
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1));
    auto file = folder / "report.bin";
    std::ofstream(file, std::ios::binary) << std::string(200'000, 'x');
    session->files()->send(file);  // never answered: the teardown reports it
    // Armed from here, so that the checks cover the teardown and not the start. The unanswered
    // file makes sure that the teardown has something to report.
    armed = true;
    host->dropLink();
    ASSERT_TRUE(waitForEvents<SessionEvent::FileFailed>(1));
    armed = false;
    EXPECT_EQ(blocked, 0);
    endSession();  // the executor refers to this test's locals
}

namespace {

// UDP sockets this process holds open (from /proc/self/net/udp, matched by inode).
size_t openUdpSockets() {
    // The link of a socket descriptor reads like "socket:[12345]". Cutting the 8 characters in
    // front and the closing bracket leaves 14 - 9 = 5 characters, the inode "12345".
    std::set<std::string> inodes;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    // The table lists the sockets of the whole network namespace, other processes included, so a
    // row counts only if its inode is among this process's descriptors.
    std::ifstream table("/proc/self/net/udp");
    std::string line;
    std::getline(table, line);  // header
    size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 10; ++i) fields >> field;  // the tenth column is the inode
        if (inodes.count(field)) ++count;
    }
    return count;
}

}  // namespace

TEST_F(ViewerSessionTest, StopEndsTheDirectProbeAtOnce) {
    auto silent = UdpSocket::open("127.0.0.1");  // a reflexive service that never answers
    ASSERT_NE(silent, nullptr);
    options.directPath = loopbackPath(silent->localPort(), 1h);
    options.probeDirectPath = true;
    options.watchdogTick = 1h;
    options.deadLink = 1h;
    startHost();
    ASSERT_EQ(openUdpSockets(), 1u);
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(1));
    // Receiving the probe's request proves that it has got as far as its one-hour wait, the point
    // at which the session is then stopped.
    ASSERT_TRUE(silent->receive(5s));  // the probe now waits for its reflexive answer
    EXPECT_EQ(openUdpSockets(), 2u);
    endSession();
    // The probe has ended with the session: its socket is closed.
    EXPECT_TRUE(waitUntil([&] { return openUdpSockets() == 1; }, 5s)) << openUdpSockets() << " UDP sockets";
}

TEST_F(ViewerSessionTest, LostLinkEndsThePunchButKeepsTheDirectPathUntilStop) {
    test::ReflexiveResponder responder;
    options.directPath = loopbackPath(responder.port(), 50ms);
    options.probeDirectPath = true;
    options.punchTimeout = 1h;  // only the end of the attempt can end this punch
    auto silentPeer = DirectPath::create("127.0.0.1", options.directPath);
    ASSERT_NE(silentPeer, nullptr);
    LoopbackHost::Options hostOptions;  // one session: after the lost link the viewer waits for the host
    hostOptions.onSecure = [&](const LoopbackHost::Reply& reply) { reply(silentPeer->message()); };
    hostOptions.onMessage = inbox.recorder();
    startHost(hostOptions);
    // The baseline includes the responder's socket and the silent peer's, so the viewer's own path
    // accounts for exactly one more.
    const size_t sockets = openUdpSockets();
    startSession();
    ASSERT_TRUE(waitUntil([&] { return inbox.first(DirectPath::candidatesMessage).has_value(); }));
    ASSERT_EQ(openUdpSockets(), sockets + 1);

    host->dropLink();
    // "waiting for" again: the ended attempt's punch was stopped and joined.
    ASSERT_TRUE(waitForEvents<SessionEvent::Status>(5));
    EXPECT_EQ(openUdpSockets(), sockets + 1) << "the direct path was closed with the attempt";
    endSession();
    // Ending the session, unlike losing the link, closes the path's socket.
    EXPECT_TRUE(waitUntil([&] { return openUdpSockets() == sockets; }, 5s)) << openUdpSockets() << " UDP sockets";
}

TEST_F(ViewerSessionTest, UnansweredPunchGivesADirectEventWithoutCandidateOncePerConnection) {
    test::ReflexiveResponder responder;
    options.directPath = loopbackPath(responder.port(), 50ms);
    options.probeDirectPath = true;
    options.punchTimeout = 200ms;
    options.deadLink = 30s;
    // Paths of the host's that never answer a probe.
    auto first = DirectPath::create("127.0.0.1", options.directPath);
    auto second = DirectPath::create("127.0.0.1", options.directPath);
    ASSERT_TRUE(first && second);
    LoopbackHost::Options hostOptions;
    hostOptions.sessions = 2;
    hostOptions.onSecure = [&](const LoopbackHost::Reply& reply) {
        reply(first->message());
        reply(second->message());  // a second message 41 on one connection is ignored
    };
    startHost(hostOptions);
    startSession();
    ASSERT_TRUE(waitForEvents<SessionEvent::Direct>(1));
    EXPECT_FALSE(eventsOf<SessionEvent::Direct>()[0].candidate);
    // Three times the punch timeout: a punch started by the second message would have reported its
    // failure by now.
    main.pumpUntil([] { return false; }, 600ms);
    EXPECT_EQ(eventsOf<SessionEvent::Direct>().size(), 1u);

    host->dropLink();  // the next connection takes a message 41 again
    ASSERT_TRUE(waitForEvents<SessionEvent::Secure>(2));
    ASSERT_TRUE(waitForEvents<SessionEvent::Direct>(2));
    main.pumpUntil([] { return false; }, 600ms);
    EXPECT_EQ(eventsOf<SessionEvent::Direct>().size(), 2u);
    // The new connection runs its own punch, which fails in the same way; the event without a
    // candidate is how that failure is told.
    EXPECT_FALSE(eventsOf<SessionEvent::Direct>()[1].candidate);
}
