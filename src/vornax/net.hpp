#pragma once
// Local address resolution for the -a option: an interface name, an IP
// address (optionally with an IPv6 zone) or a host name becomes an ordered
// list of candidate addresses; callers take the first one they keep.
// Nothing here keeps state; every function may be called from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/inet/interfaces.hpp"
#include "platform/inet/ip.hpp"

namespace vornax {

// An IP address with the zone (interface name) of an IPv6 link-local address.
struct AddressEntry {
  platform::IPAddress ip;
  std::string zone;  // empty when none

  // The IP's text, then "%" and the zone when there is one: "fe80::1%eth0".
  std::string String() const;
  // A 4-byte address or an IPv6-mapped IPv4 one.
  bool IsIPv4() const { return ip.IsIPv4(); }

  friend bool operator==(const AddressEntry&, const AddressEntry&) = default;
};

// Where ResolveInterfaceHostAddress looks interfaces up: the system's table by
// default; tests supply their own.
struct InterfaceSource {
  std::function<platform::Result<platform::Interface>(std::string_view name)> byName;
  std::function<platform::Result<std::vector<platform::InterfaceAddress>>(const platform::Interface&)> addresses;
};
InterfaceSource SystemInterfaces();

// The candidates for host (never empty):
// - an interface of that name: "interface is down: <name>" unless it is up;
//   otherwise its global IPv6 addresses, then its IPv4 ones, then its
//   link-local IPv6 ones in reverse order with the interface name as zone,
//   then its link-local IPv4 ones;
// - else "ip%zone": that one entry (any zone, even empty), or "bad IP format"
//   when the part before the "%" is not an IP address;
// - else what the system resolver returns, in its order, without zone, or
//   the resolver's error.
platform::Result<std::vector<AddressEntry>> ResolveInterfaceHostAddress(const std::string& host);
platform::Result<std::vector<AddressEntry>> ResolveInterfaceHostAddress(const std::string& host,
                                                                        const InterfaceSource& interfaces);

// Version 0 keeps every entry, 4 the IPv4 ones, 6 the others, in order; any
// other version keeps nothing.
std::vector<AddressEntry> FilterAddresses(const std::vector<AddressEntry>& addresses, int version);

// "[2001:db8::5 192.168.1.5 fe80::1%eth0]".
std::string FormatAddresses(const std::vector<AddressEntry>& addresses);

}  // namespace vornax
