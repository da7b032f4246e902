#pragma once
// The program's main-thread executor: work posted from any thread runs later on Qt's event loop.

#include "core/platform/MainExecutor.hpp"

namespace kelpo::viewer {

/// An executor that queues work to the thread of the running QApplication. Safe from any thread; the
/// work never runs inline, and work posted after the application has gone is dropped.
MainExecutor qtMainExecutor();

}  // namespace kelpo::viewer
