#pragma once
// One client connection as the request code sees it, whichever protocol it
// speaks. For the HTTP layer's .cpp files.

#include <memory>
#include <string>

#include "platform/context/context.hpp"
#include "platform/context/task.hpp"
#include "platform/http/client.hpp"
#include "platform/http/conn.hpp"

namespace platform::http::detail {

// Where a request goes, split out of its URL.
struct RequestTarget {
  std::string Scheme;     // "http", "https"
  std::string Authority;  // "host:port" as the URL has it (Host header, :authority)
  std::string Path;       // path and query ("/1G?x=1"), "/" at least
};

class ClientSession {
 public:
  virtual ~ClientSession() = default;
  // Sends the request and completes once the final response's header has
  // arrived (1xx responses go to the trace hook). Ends with ctx: a request
  // still going is abandoned (HTTP/1.1: the connection closes; HTTP/2: the
  // stream is reset) and ctx.Err() returned. The response body keeps what
  // it needs of the session alive and keeps honouring ctx.
  virtual Task<Result<ClientResponse>> RoundTrip(const ClientRequest& req, const RequestTarget& target,
                                                 Context ctx) = 0;
  // The session can carry another request now (HTTP/1.1: the previous body
  // was read to its end; HTTP/2: no GOAWAY, the connection is up).
  virtual bool Reusable() const = 0;
  virtual void Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// HTTP/1.1 on conn: one request at a time, keep-alive.
std::shared_ptr<ClientSession> NewHttp1ClientSession(std::shared_ptr<Conn> conn);
// HTTP/2 on conn (after ALPN "h2", or with prior knowledge): the preface and
// SETTINGS go out with the first request.
std::shared_ptr<ClientSession> NewHttp2ClientSession(std::shared_ptr<Conn> conn);

}  // namespace platform::http::detail
