// libFuzzer target for the HTTP/1.x request reading of the server
// (src/platform/http/h1/http1_server.cpp): the input is what a client sends on
// one connection, handed over in pieces whose size the first byte sets. The
// handler reads each request body to its end and answers with a short text;
// what the server writes back is discarded. A crash, a sanitizer report or a
// connection that does not end once the input is used up is a failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/http/h1/http1_server.hpp"
#include "platform/http/message.hpp"
#include "platform/http/server.hpp"
#include "support/input_conn.hpp"

namespace asio = boost::asio;
using platform::Task;
using platform::http::Drain;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::ServerOptions;
namespace detail = platform::http::detail;

namespace {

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
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  ServerOptions options;
  options.Handler = answer;
  options.MaxHeaderBytes = 4096;
  auto conn = std::make_shared<fuzzing::InputConn>(io.get_executor(), input, fuzzing::PieceSize(data[0]));
  auto entry = std::make_shared<detail::ConnEntry>(conn);
  fuzzing::RunToEnd(io, detail::ServeHttp1(entry, options, std::make_shared<fuzzing::NoTracker>(), {}));
  return 0;
}
