/*
 * Resolves a host name with a blocking getaddrinfo call. It turns the IPv4 and IPv6 answers into
 * IPAddress values, each one once, in the order the resolver gave them.
 */
#include "platform/inet/resolver.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>

namespace platform {

Result<std::vector<IPAddress>> LookupIP(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One entry per address rather than one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, so errno's message is used instead of
    // gai_strerror's.
    if (rc == EAI_SYSTEM) {
      std::error_code code(errno, std::system_category());
      return Fail(Error(code, "lookup " + host + ": " + code.message()));
    }
    return Fail("lookup " + host + ": " + ::gai_strerror(rc));
  }
  // From here on, the list is freed on every return.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);

  std::vector<IPAddress> out;
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    IPAddress ip;
    if (p->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      ip = IPAddress::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
    } else if (p->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      ip = IPAddress::FromBytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
    }
    // Entries of other families stay empty and are dropped, and so are repeats.
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  // An answer with no usable address fails the same way as an unknown host.
  if (out.empty()) return Fail("lookup " + host + ": no such host");
  return out;
}

}  // namespace platform
