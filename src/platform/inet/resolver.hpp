#pragma once
// Name resolution through the system resolver (getaddrinfo). Blocks the
// calling thread until the resolver answers; safe from any thread.

#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/inet/ip.hpp"

namespace platform {

// The IPv4 and IPv6 addresses of host, in the resolver's order, each once; an
// IP literal resolves to itself. Fails with "lookup <host>: <resolver's text>".
Result<std::vector<IPAddress>> LookupIP(const std::string& host);

}  // namespace platform
