#include "viewer/app/Quit.hpp"

#include <unistd.h>

#include <cstdio>

namespace kelpo::viewer {

int finishQuit(bool threadsEnded, int status) {
    if (threadsEnded) return status;
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace kelpo::viewer
