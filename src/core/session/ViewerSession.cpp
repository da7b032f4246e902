#include "core/session/ViewerSession.hpp"

#include <thread>

#include "core/connection/E2E.hpp"
#include "core/connection/FramedConnection.hpp"
#include "core/connection/Identity.hpp"
#include "core/media/AudioMessage.hpp"
#include "core/platform/Crypto.hpp"
#include "core/platform/ThreadReaper.hpp"
#include "core/session/ViewerSessionAttempt.hpp"

namespace kelpo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSealed = 53;

// How long a stopped session's connection may take to write what was sent before the stop.
constexpr auto sentAtStopLimit = std::chrono::milliseconds(500);

// Sleeps for `duration` unless `stop` is requested first; false when stopped.
bool interruptibleSleep(Clock::duration duration, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The wait's result is its predicate's, false either way: the token tells the two ends apart.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace

std::shared_ptr<ViewerSession> ViewerSession::create(KnownHost host, std::shared_ptr<const DeviceIdentity> identity,
                                                     std::filesystem::path downloads,
                                                     std::optional<std::filesystem::path> clipboardRoot,
                                                     MainExecutor main, std::function<void(const Event&)> onEvent,
                                                     ViewerSessionOptions options) {
    return std::make_shared<ViewerSession>(Private{}, std::move(host), std::move(identity), std::move(downloads),
                                           std::move(clipboardRoot), std::move(main), std::move(onEvent),
                                           std::move(options));
}

ViewerSession::ViewerSession(Private, KnownHost host, std::shared_ptr<const DeviceIdentity> identity,
                             std::filesystem::path downloads, std::optional<std::filesystem::path> clipboardRoot,
                             MainExecutor main, std::function<void(const Event&)> onEvent,
                             ViewerSessionOptions options)
    : host_(std::move(host)),
      identity_(std::move(identity)),
      downloads_(std::move(downloads)),
      clipboardRoot_(std::move(clipboardRoot)),
      main_(std::move(main)),
      onEvent_(std::move(onEvent)),
      options_(std::move(options)) {}

ViewerSession::~ViewerSession() = default;

// Sessions whose loop has been started, for the program's quit; main thread only.
std::vector<std::weak_ptr<ViewerSession>>& ViewerSession::started() {
    static std::vector<std::weak_ptr<ViewerSession>> sessions;
    return sessions;
}

void ViewerSession::start() {
    if (started_) return;
    started_ = true;
    auto& sessions = started();
    std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
    sessions.push_back(weak_from_this());
    // The loop thread owns the session until it ends and is joined by the thread reaper, so stop() never
    // blocks. Every other thread of the session is joined before run() returns, and the loop frees its
    // own crypto state before it lets the session go: once the session is gone, nothing of it is left
    // running.
    ThreadReaper::start([self = shared_from_this(), stop = stopSource_.get_token()]() mutable {
        self->run(stop);
        releaseThreadCryptoState();
        self.reset();
    });
}

bool ViewerSession::stopAllAndWait(std::chrono::steady_clock::duration limit) {
    auto sessions = std::move(started());
    started().clear();
    for (const auto& weak : sessions)
        if (auto session = weak.lock()) session->stop();
    sessions.clear();
    return ThreadReaper::waitForAll(limit);
}

void ViewerSession::stop() {
    {
        // Waits for an audio handler call in progress; none starts after this.
        std::lock_guard guard(handlerLock_);
        stopped_->store(true);
    }
    // Behind what was sent before the stop (a closing window's key releases, say), the send worker
    // takes the channel, so that nothing sent later goes out, and closes the connection once it has
    // written what it holds. Queued before the stop is requested: the loop's teardown waits for the
    // worker once it sees the stop, so it cannot close the connection first. This thread keeps no
    // reference to the connection, whose last release joins its I/O thread.
    sendQueue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<FramedConnection> connection;
        std::shared_ptr<SecureChannel> channel;
        {
            std::lock_guard guard(self->lock_);
            connection = self->connection_;
            channel = std::move(self->channel_);
        }
        if (!connection) return;
        if (channel) connection->waitForPendingAtMost(0, sentAtStopLimit);
        connection->close();
    });
    stopSource_.request_stop();
    std::shared_ptr<DirectPath> direct;
    {
        std::lock_guard guard(lock_);
        direct = std::move(direct_);
    }
    if (direct) direct->close();
}

void ViewerSession::dropConnection() {
    // After stop(): its close on the send queue lets the connection write what was sent before.
    if (stopSource_.stop_requested()) sendQueue_.sync();
    std::shared_ptr<FramedConnection> connection;
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<FileTransfer> files;
    {
        std::lock_guard guard(lock_);
        connection = std::move(connection_);
        channel = std::move(channel_);
        files = std::move(files_);
    }
    // Outside the lock: releasing a connection joins its I/O thread, and the file channel reports what
    // it cancels.
    if (connection) connection->close();
    if (files) files->cancelAll("disconnected");
}

std::shared_ptr<FileTransfer> ViewerSession::files() const {
    std::lock_guard guard(lock_);
    return files_;
}

ViewerSession::AfterSession ViewerSession::afterSession(const std::exception& error, bool stopRetrying,
                                                        bool pinWaiting) {
    if (stopRetrying) return AfterSession::stop;
    if (pinWaiting) return AfterSession::pinNotEntered;
    if (const auto* dv = dynamic_cast<const DVError*>(&error);
        dv && dv->kind() == DVError::Kind::rejected && dv->detail() == "not authorized") {
        return AfterSession::revoked;
    }
    return AfterSession::retry;
}

void ViewerSession::emit(Event event, std::stop_token stop) {
    struct Delivery {
        std::mutex mutex;
        std::condition_variable_any cv;
        bool done = false;
    };
    auto delivery = std::make_shared<Delivery>();
    main_([onEvent = onEvent_, stopped = stopped_, event = std::move(event), delivery] {
        if (!stopped->load()) onEvent(event);
        {
            std::lock_guard guard(delivery->mutex);
            delivery->done = true;
        }
        delivery->cv.notify_all();
    });
    std::unique_lock lock(delivery->mutex);
    delivery->cv.wait(lock, stop, [&] { return delivery->done; });
}

void ViewerSession::post(Event event) {
    main_([onEvent = onEvent_, stopped = stopped_, event = std::move(event)] {
        if (!stopped->load()) onEvent(event);
    });
}

void ViewerSession::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        try {
            Attempt attempt;
            runAttempt(stop, attempt);
        } catch (const std::exception& error) {
            if (options_.beforeTeardown) {
                std::weak_ptr<FramedConnection> connection;
                {
                    std::lock_guard guard(lock_);
                    connection = connection_;
                }
                options_.beforeTeardown(connection);
            }
            dropConnection();
            if (stop.stop_requested()) return;
            bool stopRetrying, pinWaiting;
            {
                std::lock_guard guard(lock_);
                stopRetrying = stopRetrying_;
                pinWaiting = pinWaiting_;
            }
            switch (afterSession(error, stopRetrying, pinWaiting)) {
            case AfterSession::stop:
                return;
            case AfterSession::pinNotEntered:
                {
                    std::lock_guard guard(lock_);
                    pinWaiting_ = false;
                }
                emit(SessionEvent::Status{host_.name + " asks for its connection PIN \u2014 connect again to type it"},
                     stop);
                emit(SessionEvent::PinNotEntered{}, stop);
                return;
            case AfterSession::revoked:
                emit(SessionEvent::Status{"this device is no longer authorized: pair it again"}, stop);
                return;
            case AfterSession::retry:
                emit(SessionEvent::Status{std::string(error.what()) + " \u2014 retrying in 3 s"}, stop);
                if (!interruptibleSleep(options_.retryDelay, stop)) return;
                continue;
            }
        }
        // An attempt returns normally only when the loop was cancelled.
        dropConnection();
        return;
    }
}

void ViewerSession::runAttempt(std::stop_token stop, Attempt& attempt) {
    emit(SessionEvent::Status{"connecting to " + host_.relay.host + "\u2026"}, stop);
    if (stop.stop_requested()) return;

    auto connection = Relay::connect(host_.relay, *identity_, RelayRole::viewer, host_.hostFingerprint,
                                     options_.relayLimits, stop);
    {
        std::lock_guard guard(lock_);
        if (stop.stop_requested()) {
            connection->close();
            return;
        }
        connection_ = connection;
    }

    connection->expect(RelayMessage::authOK, options_.handshakeTimeout);
    emit(SessionEvent::Status{"waiting for " + host_.name + "\u2026"}, stop);
    connection->expect(RelayMessage::sessionReady);

    auto channel = E2E::viewerHandshake(*connection, *identity_, host_.hostAgreementKey, options_.handshakeTimeout);

    // The first two records of every connection, sealed on the send queue before the channel becomes
    // visible to the sending calls, so that everything sent later follows them in sequence order.
    std::exception_ptr setupError;
    sendQueue_.async([&] {
        try {
            bool audioOn;
            {
                std::lock_guard guard(lock_);
                audioOn = audioOn_;
            }
            connection->enqueue(channel->seal(VideoMessage::capabilities({VideoCodec::hevc, VideoCodec::h264})));
            if (audioOn) {
                const uint8_t on = 1;
                connection->enqueue(channel->seal(frameMessage(AudioMessage::enable, ByteView(&on, 1))));
            }
            std::lock_guard guard(lock_);
            channel_ = channel;
            if (direct_) {
                direct_->close();
                direct_.reset();
            }
            peerCandidatesTaken_ = false;
            pendingPeerCandidates_.reset();
        } catch (...) {
            setupError = std::current_exception();
        }
    });
    sendQueue_.sync();
    if (setupError) std::rethrow_exception(setupError);

    attempt.channel = channel;
    attempt.files = makeFileChannel(connection, channel);
    {
        std::lock_guard guard(lock_);
        files_ = attempt.files;
    }

    emit(SessionEvent::Secure{}, stop);
    if (options_.probeDirectPath && !stop.stop_requested()) startDirectProbe(attempt, host_.relay.host);

    // The dead-link clock starts with the watchdog: the login, the wait for the host and the handshake
    // do not count against a link that has only just become secure.
    attempt.lastFrame->touch();
    attempt.watchdog = std::jthread([self = shared_from_this(), lastFrame = attempt.lastFrame,
                                     connection](std::stop_token watchdogStop) {
        for (;;) {
            if (!interruptibleSleep(self->options_.watchdogTick, watchdogStop)) return;
            bool pinWaiting;
            {
                std::lock_guard guard(self->lock_);
                pinWaiting = self->pinWaiting_;
            }
            auto limit = pinWaiting ? self->options_.pinWait : self->options_.deadLink;
            if (lastFrame->elapsed() > limit) {
                connection->close();
                return;
            }
        }
    });

    while (!stop.stop_requested()) {
        Frame outer = connection->receive();
        attempt.lastFrame->touch();
        if (outer.type != kSealed) throw DVError::unexpected(outer.type);
        // Opened straight into the deframer; each inner message is handled in place.
        channel->openInto(outer.payload, attempt.inner);
        while (auto message = attempt.inner.nextView()) {
            if (attempt.files->handle(message->type, message->payload)) continue;
            handle(attempt, message->type, message->payload, stop);
        }
    }
}

std::shared_ptr<FileTransfer> ViewerSession::makeFileChannel(const std::shared_ptr<FramedConnection>& connection,
                                                             const std::shared_ptr<SecureChannel>& channel) {
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    FileTransfer::Setup setup;
    setup.inbox = downloads_;
    setup.clipboardRoot = clipboardRoot_;
    setup.backlog = [weakConnection = std::weak_ptr<FramedConnection>(connection), unsealed = unsealedBytes_]() -> int64_t {
        auto c = weakConnection.lock();
        return c ? c->pendingBytes() + unsealed->load() : 0;
    };
    // A channel's messages never leak into a later connection.
    setup.waitForBacklog = [weakConnection = std::weak_ptr<FramedConnection>(connection),
                            unsealed = unsealedBytes_](int64_t bytes, std::chrono::milliseconds longest) {
        if (auto c = weakConnection.lock()) c->waitForPendingAtMost(bytes - unsealed->load(), longest);
    };
    setup.send = [weak, channel](Bytes message) {
        if (auto self = weak.lock()) self->sendInner(std::move(message), channel);
    };
    auto report = [weak](Event event) {
        if (auto self = weak.lock()) self->post(std::move(event));
    };
    auto& c = setup.callbacks;
    c.onProgress = [report](const FileTransfer::Progress& p) { report(SessionEvent::FileProgress{p}); };
    c.onReceived = [report](const std::filesystem::path& file) { report(SessionEvent::FileReceived{file}); };
    c.onDelivered = [report](const std::string& name) { report(SessionEvent::FileDelivered{name}); };
    c.onFailed = [report](const std::string& message) { report(SessionEvent::FileFailed{message}); };
    c.onClipboardFiles = [report](const std::vector<std::filesystem::path>& files) {
        report(SessionEvent::ClipboardFiles{files});
    };
    c.onClipboardProgress = [report](int64_t count) { report(SessionEvent::ClipboardFilesIncoming{count}); };
    return std::make_shared<FileTransfer>(std::move(setup));
}

}  // namespace kelpo
