#pragma once
// Threads that outlive the call that starts them (a session's loop, an abandoned name lookup), owned
// instead of detached: each one is joined on the reaper's own thread once its work has returned, so no
// caller, the main thread least of all, waits for it. The program's quit waits for them with a bounded
// wait, so none is still inside OpenSSL or the resolver while exit handlers run.
//
// The reaper lives as long as the process and is never destroyed: a thread still running when the
// quit's wait runs out ends with the process instead of making exit wait for it or terminate.

#include <chrono>
#include <functional>
#include <thread>

namespace kelpo::ThreadReaper {

/// Runs `work` on a new thread and joins that thread once `work` has returned. Returns at once; `work`
/// must not throw. Throws std::system_error when the thread cannot be created (nothing is kept then).
/// Any thread.
void start(std::function<void()> work);

/// As start(), for work whose caller may stop waiting for it (a name lookup): waitForAll does not wait
/// for such a thread, though it counts it as left while it runs.
void startUnawaited(std::function<void()> work);

/// Takes `thread`, whose work is ending, and joins it once it has ended; waitForAll waits for it until
/// then. For a worker whose owner is destroyed on that worker; called from `thread` itself.
void adopt(std::jthread thread);

/// Waits until every thread started with start() or adopted has ended and been joined, or until `limit`
/// has passed. True when no thread at all is left, unawaited ones included. Any thread but one started
/// here.
bool waitForAll(std::chrono::steady_clock::duration limit);

namespace testing {
/// Called in start() just before the thread is created; a hook that throws stands for a failed creation.
/// Empty to remove.
void setStartHook(std::function<void()> hook);
/// Called on the reaper's thread right after it has joined a thread, with that thread's id. Empty to remove.
/// Returns once a call of the hook it replaces has returned; the replaced hook is not called again.
/// Not from within the hook.
void setJoinedHook(std::function<void(std::thread::id)> hook);
}  // namespace testing

}  // namespace kelpo::ThreadReaper
