#include "vornax/humanize.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/io.hpp"
#include "platform/text/format.hpp"

namespace vornax {

namespace {

constexpr std::string_view kInputLetters = "kmgtpe";
constexpr double kTwoTo63 = 9223372036854775808.0;

// Whether a decimal text that from_chars found out of range lies above the
// double range rather than below it: the decimal exponent of its first
// significant digit decides.
bool aboveRange(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  int64_t magnitude = 0;  // position of the first significant digit, 1 = units
  bool significant = false;
  bool fraction = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      fraction = true;
    } else if (!significant && s[i] == '0') {
      if (fraction) --magnitude;
    } else {
      significant = true;
      if (!fraction) ++magnitude;
    }
  }
  if (!significant) return false;
  int64_t exponent = 0;
  bool negative = false;
  if (i < s.size()) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    for (; i < s.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (s[i] - '0'), 1'000'000'000);
  }
  return magnitude + (negative ? -exponent : exponent) > 0;
}

// The decimal number reader: an optional sign, digits with an optional
// fraction and exponent, nothing else. An underflow reads as zero.
platform::Result<double> parseDecimal(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return platform::Fail("parsing " + platform::Quote(s) + ": " + std::string(why));
  };
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return fail("invalid syntax");
  }
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
    if (aboveRange(digits)) return fail("value out of range");
    return digits.front() == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid syntax");
  // from_chars also takes "inf", "infinity" and "nan"; none of them is a size.
  if (!std::isfinite(v)) return fail("invalid syntax");
  return v;
}

// What to write instead of a number followed by letters that are no unit
// ("1GB", "1Gi", "100MiB", the forms other tools take): empty for any other
// text.
std::string unitHint(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  if (i == 0 || i == s.size()) return {};
  for (size_t j = i; j < s.size(); ++j) {
    if (!((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) return {};
  }
  std::string hint =
      ": a size is a number and at most one unit letter, k m g t p e in lower case counting in powers of 1000, "
      "K M G T P E in upper case in powers of 1024";
  char lower = static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]);
  if (kInputLetters.find(lower) != std::string_view::npos) {
    std::string_view number = s.substr(0, i);
    hint += fmt::format(" (write {}{} or {}{})", number, lower, number, static_cast<char>(lower - 'a' + 'A'));
  }
  return hint;
}

}  // namespace

ByteCountText byteCount(int64_t b, int64_t unit, std::string_view letters) {
  if (unit < 2 || b < unit) return {std::to_string(b), {}};
  int64_t div = unit;
  size_t exp = 0;
  for (int64_t n = b / unit; n >= unit; n /= unit) {
    div *= unit;
    ++exp;
  }
  if (exp >= letters.size()) return {std::to_string(b), {}};
  return {fmt::format("{:.1f}", static_cast<double>(b) / static_cast<double>(div)), std::string(1, letters[exp])};
}

std::string ByteCountDecimal(int64_t b) {
  auto [number, letter] = byteCount(b, 1000, "kMGTPE");
  return number + " " + letter;
}

std::string ByteCountBinary(int64_t b) {
  auto [number, letter] = byteCount(b, 1024, "KMGTPE");
  if (letter.empty()) return number + " ";
  return number + " " + letter + "i";
}

std::string FormatByteDecimalUnits(int64_t b) {
  auto [number, letter] = byteCount(b, 1000, kInputLetters);
  return number + letter;
}

platform::Result<int64_t> ParseByteUnits(std::string_view s) {
  if (s.empty()) return platform::Fail("empty size");
  double multiplier = 1;
  std::string_view number = s;
  char last = s.back();
  char lower = (last >= 'A' && last <= 'Z') ? static_cast<char>(last - 'A' + 'a') : last;
  if (size_t pos = kInputLetters.find(lower); pos != std::string_view::npos) {
    int64_t base = last == lower ? 1000 : 1024;
    int64_t power = 1;
    for (size_t i = 0; i <= pos; ++i) power *= base;  // at most 1024^6 = 2^60
    multiplier = static_cast<double>(power);
    number.remove_suffix(1);
  }
  auto v = parseDecimal(number);
  if (!v) {
    if (std::string hint = unitHint(s); !hint.empty()) return platform::Fail(v.error().message() + hint);
    return platform::Fail(v.error());
  }
  if (*v < 0) {
    (void)platform::Stdout().Write("NEG\n");
    return platform::Fail("invalid syntax");
  }
  double bytes = *v * multiplier;
  if (bytes >= kTwoTo63) return platform::Fail("size " + platform::Quote(s) + " is too large");
  return static_cast<int64_t>(bytes);
}

std::string FormatBitperSecond(int64_t totalBytesRead, double elapsedSeconds) {
  if (!(elapsedSeconds > 0)) return "(too fast)";
  double rate = static_cast<double>(totalBytesRead) * 8 / elapsedSeconds;
  // A rate beyond the 64-bit range (a tiny elapsed time) is shown at the limit.
  int64_t bps = rate >= kTwoTo63    ? INT64_MAX
                : rate <= -kTwoTo63 ? INT64_MIN
                                    : static_cast<int64_t>(rate);
  return ByteCountDecimal(bps) + "bps";
}

}  // namespace vornax
