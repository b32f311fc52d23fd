/*
 * Turns the text of a local-address option into an ordered list of addresses: an interface name
 * gives that interface's addresses grouped by kind, an "ip%zone" text gives one entry, and
 * anything else goes to the system resolver. Interfaces are looked up through an InterfaceSource,
 * so the same resolution runs against the system table or a substitute. FilterAddresses then
 * narrows a list by IP version, and FormatAddresses renders it for messages.
 */
#include "vornax/net.hpp"

#include "platform/inet/resolver.hpp"

namespace vornax {

std::string AddressEntry::String() const {
  // An empty zone prints the bare IP, so "fe80::1%" parsed below comes back as "fe80::1".
  if (zone.empty()) return ip.String();
  return ip.String() + "%" + zone;
}

InterfaceSource SystemInterfaces() {
  return {platform::InterfaceByName, platform::InterfaceAddresses};
}

platform::Result<std::vector<AddressEntry>> ResolveInterfaceHostAddress(const std::string& host) {
  return ResolveInterfaceHostAddress(host, SystemInterfaces());
}

platform::Result<std::vector<AddressEntry>> ResolveInterfaceHostAddress(const std::string& host,
                                                                        const InterfaceSource& interfaces) {
  // Any failure to find an interface means the text is not an interface name.
  if (auto iface = interfaces.byName(host)) {
    if (!iface->up) return platform::Fail("interface is down: " + iface->name);
    auto addrs = interfaces.addresses(*iface);
    if (!addrs) return platform::Fail(addrs.error());

    // Three buckets: global IPv6, IPv4 and link-local. The IPv6 vector doubles as the result, and
    // the other two are appended to it.
    std::vector<AddressEntry> ipaddrs6, ipaddrs4, ipaddrs;
    for (const auto& a : *addrs) {
      if (a.ip.empty()) continue;
      if (a.ip.IsLinkLocalUnicast()) {
        if (a.ip.IsIPv4()) {
          ipaddrs.push_back({a.ip, {}});
        } else {
          ipaddrs.insert(ipaddrs.begin(), {a.ip, iface->name});
        }
      } else if (a.ip.IsIPv4()) {
        ipaddrs4.push_back({a.ip, {}});
      } else {
        ipaddrs6.push_back({a.ip, {}});
      }
    }
    ipaddrs6.insert(ipaddrs6.end(), ipaddrs4.begin(), ipaddrs4.end());
    ipaddrs6.insert(ipaddrs6.end(), ipaddrs.begin(), ipaddrs.end());
    return ipaddrs6;
  }

  // Reached only when the text names no interface; the zone is kept verbatim after the first '%'.
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    auto ip = platform::IPAddress::Parse(std::string_view(host).substr(0, pct));
    if (!ip) return platform::Fail("bad IP format");
    return std::vector<AddressEntry>{{*ip, host.substr(pct + 1)}};
  }

  auto ips = platform::LookupIP(host);
  if (!ips) return platform::Fail(ips.error());
  std::vector<AddressEntry> out;
  out.reserve(ips->size());
  for (const auto& ip : *ips) out.push_back({ip, {}});
  return out;
}

std::vector<AddressEntry> FilterAddresses(const std::vector<AddressEntry>& addresses, int version) {
  if (version == 0) return addresses;
  std::vector<AddressEntry> kept;
  // Version 0 has already returned a full copy; any other value gives an empty list.
  if (version != 4 && version != 6) return kept;
  for (const auto& a : addresses) {
    if (a.IsIPv4() == (version == 4)) kept.push_back(a);
  }
  return kept;
}

std::string FormatAddresses(const std::vector<AddressEntry>& addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ' ';
    out += addresses[i].String();
  }
  return out + "]";
}

}  // namespace vornax
