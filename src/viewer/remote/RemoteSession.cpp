/*
 * Builds the factory that turns a RemoteSessionSetup into a core session wrapped in a LiveSession;
 * each call moves the setup's parts into a new session.
 */
#include "viewer/remote/RemoteSession.hpp"

namespace kelpo::viewer {

SessionFactory viewerSessions(MainExecutor main, ViewerSessionOptions options) {
    return [main = std::move(main), options](RemoteSessionSetup setup) -> std::shared_ptr<RemoteSession> {
        auto session = ViewerSession::create(std::move(setup.host), std::move(setup.identity), std::move(setup.downloads),
                                             std::move(setup.clipboardRoot), main, std::move(setup.onEvent), options);
        // Set before the session is handed out, so the handler is in place before start().
        session->setAudioHandler(std::move(setup.onAudio));
        return std::make_shared<LiveSession>(std::move(session));
    };
}

}  // namespace kelpo::viewer
