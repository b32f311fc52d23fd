#pragma once
// One client connection as the request code sees it, whichever protocol it
// speaks. For the HTTP layer's .cpp files.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/context/task.hpp"
#include "platform/http/client.hpp"
#include "platform/net/conn.hpp"

namespace platform::http::detail {

// Where a request goes, split out of its URL.
struct RequestTarget {
  std::string Scheme;     // "http", "https"
  std::string Authority;  // "host:port" as the URL has it (Host header, :authority)
  std::string Path;       // path and query ("/1G?x=1"), "/" at least
};

// Where an upload's bytes lie among the bytes written on its connection
// (Conn::Written() offsets), so that what the peer acknowledged up to an
// offset can be told in body bytes: the framing between them (a request's
// head, chunk lines, frame headers) is no part of the body.
class UploadOffsets {
 public:
  // n body bytes go out from offset at on, after every piece added before.
  void Add(int64_t at, int64_t n) {
    if (n <= 0) return;
    if (head_ > 0 && head_ * 2 >= pieces_.size()) {
      pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    int64_t before = pieces_.size() > head_ ? pieces_.back().body : done_;
    Piece p{at + n, before + n};
    // Bounded: once full, the newest piece takes in the one before it, as if
    // all its body bytes came last (so they count late, never early).
    if (pieces_.size() - head_ >= kMaxPieces) {
      pieces_.back() = p;
    } else {
      pieces_.push_back(p);
    }
  }
  // The body bytes that lie before offset acked.
  int64_t Before(int64_t acked) {
    while (head_ < pieces_.size() && pieces_[head_].end <= acked) done_ = pieces_[head_++].body;
    if (head_ == pieces_.size()) return done_;
    const Piece& p = pieces_[head_];
    int64_t len = p.body - done_;
    return done_ + std::clamp<int64_t>(acked - (p.end - len), 0, len);
  }
  void Reset() {
    pieces_.clear();
    head_ = 0;
    done_ = 0;
  }

 private:
  static constexpr size_t kMaxPieces = 4096;
  struct Piece {
    int64_t end;   // the offset just past its last body byte
    int64_t body;  // body bytes up to there
  };
  std::vector<Piece> pieces_;  // from head_ on: not wholly before the last offset asked about
  size_t head_ = 0;
  int64_t done_ = 0;  // body bytes of the pieces before head_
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
