#pragma once
// An HTTP server: HTTP/1.1 with keep-alive, HTTPS with HTTP/2 offered by
// ALPN, and optionally h2c (HTTP/2 in clear text, by prior knowledge or by
// Upgrade). Every connection and every HTTP/2 stream runs its handler as a
// task of its own.
//
//   Server server({.Handler = h, .ReadTimeout = 10s, .WriteTimeout = 10s});
//   auto listener = Listen("tcp", ":7333");
//   Error err = co_await server.Serve(std::move(*listener));  // until Shutdown
//
// Thread safety: Serve, Shutdown and SetKeepAlivesEnabled may be called from
// any task.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/context/task.hpp"
#include "platform/http/message.hpp"
#include "platform/tls/config.hpp"

namespace platform::http {

namespace detail {
class ServerCore;
}

// A bound, listening TCP socket.
class Listener {
 public:
  Listener();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  // The address it listens on ("127.0.0.1:7333", "[::]:7333").
  std::string Addr() const;
  int Port() const;
  void Close();

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  friend Result<Listener> Listen(const std::string&, const std::string&);
  std::unique_ptr<Impl> impl_;
};

// network: "tcp", "tcp4" or "tcp6". address: "host:port", "[v6]:port",
// ":port" (every address). A host with a zone ("fe80::1%eth0") is bound on
// that interface. The error text names the address: "listen tcp
// 127.0.0.1:80: bind: Address already in use".
Result<Listener> Listen(const std::string& network, const std::string& address);

struct ServerOptions {
  std::string Addr;                     // for messages only; Serve takes a listener
  http::Handler Handler;
  Duration ReadTimeout{0};              // reading a request (headers and body), and keep-alive idle time; 0 = none
  Duration WriteTimeout{0};             // writing a response, from the end of the request headers; 0 = none
  size_t MaxHeaderBytes = 1 << 20;      // request line and headers
  std::shared_ptr<const tls::Config> TLS;  // HTTPS when set
  bool H2C = false;                     // accept HTTP/2 in clear text
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts and serves connections until Shutdown; then returns
  // ErrServerClosed(). Other errors (TLS set-up, accept failures) end it too.
  Task<Error> Serve(Listener listener);
  // Stops accepting, closes idle connections, and waits for requests in
  // flight for at most grace; then closes the rest. An error when grace ran out.
  Task<Error> Shutdown(Duration grace);
  // Off: no further request on a connection once its current one ends; idle
  // connections close at once.
  void SetKeepAlivesEnabled(bool enabled);

  const ServerOptions& Options() const;

 private:
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace platform::http
