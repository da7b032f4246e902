/*
 * Builds the window of one host and wires it to the shared model through callbacks. The callbacks
 * hold the model weakly, so an open window does not keep it alive, and each call first checks that
 * the model still exists. In the other direction the model notifies the window through an
 * observer, which is removed when the window is destroyed.
 */
#include "viewer/app/RemoteWindowFactory.hpp"

#include <QPointer>
#include <QTimer>

#include "core/platform/Memory.hpp"
#include "viewer/common/ViewerModel.hpp"
#include "viewer/remote/RemoteWindow.hpp"

namespace kelpo::viewer {

QWidget* makeRemoteWindow(const RemoteWindowSetup& setup) {
    std::weak_ptr<ViewerModel> weak = setup.model;
    RemoteWindow::Model model{
        .host = [weak](const Bytes& fingerprint) -> std::optional<KnownHost> {
            auto viewer = weak.lock();
            return viewer ? viewer->host(fingerprint) : std::nullopt;
        },
        .identity = [weak]() -> std::shared_ptr<const DeviceIdentity> {
            auto viewer = weak.lock();
            // The other callbacks have a harmless answer when the model is gone; an identity has
            // none, so the caller gets an exception instead of a null pointer.
            if (!viewer) throw std::runtime_error("the viewer is closing");
            return viewer->identity();
        },
        .setSessionActivity =
            [weak](const Bytes& fingerprint, std::optional<SessionActivity> activity) {
                auto viewer = weak.lock();
                if (!viewer) return;
                std::optional<ViewerPresence::Session> session;
                if (activity) {
                    // An activity with pausedBy set becomes a paused session and one without it an
                    // active session; no activity passes an empty session on to the model.
                    session = activity->pausedBy ? ViewerPresence::Session::paused(*activity->pausedBy)
                                                 : ViewerPresence::Session::active();
                }
                viewer->setSession(fingerprint, session);
            },
        .confirmEmailPIN =
            [weak](const Bytes& fingerprint) {
                if (auto viewer = weak.lock()) viewer->confirmEmailPIN(fingerprint);
            },
    };
    auto* window = new RemoteWindow(setup.fingerprint, std::move(model), setup.startViewOnly);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // The closed window's decoder and converter threads have freed their pictures once it is gone:
    // give those pages back, on the next turn of the event loop, when its children are gone too.
    QObject::connect(window, &QObject::destroyed, [] { QTimer::singleShot(0, [] { memory::releaseFreed(); }); });
    if (setup.model) {
        // A forgotten host shows its notice and stops its session.
        QPointer<RemoteWindow> guarded(window);
        // The model can outlive the window, so the observer holds a guarded pointer that turns
        // null with it.
        size_t token = setup.model->observe([guarded] {
            if (guarded) guarded->refresh();
        });
        // By the time destroyed is emitted the RemoteWindow part of the object is already gone, so
        // this uses only the captured token and weak pointer.
        QObject::connect(window, &QObject::destroyed, [weak, token] {
            if (auto viewer = weak.lock()) viewer->unobserve(token);
        });
    }
    return window;
}

void turnControlOff(QWidget* window) {
    if (auto* remote = qobject_cast<RemoteWindow*>(window)) remote->controller()->setControl(false);
}

}  // namespace kelpo::viewer
