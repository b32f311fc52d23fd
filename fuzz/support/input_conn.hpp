#pragma once
// What the connection-level fuzz targets share: a connection that hands out
// the fuzz input in pieces and swallows what is written, and a loop that
// runs a task on it to its end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/io.hpp"
#include "platform/context/task.hpp"
#include "platform/net/conn.hpp"

namespace fuzzing {

namespace asio = boost::asio;

// Reads the input in pieces of at most piece bytes, then EndOfStream;
// writes succeed at once and are only counted.
class InputConn final : public platform::http::detail::Conn {
 public:
  InputConn(asio::any_io_executor ex, std::string_view input, size_t piece)
      : ex_(std::move(ex)), input_(input), piece_(piece) {}

  asio::any_io_executor executor() override { return ex_; }
  platform::Task<platform::Result<size_t>> ReadSome(std::span<char> buf) override {
    if (closed_ || input_.empty()) co_return std::unexpected(platform::EndOfStream());
    size_t n = std::min({buf.size(), piece_, input_.size()});
    std::memcpy(buf.data(), input_.data(), n);
    input_.remove_prefix(n);
    co_return n;
  }
  platform::Task<platform::Error> Write(std::span<const asio::const_buffer> buffers) override {
    if (closed_) co_return platform::EndOfStream();
    for (const auto& b : buffers) written_ += b.size();
    co_return platform::Error();
  }
  void SetReadDeadline(platform::SteadyTime) override {}
  void SetWriteDeadline(platform::SteadyTime) override {}
  void Close() override { closed_ = true; }
  platform::Task<void> Shutdown() override {
    closed_ = true;
    co_return;
  }
  bool Closed() const override { return closed_; }
  std::string RemoteAddr() const override { return "127.0.0.1:40000"; }
  std::string LocalAddr() const override { return "127.0.0.1:8080"; }
  bool IsTLS() const override { return false; }
  std::string NegotiatedProtocol() const override { return ""; }

 private:
  asio::any_io_executor ex_;
  std::string_view input_;
  size_t piece_;
  bool closed_ = false;
  size_t written_ = 0;
};

// Tracks nothing and keeps connections alive.
class NoTracker final : public platform::http::detail::ConnTracker {
 public:
  void Add(const std::shared_ptr<platform::http::detail::ConnHandle>&) override {}
  void Remove(const platform::http::detail::ConnHandle*) override {}
  bool KeepAlive() const override { return true; }
};

// The fuzz input's first byte sets the piece size (0: 64 KiB); the rest is
// what the peer sends.
inline size_t PieceSize(uint8_t first) { return first == 0 ? 65536 : first; }

// Runs task on io until it ends. Every read and write completes at once, so
// a sound connection ends within a bounded number of steps; one that does
// not (a stuck loop, a task waiting for input that never comes) is a failure.
inline void RunToEnd(asio::io_context& io, platform::Task<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr) { done = true; });
  size_t steps = 0;
  while (!done && steps < 1'000'000 && io.run_one() > 0) ++steps;
  if (!done) __builtin_trap();
  // What the task left running (a session's loops) ends too, or is
  // destroyed with io once nothing is ready.
  while (steps < 2'000'000 && io.poll_one() > 0) ++steps;
}

}  // namespace fuzzing
