/*
 * Turns posted work into queued calls on the application object, so it runs in that object's
 * thread from the event loop.
 */
#include "viewer/common/QtMainExecutor.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

namespace kelpo::viewer {

MainExecutor qtMainExecutor() {
    return [](std::function<void()> work) {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return;
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    };
}

}  // namespace kelpo::viewer
