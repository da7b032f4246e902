#pragma once
// The model of one remote window: owns the live session with one host and turns what it reports into
// the texts, flags and panels the window shows (status line, transfer line, PIN prompt, take-over and
// PIN-not-entered panels, added-devices banner), with the Control, Clipboard and Sound switches, file
// uploads and the clipboard watcher. Plain C++, main thread only; views subscribe to its changes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/media/AudioPlayer.hpp"
#include "core/platform/MainExecutor.hpp"
#include "core/session/ViewerSession.hpp"
#include "viewer/remote/ClipboardSync.hpp"
#include "viewer/remote/RemoteSession.hpp"
#include "viewer/remote/Schedule.hpp"
#include "viewer/remote/Tasks.hpp"
#include "viewer/remote/VideoDisplay.hpp"

namespace kelpo::viewer {

/// A window's entry in the app-wide registry of open sessions: active, or paused by someone.
struct SessionActivity {
    std::optional<std::string> pausedBy;
    bool operator==(const SessionActivity&) const = default;
};

class RemoteController : public std::enable_shared_from_this<RemoteController> {
public:
    /// What the controller needs from the program; tests pass doubles.
    struct Environment {
        MainExecutor main;
        Schedule schedule;
        SessionFactory makeSession;
        /// The clipboard the watcher of each session uses.
        std::shared_ptr<Pasteboard> pasteboard;
        /// Where the host's sound goes.
        AudioOutput audioOutput;
        /// The stored "sound" setting when it is a Boolean.
        std::function<std::optional<bool>()> readSound;
        std::function<void(bool)> storeSound;
        /// Sets (a value) or removes (nothing) this host's entry in the registry of open sessions.
        std::function<void(const Bytes& fingerprint, std::optional<SessionActivity>)> setSessionActivity;
        /// The first connection PIN of the host was accepted.
        std::function<void(const Bytes& fingerprint)> confirmEmailPIN;
        /// Shows a received file in the file manager.
        std::function<void(const std::filesystem::path&)> reveal;
        /// Lets the user choose files to send (an empty list when cancelled).
        std::function<std::vector<std::filesystem::path>()> chooseFiles;
        std::function<std::filesystem::path()> downloads;
        std::function<std::filesystem::path()> clipboardFolder;
    };

    static constexpr std::chrono::milliseconds statusTick{1000};
    static constexpr std::chrono::milliseconds transferClearDelay{4000};

    static std::shared_ptr<RemoteController> create(Environment environment);
    /// Releases what it holds; neither stops a running session nor touches the registry (the window
    /// calls stop() first).
    ~RemoteController();
    RemoteController(const RemoteController&) = delete;
    RemoteController& operator=(const RemoteController&) = delete;

    // Observable state.
    const std::string& status() const { return status_; }
    bool control() const { return control_; }
    bool shareClipboard() const { return shareClipboard_; }
    const std::optional<std::string>& transfer() const { return transfer_; }
    const std::optional<std::string>& pinPrompt() const { return pinPrompt_; }
    const std::optional<std::string>& pausedBy() const { return pausedBy_; }
    const std::optional<std::string>& addedBanner() const { return addedBanner_; }
    bool pinNotEntered() const { return pinNotEntered_; }
    bool sound() const { return sound_; }

    /// Switching it off first releases every key and button held down on the host.
    void setControl(bool on);
    void setShareClipboard(bool on);
    /// Stores the setting, tells the session, and stops the player when off.
    void setSound(bool on);
    void setStatus(std::string text);
    void setPinPrompt(std::optional<std::string> prompt);
    void dismissAddedBanner();

    /// Calls `observer` after every change of the observable state; returns a token for unobserve().
    int observe(std::function<void()> observer);
    void unobserve(int token);

    /// The window's video view (held weakly); its input hook is installed by each later start().
    void setVideoView(std::weak_ptr<VideoDisplay> view) { videoView_ = std::move(view); }

    /// Starts one session with the host; nothing while one exists.
    void start(const KnownHost& host, std::shared_ptr<const DeviceIdentity> identity);
    /// Ends the session: releases every key and button held down on the host first, then the registry
    /// entry, player, clipboard watcher, session and status timer.
    void stop();
    /// The identity could not be loaded: shown on the status line in place of "connecting…".
    void identityFailed(const std::string& reason);

    /// The running session, or null.
    std::shared_ptr<RemoteSession> session() const { return session_; }
    /// The host of the last start.
    const std::optional<KnownHost>& host() const { return host_; }

    /// Shows a transfer line; one that is not sticky is cleared after 4 s.
    void showTransfer(std::string text, bool sticky);
    /// Keeps the transfer line until the next one (the files browser's download request).
    void cancelTransferClear();
    /// Sends one local file; returns at once. `droppedAt` is the point in the picture, 0 to 1 each way.
    void upload(const std::filesystem::path& file, std::optional<std::pair<double, double>> droppedAt);
    /// Lets the user choose files and uploads each, without a drop point.
    void chooseAndUpload();
    /// A point of the screen view (origin top left) in the video picture, or nothing outside it.
    std::optional<std::pair<double, double>> normalized(double x, double y, double width, double height) const;

    /// One session event (the session delivers them on the main thread).
    void handle(const ViewerSession::Event& event);
    /// The once-a-second status line (the status timer calls it).
    void tick();

    /// Blocking work (uploads, clipboard batches, listings) on threads the controller owns.
    Tasks& tasks() { return tasks_; }
    const MainExecutor& mainExecutor() const { return env_.main; }
    /// Runs `work` with its result later on the main thread, while the controller lives.
    void onMain(std::function<void(RemoteController&)> work);

private:
    explicit RemoteController(Environment environment);
    void changed();
    void scheduleTick();
    void sendClipboardText(const std::string& text);
    void sendClipboardFiles(const std::vector<std::filesystem::path>& files);
    void setActivity(std::optional<SessionActivity> activity);

    Environment env_;

    std::string status_ = "connecting\u2026";
    bool control_ = true;
    bool shareClipboard_ = true;
    std::optional<std::string> transfer_;
    std::optional<std::string> pinPrompt_;
    std::optional<std::string> pausedBy_;
    std::optional<std::string> addedBanner_;
    bool pinNotEntered_ = false;
    bool sound_ = true;

    std::shared_ptr<AudioPlayer> audio_;
    CancelWork transferClear_;
    std::weak_ptr<VideoDisplay> videoView_;
    std::shared_ptr<ClipboardSync> clipboard_;
    std::shared_ptr<RemoteSession> session_;
    CancelWork timer_;
    int64_t frames_ = 0;
    bool secure_ = false;
    bool locked_ = false;
    std::string path_;
    std::optional<Bytes> fingerprint_;
    std::optional<KnownHost> host_;

    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
    Tasks tasks_;  // last: its threads are joined before anything they may touch goes
};

}  // namespace kelpo::viewer
