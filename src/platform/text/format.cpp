#include "platform/text/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace platform {
namespace {

// The shortest round-trip digits of a finite, non-negative v, and the
// decimal exponent of the first digit (v = d.ddd × 10^exp).
struct Digits {
  std::string digits;
  int exp = 0;
};

Digits shortestDigits(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  std::string_view text(buf, static_cast<size_t>(end - buf));
  size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  std::string_view exp = text.substr(e + 1);
  bool neg = exp.front() == '-';
  exp.remove_prefix(1);  // to_chars always writes the exponent sign
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exp);
  if (neg) d.exp = -d.exp;
  return d;
}

// "NaN", "+Inf", "-Inf" for the special values, empty otherwise.
std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return {};
}

std::string positional(const Digits& d) {
  int n = static_cast<int>(d.digits.size());
  int dp = d.exp + 1;  // digits before the decimal point
  std::string out;
  if (dp <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d.digits;
  } else if (dp >= n) {
    out = d.digits;
    out.append(static_cast<size_t>(dp - n), '0');
  } else {
    out = d.digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string exponential(const Digits& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  int e = std::abs(d.exp);
  if (e < 10) out += '0';
  out += std::to_string(e);
  return out;
}

// Writes v / 10^prec into the end of buf as a fraction with trailing zeros
// (and the point) dropped; returns the new start and v / 10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Decodes one UTF-8 sequence at the start of s. Returns the code point and
// its length, or -1 and length 1 for an invalid, overlong, surrogate or
// out-of-range sequence (the usual strict UTF-8 decoding rules).
std::pair<int32_t, size_t> decodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {((c0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
    }
  }
  return {-1, 1};
}

// An approximation of "printable" for code points above ASCII:
// everything except controls, spaces other than U+0020, separators, format
// characters, private use and noncharacters. (Unassigned code points, which
// a full Unicode table would escape, are kept.)
bool isPrintNonASCII(int32_t r) {
  if (r >= 0x80 && r <= 0x9F) return false;                     // C1 controls
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||  // spaces
      r == 0x202F || r == 0x205F || r == 0x3000)
    return false;
  if (r == 0x2028 || r == 0x2029) return false;  // line and paragraph separators
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x8E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F))
    return false;  // format characters
  if (r >= 0xD800 && r <= 0xDFFF) return false;                                    // surrogates
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;                  // private use
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;        // noncharacters
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHex[(v >> s) & 0xF];
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::string s = special(v); !s.empty()) return s;
  std::string sign = std::signbit(v) ? "-" : "";
  Digits d = shortestDigits(std::fabs(v));
  if (d.exp < -4 || d.exp >= 6) return sign + exponential(d);
  return sign + positional(d);
}

std::string FormatFloatPositional(double v) {
  if (std::string s = special(v); !s.empty()) return s;
  std::string sign = std::signbit(v) ? "-" : "";
  return sign + positional(shortestDigits(std::fabs(v)));
}

std::string FormatFixed(double v, int decimals) {
  if (std::string s = special(v); !s.empty()) return s;
  if (decimals < 0) decimals = 0;
  // {fmt} rounds the exact binary value correctly (ties to even).
  return fmt::format("{:.{}f}", v, decimals);
}

std::string FormatDuration(Duration d) {
  // The largest text is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = 0 - u;  // also right for the most negative count

  if (u < 1'000'000'000) {
    // Below one second: smaller units, like 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, as UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    // u is now whole seconds.
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// The loop of Quote; quoteMarks false leaves '"' and '\\' unescaped.
void appendEscaped(std::string& out, std::string_view s, bool quoteMarks) {
  while (!s.empty()) {
    auto [r, width] = decodeRune(s);
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, width);
    s.remove_prefix(width);
    if (quoteMarks && (r == '"' || r == '\\')) {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (r < 0x80) {
      if (r >= 0x20 && r < 0x7F) {
        out += static_cast<char>(r);
        continue;
      }
    } else if (isPrintNonASCII(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) plain = plain && c >= 0x20 && c < 0x7F;
  if (plain) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  appendEscaped(out, s, false);
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatHeaderMap(const HeaderMap& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    out += FormatList(values);
  }
  out += ']';
  return out;
}

namespace {
// Taken during static initialisation: the origin of the monotonic readings.
const SteadyTime processStart = std::chrono::steady_clock::now();

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string FormatTimeLong(const Time& t) {
  auto sinceEpoch = std::chrono::duration_cast<Duration>(t.wall.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(sinceEpoch / 1'000'000'000);
  int64_t nanos = sinceEpoch % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  std::tm tm = localTime(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  long offset = tm.tm_gmtoff / 60;
  out += fmt::format(" {}{:02}{:02} {}", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60,
                     tm.tm_zone ? tm.tm_zone : "");
  int64_t mono = std::chrono::duration_cast<Duration>(t.mono - processStart).count();
  out += fmt::format(" m={}{}.{:09}", mono < 0 ? '-' : '+', std::abs(mono) / 1'000'000'000,
                     std::abs(mono) % 1'000'000'000);
  return out;
}

std::string FormatRFC1123Local(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = localTime(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_zone ? tm.tm_zone : "");
}

}  // namespace platform
