#pragma once
// The program's last steps once its event loop has ended: the bounded wait for threads, then the end.

#include <chrono>
#include <functional>

namespace kelpo::viewer {

/// The quit's bounded wait, once the event loop has ended: runs `endWindows` first (a host window's end
/// stops its session and releases its sound output, whose sink thread then ends on the thread reaper),
/// then stops every session and waits for the thread reaper's threads for at most `limit`. True when
/// every awaited thread has ended.
bool endWindowsAndWait(const std::function<void()>& endWindows, std::chrono::steady_clock::duration limit);

/// Returns `status` for main to return when every awaited thread has ended (`threadsEnded`). Otherwise
/// flushes standard output and ends the process at once with `status`: no exit handler and no static
/// destructor may run beside a thread that still uses what they free. The log needs no flush (it
/// writes each line straight to its descriptors).
int finishQuit(bool threadsEnded, int status);

}  // namespace kelpo::viewer
