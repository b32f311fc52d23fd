#pragma once
// The token characters of HTTP field names and media types (RFC 9110 tchar).

#include <array>
#include <string_view>

namespace platform::http::detail {

inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

inline bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

}  // namespace platform::http::detail
