// The HTTP/1.1 side of the client: one request at a time on a connection,
// keep-alive, chunked uploads, bodies framed by length, by chunks or by the
// end of the connection.

#include <algorithm>
#include <array>
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/base/io.hpp"
#include "platform/http/client_session.hpp"
#include "platform/http/h1/http1_framing.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Body reads take up to this much at once: one system call per MiB when the
// socket holds that much.
constexpr size_t kReadBufferSize = 1 << 20;
constexpr size_t kUploadBufferSize = 1 << 20;
// An upload body counts each piece when it is produced, so a piece is sized
// to about 5 ms of what the connection takes: a rate sampled every second is
// then exact to about 0.5 % on a slow link, and a fast one still writes
// 1 MiB a call. The pace is measured over windows of 20 ms or more.
constexpr size_t kMinUploadPiece = 64 << 10;
constexpr Duration kPieceTime = 5 * kMillisecond;
constexpr Duration kPaceWindow = 20 * kMillisecond;
// How often an upload is told what the peer has acknowledged.
constexpr Duration kUnackedSampleEvery = 5 * kMillisecond;
constexpr size_t kMaxHeaderBytes = 1 << 20;

// The longest field name or value the header parser can hold.
constexpr size_t kMaxFieldBytes = 65533;

const Error& errFieldNameTooLong() {
  static const Error e("http: server response header field name longer than " + std::to_string(kMaxFieldBytes) +
                       " bytes");
  return e;
}
const Error& errFieldValueTooLong() {
  static const Error e("http: server response header field value longer than " + std::to_string(kMaxFieldBytes) +
                       " bytes");
  return e;
}

// A field that could end the line it is on and start another.
bool unsafeField(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

class Http1ClientSession;

class Http1ResponseBody final : public ResponseBody {
 public:
  explicit Http1ResponseBody(std::shared_ptr<Http1ClientSession> s) : s_(std::move(s)) {}
  ~Http1ResponseBody() override { Close(); }
  Task<Result<size_t>> Read(std::span<char> buf) override;
  Task<std::pair<int64_t, Error>> WriteTo(Sink sink) override;
  void Close() override;

 private:
  std::shared_ptr<Http1ClientSession> s_;
};

class Http1ClientSession final : public ClientSession, public std::enable_shared_from_this<Http1ClientSession> {
 public:
  explicit Http1ClientSession(std::shared_ptr<Conn> conn)
      : conn_(std::move(conn)), buf_(std::make_unique_for_overwrite<char[]>(kReadBufferSize)) {}

  Task<Result<ClientResponse>> RoundTrip(const ClientRequest& req, const RequestTarget& target, Context ctx) override;
  bool Reusable() const override { return idle_ && keepAlive_ && !conn_->Closed(); }
  void Close() override { conn_->Close(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }

  // The next piece of the body, at most max bytes, as a view into the read
  // buffer (valid until the next call); EndOfStream() after the last.
  Task<Result<std::span<const char>>> nextPiece(size_t max);
  // The body is given up before its end: the connection cannot carry more.
  void abandon() {
    if (bodyDone_) return;
    bodyDone_ = true;
    shutDown();
  }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  size_t buffered() const { return end_ - begin_; }
  // Reads more into the buffer, keeping what is buffered. expect: body bytes
  // known to be due (0: cannot tell), which lets the read wait for more than
  // a segment.
  Task<Error> fill(int64_t expect = 0);
  // The error an operation ended with, as the request's caller sees it: the
  // context's own once it ended (its end closed the connection).
  Error failure(Error e) const { return ctx_.Done() ? ctx_.Err() : e; }
  // The connection carries nothing more.
  void shutDown() {
    keepAlive_ = false;
    watch_.Reset();
    conn_->Close();
  }
  // Up to max of the remaining_ bytes due of a body by length.
  Task<Result<std::span<const char>>> counted(size_t max);
  void finishBody() {
    bodyDone_ = true;
    idle_ = true;
    watch_.Reset();
    if (!keepAlive_) conn_->Close();
  }
  Task<Error> sendRequest(const ClientRequest& req, const RequestTarget& target);
  // The upload's last word: what the peer has acknowledged of it now.
  void tellAcknowledged() {
    if (auto body = std::move(sentBody_)) body->Acknowledged(uploadAt_.Before(conn_->Acknowledged()));
  }
  Task<Result<ClientResponse>> readResponse(const ClientRequest& req);

  std::shared_ptr<Conn> conn_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0, end_ = 0;
  // Upload bytes: zeros, made once, used for nothing else.
  std::unique_ptr<char[]> upload_;

  Context ctx_;
  Subscription watch_;  // closes the connection when ctx_ ends mid-request
  // The upload of the request in flight, until its exchange ended, and
  // where its bytes went among the connection's.
  std::shared_ptr<RequestBody> sentBody_;
  UploadOffsets uploadAt_;
  bool idle_ = true;
  bool keepAlive_ = true;

  Framing framing_ = Framing::kNone;
  bool bodyDone_ = true;
  int64_t remaining_ = 0;  // kLength: body bytes still due
  ChunkedDecoder chunked_{kMaxHeaderBytes};
};

Task<Error> Http1ClientSession::fill(int64_t expect) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == kReadBufferSize) {
    std::memmove(buf_.get(), buf_.get() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == kReadBufferSize) co_return Error("http: buffer full");
  conn_->ExpectBytes(expect);
  auto r = co_await conn_->ReadSome(std::span<char>(buf_.get() + end_, kReadBufferSize - end_));
  if (!r) co_return failure(r.error());
  end_ += *r;
  co_return Error{};
}

Task<Error> Http1ClientSession::sendRequest(const ClientRequest& req, const RequestTarget& target) {
  std::string head;
  head.reserve(512);
  head += req.Method;
  head += ' ';
  head += target.Path;
  head += " HTTP/1.1\r\nHost: ";
  head += target.Authority;
  head += "\r\n";
  for (const auto& field : req.Headers.Fields()) {
    if (field.Name == "Host" || field.Name == "Content-Length" || field.Name == "Transfer-Encoding" ||
        field.Name == "Connection") {
      continue;
    }
    for (const auto& v : field.Values) {
      head += field.Name;
      head += ": ";
      head += v;
      head += "\r\n";
    }
  }
  if (req.Body) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";

  if (!req.Body) {
    asio::const_buffer b(head.data(), head.size());
    if (Error e = co_await conn_->Write(std::span(&b, 1))) co_return failure(e);
    co_return Error{};
  }

  if (!upload_) upload_.reset(new char[kUploadBufferSize]());
  uploadAt_.Reset();
  (void)conn_->Acknowledged();  // counts from here on
  bool headSent = false;
  std::array<char, kChunkSizeLineMax> size;
  Error err;
  size_t piece = kMinUploadPiece;
  auto windowStart = std::chrono::steady_clock::now();
  auto sampled = windowStart;
  size_t windowBytes = 0;
  // A body that keeps yielding nothing is a fault of the body; stop it.
  for (int empty = 0; empty < 1000;) {
    auto r = req.Body->Read(std::span<char>(upload_.get(), piece));
    std::array<asio::const_buffer, 4> bufs;
    size_t nb = 0;
    if (!headSent) bufs[nb++] = asio::const_buffer(head.data(), head.size());
    if (!r) {
      if (!IsEndOfStream(r.error())) {
        err = r.error();
        break;
      }
      bufs[nb++] = asio::const_buffer(kLastChunk.data(), kLastChunk.size());
      err = co_await conn_->Write(std::span(bufs.data(), nb));
      break;
    }
    if (*r == 0) {
      ++empty;
      continue;
    }
    size_t n = std::min(*r, piece);
    size_t sizeLine = ChunkSizeLine(size.data(), n);
    uploadAt_.Add(conn_->Written() + static_cast<int64_t>((headSent ? 0 : head.size()) + sizeLine),
                  static_cast<int64_t>(n));
    bufs[nb++] = asio::const_buffer(size.data(), sizeLine);
    bufs[nb++] = asio::const_buffer(upload_.get(), n);
    bufs[nb++] = asio::const_buffer("\r\n", 2);
    if ((err = co_await conn_->Write(std::span(bufs.data(), nb)))) break;
    headSent = true;
    auto now = std::chrono::steady_clock::now();
    windowBytes += n;
    if (auto window = now - windowStart; window >= kPaceWindow) {
      double perPiece = static_cast<double>(windowBytes) * kPieceTime.count() / static_cast<double>(window.count());
      piece = kMinUploadPiece;
      while (piece * 2 <= perPiece && piece < kUploadBufferSize) piece *= 2;
      windowStart = now;
      windowBytes = 0;
    }
    // Not once the context ended: its figure is the last.
    if (sentBody_ && now - sampled >= kUnackedSampleEvery) {
      sentBody_->Acknowledged(uploadAt_.Before(conn_->Acknowledged()));
      sampled = now;
    }
  }
  req.Body->Close();
  if (err) co_return failure(err);
  co_return Error{};
}

Task<Result<ClientResponse>> Http1ClientSession::readResponse(const ClientRequest& req) {
  const ClientTrace* trace = req.Trace.get();
  bool firstByte = false;
  for (;;) {
    bhttp::response_parser<bhttp::empty_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // the body is framed and counted here, not by the parser
    if (req.Method == "HEAD") parser.skip(true);
    while (!parser.is_header_done()) {
      if (buffered() == 0) {
        if (Error e = co_await fill()) {
          if (IsEndOfStream(e)) {
            co_return Fail(Error(begin_ == 0 && end_ == 0 && !firstByte
                                     ? "server closed the connection before the response"
                                     : "unexpected EOF in the response header"));
          }
          co_return Fail(e);
        }
        if (!firstByte && buffered() > 0) {
          firstByte = true;
          if (trace && trace->GotFirstResponseByte) trace->GotFirstResponseByte();
        }
      }
      boost::system::error_code ec;
      size_t used = 0;
      // The parser keeps a field's offsets in 16 bits and throws for a name
      // or value longer than that.
      const Error* tooLong = nullptr;
      try {
        used = parser.put(asio::const_buffer(buf_.get() + begin_, buffered()), ec);
      } catch (const std::length_error& e) {
        tooLong = std::string_view(e.what()).find("name") != std::string_view::npos ? &errFieldNameTooLong()
                                                                                     : &errFieldValueTooLong();
      }
      if (tooLong) co_return Fail(*tooLong);
      begin_ += used;
      if (ec == bhttp::error::need_more) {
        if (end_ == kReadBufferSize && begin_ == 0) co_return Fail("http: server response headers too long");
        // Keep the partial header and read more behind it.
        if (Error e = co_await fill()) {
          co_return Fail(IsEndOfStream(e) ? Error("unexpected EOF in the response header") : e);
        }
        continue;
      }
      if (ec) co_return Fail("malformed HTTP response: " + ec.message());
    }
    auto& msg = parser.get();
    int status = static_cast<int>(msg.result_int());
    Header header;
    for (const auto& f : msg) header.Add(f.name_string(), std::string(f.value()));
    if (status >= 100 && status < 200 && status != 101) {
      if (trace && trace->Got1xxResponse) {
        if (Error e = trace->Got1xxResponse(status, header)) {
          conn_->Close();
          co_return Fail(e);
        }
      }
      continue;
    }

    ClientResponse resp;
    resp.StatusCode = status;
    std::string reason(msg.reason());
    resp.Status = std::to_string(status) + (reason.empty() ? "" : " " + reason);
    resp.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    resp.Headers = std::move(header);
    keepAlive_ = parser.keep_alive();
    // A length past what a signed 64-bit count holds cannot be honoured (and
    // would read as negative).
    if (auto len = parser.content_length(); len && *len > static_cast<uint64_t>(INT64_MAX)) {
      co_return Fail("malformed HTTP response: invalid Content-Length");
    }
    bool noBody = req.Method == "HEAD" || status == 204 || status == 304;
    if (noBody) {
      framing_ = Framing::kNone;
      if (auto len = parser.content_length()) resp.ContentLength = static_cast<int64_t>(*len);
    } else if (parser.chunked()) {
      framing_ = Framing::kChunked;
      chunked_.Reset();
    } else if (auto len = parser.content_length()) {
      framing_ = Framing::kLength;
      remaining_ = static_cast<int64_t>(*len);
      resp.ContentLength = remaining_;
      if (remaining_ == 0) framing_ = Framing::kNone;
    } else {
      framing_ = Framing::kUntilClose;
      keepAlive_ = false;
    }
    bodyDone_ = false;
    if (framing_ == Framing::kNone) finishBody();
    resp.Body = std::make_unique<Http1ResponseBody>(shared_from_this());
    co_return resp;
  }
}

Task<Result<ClientResponse>> Http1ClientSession::RoundTrip(const ClientRequest& req, const RequestTarget& target,
                                                           Context ctx) {
  if (!Reusable()) co_return Fail("http: connection is not available for a request");
  for (const auto& field : req.Headers.Fields()) {
    if (unsafeField(field.Name)) co_return Fail("net/http: invalid header field name " + field.Name);
    for (const auto& v : field.Values) {
      if (unsafeField(v)) co_return Fail("net/http: invalid header field value for " + field.Name);
    }
  }
  if (unsafeField(req.Method) || unsafeField(target.Path) || unsafeField(target.Authority)) {
    co_return Fail("net/http: invalid request line");
  }
  if (ctx.Done()) co_return Fail(ctx.Err());
  idle_ = false;
  ctx_ = ctx;
  std::weak_ptr<Http1ClientSession> weak = weak_from_this();
  auto ex = conn_->executor();
  sentBody_ = req.Body;
  watch_ = ctx.OnDone([weak, ex] {
    asio::post(ex, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->tellAcknowledged();
      self->conn_->Close();
    });
  });

  if (Error e = co_await sendRequest(req, target)) {
    tellAcknowledged();
    shutDown();
    co_return Fail(failure(e));
  }
  auto resp = co_await readResponse(req);
  tellAcknowledged();
  if (!resp) {
    shutDown();
    co_return Fail(failure(resp.error()));
  }
  co_return resp;
}

Task<Result<std::span<const char>>> Http1ClientSession::counted(size_t max) {
  if (buffered() == 0) {
    if (Error e = co_await fill(remaining_)) co_return Fail(IsEndOfStream(e) ? ErrUnexpectedEOF() : e);
  }
  size_t n = std::min({buffered(), max, static_cast<size_t>(remaining_)});
  std::span<const char> piece(buf_.get() + begin_, n);
  begin_ += n;
  remaining_ -= static_cast<int64_t>(n);
  co_return piece;
}

Task<Result<std::span<const char>>> Http1ClientSession::nextPiece(size_t max) {
  if (bodyDone_) co_return Fail(EndOfStream());
  for (;;) {
    switch (framing_) {
      case Framing::kNone:
        finishBody();
        co_return Fail(EndOfStream());
      case Framing::kLength: {
        auto piece = co_await counted(max);
        if (piece && remaining_ == 0) framing_ = Framing::kNone;
        co_return piece;
      }
      case Framing::kUntilClose: {
        if (buffered() == 0) {
          if (Error e = co_await fill()) {
            if (!IsEndOfStream(e)) co_return Fail(e);
            finishBody();
            co_return Fail(EndOfStream());
          }
        }
        size_t n = std::min(buffered(), max);
        std::span<const char> piece(buf_.get() + begin_, n);
        begin_ += n;
        co_return piece;
      }
      case Framing::kChunked: {
        auto step = chunked_.Decode(std::string_view(buf_.get() + begin_, buffered()), max);
        if (!step) co_return Fail(step.error());
        begin_ += step->used;
        if (!step->data.empty()) co_return step->data;
        if (chunked_.done()) {
          framing_ = Framing::kNone;
          continue;
        }
        if (step->used > 0) continue;
        // A line of the framing is still incomplete, or nothing of the
        // chunk's data is here yet.
        if (Error e = co_await fill(static_cast<int64_t>(chunked_.DataDue()))) {
          co_return Fail(IsEndOfStream(e) ? ErrUnexpectedEOF() : e);
        }
        continue;
      }
    }
  }
}

Task<Result<size_t>> Http1ResponseBody::Read(std::span<char> buf) {
  if (!s_) co_return Fail(EndOfStream());
  if (buf.empty()) co_return 0;
  auto piece = co_await s_->nextPiece(buf.size());
  if (!piece) co_return Fail(piece.error());
  std::memcpy(buf.data(), piece->data(), piece->size());
  co_return piece->size();
}

Task<std::pair<int64_t, Error>> Http1ResponseBody::WriteTo(Sink sink) {
  int64_t total = 0;
  if (!s_) co_return std::pair{total, Error{}};
  for (;;) {
    auto piece = co_await s_->nextPiece(SIZE_MAX);
    if (!piece) {
      if (IsEndOfStream(piece.error())) co_return std::pair{total, Error{}};
      co_return std::pair{total, piece.error()};
    }
    total += static_cast<int64_t>(piece->size());
    sink(*piece);
  }
}

void Http1ResponseBody::Close() {
  if (!s_) return;
  s_->abandon();
  s_.reset();
}

}  // namespace

std::shared_ptr<ClientSession> NewHttp1ClientSession(std::shared_ptr<Conn> conn) {
  return std::make_shared<Http1ClientSession>(std::move(conn));
}

}  // namespace platform::http::detail
