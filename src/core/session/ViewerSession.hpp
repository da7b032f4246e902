#pragma once
// The viewer's self-retrying session with one paired host: relay login as a viewer, the wait for the
// host, the end-to-end handshake, the first records, the file channel, sealed records until the link
// ends, a dead-link watchdog, and a retry after 3 s unless the host paused it, the device is no longer
// authorized or a PIN prompt was left unanswered. It reports to its window only through events
// delivered on the main thread; the window drives it through start(), stop() and the sending calls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/connection/DirectPath.hpp"
#include "core/connection/Messages.hpp"
#include "core/connection/Relay.hpp"
#include "core/platform/MainExecutor.hpp"
#include "core/platform/SerialQueue.hpp"
#include "core/files/FileTransfer.hpp"
#include "core/media/VideoSamples.hpp"
#include "core/trust/AddedDevices.hpp"
#include "core/trust/KnownHost.hpp"

namespace kelpo {

class DeviceIdentity;
class FramedConnection;
class SecureChannel;

/// The twenty events a session reports to its window.
namespace SessionEvent {
struct Status { std::string text; };
struct VideoSize { double width = 0, height = 0; };
struct Frame { VideoSample sample; };
struct HostStatusChanged { HostStatus status; };
struct Clipboard { std::string text; };
struct Direct { std::optional<DirectPath::Candidate> candidate; };
struct FileProgress { FileTransfer::Progress progress; };
struct FileReceived { std::filesystem::path file; };
struct FileDelivered { std::string name; };
struct FileFailed { std::string message; };
struct PinRequired { std::optional<std::string> problem; };
struct PinLocked { int64_t minutes = 0; };
struct TakenOver { std::string by; };
struct ClipboardFiles { std::vector<std::filesystem::path> files; };
struct ClipboardFilesIncoming { int64_t count = 0; };
struct AddedDevicesNotice { std::vector<AddedDevices::Entry> entries; };
struct Secure {};
struct PinAccepted {};
struct PinNotEntered {};
struct Resumed {};
}  // namespace SessionEvent

/// Durations and hooks of a session; the defaults are the product's values, tests shorten them.
struct ViewerSessionOptions {
    std::chrono::steady_clock::duration retryDelay = std::chrono::seconds(3);
    std::chrono::steady_clock::duration watchdogTick = std::chrono::seconds(5);
    std::chrono::steady_clock::duration deadLink = std::chrono::seconds(30);
    std::chrono::steady_clock::duration pinWait = std::chrono::seconds(150);
    std::chrono::steady_clock::duration punchTimeout = std::chrono::seconds(6);
    /// Limits of the relay login.
    RelayLimits relayLimits{};
    /// The wait for each handshake message from the host.
    std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(15);
    /// Settings of the direct-path probe (address source, reflexive port...).
    DirectPathOptions directPath{};
    /// Whether to probe a direct path after each handshake.
    bool probeDirectPath = true;
    /// Test seam: called on the loop thread once an attempt has ended, before its teardown, with the
    /// attempt's connection (none when it was never stored).
    std::function<void(std::weak_ptr<FramedConnection>)> beforeTeardown;
};

class ViewerSession : public std::enable_shared_from_this<ViewerSession> {
public:
    using Event = std::variant<SessionEvent::Status, SessionEvent::VideoSize, SessionEvent::Frame,
                               SessionEvent::HostStatusChanged, SessionEvent::Clipboard, SessionEvent::Direct,
                               SessionEvent::FileProgress, SessionEvent::FileReceived, SessionEvent::FileDelivered,
                               SessionEvent::FileFailed, SessionEvent::PinRequired, SessionEvent::PinLocked,
                               SessionEvent::TakenOver, SessionEvent::ClipboardFiles,
                               SessionEvent::ClipboardFilesIncoming, SessionEvent::AddedDevicesNotice,
                               SessionEvent::Secure, SessionEvent::PinAccepted, SessionEvent::PinNotEntered,
                               SessionEvent::Resumed>;

    /// What the loop does after an attempt ends with an error.
    enum class AfterSession { retry, stop, revoked, pinNotEntered };

    static constexpr double deadLinkSeconds = 30.0;
    static constexpr double pinWaitSeconds = 150.0;

    /// A session for `host`. `onEvent` is called on the main thread only, through `main`.
    static std::shared_ptr<ViewerSession> create(KnownHost host, std::shared_ptr<const DeviceIdentity> identity,
                                                 std::filesystem::path downloads,
                                                 std::optional<std::filesystem::path> clipboardRoot,
                                                 MainExecutor main, std::function<void(const Event&)> onEvent,
                                                 ViewerSessionOptions options = {});
    ~ViewerSession();
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    /// Starts the loop on its own thread. Once per session, after the audio handler is set. Main thread.
    void start();
    /// For the program's quit: stops every session whose loop was started, then waits up to `limit`
    /// for their threads and every other thread the thread reaper awaits. True when no thread of the
    /// reaper is left (name lookups nobody waits for included). Main thread.
    static bool stopAllAndWait(std::chrono::steady_clock::duration limit);
    /// Cancels the loop and the current connection, closes the direct path. Returns at once (never
    /// joins; it waits only for an audio handler call already running); no event reaches the window and
    /// no handler is called after it returns. What was sent before it still goes out: the connection
    /// closes once it has written that (0.5 s at most); nothing sent after it does. Main thread; a
    /// second call does nothing.
    void stop();

    /// The file channel of the current connection, or null while none is set up. Any thread.
    std::shared_ptr<FileTransfer> files() const;
    /// Called with each Opus packet on the session's loop thread, never after stop() has returned. Set
    /// before start(); the handler must not call stop() nor wait for the main thread (stop() waits for it).
    void setAudioHandler(std::function<void(const Bytes&)> handler) { audioHandler_ = std::move(handler); }

    // Sending: none waits for the network; a message is dropped while no connection and channel exist.
    /// Input event (types 10 to 14). Any thread.
    void send(const InputEvent& event);
    /// Clipboard text (type 40); nothing for empty text or more than 1,048,576 bytes. Any thread.
    void sendClipboard(const std::string& text);
    /// Audio on or off (type 82); remembered for the next connections. Any thread.
    void setAudio(bool on);
    /// Asks to become the active viewer again (type 32). Any thread.
    void claim();
    /// The connection PIN (type 71); ends the PIN wait at once. Any thread.
    void sendPIN(const std::string& pin);

    /// The decision after an attempt ended with `error`; first match: stopRetrying, pinWaiting, a relay
    /// refusal "not authorized" exactly, else retry.
    static AfterSession afterSession(const std::exception& error, bool stopRetrying, bool pinWaiting);
    /// The dead-link limit in seconds.
    static double deadLinkLimit(bool pinWaiting) { return pinWaiting ? pinWaitSeconds : deadLinkSeconds; }

    struct Private {
        explicit Private() = default;
    };
    ViewerSession(Private, KnownHost host, std::shared_ptr<const DeviceIdentity> identity,
                  std::filesystem::path downloads, std::optional<std::filesystem::path> clipboardRoot,
                  MainExecutor main, std::function<void(const Event&)> onEvent, ViewerSessionOptions options);

private:
    struct Attempt;
    static std::vector<std::weak_ptr<ViewerSession>>& started();

    // Lifecycle (ViewerSession.cpp)
    void run(std::stop_token stop);
    void runAttempt(std::stop_token stop, Attempt& attempt);
    /// The teardown after an attempt, on the loop thread: takes the connection, its channel and the file
    /// channel out of the session and closes them outside the lock. A cancelled file channel reports
    /// "disconnected". The direct path stays until the next handshake or stop(). After stop() it first
    /// waits for the send queue, where stop() lets the connection write what was sent before it.
    void dropConnection();
    /// Delivers an event on the main thread and waits until it has been delivered or the loop stops.
    void emit(Event event, std::stop_token stop);
    /// Delivers an event on the main thread without waiting (file-channel and probe reports).
    void post(Event event);
    std::shared_ptr<FileTransfer> makeFileChannel(const std::shared_ptr<FramedConnection>& connection,
                                                  const std::shared_ptr<SecureChannel>& channel);

    // Message handling (ViewerSessionHandling.cpp)
    void handle(Attempt& attempt, uint8_t type, ByteView payload, std::stop_token stop);
    void handlePINResult(ByteView payload, std::stop_token stop);

    // Sending and the direct-path probe (ViewerSessionSending.cpp)
    /// Seals and queues on the send worker. With `attempt` set, the message belongs to that attempt's
    /// channel and is dropped once another channel (or none) is current.
    void sendInner(Bytes message, std::shared_ptr<SecureChannel> attempt = nullptr);
    /// The probe and punches run on threads of the attempt, which stops and joins them when it ends; the
    /// stop ends their waits without closing the stored path, which stays until the next handshake or stop().
    void startDirectProbe(Attempt& attempt, const std::string& relayHost);
    void peerCandidates(Attempt& attempt, ByteView payload);
    void punch(const std::shared_ptr<DirectPath>& path, const Bytes& payload,
               const std::shared_ptr<SecureChannel>& attempt, std::stop_token stop);
    /// Whether `attempt` is the current channel and the session is not stopping. Needs lock_.
    bool isCurrent(const std::shared_ptr<SecureChannel>& attempt) const;

    const KnownHost host_;
    const std::shared_ptr<const DeviceIdentity> identity_;
    const std::filesystem::path downloads_;
    const std::optional<std::filesystem::path> clipboardRoot_;
    const MainExecutor main_;
    const std::function<void(const Event&)> onEvent_;
    const ViewerSessionOptions options_;
    std::function<void(const Bytes&)> audioHandler_;
    /// Held around each audio handler call and by stop() while it marks the session stopped.
    std::mutex handlerLock_;

    SerialQueue sendQueue_{"kelpo.viewer.input"};
    /// Bytes handed to sendInner and not yet queued on the connection (part of the file channel's backlog).
    std::shared_ptr<std::atomic<int64_t>> unsealedBytes_ = std::make_shared<std::atomic<int64_t>>(0);
    std::stop_source stopSource_;
    /// Set on the main thread by stop(); checked there before each delivery.
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    bool started_ = false;  // main thread

    mutable std::mutex lock_;
    std::shared_ptr<FileTransfer> files_;
    std::shared_ptr<FramedConnection> connection_;
    std::shared_ptr<SecureChannel> channel_;
    std::shared_ptr<DirectPath> direct_;
    std::optional<Bytes> pendingPeerCandidates_;
    bool peerCandidatesTaken_ = false;
    bool stopRetrying_ = false;
    bool pinWaiting_ = false;
    bool audioOn_ = false;

    /// The last video format; loop thread only, kept across connections.
    std::shared_ptr<const VideoFormat> format_;
};

}  // namespace kelpo
