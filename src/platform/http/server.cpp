/*
 * Opens listening TCP sockets and runs an HTTP server over them with Boost.Asio coroutines. Listen
 * resolves and binds an address into a Listener that owns the descriptor. Server::Serve hands that
 * Listener to ServerCore, which moves the descriptor into an acceptor on its own strand and
 * accepts in a loop, spawning one task per connection. Each connection task registers in the
 * core's connection map, picks HTTP/1 or HTTP/2 (by ALPN under TLS, by the client preface with
 * h2c), and removes itself when done. Shutdown and SetKeepAlivesEnabled work on that map and on
 * the acceptors, both guarded by one mutex.
 */
#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/io.hpp"
#include "platform/context/loop.hpp"
#include "platform/http/h1/http1_server.hpp"
#include "platform/http/h2/http2_server.hpp"
#include "platform/net/conn_impl.hpp"
#include "platform/text/log.hpp"
#include "platform/tls/server_context.hpp"

namespace platform::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// With as_tuple, an awaited operation returns its error code alongside the result instead of
// throwing, so the accept loop can sort errors.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The 24-byte HTTP/2 client connection preface; a clear-text connection that starts with it speaks
// HTTP/2 by prior knowledge.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
  std::string h = host;
  if (a.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    h += '%';
    h += if_indextoname(a.sin6_scope_id, name) ? std::string(name) : std::to_string(a.sin6_scope_id);
  }
  return "[" + h + "]:" + std::to_string(ntohs(a.sin6_port));
}

bool ipv6Available() {
  // Probed once per process: IPv6 counts as usable when a socket can be bound to the IPv6
  // loopback. The static caches the result.
  static const bool available = [] {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }();
  return available;
}

}  // namespace

// ---- Listener ----

struct Listener::Impl {
  // The owned descriptor; it is -1 once closed or handed to an acceptor, so the destructor closes
  // it only while it is still owned.
  int fd = -1;
  int family = AF_INET;
  std::string addr;
  int port = 0;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

Listener::Listener() = default;
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::string Listener::Addr() const { return impl_ ? impl_->addr : std::string(); }
int Listener::Port() const { return impl_ ? impl_->port : 0; }

void Listener::Close() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    // Setting -1 keeps the destructor from closing the same number again, which by then might
    // belong to another descriptor.
    impl_->fd = -1;
  }
}

Result<Listener> Listen(const std::string& network, const std::string& address) {
  // Every error is prefixed with the network and address, e.g. "listen tcp :80: bind: ...".
  std::string prefix = "listen " + network + " " + address + ": ";
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail("listen " + network + ": unknown network " + network);
  }
  // host:port, [host]:port, :port
  std::string host, port;
  // Examples: "[::1]:8080" gives host "::1" and port "8080", and ":80" gives an empty host.
  // "localhost" fails for the missing port, and "a:b:80" for too many colons.
  if (!address.empty() && address.front() == '[') {
    size_t rb = address.find(']');
    if (rb == std::string::npos) return Fail(prefix + "address " + address + ": missing ']' in address");
    host = address.substr(1, rb - 1);
    if (rb + 1 >= address.size() || address[rb + 1] != ':') {
      return Fail(prefix + "address " + address + ": missing port in address");
    }
    port = address.substr(rb + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Fail(prefix + "address " + address + ": missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return Fail(prefix + "address " + address + ": too many colons in address");
    }
    port = address.substr(colon + 1);
  }
  // An empty port, as in "host:", becomes 0, so the kernel picks a free port; getsockname reads it
  // back below.
  if (port.empty()) port = "0";

  sockaddr_storage ss{};
  socklen_t len = 0;
  bool dualStack = false;
  if (host.empty()) {
    // An empty host means every address. tcp6 binds [::]. tcp binds [::] as dual stack when IPv6
    // works. tcp4, or tcp without IPv6, binds 0.0.0.0.
    bool v6 = network == "tcp6" || (network == "tcp" && ipv6Available());
    dualStack = network == "tcp" && v6;
    int portNum = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    // A non-number, trailing text or a number outside 0..65535 is looked up as a service name in
    // the system's services list.
    if (ec != std::errc() || p != port.data() + port.size() || portNum < 0 || portNum > 65535) {
      servent* se = getservbyname(port.c_str(), "tcp");
      if (!se) return Fail(prefix + "address " + port + ": unknown port");
      portNum = ntohs(static_cast<uint16_t>(se->s_port));
    }
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(ss);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(portNum));
      len = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(ss);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(portNum));
      len = sizeof a;
    }
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      return Fail(prefix + (rc == EAI_SYSTEM ? errnoText(errno) : std::string(gai_strerror(rc))));
    }
    // With both families to choose from, IPv4 goes first.
    const addrinfo* pick = nullptr;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
      if (ai->ai_family == AF_INET6 && !pick) pick = ai;
    }
    if (pick) {
      // The address is copied before freeaddrinfo, which frees pick along with the rest of the
      // list.
      std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
      len = pick->ai_addrlen;
    }
    freeaddrinfo(res);
    if (!pick) return Fail(prefix + "no suitable address found");
  }

  // From here impl owns the descriptor, so every early return below closes it through ~Impl.
  auto impl = std::make_unique<Listener::Impl>();
  impl->family = ss.ss_family;
  impl->fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return Fail(prefix + "socket: " + errnoText(errno));
  // SO_REUSEADDR lets a restarted server bind a port that still has connections in TIME_WAIT.
  int one = 1;
  ::setsockopt(impl->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    // Zero only for tcp with an empty host on a working IPv6 stack, so [::] also accepts IPv4
    // clients; every other IPv6 socket takes IPv6 only.
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(impl->fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(impl->fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return Fail(prefix + "bind: " + errnoText(errno));
  }
  if (::listen(impl->fd, SOMAXCONN) != 0) return Fail(prefix + "listen: " + errnoText(errno));
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  // Reads the bound address back, so Addr and Port report the real port when 0 was asked for.
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
    return Fail(prefix + "getsockname: " + errnoText(errno));
  }
  impl->addr = sockaddrText(bound);
  impl->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  Listener l;
  l.impl_ = std::move(impl);
  return l;
}

// ---- the server ----

namespace detail {

// The shared state behind a Server: the options, the open acceptors and every live connection,
// keyed by address. Connection tasks and the Server hold it by shared_ptr, so it outlives the
// Server object while any of those tasks runs.
class ServerCore final : public ConnTracker, public std::enable_shared_from_this<ServerCore> {
 public:
  explicit ServerCore(ServerOptions o) : options(std::move(o)) {}

  // Reading shuttingDown_ under mu_ pairs with shutdown setting it under mu_ before its snapshot,
  // so a connection is either in that snapshot or is told here, never missed.
  void Add(const std::shared_ptr<ConnHandle>& c) override {
    bool late;
    {
      std::lock_guard lock(mu_);
      conns_.emplace(c.get(), c);
      late = shuttingDown_.load();
    }
    // Registered after the shutdown took its snapshot: tell it now.
    if (late) c->BeginShutdown();
  }

  void Remove(const ConnHandle* c) override {
    // Declared before the lock, so it is destroyed after the lock is released: the handle's
    // destructor runs without mu_ held.
    std::shared_ptr<ConnHandle> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    auto it = conns_.find(c);
    if (it != conns_.end()) {
      dropped = std::move(it->second);
      conns_.erase(it);
    }
  }

  // During shutdown no connection is kept alive, whatever SetKeepAlivesEnabled set.
  bool KeepAlive() const override { return keepAlives_.load() && !shuttingDown_.load(); }

  Task<Error> serve(Listener listener);
  Task<Error> shutdown(Duration grace);
  void setKeepAlives(bool enabled);
  void closeListeners();

  const ServerOptions options;

 private:
  struct Acceptor {
    std::shared_ptr<tcp::acceptor> acceptor;
    asio::any_io_executor strand;
  };

  Task<Error> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::string addr);
  Task<void> serveConn(tcp::socket socket);
  Task<void> serveConnPhases(const std::shared_ptr<detail::ConnEntry>& entry);
  detail::Http2ServerSettings http2Settings() const;
  // Copies the handles under the lock, so callers can act on them without holding mu_, which Add
  // and Remove also take.
  std::vector<std::shared_ptr<ConnHandle>> snapshot() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<ConnHandle>> out;
    out.reserve(conns_.size());
    for (auto& [k, v] : conns_) out.push_back(v);
    return out;
  }
  size_t live() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  std::mutex mu_;
  std::unordered_map<const ConnHandle*, std::shared_ptr<ConnHandle>> conns_;
  std::vector<Acceptor> acceptors_;  // under mu_
  std::atomic<bool> keepAlives_{true};
  std::atomic<bool> shuttingDown_{false};
  std::shared_ptr<asio::ssl::context> tls_;  // set by serve before the first accept
};

detail::Http2ServerSettings ServerCore::http2Settings() const {
  detail::Http2ServerSettings s;
  s.ReadTimeout = options.ReadTimeout;
  s.WriteTimeout = options.WriteTimeout;
  // HTTP/2 uses the read timeout as its idle timeout too.
  s.IdleTimeout = options.ReadTimeout;
  s.MaxHeaderBytes = options.MaxHeaderBytes;
  return s;
}

Task<Error> ServerCore::serve(Listener listener) {
  auto* impl = listener.impl();
  // A Listener that was moved from, closed or already served has no descriptor to take.
  if (!impl || impl->fd < 0) co_return Error("http: Serve on a closed listener");
  if (options.TLS) {
    auto ctx = tls::NewServerContext(*options.TLS);
    if (!ctx) co_return ctx.error();
    tls_ = std::move(*ctx);
  }
  auto ex = co_await asio::this_coro::executor;
  // The io_context behind the current executor; the acceptor gets a fresh strand on it.
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto strand = asio::make_strand(io);
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  boost::system::error_code ec;
  // assign adopts the descriptor, so impl->fd is cleared right after it succeeds, which keeps
  // ~Impl from closing it.
  acceptor->assign(impl->family == AF_INET6 ? tcp::v6() : tcp::v4(), impl->fd, ec);
  if (ec) co_return Error(ec);
  impl->fd = -1;  // the acceptor owns it now
  {
    std::lock_guard lock(mu_);
    // A shutdown that already ran will not see this acceptor. Returning here drops the acceptor,
    // and the socket with it.
    if (shuttingDown_) co_return ErrServerClosed();
    acceptors_.push_back({acceptor, strand});
  }
  // The loop runs on the acceptor's strand, where closing it is posted.
  co_return co_await asio::co_spawn(strand, acceptLoop(acceptor, impl->addr), asio::use_awaitable);
}

Task<Error> ServerCore::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto self = shared_from_this();
  Duration backoff{0};
  for (;;) {
    // Each connection lives on one of the loop's contexts, in turn.
    auto [ec, socket] = co_await acceptor->async_accept(NextSerialExecutor(io), kNoThrow);
    // closeListeners aborts the pending accept by closing the acceptor; the flag and the is_open
    // test cover a close that lands between accepts.
    if (shuttingDown_ || ec == asio::error::operation_aborted || !acceptor->is_open()) co_return ErrServerClosed();
    if (ec) {
      // Running out of descriptors or memory passes: wait and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EPROTO) {
        // Backoff starts at 5ms and doubles with each failure in a row up to 1s: 5, 10, 20, ...
        // 640, 1000. A successful accept resets it.
        backoff = backoff.count() == 0 ? 5 * kMillisecond : std::min(backoff * 2, Duration(kSecond));
        Log().Debug().Err(Error(ec)).Msgf("http: accept error; retrying in {}ms", backoff.count() / 1'000'000);
        asio::steady_timer timer(ex, backoff);
        co_await timer.async_wait(kNoThrow);
        continue;
      }
      // Any other error ends the loop, and Serve with it.
      co_return Error("accept tcp " + addr + ": " + ec.message());
    }
    backoff = Duration{0};
    auto connEx = socket.get_executor();
    // Counted before the spawn and uncounted in the completion handler, so the count covers the
    // whole connection task, even one that throws.
    platform::detail::tasksAlive.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(connEx, self->serveConn(std::move(socket)), [](std::exception_ptr e) {
      platform::detail::tasksAlive.fetch_sub(1, std::memory_order_relaxed);
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        Log().Debug().Str("error", ex.what()).Msg("http: connection task failed");
      } catch (...) {
        Log().Debug().Msg("http: connection task failed");
      }
    });
  }
}

Task<void> ServerCore::serveConn(tcp::socket socket) {
  // Keeps the core alive for as long as this connection runs, even if the Server is destroyed
  // meanwhile.
  auto self = shared_from_this();
  std::shared_ptr<Conn> conn;
  if (tls_) {
    conn = detail::NewTlsConn(std::move(socket), tls_);
  } else {
    conn = detail::NewTcpConn(std::move(socket));
  }
  auto entry = std::make_shared<detail::ConnEntry>(conn);
  // Registered before serving, so shutdown and SetKeepAlivesEnabled can reach it. Every exception
  // is caught below, so close, Finish and Remove always run.
  Add(entry);
  try {
    co_await serveConnPhases(entry);
  } catch (const std::exception& e) {
    Log().Error().Str("remote", conn->RemoteAddr()).Msgf("http: connection failed: {}", e.what());
  } catch (...) {
    Log().Error().Str("remote", conn->RemoteAddr()).Msg("http: connection failed");
  }
  conn->Close();
  entry->Finish();
  Remove(entry.get());
}

Task<void> ServerCore::serveConnPhases(const std::shared_ptr<detail::ConnEntry>& entry) {
  const auto& conn = entry->conn();
  // A zero or negative timeout means no deadline.
  auto deadline = [&](Duration d) {
    return d.count() > 0 ? SteadyAfter(d) : SteadyTime::max();
  };
  if (tls_) {
    auto* tlsConn = static_cast<detail::TlsConn*>(conn.get());
    // The read timeout bounds the TLS handshake.
    conn->SetReadDeadline(deadline(options.ReadTimeout));
    Error e = co_await tlsConn->Handshake();
    if (e) {
      if (!IsEndOfStream(e)) {
        Log().Debug().Msgf("http: TLS handshake error from {}: {}", conn->RemoteAddr(), e.message());
      }
      co_return;
    }
    // ALPN chose HTTP/2. The HTTP/2 server gets its timeouts from http2Settings, so the connection
    // deadline is lifted.
    if (conn->NegotiatedProtocol() == "h2") {
      entry->phase = detail::ConnEntry::Phase::kHttp2;
      conn->SetReadDeadline(SteadyTime::max());
      co_await detail::ServeHttp2(conn, options.Handler, http2Settings(), {}, std::nullopt, shared_from_this());
      co_return;
    }
    co_await detail::ServeHttp1(entry, options, shared_from_this(), {});
    co_return;
  }
  if (!options.H2C) {
    co_await detail::ServeHttp1(entry, options, shared_from_this(), {});
    co_return;
  }
  // Clear text with h2c: the client preface means HTTP/2 by prior knowledge;
  // anything else is HTTP/1.x and keeps what was read.
  conn->SetReadDeadline(deadline(options.ReadTimeout));
  std::string preread;
  char buf[4096];
  for (;;) {
    // Compares only as many bytes as have arrived; the first mismatch, e.g. the 'G' of "GET"
    // against 'P', means HTTP/1. An empty buffer always matches, so at least one read happens.
    size_t cmp = std::min(preread.size(), kPreface.size());
    if (std::string_view(preread).substr(0, cmp) != kPreface.substr(0, cmp)) break;
    // All 24 bytes matched; any bytes read past them go to the HTTP/2 server along with the
    // preface.
    if (preread.size() >= kPreface.size()) {
      entry->phase = detail::ConnEntry::Phase::kHttp2;
      conn->SetReadDeadline(SteadyTime::max());
      co_await detail::ServeHttp2(conn, options.Handler, http2Settings(), std::move(preread), std::nullopt,
                                  shared_from_this());
      co_return;
    }
    auto r = co_await conn->ReadSome(std::span<char>(buf, sizeof buf));
    // A read error or end of stream ends the connection before any protocol starts.
    if (!r) co_return;
    preread.append(buf, *r);
  }
  // The bytes read so far are handed to the HTTP/1 server as the start of the first request.
  co_await detail::ServeHttp1(entry, options, shared_from_this(), std::move(preread));
}

void ServerCore::closeListeners() {
  std::vector<Acceptor> acceptors;
  {
    std::lock_guard lock(mu_);
    // The swap under the lock empties the list, so each acceptor is closed once even if this runs
    // twice, as on Shutdown and then the destructor.
    acceptors.swap(acceptors_);
  }
  for (auto& a : acceptors) {
    // The close is posted to the acceptor's strand, where acceptLoop runs, so it never races the
    // pending accept.
    asio::post(a.strand, [acc = a.acceptor] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
}

Task<Error> ServerCore::shutdown(Duration grace) {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that Add and serve, which read it under the same lock, agree with the
    // snapshot and the acceptor list taken after it.
    shuttingDown_ = true;
  }
  closeListeners();
  for (auto& c : snapshot()) c->BeginShutdown();
  auto end = SteadyAfter(grace);
  // Connections end on their own strands; poll until they are gone.
  Duration interval = kMillisecond;
  for (;;) {
    if (live() == 0) co_return Error{};
    auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    co_await SleepFor(Context::Background(), std::min<Duration>(interval, end - now));
    interval = std::min<Duration>(interval * 2, 50 * kMillisecond);
  }
  // The grace is over: every connection still registered is closed by force, and the caller gets
  // DeadlineExceeded.
  for (auto& c : snapshot()) c->ForceClose();
  co_return DeadlineExceeded();
}

void ServerCore::setKeepAlives(bool enabled) {
  // Stored before walking the connections, so from now on KeepAlive returns false to every
  // connection, including ones that become idle later.
  keepAlives_ = enabled;
  if (enabled) return;
  for (auto& c : snapshot()) {
    if (auto* entry = dynamic_cast<detail::ConnEntry*>(c.get())) {
      entry->CloseIfIdle();
    } else {
      c->BeginShutdown();  // HTTP/2: GOAWAY, the streams in flight finish
    }
  }
}

}  // namespace detail

Server::Server(ServerOptions options) : core_(std::make_shared<detail::ServerCore>(std::move(options))) {}

// Stops accepting when the Server goes away. Live connections are not waited for; they keep the
// core alive themselves.
Server::~Server() { core_->closeListeners(); }

Task<Error> Server::Serve(Listener listener) {
  // The local copy keeps the core alive across the await, even if the Server is destroyed
  // meanwhile.
  auto core = core_;
  co_return co_await core->serve(std::move(listener));
}

Task<Error> Server::Shutdown(Duration grace) {
  auto core = core_;
  co_return co_await core->shutdown(grace);
}

void Server::SetKeepAlivesEnabled(bool enabled) { core_->setKeepAlives(enabled); }

const ServerOptions& Server::Options() const { return core_->options; }

}  // namespace platform::http
