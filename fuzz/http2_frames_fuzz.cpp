// libFuzzer target for the HTTP/2 side of the server
// (src/platform/http/h2/http2_server.cpp): the input is what a client sends
// after its connection preface, handed over in pieces whose size the first
// byte sets. A request for "/<n>" is answered with n bytes (at most 1 MiB,
// in 16 KiB writes), so the peer's windows and settings decide how much of
// it goes out; every request body is read to its end. A crash, a sanitizer
// report or a session that does not end once the input is used up is a
// failure.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/http/h2/http2_server.hpp"
#include "platform/http/message.hpp"
#include "support/input_conn.hpp"

namespace asio = boost::asio;
using platform::Task;
using platform::http::Drain;
using platform::http::Request;
using platform::http::ResponseWriter;
namespace detail = platform::http::detail;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

Task<void> answer(ResponseWriter& w, Request& r) {
  static const std::array<char, 16 << 10> kChunk{};
  char buf[512];
  auto [read, err] = co_await Drain(*r.RequestBody, std::span<char>(buf, sizeof buf));
  (void)err;
  std::string_view path = r.Url.Path;
  size_t want = 0;
  if (path.size() > 1) std::from_chars(path.data() + 1, path.data() + path.size(), want);
  want = std::min<size_t>(want, 1 << 20);
  w.Headers().Set("Content-Length", std::to_string(want));
  w.WriteHeader(read > 0 ? 201 : 200);
  while (want > 0) {
    size_t n = std::min(want, kChunk.size());
    auto wrote = co_await w.Write(std::span<const char>(kChunk.data(), n));
    if (!wrote) co_return;
    want -= n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  detail::Http2ServerSettings settings;
  settings.MaxHeaderBytes = 16 << 10;
  auto conn = std::make_shared<fuzzing::InputConn>(io.get_executor(), input, fuzzing::PieceSize(data[0]));
  fuzzing::RunToEnd(io, detail::ServeHttp2(conn, answer, settings, std::string(kPreface), std::nullopt,
                                           std::make_shared<fuzzing::NoTracker>()));
  return 0;
}
