/*
 * Copies the system's linked list of interface addresses into a vector, one element per IPv4 or
 * IPv6 entry, and frees the list once the walk is over.
 */
#include "core/platform/Interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kelpo {

std::vector<InterfaceAddress> listInterfaceAddresses() {
    std::vector<InterfaceAddress> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry can come without an address, so this test must precede the read of sa_family.
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[NI_MAXHOST] = {};
        // NI_NUMERICHOST formats the address without asking a name server; an entry that cannot be
        // formatted is left out and the walk goes on.
        if (::getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        result.push_back(InterfaceAddress{
            .interface = entry->ifa_name ? entry->ifa_name : "",
            .address = host,
            .ipv4 = family == AF_INET,
            .up = (entry->ifa_flags & IFF_UP) != 0,
            .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0,
        });
    }
    ::freeifaddrs(list);
    return result;
}

}  // namespace kelpo
