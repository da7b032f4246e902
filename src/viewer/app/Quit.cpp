#include "viewer/app/Quit.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/session/ViewerSession.hpp"

namespace kelpo::viewer {

bool endWindowsAndWait(const std::function<void()>& endWindows, std::chrono::steady_clock::duration limit) {
    endWindows();
    return ViewerSession::stopAllAndWait(limit);
}

int finishQuit(bool threadsEnded, int status) {
    if (threadsEnded) return status;
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace kelpo::viewer
