#pragma once
// Who is at the other end of a connected local (Unix domain) socket.

#include <optional>

#include <sys/types.h>

namespace kelpo {

/// The user id of the process that connected the local socket `descriptor` (SO_PEERCRED); nothing when
/// the system cannot tell. Safe from any thread.
std::optional<uid_t> peerUserId(int descriptor);

}  // namespace kelpo
