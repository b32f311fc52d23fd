#include "vornax/ciphers.hpp"

#include <fmt/format.h>

namespace vornax {

const std::map<uint16_t, TLSVersionNames> tlsversionMap = {
    {0x0300, {"SSL30", "SSL 3.0"}}, {0x0301, {"TLS10", "TLS 1.0"}}, {0x0302, {"TLS11", "TLS 1.1"}},
    {0x0303, {"TLS12", "TLS 1.2"}}, {0x0304, {"TLS13", "TLS 1.3"}},
};

std::string TLSVersionName(uint16_t x) {
  if (auto it = tlsversionMap.find(x); it != tlsversionMap.end()) return std::string(it->second.shortName);
  return fmt::format("{:04x}", x);
}

std::string TLSVersionFriendlyName(uint16_t x) {
  if (auto it = tlsversionMap.find(x); it != tlsversionMap.end()) return std::string(it->second.friendlyName);
  return fmt::format("{:04x}", x);
}

}  // namespace vornax
