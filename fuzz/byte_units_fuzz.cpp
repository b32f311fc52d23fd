// libFuzzer target for ParseByteUnits (src/vornax/humanize.cpp): any text
// as a size. A size it accepts is never negative, and what
// FormatByteDecimalUnits makes of it reads back: exactly below 1000, within
// the rounding of its one decimal above, and after one trip through both the
// text no longer changes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vornax/humanize.hpp"

using vornax::FormatByteDecimalUnits;
using vornax::ParseByteUnits;

namespace {

// Parses text that FormatByteDecimalUnits made; it must be accepted.
int64_t reread(const std::string& text) {
  auto v = ParseByteUnits(text);
  if (!v || *v < 0) __builtin_trap();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseByteUnits(text);
  if (!parsed) {
    if (parsed.error().message().empty()) __builtin_trap();  // a failure always says why
    return 0;
  }
  int64_t v = *parsed;
  if (v < 0) __builtin_trap();

  std::string once = FormatByteDecimalUnits(v);
  int64_t back = reread(once);
  if (v < 1000) {
    if (once != std::to_string(v) || back != v) __builtin_trap();
  } else {
    // One decimal of the unit: off by at most 5% (and the truncation of the
    // reading, one byte).
    __int128 diff = static_cast<__int128>(back) - v;
    if (diff < 0) diff = -diff;
    if (diff > v / 20 + 1) __builtin_trap();
  }
  // "1000.0k" (999,999 bytes) reads as 1,000,000, written "1.0m": the first
  // trip may change the text, the second must not.
  std::string twice = FormatByteDecimalUnits(back);
  if (FormatByteDecimalUnits(reread(twice)) != twice) __builtin_trap();
  return 0;
}
