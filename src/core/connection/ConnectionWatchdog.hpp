#pragma once
// A watchdog over one conversation: a thread that closes the connection once a time limit has passed.

#include <chrono>
#include <memory>
#include <thread>

#include "core/connection/FramedConnection.hpp"

namespace kelpo {

/// Starts a thread that closes `connection` when `limit` (monotonic clock) has passed, unless it is
/// stopped first (request_stop, or destroying the returned thread, which stops and joins it).
std::jthread closeAfter(std::shared_ptr<FramedConnection> connection, std::chrono::steady_clock::duration limit);

}  // namespace kelpo
