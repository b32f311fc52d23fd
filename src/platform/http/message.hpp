#pragma once
// HTTP messages as handlers see them: header maps, URLs, requests, the
// response writer, handlers and middleware. Protocol machinery (HTTP/1.1,
// HTTP/2, TLS) stays behind these types, so code that only handles requests
// compiles without Asio, Beast or nghttp2.

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/context/context.hpp"
#include "platform/context/task.hpp"

namespace platform::http {

// Header fields. Names are kept in canonical form ("Content-Type",
// "X-Content-Type-Options") and compared without regard to case; a name may
// carry several values, in the order they were added.
class Header {
 public:
  struct Field {
    std::string Name;  // canonical
    std::vector<std::string> Values;
  };
  // A handful of fields, in name order: a flat list searched in place costs
  // less than a tree of nodes, and no lookup needs to build a key.
  using FieldList = std::vector<Field>;

  // "content-type" -> "Content-Type"; names with characters outside the
  // token set are kept as they are.
  static std::string Canonical(std::string_view name);

  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  void Del(std::string_view name);
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  // Every field, in name order.
  const FieldList& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  Field* find(std::string_view name);
  const Field* find(std::string_view name) const;
  // The values under name, made empty when it is new.
  std::vector<std::string>& slot(std::string_view name);
  FieldList fields_;
};

// The parts of a request target that handlers use.
struct URL {
  std::string Path;      // decoded path ("/dir/a b")
  std::string RawPath;   // the path as sent, when it differs from Path's encoding
  std::string RawQuery;  // the query as sent, without "?"
  // Decoded query parameters, values in the order they appear.
  std::map<std::string, std::vector<std::string>> Query() const;
  // The first value of a query parameter, or "".
  std::string QueryValue(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Path (escaped) and "?" query: the URL as the client sent it.
  std::string String() const;
};

// Parses a request target: origin form ("/a%20b?x=1"), "*", or absolute form
// ("http://host/p?q": its path and query); fails on anything else, bad escapes.
Result<URL> ParseRequestTarget(std::string_view target);

// A request body: read it to its end; Read returns platform::EndOfStream()
// there. Reads are not concurrent.
class Body {
 public:
  virtual ~Body() = default;
  virtual Task<Result<size_t>> Read(std::span<char> buf) = 0;
};

struct Request {
  std::string Method;           // "GET", "POST", ...
  std::string RequestURI;       // the target as sent
  URL Url;
  Header Headers;
  std::string Proto = "HTTP/1.1";  // "HTTP/1.0", "HTTP/1.1", "HTTP/2.0"
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  std::string Host;             // Host header, or :authority
  std::string RemoteAddr;       // "ip:port" ("[::1]:port" for IPv6)
  int64_t ContentLength = -1;   // declared body length; -1 when not declared
  bool TLS = false;             // came over TLS
  std::shared_ptr<Body> RequestBody;  // never null: an empty body reads EndOfStream at once
  // Ends when the client goes away, the stream is reset, or the server shuts down.
  Context Ctx;
};

// Writes one response. Valid only while the handler runs; not for concurrent use.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields to send; changes after WriteHeader (or the first Write)
  // are not sent.
  virtual Header& Headers() = 0;
  // Sends the status line and headers (at the latest with the first Write
  // or at the handler's end, with 200). Later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes; completes once the writer no longer needs them (they
  // are on the wire or copied into its buffer): the caller's buffer may be
  // reused afterwards. Back-pressure: completes no sooner than the peer
  // takes the data, past a bounded buffer. Fails once the connection or
  // stream is gone or the write deadline passed.
  virtual Task<Result<size_t>> Write(std::span<const char> data) = 0;
  Task<Result<size_t>> Write(std::string_view text) { return Write(std::span<const char>(text.data(), text.size())); }
  // Sends what is buffered.
  virtual Task<Error> Flush() = 0;
};

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The reason phrase of a status code ("Too Many Requests"), "" when unknown.
std::string_view StatusText(int status);

// A plain-text answer: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the message and a line feed.
Task<void> WriteError(ResponseWriter& w, std::string_view message, int status);

// Reads a body to its end, discarding it; returns the byte count and the
// error that ended it (none at a normal end).
Task<std::pair<int64_t, Error>> Drain(Body& body, std::span<char> buffer);

// "http: request body too large", the error of a body cut by a size limit.
const Error& ErrBodyTooLarge();
// "http: wrote more than the declared Content-Length".
const Error& ErrContentLength();
// "http: request method or response status code does not allow body".
const Error& ErrBodyNotAllowed();

// The IMF-fixdate form of a time: "Tue, 15 Dec 2026 09:04:25 GMT".
std::string FormatHTTPDate(std::time_t t);
// "http: Server closed", what Serve returns after Shutdown.
const Error& ErrServerClosed();

}  // namespace platform::http
