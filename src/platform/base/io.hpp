#pragma once
// Byte writers: the few places that print (standard output and error, files,
// an HTTP response body) are reached through this one interface.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform {

// The end of a byte stream: what Read returns once a source is exhausted.
const Error& EndOfStream();
inline bool IsEndOfStream(const Error& e) { return e == EndOfStream(); }

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails. One call is one unit: concurrent calls on
  // the process's standard streams never interleave within a call.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// A file descriptor writer. Writes go straight to the descriptor (no user
// space buffer) under a lock, so a call's bytes stay together.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, bool owned = false) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  Result<size_t> Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
  std::mutex mu_;
};

// Process-wide writers for descriptors 1 and 2.
Writer& Stdout();
Writer& Stderr();

// Creates or truncates path for writing (permission bits 0666 before the
// process mask).
Result<std::unique_ptr<FdWriter>> CreateFile(const std::string& path);

// Collects everything written, for tests and for texts built in pieces.
class StringWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return data.size();
  }
  std::string str() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace platform
