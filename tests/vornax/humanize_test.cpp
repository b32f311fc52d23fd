/*
 * Tests the byte-count formatting and parsing helpers. byteCount divides a count by the base while
 * the integer quotient stays at or above it, picking one letter per step, and then rounds the
 * number to one decimal. ByteCountDecimal and ByteCountBinary join number and letter with a space,
 * the binary form adding "i", while FormatByteDecimalUnits writes the compact lower-case form that
 * ParseByteUnits reads back. ParseByteUnits takes a number with at most one unit letter and
 * refuses anything else with a specific message. FormatBitperSecond turns bytes over seconds into
 * a bit rate.
 */
#include "vornax/humanize.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace vornax {
namespace {

TEST(ByteCount, SplitsNumberAndLetter) {
  struct Case {
    int64_t b;
    int64_t unit;
    std::string number;
    std::string letter;
  };
  // Example: 1'500'000 in base 1000 divides to 1500 (letter k) and then to 1.5 (letter M). Values
  // below the base, including 0 and negatives such as -5000, stay plain integers. INT64_MAX is
  // about 9.2 × 10^18, and in base 1024 it is just under 2^63, so 2^63 / 2^60 rounds to "8.0".
  const Case cases[] = {
      {999, 1000, "999", ""},
      {1000, 1000, "1.0", "k"},
      {1'500'000, 1000, "1.5", "M"},
      {1536, 1024, "1.5", "K"},
      // The letter is chosen on the integer quotient, the number rounded after.
      {999'999, 1000, "1000.0", "k"},
      {1'048'575, 1024, "1024.0", "K"},
      {0, 1000, "0", ""},
      {-5000, 1000, "-5000", ""},
      {INT64_MAX, 1000, "9.2", "E"},
      {INT64_MAX, 1024, "8.0", "E"},
  };
  for (const auto& c : cases) {
    // Lower-case letters are used for base 1000 and upper-case letters for base 1024.
    auto [number, letter] = byteCount(c.b, c.unit, c.unit == 1000 ? "kMGTPE" : "KMGTPE");
    EXPECT_EQ(number, c.number) << c.b << " base " << c.unit;
    EXPECT_EQ(letter, c.letter) << c.b << " base " << c.unit;
  }
}

TEST(ByteCount, CountBeyondTheLettersIsPlain) {
  // Only one letter is offered, and 5'000'000 would need a second division, so the count stays
  // plain without a letter.
  auto [number, letter] = byteCount(5'000'000, 1000, "k");
  EXPECT_EQ(number, "5000000");
  EXPECT_EQ(letter, "");
}

TEST(ByteCount, DisplayForms) {
  // A count below the base keeps the separating space, so it ends in "100 ".
  EXPECT_EQ(ByteCountDecimal(100), "100 ");
  EXPECT_EQ(ByteCountDecimal(10'000'000), "10.0 M");
  EXPECT_EQ(ByteCountDecimal(1'250'000'000), "1.2 G");  // 1.25: tie goes to the even digit
  EXPECT_EQ(ByteCountDecimal(1'350'000'000), "1.4 G");
  EXPECT_EQ(ByteCountBinary(100), "100 ");
  EXPECT_EQ(ByteCountBinary(1536), "1.5 Ki");
  EXPECT_EQ(ByteCountBinary(3LL << 30), "3.0 Gi");
  // The compact form has no space and a lower-case letter, and 512 stays bare.
  EXPECT_EQ(FormatByteDecimalUnits(40'000'000'000), "40.0g");
  EXPECT_EQ(FormatByteDecimalUnits(512), "512");
}

TEST(ByteCount, DecimalUnitsReadBack) {
  // "40.0g" must read back to exactly 40 × 10^9.
  auto v = ParseByteUnits(FormatByteDecimalUnits(40'000'000'000));
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, 40'000'000'000);
}

TEST(ParseByteUnits, Sizes) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // "1e3" is exponent notation because a digit follows the e, while a trailing "e" is the exa
  // unit, so "5e" is 5 × 10^18. Fractions are truncated toward zero after scaling, so "0.5K" = 512
  // and "1.9" = 1.
  const Case cases[] = {
      {"512", 512},
      {"10M", 10'485'760},
      {"10m", 10'000'000},
      {"1.5k", 1500},
      {"0.5K", 512},
      {"2G", 2'147'483'648},
      {"1e3", 1000},
      {"5e", 5'000'000'000'000'000'000},  // the e is the unit letter
      {"1E", 1LL << 60},
      {"7.99E", static_cast<int64_t>(7.99 * static_cast<double>(1LL << 60))},
      {"+5", 5},
      {"-0", 0},
      {"1.9", 1},  // truncated toward zero
      {"1.", 1},
      {".5k", 500},
      {"1e-400", 0},  // underflow reads as zero
      {"9223372036854774784", 9'223'372'036'854'774'784},  // largest double below 2^63
  };
  for (const auto& c : cases) {
    auto v = ParseByteUnits(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.text;
  }
}

// The hint is appended only when a number is followed by letters that are not a single unit. When
// the first letter is a unit, the hint suggests that number with the letter in each case.
const std::string kUnitHint =
    ": a size is a number and at most one unit letter, k m g t p e in lower case counting in powers of 1000, "
    "K M G T P E in upper case in powers of 1024";

TEST(ParseByteUnits, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The number before the unit letter is what gets quoted, so "k" reports "" and "0.001e312k"
  // drops the k. "8E" is exactly 2^63, one past the int64 maximum, and "9223372036854775807"
  // rounds up to 2^63 as a double, so both are too large.
  const Case cases[] = {
      {"", "empty size"},
      {"abc", R"(parsing "abc": invalid syntax)"},
      // A number followed by letters that are no unit: what to write instead.
      {"10MB", R"(parsing "10MB": invalid syntax)" + kUnitHint + " (write 10m or 10M)"},
      {"1GB", R"(parsing "1GB": invalid syntax)" + kUnitHint + " (write 1g or 1G)"},
      {"1Gi", R"(parsing "1Gi": invalid syntax)" + kUnitHint + " (write 1g or 1G)"},
      {"100MiB", R"(parsing "100MiB": invalid syntax)" + kUnitHint + " (write 100m or 100M)"},
      {"1.5kb", R"(parsing "1.5kb": invalid syntax)" + kUnitHint + " (write 1.5k or 1.5K)"},
      {"5xy", R"(parsing "5xy": invalid syntax)" + kUnitHint},
      {" 5", R"(parsing " 5": invalid syntax)"},
      {"5 ", R"(parsing "5 ": invalid syntax)"},
      {"k", R"(parsing "": invalid syntax)"},
      {"+", R"(parsing "+": invalid syntax)"},
      {"+-5", R"(parsing "+-5": invalid syntax)"},
      {"1,5", R"(parsing "1,5": invalid syntax)"},
      {"inf", R"(parsing "inf": invalid syntax)"},
      {"infinity", R"(parsing "infinity": invalid syntax)"},
      {"nan", R"(parsing "nan": invalid syntax)"},
      {"0x10", R"(parsing "0x10": invalid syntax)"},
      {"0x1p3", R"(parsing "0x1p3": invalid syntax)"},
      {"1e999", R"(parsing "1e999": value out of range)"},
      {"0.001e312k", R"(parsing "0.001e312": value out of range)"},
      {"-abc", R"(parsing "-abc": invalid syntax)"},  // not a number: no NEG
      {"9E", R"(size "9E" is too large)"},
      {"8E", R"(size "8E" is too large)"},  // exactly 2^63
      {"9223372036854775807", R"(size "9223372036854775807" is too large)"},  // rounds to 2^63
      {"99999999999999999999", R"(size "99999999999999999999" is too large)"},
      {"1e300", R"(size "1e300" is too large)"},
  };
  for (const auto& c : cases) {
    // Stdout is captured to show that refusals other than negative numbers print nothing.
    testing::internal::CaptureStdout();
    auto v = ParseByteUnits(c.text);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(v.has_value()) << c.text << " read as " << *v;
    EXPECT_EQ(v.error().message(), c.error) << c.text;
    EXPECT_EQ(out, "") << c.text;
  }
}

TEST(ParseByteUnits, NegativePrintsNEG) {
  // A negative number is refused with "invalid syntax" and prints "NEG" on stdout; "-abc" above is
  // not a number, so it prints nothing.
  for (const char* text : {"-5", "-1.5k", "-1e-3"}) {
    testing::internal::CaptureStdout();
    auto v = ParseByteUnits(text);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().message(), "invalid syntax") << text;
    EXPECT_EQ(out, "NEG\n") << text;
  }
}

TEST(FormatBitperSecond, Rates) {
  // The rate is bytes × 8 / seconds: 125000 × 8 / 1 = 10^6, shown as "1.0 Mbps", and 999 × 8 / 8 =
  // 999 "bps". Zero or negative seconds give "(too fast)". INT64_MAX × 8 / 1e-9 shows the same
  // "9.2 E" as INT64_MAX itself.
  EXPECT_EQ(FormatBitperSecond(125'000, 1.0), "1.0 Mbps");
  EXPECT_EQ(FormatBitperSecond(1'250'000'000, 10.0), "1.0 Gbps");
  EXPECT_EQ(FormatBitperSecond(999, 8.0), "999 bps");
  EXPECT_EQ(FormatBitperSecond(0, 3.0), "0 bps");
  EXPECT_EQ(FormatBitperSecond(1000, 0.0), "(too fast)");
  EXPECT_EQ(FormatBitperSecond(1000, -1.0), "(too fast)");
  // A rate past the 64-bit range stays positive.
  EXPECT_EQ(FormatBitperSecond(INT64_MAX, 1e-9), "9.2 Ebps");
}

}  // namespace
}  // namespace vornax
