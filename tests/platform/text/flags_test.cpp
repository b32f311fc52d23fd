/*
 * Checks the text readers for integers, booleans and durations, then the option set built on them.
 * The option tests cover how arguments split into options and leftover words, what each option
 * stores, which error text comes back and is written, and how the usage listing is laid out. Table
 * tests pair each input with the wanted value or the exact error text. TestSet gives each case a
 * fresh set with every option kind and captured output, so a failed parse can be checked as the
 * error line followed by the usage printer's text. A death test covers the exit policy, and a
 * seeded random test sweeps combinations of tricky words.
 */
#include "platform/text/flags.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

// These are the exact error texts the readers return; the tables compare messages against them
// rather than error codes.
constexpr const char* kParse = "parse error";
constexpr const char* kRange = "value out of range";

// ---- number, boolean and duration readers ----

struct IntCase {
  const char* in;
  int64_t want;
  const char* err;  // nullptr for success
};

// Base 0 means the prefix picks the radix: 0x/0X is hex, 0o/0O and a bare leading 0 are octal,
// 0b/0B is binary, and anything else is decimal. Underscores may sit only between digits or right
// after a prefix, so "0x_1F" is 31 but "_1", "1_" and "1__0" fail. Overflow past int64 gives
// kRange. Any malformed text, including whitespace, floats and a bare prefix, gives kParse.
TEST(ParseInt, Base0Rules) {
  const IntCase cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+5", 5, nullptr},
      {"-5", -5, nullptr},
      {"-0", 0, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"-0x10", -16, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"017", 15, nullptr},
      {"00", 0, nullptr},
      {"0b101", 5, nullptr},
      {"0B101", 5, nullptr},
      {"0x_1F", 31, nullptr},
      {"0b_1_0", 2, nullptr},
      {"1_000", 1000, nullptr},
      {"0_7", 7, nullptr},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), nullptr},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {"0x7fffffffffffffff", std::numeric_limits<int64_t>::max(), nullptr},
      {"9223372036854775808", 0, kRange},
      {"-9223372036854775809", 0, kRange},
      {"99999999999999999999", 0, kRange},
      {"-99999999999999999999", 0, kRange},
      {"0x8000000000000000", 0, kRange},
      {"0x10000000000000000", 0, kRange},
      {"", 0, kParse},
      {"-", 0, kParse},
      {"+", 0, kParse},
      {"+-5", 0, kParse},
      {"--5", 0, kParse},
      {"0x", 0, kParse},
      {"0X", 0, kParse},
      {"0b", 0, kParse},
      {"0o", 0, kParse},
      {"08", 0, kParse},
      {"0b2", 0, kParse},
      {"0o8", 0, kParse},
      {"0xg", 0, kParse},
      {"1__0", 0, kParse},
      {"_1", 0, kParse},
      {"1_", 0, kParse},
      {"0x_", 0, kParse},
      {"0x__1", 0, kParse},
      {" 1", 0, kParse},
      {"1 ", 0, kParse},
      {"1.0", 0, kParse},
      {"1e3", 0, kParse},
      {"abc", 0, kParse},
      {"inf", 0, kParse},
      {"nan", 0, kParse},
      {"5s", 0, kParse},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    if (c.err == nullptr) {
      // ASSERT stops the case before an empty result is dereferenced; the streamed r.error() is
      // only evaluated when the assertion fails.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// Unsigned reading accepts the same radix prefixes but rejects any sign, even "-0" and "+5", with
// kParse. The octal case is a 1 followed by 21 sevens, which is 1+63 bits, exactly 2^64-1.
TEST(ParseUint, NoSignAllowed) {
  struct Case {
    const char* in;
    uint64_t want;
    const char* err;
  } cases[] = {
      {"0", 0, nullptr},
      {"7333", 7333, nullptr},
      {"0xffffffffffffffff", std::numeric_limits<uint64_t>::max(), nullptr},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), nullptr},
      {"01777777777777777777777", std::numeric_limits<uint64_t>::max(), nullptr},
      {"18446744073709551616", 0, kRange},
      {"99999999999999999999", 0, kRange},
      {"0x10000000000000000", 0, kRange},
      {"-1", 0, kParse},
      {"+5", 0, kParse},
      {"-0", 0, kParse},
      {"", 0, kParse},
      {"0x", 0, kParse},
      {"1__0", 0, kParse},
      {"http://x", 0, kParse},
  };
  for (const auto& c : cases) {
    auto r = ParseUint(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// Only the twelve listed spellings are accepted. Mixed case such as "tRUE", words like yes/no, and
// surrounding space all fail with kParse.
TEST(ParseBool, Words) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = ParseBool(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_TRUE(*r) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = ParseBool(s);
    ASSERT_TRUE(r.has_value()) << s;
    EXPECT_FALSE(*r) << s;
  }
  for (const char* s : {"", "yes", "no", "tRUE", "2", " true", "truee", "y"}) {
    auto r = ParseBool(s);
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(r.error().message(), kParse) << s;
  }
}

// Durations are integer nanoseconds. A number may have a fraction and must carry a unit, except a
// lone zero with or without a sign ("00" still fails). Units may repeat and add up, so "1h1h" is
// 7200s. Worked: "1h2m3.5s" = 3600s + 120s + 3.5s = 3723.5s = 3'723'500'000'000ns. The total is
// checked against int64: "2562047h47m16.854775807s" is exactly the maximum, and one nanosecond
// more is kRange.
TEST(ParseDuration, Syntax) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  } cases[] = {
      {"0", 0, nullptr},
      {"-0", 0, nullptr},
      {"+0", 0, nullptr},
      {"0s", 0, nullptr},
      {"1.5m", 90'000'000'000, nullptr},
      {"90s", 90'000'000'000, nullptr},
      {"1h2m3.5s", 3'723'500'000'000, nullptr},
      {"300ms", 300'000'000, nullptr},
      {"2us", 2'000, nullptr},
      {"2\xC2\xB5s", 2'000, nullptr},  // U+00B5 micro sign
      {"2\xCE\xBCs", 2'000, nullptr},  // U+03BC Greek mu
      {"-2us", -2'000, nullptr},
      {"+5s", 5'000'000'000, nullptr},
      {"15ns", 15, nullptr},
      {".5s", 500'000'000, nullptr},
      {"5.s", 5'000'000'000, nullptr},
      {"1.000000001s", 1'000'000'001, nullptr},
      {"1h1h", 7'200'000'000'000, nullptr},
      {"0.5h", 1'800'000'000'000, nullptr},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max(), nullptr},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min(), nullptr},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max(), nullptr},
      {"9223372036854775808ns", 0, kRange},
      {"2562048h", 0, kRange},
      {"99999999999999999999s", 0, kRange},
      {"9999999999999999999h", 0, kRange},
      {"2562047h47m16.854775808s", 0, kRange},
      {"-9223372036854775809ns", 0, kRange},
      {"5", 0, kParse},
      {"1.5", 0, kParse},
      {"00", 0, kParse},
      {"", 0, kParse},
      {"-", 0, kParse},
      {"+", 0, kParse},
      {".s", 0, kParse},
      {"-.s", 0, kParse},
      {"s", 0, kParse},
      {"1x", 0, kParse},
      {"1hm", 0, kParse},
      {"1H", 0, kParse},
      {"1 s", 0, kParse},
      {"1e3s", 0, kParse},
      {"inf", 0, kParse},
      {"nan", 0, kParse},
      {"1s-", 0, kParse},
      {"--1s", 0, kParse},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
      // count() is in nanoseconds, the unit of the want column.
      EXPECT_EQ(r->count(), c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    }
  }
}

// ---- the option syntax ----

struct Values {
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  Duration d{};
};

// A set with one option of each kind and a usage printer that writes USAGE.
struct TestSet {
  StringWriter out;
  Values v;
  // kReturnError makes Parse hand back the error instead of ending the process; the message and
  // the usage text are still written to the output.
  FlagSet set{"test", FlagErrorPolicy::kReturnError};
  TestSet() {
    set.String(&v.s, "s", "def", "a text");
    set.Int(&v.i, "i", 0, "an int");
    set.Uint(&v.u, "u", 0, "a uint");
    set.Bool(&v.b, "b", false, "a bool");
    set.Duration(&v.d, "d", 0 * kSecond, "a duration");
    // Output and usage are redirected so each case can compare exactly what a parse wrote.
    set.SetOutput(&out);
    // The printer writes through set.Output(), so its text lands in out too; a failed parse is
    // therefore expected to leave the error line followed by USAGE.
    set.SetUsage([this] { (void)set.Output().Write("USAGE\n"); });
  }
};

struct SyntaxCase {
  std::vector<std::string> args;
  std::string err;                // "" for success
  std::vector<std::string> rest;  // Args() after a success
};

// One or two leading dashes are equivalent. A value follows "=" or is the next word, except for
// booleans, which only take "=". A value option takes the next word even when it looks like an
// option ("-s -b"). Three dashes or an empty name is bad syntax. Parsing stops at the first
// non-option word, including an empty one, or at a lone "-", which is kept. It also stops after
// "--", which is dropped, leaving the rest for Args().
TEST(FlagSet, OptionSyntax) {
  const SyntaxCase cases[] = {
      {{}, "", {}},
      {{"-b"}, "", {}},
      {{"--b"}, "", {}},
      {{"-b=true"}, "", {}},
      {{"-b", "false"}, "", {"false"}},  // a boolean never takes the next word
      {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)", {}},
      {{"-b="}, R"(invalid boolean value "" for -b: parse error)", {}},
      {{"-b=yes"}, R"(invalid boolean value "yes" for -b: parse error)", {}},
      {{"-s", "v"}, "", {}},
      {{"-s=v=w"}, "", {}},
      {{"-s", "-b"}, "", {}},
      {{"-s"}, "flag needs an argument: -s", {}},
      {{"--s"}, "flag needs an argument: -s", {}},
      {{"-b", "-s"}, "flag needs an argument: -s", {}},
      {{"-s="}, "", {}},
      {{"-s", ""}, "", {}},
      {{"-i", "0x10"}, "", {}},
      {{"-i=-7"}, "", {}},
      {{"-i", "abc"}, R"(invalid value "abc" for flag -i: parse error)", {}},
      {{"-i", ""}, R"(invalid value "" for flag -i: parse error)", {}},
      {{"-i="}, R"(invalid value "" for flag -i: parse error)", {}},
      {{"-i", "0x"}, R"(invalid value "0x" for flag -i: parse error)", {}},
      {{"-i", "1__0"}, R"(invalid value "1__0" for flag -i: parse error)", {}},
      {{"-i", "nan"}, R"(invalid value "nan" for flag -i: parse error)", {}},
      {{"-i", "inf"}, R"(invalid value "inf" for flag -i: parse error)", {}},
      {{"-i", "a\"b\n"}, R"(invalid value "a\"b\n" for flag -i: parse error)", {}},
      {{"-i", "99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -i: value out of range)", {}},
      {{"-u", "18446744073709551616"}, R"(invalid value "18446744073709551616" for flag -u: value out of range)", {}},
      {{"-u", "-1"}, R"(invalid value "-1" for flag -u: parse error)", {}},
      {{"-u", "+5"}, R"(invalid value "+5" for flag -u: parse error)", {}},
      {{"-u", "http://x/"}, R"(invalid value "http://x/" for flag -u: parse error)", {}},
      {{"-t", "5"}, "flag provided but not defined: -t", {}},
      {{"-d", "1.5m"}, "", {}},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)", {}},
      {{"-d", "inf"}, R"(invalid value "inf" for flag -d: parse error)", {}},
      {{"-d", "9999999999h"}, R"(invalid value "9999999999h" for flag -d: value out of range)", {}},
      {{"-x"}, "flag provided but not defined: -x", {}},
      {{"--x=1"}, "flag provided but not defined: -x", {}},
      {{"-\xC3\xA9"}, "flag provided but not defined: -\xC3\xA9", {}},
      {{"-B"}, "flag provided but not defined: -B", {}},
      {{"---x"}, "bad flag syntax: ---x", {}},
      {{"---"}, "bad flag syntax: ---", {}},
      {{"-=x"}, "bad flag syntax: -=x", {}},
      {{"--=x"}, "bad flag syntax: --=x", {}},
      {{"-="}, "bad flag syntax: -=", {}},
      {{"-b", "---x"}, "bad flag syntax: ---x", {}},
      {{"-"}, "", {"-"}},
      {{"-", "-b"}, "", {"-", "-b"}},
      {{"--"}, "", {}},
      {{"--", "-b"}, "", {"-b"}},
      {{"-b", "--", "--"}, "", {"--"}},
      {{"url", "-b"}, "", {"url", "-b"}},
      {{"-b", "url", "get", "-x"}, "", {"url", "get", "-x"}},
      {{"-i", "1", "-i", "2", "x"}, "", {"x"}},
      {{""}, "", {""}},
  };
  for (const auto& c : cases) {
    // The printed argument vector labels each failure so the failing case can be found.
    std::string label = ::testing::PrintToString(c.args);
    TestSet t;
    Error err = t.set.Parse(c.args);
    // Parsed() is expected to be true even when the parse failed.
    EXPECT_TRUE(t.set.Parsed());
    if (c.err.empty()) {
      EXPECT_FALSE(err) << label << ": " << err.message();
      // A successful parse writes nothing to the output.
      EXPECT_EQ(t.out.str(), "") << label;
      EXPECT_EQ(t.set.Args(), c.rest) << label;
    } else {
      ASSERT_TRUE(err) << label;
      EXPECT_EQ(err.message(), c.err) << label;
      EXPECT_EQ(t.out.str(), c.err + "\nUSAGE\n") << label;
    }
  }
}

// -s takes "-b" as its text, "-i=0x10" stores 16 and "--u 0b11" stores 3. Lookup gives each
// option's current value in its own printed form, so the duration reads back as text and the bool
// as "true".
TEST(FlagSet, Values) {
  {
    TestSet t;
    EXPECT_EQ(t.v.s, "def");  // defining stores the default at once
    ASSERT_FALSE(t.set.Parse({"-s", "-b", "-i=0x10", "--u", "0b11", "-d", "1h2m3.5s", "-b"}));
    EXPECT_EQ(t.v.s, "-b");
    EXPECT_EQ(t.v.i, 16);
    EXPECT_EQ(t.v.u, 3u);
    EXPECT_TRUE(t.v.b);
    EXPECT_EQ(t.v.d, 3'723'500 * kMillisecond);
    EXPECT_EQ(t.set.Lookup("d")->value(), "1h2m3.5s");
    EXPECT_EQ(t.set.Lookup("i")->value(), "16");
    EXPECT_EQ(t.set.Lookup("b")->value(), "true");
    EXPECT_EQ(t.set.Lookup("s")->defaultText, "def");
    // Looking up an unknown name yields a null pointer.
    EXPECT_EQ(t.set.Lookup("nope"), nullptr);
  }
  {
    TestSet t;
    ASSERT_FALSE(t.set.Parse({"-b", "-b=false", "-i", "1", "-i", "-2", "-s="}));
    EXPECT_FALSE(t.v.b);
    EXPECT_EQ(t.v.i, -2);  // the last value wins
    EXPECT_EQ(t.v.s, "");
  }
  {
    TestSet t;
    ASSERT_FALSE(t.set.Parse({"-b", "false", "-i", "3"}));
    // -b does not consume "false", so parsing stops there and -i 3 is left unread in Args().
    EXPECT_TRUE(t.v.b);
    EXPECT_EQ(t.v.i, 0);
    EXPECT_EQ(t.set.Args(), (std::vector<std::string>{"false", "-i", "3"}));
  }
  {
    TestSet t;
    ASSERT_TRUE(t.set.Parse({"-i", "abc"}));
    EXPECT_EQ(t.v.i, 0);  // unchanged by a failed conversion
  }
}

// Visit walks only the options given on the command line, once each with its final value (i=4
// after two -i), in name order. VisitAll walks every defined option in the same order.
TEST(FlagSet, VisitGivenOptionsInNameOrder) {
  TestSet t;
  ASSERT_FALSE(t.set.Parse({"-s=", "-i", "3", "-b", "-i", "4"}));
  std::vector<std::string> given;
  t.set.Visit([&](const Flag& f) { given.push_back(f.name + "=" + f.value()); });
  EXPECT_EQ(given, (std::vector<std::string>{"b=true", "i=4", "s="}));
  // An empty value still counts as set.
  EXPECT_TRUE(t.set.IsSet("s"));
  EXPECT_FALSE(t.set.IsSet("u"));
  std::vector<std::string> all;
  t.set.VisitAll([&](const Flag& f) { all.push_back(f.name); });
  EXPECT_EQ(all, (std::vector<std::string>{"b", "d", "i", "s", "u"}));
}

// When neither name is defined, -h and -help request help with one or two dashes and even with a
// value. The parse ends with kHelpRequested at once, so the later undefined -x is never reported,
// and only the usage printer writes.
TEST(FlagSet, HelpRunsOnlyTheUsagePrinter) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-h=1"}, {"-b", "-h", "-x"}}) {
    TestSet t;
    Error err = t.set.Parse(args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), kHelpRequested);
    EXPECT_EQ(t.out.str(), "USAGE\n");
  }
}

// Once "h" is defined it is an ordinary boolean: no help error and no output.
TEST(FlagSet, DefinedHelpOptionIsAnOption) {
  StringWriter out;
  FlagSet set("x", FlagErrorPolicy::kReturnError);
  set.SetOutput(&out);
  bool h = false;
  set.Bool(&h, "h", false, "hosts");
  EXPECT_FALSE(set.Parse({"-h"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(out.str(), "");
}

// Without SetUsage, the built-in printer heads the listing "Usage of <name>:", or just "Usage:"
// when the name is empty, and follows it with the defaults listing.
TEST(FlagSet, DefaultUsagePrinter) {
  {
    StringWriter out;
    FlagSet set("server", FlagErrorPolicy::kReturnError);
    set.SetOutput(&out);
    int64_t p;
    set.Int(&p, "p", 7333, "Port to listen on");
    Error err = set.Parse({"-q"});
    ASSERT_TRUE(err);
    EXPECT_EQ(out.str(),
              "flag provided but not defined: -q\n"
              "Usage of server:\n"
              "  -p int\n"
              "    \tPort to listen on (default 7333)\n");
  }
  {
    StringWriter out;
    FlagSet set("", FlagErrorPolicy::kReturnError);
    set.SetOutput(&out);
    bool k;
    set.Bool(&k, "k", false, "skip certificates validation");
    ASSERT_TRUE(set.Parse({"-help"}));
    EXPECT_EQ(out.str(), "Usage:\n  -k\tskip certificates validation\n");
    EXPECT_EQ(set.Name(), "");
  }
}

// Options are sorted by name, and a type word follows the name except for booleans. A one-letter
// boolean keeps its usage on the same line after a tab; other entries put it on the next line
// after four spaces and a tab, and extra usage lines get the same indent. "(default …)" is added
// only when the default is not the zero value of its kind, and string defaults are quoted with
// escapes.
TEST(FlagSet, DefaultsListing) {
  FlagSet set("server", FlagErrorPolicy::kReturnError);
  StringWriter out;
  set.SetOutput(&out);
  int64_t p;
  bool k, tls, zeroBool;
  std::string str, empty, multi;
  Duration t, zeroDur;
  uint64_t n, m;
  set.Int(&p, "p", 7333, "Port to listen on");
  set.Bool(&k, "k", false, "skip certificates validation");
  set.Bool(&tls, "tls", true, "use TLS");
  set.Bool(&zeroBool, "ab", false, "two letters");
  set.String(&str, "ct", "a \"b\"\n", "content type");
  set.String(&empty, "e", "", "empty default");
  set.String(&multi, "m", "x", "first line\nsecond line");
  set.Duration(&t, "t", 8 * kSecond, "duration");
  set.Duration(&zeroDur, "z", Duration(0), "zero duration");
  set.Uint(&n, "n", 0, "zero uint");
  set.Uint(&m, "size", 1500, "a size");
  const std::string want =
      "  -ab\n"
      "    \ttwo letters\n"
      "  -ct string\n"
      "    \tcontent type (default \"a \\\"b\\\"\\n\")\n"
      "  -e string\n"
      "    \tempty default\n"
      "  -k\tskip certificates validation\n"
      "  -m string\n"
      "    \tfirst line\n"
      "    \tsecond line (default \"x\")\n"
      "  -n uint\n"
      "    \tzero uint\n"
      "  -p int\n"
      "    \tPort to listen on (default 7333)\n"
      "  -size uint\n"
      "    \ta size (default 1500)\n"
      "  -t duration\n"
      "    \tduration (default 8s)\n"
      "  -tls\n"
      "    \tuse TLS (default true)\n"
      "  -z duration\n"
      "    \tzero duration\n";
  EXPECT_EQ(set.DefaultsText(), want);
  // PrintDefaults writes the same text to the output.
  set.PrintDefaults();
  EXPECT_EQ(out.str(), want);
}

// Order is plain byte comparison: digits sort before letters, and a name sorts before any longer
// name it is a prefix of ("u" before "url"). "h2c" comes before "http11" because '2' is below 't'.
TEST(FlagSet, DefaultsInByteOrder) {
  FlagSet set("x", FlagErrorPolicy::kReturnError);
  bool b[8];
  const char* names[] = {"url", "u", "size", "self", "http11", "h2c", "6", "4"};
  for (int i = 0; i < 8; i++) set.Bool(&b[i], names[i], false, "");
  std::vector<std::string> order;
  set.VisitAll([&](const Flag& f) { order.push_back(f.name); });
  EXPECT_EQ(order, (std::vector<std::string>{"4", "6", "h2c", "http11", "self", "size", "u", "url"}));
  // One-byte names keep the usage inline and longer ones move it to the next line, even when the
  // usage is empty.
  EXPECT_THAT(set.DefaultsText(), ::testing::StartsWith("  -4\t\n  -6\t\n  -h2c\n    \t\n"));
}

// The default text is taken when the option is defined and does not follow later parses. Durations
// print in the long form, so 1m reads back as "1m0s".
TEST(FlagSet, DefaultShownIsTheValueAtDefinition) {
  FlagSet set("x", FlagErrorPolicy::kReturnError);
  Duration timeout = 3 * kSecond;
  Duration d;
  set.Duration(&d, "d", timeout, "the timeout");
  int64_t i;
  set.Int(&i, "i", -1, "minus one");
  EXPECT_EQ(set.DefaultsText(),
            "  -d duration\n    \tthe timeout (default 3s)\n"
            "  -i int\n    \tminus one (default -1)\n");
  ASSERT_FALSE(set.Parse({"-d", "1m"}));
  EXPECT_EQ(set.Lookup("d")->defaultText, "3s");
  EXPECT_EQ(set.Lookup("d")->value(), "1m0s");
}

// Under kExit, a parse error prints the message and usage and exits with 2, and help exits with 0.
// A successful parse returns, so the lambda's own exit code 3 shows. The threadsafe style re-runs
// the test binary for each death check.
TEST(FlagSetDeathTest, ExitPolicy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parse = [](std::vector<std::string> args) {
    FlagSet set("vornax", FlagErrorPolicy::kExit);
    bool v;
    set.Bool(&v, "v", false, "verbose");
    Error err = set.Parse(args);
    std::exit(err ? 7 : 3);  // never reached for an error
  };
  EXPECT_EXIT(parse({"-x"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of vornax:\n  -v\tverbose\n");
  EXPECT_EXIT(parse({"-v=2"}), ::testing::ExitedWithCode(2), "invalid boolean value \"2\" for -v: parse error");
  EXPECT_EXIT(parse({"-h"}), ::testing::ExitedWithCode(0), "Usage of vornax:\n  -v\tverbose\n");
  // -v does not take "x", so the parse succeeds and leaves it as an argument.
  EXPECT_EXIT(parse({"-v", "x"}), ::testing::ExitedWithCode(3), "");
}

// Random words never crash the parser, and every error is one of the known texts.
TEST(FlagSet, FuzzLikeInputs) {
  // The words are chosen to reach each error path and each number-reading corner case.
  const std::vector<std::string> pool = {
      "", "-", "--", "---", "---x", "-=", "-=x", "--=x", "-b", "-b=", "-b=t", "-b=2", "-s", "-s=", "-i", "-i=",
      "-u", "-d", "-d=", "-h", "-x", "--i", "0x", "0X", "0b", "0o", "1__0", "_1", "1_", "0x_1", "inf", "nan",
      "-inf", "NaN", "99999999999999999999", "-99999999999999999999", "18446744073709551616",
      "9223372036854775808", "-9223372036854775808", "1.5m", "5", ".", ".s", "1e3", "\xff", "\xC2\xB5s",
      "2\xC2\xB5s", "-2us", "+5", "-1", "0", "00", "08", "9999999999h", "h", "1h2m3.5s", "url", "=", "-==",
  };
  // Every error other than help must start with one of these texts.
  const std::vector<std::string> prefixes = {
      "bad flag syntax: ", "flag provided but not defined: -", "flag needs an argument: -",
      "invalid boolean value ", "invalid value ",
  };
  // A fixed seed keeps the 5000 rounds reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 5000; round++) {
    std::vector<std::string> args;
    // Each round uses zero to five words.
    size_t n = rng() % 6;
    for (size_t i = 0; i < n; i++) args.push_back(pool[rng() % pool.size()]);
    TestSet t;
    Error err = t.set.Parse(args);
    if (!err) continue;
    const std::string& msg = err.message();
    if (msg == kHelpRequested) {
      EXPECT_EQ(t.out.str(), "USAGE\n");
      continue;
    }
    bool known = false;
    for (const auto& p : prefixes) known = known || msg.starts_with(p);
    EXPECT_TRUE(known) << msg;
    if (msg.starts_with("invalid")) {
      EXPECT_TRUE(msg.ends_with(": parse error") || msg.ends_with(": value out of range")) << msg;
    }
    // Whatever the error, the output must be that message, a newline and the usage printer's text,
    // and nothing else.
    EXPECT_EQ(t.out.str(), msg + "\nUSAGE\n");
  }
}

}  // namespace
}  // namespace platform
