/*
 * Runs a thread that sleeps until the limit passes or a stop is requested, and closes the
 * connection only in the first case.
 */
#include "core/connection/ConnectionWatchdog.hpp"

#include <condition_variable>
#include <mutex>

namespace kelpo {

std::jthread closeAfter(std::shared_ptr<FramedConnection> connection, std::chrono::steady_clock::duration limit) {
    return std::jthread([connection = std::move(connection), limit](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // The predicate stays false so that a spurious wake-up cannot end the wait early.
        wake.wait_for(lock, stop, limit, [] { return false; });
        if (!stop.stop_requested()) connection->close();
    });
}

}  // namespace kelpo
