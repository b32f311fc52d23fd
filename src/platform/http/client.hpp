#pragma once
// An HTTP client: one request at a time, with a context and trace hooks, over
// HTTP/1.1, HTTPS with HTTP/2 chosen by ALPN, or HTTP/2 with prior knowledge
// over a clear connection (h2c).
//
//   Client client({.TLS = cfg});
//   ClientRequest req{.Method = "GET", .Url = "https://host:7333/1G", .Ctx = ctx};
//   auto resp = co_await client.Do(std::move(req));
//   auto [n, err] = co_await resp->Body->WriteTo(count);
//
// Thread safety: a Client and everything it returns belong to the executor
// of the task that first calls Do (its connections live there); await them
// only from tasks on that executor. Cancellation: req.Ctx ending fails the
// resolution, connect, handshake, the wait for the response and every body
// read with req.Ctx.Err().

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/context/context.hpp"
#include "platform/context/task.hpp"
#include "platform/http/message.hpp"
#include "platform/inet/ip.hpp"
#include "platform/net/tls_state.hpp"
#include "platform/tls/config.hpp"

namespace platform::http {

// What a name lookup found.
struct DNSDoneInfo {
  std::vector<std::string> Addrs;  // addresses in the resolver's order (IPv6 zone after "%")
  Error Err;                       // why the lookup failed
  bool Coalesced = false;          // shared with a concurrent identical lookup (never, here)
};

// The connection a request was given.
struct GotConnInfo {
  std::string LocalAddr;   // "ip:port" of our end
  std::string RemoteAddr;  // "ip:port" of the peer ("[v6]:port")
  bool Reused = false;     // it had carried a request before
  bool WasIdle = false;    // it came from the idle pool
  Duration IdleTime{0};    // how long it had been idle
};

// TLSConnState (the negotiated parameters of a TLS connection) is in
// platform/net/tls_state.hpp.


// Hooks for the events of one request; each is optional and runs on the
// client's executor. Got1xxResponse may stop the request by returning an error.
struct ClientTrace {
  std::function<void(const std::string& host)> DNSStart;
  std::function<void(const DNSDoneInfo&)> DNSDone;
  std::function<void(const std::string& network, const std::string& addr)> ConnectStart;
  std::function<void(const std::string& network, const std::string& addr, const Error& err)> ConnectDone;
  std::function<void()> TLSHandshakeStart;
  std::function<void(const TLSConnState&, const Error&)> TLSHandshakeDone;
  std::function<void(const GotConnInfo&)> GotConn;
  std::function<void()> GotFirstResponseByte;
  std::function<Error(int code, const Header& header)> Got1xxResponse;
};

// An upload body of undeclared length, sent as it is produced (chunked over
// HTTP/1.1, DATA frames to the end of the stream over HTTP/2).
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // The next piece: the first n bytes of buf are sent. buf is the
  // connection's upload buffer: zero-filled when it is made and used for
  // upload bytes only, so a body that only sizes its pieces sends zeros (one
  // that writes into it leaves its bytes for the next body on the connection).
  // platform::EndOfStream() after the last piece.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Called once, when the body was sent or abandoned.
  virtual void Close() = 0;
  // The connection's view of the upload: the peer has acknowledged the
  // first n of the bytes Read produced (the socket's word; bytes queued here
  // or in the socket, and the framing around the body, are not in n). Told
  // every few milliseconds while the body is sent, and a last time when the
  // exchange ends, however it ends: the response's header arrived, the
  // stream or the connection was reset or closed, a write failed, the
  // request's context ended. Nothing after that last word, which may come
  // after Close.
  virtual void Acknowledged(int64_t n) { (void)n; }
};

// A response body. Not for concurrent use; it stays readable after the
// Client that made it is gone.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads what is there (at least one byte); platform::EndOfStream() at the
  // end, ErrUnexpectedEOF() when the peer stopped before the declared length.
  virtual Task<Result<size_t>> Read(std::span<char> buf) = 0;
  // Hands every byte to the end of the body to sink, in pieces taken from
  // the connection's own buffers (no copy); returns the bytes handed and the
  // error that ended the body (none at its end).
  using Sink = std::function<void(std::span<const char>)>;
  virtual Task<std::pair<int64_t, Error>> WriteTo(Sink sink) = 0;
  // Gives the body up; an unfinished body closes (HTTP/1.1) or resets (HTTP/2)
  // its stream.
  virtual void Close() = 0;
};

struct ClientResponse {
  int StatusCode = 0;
  std::string Status;          // "200 OK"
  std::string Proto;           // "HTTP/1.1", "HTTP/2.0"
  Header Headers;
  int64_t ContentLength = -1;  // declared body length; -1 when not declared
  std::string Url;             // the URL this response answers (after redirects)
  std::unique_ptr<ResponseBody> Body;  // never null
};

struct ClientRequest {
  std::string Method = "GET";
  std::string Url;  // absolute "http://" or "https://" URL
  // Sent as they are, besides Host (from the URL) and the framing headers.
  Header Headers;
  std::shared_ptr<RequestBody> Body;  // null: no body
  Context Ctx;
  std::shared_ptr<const ClientTrace> Trace;  // null: no hooks
};

// A request for method and url. A method that is not an HTTP token, or a URL
// that does not parse, is refused here rather than when the request is sent;
// the scheme and the host are Do's to check.
Result<ClientRequest> NewClientRequest(std::string method, std::string url);

// "unexpected EOF": a body that ended before its declared length.
const Error& ErrUnexpectedEOF();

// Failures of a request that a caller may want to explain in its own terms:
// the server's certificate did not verify; the dial's local address is of
// another IP family than every address of the server.
bool IsCertificateNotVerified(const Error& e);
bool IsNoSuitableAddress(const Error& e);

struct DialerOptions {
  Duration Timeout = std::chrono::seconds(5);  // the whole dial, every address together
  // Bind every connection to this address (port 0) when set; zone for IPv6 link-local.
  std::optional<IPAddress> LocalAddr;
  std::string LocalZone;
  // Runs for each socket once it exists and before it connects, with its
  // network ("tcp4", "tcp6") and the address it will connect to ("ip:port");
  // an error refuses that address and the next is tried.
  std::function<Error(const std::string& network, const std::string& address)> Control;
};

// Where clients keep the TLS context they build from their settings (TLS,
// HTTP11Only): the first https connection of any client given the cache
// builds it, and every other one uses it from then on. Clients that share a
// cache must have the same TLS settings (the workers of one job, say).
// Thread-safe.
class TLSContextCache {
 public:
  TLSContextCache();
  ~TLSContextCache();
  TLSContextCache(const TLSContextCache&) = delete;
  TLSContextCache& operator=(const TLSContextCache&) = delete;

  struct State;
  std::unique_ptr<State> state;
};

struct ClientOptions {
  DialerOptions Dialer;
  // TLS settings for https URLs: roots (null = the system's), skip
  // verification. ALPN is the client's own (below). The context is built
  // when the first https connection needs it.
  std::shared_ptr<const tls::Config> TLS;
  // Shares that context with other clients; null: this client's own.
  std::shared_ptr<TLSContextCache> TLSCache;
  bool HTTP11Only = false;  // offer only http/1.1 by ALPN
  // Every request goes as HTTP/2 with prior knowledge over a clear
  // connection, also for https URLs. The dial then reports no DNS, connect
  // or TLS events.
  bool H2C = false;
  Duration TLSHandshakeTimeout = std::chrono::seconds(5);
  // Called before a redirect is followed with the next request and the
  // number of redirects with this one (1 for the first); an error stops there
  // and is what Do returns. Unset: up to 10 redirects.
  std::function<Error(const ClientRequest& next, int64_t redirects)> CheckRedirect;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req, following redirects (301, 302, 303 turn into GET without a
  // body; 307, 308 keep the method and need no body), and completes with the
  // final response once its header arrived. One connection, to the host
  // asked last, is kept for the next request (reused once a body was read
  // to its end); a connection to any other host is let go first.
  Task<Result<ClientResponse>> Do(ClientRequest req);
  // Closes the connection kept for the next request.
  void CloseIdleConnections();
  // Builds the TLS context now, on the caller's thread (it may read the
  // system's roots), rather than when the first https connection needs it.
  // Not while a request is in flight.
  void PrepareTLS();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
