#pragma once
// The heap's hold on memory that the program has freed. With glibc, every thread that allocates may get
// an arena of its own, and pages freed inside an arena stay with the process until trimmed; short-lived
// threads that move large buffers (decoded pictures) would otherwise leave their peak behind them.

namespace kelpo::memory {

/// Caps the number of heap arenas at `count` for threads started from now on (glibc; nothing
/// elsewhere). Call early in main, before the program starts its threads.
void limitArenas(int count);

/// Gives the free pages of every arena back to the system (glibc's malloc_trim; nothing elsewhere).
/// Walks the whole heap: call it after large buffers were freed, not per allocation. Any thread.
void releaseFreed();

}  // namespace kelpo::memory
