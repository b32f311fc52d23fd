/*
 * Implements option parsing. Number, boolean and duration readers turn text into values, and
 * FlagSet keeps defined options in a name-ordered map whose entries carry closures that read and
 * write the caller's variables. Each typed definer writes the default into its destination, builds
 * a Flag whose set closure runs the matching reader, and registers it through define. Parse copies
 * the words into args_ and calls parseOne until the options end or an error occurs; each accepted
 * option is recorded in actual_, and args_ is left holding the remaining words. Errors pass
 * through fail, which prints the message and the usage, and then the policy decides whether to
 * return or exit.
 */
#include "platform/text/flags.hpp"

#include <cstdlib>
#include <limits>

#include "platform/text/format.hpp"

namespace platform {
namespace {

// These are the only two error texts the readers report; numError maps parseUint's outcome onto
// them.
constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Setting bit 0x20 folds ASCII upper-case letters to lower case; only letters of either case end
// up in 'a'..'z', which is all callers test for.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may stand only between digits, or between a base prefix and a
// digit (strconv's underscoreOK).
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  // The sign is skipped, so "-1_0" is judged the same as "1_0".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_ff" passes, while "_1" fails from the start state.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any non-digit right after an underscore fails.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails: "1_" ends with saw set to '_'.
  return saw != '_';
}

enum class NumErr { kNone, kSyntax, kRange };

// strconv.ParseUint(s, 0, 64).
NumErr parseUint(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return NumErr::kSyntax;
  std::string_view s0 = s;
  unsigned base = 10;
  // The 0b, 0o and 0x prefixes need at least one more character, so "0x" alone falls to the octal
  // case and fails on 'x'. A bare "0" leaves nothing to read and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // n >= cutoff means n * base would pass 64 bits; for base 10 the cutoff is 1844674407370955162.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    // Underscores are skipped here and checked afterwards against the whole text, prefix included.
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    if (n >= cutoff) {
      out = kMax;
      return NumErr::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    // The sum wraps only near the top of the range, e.g. 1844674407370955161 * 10 + 6.
    if (n1 < n) {
      out = kMax;
      return NumErr::kRange;
    }
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return NumErr::kSyntax;
  out = n;
  return NumErr::kNone;
}

Error numError(NumErr e) { return Error(e == NumErr::kRange ? kRangeError : kParseError); }

// The unit of a duration component in nanoseconds, 0 for an unknown unit.
uint64_t durationUnit(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;  // us, U+00B5 s, U+03BC s
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000ULL;
  if (u == "h") return 3'600'000'000'000ULL;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Boolean options get no kind word, so their listing line shows only the name.
std::string kindWord(FlagKind kind) {
  switch (kind) {
    case FlagKind::kString: return "string";
    case FlagKind::kInt: return "int";
    case FlagKind::kUint: return "uint";
    case FlagKind::kDuration: return "duration";
    case FlagKind::kBool: return "";
  }
  return "";
}

}  // namespace

Result<int64_t> ParseInt(const std::string& s) {
  if (s.empty()) return Fail(kParseError);
  std::string_view rest = s;
  bool neg = false;
  if (rest[0] == '+') {
    rest.remove_prefix(1);
  } else if (rest[0] == '-') {
    neg = true;
    rest.remove_prefix(1);
  }
  uint64_t un = 0;
  NumErr e = parseUint(rest, un);
  if (e == NumErr::kSyntax) return Fail(kParseError);
  // A magnitude of 2^63 fits only when negative: "-9223372036854775808" is accepted, but the same
  // digits without the sign are out of range.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (e == NumErr::kRange || (!neg && un >= cutoff) || (neg && un > cutoff)) return Fail(kRangeError);
  // 0 - un wraps in unsigned arithmetic, and the cast gives the negative value; for 2^63 it gives
  // the minimum int64.
  return neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
}

Result<uint64_t> ParseUint(const std::string& s) {
  uint64_t v = 0;
  // No sign is accepted, because '+' and '-' are neither digits nor letters and so give a syntax
  // error.
  NumErr e = parseUint(s, v);
  if (e != NumErr::kNone) return std::unexpected(numError(e));
  return v;
}

Result<bool> ParseBool(const std::string& s) {
  // Only these exact spellings convert; "yes" or "TrUe" are parse errors.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(kParseError);
}

// time.ParseDuration: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+, or a bare 0. An
// overflow anywhere is "value out of range", any other fault "parse error".
Result<platform::Duration> ParseDuration(const std::string& text) {
  std::string_view s = text;
  // Magnitudes up to 2^63 ns are carried so the most negative duration can be reached; the
  // positive limit is checked at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, needs no unit; "0s" takes the general path.
  if (s == "0") return platform::Duration(0);
  if (s.empty()) return Fail(kParseError);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return Fail(kParseError);
    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Checking before the multiply keeps v * 10 from wrapping.
      if (v > kLimit / 10) return Fail(kRangeError);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(kRangeError);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond 63 bits of precision are skipped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (overflow) continue;
        // Once f can take no more digits, the rest are read but ignored and scale stops growing,
        // so f / scale stays the fraction of the kept digits.
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A component needs digits on at least one side of the point: ".5s" and "5.s" pass, ".s"
    // fails.
    if (!pre && !post) return Fail(kParseError);
    // The unit: everything up to the next digit or point.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) k++;
    if (k == 0) return Fail(kParseError);
    // Because the unit ends at the next digit or point, "1h2m" splits into "h" and then "2m"; an
    // unknown unit such as "d" is a parse error.
    uint64_t unit = durationUnit(s.substr(0, k));
    s.remove_prefix(k);
    if (unit == 0) return Fail(kParseError);
    if (v > kLimit / unit) return Fail(kRangeError);
    v *= unit;
    if (f > 0) {
      // The fraction adds f * unit / scale, so "1.5m" gives 60000000000 + 5 * 6000000000 =
      // 90000000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(kRangeError);
    }
    d += v;
    if (d > kLimit) return Fail(kRangeError);
  }
  if (neg) return platform::Duration(static_cast<int64_t>(0 - d));
  // A total of exactly 2^63 is legal only when negated.
  if (d > kLimit - 1) return Fail(kRangeError);
  return platform::Duration(static_cast<int64_t>(d));
}

FlagSet::FlagSet(std::string name, FlagErrorPolicy policy) : name_(std::move(name)), policy_(policy) {}

void FlagSet::define(Flag flag) {
  std::string problem;
  if (flag.name.starts_with("-")) {
    problem = "flag " + Quote(flag.name) + " begins with -";
  } else if (flag.name.find('=') != std::string::npos) {
    problem = "flag " + Quote(flag.name) + " contains =";
  } else if (formal_.count(flag.name) != 0) {
    problem = (name_.empty() ? "" : name_ + " ") + "flag redefined: " + flag.name;
  }
  if (!problem.empty()) {
    // A programming error in the option definitions: stop at once.
    (void)Output().Write(problem + "\n");
    std::abort();
  }
  std::string name = flag.name;
  formal_.emplace(std::move(name), std::move(flag));
}

void FlagSet::String(std::string* dst, const std::string& name, std::string def, const std::string& usage) {
  *dst = def;
  // The closures capture dst, so it must outlive any later call to value or set; the default is
  // already in place even if Parse never runs.
  Flag f{name, FlagKind::kString, usage, def, def.empty(), nullptr, nullptr};
  f.value = [dst] { return *dst; };
  f.set = [dst](const std::string& s) {
    *dst = s;
    return Error();
  };
  define(std::move(f));
}

void FlagSet::Int(int64_t* dst, const std::string& name, int64_t def, const std::string& usage) {
  *dst = def;
  Flag f{name, FlagKind::kInt, usage, std::to_string(def), def == 0, nullptr, nullptr};
  f.value = [dst] { return std::to_string(*dst); };
  // dst is written only after a successful conversion, so a rejected text leaves the previous
  // value.
  f.set = [dst](const std::string& s) {
    auto v = ParseInt(s);
    if (!v) return v.error();
    *dst = *v;
    return Error();
  };
  define(std::move(f));
}

void FlagSet::Uint(uint64_t* dst, const std::string& name, uint64_t def, const std::string& usage) {
  *dst = def;
  Flag f{name, FlagKind::kUint, usage, std::to_string(def), def == 0, nullptr, nullptr};
  f.value = [dst] { return std::to_string(*dst); };
  f.set = [dst](const std::string& s) {
    auto v = ParseUint(s);
    if (!v) return v.error();
    *dst = *v;
    return Error();
  };
  define(std::move(f));
}

void FlagSet::Bool(bool* dst, const std::string& name, bool def, const std::string& usage) {
  *dst = def;
  // false is the zero value, so only a true default appears in the listing.
  Flag f{name, FlagKind::kBool, usage, def ? "true" : "false", !def, nullptr, nullptr};
  f.value = [dst] { return std::string(*dst ? "true" : "false"); };
  f.set = [dst](const std::string& s) {
    auto v = ParseBool(s);
    if (!v) return v.error();
    *dst = *v;
    return Error();
  };
  define(std::move(f));
}

void FlagSet::Duration(platform::Duration* dst, const std::string& name, platform::Duration def,
                       const std::string& usage) {
  *dst = def;
  Flag f{name, FlagKind::kDuration, usage, FormatDuration(def), def.count() == 0, nullptr, nullptr};
  f.value = [dst] { return FormatDuration(*dst); };
  f.set = [dst](const std::string& s) {
    auto v = ParseDuration(s);
    if (!v) return v.error();
    *dst = *v;
    return Error();
  };
  define(std::move(f));
}

Writer& FlagSet::Output() const { return out_ != nullptr ? *out_ : Stderr(); }

void FlagSet::Usage() const {
  // A custom printer replaces both the header and the listing.
  if (usage_) {
    usage_();
    return;
  }
  (void)Output().Write(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string b = "  -" + name;
    std::string kind = kindWord(flag.kind);
    if (!kind.empty()) b += " " + kind;
    // A one-letter boolean option keeps its help on the same line.
    b += b.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      b += c;
      // Each further help line is indented to the same tab stop.
      if (c == '\n') b += "    \t";
    }
    if (!flag.defaultIsZero) {
      if (flag.kind == FlagKind::kString) {
        // Text defaults are quoted, so spaces and control characters stay visible.
        b += " (default " + Quote(flag.defaultText) + ")";
      } else {
        b += " (default " + flag.defaultText + ")";
      }
    }
    out += b;
    out += '\n';
  }
  return out;
}

void FlagSet::PrintDefaults() const {
  std::string text = DefaultsText();
  if (!text.empty()) (void)Output().Write(text);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  // actual_ holds only names that parseOne set successfully, so every lookup finds its option, and
  // map order gives name order.
  for (const auto& [name, given] : actual_) {
    (void)given;
    auto it = formal_.find(name);
    if (it != formal_.end()) fn(it->second);
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Each user-facing parse error prints its message, then the usage, before the error is returned.
Error FlagSet::fail(const std::string& message) {
  (void)Output().Write(message + "\n");
  Usage();
  return Error(message);
}

bool FlagSet::parseOne(Error& err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" or a word without a dash ends the options and stays in args_ for Args().
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // "---x" and "-=x" are rejected while the word is still in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());

  bool hasValue = false;
  std::string value;
  // The search starts after the first character, which cannot be '='; "-n=" gives an empty value
  // that still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    // -h and -help ask for usage only when no option of that name is defined.
    if (name == "help" || name == "h") {
      Usage();
      err = Error(kHelpRequested);
      return false;
    }
    err = fail("flag provided but not defined: -" + name);
    return false;
  }
  const Flag& flag = it->second;
  if (flag.kind == FlagKind::kBool) {
    // A boolean option never takes the next word as its value.
    if (Error e = flag.set(hasValue ? value : "true")) {
      err = fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + e.message());
      return false;
    }
  } else {
    // The next word is taken even if it starts with a dash, so "-n -5" sets n to -5.
    if (!hasValue && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      hasValue = true;
    }
    if (!hasValue) {
      err = fail("flag needs an argument: -" + name);
      return false;
    }
    if (Error e = flag.set(value)) {
      err = fail("invalid value " + Quote(value) + " for flag -" + name + ": " + e.message());
      return false;
    }
  }
  // An option is recorded only after set succeeds, so IsSet and Visit ignore rejected values.
  actual_[name] = true;
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  // parsed_ is set first, so Parsed() is true even after a failed Parse.
  parsed_ = true;
  args_ = args;
  for (;;) {
    Error err;
    if (parseOne(err)) continue;
    // A false return with no error marks the end of the options.
    if (!err) return Error();
    // Help exits with status 0 and any other error with 2; under kReturnError, help comes back as
    // an error carrying kHelpRequested.
    if (policy_ == FlagErrorPolicy::kExit) std::exit(err.message() == kHelpRequested ? 0 : 2);
    return err;
  }
}

}  // namespace platform
