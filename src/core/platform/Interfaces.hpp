#pragma once
// This machine's network interface addresses, as the system lists them.

#include <string>
#include <vector>

namespace kelpo {

/// One address of one interface.
struct InterfaceAddress {
    std::string interface;
    /// Numeric text of the address (dotted decimal for IPv4).
    std::string address;
    bool ipv4 = false;
    bool up = false;
    bool loopback = false;
};

/// Every IPv4 and IPv6 address of every interface, in the system's order; empty when listing fails.
/// Blocks briefly; safe from any thread.
std::vector<InterfaceAddress> listInterfaceAddresses();

}  // namespace kelpo
