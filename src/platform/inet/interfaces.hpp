#pragma once
// Network interfaces by name: the up flag and the IP networks assigned to
// them, from the system's interface table (getifaddrs). Every call reads the
// table afresh; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/inet/ip.hpp"

namespace platform {

struct Interface {
  std::string name;  // as the system spells it ("lo", "eth0")
  int index = 0;     // the system's interface index; 0 when unknown
  bool up = false;   // administratively up (IFF_UP)
};

// One address of an interface with its network mask.
struct InterfaceAddress {
  IPAddress ip;    // 4 or 16 bytes
  IPAddress mask;  // same size as ip; empty when the system gave none
};

// Fails with "no such network interface: <name>" when no interface has that
// name, or with the system's error when the table cannot be read.
Result<Interface> InterfaceByName(std::string_view name);

// The IPv4 and IPv6 addresses of the interface, in the system's order.
Result<std::vector<InterfaceAddress>> InterfaceAddresses(const Interface& iface);

}  // namespace platform
