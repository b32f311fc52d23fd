#pragma once
// A levelled structured logger. A record is built with typed fields, encoded
// once as a JSON line and handed to every output of the logger; each output
// is a LevelWriter that may drop it by level. A derived logger (With) adds
// context fields to every record it writes.
//
//   log.Info().Int("TotalRead", n).Str("url", u).Msg("");
//   log.Debug().Msgf("creating worker {} {} {}", i, target, done);
//
// Thread safety: loggers and their outputs may be used from any thread; each
// record reaches an output as one Write of one complete line.

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.hpp"
#include "platform/base/io.hpp"
#include "platform/base/time.hpp"

namespace platform {

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7,
};

// "trace", "debug", "info", "warn", "error", "fatal", "panic"; "" for no level
// and disabled.
std::string_view LevelName(Level level);

// An output that is told each record's level.
class LevelWriter : public Writer {
 public:
  virtual Result<size_t> WriteLevel(Level level, std::string_view record) = 0;
  // Whether a record of this level would be written at all; a logger whose
  // outputs all answer false does not build the record.
  virtual bool Enabled(Level) const { return true; }
};

// Wraps a plain writer: WriteLevel ignores the level.
class PlainLevelWriter final : public LevelWriter {
 public:
  explicit PlainLevelWriter(Writer& w) : w_(w) {}
  Result<size_t> Write(std::string_view d) override { return w_.Write(d); }
  Result<size_t> WriteLevel(Level, std::string_view d) override { return w_.Write(d); }

 private:
  Writer& w_;
};

// Turns each JSON record into a console line:
//   "2:03PM | INFO  | message error=x a=1 b="two words"\n"
// with colours when asked.
class ConsoleWriter final : public LevelWriter {
 public:
  ConsoleWriter(Writer& out, bool color) : out_(out), color_(color) {}
  Result<size_t> Write(std::string_view record) override;
  Result<size_t> WriteLevel(Level, std::string_view record) override { return Write(record); }
  // The console form of one JSON record (with its line feed).
  std::string Format(std::string_view record) const;

 private:
  Writer& out_;
  bool color_;
};

class Logger;
struct LoggerCore;  // the outputs and minimum level shared by derived loggers

// One record being built. Finish it with Msg, Msgf or Send; an unfinished
// record is dropped. A record below the logger's minimum level is inert.
class Event {
 public:
  Event(Event&&) noexcept;
  Event& operator=(Event&&) = delete;
  ~Event();

  Event& Int(std::string_view key, int64_t v);
  Event& Uint(std::string_view key, uint64_t v);
  Event& Float(std::string_view key, double v);
  Event& Str(std::string_view key, std::string_view v);
  Event& Strs(std::string_view key, const std::vector<std::string>& v);
  Event& Bool(std::string_view key, bool v);
  // A duration as floating-point milliseconds.
  Event& Dur(std::string_view key, Duration v);
  // The error's text under "error"; nothing for none.
  Event& Err(const Error& e);
  // Any value with a text form.
  Event& Stringer(std::string_view key, std::string_view text) { return Str(key, text); }

  // Finishes the record: stamps the time, adds the message (none when empty)
  // and hands the line to every output. A fatal record then ends the process
  // with status 1, even when it was below the minimum level and not written.
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled()) {
      Msg({});
      return;
    }
    // Formatted on the stack (up to 500 bytes), so a message costs no allocation.
    fmt::memory_buffer message;
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    Msg(std::string_view(message.data(), message.size()));
  }
  void Send() { Msg({}); }
  // Whether the record will be written: lets a caller skip building values.
  bool Enabled() const { return enabled(); }

 private:
  friend class Logger;
  Event(std::shared_ptr<const LoggerCore> core, Level level, const std::string* context);
  bool enabled() const { return core_ != nullptr; }
  void key(std::string_view k);

  std::shared_ptr<const LoggerCore> core_;  // null when disabled or finished
  Level level_;
  std::string buf_;  // the JSON line being built
};

// A copyable handle: outputs and minimum level are shared with the logger it
// was derived from.
class Logger {
 public:
  // A logger writing JSON lines to standard error, minimum level trace.
  Logger();
  Logger(std::vector<std::shared_ptr<LevelWriter>> outputs, Level minimum);

  Event Trace() const { return record(Level::kTrace); }
  Event Debug() const { return record(Level::kDebug); }
  Event Info() const { return record(Level::kInfo); }
  Event Warn() const { return record(Level::kWarn); }
  Event Error() const { return record(Level::kError); }
  // Writes the record, then ends the process with status 1 (see Msg).
  Event Fatal() const { return record(Level::kFatal); }
  // A record without level.
  Event Log() const { return record(Level::kNoLevel); }

  // A logger that adds the field to every record.
  Logger With(std::string_view key, int64_t v) const;
  Logger With(std::string_view key, std::string_view v) const;

  Level MinimumLevel() const;

 private:
  Event record(Level level) const;
  std::shared_ptr<const LoggerCore> core_;
  std::string context_;  // encoded context fields, each with its leading comma
};

// The process-wide logger. SetLog replaces it and may only be called during
// start-up, before other threads use it; afterwards it is only read, which is
// safe from any thread.
Logger& Log();
void SetLog(Logger logger);

// Process-wide minimum level below which no record is built.
void SetGlobalLevel(Level level);
Level GlobalLevel();

}  // namespace platform
