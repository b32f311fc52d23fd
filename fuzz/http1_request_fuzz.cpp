// libFuzzer target for the HTTP/1.x request reading of the server
// (src/platform/http/http1_server.cpp): the input is what a client sends on
// one connection, handed over in pieces whose size the first byte sets. The
// handler reads each request body to its end and answers with a short text;
// what the server writes back is discarded. A crash, a sanitizer report or a
// connection that does not end once the input is used up is a failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/io.hpp"
#include "platform/http/conn.hpp"
#include "platform/http/http1_server.hpp"
#include "platform/http/message.hpp"
#include "platform/http/server.hpp"

namespace asio = boost::asio;
using platform::EndOfStream;
using platform::Error;
using platform::Result;
using platform::SteadyTime;
using platform::Task;
using platform::http::Drain;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::ServerOptions;
namespace detail = platform::http::detail;

namespace {

// A connection that reads the fuzz input and swallows what is written.
class InputConn final : public detail::Conn {
 public:
  InputConn(asio::any_io_executor ex, std::string_view input, size_t piece)
      : ex_(std::move(ex)), input_(input), piece_(piece) {}

  asio::any_io_executor executor() override { return ex_; }
  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    if (closed_) co_return std::unexpected(EndOfStream());
    if (input_.empty()) co_return std::unexpected(EndOfStream());
    size_t n = std::min({buf.size(), piece_, input_.size()});
    std::memcpy(buf.data(), input_.data(), n);
    input_.remove_prefix(n);
    co_return n;
  }
  Task<Error> Write(std::span<const asio::const_buffer> buffers) override {
    for (const auto& b : buffers) written_ += b.size();
    co_return Error();
  }
  void SetReadDeadline(SteadyTime) override {}
  void SetWriteDeadline(SteadyTime) override {}
  void Close() override { closed_ = true; }
  Task<void> Shutdown() override {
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

class Tracker final : public detail::ConnTracker {
 public:
  void Add(const std::shared_ptr<detail::ConnHandle>&) override {}
  void Remove(const detail::ConnHandle*) override {}
  bool KeepAlive() const override { return true; }
};

Task<void> answer(ResponseWriter& w, Request& r) {
  char buf[512];
  auto [n, err] = co_await Drain(*r.RequestBody, std::span<char>(buf, sizeof buf));
  (void)err;
  w.Headers().Set("Content-Type", "text/plain");
  w.WriteHeader(n > 0 ? 201 : 200);
  (void)co_await w.Write(std::string_view("ok\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  size_t piece = data[0] == 0 ? 65536 : data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  ServerOptions options;
  options.Handler = answer;
  options.MaxHeaderBytes = 4096;
  auto conn = std::make_shared<InputConn>(io.get_executor(), input, piece);
  auto entry = std::make_shared<detail::ConnEntry>(conn);
  bool done = false;
  asio::co_spawn(io, detail::ServeHttp1(entry, options, std::make_shared<Tracker>(), {}),
                 [&done](std::exception_ptr) { done = true; });
  // Every read completes at once, so the connection ends within a bounded
  // number of steps; a bound keeps a stuck loop from hanging the fuzzer.
  for (size_t steps = 0; !done && steps < 1'000'000 && io.run_one() > 0; ++steps) {
  }
  if (!done) __builtin_trap();
  return 0;
}
