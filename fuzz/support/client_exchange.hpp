#pragma once
// The exchange the client-side fuzz targets run: requests on one client
// session whose peer's bytes are the fuzz input, each response read to its
// end. The input's second byte chooses what the client does:
//   bit 0  the request uploads a body (POST, 12,000 bytes in pieces)
//   bit 1  bodies are taken with WriteTo (else with Read)
//   bit 2  a second request follows on the session when it is reusable
//   bit 3  the request's context ends once the response header arrived

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/base/io.hpp"
#include "platform/context/context.hpp"
#include "platform/context/task.hpp"
#include "platform/http/client.hpp"
#include "platform/http/client_session.hpp"
#include "support/input_conn.hpp"

namespace fuzzing {

namespace detail = platform::http::detail;

// An upload of a fixed size, in pieces of at most 4,000 bytes.
class FixedBody final : public platform::http::RequestBody {
 public:
  explicit FixedBody(size_t size) : left_(size) {}
  platform::Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return std::unexpected(platform::EndOfStream());
    size_t n = std::min({left_, buf.size(), size_t{4000}});
    left_ -= n;
    return n;
  }
  void Close() override {}

 private:
  size_t left_;
};

inline platform::Task<void> Exchange(std::shared_ptr<detail::ClientSession> session, uint8_t choice) {
  const bool upload = choice & 1;
  const bool writeTo = choice & 2;
  const bool second = choice & 4;
  const bool cancelAfterHeader = choice & 8;
  for (int round = 0; round < (second ? 2 : 1); ++round) {
    if (round > 0 && !session->Reusable()) break;
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    platform::http::ClientRequest req;
    req.Method = upload ? "POST" : "GET";
    req.Url = "http://fuzz.test/1M";
    req.Ctx = ctx;
    if (upload) req.Body = std::make_shared<FixedBody>(12000);
    auto trace = std::make_shared<platform::http::ClientTrace>();
    trace->Got1xxResponse = [](int, const platform::http::Header&) { return platform::Error(); };
    req.Trace = trace;
    detail::RequestTarget target{"http", "fuzz.test", "/1M"};
    auto resp = co_await session->RoundTrip(req, target, ctx);
    if (!resp) break;
    if (cancelAfterHeader) cancel();
    auto& body = *resp->Body;
    if (writeTo) {
      size_t seen = 0;
      platform::http::ResponseBody::Sink sink = [&seen](std::span<const char> piece) { seen += piece.size(); };
      auto [n, err] = co_await body.WriteTo(sink);
      if (n < 0 || static_cast<size_t>(n) != seen) __builtin_trap();
      (void)err;
    } else {
      char buf[16 << 10];
      for (;;) {
        auto n = co_await body.Read(std::span<char>(buf, sizeof buf));
        if (!n) break;
        if (*n == 0 || *n > sizeof buf) __builtin_trap();
      }
    }
    body.Close();
    cancel();
  }
  session->Close();
}

// The whole target: input[0] sets the piece size, input[1] the choices, the
// rest is what the server sends.
inline int RunClientExchange(const uint8_t* data, size_t size,
                             const std::function<std::shared_ptr<detail::ClientSession>(std::shared_ptr<detail::Conn>)>& open) {
  if (size < 2 || size > 65536) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  boost::asio::io_context io;
  auto conn = std::make_shared<InputConn>(io.get_executor(), input, PieceSize(data[0]));
  RunToEnd(io, Exchange(open(conn), data[1]));
  return 0;
}

}  // namespace fuzzing
