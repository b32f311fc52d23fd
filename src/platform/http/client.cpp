#include "platform/http/client.hpp"

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/base/io.hpp"
#include "platform/http/client_session.hpp"
#include "platform/http/conn_impl.hpp"
#include "platform/tls/client_context.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::ClientSession;
using detail::RequestTarget;

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kDefaultMaxRedirects = 10;
// A redirect's body is read (so the connection can carry the next request)
// up to this much; past it the connection is closed instead.
constexpr size_t kRedirectDrainLimit = 256 << 10;

SteadyTime now() { return std::chrono::steady_clock::now(); }

// A request URL taken apart.
struct ParsedURL {
  std::string text;      // as given
  std::string scheme;    // "http", "https"
  std::string host;      // name or address, without brackets
  uint16_t port = 0;
  RequestTarget target;  // scheme, authority, path
};

Result<ParsedURL> parseURL(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return Fail("parse \"" + std::string(text) + "\": " + u.error().message());
  ParsedURL p;
  p.text = std::string(text);
  p.scheme = u->scheme();
  for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p.scheme != "http" && p.scheme != "https") {
    return Fail("unsupported protocol scheme \"" + p.scheme + "\"");
  }
  switch (u->host_type()) {
    case boost::urls::host_type::ipv6:
      p.host = u->host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
      p.host = u->host_ipv4_address().to_string();
      break;
    default:
      p.host = u->host();
  }
  if (p.host.empty()) return Fail("http: no Host in request URL");
  if (u->has_port() && !u->port().empty()) {
    unsigned long port = 0;
    std::string ps = u->port();
    try {
      port = std::stoul(ps);
    } catch (...) {
      port = 0;
    }
    if (port == 0 || port > 65535) return Fail("invalid port \"" + ps + "\" in URL");
    p.port = static_cast<uint16_t>(port);
  } else {
    p.port = p.scheme == "https" ? 443 : 80;
  }
  p.target.Scheme = p.scheme;
  p.target.Authority = std::string(u->encoded_host_and_port());
  std::string path(u->encoded_path());
  if (path.empty()) path = "/";
  if (u->has_query()) {
    path += '?';
    path += u->encoded_query();
  }
  p.target.Path = std::move(path);
  return p;
}

// Wakes a waiting task from any thread, at most once. The waiter and the
// wakers share it, so a late wake finds it still alive.
struct Wake {
  explicit Wake(asio::any_io_executor ex) : ex(ex), timer(ex, SteadyTime::max()) {}
  void fire() {
    asio::post(ex, [self = weak]() {
      if (auto s = self.lock()) s->timer.cancel();
    });
  }
  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::weak_ptr<Wake> weak;
};

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions o) : opt(std::move(o)) {
    tls::Config cfg = opt.TLS ? *opt.TLS : tls::Config{};
    cfg.NextProtos = opt.HTTP11Only ? std::vector<std::string>{"http/1.1"}
                                    : std::vector<std::string>{"h2", "http/1.1"};
    auto ctx = tls::NewClientContext(cfg);
    if (ctx) {
      tlsContext = *ctx;
    } else {
      tlsError = ctx.error();
    }
  }

  struct Pooled {
    std::shared_ptr<ClientSession> session;
    SteadyTime idleSince;
  };

  Task<Result<ClientResponse>> roundTrip(const ClientRequest& req, const ParsedURL& url);
  Task<Result<std::shared_ptr<ClientSession>>> connect(const ParsedURL& url, const Context& ctx,
                                                        const ClientTrace* trace);
  Task<Result<std::vector<tcp::endpoint>>> resolve(const ParsedURL& url, const Context& ctx,
                                                   const ClientTrace* trace);
  Task<Result<tcp::socket>> dial(const ParsedURL& url, const Context& ctx, const ClientTrace* trace);

  ClientOptions opt;
  std::shared_ptr<asio::ssl::context> tlsContext;
  Error tlsError;
  std::map<std::string, Pooled> idle;  // by scheme and authority
};

Task<Result<std::vector<tcp::endpoint>>> Client::Impl::resolve(const ParsedURL& url, const Context& ctx,
                                                               const ClientTrace* trace) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(url.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, url.port)};

  if (trace && trace->DNSStart) trace->DNSStart(url.host);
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
  resolver->async_resolve(url.host, std::to_string(url.port), tcp::resolver::numeric_service,
                          [out, wake](const boost::system::error_code& e, tcp::resolver::results_type results) {
                            out->done = true;
                            out->ec = e;
                            for (const auto& r : results) out->eps.push_back(r.endpoint());
                            wake->timer.cancel();
                          });
  auto sub = ctx.OnDone([wake] { wake->fire(); });
  while (!out->done && !ctx.Done()) co_await wake->timer.async_wait(kNoThrow);
  sub.Reset();

  DNSDoneInfo info;
  Error err;
  if (!out->done) {
    resolver->cancel();
    err = ctx.Err();
  } else if (out->ec) {
    err = Error(out->ec, "lookup " + url.host + ": " +
                             (out->ec == asio::error::host_not_found ? std::string("no such host")
                                                                     : out->ec.message()));
  } else if (out->eps.empty()) {
    err = Error("lookup " + url.host + ": no such host");
  }
  if (!err) {
    // Each address once, in the resolver's order.
    std::vector<tcp::endpoint> unique;
    for (const auto& ep : out->eps) {
      if (std::find(unique.begin(), unique.end(), ep) == unique.end()) unique.push_back(ep);
    }
    out->eps = std::move(unique);
    for (const auto& ep : out->eps) info.Addrs.push_back(ep.address().to_string());
  }
  info.Err = err;
  if (trace && trace->DNSDone) trace->DNSDone(info);
  if (err) co_return Fail(err);
  co_return out->eps;
}

Task<Result<tcp::socket>> Client::Impl::dial(const ParsedURL& url, const Context& ctx, const ClientTrace* trace) {
  auto eps = co_await resolve(url, ctx, trace);
  if (!eps) co_return Fail(Error(eps.error().code(), "dial tcp: " + eps.error().message()));
  const auto& d = opt.Dialer;
  std::optional<asio::ip::address> local;
  if (d.LocalAddr) {
    boost::system::error_code ec;
    std::string text = d.LocalAddr->String();
    if (!d.LocalZone.empty() && !d.LocalAddr->IsIPv4()) text += "%" + d.LocalZone;
    local = asio::ip::make_address(text, ec);
    if (ec) co_return Fail("dial tcp: bad local address " + text);
    if (local->is_v6() && local->to_v6().is_v4_mapped()) {
      local = asio::ip::make_address_v4(asio::ip::v4_mapped, local->to_v6());
    }
    // Only the addresses of the local address's family can be reached from it.
    std::erase_if(*eps, [&](const tcp::endpoint& ep) { return ep.address().is_v4() != local->is_v4(); });
    if (eps->empty()) co_return Fail("dial tcp " + url.host + ": no suitable address found");
  }

  SteadyTime deadline = d.Timeout > Duration{0} ? now() + d.Timeout : SteadyTime::max();
  if (auto cd = ctx.Deadline()) deadline = std::min(deadline, *cd);
  auto ex = co_await asio::this_coro::executor;
  Error first;
  for (const auto& ep : *eps) {
    std::string network = ep.address().is_v4() ? "tcp4" : "tcp6";
    std::string addr = detail::EndpointText(ep);
    if (trace && trace->ConnectStart) trace->ConnectStart(network, addr);
    Error err;
    auto sock = std::make_shared<tcp::socket>(ex);
    boost::system::error_code ec;
    sock->open(ep.protocol(), ec);
    if (!ec && local) sock->bind(tcp::endpoint(*local, 0), ec);
    if (ec) {
      err = Error(ec, "dial tcp " + addr + ": " + ec.message());
    } else if (d.Control) {
      if (Error refused = d.Control(network, addr)) err = Error(refused.code(), "dial tcp " + addr + ": " + refused.message());
    }
    if (!err) {
      auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
      std::weak_ptr<tcp::socket> weakSock = sock;
      auto flag = std::make_shared<bool>(false);
      timer->async_wait([weakSock, flag](const boost::system::error_code& e) {
        if (e) return;
        *flag = true;
        if (auto s = weakSock.lock()) s->cancel();
      });
      auto sub = ctx.OnDone([weakSock, ex] {
        asio::post(ex, [weakSock] {
          if (auto s = weakSock.lock()) s->cancel();
        });
      });
      auto [cec] = co_await sock->async_connect(ep, kNoThrow);
      timer->cancel();
      sub.Reset();
      if (ctx.Done()) {
        err = ctx.Err();
      } else if (*flag) {
        err = Error(std::make_error_code(std::errc::timed_out), "dial tcp " + addr + ": i/o timeout");
      } else if (cec) {
        err = Error(cec, "dial tcp " + addr + ": connect: " + cec.message());
      }
    }
    if (trace && trace->ConnectDone) trace->ConnectDone(network, addr, err);
    if (!err) co_return std::move(*sock);
    if (!first) first = err;
    if (ctx.Done()) co_return Fail(ctx.Err());
    if (now() >= deadline) break;
  }
  co_return Fail(first);
}

Task<Result<std::shared_ptr<ClientSession>>> Client::Impl::connect(const ParsedURL& url, const Context& ctx,
                                                                    const ClientTrace* trace) {
  if (opt.H2C) {
    // Prior knowledge over a clear dial, whatever the scheme; its events are
    // not part of the request's trace.
    auto sock = co_await dial(url, ctx, nullptr);
    if (!sock) co_return Fail(sock.error());
    co_return detail::NewHttp2ClientSession(detail::NewTcpConn(std::move(*sock)));
  }
  auto sock = co_await dial(url, ctx, trace);
  if (!sock) co_return Fail(sock.error());
  if (url.scheme == "http") co_return detail::NewHttp1ClientSession(detail::NewTcpConn(std::move(*sock)));

  if (trace && trace->TLSHandshakeStart) trace->TLSHandshakeStart();
  if (!tlsContext) {
    if (trace && trace->TLSHandshakeDone) trace->TLSHandshakeDone(TLSConnState{}, tlsError);
    co_return Fail(tlsError);
  }
  auto conn = detail::NewTlsClientConn(std::move(*sock), tlsContext, url.host);
  SteadyTime limit = opt.TLSHandshakeTimeout > Duration{0} ? now() + opt.TLSHandshakeTimeout : SteadyTime::max();
  conn->SetReadDeadline(limit);
  conn->SetWriteDeadline(limit);
  auto ex = conn->executor();
  std::weak_ptr<detail::TlsConn> weak = conn;
  auto sub = ctx.OnDone([weak, ex] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock()) c->Close();
    });
  });
  Error err = co_await conn->Handshake();
  sub.Reset();
  if (ctx.Done()) err = ctx.Err();
  if (err == detail::ErrTimeout()) err = Error("net/http: TLS handshake timeout");
  if (trace && trace->TLSHandshakeDone) trace->TLSHandshakeDone(conn->State(), err);
  if (err) {
    conn->Close();
    co_return Fail(err);
  }
  conn->SetReadDeadline(SteadyTime::max());
  conn->SetWriteDeadline(SteadyTime::max());
  if (conn->NegotiatedProtocol() == "h2") co_return detail::NewHttp2ClientSession(conn);
  co_return detail::NewHttp1ClientSession(conn);
}

Task<Result<ClientResponse>> Client::Impl::roundTrip(const ClientRequest& req, const ParsedURL& url) {
  const ClientTrace* trace = req.Trace.get();
  std::string key = url.scheme + "://" + url.target.Authority;
  // Connections that can carry nothing more are dropped; one per host stays.
  std::erase_if(idle, [](const auto& e) { return !e.second.session->Reusable(); });

  std::shared_ptr<ClientSession> session;
  GotConnInfo info;
  if (auto it = idle.find(key); it != idle.end()) {
    session = it->second.session;
    info.Reused = info.WasIdle = true;
    info.IdleTime = std::chrono::duration_cast<Duration>(now() - it->second.idleSince);
  } else {
    auto made = co_await connect(url, req.Ctx, trace);
    if (!made) co_return Fail(made.error());
    session = *made;
  }
  info.LocalAddr = session->LocalAddr();
  info.RemoteAddr = session->RemoteAddr();
  if (trace && trace->GotConn) trace->GotConn(info);
  idle[key] = Pooled{session, now()};
  auto resp = co_await session->RoundTrip(req, url.target, req.Ctx);
  idle[key].idleSince = now();
  if (resp) resp->Url = url.text;
  co_return resp;
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() { CloseIdleConnections(); }

void Client::CloseIdleConnections() {
  for (auto& [key, pooled] : impl_->idle) {
    if (pooled.session->Reusable()) pooled.session->Close();
  }
  impl_->idle.clear();
}

Task<Result<ClientResponse>> Client::Do(ClientRequest req) {
  auto impl = impl_;  // the client may go while we wait
  std::vector<std::string> via;
  for (;;) {
    if (req.Ctx.Done()) co_return Fail(req.Ctx.Err());
    auto url = parseURL(req.Url);
    if (!url) co_return Fail(url.error());
    auto resp = co_await impl->roundTrip(req, *url);
    if (!resp) co_return Fail(resp.error());

    int code = resp->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string location = resp->Headers.Get("Location");
    if (!redirect || location.empty()) co_return resp;
    // 307 and 308 resend the body, which is gone once sent.
    if ((code == 307 || code == 308) && req.Body) co_return resp;

    auto base = boost::urls::parse_uri(req.Url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) co_return Fail("failed to parse Location header \"" + location + "\"");
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r) {
      co_return Fail("failed to resolve Location header \"" + location + "\"");
    }
    next.remove_fragment();

    // The body is read (a little) so that the connection can carry the next request.
    size_t drained = 0;
    std::array<char, 16 << 10> scratch;
    while (drained <= kRedirectDrainLimit) {
      auto r = co_await resp->Body->Read(std::span<char>(scratch));
      if (!r) break;
      drained += *r;
    }
    resp->Body->Close();

    via.push_back(req.Url);
    ClientRequest nextReq = req;
    nextReq.Url = std::string(next.buffer());
    if (code == 301 || code == 302 || code == 303) {
      if (req.Method != "GET" && req.Method != "HEAD") nextReq.Method = "GET";
      nextReq.Body.reset();
    }
    if (impl->opt.CheckRedirect) {
      if (Error e = impl->opt.CheckRedirect(nextReq, via)) co_return Fail(e);
    } else if (via.size() >= kDefaultMaxRedirects) {
      co_return Fail("stopped after 10 redirects");
    }
    req = std::move(nextReq);
  }
}

}  // namespace platform::http
