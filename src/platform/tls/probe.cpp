#include "platform/tls/probe.hpp"

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/inet/dial.hpp"
#include "platform/tls/hello.hpp"

namespace platform::tls {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A server's first flight is a few kilobytes; one that has not decided
// after this much is answering something else.
constexpr size_t kMaxReply = 1 << 20;

// Cancels the socket's operations when the deadline passes or ctx ends.
class Watch {
 public:
  Watch(const std::shared_ptr<tcp::socket>& sock, SteadyTime deadline, const Context& ctx)
      : timer_(std::make_shared<asio::steady_timer>(sock->get_executor(), deadline)),
        expired_(std::make_shared<bool>(false)) {
    std::weak_ptr<tcp::socket> weak = sock;
    timer_->async_wait([weak, expired = expired_](const boost::system::error_code& e) {
      if (e) return;
      *expired = true;
      if (auto s = weak.lock()) s->cancel();
    });
    // OnDone runs on whichever thread ends ctx: the socket is touched on its own executor only.
    sub_ = ctx.OnDone([weak, ex = sock->get_executor()] {
      asio::post(ex, [weak] {
        if (auto s = weak.lock()) s->cancel();
      });
    });
  }
  ~Watch() { timer_->cancel(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  bool expired() const { return *expired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> expired_;
  Subscription sub_;
};

std::optional<uint16_t> parsePort(const std::string& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Sends hello and reads until the reply decides; false for every ending
// that is not a selection (the deadline included), ctx.Err() when ctx ended.
Task<Result<bool>> exchange(std::shared_ptr<tcp::socket> sock, const std::vector<uint8_t>& hello, uint16_t version,
                            uint16_t suite, Duration timeout, const Context& ctx) {
  SteadyTime deadline = timeout > Duration{0} ? SteadyAfter(timeout) : SteadyTime::max();
  Watch watch(sock, deadline, ctx);
  auto [wec, written] = co_await asio::async_write(*sock, asio::buffer(hello), kNoThrow);
  if (ctx.Done()) co_return Fail(ctx.Err());
  if (wec || watch.expired()) co_return false;

  std::vector<uint8_t> received;
  std::array<uint8_t, 16 << 10> chunk;
  while (received.size() < kMaxReply) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), kNoThrow);
    if (ctx.Done()) co_return Fail(ctx.Err());
    // End of stream, a reset, or the deadline (the watch cancelled the read).
    if (ec || watch.expired()) co_return false;
    received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    auto r = ParseServerHello(received);
    if (r.outcome == HelloOutcome::kNeedMore) continue;
    co_return r.outcome == HelloOutcome::kHello && SelectsOffer(r.hello, version, suite);
  }
  co_return false;
}

}  // namespace

Task<Result<bool>> ProbeSuite(Context ctx, std::string host, std::string port, uint16_t version, uint16_t suite,
                              Duration timeout) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto portNumber = parsePort(port);
  if (!portNumber) co_return Fail("dial tcp: address " + port + ": invalid port");
  auto hello = BuildClientHello(version, suite, host);
  if (!hello) co_return Fail(hello.error());

  DialOptions opt;
  opt.Timeout = timeout;
  auto dialed = co_await DialTCP(host, *portNumber, ctx, opt, nullptr);
  if (!dialed) co_return Fail(dialed.error());
  auto sock = std::make_shared<tcp::socket>(std::move(*dialed));
  auto selected = co_await exchange(sock, *hello, version, suite, timeout, ctx);
  boost::system::error_code ignored;
  sock->close(ignored);
  co_return selected;
}

}  // namespace platform::tls
