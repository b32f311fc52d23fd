#include "platform/http/h1/http1_server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/base/io.hpp"
#include "platform/base/shared_bytes.hpp"
#include "platform/context/loop.hpp"
#include "platform/http/h1/http1_framing.hpp"
#include "platform/http/h2/http2_server.hpp"
#include "platform/text/log.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// ---- ConnEntry ----

ConnEntry::ConnEntry(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

ConnEntry::~ConnEntry() { cancel_(); }

void ConnEntry::post(std::function<void(ConnEntry&)> fn) {
  std::weak_ptr<ConnEntry> weak = weak_from_this();
  asio::post(conn_->executor(), [weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

void ConnEntry::BeginShutdown() {
  post([](ConnEntry& e) {
    e.shutdownRequested = true;
    if (e.phase == Phase::kNew || e.phase == Phase::kIdle) e.conn_->Close();
  });
}

void ConnEntry::ForceClose() {
  post([](ConnEntry& e) {
    e.conn_->Close();
    e.cancel_();
  });
}

void ConnEntry::CloseIfIdle() {
  post([](ConnEntry& e) {
    if (e.phase == Phase::kIdle) e.conn_->Close();
  });
}

namespace {

constexpr size_t kReadBufferSize = 16 << 10;
// A body with at least this much left to read is read through a buffer of
// this size (taken for that request only): one system call per 256 KiB
// rather than per 16 KiB, however small the handler's reads are.
constexpr size_t kBodyBufferSize = 256 << 10;
// A handler whose body ends within this many bytes, held before the header
// went out, gets a Content-Length instead of chunking.
constexpr size_t kWriteBufferSize = 4 << 10;
// Body writes are held and go out together, in one gathered write of about
// this much (or this many pieces): shared bytes by reference, writes up to
// kCopyLimit copied into a buffer of kCopyBuffer. A larger write of other
// bytes goes out at once, behind what is held.
constexpr size_t kGatherBytes = 8 << 20;
constexpr size_t kMaxHeld = 512;
constexpr size_t kCopyLimit = 16 << 10;
constexpr size_t kCopyBuffer = 64 << 10;
// An unread request body up to this size is read and dropped after the
// handler so the connection can serve the next request; a larger one closes it.
constexpr int64_t kMaxDrain = 256 << 10;

constexpr SteadyTime kNever = SteadyTime::max();

SteadyTime deadlineAfter(Duration d) {
  if (d.count() <= 0) return kNever;
  return SteadyAfter(d);
}

const Error& errUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}
const Error& errBodyClosed() {
  static const Error e("http: invalid Read on closed Body");
  return e;
}
const Error& errBufferFull() {
  static const Error e("http: request header too large");
  return e;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Why a request's body cannot be framed, as the status to refuse it with;
// 0 when it can. Only "chunked" is a coding we know, and it must come last
// and once: a body framed any other way would be read by some peer as the
// next request. Beast took the framing from the fields already; this is
// about what it lets through (codings it ignores, a Content-Length beside a
// coding it did not count as chunked).
int framingRefusal(const Header& h, bool http10) {
  const auto* codings = h.Values("Transfer-Encoding");
  if (!codings) return 0;
  // An HTTP/1.0 message with a coding is framed wrongly by definition.
  if (http10 || h.Has("Content-Length")) return 400;
  int chunked = 0;
  for (const auto& v : *codings) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view coding = trim(rest.substr(0, comma));
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      if (coding.empty()) continue;  // empty list elements do not count
      if (!iequals(coding, "chunked")) return 501;
      ++chunked;
    }
  }
  // Only chunked is left: once is the one valid list.
  return chunked == 1 ? 0 : 400;
}

// Whether a comma-separated header (every value of it) lists token.
bool hasToken(const Header& h, std::string_view name, std::string_view token) {
  const auto* values = h.Values(name);
  if (!values) return false;
  for (const auto& v : *values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (iequals(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The IMF-fixdate of the current second, formatted once per second per thread.
std::string_view httpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string text;
  time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    text = FormatHTTPDate(now);
    cachedSecond = now;
  }
  return text;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  }
  return true;
}

// A header value on one line: CR and LF become spaces.
void appendValue(std::string& out, std::string_view v) {
  size_t start = out.size();
  out.append(v);
  if (!std::memchr(v.data(), '\r', v.size()) && !std::memchr(v.data(), '\n', v.size())) return;
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

std::optional<int64_t> parseLength(std::string_view s) {
  s = trim(s);
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Feeds bytes to the parser. Beast stores field offsets in 16 bits and
// throws for a longer field, which counts as a header too large here.
template <class Parser>
size_t put(Parser& p, const char* data, size_t size, boost::system::error_code& ec) {
  try {
    return p.put(asio::buffer(data, size), ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (const std::exception&) {
    ec = bhttp::error::bad_value;
  }
  return 0;
}

class Session;

// The request body as the handler reads it; detached once the handler has
// returned, after which reads fail.
class Http1Body final : public Body {
 public:
  explicit Http1Body(Session* s) : session_(s) {}
  Task<Result<size_t>> Read(std::span<char> buf) override;
  void Attach(Session* s) { session_ = s; }
  void Detach() { session_ = nullptr; }

 private:
  Session* session_;
};

class Writer;

class Session {
 public:
  Session(std::shared_ptr<ConnEntry> entry, const ServerOptions& options, std::shared_ptr<ConnTracker> tracker,
          std::string preread)
      : entry_(std::move(entry)),
        conn_(*entry_->conn()),
        options_(options),
        tracker_(std::move(tracker)) {
    buf_.resize(std::max(kReadBufferSize, preread.size()));
    std::memcpy(buf_.data(), preread.data(), preread.size());
    end_ = preread.size();
    headerText_.reserve(1024);
    copied_.reserve(kCopyBuffer);
    held_.reserve(kMaxHeld + 1);
    gather_.reserve(kMaxHeld + 6);
  }

  Task<void> Run();

 private:
  friend class Http1Body;
  friend class Writer;

  size_t buffered() const { return end_ - begin_; }
  size_t headerCap() const { return options_.MaxHeaderBytes + 4096; }

  Task<bool> serveOne();
  Task<Error> fill(size_t cap, int64_t expect = 0);
  // With nothing buffered and at least kBodyBufferSize body bytes due, the
  // buffer grows to that size: a long body is read in large pieces. A
  // chunked body's length is unknown: it counts as long once that many of
  // its bytes came, however small its chunks.
  void growForBody(uint64_t due) {
    if (buffered() != 0 || buf_.size() >= kBodyBufferSize || due < kBodyBufferSize) return;
    begin_ = end_ = 0;
    buf_.resize(kBodyBufferSize);
  }
  Task<Result<size_t>> readBody(std::span<char> buf);
  Task<Result<size_t>> readChunked(std::span<char> buf);
  Result<size_t> failBody(Error e);
  Result<size_t> failFraming(Error e);
  void bodyFinished();
  Task<bool> drainBody();
  Task<void> reject(int status, std::string_view detail = {});
  bool wantsUpgrade(const Request& req) const;
  Task<void> upgrade(Request req);
  void startBackgroundRead();
  void backgroundReadDone(Result<size_t> r);

  std::shared_ptr<ConnEntry> entry_;
  Conn& conn_;
  const ServerOptions& options_;
  std::shared_ptr<ConnTracker> tracker_;

  // Read buffer: [begin_, end_) holds bytes read and not yet used.
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;

  // The request in progress.
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;  // the header; bodies are framed here
  std::shared_ptr<Http1Body> body_;
  enum class BodyKind { kNone, kLength, kChunked } bodyKind_ = BodyKind::kNone;
  int64_t remaining_ = 0;  // kLength: bytes still to read
  ChunkedDecoder chunked_;
  uint64_t chunkedRead_ = 0;  // kChunked: body bytes read so far
  bool bodyDone_ = true;
  Error bodyErr_;
  // The body's framing is broken: where this request ends, and so where the
  // next one starts, is unknown. Nothing more of the handler's response goes
  // out; the session answers 400 when none of it has, and closes.
  bool framingBroken_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  Writer* writer_ = nullptr;
  CancelFunc cancelRequest_;

  // A read started once the request is fully read: it notices a client that
  // goes away while the handler runs, and keeps what a pipelining client sends.
  bool handlerRunning_ = false;
  bool keepAliveExpected_ = false;
  bool bgActive_ = false;
  Error bgErr_;
  // Where the session waits for the read in flight. The read's completion
  // owns it, so that a context torn down with the read pending takes the
  // waiting session with it.
  struct BackgroundWait {
    std::optional<asio::any_completion_handler<void()>> waiter;
  };
  BackgroundWait* bgWait_ = nullptr;

  // Reused across responses: the header being built, the body bytes the
  // writer holds (shared bytes in place, copies in copied_, whose capacity
  // never changes so that held_ may point into it) and the gather list.
  std::string headerText_;
  std::vector<asio::const_buffer> held_;
  size_t heldBytes_ = 0;
  std::string copied_;
  std::vector<asio::const_buffer> gather_;
};

Task<Result<size_t>> closedBodyRead() { co_return std::unexpected(errBodyClosed()); }

// Not a coroutine: the session's read is the task awaited, a frame less per
// read of an upload.
Task<Result<size_t>> Http1Body::Read(std::span<char> buf) {
  if (!session_) return closedBodyRead();
  return session_->readBody(buf);
}

// ---- the response writer ----

class Writer final : public ResponseWriter {
 public:
  Writer(Session& s, bool head, bool http11, bool requestKeepAlive)
      : s_(s), head_(head), http11_(http11), requestKeepAlive_(requestKeepAlive) {
    dropHeld();
  }

  Header& Headers() override { return header_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    // Informational answers other than our own 100 and 101 are not sent.
    if (status < 200 || status > 999) {
      if (status >= 100) return;
      status = 500;
    }
    wroteHeader_ = true;
    status_ = status;
    bodyAllowed_ = status != 204 && status != 304;
    // The header map is taken now; later changes are not sent.
    using namespace std::string_view_literals;
    std::string& h = s_.headerText_;
    char code[4];
    std::string_view codeText(code, static_cast<size_t>(std::to_chars(code, code + 3, status).ptr - code));
    h.assign("HTTP/1.1 "sv);
    h.append(codeText);
    h.push_back(' ');
    std::string_view reason = StatusText(status);
    if (reason.empty()) {
      h.append("status code "sv);
      h.append(codeText);
    } else {
      h.append(reason);
    }
    h.append("\r\n"sv);
    for (const auto& [name, values] : header_.Fields()) {
      if (!validHeaderName(name) || values.empty()) continue;
      std::string_view n = name;
      if (n == "Content-Length"sv) {
        if (auto n = parseLength(values.front()); n && status != 204) declared_ = *n;
        continue;
      }
      if (n == "Transfer-Encoding"sv) continue;  // the framing is ours
      if (n == "Connection"sv) {
        if (hasToken(header_, name, "close")) handlerClose_ = true;
        continue;
      }
      if (n == "Date"sv) hasDate_ = true;
      for (const auto& v : values) {
        h.append(name);
        h.append(": "sv);
        appendValue(h, v);
        h.append("\r\n"sv);
      }
    }
  }

  Task<Result<size_t>> Write(std::span<const char> data) override {
    if (err_) co_return std::unexpected(err_);
    if (s_.framingBroken_) co_return std::unexpected(s_.bodyErr_);
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowed_) co_return std::unexpected(ErrBodyNotAllowed());
    size_t n = data.size();
    if (n == 0) co_return 0;
    if (declared_ >= 0 && written_ + static_cast<int64_t>(n) > declared_) co_return std::unexpected(ErrContentLength());
    written_ += static_cast<int64_t>(n);
    if (head_) co_return n;  // a HEAD answer carries no body

    bool shared = FindSharedRegion(data.data(), n) != nullptr;
    if (!shared && n > kCopyLimit) {
      // Not ours to keep: out now, behind what is held.
      if (Error e = co_await sendHeld(data, false)) co_return std::unexpected(e);
      co_return n;
    }
    if (!shared && s_.copied_.size() + n > s_.copied_.capacity()) {
      if (Error e = co_await sendHeld({}, false)) co_return std::unexpected(e);
    }
    hold(data, shared);
    // Past the first few kilobytes the framing is settled (a length, chunks
    // or the connection's end), even though nothing has gone out yet.
    if (!committed_ && s_.heldBytes_ > kWriteBufferSize) commitHeader(false);
    if (s_.heldBytes_ >= kGatherBytes || s_.held_.size() >= kMaxHeld) {
      if (Error e = co_await sendHeld({}, false)) co_return std::unexpected(e);
    }
    co_return n;
  }

  Task<Error> Flush() override {
    if (err_) co_return err_;
    if (s_.framingBroken_) co_return s_.bodyErr_;
    if (!wroteHeader_) WriteHeader(200);
    if (headerSent_ && s_.heldBytes_ == 0) co_return Error{};
    co_return co_await sendHeld({}, false);
  }

  // The handler has returned: send what is left and end the body.
  Task<Error> Finish() {
    if (err_) co_return err_;
    if (!wroteHeader_) WriteHeader(200);
    co_return co_await sendHeld({}, true);
  }

  // The handler declared more than it wrote: the client cannot tell where
  // this response ends, so the connection must.
  bool shortBody() const { return declared_ >= 0 && written_ < declared_ && !head_ && bodyAllowed_; }

  bool headerSent() const { return headerSent_; }
  // The connection cannot carry another request after this response.
  bool closeAfter() const { return closeAfter_ || err_ || shortBody(); }
  const Error& err() const { return err_; }

 private:
  // Appends the framing and connection fields and the blank line. final: the
  // handler has returned, so what is held is the whole body.
  void commitHeader(bool final) {
    using namespace std::string_view_literals;
    std::string& h = s_.headerText_;
    auto appendLength = [&h](int64_t n) {
      char digits[24];
      h.append("Content-Length: "sv);
      h.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
      h.append("\r\n"sv);
    };
    committed_ = true;
    size_t held = s_.heldBytes_;
    if (declared_ >= 0) {
      appendLength(declared_);
    } else if (!bodyAllowed_) {
      // no body, no framing
    } else if (final) {
      // A HEAD handler's writes are counted, not held: they give the length.
      int64_t size = head_ ? written_ : static_cast<int64_t>(held);
      if (!(head_ && size == 0)) {
        appendLength(size);
      }
    } else if (head_) {
      // no body follows
    } else if (http11_) {
      h.append("Transfer-Encoding: chunked\r\n"sv);
      chunked_ = true;
    } else {
      closeAfter_ = true;  // the end of the body is the end of the connection
    }
    bool keep = requestKeepAlive_ && !handlerClose_ && !closeAfter_ && tracker().KeepAlive() &&
                !s_.entry_->shutdownRequested && !largeUnreadBody();
    if (!keep) {
      h.append("Connection: close\r\n"sv);
      closeAfter_ = true;
    } else if (!http11_) {
      h.append("Connection: keep-alive\r\n"sv);
    }
    if (!hasDate_) {
      h.append("Date: "sv);
      h.append(httpDate());
      h.append("\r\n"sv);
    }
    h.append("\r\n"sv);
  }

  // A known request body too large to drain after the handler.
  bool largeUnreadBody() const {
    return !s_.bodyDone_ && s_.bodyKind_ == Session::BodyKind::kLength && s_.remaining_ > kMaxDrain;
  }

  // Keeps data for the next gathered write: shared bytes where they are
  // (joined to the piece before when they follow it), others copied.
  void hold(std::span<const char> data, bool shared) {
    auto& held = s_.held_;
    const char* p = data.data();
    if (!shared) {
      std::string& copied = s_.copied_;
      size_t at = copied.size();
      copied.append(data.data(), data.size());
      p = copied.data() + at;
    }
    if (!held.empty() && static_cast<const char*>(held.back().data()) + held.back().size() == p) {
      held.back() = asio::const_buffer(held.back().data(), held.back().size() + data.size());
    } else {
      held.emplace_back(p, data.size());
    }
    s_.heldBytes_ += data.size();
  }

  void dropHeld() {
    s_.held_.clear();
    s_.heldBytes_ = 0;
    s_.copied_.clear();
  }

  // One gathered write: [header] [chunk size] held bytes, then extra [CRLF]
  // [the last chunk, when last]. last: the handler has returned, so what is
  // held is the rest of the body.
  Task<Error> sendHeld(std::span<const char> extra, bool last) {
    if (!committed_) commitHeader(last);
    auto& out = s_.gather_;
    out.clear();
    if (!headerSent_) out.emplace_back(s_.headerText_.data(), s_.headerText_.size());
    size_t body = s_.heldBytes_ + extra.size();
    char sizeLine[kChunkSizeLineMax];
    if (chunked_ && body > 0) out.emplace_back(sizeLine, ChunkSizeLine(sizeLine, body));
    out.insert(out.end(), s_.held_.begin(), s_.held_.end());
    if (!extra.empty()) out.emplace_back(extra.data(), extra.size());
    if (chunked_ && body > 0) out.emplace_back("\r\n", 2);
    if (chunked_ && last) out.emplace_back(kLastChunk.data(), kLastChunk.size());
    if (out.empty()) co_return Error{};
    Error e = co_await send(out);
    dropHeld();
    co_return e;
  }

  Task<Error> send(std::span<const asio::const_buffer> bufs) {
    headerSent_ = true;
    Error e = co_await s_.conn_.Write(bufs);
    if (e) {
      err_ = e;
      // The connection is broken: whatever the handler waits for is moot.
      if (s_.cancelRequest_) s_.cancelRequest_();
    }
    co_return e;
  }

  ConnTracker& tracker() { return *s_.tracker_; }

  Session& s_;
  Header header_;
  bool head_;
  bool http11_;
  bool requestKeepAlive_;
  bool wroteHeader_ = false;
  bool committed_ = false;  // the header's framing fields are settled
  bool headerSent_ = false;
  bool bodyAllowed_ = true;
  bool hasDate_ = false;
  bool handlerClose_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  int status_ = 0;
  int64_t declared_ = -1;  // Content-Length set by the handler
  int64_t written_ = 0;    // body bytes accepted from the handler
  Error err_;
};

// ---- reading ----

// Reads more bytes into the buffer, compacting or growing it up to cap.
Task<Error> Session::fill(size_t cap, int64_t expect) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == buf_.size() && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= cap) co_return errBufferFull();
    buf_.resize(std::min(cap, buf_.size() * 2));
  }
  conn_.ExpectBytes(expect);
  auto r = co_await conn_.ReadSome(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!r) co_return r.error();
  end_ += *r;
  co_return Error{};
}

Result<size_t> Session::failBody(Error e) {
  if (IsEndOfStream(e)) e = errUnexpectedEOF();
  bodyErr_ = e;
  return std::unexpected(std::move(e));
}

Result<size_t> Session::failFraming(Error e) {
  framingBroken_ = true;
  return failBody(std::move(e));
}

void Session::bodyFinished() {
  bodyDone_ = true;
  if (handlerRunning_) startBackgroundRead();
}

Task<Result<size_t>> Session::readBody(std::span<char> buf) {
  if (bodyErr_) co_return std::unexpected(bodyErr_);
  if (bodyDone_) co_return std::unexpected(EndOfStream());
  if (buf.empty()) co_return 0;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!writer_ || !writer_->headerSent()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::array<asio::const_buffer, 1> b{asio::buffer(kContinue.data(), kContinue.size())};
      Error e = co_await conn_.Write(b);
      if (e) co_return failBody(std::move(e));
    }
  }
  if (bodyKind_ == BodyKind::kChunked) co_return co_await readChunked(buf);

  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), remaining_));
  size_t n = 0;
  if (buffered() == 0 && want >= buf_.size()) {
    // A large read goes straight into the caller's buffer.
    conn_.ExpectBytes(remaining_);
    auto r = co_await conn_.ReadSome(buf.first(want));
    if (!r) co_return failBody(r.error());
    n = *r;
  } else {
    if (buffered() == 0) {
      growForBody(static_cast<uint64_t>(remaining_));
      Error e = co_await fill(buf_.size(), remaining_);
      if (e) co_return failBody(std::move(e));
    }
    n = std::min(want, buffered());
    std::memcpy(buf.data(), buf_.data() + begin_, n);
    begin_ += n;
  }
  remaining_ -= static_cast<int64_t>(n);
  if (remaining_ == 0) bodyFinished();
  co_return n;
}

Task<Result<size_t>> Session::readChunked(std::span<char> buf) {
  for (;;) {
    if (chunked_.done()) {
      bodyFinished();
      co_return std::unexpected(EndOfStream());
    }
    uint64_t due = chunked_.DataDue();
    if (size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), due)); buffered() == 0 && want >= buf_.size()) {
      // A large chunk's data goes straight into the caller's buffer.
      conn_.ExpectBytes(static_cast<int64_t>(due));
      auto r = co_await conn_.ReadSome(buf.first(want));
      if (!r) co_return failBody(r.error());
      chunked_.TookData(*r);
      chunkedRead_ += *r;
      co_return *r;
    }
    auto step = chunked_.Decode(std::string_view(buf_.data() + begin_, buffered()), buf.size());
    if (!step) co_return failFraming(step.error());
    begin_ += step->used;
    if (size_t n = step->data.size(); n > 0) {
      std::memcpy(buf.data(), step->data.data(), n);
      chunkedRead_ += n;
      // The framing behind the data, when it is here already: the body may
      // be complete.
      auto after = chunked_.Decode(std::string_view(buf_.data() + begin_, buffered()), 0);
      if (!after) co_return failFraming(after.error());
      begin_ += after->used;
      if (chunked_.done()) bodyFinished();
      co_return n;
    }
    if (step->used > 0) continue;
    // A line of the framing is still incomplete, or none of the chunk's data
    // is here yet: a long chunk, or a body that brought many chunks already,
    // is read in large pieces, as a body by length.
    growForBody(std::max(due, chunkedRead_));
    Error e = co_await fill(std::max(headerCap(), buf_.size()), static_cast<int64_t>(due));
    if (e) co_return failBody(std::move(e));
  }
}

// Reads and drops the rest of the body, up to kMaxDrain; true when it ended.
Task<bool> Session::drainBody() {
  std::vector<char> sink(16 << 10);
  int64_t total = 0;
  while (!bodyDone_) {
    if (total > kMaxDrain) co_return false;
    auto r = co_await readBody(sink);
    if (!r) co_return IsEndOfStream(r.error());
    total += static_cast<int64_t>(*r);
  }
  co_return true;
}

// ---- the background read ----

void Session::startBackgroundRead() {
  // With bytes of the next request here already there is nothing to watch
  // for, and a read would wait for more that a pipelining client holds back.
  if (bgActive_ || !keepAliveExpected_ || conn_.Closed() || bgErr_ || buffered() > 0) return;
  // Room for what arrives; nothing else touches the buffer until the read ends.
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) return;  // a full buffer: the next request is here already
  bgActive_ = true;
  // The request has been read: its read deadline no longer applies. The
  // next one's is set when the handler ends.
  conn_.SetReadDeadline(kNever);
  auto wait = std::make_unique<BackgroundWait>();
  bgWait_ = wait.get();
  conn_.StartReadSome(std::span<char>(buf_.data() + end_, buf_.size() - end_),
                      [this, wait = std::move(wait)](Result<size_t> r) mutable {
                        backgroundReadDone(std::move(r));
                        // Resumes serveOne where it waits for this read. (Called
                        // in place: a moved any_completion_handler wraps itself.)
                        if (wait->waiter) std::move(*wait->waiter)();
                      });
}

void Session::backgroundReadDone(Result<size_t> r) {
  bgWait_ = nullptr;
  if (r) {
    end_ += *r;
  } else {
    bgErr_ = r.error();
    // The client went away (or the connection was closed): end the request.
    if (cancelRequest_) cancelRequest_();
  }
  bgActive_ = false;
}

// ---- answers of our own ----

Task<void> Session::reject(int status, std::string_view detail) {
  std::string code = std::to_string(status);
  std::string text = code + " " + std::string(StatusText(status));
  if (!detail.empty()) text += std::string(": ") + std::string(detail);
  std::string msg = "HTTP/1.1 " + code + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  conn_.SetWriteDeadline(deadlineAfter(options_.WriteTimeout));
  std::array<asio::const_buffer, 1> b{asio::buffer(msg)};
  Error e = co_await conn_.Write(b);
  if (e) {
    conn_.Close();
    co_return;
  }
  co_await conn_.Shutdown();
}

// ---- h2c upgrade ----

bool Session::wantsUpgrade(const Request& req) const {
  if (!options_.H2C || req.ProtoMinor != 1) return false;
  if (!hasToken(req.Headers, "Upgrade", "h2c")) return false;
  const auto* settings = req.Headers.Values("HTTP2-Settings");
  if (!settings || settings->size() != 1) return false;
  if (!hasToken(req.Headers, "Connection", "Upgrade") || !hasToken(req.Headers, "Connection", "HTTP2-Settings")) {
    return false;
  }
  // A request with a body is served over HTTP/1.1: it would have to be read
  // before the switch.
  return bodyKind_ == BodyKind::kNone || (bodyKind_ == BodyKind::kLength && remaining_ == 0);
}

Task<void> Session::upgrade(Request req) {
  static constexpr std::string_view kSwitch =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  std::array<asio::const_buffer, 1> b{asio::buffer(kSwitch.data(), kSwitch.size())};
  Error e = co_await conn_.Write(b);
  if (e) {
    conn_.Close();
    co_return;
  }
  UpgradeRequest up;
  up.http2Settings = req.Headers.Get("HTTP2-Settings");
  up.request = std::move(req);
  std::string preread(buf_.data() + begin_, buffered());
  begin_ = end_ = 0;
  entry_->phase = ConnEntry::Phase::kHttp2;
  conn_.SetReadDeadline(kNever);
  conn_.SetWriteDeadline(kNever);
  Http2ServerSettings settings;
  settings.ReadTimeout = options_.ReadTimeout;
  settings.WriteTimeout = options_.WriteTimeout;
  settings.IdleTimeout = options_.ReadTimeout;
  settings.MaxHeaderBytes = options_.MaxHeaderBytes;
  co_await ServeHttp2(entry_->conn(), options_.Handler, settings, std::move(preread), std::move(up), tracker_);
}

// ---- one request ----

Task<void> Session::Run() {
  for (;;) {
    bool more = co_await serveOne();
    if (!more) break;
  }
}

// Reads one request, runs the handler and finishes the response; false when
// the connection is done.
Task<bool> Session::serveOne() {
  conn_.SetReadDeadline(deadlineAfter(options_.ReadTimeout));
  if (bgErr_) {
    conn_.Close();
    co_return false;
  }
  // A client may send empty lines between requests.
  while (buffered() > 0 && (buf_[begin_] == '\r' || buf_[begin_] == '\n')) ++begin_;
  if (buffered() == 0) {
    if (entry_->shutdownRequested) {
      conn_.Close();
      co_return false;
    }
    entry_->phase = ConnEntry::Phase::kIdle;
  }

  parser_.emplace();
  auto& p = *parser_;
  p.header_limit(static_cast<uint32_t>(std::min<size_t>(options_.MaxHeaderBytes, std::numeric_limits<uint32_t>::max())));
  p.body_limit(boost::none);
  p.eager(false);
  bool gotSome = false;
  for (;;) {
    if (buffered() > 0) {
      entry_->phase = ConnEntry::Phase::kBusy;
      gotSome = true;
      boost::system::error_code ec;
      size_t used = put(p, buf_.data() + begin_, buffered(), ec);
      begin_ += used;
      if (!ec && p.is_header_done()) break;
      if (ec == bhttp::error::header_limit) {
        co_await reject(431);
        co_return false;
      }
      if (ec == bhttp::error::bad_version) {
        co_await reject(505, "unsupported protocol version");
        co_return false;
      }
      if (ec && ec != bhttp::error::need_more) {
        co_await reject(400);
        co_return false;
      }
      if (!ec && used > 0) continue;
    }
    Error e = co_await fill(headerCap());
    if (e) {
      if (e == errBufferFull()) {
        co_await reject(431);
      } else {
        // An idle client that leaves, or a request cut off or too slow: no answer.
        if (gotSome && e != ErrTimeout() && !IsEndOfStream(e)) {
          Log().Debug().Str("remote", conn_.RemoteAddr()).Err(e).Msg("http: reading request");
        }
        conn_.Close();
      }
      co_return false;
    }
  }
  entry_->phase = ConnEntry::Phase::kBusy;
  conn_.SetWriteDeadline(deadlineAfter(options_.WriteTimeout));

  auto& msg = p.get();
  Request req;
  req.Method = std::string(msg.method_string());
  req.RequestURI = std::string(msg.target());
  req.ProtoMajor = 1;
  req.ProtoMinor = msg.version() == 10 ? 0 : 1;
  req.Proto = req.ProtoMinor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  req.RemoteAddr = conn_.RemoteAddr();
  req.TLS = conn_.IsTLS();
  int hosts = 0;
  for (const auto& field : msg) {
    std::string_view name = field.name_string();
    if (iequals(name, "Host")) {
      ++hosts;
      req.Host = std::string(field.value());
      continue;
    }
    req.Headers.Add(name, std::string(field.value()));
  }
  if (hosts > 1 || (hosts == 0 && req.ProtoMinor == 1)) {
    co_await reject(400, hosts > 1 ? "too many Host headers" : "missing required Host header");
    co_return false;
  }

  std::string_view target = req.RequestURI;
  if (target == "*") {
    req.Url.Path = "*";
  } else {
    if (target.starts_with("http://") || target.starts_with("https://")) {
      // absolute-form: the authority stands in for Host
      std::string_view rest = target.substr(target.find("//") + 2);
      size_t slash = rest.find_first_of("/?");
      if (req.Host.empty()) req.Host = std::string(rest.substr(0, slash));
      target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    std::string absolutePath;
    if (target.starts_with('?')) {
      absolutePath = "/" + std::string(target);
      target = absolutePath;
    }
    auto url = ParseRequestTarget(target);
    if (!url) {
      co_await reject(400, url.error().message());
      co_return false;
    }
    req.Url = std::move(*url);
  }

  if (int status = framingRefusal(req.Headers, req.ProtoMinor == 0)) {
    co_await reject(status, status == 501 ? "unsupported transfer encoding" : "invalid message framing");
    co_return false;
  }

  // A length past what a signed 64-bit count holds cannot be honoured (and
  // would read as negative).
  if (auto len = p.content_length(); len && *len > static_cast<uint64_t>(INT64_MAX)) {
    co_await reject(400, "invalid message framing");
    co_return false;
  }

  bodyErr_ = {};
  framingBroken_ = false;
  expectContinue_ = continueSent_ = false;
  if (p.chunked()) {
    bodyKind_ = BodyKind::kChunked;
    bodyDone_ = false;
    remaining_ = 0;
    chunked_ = ChunkedDecoder(options_.MaxHeaderBytes);
    chunkedRead_ = 0;
    req.ContentLength = -1;
  } else if (auto len = p.content_length()) {
    bodyKind_ = BodyKind::kLength;
    remaining_ = static_cast<int64_t>(*len);
    bodyDone_ = remaining_ == 0;
    req.ContentLength = remaining_;
  } else {
    bodyKind_ = BodyKind::kNone;
    remaining_ = 0;
    bodyDone_ = true;
  }

  if (const auto* expect = req.Headers.Values("Expect")) {
    if (req.ProtoMinor == 1 && expect->size() == 1 && iequals(trim(expect->front()), "100-continue")) {
      expectContinue_ = !bodyDone_;
    } else {
      co_await reject(417);
      co_return false;
    }
  }

  if (wantsUpgrade(req)) {
    co_await upgrade(std::move(req));
    co_return false;
  }

  if (!body_ || body_.use_count() > 1) {
    // The last one is still held by someone: leave it detached, take a new one.
    body_ = std::make_shared<Http1Body>(this);
  }
  body_->Attach(this);
  req.RequestBody = body_;
  auto [reqCtx, cancelReq] = WithCancel(entry_->ctx());
  req.Ctx = reqCtx;
  cancelRequest_ = cancelReq;

  bool requestKeepAlive = p.keep_alive();
  keepAliveExpected_ = requestKeepAlive && tracker_->KeepAlive() && !entry_->shutdownRequested;
  Writer w(*this, req.Method == "HEAD", req.ProtoMinor == 1, requestKeepAlive);
  writer_ = &w;

  bool failed = false;
  handlerRunning_ = true;
  if (bodyDone_) startBackgroundRead();
  try {
    co_await options_.Handler(w, req);
  } catch (const std::exception& e) {
    Log().Error().Str("remote", req.RemoteAddr).Str("url", req.RequestURI).Msgf("http: panic serving {}: {}",
                                                                                req.RemoteAddr, e.what());
    failed = true;
  } catch (...) {
    Log().Error().Str("remote", req.RemoteAddr).Str("url", req.RequestURI).Msgf("http: panic serving {}",
                                                                                req.RemoteAddr);
    failed = true;
  }
  handlerRunning_ = false;

  bool keep = !failed;
  bool refused = false;
  if (framingBroken_) {
    keep = false;
    if (!failed && !w.headerSent()) {
      co_await reject(400, bodyErr_.message());
      refused = true;
    }
  } else if (!failed) {
    Error e = co_await w.Finish();
    keep = !e && !w.closeAfter();
  }
  writer_ = nullptr;
  body_->Detach();
  cancelRequest_ = nullptr;
  keep = keep && tracker_->KeepAlive() && !entry_->shutdownRequested;

  if (keep && !bodyDone_) {
    // The handler left part of the body unread. Without our 100 Continue the
    // client may never send it; otherwise a short rest is read and dropped.
    keep = !bodyErr_ && !(expectContinue_ && !continueSent_);
    if (keep) {
      bool drained = co_await drainBody();
      keep = drained;
    }
  }
  keep = keep && !bodyErr_;

  if (bgActive_) {
    if (keep) {
      // The read in flight is now the wait for the next request.
      conn_.SetReadDeadline(deadlineAfter(options_.ReadTimeout));
      if (buffered() == 0) entry_->phase = ConnEntry::Phase::kIdle;
    } else {
      conn_.Close();
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { bgWait_->waiter.emplace(std::move(handler)); }, asio::use_awaitable);
  }
  cancelReq();
  parser_.reset();
  // The body's buffer goes back once what it holds fits the usual one.
  if (buf_.size() > kReadBufferSize && buffered() <= kReadBufferSize && !bgActive_) {
    std::memmove(buf_.data(), buf_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
    buf_.resize(kReadBufferSize);
    buf_.shrink_to_fit();
  }

  if (!keep) {
    if (refused) {
      // reject closed the connection already
    } else if (failed || w.err() || conn_.Closed()) {
      conn_.Close();
    } else {
      co_await conn_.Shutdown();
    }
    co_return false;
  }
  co_return true;
}

}  // namespace

Task<void> ServeHttp1(std::shared_ptr<ConnEntry> entry, const ServerOptions& options,
                      std::shared_ptr<ConnTracker> tracker, std::string preread) {
  Session session(std::move(entry), options, std::move(tracker), std::move(preread));
  co_await session.Run();
}

}  // namespace platform::http::detail
