#pragma once
// One connection attempt of a viewer session: shared by the session's own source files only.

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/connection/Protocol.hpp"
#include "core/session/ViewerSession.hpp"

namespace kelpo {

// The time of the last outer frame of one attempt, shared by its receive loop and its watchdog.
struct LockedDate {
    std::mutex lock;
    std::chrono::steady_clock::time_point date = std::chrono::steady_clock::now();

    void touch() {
        std::lock_guard guard(lock);
        date = std::chrono::steady_clock::now();
    }
    std::chrono::steady_clock::duration elapsed() {
        std::lock_guard guard(lock);
        return std::chrono::steady_clock::now() - date;
    }
};

// Everything that belongs to one connection attempt. Destroying it stops and joins its threads: the
// direct-path probe and punches (a stop ends their waits at once and leaves the session's path open),
// then the watchdog.
struct ViewerSession::Attempt {
    std::shared_ptr<SecureChannel> channel;
    std::shared_ptr<FileTransfer> files;
    std::shared_ptr<LockedDate> lastFrame = std::make_shared<LockedDate>();
    Deframer inner;
    std::jthread watchdog;
    std::vector<std::jthread> probes;
};

}  // namespace kelpo
