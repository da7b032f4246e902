#pragma once
// The waits of the access flows: a pause that a stop request ends at once, and the error a stopped
// flow ends with (the same as a cancelled call of the client).

#include <chrono>
#include <stop_token>

namespace kelpo {

/// Throws net::NetworkError (cancelled), "the request was cancelled".
[[noreturn]] void throwCancelled();
/// Waits `duration` on the steady clock; throws as throwCancelled when `stop` is requested first.
void pause(std::chrono::milliseconds duration, std::stop_token stop);

}  // namespace kelpo
