#pragma once
// What the remote window drives of its session with one host: the core's ViewerSession in the program,
// a scripted double in tests.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/platform/MainExecutor.hpp"
#include "core/session/ViewerSession.hpp"

namespace kelpo::viewer {

class RemoteSession {
public:
    virtual ~RemoteSession() = default;
    virtual void start() = 0;
    /// Returns at once; no event is delivered after it returns.
    virtual void stop() = 0;
    /// The file channel of the current connection, or null while none is set up.
    virtual std::shared_ptr<FileTransfer> files() const = 0;
    virtual void send(const InputEvent& event) = 0;
    virtual void sendClipboard(const std::string& text) = 0;
    virtual void setAudio(bool on) = 0;
    virtual void claim() = 0;
    virtual void sendPIN(const std::string& pin) = 0;
};

/// What a new session is made of.
struct RemoteSessionSetup {
    KnownHost host;
    std::shared_ptr<const DeviceIdentity> identity;
    std::filesystem::path downloads;
    std::filesystem::path clipboardRoot;
    /// Called on the main thread with each event.
    std::function<void(const ViewerSession::Event&)> onEvent;
    /// Called on the session's own thread with each Opus packet.
    std::function<void(const Bytes&)> onAudio;
};

using SessionFactory = std::function<std::shared_ptr<RemoteSession>(RemoteSessionSetup)>;

/// A RemoteSession of the core's ViewerSession; stops it when destroyed.
class LiveSession final : public RemoteSession {
public:
    explicit LiveSession(std::shared_ptr<ViewerSession> session) : session_(std::move(session)) {}
    ~LiveSession() override { session_->stop(); }

    void start() override { session_->start(); }
    void stop() override { session_->stop(); }
    std::shared_ptr<FileTransfer> files() const override { return session_->files(); }
    void send(const InputEvent& event) override { session_->send(event); }
    void sendClipboard(const std::string& text) override { session_->sendClipboard(text); }
    void setAudio(bool on) override { session_->setAudio(on); }
    void claim() override { session_->claim(); }
    void sendPIN(const std::string& pin) override { session_->sendPIN(pin); }
    /// The session itself; its loop thread may hold it a little longer after stop().
    std::weak_ptr<ViewerSession> viewerSession() const { return session_; }

private:
    std::shared_ptr<ViewerSession> session_;
};

/// Sessions of the core's ViewerSession, delivering their events through `main`.
SessionFactory viewerSessions(MainExecutor main, ViewerSessionOptions options = {});

}  // namespace kelpo::viewer
