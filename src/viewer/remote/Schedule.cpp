/*
 * Each scheduled call gets its own parentless one-shot QTimer, which deletes itself after firing
 * or when cancelled.
 */
#include "viewer/remote/Schedule.hpp"

#include <QPointer>
#include <QTimer>

namespace kelpo::viewer {

Schedule qtSchedule() {
    return [](std::chrono::milliseconds delay, std::function<void()> work) -> CancelWork {
        auto* timer = new QTimer();
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, work = std::move(work)] {
            timer->deleteLater();
            work();
        });
        timer->start(delay);
        QPointer<QTimer> guard(timer);
        return [guard] {
            // A fired timer is already inactive while its deferred deletion is pending; after that
            // the guard is null.
            if (guard && guard->isActive()) {
                guard->stop();
                guard->deleteLater();
            }
        };
    };
}

}  // namespace kelpo::viewer
