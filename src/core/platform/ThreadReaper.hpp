#pragma once
// Threads that outlive the call that starts them (a session's loop, an abandoned name lookup), owned
// instead of detached: each one is joined on the reaper's own thread once its work has returned, so no
// caller, the main thread least of all, waits for it. The program's quit waits for all of them with a
// bounded wait, so none is still inside OpenSSL or the resolver while exit handlers run.
//
// The reaper lives as long as the process and is never destroyed: a thread still running when the
// quit's wait runs out ends with the process instead of making exit wait for it or terminate.

#include <chrono>
#include <functional>

namespace kelpo::ThreadReaper {

/// Runs `work` on a new thread and joins that thread once `work` has returned. Returns at once; `work`
/// must not throw. Any thread.
void start(std::function<void()> work);

/// Waits until every thread started so far has ended and been joined, or until `limit` has passed.
/// True when none is left. Any thread but one started here.
bool waitForAll(std::chrono::steady_clock::duration limit);

}  // namespace kelpo::ThreadReaper
