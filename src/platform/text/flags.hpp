#pragma once
// A command-line option set with the classic single-dash syntax:
//   -name, --name, -name=value, -name value (non-boolean only), "--" ends
//   options, the first non-option word ends them too.
// Kinds: text, int64, uint64, bool, duration. Defining an option stores its
// default at once. Errors carry the exact texts users see ("flag provided but
// not defined: -x", "flag needs an argument: -x", ...).
// Defining a name twice, or a name that begins with "-" or holds "=", is a
// programming error: the message goes to Output() and the process aborts.
// Not thread-safe: define, parse and read from one thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/io.hpp"
#include "platform/base/time.hpp"

namespace platform {

enum class FlagErrorPolicy {
  kReturnError,  // print the error and the usage, return the error
  kExit,         // print the same, then exit: 0 after -h/-help, 2 otherwise
};

// The error text returned after -h or -help.
inline constexpr const char* kHelpRequested = "flag: help requested";

enum class FlagKind { kString, kInt, kUint, kBool, kDuration };

struct Flag {
  std::string name;
  FlagKind kind;
  std::string usage;
  std::string defaultText;  // the default as "%v" shows it (text kind: the raw text)
  bool defaultIsZero;       // the default is the kind's zero value
  // The current value as "%v" shows it.
  std::function<std::string()> value;
  // Sets the value from its text form; an error for a text that does not convert.
  std::function<Error(const std::string&)> set;
};

class FlagSet {
 public:
  FlagSet(std::string name, FlagErrorPolicy policy);

  void String(std::string* dst, const std::string& name, std::string def, const std::string& usage);
  void Int(int64_t* dst, const std::string& name, int64_t def, const std::string& usage);
  void Uint(uint64_t* dst, const std::string& name, uint64_t def, const std::string& usage);
  void Bool(bool* dst, const std::string& name, bool def, const std::string& usage);
  void Duration(platform::Duration* dst, const std::string& name, platform::Duration def, const std::string& usage);

  // Where usage and error lines go; nullptr means standard error.
  void SetOutput(Writer* out) { out_ = out; }
  Writer& Output() const;
  // The usage printer; the default prints "Usage of <name>:\n" and the defaults.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;

  // Parses args (the words after the command or program name).
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The words after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // Calls fn for every option given on the command line, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Calls fn for every option, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // True when the named option was given on the command line.
  bool IsSet(const std::string& name) const { return actual_.count(name) != 0; }
  const Flag* Lookup(const std::string& name) const;

  // The defaults listing (options in name order, kind word, help, default).
  void PrintDefaults() const;
  std::string DefaultsText() const;

  const std::string& Name() const { return name_; }

 private:
  void define(Flag flag);
  // Parses one option; false with no error at the end of the options.
  bool parseOne(Error& err);
  Error fail(const std::string& message);

  std::string name_;
  FlagErrorPolicy policy_;
  Writer* out_ = nullptr;
  std::function<void()> usage_;
  std::map<std::string, Flag> formal_;
  std::map<std::string, bool> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// Number readers of the option syntax: base prefixes 0x, 0o, 0b and a leading
// 0 (octal), "_" between digits. The error text is "parse error" or
// "value out of range".
Result<int64_t> ParseInt(const std::string& s);
Result<uint64_t> ParseUint(const std::string& s);
Result<bool> ParseBool(const std::string& s);
// "1.5m", "90s", "1h2m3.5s", "-2us", "0"; the error is "parse error" or "value out of range".
Result<platform::Duration> ParseDuration(const std::string& s);

}  // namespace platform
