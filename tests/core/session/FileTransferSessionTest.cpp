// One run of the file channel through a real viewer session: loopback relay, sealed records, and a
// host double whose own FileTransfer answers.
#include <gtest/gtest.h>

#include <future>

#include "support/FileTransferLink.hpp"
#include "core/connection/Identity.hpp"
#include "core/session/ViewerSession.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/ManualExecutor.hpp"

using namespace kelpo;
using namespace kelpo::testing;
using test::LoopbackHost;
using test::LoopbackRelay;

// Patterned files go from viewer to host as an upload, then from host to viewer as a download and
// as a clipboard batch, with a folder listing in between. Each step starts a transfer, pumps the
// executor until the matching event or result appears, and compares the bytes that arrived with
// the pattern that was sent. The steps share one session and one event list, so each count covers
// the whole run.
TEST(FileTransferSession, UploadDownloadListingAndClipboardThroughALoopbackSession) {
    auto relay = LoopbackRelay::start();
    TempFolder hostRoot, hostInbox, hostClipboard, viewerFolder, source;
    writeFile(hostRoot / "plan.txt", patternBytes(200'000, 4));
    fs::create_directory(hostRoot / "Documents");
    writeFile(source / "upload.bin", patternBytes(65'537, 5));

    // Declared before the setup because the two sides need each other: the send callback captures
    // this pointer by reference, hostFiles is built from that setup, and the host's options then
    // capture hostFiles. The pointer is filled only by the start call below, so nothing may be
    // sent before then.
    std::unique_ptr<LoopbackHost> host;
    FileTransfer::Setup hostSetup;
    hostSetup.inbox = hostInbox.path();
    hostSetup.browseRoot = hostRoot.path();
    hostSetup.clipboardRoot = hostClipboard.path();
    hostSetup.send = [&host](Bytes frame) { host->send(frame); };
    Recorder hostEvents;
    hostSetup.callbacks = hostEvents.callbacks();
    auto hostFiles = std::make_shared<FileTransfer>(std::move(hostSetup));
    LoopbackHost::Options hostOptions;
    hostOptions.onMessage = [hostFiles](const Frame& inner, const LoopbackHost::Reply&) {
        hostFiles->handle(inner.type, inner.payload);
    };
    host = LoopbackHost::start(relay->endpoint(), std::move(hostOptions));

    KnownHost known;
    known.name = "Studio";
    known.relay = relay->endpoint();
    // The fingerprint and the key come from the running double's own identity, so the viewer
    // expects exactly this host.
    known.hostFingerprint = host->identity().fingerprint();
    known.hostAgreementKey = host->identity().agreementPublicKey();
    ViewerSessionOptions options;
    options.probeDirectPath = false;
    test::ManualExecutor main;
    std::vector<ViewerSession::Event> events;
    auto session = ViewerSession::create(known, test::makeIdentity(), viewerFolder / "Downloads",
                                         viewerFolder / "Clipboard", main.executor(),
                                         [&](const ViewerSession::Event& e) { events.push_back(e); }, options);
    session->start();
    // The unused type_identity argument lets T be deduced, since a lambda's template parameter
    // cannot be named directly in an ordinary call.
    auto count = [&]<class T>(std::type_identity<T>) {
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<T>(e); });
    };
    // Pumps in slices of 10 ms, because some conditions, such as a future becoming ready, can
    // change without any work reaching the executor. It gives up after 20 s and returns the
    // condition's final value, so a timeout fails the surrounding ASSERT_TRUE.
    auto pumpUntil = [&](const std::function<bool()>& condition) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!condition() && std::chrono::steady_clock::now() < deadline) main.pumpUntil(condition, 10ms);
        return condition();
    };
    ASSERT_TRUE(pumpUntil([&] { return count(std::type_identity<SessionEvent::Secure>{}) > 0 && session->files(); }));
    auto files = session->files();

    // Upload: confirmed by the host's receipt.
    auto upload = std::async(std::launch::async, [&] { return files->send(source / "upload.bin"); });
    ASSERT_TRUE(pumpUntil([&] { return count(std::type_identity<SessionEvent::FileDelivered>{}) == 1; }));
    upload.get();
    EXPECT_EQ(readFile(hostInbox / "upload.bin"), patternBytes(65'537, 5));

    // Listing and download from the host's browse root.
    auto listing = std::async(std::launch::async, [&] { return files->list(""); });
    ASSERT_TRUE(pumpUntil([&] { return listing.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(listing.get(), (std::vector<FileTransfer::Entry>{{"Documents", true, 0}, {"plan.txt", false, 200'000}}));
    files->get("plan.txt");
    ASSERT_TRUE(pumpUntil([&] { return count(std::type_identity<SessionEvent::FileReceived>{}) == 1; }));
    EXPECT_EQ(readFile(viewerFolder / "Downloads" / "plan.txt"), patternBytes(200'000, 4));

    // A clipboard batch from the host.
    auto clip = std::async(std::launch::async, [&] { hostFiles->sendClipboardFiles({hostRoot / "plan.txt"}); });
    ASSERT_TRUE(pumpUntil([&] { return count(std::type_identity<SessionEvent::ClipboardFiles>{}) == 1; }));
    clip.get();
    for (const auto& e : events) {
        if (const auto* batch = std::get_if<SessionEvent::ClipboardFiles>(&e)) {
            // Must be an ASSERT, because the next line indexes the first file and an empty batch
            // would be read out of range.
            ASSERT_EQ(batch->files.size(), 1u);
            EXPECT_EQ(readFile(batch->files[0]), patternBytes(200'000, 4));
        }
    }
    EXPECT_EQ(count(std::type_identity<SessionEvent::FileFailed>{}), 0);
    EXPECT_TRUE(hostEvents.failed().empty());
    session->stop();
    // A weak pointer shows when the session is destroyed without keeping it alive; the test's own
    // references to the session and its files are dropped before the wait.
    std::weak_ptr<ViewerSession> gone = session;
    session.reset();
    files.reset();
    EXPECT_TRUE(pumpUntil([&] { return gone.expired(); }));  // the loop thread has let the session go
    host.reset();  // ends the host's thread before the folders and recorders it uses go away
}
