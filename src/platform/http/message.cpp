/*
 * Implements the header map, request-target parsing, path escaping and small response helpers.
 * Header keeps its fields in a vector sorted by canonical name; lookups reach it through find,
 * which compares names with ASCII case folding, and slot inserts new names at their sorted place.
 * ParseRequestTarget splits a target into a decoded Path, a RawPath kept only when re-escaping
 * Path would not reproduce the bytes sent, and RawQuery, which URL::Query decodes afresh on each
 * call. The fixed errors are function-local statics handed out by reference.
 */
#include "platform/http/message.hpp"
#include "platform/http/token.hpp"

#include <cstdio>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/base/io.hpp"

namespace platform::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' becomes a space in query components only.
Result<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // When fewer than two characters follow '%', the missing digit counts as -1, so "%4" at the
      // end fails instead of reading past s; the message quotes at most three characters from the
      // '%'.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail("invalid URL escape \"" + std::string(s.substr(i, std::min<size_t>(3, s.size() - i))) + "\"");
      }
      // "%2F" gives hi 2, lo 15, byte 47 ('/'); i += 2 plus the loop step skips both digits. A
      // decoded '/' is why RawPath exists.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Characters that stay as they are in an escaped path (RFC 3986 pchar and
// '/'): the unreserved set, the sub-delimiters, ':' and '@'.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// Bytes outside keepInPath become "%" and two upper-case hex digits: a space gives "%20", byte
// 0xE9 gives "%E9". Iterating as unsigned char keeps c >> 4 within 0..15.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of "scheme://" at the start of target, or 0.
size_t schemePrefix(std::string_view target) {
  size_t i = 0;
  while (i < target.size() && isSchemeChar(target[i], i == 0)) ++i;
  if (i == 0 || target.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

namespace {

// What each byte is in a field name: not a token character (0), or a token
// character that is a lower-case letter, an upper-case letter, the '-' that
// starts a new word, or any other.
enum : unsigned char { kNotToken = 0, kLower = 1, kUpper = 2, kDash = 4, kOtherToken = 8 };
// Built at compile time from detail::kTokenChars; each class is a distinct bit so canonicalInto
// can test a letter against a mask.
constexpr std::array<unsigned char, 256> kNameClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (!detail::kTokenChars[c]) continue;
    t[c] = c >= 'a' && c <= 'z' ? kLower : c >= 'A' && c <= 'Z' ? kUpper : c == '-' ? kDash : kOtherToken;
  }
  return t;
}();

// The canonical form of name, written to out (name.size() bytes) when it
// differs; false when name is canonical already, or has characters outside
// the token set and is then kept as it is.
bool canonicalInto(std::string_view name, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  size_t n = name.size();
  // Up to the first letter in the wrong case: a word starts upper-case and
  // goes on lower-case.
  size_t first = 0;
  // wrong holds the class a letter must not have here: kLower at a word's start, kUpper inside it.
  // A digit or other token character also continues the word, so "x-1a" stays as it is after the
  // 'X'.
  unsigned char wrong = kLower;
  for (; first < n; ++first) {
    unsigned char cls = kNameClass[p[first]];
    if (cls & wrong) break;
    // A non-token byte before any wrong-case letter means the name is kept as it came.
    if (cls == kNotToken) return false;
    wrong = cls == kDash ? kLower : kUpper;
  }
  if (first == n) return false;
  // The rest is checked before anything is written, so out is untouched whenever false is
  // returned; Canonical relies on this, since out starts as a copy of name.
  for (size_t i = first; i < n; ++i) {
    if (kNameClass[p[i]] == kNotToken) return false;
  }
  std::memcpy(out, name.data(), first);
  for (size_t i = first; i < n; ++i) {
    unsigned char c = p[i], cls = kNameClass[c];
    // XOR with 0x20 flips an ASCII letter's case: "content-TYPE" stops at first 0 and becomes
    // "Content-Type".
    out[i] = static_cast<char>(cls & wrong ? c ^ 0x20 : c);
    wrong = cls == kDash ? kLower : kUpper;
  }
  return true;
}

bool allTokenChars(std::string_view name) {
  for (unsigned char c : name) {
    if (!detail::IsTokenChar(c)) return false;
  }
  return true;
}

// Whether name names the stored (canonical) field: the same bytes, or the
// same but for the case of letters in a name made of token characters only
// (other names were stored as they came).
bool sameName(std::string_view stored, std::string_view name) {
  if (stored.size() != name.size()) return false;
  bool folded = false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(stored[i]), b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    unsigned char lower = a | 0x20;
    // Bytes may differ only by bit 0x20, and only where stored holds a letter: '-' (0x2d) against
    // 0x0d differs by 0x20 but is rejected because 0x2d is no letter.
    if ((a ^ b) != 0x20 || lower < 'a' || lower > 'z') return false;
    folded = true;
  }
  // A folded match counts only for token names; a name like "my header" was stored verbatim and
  // must match byte for byte.
  return !folded || allTokenChars(name);
}

}  // namespace

std::string Header::Canonical(std::string_view name) {
  std::string out(name);
  // canonicalInto writes exactly name.size() bytes, so the copy is overwritten in place with no
  // resizing.
  canonicalInto(name, out.data());  // leaves out as it is when nothing changes
  return out;
}

const Header::Field* Header::find(std::string_view name) const {
  // A linear scan with the case-folding compare, so no lookup has to build a canonical key; the
  // sorted order is not used here.
  for (const auto& f : fields_) {
    if (sameName(f.Name, name)) return &f;
  }
  return nullptr;
}

Header::Field* Header::find(std::string_view name) {
  return const_cast<Field*>(std::as_const(*this).find(name));
}

std::vector<std::string>& Header::slot(std::string_view name) {
  if (Field* f = find(name)) return f->Values;
  std::string key = Canonical(name);
  if (fields_.capacity() == 0) fields_.reserve(8);
  // New fields go in at their lower_bound to keep fields_ in name order. The returned reference
  // stays valid only until the next insert or Del moves the vector's elements.
  auto at = std::lower_bound(fields_.begin(), fields_.end(), key,
                             [](const Field& f, const std::string& k) { return f.Name < k; });
  return fields_.insert(at, Field{std::move(key), {}})->Values;
}

void Header::Set(std::string_view name, std::string value) {
  auto& values = slot(name);
  // Set drops every earlier value and leaves exactly one.
  values.clear();
  values.push_back(std::move(value));
}

void Header::Add(std::string_view name, std::string value) { slot(name).push_back(std::move(value)); }

std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values && !values->empty() ? values->front() : std::string();
}

const std::vector<std::string>* Header::Values(std::string_view name) const {
  const Field* f = find(name);
  return f ? &f->Values : nullptr;
}

void Header::Del(std::string_view name) {
  // The pointer's offset from data() gives the index; erase keeps the remaining fields in order.
  if (const Field* f = find(name)) fields_.erase(fields_.begin() + (f - fields_.data()));
}

std::map<std::string, std::vector<std::string>> URL::Query() const {
  std::map<std::string, std::vector<std::string>> out;
  std::string_view rest = RawQuery;
  // "a=1&&b" yields a: ["1"] and b: [""]: the empty pair between the two '&' is skipped, and a
  // pair without '=' gets an empty value. Repeated keys keep their values in order of appearance.
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // A pair with a bad escape is dropped; the others still count.
    if (!key || !value) continue;
    out[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

std::string URL::QueryValue(std::string_view key) const {
  // Query is parsed again in full on every call, here and in HasQuery.
  auto q = Query();
  auto it = q.find(std::string(key));
  return it == q.end() || it->second.empty() ? std::string() : it->second.front();
}

bool URL::HasQuery(std::string_view key) const { return Query().contains(std::string(key)); }

std::string URL::String() const {
  // RawPath wins when set: Path "/a/b" decoded from "/a%2Fb" would escape to "/a/b", not what was
  // sent.
  std::string out = RawPath.empty() ? escapePath(Path) : RawPath;
  if (!RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  return out;
}

Result<URL> ParseRequestTarget(std::string_view target) {
  for (unsigned char c : target) {
    // Any byte below 0x20, tab included, or DEL rejects the whole target before any other parsing.
    if (c < 0x20 || c == 0x7f) return Fail("parse \"" + std::string(target) + "\": invalid control character in URL");
  }
  URL url;
  if (target == "*") {
    url.Path.push_back('*');
    return url;
  }
  std::string_view rest = target;
  if (size_t n = schemePrefix(target); n > 0) {
    // Absolute form: the authority is the Host's business; keep path and query.
    rest = target.substr(n);
    size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (rest.empty() || rest.front() == '?') {
      url.Path.push_back('/');
      if (!rest.empty()) url.RawQuery = std::string(rest.substr(1));
      return url;
    }
  }
  // An empty target, or one such as "a/b", fails here.
  if (rest.empty() || rest.front() != '/') return Fail("parse \"" + std::string(target) + "\": invalid URI for request");
  size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  if (q != std::string_view::npos) url.RawQuery = std::string(rest.substr(q + 1));
  // The usual path has nothing escaped and nothing to escape: it is its own
  // decoding and encoding.
  if (std::all_of(rawPath.begin(), rawPath.end(), [](unsigned char c) { return keepInPath(c); })) {
    url.Path = std::string(rawPath);
    return url;
  }
  // "/a%20b" decodes to "/a b" and re-escapes to the same bytes, so RawPath stays empty; "/a%2fb"
  // decodes to "/a/b", which re-escapes differently, so RawPath keeps "/a%2fb".
  auto path = unescape(rawPath, false);
  if (!path) return Fail("parse \"" + std::string(target) + "\": " + path.error().message());
  url.Path = std::move(*path);
  if (escapePath(url.Path) != rawPath) url.RawPath = std::string(rawPath);
  return url;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // The phrases are string literals, so the returned view outlives every call; unknown codes
    // give an empty view.
    default: return "";
  }
}

Task<void> WriteError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.Headers();
  // A length set for the answer that was planned would not fit this one.
  h.Del("Content-Length");
  // These are set before WriteHeader because later header changes are not sent.
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  // The status is out; a failed body write leaves nothing else to do.
  (void)co_await w.Write(std::string_view(body));
}

Task<std::pair<int64_t, Error>> Drain(Body& body, std::span<char> buffer) {
  std::array<char, 4096> local;
  // With no caller buffer, reads go into the 4096-byte array held in the coroutine frame.
  if (buffer.empty()) buffer = local;
  int64_t total = 0;
  for (;;) {
    auto n = co_await body.Read(buffer);
    if (!n) {
      // EndOfStream counts as a normal end and maps to an empty Error; any other error comes back
      // with the bytes counted before it.
      if (IsEndOfStream(n.error())) co_return std::pair{total, Error()};
      co_return std::pair{total, n.error()};
    }
    total += static_cast<int64_t>(*n);
  }
}

const Error& ErrBodyTooLarge() {
  // Constructed once on first use; every call returns the same object.
  static const Error e("http: request body too large");
  return e;
}

const Error& ErrContentLength() {
  static const Error e("http: wrote more than the declared Content-Length");
  return e;
}

const Error& ErrBodyNotAllowed() {
  static const Error e("http: request method or response status code does not allow body");
  return e;
}

std::string FormatHTTPDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm starts zeroed, so fields stay in range even if gmtime_r fails; the % 7 and % 12 keep the
  // name indexes in bounds.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                        kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A negative snprintf result gives an empty string; the 40-byte buffer holds the 29-character
  // date.
  return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
}

const Error& ErrServerClosed() {
  static const Error e("http: Server closed");
  return e;
}

}  // namespace platform::http
