/*
 * Checks the text formatting helpers: shortest round-tripping float text in two layouts, fixed
 * decimals with ties to even, durations in unit form, quoting with escapes, escaping of terminal
 * control bytes, and bracketed list and header map forms. Most tests are tables of a value and the
 * exact wanted text. One test instead feeds pseudo-random bit patterns as doubles and requires
 * that reading each text back gives the same double.
 */
#include "platform/text/format.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct FloatCase {
  double v;
  const char* want;
};

// Gives the fewest digits that read back to the same double. Exponent form is chosen when the
// decimal exponent is below -4 or at least 6, with a sign and at least two digits. So 0.0001 stays
// positional but 0.00001 is "1e-05", and 999999 stays but 1e6 is "1e+06".
TEST(FormatFloat, ShortestWithExponentBelowMinus4OrAtLeast6) {
  const FloatCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {10.0012, "10.0012"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {100000, "100000"},
      {999999, "999999"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {123456789, "1.23456789e+08"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {2.5, "2.5"},
      {-1234.5678, "-1234.5678"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

TEST(FormatFloat, SpecialValues) {
  // NaN and the infinities use fixed words, and the infinities are always signed.
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
}

// Uses the same shortest digits as FormatFloat but is always positional, padding with zeros as
// needed: 1.5e-07 gives "0.00000015".
TEST(FormatFloatPositional, NeverExponent) {
  const FloatCase cases[] = {
      {0, "0"},
      {1e21, "1000000000000000000000"},
      {1e6, "1000000"},
      {123456789, "123456789"},
      {1.5e-07, "0.00000015"},
      {1.5e-05, "0.000015"},
      {-2.25, "-2.25"},
      {10.0012, "10.0012"},
      {0.1, "0.1"},
      {1.5e300 / 1e300, "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatPositional(c.v), c.want) << c.want;
  EXPECT_EQ(FormatFloatPositional(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatPositional(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloatPositional(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(FormatFloat, RoundTrips) {
  // A xorshift generator with a fixed seed; its 64-bit states are reused bit for bit as doubles,
  // so a wide spread of exponents is covered.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    double v;
    static_assert(sizeof v == sizeof x);
    // memcpy reinterprets the bits without breaking aliasing rules. Non-finite patterns are
    // skipped because NaN would never compare equal.
    std::memcpy(&v, &x, sizeof v);
    if (!std::isfinite(v)) continue;
    EXPECT_EQ(std::strtod(FormatFloat(v).c_str(), nullptr), v) << FormatFloat(v);
    // Positional text is only checked for magnitudes between 1e-30 and 1e30.
    if (std::fabs(v) < 1e30 && std::fabs(v) > 1e-30) {
      EXPECT_EQ(std::strtod(FormatFloatPositional(v).c_str(), nullptr), v) << FormatFloatPositional(v);
    }
  }
}

// Rounding is decided on the exact binary value, and n is the count of digits after the point.
// With n=0 no point is written, so both 1.5 and 2.5 round to the even "2".
TEST(FormatFixed, CorrectlyRoundedTiesToEven) {
  struct Case {
    double v;
    int n;
    const char* want;
  } cases[] = {
      {0.125, 2, "0.12"},   // exact tie: even digit
      {0.375, 2, "0.38"},   // exact tie: even digit
      {1.25, 1, "1.2"},     // exact tie
      {1.35, 1, "1.4"},     // 1.35 is slightly above in binary
      {1.15, 1, "1.1"},     // 1.15 is slightly below in binary
      {2.675, 2, "2.67"},   // slightly below
      {1.005, 2, "1.00"},   // slightly below
      {10, 2, "10.00"},
      {0, 1, "0.0"},
      {-1.25, 1, "-1.2"},
      {1.5, 0, "2"},
      {2.5, 0, "2"},
      {1e21, 1, "1000000000000000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.v, c.n), c.want) << c.want;
  EXPECT_EQ(FormatFixed(std::nan(""), 2), "NaN");
  EXPECT_EQ(FormatFixed(std::numeric_limits<double>::infinity(), 2), "+Inf");
  EXPECT_EQ(FormatFixed(-std::numeric_limits<double>::infinity(), 1), "-Inf");
}

// Units are picked by size: nanoseconds below a microsecond, microseconds below a millisecond,
// milliseconds below a second, otherwise h/m/s with fractional seconds and trailing zeros dropped.
// From a minute up, zero minutes and seconds still print, as in "1h0m0s". The int64 extremes print
// without overflow, the minimum as its negated magnitude.
TEST(FormatDuration, TextForm) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {500, "500ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {12'500, "12.5\u00b5s"},
      {999'999, "999.999\u00b5s"},
      {1'000'000, "1ms"},
      {1'234'567, "1.234567ms"},
      {1'000'000'000, "1s"},
      {8'000'000'000, "8s"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {7'200'500'000'000, "2h0m0.5s"},
      {3'723'000'000'001, "1h2m3.000000001s"},
      {-1, "-1ns"},
      {-1'500'000'000, "-1.5s"},
      {-90'000'000'000, "-1m30s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration(c.ns)), c.want) << c.ns;
  EXPECT_EQ(FormatDuration(12'500 * kNanosecond), "12.5\xC2\xB5s");  // U+00B5 in UTF-8
}

TEST(Quote, GoStyle) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},              // printable UTF-8 stays
      {"\xE2\x98\xBA", "\"\xE2\x98\xBA\""},            // U+263A
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},    // U+1F600
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},            // a real U+FFFD is printable
      {"\xff", R"("\xff")"},                           // invalid byte
      {"a\xC3", R"("a\xc3")"},                          // truncated sequence
      {"\xC0\x80", R"("\xc0\x80")"},                   // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},           // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // above U+10FFFF
      {"\xC2\x80", R"("\u0080")"},                     // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                     // no-break space
      {"\xC2\xAD", R"("\u00ad")"},                     // soft hyphen
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xE2\x80\xA9", R"("\u2029")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(EscapeControls, OnlyWhatATerminalActsOn) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"GET /100M \"q\" back\\slash", "GET /100M \"q\" back\\slash"},
      {"12.5\xC2\xB5s caf\xC3\xA9", "12.5\xC2\xB5s caf\xC3\xA9"},  // printable UTF-8 stays
      {"a\r\nERROR forged", R"(a\r\nERROR forged)"},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\a)"},
      {std::string("\0\t\x7f", 3), R"(\x00\t\x7f)"},
      {"\xC2\x9B" "2J", R"(\u009b2J)"},  // C1 control sequence introducer
      {"\x9b" "2J", R"(\x9b2J)"},         // the same as a lone byte
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
}

// Elements are joined by single spaces without quoting, so two empty strings show as "[ ]".
TEST(FormatList, Brackets) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList({"", ""}), "[ ]");
}

// Names are sorted in byte order and each value list is bracketed, an empty one as "[]".
TEST(FormatHeaderMap, SortedByName) {
  EXPECT_EQ(FormatHeaderMap({}), "map[]");
  HeaderMap h{{"User-Agent", {"vornax"}}, {"Accept", {"x", "y"}}, {"B", {}}};
  EXPECT_EQ(FormatHeaderMap(h), "map[Accept:[x y] B:[] User-Agent:[vornax]]");
}

}  // namespace
}  // namespace platform
