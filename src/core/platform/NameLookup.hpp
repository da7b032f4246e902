#pragma once
// Name lookup that a deadline or a cancel can end: getaddrinfo cannot be interrupted, so it runs on a
// helper thread owned by the thread reaper, and the caller waits for it, its deadline or its cancel.
// An abandoned lookup finishes on its own and frees its result. Address literals skip the helper.
// Internal to the platform layer.

#include <netdb.h>

#include <functional>
#include <memory>
#include <string>

#include "core/platform/Socket.hpp"

namespace kelpo::net {

struct AddrInfoDeleter {
    void operator()(addrinfo* p) const { ::freeaddrinfo(p); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

/// The addresses of `host` for `port` as `hints` asks (family, socket type, and flags for a name). Throws
/// NetworkError: `timedOut` at the deadline, `cancelled` once `cancel` fires, `failed` when the name does
/// not resolve or its helper thread cannot start (with that errno as the code).
AddrInfoPtr lookUp(const std::string& host, uint16_t port, const addrinfo& hints, Deadline deadline,
                   const Waker& cancel);

namespace testing {
/// Stands in for getaddrinfo on the helper thread (names only, literals skip it). Empty to remove.
using Resolver = std::function<int(const char* host, const char* service, const addrinfo* hints, addrinfo** result)>;
void setResolver(Resolver resolver);
}  // namespace testing

}  // namespace kelpo::net
