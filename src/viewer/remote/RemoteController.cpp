#include "viewer/remote/RemoteController.hpp"

#include <type_traits>

#include "core/files/FileTransfer.hpp"
#include "core/trust/AddedDevices.hpp"
#include "viewer/remote/InputCapture.hpp"

namespace kelpo::viewer {
namespace {

// "name" for one file, else "<count> files".
std::string whatOf(const std::vector<std::filesystem::path>& files) {
    if (files.size() == 1) return files[0].filename().string();
    return std::to_string(files.size()) + " files";
}

std::string progressLine(const FileTransfer::Progress& progress) {
    // An empty file counts as complete, which also avoids dividing by zero. The cast cuts off the
    // fraction: 1999 of 2000 bytes is 99.95 and shows as 99%, so 100% appears only when all bytes
    // are through.
    int64_t percent = progress.total == 0
                          ? 100
                          : static_cast<int64_t>(static_cast<double>(progress.bytes) / static_cast<double>(progress.total) * 100.0);
    return std::string(progress.incoming ? "Receiving" : "Sending") + " " + progress.name + " \u2014 " +
           std::to_string(percent) + "%";
}

}  // namespace

std::shared_ptr<RemoteController> RemoteController::create(Environment environment) {
    // The callbacks rely on weak_from_this(), which works only while a shared_ptr owns the
    // controller.
    return std::shared_ptr<RemoteController>(new RemoteController(std::move(environment)));
}

RemoteController::RemoteController(Environment environment) : env_(std::move(environment)) {
    auto stored = env_.readSound ? env_.readSound() : std::nullopt;
    // Sound is on until a choice has been stored; a stored false is kept.
    sound_ = stored.value_or(true);
    audio_ = AudioPlayer::create(env_.audioOutput);
}

RemoteController::~RemoteController() {
    if (transferClear_) transferClear_();
    if (timer_) timer_();
    if (clipboard_) clipboard_->stop();
}

int RemoteController::observe(std::function<void()> observer) {
    // Tokens count up and are not handed out again, so a stale token cannot remove a newer
    // observer.
    observers_[++nextObserver_] = std::move(observer);
    return nextObserver_;
}

void RemoteController::unobserve(int token) { observers_.erase(token); }

void RemoteController::changed() {
    // Iterates over a copy, since an observer may add or remove observers while it runs. One
    // removed earlier in the same round is skipped; one added waits for the next change.
    auto observers = observers_;
    for (auto& [token, observer] : observers)
        if (observers_.contains(token)) observer();
}

void RemoteController::onMain(std::function<void(RemoteController&)> work) {
    std::weak_ptr<RemoteController> weak = weak_from_this();
    env_.main([weak, work = std::move(work)] {
        // The locked pointer keeps the controller alive until work returns.
        if (auto self = weak.lock()) work(*self);
    });
}

void RemoteController::setControl(bool on) {
    // What is held down on the host is released while input still goes through, as on focus loss.
    if (control_ && !on) {
        if (auto view = videoView_.lock()) view->releaseInput();
    }
    // Cleared only after the release above, because the view's send closure drops input once
    // control_ is false.
    control_ = on;
    changed();
}

void RemoteController::setShareClipboard(bool on) {
    // The watcher keeps running either way; the flag is checked at each send and each arrival, so
    // a change takes effect at once.
    shareClipboard_ = on;
    changed();
}

void RemoteController::setSound(bool on) {
    sound_ = on;
    if (env_.storeSound) env_.storeSound(on);
    // Without a session the choice is only kept, and start() hands it to the next one.
    if (session_) session_->setAudio(on);
    if (!on) audio_->stop();
    changed();
}

void RemoteController::setStatus(std::string text) {
    status_ = std::move(text);
    changed();
}

void RemoteController::setPinPrompt(std::optional<std::string> prompt) {
    pinPrompt_ = std::move(prompt);
    changed();
}

void RemoteController::dismissAddedBanner() {
    addedBanner_.reset();
    changed();
}

void RemoteController::setActivity(std::optional<SessionActivity> activity) {
    // Works only between start() setting fingerprint_ and stop() clearing it. An empty optional
    // ends the activity, a default one means a running session, and one with a name means somebody
    // took over.
    if (fingerprint_ && env_.setSessionActivity) env_.setSessionActivity(*fingerprint_, std::move(activity));
}

void RemoteController::start(const KnownHost& host, std::shared_ptr<const DeviceIdentity> identity) {
    // A second start is ignored while a session exists; changing hosts needs stop() first.
    if (session_) return;
    pinNotEntered_ = false;
    host_ = host;
    fingerprint_ = host.hostFingerprint;
    setActivity(SessionActivity{});

    auto clipboardFolder = env_.clipboardFolder();
    // Cleaned before the session that receives into this same folder exists, so its own files are
    // not affected.
    FileTransfer::cleanClipboardRoot(clipboardFolder);

    // Weak, because the controller owns the session and the watcher that keep these closures: a
    // strong pointer would form a cycle and neither side would be freed.
    std::weak_ptr<RemoteController> weak = weak_from_this();
    std::weak_ptr<AudioPlayer> player = audio_;
    RemoteSessionSetup setup;
    setup.host = host;
    setup.identity = std::move(identity);
    setup.downloads = env_.downloads();
    setup.clipboardRoot = clipboardFolder;
    setup.onEvent = [weak](const ViewerSession::Event& event) {
        if (auto self = weak.lock()) self->handle(event);
    };
    setup.onAudio = [player](const Bytes& packet) {
        if (auto audio = player.lock()) audio->play(packet);
    };
    auto session = env_.makeSession(std::move(setup));
    session->setAudio(sound_);
    // Stored before start(), so an event that arrives during the start already finds session_ set.
    session_ = session;

    if (auto view = videoView_.lock()) {
        // control_ and session_ are read for each event, so the closure stays valid when control
        // is switched, and input after stop() goes nowhere.
        view->setSend([weak](const InputEvent& event) {
            auto self = weak.lock();
            if (self && self->control_ && self->session_) self->session_->send(event);
        });
    }
    session->start();

    clipboard_ = ClipboardSync::create(
        env_.pasteboard, env_.schedule,
        [weak](const std::string& text) {
            if (auto self = weak.lock()) self->sendClipboardText(text);
        },
        [weak](const std::vector<std::filesystem::path>& files) {
            if (auto self = weak.lock()) self->sendClipboardFiles(files);
        });
    clipboard_->start();
    scheduleTick();
    changed();
}

void RemoteController::stop() {
    // Whatever ends the session (a window closed by the window manager, say, while Alt is down), the
    // host gets a release of every key and button it holds while input still goes through.
    if (auto view = videoView_.lock()) view->releaseInput();
    setActivity(std::nullopt);
    fingerprint_.reset();
    if (clipboard_) clipboard_->stop();
    clipboard_.reset();
    if (session_) session_->stop();
    session_.reset();
    // After the session: a packet it handled while stopping would start the player again.
    audio_->stop();
    if (timer_) timer_();
    timer_ = nullptr;
    changed();
}

void RemoteController::identityFailed(const std::string& reason) {
    setStatus("could not load this device's identity: " + reason);
}

void RemoteController::scheduleTick() {
    std::weak_ptr<RemoteController> weak = weak_from_this();
    // Each call schedules a single tick, which schedules the next; timer_ holds the function that
    // cancels it.
    timer_ = env_.schedule(statusTick, [weak] {
        auto self = weak.lock();
        if (!self || !self->timer_) return;
        self->tick();
        self->scheduleTick();
    });
}

void RemoteController::tick() {
    // Until the connection is secure, the text set by the last status event stays in place.
    if (!secure_) return;
    // Counts the frames since the last tick: 30 of them on a relayed, locked host give "30 fps ·
    // end-to-end encrypted · locked · via relay".
    std::string line = std::to_string(frames_) + " fps \u00b7 end-to-end encrypted";
    if (locked_) line += " \u00b7 locked";
    if (!path_.empty()) line += " \u00b7 " + path_;
    frames_ = 0;
    setStatus(std::move(line));
}

void RemoteController::sendClipboardText(const std::string& text) {
    if (!shareClipboard_ || !secure_ || !session_) return;
    session_->sendClipboard(text);
}

void RemoteController::sendClipboardFiles(const std::vector<std::filesystem::path>& files) {
    if (!shareClipboard_ || !secure_ || pausedBy_ || !session_) return;
    auto channel = session_->files();
    if (!channel || !host_) return;
    showTransfer("Copying " + whatOf(files) + " to " + host_->name + "\u2026", false);
    std::weak_ptr<RemoteController> weak = weak_from_this();
    auto main = env_.main;
    tasks_.run([channel, files, weak, main](std::stop_token stop) {
        try {
            channel->sendClipboardFiles(files, stop);
        } catch (const FileTransfer::Cancelled&) {
        } catch (const std::exception& error) {
            // A cancelled file's reason comes as a session event; this error would only hide it.
            if (FileTransfer::isCancelledSend(error)) return;
            main([weak, text = std::string(error.what())] {
                if (auto self = weak.lock()) self->showTransfer("\u26a0\ufe0e " + text, false);
            });
        }
    });
}

void RemoteController::showTransfer(std::string text, bool sticky) {
    transfer_ = std::move(text);
    // Otherwise the timer of an older line would wipe this one early. A sticky line gets no timer
    // and stays until another line replaces it.
    cancelTransferClear();
    if (!sticky) {
        std::weak_ptr<RemoteController> weak = weak_from_this();
        transferClear_ = env_.schedule(transferClearDelay, [weak] {
            auto self = weak.lock();
            if (!self) return;
            // This timer has fired, so its cancel function must not be called later.
            self->transferClear_ = nullptr;
            self->transfer_.reset();
            self->changed();
        });
    }
    changed();
}

void RemoteController::cancelTransferClear() {
    if (transferClear_) transferClear_();
    transferClear_ = nullptr;
}

void RemoteController::upload(const std::filesystem::path& file, std::optional<std::pair<double, double>> droppedAt) {
    auto channel = session_ ? session_->files() : nullptr;
    if (!channel) {
        showTransfer("Not connected yet", false);
        return;
    }
    std::weak_ptr<RemoteController> weak = weak_from_this();
    auto main = env_.main;
    tasks_.run([channel, file, droppedAt, weak, main](std::stop_token stop) {
        try {
            channel->send(file, std::nullopt, std::nullopt, droppedAt, stop);
        } catch (const FileTransfer::Cancelled&) {
        } catch (const std::exception& error) {
            if (FileTransfer::isCancelledSend(error)) return;  // its reason comes as a session event
            main([weak, text = file.filename().string() + ": " + error.what()] {
                if (auto self = weak.lock()) self->showTransfer(text, false);
            });
        }
    });
}

void RemoteController::chooseAndUpload() {
    if (!env_.chooseFiles) return;
    for (const auto& file : env_.chooseFiles()) upload(file, std::nullopt);
}

std::optional<std::pair<double, double>> RemoteController::normalized(double x, double y, double width,
                                                                      double height) const {
    // Without a view the picture is taken as 16:9. In an area of 1600 by 1000 it fills 1600 by
    // 900, and the point is measured against that rectangle, not the whole area.
    std::pair<double, double> video{16, 9};
    if (auto view = videoView_.lock()) video = view->videoSize();
    return VideoGeometry::normalized(x, y, VideoGeometry::aspectFit(video.first, video.second, width, height));
}

void RemoteController::handle(const ViewerSession::Event& event) {
    // A reference: this runs for every video frame, which must not copy the name.
    static const std::string noName;
    const std::string& hostName = host_ ? host_->name : noName;
    // Branches that change state fall through to changed() at the end. Those that return early
    // have nothing to show or have already notified through showTransfer().
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            namespace E = SessionEvent;
            if constexpr (std::is_same_v<T, E::Status>) {
                // Stops the tick from overwriting this text and holds back clipboard sends until
                // the next Secure event.
                secure_ = false;
                status_ = e.text;
            } else if constexpr (std::is_same_v<T, E::VideoSize>) {
                if (auto view = videoView_.lock()) view->setVideoSize(e.width, e.height);
            } else if constexpr (std::is_same_v<T, E::Frame>) {
                if (auto view = videoView_.lock()) {
                    view->enqueue(e.sample);
                    ++frames_;
                }
                return;  // nothing observable changed
            } else if constexpr (std::is_same_v<T, E::HostStatusChanged>) {
                locked_ = e.status.isLocked();
            } else if constexpr (std::is_same_v<T, E::Clipboard>) {
                if (shareClipboard_ && clipboard_) clipboard_->apply(e.text);
            } else if constexpr (std::is_same_v<T, E::Direct>) {
                path_ = e.candidate ? "direct " + e.candidate->description() : "via relay";
            } else if constexpr (std::is_same_v<T, E::FileProgress>) {
                const auto& p = e.progress;
                // 50 of 200 bytes stays on screen; a finished or empty transfer clears after the
                // delay.
                showTransfer(progressLine(p), p.total != 0 && p.fraction() < 1);
                return;
            } else if constexpr (std::is_same_v<T, E::FileReceived>) {
                showTransfer("Saved " + e.file.filename().string() + " in Downloads", false);
                if (env_.reveal) env_.reveal(e.file);
                return;
            } else if constexpr (std::is_same_v<T, E::FileDelivered>) {
                showTransfer("\u2713 " + e.name + " delivered", false);
                return;
            } else if constexpr (std::is_same_v<T, E::FileFailed>) {
                showTransfer("\u26a0\ufe0e " + e.message, false);
                return;
            } else if constexpr (std::is_same_v<T, E::PinRequired>) {
                // An empty string means a prompt without a problem to show; no value means no
                // prompt.
                pinPrompt_ = e.problem.value_or("");
            } else if constexpr (std::is_same_v<T, E::PinLocked>) {
                pinPrompt_.reset();
                // Set before stop(), whose notification then already carries the reason.
                status_ = "too many wrong PINs: try again in " + std::to_string(e.minutes) + " min";
                stop();
            } else if constexpr (std::is_same_v<T, E::TakenOver>) {
                // Also holds back copied files until Resumed clears it.
                pausedBy_ = e.by;
                setActivity(SessionActivity{e.by});
            } else if constexpr (std::is_same_v<T, E::ClipboardFiles>) {
                if (!shareClipboard_ || !clipboard_) return;
                clipboard_->applyFiles(e.files);
                showTransfer("\u2713 " + whatOf(e.files) + " copied: paste in the file manager", false);
                return;
            } else if constexpr (std::is_same_v<T, E::ClipboardFilesIncoming>) {
                // With sharing off the batch is not put on the clipboard, so no line announces it.
                if (!shareClipboard_) return;
                std::string what = e.count == 1 ? "1 file" : std::to_string(e.count) + " files";
                // Sticky, since the copy may outlast the delay; the line for the finished batch
                // replaces it.
                showTransfer("Copying " + what + " from " + hostName + "\u2026", true);
                return;
            } else if constexpr (std::is_same_v<T, E::AddedDevicesNotice>) {
                addedBanner_ = AddedDevices::banner(hostName, e.entries);
            } else if constexpr (std::is_same_v<T, E::Secure>) {
                secure_ = true;
                status_ = "end-to-end encrypted";
                // A new connection: its rate counts only its own frames, over a whole second.
                frames_ = 0;
                // An empty timer_ means the tick is not armed, so only a running one is restarted.
                if (timer_) {
                    timer_();
                    scheduleTick();
                }
            } else if constexpr (std::is_same_v<T, E::PinAccepted>) {
                pinPrompt_.reset();
                if (host_ && env_.confirmEmailPIN) env_.confirmEmailPIN(host_->hostFingerprint);
            } else if constexpr (std::is_same_v<T, E::PinNotEntered>) {
                pinPrompt_.reset();
                // Stays set after stop() and is cleared by the next start().
                pinNotEntered_ = true;
                stop();
            } else if constexpr (std::is_same_v<T, E::Resumed>) {
                pausedBy_.reset();
                setActivity(SessionActivity{});
            }
            changed();
        },
        event);
}

}  // namespace kelpo::viewer
