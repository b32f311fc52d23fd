#pragma once
// Errors as values: an Error is either "none" or a message with an optional
// code from the library it came from. Result<T> carries a value or an Error.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class Error {
 public:
  // No error.
  Error() = default;
  explicit Error(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}
  // A library error; its text is the code's message unless one is given.
  explicit Error(std::error_code code, std::string message = {})
      : message_(std::make_shared<const std::string>(message.empty() ? code.message() : std::move(message))),
        code_(code) {}

  explicit operator bool() const { return message_ != nullptr; }
  // The error's text; empty for none.
  const std::string& message() const { return message_ ? *message_ : empty(); }
  // The text as the "%v" verb shows it: "<nil>" for none.
  std::string text() const { return message_ ? *message_ : std::string("<nil>"); }
  std::error_code code() const { return code_; }

  // Same error when both are none, or both carry the same code (when one is
  // set) or the same text.
  friend bool operator==(const Error& a, const Error& b) {
    if (bool(a) != bool(b)) return false;
    if (a.code_ || b.code_) return a.code_ == b.code_;
    return a.message_ == b.message_ || a.message() == b.message();
  }

 private:
  static const std::string& empty() {
    static const std::string none;
    return none;
  }
  // Shared and immutable: errors are copied far more often than made.
  std::shared_ptr<const std::string> message_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace platform
