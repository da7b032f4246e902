#pragma once
// What the application calls to build the window of one host: the only place that names the remote
// window's class.

#include <memory>

#include "core/platform/Bytes.hpp"

class QWidget;

namespace kelpo::viewer {

class ViewerModel;

struct RemoteWindowSetup {
    /// The host the window shows.
    Bytes fingerprint;
    /// The process-wide "--view-only": the window starts with its Control switch off.
    bool startViewOnly = false;
    std::shared_ptr<ViewerModel> model;
};

/// Heap arenas of the program (set first thing in main): with one per thread, the threads of every
/// window's session would each keep the pages of the pictures they once held.
constexpr int heapArenas = 4;

/// A new top-level window for the host, not yet shown, deleted when closed. The application keeps at
/// most one per fingerprint.
QWidget* makeRemoteWindow(const RemoteWindowSetup& setup);

/// Turns off the Control switch of a window makeRemoteWindow made (what it holds down on the host is
/// released, as when the switch goes off); it never turns it on.
void turnControlOff(QWidget* window);

}  // namespace kelpo::viewer
