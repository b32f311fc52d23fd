#pragma once
// Byte counts and rates in human units, and sizes written with unit letters.
//
// Letter sets: "kMGTPE" (base 1000, display), "KMGTPE" + "i" (base 1024,
// display), "kmgtpe" (base 1000, the input form). All functions are pure
// except ParseByteUnits, which also prints "NEG" for a negative size; all may
// be called from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vornax {

// A count split into its number text and its unit letter (empty below the base).
struct ByteCountText {
  std::string number;  // plain digits below the base, else one decimal ("1.5")
  std::string letter;  // one letter of the set, or empty
};

// b in units of `unit` (1000 or 1024) with the letters of `letters`, one per
// power from the first. The letter is chosen on the integer quotient, so
// 999,999 in base 1000 is 1000.0 with k. Negative counts and counts below the
// base are written in plain digits with no letter.
ByteCountText byteCount(int64_t b, int64_t unit, std::string_view letters);

// "1.5 M", "100 " (the space stays when there is no letter).
std::string ByteCountDecimal(int64_t b);
// "1.5 Ki", "100 ".
std::string ByteCountBinary(int64_t b);
// "40.0g": base 1000, lower-case letters, no space; ParseByteUnits reads it back.
std::string FormatByteDecimalUnits(int64_t b);

// Reads a size such as "512", "1.5k" (1,500), "10M" (10,485,760) or "1e3".
// A last letter k m g t p e multiplies by powers of 1000 when lower-case and of
// 1024 when upper-case; the rest is a decimal number (optional sign, digits,
// optional fraction and exponent, no blanks). Fails with
//   `parsing "<number>": invalid syntax` or `... value out of range`,
//   "empty size" for "", `size "<text>" is too large` at 2^63 bytes or more;
// infinities, NaN and hexadecimal numbers are invalid syntax. A negative size
// prints "NEG" as a line on standard output and fails with "invalid syntax".
// The result is truncated toward zero.
platform::Result<int64_t> ParseByteUnits(std::string_view s);

// totalBytesRead × 8 / elapsedSeconds as ByteCountDecimal + "bps" ("1.0 Mbps",
// "999 bps"); "(too fast)" when elapsedSeconds is not above zero.
std::string FormatBitperSecond(int64_t totalBytesRead, double elapsedSeconds);

}  // namespace vornax
