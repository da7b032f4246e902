/*
 * Asks the kernel for the credentials recorded with the connection and passes on the user id from
 * a complete answer.
 */
#include "core/platform/PeerCredentials.hpp"

#include <sys/socket.h>

namespace kelpo {

std::optional<uid_t> peerUserId(int descriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

}  // namespace kelpo
