/*
 * Pauses on a condition variable that nothing notifies, so only the timeout or a stop request ends
 * the wait.
 */
#include "core/account/AccountWaits.hpp"

#include <condition_variable>
#include <mutex>

#include "core/platform/Socket.hpp"

namespace kelpo {

void throwCancelled() { throw net::NetworkError(net::NetworkError::Kind::cancelled, "the request was cancelled"); }

void pause(std::chrono::milliseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    // Checked after the wait however it ended, so an already stopped token throws even for a zero
    // duration.
    if (stop.stop_requested()) throwCancelled();
}

}  // namespace kelpo
