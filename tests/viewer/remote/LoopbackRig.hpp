#pragma once
// A remote controller on a real session: the loopback relay, a host double whose own file channel
// answers (browse root, inbox), and the test thread as the main thread.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>

#include <filesystem>
#include <mutex>

#include "core/connection/Identity.hpp"
#include "support/FileTransferLink.hpp"
#include "support/LoopbackHost.hpp"
#include "support/LoopbackRelay.hpp"
#include "support/ManualExecutor.hpp"
#include "support/TempFolder.hpp"
#include "viewer/remote/RemoteController.hpp"
#include "viewer/remote/RemoteDoubles.hpp"

namespace kelpo::viewer::test {

class LoopbackRig {
public:
    /// `onSecure` runs on the host's thread right after each handshake (a test stream, say).
    explicit LoopbackRig(std::function<void(const kelpo::test::LoopbackHost::Reply&)> onSecure = {},
                         MainExecutor main = {})
        : qtMain_(static_cast<bool>(main)), relay_(kelpo::test::LoopbackRelay::start()) {
        std::filesystem::create_directories(root / "Home");
        std::filesystem::create_directories(root / "Inbox");
        FileTransfer::Setup setup;
        setup.inbox = root / "Inbox";
        setup.browseRoot = root / "Home";
        // Called on the host's thread and on served downloads' threads, while the destructor may be
        // letting the host go: the host is read and used under a lock.
        setup.send = [this](Bytes frame) {
            std::lock_guard lock(hostMutex_);
            if (host_) host_->send(frame);
        };
        hostFiles = hostFilesEnd_.make(std::move(setup));
        kelpo::test::LoopbackHost::Options options;
        options.onMessage = [this, files = hostFiles](const Frame& inner, const kelpo::test::LoopbackHost::Reply&) {
            if (auto event = InputEvent::decode(inner.type, inner.payload)) {
                std::lock_guard lock(inputMutex_);
                hostInputs_.push_back(*event);
                return;
            }
            files->handle(inner.type, inner.payload);
        };
        options.onEnd = [this] {
            std::lock_guard lock(inputMutex_);
            hostEnded_ = true;
        };
        options.onSecure = std::move(onSecure);
        auto started = kelpo::test::LoopbackHost::start(relay_->endpoint(), std::move(options));
        std::lock_guard lock(hostMutex_);
        host_ = std::move(started);

        ViewerSessionOptions sessionOptions;
        sessionOptions.probeDirectPath = false;
        RemoteController::Environment env = doubles.environment;
        env.main = main ? main : executor.executor();
        env.makeSession = [this, sessions = viewerSessions(env.main, sessionOptions)](RemoteSessionSetup made) {
            auto session = sessions(std::move(made));
            live = std::static_pointer_cast<LiveSession>(session)->viewerSession();
            return session;
        };
        env.downloads = [this] { return root / "Downloads"; };
        env.clipboardFolder = [this] { return root / "Clipboard"; };
        environment = env;
    }

    ~LoopbackRig() {
        if (controller) controller->stop();
        controller.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!live.expired() && std::chrono::steady_clock::now() < deadline) pump(std::chrono::milliseconds(10));
        EXPECT_TRUE(live.expired());
        std::unique_ptr<kelpo::test::LoopbackHost> host;
        {
            std::lock_guard lock(hostMutex_);
            host = std::move(host_);
        }
        host.reset();  // outside the lock: its thread may be sending
        hostFiles->cancelAll("test over");
        // A download it still serves (one the viewer cancelled, say) sends through this rig until it
        // stops: its thread holds the channel, so the channel's end is the thread's end.
        hostFiles.reset();
        EXPECT_TRUE(hostFilesEnd_.wait()) << "a served download outlived the rig";
    }

    KnownHost host() const {
        KnownHost known;
        known.name = "Studio";
        known.relay = relay_->endpoint();
        known.hostFingerprint = host_->identity().fingerprint();
        known.hostAgreementKey = host_->identity().agreementPublicKey();
        return known;
    }

    /// Starts the controller's session and waits for its file channel.
    bool connect() {
        controller = RemoteController::create(environment);
        if (display) controller->setVideoView(display);
        controller->start(host(), kelpo::test::makeIdentity());
        return waitFor([&] {
            auto s = controller->session();
            return s && s->files() && controller->status() == "end-to-end encrypted";
        });
    }

    /// Sends one inner frame from the host, sealed; false while no session is secure. Any thread.
    bool sendFromHost(ByteView frame) { return host_->send(frame); }

    /// The input events the host received, in order.
    std::vector<InputEvent> hostInputs() const {
        std::lock_guard lock(inputMutex_);
        return hostInputs_;
    }
    /// True once the host's side of a secure session has closed.
    bool hostEnded() const {
        std::lock_guard lock(inputMutex_);
        return hostEnded_;
    }

    /// Runs main-thread work for up to `slice`.
    void pump(std::chrono::milliseconds slice) {
        if (!qtMain_) {
            executor.pumpUntil([] { return false; }, slice);
            return;
        }
        QEventLoop loop;
        QTimer::singleShot(slice, &loop, &QEventLoop::quit);
        loop.exec();
    }

    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition() && std::chrono::steady_clock::now() < deadline) {
            if (qtMain_)
                pump(std::chrono::milliseconds(5));
            else
                executor.pumpUntil(condition, std::chrono::milliseconds(10));
        }
        return condition();
    }

    kelpo::test::TempFolder root;
    kelpo::test::ManualExecutor executor;
    ControllerRig doubles;
    std::shared_ptr<FileTransfer> hostFiles;
    RemoteController::Environment environment;
    std::shared_ptr<VideoDisplay> display;
    std::shared_ptr<RemoteController> controller;
    std::weak_ptr<ViewerSession> live;

private:
    mutable std::mutex inputMutex_;  // before the host, whose thread records under it
    std::vector<InputEvent> hostInputs_;
    bool hostEnded_ = false;
    bool qtMain_ = false;
    kelpo::testing::ChannelEnd hostFilesEnd_;
    std::unique_ptr<kelpo::test::LoopbackRelay> relay_;
    std::mutex hostMutex_;
    // Written by the test thread under hostMutex_; other threads read it only under the lock.
    std::unique_ptr<kelpo::test::LoopbackHost> host_;
};

}  // namespace kelpo::viewer::test
