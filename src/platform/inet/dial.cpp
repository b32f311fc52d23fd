/*
 * Turns a host and port into a connected TCP socket on the calling task's executor. ResolveTCP
 * takes an IP literal as it is, and otherwise awaits Asio's resolver, waking on either the answer
 * or the context's end through a shared Wake; the addresses it returns are deduplicated in order.
 * DialTCP narrows them to the local address's family when one is bound, then connects to each
 * address in turn. Each attempt has a deadline timer and a context subscription, and both cancel
 * the socket; when no address connects, the first failure is returned.
 */
#include "platform/inet/dial.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The error code comes back in a tuple instead of being thrown, so an aborted wait or connect is
// an ordinary value.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

SteadyTime now() { return std::chrono::steady_clock::now(); }

// Wakes a waiting task from any thread, at most once. The waiter and the
// wakers share it, so a late wake finds it still alive.
struct Wake {
  // The timer never expires by itself; it is only something to await and cancel. The creator must
  // set weak right after make_shared, or fire does nothing.
  explicit Wake(asio::any_io_executor ex) : ex(ex), timer(ex, SteadyTime::max()) {}
  void fire() {
    // Posting moves the cancel onto the waiter's executor, so fire may be called from any thread.
    // The weak reference makes a wake that comes after every share is gone do nothing.
    asio::post(ex, [self = weak]() {
      if (auto s = self.lock()) s->timer.cancel();
    });
  }
  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::weak_ptr<Wake> weak;
};

class DialCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dial"; }
  std::string message(int) const override { return "no suitable address found"; }
};

}  // namespace

std::error_code NoSuitableAddressCode() {
  // There is one category object for the process; the code is always 1, and its message is the
  // same whatever value is asked for.
  static const DialCategory category;
  return std::error_code(1, category);
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v4()) {
    out = addr.to_string();
  } else {
    // IPv6 is bracketed so the port's colon stands apart: ::1 on port 80 gives [::1]:80.
    out += '[';
    out += addr.to_string();
    out += ']';
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

Task<Result<std::vector<tcp::endpoint>>> ResolveTCP(const std::string& host, uint16_t port, const Context& ctx,
                                                    const DialHooks* hooks) {
  boost::system::error_code ec;
  // A host that already parses as an address needs no lookup: it yields exactly one endpoint, and
  // no DNS hook runs.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  if (hooks && hooks->DNSStart) hooks->DNSStart(host);
  auto ex = co_await asio::this_coro::executor;
  // The lookup runs on the resolver's own thread; ctx ending stops the wait
  // for it at once, whether or not the lookup itself can be stopped.
  auto wake = std::make_shared<Wake>(ex);
  wake->weak = wake;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  struct Outcome {
    bool done = false;
    boost::system::error_code ec;
    std::vector<tcp::endpoint> eps;
  };
  auto out = std::make_shared<Outcome>();
  // The handler owns out and wake through shared pointers, so it may run after this coroutine has
  // returned.
  resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                          [out, wake](const boost::system::error_code& e, tcp::resolver::results_type results) {
                            out->done = true;
                            out->ec = e;
                            for (const auto& r : results) out->eps.push_back(r.endpoint());
                            // Cancelling the timer ends the pending async_wait; the loop then sees
                            // done and leaves.
                            wake->timer.cancel();
                          });
  auto sub = ctx.OnDone([wake] { wake->fire(); });
  while (!out->done && !ctx.Done()) co_await wake->timer.async_wait(kNoThrow);
  sub.Reset();

  Error err;
  // If the lookup is still not done, ctx ended first, so the resolver is cancelled and the
  // context's error is returned.
  if (!out->done) {
    resolver->cancel();
    err = ctx.Err();
  } else if (out->ec) {
    err = Error(out->ec, "lookup " + host + ": " +
                             (out->ec == asio::error::host_not_found ? std::string("no such host")
                                                                     : out->ec.message()));
  } else if (out->eps.empty()) {
    // A successful answer with no endpoints is reported like an unknown host.
    err = Error("lookup " + host + ": no such host");
  }
  std::vector<std::string> addrs;
  if (!err) {
    // Each address once, in the resolver's order.
    std::vector<tcp::endpoint> unique;
    for (const auto& ep : out->eps) {
      // An address and port that repeat are counted once, at their first position.
      if (std::find(unique.begin(), unique.end(), ep) == unique.end()) unique.push_back(ep);
    }
    out->eps = std::move(unique);
    for (const auto& ep : out->eps) addrs.push_back(ep.address().to_string());
  }
  // DNSDone gets an empty address list whenever the lookup failed.
  if (hooks && hooks->DNSDone) hooks->DNSDone(addrs, err);
  if (err) co_return Fail(err);
  co_return out->eps;
}

Task<Result<tcp::socket>> DialTCP(const std::string& host, uint16_t port, const Context& ctx, const DialOptions& opt,
                                  const DialHooks* hooks) {
  auto eps = co_await ResolveTCP(host, port, ctx, hooks);
  // A resolution error keeps its code and gains a prefix, giving "dial tcp: lookup host: no such
  // host".
  if (!eps) co_return Fail(Error(eps.error().code(), "dial tcp: " + eps.error().message()));
  std::optional<asio::ip::address> local;
  if (opt.LocalAddr) {
    boost::system::error_code ec;
    std::string text = opt.LocalAddr->String();
    // A zone applies only to an IPv6 local address; it is appended as %zone before parsing.
    if (!opt.LocalZone.empty() && !opt.LocalAddr->IsIPv4()) text += "%" + opt.LocalZone;
    local = asio::ip::make_address(text, ec);
    if (ec) co_return Fail("dial tcp: bad local address " + text);
    // A mapped local address becomes plain IPv4, so the family filter below compares like with
    // like.
    if (local->is_v6() && local->to_v6().is_v4_mapped()) {
      local = asio::ip::make_address_v4(asio::ip::v4_mapped, local->to_v6());
    }
    // Only the addresses of the local address's family can be reached from it.
    std::erase_if(*eps, [&](const tcp::endpoint& ep) { return ep.address().is_v4() != local->is_v4(); });
    if (eps->empty()) {
      co_return Fail(Error(NoSuitableAddressCode(),
                           "dial tcp " + host + ": no suitable address found: the local address " + text + " is " +
                               (local->is_v4() ? "IPv4 and the server's addresses are IPv6"
                                               : "IPv6 and the server's addresses are IPv4")));
    }
  }

  // A Timeout of 0 or less sets no deadline of the dial's own. Otherwise the deadline is fixed
  // once for all addresses, and the sum saturates instead of overflowing.
  SteadyTime deadline = opt.Timeout > Duration{0} ? AddSaturating(now(), opt.Timeout) : SteadyTime::max();
  // When the context's deadline comes first, the timer below runs out at
  // that very moment, maybe before the context is marked as ended: the dial
  // then ends by the context's deadline all the same.
  bool ctxDeadline = false;
  // For example, with Timeout 5s and ctx due in 3s, the deadline becomes ctx's, and a timer expiry
  // is then reported as DeadlineExceeded, not as an i/o timeout.
  if (auto cd = ctx.Deadline(); cd && *cd <= deadline) {
    deadline = *cd;
    ctxDeadline = true;
  }
  auto ex = co_await asio::this_coro::executor;
  Error first;
  for (const auto& ep : *eps) {
    std::string network = ep.address().is_v4() ? "tcp4" : "tcp6";
    std::string addr = EndpointText(ep);
    if (hooks && hooks->ConnectStart) hooks->ConnectStart(network, addr);
    Error err;
    // The socket is held by a shared_ptr so that the timer and ctx callbacks can hold it weakly
    // and skip the cancel once the attempt is over.
    auto sock = std::make_shared<tcp::socket>(ex);
    boost::system::error_code ec;
    sock->open(ep.protocol(), ec);
    if (!ec && local) sock->bind(tcp::endpoint(*local, 0), ec);
    if (ec) {
      err = Error(ec, "dial tcp " + addr + ": " + ec.message());
    } else if (opt.Control) {
      // A refusal from Control skips the connect for this address only; the loop goes on to the
      // next one.
      if (Error refused = opt.Control(network, addr)) {
        err = Error(refused.code(), "dial tcp " + addr + ": " + refused.message());
      }
    }
    if (!err) {
      auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
      std::weak_ptr<tcp::socket> weakSock = sock;
      auto flag = std::make_shared<bool>(false);
      // Expiry sets flag before it cancels, so a timed-out connect can be told from a refused one.
      // A timer that was cancelled leaves flag false.
      timer->async_wait([weakSock, flag](const boost::system::error_code& e) {
        if (e) return;
        *flag = true;
        if (auto s = weakSock.lock()) s->cancel();
      });
      // ctx may end on another thread, so the cancel is posted to the socket's executor.
      auto sub = ctx.OnDone([weakSock, ex] {
        asio::post(ex, [weakSock] {
          if (auto s = weakSock.lock()) s->cancel();
        });
      });
      auto [cec] = co_await sock->async_connect(ep, kNoThrow);
      timer->cancel();
      sub.Reset();
      // The order sets the error's priority: a context end beats the timer, and the timer beats
      // the connect's own code.
      if (ctx.Done()) {
        err = ctx.Err();
      } else if (*flag && ctxDeadline) {
        err = DeadlineExceeded();
      } else if (*flag) {
        err = Error(std::make_error_code(std::errc::timed_out), "dial tcp " + addr + ": i/o timeout");
      } else if (cec) {
        err = Error(cec, "dial tcp " + addr + ": connect: " + cec.message());
      }
    }
    if (hooks && hooks->ConnectDone) hooks->ConnectDone(network, addr, err);
    if (!err) co_return std::move(*sock);
    // Only the first failure is kept; the errors of later addresses reach ConnectDone alone.
    if (!first) first = err;
    if (ctx.Done()) co_return Fail(ctx.Err());
    // Once the deadline has passed, no further address is tried.
    if (now() >= deadline) break;
  }
  co_return Fail(first);
}

}  // namespace platform
