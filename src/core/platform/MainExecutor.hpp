#pragma once
// The main-thread executor: models and session events run on the main thread only. Work started on
// worker threads hands its results back through it. The program posts to Qt's event loop; tests use
// a queue that the test thread pumps (tests/support/ManualExecutor.hpp).

#include <functional>

namespace kelpo {

/// Runs the given work later on the main thread. Safe to call from any thread; never runs the work inline.
using MainExecutor = std::function<void(std::function<void()>)>;

}  // namespace kelpo
