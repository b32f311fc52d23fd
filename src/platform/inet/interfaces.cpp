/*
 * Reads the system's interface table with getifaddrs and picks out the entries for one interface
 * name. readTable wraps the list so that freeifaddrs runs on every return. fromSockaddr turns IPv4
 * and IPv6 socket addresses into IPAddress values and leaves every other kind empty. Each public
 * call reads a fresh table.
 */
#include "platform/inet/interfaces.hpp"

#include <cerrno>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <system_error>

namespace platform {

namespace {

struct FreeIfaddrs {
  void operator()(ifaddrs* p) const { ::freeifaddrs(p); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, FreeIfaddrs>;

Result<IfaddrsPtr> readTable() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // errno is read straight after the failed call, before anything else can change it.
    std::error_code code(errno, std::system_category());
    return Fail(Error(code, "getifaddrs: " + code.message()));
  }
  return IfaddrsPtr(list);
}

IPAddress fromSockaddr(const sockaddr* sa) {
  // A null entry or one of another family, such as the link-level ones, comes back empty.
  if (sa == nullptr) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IPAddress::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return IPAddress::FromBytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
  }
  return {};
}

}  // namespace

Result<Interface> InterfaceByName(std::string_view name) {
  auto table = readTable();
  if (!table) return Fail(table.error());
  // Every interface has at least its link-level entry, so one without
  // addresses is found too.
  for (const ifaddrs* p = table->get(); p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr || name != p->ifa_name) continue;
    Interface iface;
    iface.name = p->ifa_name;
    // if_nametoindex gives 0 when it fails, which matches the unknown index of Interface.
    iface.index = static_cast<int>(::if_nametoindex(p->ifa_name));
    iface.up = (p->ifa_flags & IFF_UP) != 0;
    // The first entry with this name supplies the flags; the entries after it are not read.
    return iface;
  }
  return Fail("no such network interface: " + std::string(name));
}

Result<std::vector<InterfaceAddress>> InterfaceAddresses(const Interface& iface) {
  auto table = readTable();
  if (!table) return Fail(table.error());
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* p = table->get(); p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr || iface.name != p->ifa_name) continue;
    IPAddress ip = fromSockaddr(p->ifa_addr);
    // Entries without an IP address are skipped. A name that matches no entry gives an empty list,
    // not an error.
    if (ip.empty()) continue;
    IPAddress mask = fromSockaddr(p->ifa_netmask);
    // A mask whose size differs from the address's is dropped rather than kept.
    if (mask.size() != ip.size()) mask = {};
    out.push_back({ip, mask});
  }
  return out;
}

}  // namespace platform
