#include "platform/http/client.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/base/io.hpp"
#include "platform/http/client_session.hpp"
#include "platform/http/token.hpp"
#include "platform/inet/dial.hpp"
#include "platform/net/conn_impl.hpp"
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

bool IsCertificateNotVerified(const Error& e) { return e.code().category() == detail::CertificateVerifyCategory(); }

bool IsNoSuitableAddress(const Error& e) { return e.code() == NoSuitableAddressCode(); }

namespace {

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

Result<boost::urls::url_view> parseURI(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) {
    std::string why = u.error().message();
    // A target written without its scheme (host/path, address:port/path):
    // the grammar's own word for it is a bare "mismatch".
    if (text.find("://") == std::string_view::npos) why = "no scheme: a URL begins with http:// or https://";
    return Fail("parse \"" + std::string(text) + "\": " + why);
  }
  return *u;
}

Result<ParsedURL> parseURL(std::string_view text) {
  auto u = parseURI(text);
  if (!u) return Fail(u.error());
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

}  // namespace

Result<ClientRequest> NewClientRequest(std::string method, std::string url) {
  if (method.empty() || !std::ranges::all_of(method, [](unsigned char c) { return detail::IsTokenChar(c); })) {
    return Fail("net/http: invalid method \"" + method + "\"");
  }
  if (auto u = parseURI(url); !u) return Fail(u.error());
  ClientRequest req;
  req.Method = std::move(method);
  req.Url = std::move(url);
  return req;
}

struct TLSContextCache::State {
  std::mutex mu;
  std::optional<Result<std::shared_ptr<asio::ssl::context>>> built;  // under mu
};

TLSContextCache::TLSContextCache() : state(std::make_unique<State>()) {}
TLSContextCache::~TLSContextCache() = default;

struct Client::Impl {
  explicit Impl(ClientOptions o) : opt(std::move(o)) {}

  // The TLS context, built on first use: most clients never make an https
  // connection, and one costs more to build than all else a client holds.
  const Result<std::shared_ptr<asio::ssl::context>>& tls() {
    if (tlsContext) return *tlsContext;
    auto build = [this] {
      tls::Config cfg = opt.TLS ? *opt.TLS : tls::Config{};
      cfg.NextProtos = opt.HTTP11Only ? std::vector<std::string>{"http/1.1"}
                                      : std::vector<std::string>{"h2", "http/1.1"};
      return tls::NewClientContext(cfg);
    };
    if (opt.TLSCache) {
      std::lock_guard lock(opt.TLSCache->state->mu);
      auto& built = opt.TLSCache->state->built;
      if (!built) built = build();
      tlsContext = *built;
    } else {
      tlsContext = build();
    }
    return *tlsContext;
  }

  // The connection kept for the next request: the latest host's only, so
  // a chain of redirects over any number of hosts holds one at a time.
  struct Pooled {
    std::string key;  // scheme and authority
    std::shared_ptr<ClientSession> session;
    SteadyTime idleSince;
  };

  Task<Result<ClientResponse>> roundTrip(const ClientRequest& req, const ParsedURL& url);
  Task<Result<std::shared_ptr<ClientSession>>> connect(const ParsedURL& url, const Context& ctx,
                                                        const ClientTrace* trace);
  Task<Result<tcp::socket>> dial(const ParsedURL& url, const Context& ctx, const ClientTrace* trace);

  ClientOptions opt;
  std::optional<Result<std::shared_ptr<asio::ssl::context>>> tlsContext;  // once built
  std::optional<Pooled> idle;
};

Task<Result<tcp::socket>> Client::Impl::dial(const ParsedURL& url, const Context& ctx, const ClientTrace* trace) {
  DialOptions d{.Timeout = opt.Dialer.Timeout,
                .LocalAddr = opt.Dialer.LocalAddr,
                .LocalZone = opt.Dialer.LocalZone,
                .Control = opt.Dialer.Control};
  DialHooks hooks;
  if (trace) {
    hooks.DNSStart = trace->DNSStart;
    if (trace->DNSDone) {
      hooks.DNSDone = [trace](const std::vector<std::string>& addrs, const Error& err) {
        DNSDoneInfo info;
        info.Addrs = addrs;
        info.Err = err;
        trace->DNSDone(info);
      };
    }
    hooks.ConnectStart = trace->ConnectStart;
    hooks.ConnectDone = trace->ConnectDone;
  }
  co_return co_await DialTCP(url.host, url.port, ctx, d, trace ? &hooks : nullptr);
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
  const auto& made = tls();
  if (!made) {
    if (trace && trace->TLSHandshakeDone) trace->TLSHandshakeDone(TLSConnState{}, made.error());
    co_return Fail(made.error());
  }
  auto conn = detail::NewTlsClientConn(std::move(*sock), *made, url.host);
  SteadyTime limit = opt.TLSHandshakeTimeout > Duration{0} ? AddSaturating(now(), opt.TLSHandshakeTimeout) : SteadyTime::max();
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

  std::shared_ptr<ClientSession> session;
  GotConnInfo info;
  if (idle && idle->key == key && idle->session->Reusable()) {
    session = idle->session;
    info.Reused = info.WasIdle = true;
    info.IdleTime = std::chrono::duration_cast<Duration>(now() - idle->idleSince);
  } else {
    // Let go of the connection to another host (or one that can carry
    // nothing more) before making a new one; whatever still reads from it
    // (a body) keeps it until done.
    idle.reset();
    auto made = co_await connect(url, req.Ctx, trace);
    if (!made) co_return Fail(made.error());
    session = *made;
  }
  info.LocalAddr = session->LocalAddr();
  info.RemoteAddr = session->RemoteAddr();
  if (trace && trace->GotConn) trace->GotConn(info);
  idle = Pooled{key, session, now()};
  auto resp = co_await session->RoundTrip(req, url.target, req.Ctx);
  if (idle && idle->session == session) idle->idleSince = now();
  if (resp) resp->Url = url.text;
  co_return resp;
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() { CloseIdleConnections(); }

void Client::PrepareTLS() { (void)impl_->tls(); }

void Client::CloseIdleConnections() {
  if (impl_->idle && impl_->idle->session->Reusable()) impl_->idle->session->Close();
  impl_->idle.reset();
}

Task<Result<ClientResponse>> Client::Do(ClientRequest req) {
  auto impl = impl_;  // the client may go while we wait
  // Only the count: a chain of redirects goes on as long as the hook lets it.
  int64_t redirects = 0;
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
    // Not in the frame: every request's frame would carry it.
    auto scratch = std::make_unique_for_overwrite<std::array<char, 16 << 10>>();
    while (drained <= kRedirectDrainLimit) {
      auto r = co_await resp->Body->Read(std::span<char>(*scratch));
      if (!r) break;
      drained += *r;
    }
    resp->Body->Close();

    ++redirects;
    ClientRequest nextReq = req;
    nextReq.Url = std::string(next.buffer());
    if (code == 301 || code == 302 || code == 303) {
      if (req.Method != "GET" && req.Method != "HEAD") nextReq.Method = "GET";
      nextReq.Body.reset();
    }
    if (impl->opt.CheckRedirect) {
      if (Error e = impl->opt.CheckRedirect(nextReq, redirects)) co_return Fail(e);
    } else if (redirects >= kDefaultMaxRedirects) {
      co_return Fail("stopped after 10 redirects");
    }
    req = std::move(nextReq);
  }
}

}  // namespace platform::http
