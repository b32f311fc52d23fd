#pragma once
// The ciphers job's support: names of TLS protocol versions.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vornax {

struct TLSVersionNames {
  std::string_view shortName;     // compact, for log fields: "TLS12"
  std::string_view friendlyName;  // for display: "TLS 1.2"
};

// SSL 3.0 to TLS 1.3 by protocol version number (0x0300 to 0x0304). Constant
// after static initialisation; read it only once main has started.
extern const std::map<uint16_t, TLSVersionNames> tlsversionMap;

// The short name of version x, or x as four lower-case hex digits ("0305").
std::string TLSVersionName(uint16_t x);
// The display name of version x, or x as four lower-case hex digits.
std::string TLSVersionFriendlyName(uint16_t x);

}  // namespace vornax
