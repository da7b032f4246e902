#include "viewer/remote/RemoteSession.hpp"

namespace kelpo::viewer {
namespace {

class ViewerSessionAdapter final : public RemoteSession {
public:
    explicit ViewerSessionAdapter(std::shared_ptr<ViewerSession> session) : session_(std::move(session)) {}
    ~ViewerSessionAdapter() override { session_->stop(); }

    void start() override { session_->start(); }
    void stop() override { session_->stop(); }
    std::shared_ptr<FileTransfer> files() const override { return session_->files(); }
    void send(const InputEvent& event) override { session_->send(event); }
    void sendClipboard(const std::string& text) override { session_->sendClipboard(text); }
    void setAudio(bool on) override { session_->setAudio(on); }
    void claim() override { session_->claim(); }
    void sendPIN(const std::string& pin) override { session_->sendPIN(pin); }

private:
    std::shared_ptr<ViewerSession> session_;
};

}  // namespace

SessionFactory viewerSessions(MainExecutor main, ViewerSessionOptions options) {
    return [main = std::move(main), options](RemoteSessionSetup setup) -> std::shared_ptr<RemoteSession> {
        auto session = ViewerSession::create(std::move(setup.host), std::move(setup.identity), std::move(setup.downloads),
                                             std::move(setup.clipboardRoot), main, std::move(setup.onEvent), options);
        session->setAudioHandler(std::move(setup.onAudio));
        return std::make_shared<ViewerSessionAdapter>(std::move(session));
    };
}

}  // namespace kelpo::viewer
