#include "platform/text/log.hpp"

#include <array>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "platform/text/format.hpp"

namespace platform {

struct LoggerCore {
  LoggerCore(std::vector<std::shared_ptr<LevelWriter>> o, Level m) : outputs(std::move(o)), minimum(m) {
    for (int l = static_cast<int>(Level::kTrace); l <= static_cast<int>(Level::kDisabled); ++l) {
      bool any = false;
      for (const auto& out : outputs) any = any || out->Enabled(static_cast<Level>(l));
      wanted[static_cast<size_t>(l + 1)] = any;
    }
  }
  // Whether some output takes records of this level.
  bool Wanted(Level l) const { return wanted[static_cast<size_t>(static_cast<int>(l) + 1)]; }

  std::vector<std::shared_ptr<LevelWriter>> outputs;
  Level minimum;
  std::array<bool, 9> wanted{};  // by level, from trace (-1) to disabled (7)
};

namespace {

std::atomic<Level> globalLevel{Level::kTrace};

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at p[0], or 0 when the byte
// starts no valid sequence (overlong forms, surrogates and values above
// U+10FFFF are invalid).
size_t utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Appends s as a JSON string. Valid UTF-8 is kept as it is; each byte that is
// not part of a valid sequence becomes U+FFFD, so the line is always valid JSON.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t plain = 0;  // start of the run of bytes not yet copied
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t len = utf8SequenceLength(p + i, n - i)) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + plain, i - plain);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
        } else {
          out += "\\ufffd";
        }
    }
    plain = ++i;
  }
  out.append(s.data() + plain, n - plain);
  out += '"';
}

template <class T>
void appendInteger(std::string& out, T v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

void appendFloat(std::string& out, double v) {
  // JSON has no literal for these, so they travel as strings.
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    out += FormatFloatPositional(v);
  }
}

// RFC 3339 with whole seconds and the local offset. A zero offset is written
// +00:00 rather than Z: the record always states its offset the same way.
// The text is kept per thread for the current second: records come in bursts
// and localtime_r is the dearest part of a record.
void appendLocalTime(std::string& out, std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local long cachedZone = 0;  // tzset() moves ::timezone when the zone changes
  thread_local std::string cachedText;
  if (secs == cachedSecond && ::timezone == cachedZone) {
    out += cachedText;
    return;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const long offset = tm.tm_gmtoff / 60;
  const long absOffset = offset < 0 ? -offset : offset;
  cachedText = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', absOffset / 60,
                           absOffset % 60);
  cachedSecond = secs;
  cachedZone = ::timezone;
  out += cachedText;
}

[[noreturn]] void exitFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

void reportWriteFailure(const Error& e) {
  // Best effort: if standard error itself is the failing output there is
  // nowhere left to tell.
  (void)Stderr().Write(fmt::format("log: cannot write a record: {}\n", e.message()));
}

// --- Reading records back for the console ---

// One member of a flat JSON object. Strings are decoded; every other value
// keeps its JSON text.
struct Member {
  std::string key;
  std::string value;
  bool isString = false;
};

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A parser for the objects the logger writes: one level of members whose
// values are strings, numbers, booleans, null or arrays (nested arrays and
// objects are kept as raw text).
class FlatObjectParser {
 public:
  explicit FlatObjectParser(std::string_view s) : s_(s) {}

  std::optional<std::vector<Member>> Parse() {
    std::vector<Member> members;
    skipSpace();
    if (!eat('{')) return std::nullopt;
    skipSpace();
    if (!eat('}')) {
      for (;;) {
        Member m;
        skipSpace();
        if (!parseString(m.key)) return std::nullopt;
        skipSpace();
        if (!eat(':')) return std::nullopt;
        skipSpace();
        if (peek() == '"') {
          m.isString = true;
          if (!parseString(m.value)) return std::nullopt;
        } else {
          const size_t start = i_;
          if (!skipValue()) return std::nullopt;
          m.value.assign(s_.substr(start, i_ - start));
        }
        members.push_back(std::move(m));
        skipSpace();
        if (eat('}')) break;
        if (!eat(',')) return std::nullopt;
      }
    }
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return members;
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool parseHex4(uint32_t& v) {
    if (s_.size() - i_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool parseString(std::string& out) {
    if (!eat('"')) return false;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!parseHex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const size_t save = i_;
            i_ += 2;
            uint32_t low;
            if (parseHex4(low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              i_ = save;
            }
          }
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // a lone surrogate
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // Skips a number, literal, array or object.
  bool skipValue() {
    const char c = peek();
    if (c == '[' || c == '{') {
      int depth = 0;
      while (i_ < s_.size()) {
        const char d = s_[i_];
        if (d == '"') {
          std::string ignored;
          if (!parseString(ignored)) return false;
          continue;
        }
        ++i_;
        if (d == '[' || d == '{') ++depth;
        if ((d == ']' || d == '}') && --depth == 0) return true;
      }
      return false;
    }
    const size_t start = i_;
    while (i_ < s_.size()) {
      const char d = s_[i_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') break;
      ++i_;
    }
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The console leaves a text bare unless it holds something that would make
// the line ambiguous or unreadable.
bool needsQuote(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '\\' || c >= 0x7F) return true;
  }
  return false;
}

void appendColored(std::string& out, std::string_view text, int color, bool on) {
  if (on) fmt::format_to(std::back_inserter(out), "\x1b[{}m", color);
  out += text;
  if (on) out += "\x1b[0m";
}

// "3:04PM" from an RFC 3339 time, which already holds the local time of day.
std::optional<std::string> clockTime(std::string_view t) {
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (t.size() < 16 || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || !digit(11) || !digit(12) || !digit(14) ||
      !digit(15)) {
    return std::nullopt;
  }
  const int hour = (t[11] - '0') * 10 + (t[12] - '0');
  if (hour > 23) return std::nullopt;
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{}{}{}", hour12, t[14], t[15], hour < 12 ? "AM" : "PM");
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
    case Level::kNoLevel:
    case Level::kDisabled: break;
  }
  return "";
}

// --- ConsoleWriter ---

std::string ConsoleWriter::Format(std::string_view record) const {
  auto members = FlatObjectParser(record).Parse();
  // Not one of our records: show it as it came.
  if (!members) return std::string(record);

  const Member* level = nullptr;
  const Member* time = nullptr;
  const Member* message = nullptr;
  std::vector<const Member*> fields;
  for (const Member& m : *members) {
    if (m.key == "level") level = &m;
    else if (m.key == "time") time = &m;
    else if (m.key == "message") message = &m;
    else fields.push_back(&m);
  }
  std::stable_sort(fields.begin(), fields.end(), [](const Member* a, const Member* b) {
    const bool ae = a->key == "error", be = b->key == "error";
    if (ae != be) return ae;
    return a->key < b->key;
  });

  std::string line;
  line.reserve(record.size() + 64);
  std::optional<std::string> clock;
  if (time && time->isString) clock = clockTime(time->value);
  appendColored(line, clock ? *clock : time ? time->value : "<nil>", 90, color_);
  line += ' ';

  if (level) {
    std::string column = fmt::format("| {:<6}|", level->value);
    for (char& c : column) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    line += column;
    line += ' ';
  }
  // Messages carry what peers and callers sent (paths, arguments): written
  // raw, a line feed or an escape sequence in them would forge lines or act
  // on the terminal.
  if (message) line += EscapeControls(message->value);

  for (const Member* m : fields) {
    line += ' ';
    const bool isError = m->key == "error";
    appendColored(line, m->key + "=", isError ? 31 : 36, color_);
    if (m->isString && needsQuote(m->value)) {
      appendColored(line, Quote(m->value), 31, color_ && isError);
    } else {
      appendColored(line, m->value, 31, color_ && isError);
    }
  }
  line += '\n';
  return line;
}

Result<size_t> ConsoleWriter::Write(std::string_view record) {
  auto r = out_.Write(Format(record));
  if (!r) return Fail(r.error());
  return record.size();
}

// --- Event ---

Event::Event(std::shared_ptr<const LoggerCore> core, Level level, const std::string* context)
    : core_(std::move(core)), level_(level) {
  if (!core_) return;
  buf_.reserve(256);
  buf_ += '{';
  if (std::string_view name = LevelName(level); !name.empty()) {
    buf_ += "\"level\":\"";
    buf_ += name;
    buf_ += '"';
  }
  if (context && !context->empty()) {
    // Each context field carries its leading comma; the first member has none.
    buf_.append(*context, buf_.size() == 1 ? 1 : 0);
  }
}

Event::Event(Event&& other) noexcept
    : core_(std::move(other.core_)), level_(other.level_), buf_(std::move(other.buf_)) {
  other.level_ = Level::kDisabled;  // a moved-from fatal record must not end the process
}

Event::~Event() = default;

void Event::key(std::string_view k) {
  if (buf_.back() != '{') buf_ += ',';
  appendJsonString(buf_, k);
  buf_ += ':';
}

Event& Event::Int(std::string_view k, int64_t v) {
  if (!enabled()) return *this;
  key(k);
  appendInteger(buf_, v);
  return *this;
}

Event& Event::Uint(std::string_view k, uint64_t v) {
  if (!enabled()) return *this;
  key(k);
  appendInteger(buf_, v);
  return *this;
}

Event& Event::Float(std::string_view k, double v) {
  if (!enabled()) return *this;
  key(k);
  appendFloat(buf_, v);
  return *this;
}

Event& Event::Str(std::string_view k, std::string_view v) {
  if (!enabled()) return *this;
  key(k);
  appendJsonString(buf_, v);
  return *this;
}

Event& Event::Strs(std::string_view k, const std::vector<std::string>& v) {
  if (!enabled()) return *this;
  key(k);
  buf_ += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) buf_ += ',';
    appendJsonString(buf_, v[i]);
  }
  buf_ += ']';
  return *this;
}

Event& Event::Bool(std::string_view k, bool v) {
  if (!enabled()) return *this;
  key(k);
  buf_ += v ? "true" : "false";
  return *this;
}

Event& Event::Dur(std::string_view k, Duration v) {
  if (!enabled()) return *this;
  key(k);
  // One division of exact values: correctly rounded up to 2^53 ns (104 days).
  appendFloat(buf_, static_cast<double>(v.count()) / 1e6);
  return *this;
}

Event& Event::Err(const Error& e) {
  if (!enabled() || !e) return *this;
  key("error");
  appendJsonString(buf_, e.message());
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!enabled()) {
    if (level_ == Level::kFatal) exitFatal();
    return;
  }
  key("time");
  buf_ += '"';
  appendLocalTime(buf_, std::chrono::system_clock::now());
  buf_ += '"';
  if (!message.empty()) {
    key("message");
    appendJsonString(buf_, message);
  }
  buf_ += "}\n";

  const auto core = std::move(core_);  // the record is finished whatever happens below
  for (const auto& out : core->outputs) {
    if (!out) continue;
    if (auto r = out->WriteLevel(level_, buf_); !r) reportWriteFailure(r.error());
  }
  if (level_ == Level::kFatal) exitFatal();
}

// --- Logger ---

// Every default logger shares one core: a default-built logger (a member of
// a per-request record, say) then costs no allocation.
Logger::Logger()
    : core_([] {
        static const std::shared_ptr<const LoggerCore> core = std::make_shared<const LoggerCore>(
            std::vector<std::shared_ptr<LevelWriter>>{std::make_shared<PlainLevelWriter>(Stderr())}, Level::kTrace);
        return core;
      }()) {}

Logger::Logger(std::vector<std::shared_ptr<LevelWriter>> outputs, Level minimum)
    : core_(std::make_shared<const LoggerCore>(std::move(outputs), minimum)) {}

Event Logger::record(Level level) const {
  if (level == Level::kDisabled || level < core_->minimum || level < GlobalLevel() || !core_->Wanted(level)) {
    return Event(nullptr, level, nullptr);
  }
  return Event(core_, level, &context_);
}

Logger Logger::With(std::string_view k, int64_t v) const {
  Logger derived = *this;
  derived.context_ += ',';
  appendJsonString(derived.context_, k);
  derived.context_ += ':';
  appendInteger(derived.context_, v);
  return derived;
}

Logger Logger::With(std::string_view k, std::string_view v) const {
  Logger derived = *this;
  derived.context_ += ',';
  appendJsonString(derived.context_, k);
  derived.context_ += ':';
  appendJsonString(derived.context_, v);
  return derived;
}

Level Logger::MinimumLevel() const { return core_->minimum; }

Logger& Log() {
  static Logger logger;
  return logger;
}

void SetLog(Logger logger) { Log() = std::move(logger); }

void SetGlobalLevel(Level level) { globalLevel.store(level, std::memory_order_relaxed); }

Level GlobalLevel() { return globalLevel.load(std::memory_order_relaxed); }

}  // namespace platform
