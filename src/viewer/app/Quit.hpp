#pragma once
// The program's last step once its event loop has ended and the quit's bounded wait for threads is over.

namespace kelpo::viewer {

/// Returns `status` for main to return when every awaited thread has ended (`threadsEnded`). Otherwise
/// flushes standard output and ends the process at once with `status`: no exit handler and no static
/// destructor may run beside a thread that still uses what they free. The log needs no flush (it
/// writes each line straight to its descriptors).
int finishQuit(bool threadsEnded, int status);

}  // namespace kelpo::viewer
