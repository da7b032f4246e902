#pragma once
// Delayed work on the main thread, as the remote window's models use it (status tick, transfer-line
// clear, clipboard poll). The program schedules on Qt's event loop (qtSchedule); tests advance a
// clock of their own.

#include <chrono>
#include <functional>

namespace kelpo::viewer {

/// Cancels scheduled work that has not run yet; calling it again, or after the work ran, does nothing.
using CancelWork = std::function<void()>;
/// Runs `work` once on the main thread after `delay`. Main thread only.
using Schedule = std::function<CancelWork(std::chrono::milliseconds delay, std::function<void()> work)>;

/// Schedules on the running QApplication's event loop with single-shot timers.
Schedule qtSchedule();

}  // namespace kelpo::viewer
