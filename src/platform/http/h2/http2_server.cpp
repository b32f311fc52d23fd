// The server side of HTTP/2 on nghttp2.
//
// A Session owns one nghttp2_session and lives on the connection's strand
// together with its streams' handlers. Three places touch the wire: the read
// loop (nghttp2_session_mem_recv), the write loop (the only caller of
// nghttp2_session_mem_send and conn->Write) and nothing else: callbacks,
// handlers and timers change state and wake the write loop.
//
// Response bodies are not copied: a handler's Write parks its buffer on the
// stream, the data provider hands nghttp2 lengths only (NO_COPY), and the
// send_data callback puts the 9-byte frame header and a pointer into that
// buffer into the gather list that the write loop writes in one go. The Write
// completes once the socket took those bytes.
//
// Request bodies are flow-controlled by what the handler reads: automatic
// WINDOW_UPDATEs are off and bytes are handed back with
// nghttp2_session_consume as the handler takes them, so a stream buffers at
// most its window.

#include "platform/http/h2/http2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/io.hpp"
#include "platform/base/shared_bytes.hpp"
#include "platform/context/loop.hpp"
#include "platform/context/waker.hpp"
#include "platform/http/h2/http2_common.hpp"
#include "platform/http/h2/http2_io.hpp"
#include "platform/text/log.hpp"

namespace platform::http::detail {

namespace {

namespace asio = boost::asio;

constexpr SteadyTime kNever = SteadyTime::max();

// Bytes read from the connection per mem_recv.
constexpr size_t kReadBuffer = 128 << 10;
// Shared bytes a stream holds unwritten before its Write waits (until one
// batch of them is written, or half of a smaller hold): several batches, so
// that the write loop goes on without waiting for the handler, and a handler
// that keeps its stream full is woken once per batch written. Not less
// often: the handler sees the end of its run only between writes, and a
// slow stream takes long to write much of its hold. (Past kMaxWriteBatch in
// the batch, send_data defers further DATA frames with
// NGHTTP2_ERR_WOULDBLOCK.)
constexpr size_t kStreamHold = 8 * kMaxWriteBatch;
// Writes up to kCopyLimit of other bytes, and shared ones below kCopyShared,
// are copied into the stream's own blocks of kCopyBlock, where the next small
// write joins them: held by reference, a million one-byte writes would be a
// million pieces (and as many gather entries) for one megabyte.
constexpr size_t kCopyLimit = 16 << 10;
constexpr size_t kCopyShared = 1 << 10;
constexpr size_t kCopyBlock = 64 << 10;
// Copies are the stream's memory: a small write waits once this much is
// unwritten.
constexpr size_t kCopyHold = 4 * kCopyBlock;
// How long a connection that said GOAWAY waits for the peer to hang up.
constexpr Duration kLinger = kSecond;
// How long a graceful shutdown waits for the PING that follows its notice
// before it fixes the last stream id anyway.
constexpr Duration kShutdownNoticeWait = kSecond;
constexpr std::array<uint8_t, 8> kShutdownPing = {'s', 'h', 'u', 't', 'd', 'o', 'w', 'n'};
// Streams that end before their answer is complete (reset by the peer, or by
// us for its faults): a burst of this many, then this many a second. Past
// it the peer is sent away (GOAWAY ENHANCE_YOUR_CALM): opening streams and
// cancelling them at once costs it nothing and us a request each.
constexpr uint32_t kResetBurst = 1000;
constexpr uint32_t kResetsPerSecond = 100;
// PING and SETTINGS frames, each of which we must answer: a burst of this
// many, then this many a second. A peer that sends them without end (and
// perhaps never reads the answers) is sent away while the answers and the
// GOAWAY still fit in the socket's buffers.
constexpr uint32_t kControlBurst = 1000;
constexpr uint32_t kControlsPerSecond = 100;
// Header blocks refused for passing the header list limit; the one past
// this ends the connection.
constexpr int kMaxRefusedHeaderBlocks = 4;
// A connection sent away for misbehaving gets this long to write what is
// queued (its GOAWAY last) before it is closed regardless.
constexpr Duration kGoawayDrain = 5 * kSecond;
// What it may still send us meanwhile, read and dropped so that the close
// does not reset the connection under the GOAWAY; past it reading stops (a
// flood is not read, or decrypted, at line rate for the linger's length).
constexpr size_t kGoawayDrainBytes = 1 << 20;
// A stream whose answer is complete while its request is still coming stays
// (half-closed on our side): what the client still sends on it is judged
// like on any open stream, and dropped. Once this much of a body that no
// handler reads has come, the client is asked to stop sending it
// (RST_STREAM NO_ERROR); less does not pay for cutting the request short.
constexpr size_t kUnreadBodyLimit = 64 << 10;
// Runs of client stream ids that HEADERS frames used, kept to tell a stream
// opened out of order from a late frame on one of ours; past this many runs
// the oldest is forgotten.
constexpr size_t kStreamIdRuns = 64;

SteadyTime now() { return std::chrono::steady_clock::now(); }

// A token bucket: up to burst at once, refilled at perSecond.
class RateLimit {
 public:
  RateLimit(uint32_t burst, uint32_t perSecond) : burst_(burst), perSecond_(perSecond), tokens_(burst) {}
  // Takes one token; false when none is left.
  bool Take() {
    SteadyTime t = now();
    if (tokens_ < burst_) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - last_).count();
      uint64_t refill = static_cast<uint64_t>(ms) * perSecond_ / 1000;
      if (refill > 0) {
        tokens_ = static_cast<uint32_t>(std::min<uint64_t>(burst_, tokens_ + refill));
        last_ = t;
      }
    } else {
      last_ = t;
    }
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
  }

 private:
  uint32_t burst_;
  uint32_t perSecond_;
  uint32_t tokens_;
  SteadyTime last_ = now();
};

Error libError(int code) { return Error(std::error_code(code, Http2Category())); }

Error resetError(uint32_t code) {
  return Error(std::error_code(static_cast<int>(code), Http2Category()),
               std::string("http2: stream reset by peer: ") + nghttp2_http2_strerror(code));
}

const Error& errConnClosed() {
  static const Error e("http2: connection closed");
  return e;
}


// base64url without padding (a trailing '=' is tolerated).
std::optional<std::string> decodeBase64Url(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

class Session;
class Stream;

// The write loop; a payload's tag is the stream it is from.
using Writer = FrameWriter<std::shared_ptr<Stream>>;
using Batch = Writer::Batch;

// One request and its response. Owned by the session's stream table while
// nghttp2 knows the stream, and by its handler task while that runs.
class Stream final : public ResponseWriter, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Session> session, int32_t id);

  // ResponseWriter.
  Header& Headers() override { return respHeaders_; }
  void WriteHeader(int status) override;
  Task<Result<size_t>> Write(std::span<const char> data) override;
  Task<Error> Flush() override;

  Task<Result<size_t>> ReadBody(std::span<char> buf);

  // Request side, from the session's callbacks.
  // A field of the request's header block, or of its trailers (counted
  // against the same limit, not kept).
  int OnHeader(std::string_view name, std::string_view value, bool trailer);
  // The fields passed the header list limit: the stream is to be refused.
  bool headersTooLarge() const { return tooLarge_; }
  // Fills the request from the received header block; false when it is not
  // one we can serve.
  bool Prepare();
  // Takes the HTTP/1.1 request that was upgraded; it has no body.
  void Adopt(Request&& in);
  void OnData(const uint8_t* data, size_t len);
  void OnBodyEnd();
  // Response side.
  ssize_t Produce(size_t length, uint32_t* flags);
  void OnEndSent();
  void OnClose(uint32_t code);
  void OnConnectionGone(const Error& e);
  // The handler returned (failed: it threw).
  void Finish(bool failed);
  // Bytes of ours that were in a write that finished.
  void Written(size_t n, bool ok, const Error& err);
  void StartDeadlines(Duration readTimeout, Duration writeTimeout);

  int32_t id() const { return id_; }
  Request& request() { return req_; }
  bool closed() const { return closed_; }
  // Refused before its handler started: what its body brings goes straight
  // back to the connection window.
  void Refuse() {
    refused_ = true;
    discardBody();
  }
  void MarkDispatched() { dispatched_ = true; }
  // The whole answer went out (END_STREAM sent).
  bool answered() const { return endSent_; }

  // Takes the next length bytes of the body for a DATA frame's payload.
  void FrameInto(size_t length, Batch& batch);
  int64_t sent_ = 0;  // body bytes framed so far
  bool endQueued_ = false;

 private:
  void submitResponse();
  void fail(const Error& e);
  void rst(uint32_t code);
  // Drops what the stream holds of the body; how much.
  size_t discardBody();
  // The answer is complete and no handler reads the rest of the body: a
  // client that still sends much of it is asked to stop.
  void stopUnreadBody();
  void armDeadline();
  void onDeadline();
  // Whether the Write that waits may return.
  bool writeSettled() const {
    if (writeTarget_ < 0) return true;
    // Bytes that nghttp2 still frames (or that are in a write) point into
    // the caller's buffer: not even an error releases it before they left.
    if (err_) return inflight_ == 0 && framing_ == 0;
    return written_ >= writeTarget_;
  }

  std::shared_ptr<Session> sess_;
  int32_t id_;
  Request req_;
  CancelFunc cancel_;
  std::string method_, path_, authority_;
  size_t headerBytes_ = 0;
  bool tooLarge_ = false;

  // Request body: bytes received and not read yet, and a read waiting.
  PendingBytes rbuf_;
  std::span<char> readDst_;
  size_t readGot_ = 0;
  bool readWaiting_ = false;
  bool bodyDone_ = false;
  Waker readWake_;

  Header respHeaders_;
  int status_ = 0;
  bool submitted_ = false;  // HEADERS handed to nghttp2
  bool hasBody_ = false;    // with a data provider
  bool dropBody_ = false;   // HEAD: the handler's body bytes go nowhere
  int64_t declared_ = -1;   // Content-Length of the response
  bool deferred_ = false;   // the data provider waits for a Write
  bool endSent_ = false;    // END_STREAM went out
  // The body written and not yet framed, oldest first from queueHead_:
  // shared bytes by reference (their Write returned at once) and the
  // caller's buffer of the Write that waits.
  std::vector<std::span<const char>> queue_;
  size_t queueHead_ = 0;
  // Blocks that small writes were copied into, oldest first; one goes once
  // every byte in it was written.
  struct CopyBlock {
    std::unique_ptr<char[]> data;
    size_t used = 0;
    int64_t end = 0;  // accepted_ after its last byte
  };
  std::deque<CopyBlock> copies_;
  // Copies data into the newest block (or a new one) and queues it, joined
  // to the piece before when that ends where the copy starts.
  void queueCopy(std::span<const char> data);
  int64_t accepted_ = 0;     // body bytes taken from the handler so far
  int64_t written_ = 0;      // body bytes whose write finished
  size_t inflight_ = 0;      // bytes framed into a write that has not finished
  size_t framing_ = 0;       // bytes nghttp2 has sized for a frame and not yet taken
  int64_t writeTarget_ = -1; // the waiting Write returns once written_ reaches it; -1: none waits
  Waker writeWake_;

  bool handlerDone_ = false;
  size_t unread_ = 0;        // body bytes dropped since the handler returned
  bool dispatched_ = false;  // its handler was started
  bool refused_ = false;
  bool rstSent_ = false;
  bool closed_ = false;
  Error err_;

  asio::steady_timer deadline_;
  SteadyTime readDeadline_ = kNever;
  SteadyTime writeDeadline_ = kNever;
};

class StreamBody final : public Body {
 public:
  explicit StreamBody(std::weak_ptr<Stream> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(std::span<char> buf) override {
    auto s = s_.lock();
    if (!s) co_return Fail(ErrStreamClosed());
    co_return co_await s->ReadBody(buf);
  }

 private:
  std::weak_ptr<Stream> s_;
};

class Handle final : public ConnHandle {
 public:
  Handle(Executor ex, std::weak_ptr<Session> s) : ex_(std::move(ex)), s_(std::move(s)) {}
  void BeginShutdown() override;
  void ForceClose() override;

 private:
  Executor ex_;
  std::weak_ptr<Session> s_;
};

class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Conn> conn, Handler handler, Http2ServerSettings cfg, std::shared_ptr<ConnTracker> tracker)
      : conn_(std::move(conn)),
        ex_(conn_->executor()),
        handler_(std::move(handler)),
        cfg_(cfg),
        tracker_(std::move(tracker)),
        remote_(conn_->RemoteAddr()),
        tls_(conn_->IsTLS()),
        writer_(ex_),
        mainWake_(ex_),
        idleTimer_(ex_),
        shutdownTimer_(ex_) {}

  ~Session() {
    if (ng_) nghttp2_session_del(ng_);
  }

  Task<void> Run(std::string preread, std::optional<UpgradeRequest> upgrade);

  void BeginShutdown();
  void ForceClose();

  // For streams.
  bool alive() const { return ng_ != nullptr && !closed_; }
  nghttp2_session* ng() const { return ng_; }
  const Executor& executor() const { return ex_; }
  const std::string& remote() const { return remote_; }
  bool tls() const { return tls_; }
  size_t maxHeaderBytes() const { return cfg_.MaxHeaderBytes; }
  // A header block ran far past the header list limit: ends the connection
  // and returns what stops decoding at once.
  int stopHeaderBomb();
  void consume(int32_t id, size_t n) {
    if (!alive() || n == 0) return;
    nghttp2_session_consume(ng_, id, n);
    signalWrite();
  }
  void resume(int32_t id, bool& deferred) {
    if (!alive()) return;
    if (deferred) {
      deferred = false;
      nghttp2_session_resume_data(ng_, id);
    }
    signalWrite();
  }
  // Wakes the write loop when nghttp2 has something to send or the session
  // may be over.
  void signalWrite() { writer_.Signal(ng_); }
  std::string_view date();

  // nghttp2 callbacks.
  int onBeginFrame(const nghttp2_frame_hd& hd);
  int onBeginHeaders(const nghttp2_frame* frame);
  int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame* frame);
  int onDataChunk(int32_t id, const uint8_t* data, size_t len);
  int onStreamClose(int32_t id, uint32_t code);
  int onFrameSend(const nghttp2_frame* frame);
  int onFrameNotSend(const nghttp2_frame* frame, int code);
  int sendData(nghttp2_frame* frame, const uint8_t* hd, size_t length, nghttp2_data_source* source);
  void onLibraryError(int code, std::string_view msg) {
    Log().Debug().Str("remote", remote_).Int("code", code).Msgf("http2: {}", msg);
  }

  // The write loop's role.
  bool WriterStopped() const { return closed_; }
  void BeforeCollect() {}
  void CollectFailed(int rv) { closeNow(libError(rv)); }
  bool NothingToSend() const {
    return peerClosed_ || (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_));
  }
  void BeforeWrite();
  void PayloadWritten(const std::shared_ptr<Stream>& s, size_t n);
  bool AfterWrite(size_t n) {
    deadlineOwed_ = n >= deadlineOwed_ || writer_.batch().empty() ? 0 : deadlineOwed_ - n;
    return peerClosed_;
  }
  void WriteFailed(const Error& err);

  // The read loop's role.
  bool ReadStopped() const { return closed_; }
  void ReadFailed(const Error& err);
  bool Dropping() const { return closed_ || writerDone_ || recvFailed_; }
  void DroppedEnough() {}
  Task<void> Feed(std::span<const char> in) {
    feed(in.data(), in.size());
    co_return;
  }
  // A read can finish without waiting (TLS holds decrypted bytes, the
  // socket has more): the writer, the handlers just started and the other
  // connections of this thread get their turn before the next one. Without
  // it a peer that keeps sending owns the thread, and what it asks for piles
  // up unanswered.
  bool YieldAfterFeed() const { return true; }

 private:
  Error setUp(std::optional<UpgradeRequest>& upgrade);
  Task<void> readLoop();
  Task<void> writeLoop();
  static Task<void> runHandler(std::shared_ptr<Session> self, std::shared_ptr<Stream> s);
  void feed(const char* data, size_t n);
  void dispatchPending();
  void wakeWriter() { writer_.Wake(); }
  void closeNow(const Error& e);
  // Ends the connection for the peer's fault: GOAWAY with code after what is
  // queued, nothing more read, and a bounded time to write it.
  void sendAway(uint32_t code);
  void handlerEnded();
  void armIdle();
  void onIdle();
  void finalGoaway();

  std::shared_ptr<Conn> conn_;
  Executor ex_;
  Handler handler_;
  Http2ServerSettings cfg_;
  std::shared_ptr<ConnTracker> tracker_;
  std::shared_ptr<Handle> handle_;
  nghttp2_session* ng_ = nullptr;
  std::string remote_;
  bool tls_;

  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> toDispatch_;
  std::shared_ptr<Stream> upgraded_;  // stream 1 of an upgrade, until the client's preface
  int handlers_ = 0;
  bool anyStream_ = false;
  bool keepAlive_ = true;

  Writer writer_;
  Waker mainWake_;
  bool writerDone_ = false;
  bool readerDone_ = false;
  bool closed_ = false;      // closed by us or failed: no more I/O
  bool peerClosed_ = false;  // the peer hung up (EOF)
  bool recvFailed_ = false;  // nghttp2 refused the input: nothing more is fed
  Error connErr_;
  SteadyTime drainBy_ = kNever;  // sent away: the last write's deadline
  size_t deadlineOwed_ = 0;      // bytes to write before the write deadline is renewed

  // Client stream ids that HEADERS frames used, as runs of consecutive odd
  // ids, oldest first; ids up to forgottenIds_ are no longer known.
  struct IdRun {
    int32_t first, last;
  };
  std::vector<IdRun> usedIds_;
  int32_t forgottenIds_ = 0;
  void useStreamId(int32_t id);

  RateLimit resets_{kResetBurst, kResetsPerSecond};
  RateLimit controls_{kControlBurst, kControlsPerSecond};
  int refusedBlocks_ = 0;

  asio::steady_timer idleTimer_;
  SteadyTime idleSince_{};
  bool shuttingDown_ = false;
  bool goawayFinal_ = false;
  asio::steady_timer shutdownTimer_;

  std::time_t dateSecond_ = 0;
  char dateText_[40] = {};
};

// ---------------------------------------------------------------------------
// nghttp2 callbacks: user_data is the Session.

// The shared table, and every frame's header as it arrives.
nghttp2_session_callbacks* sessionCallbacks() {
  static nghttp2_session_callbacks* table = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    SetSessionCallbacks<Session>(c);
    nghttp2_session_callbacks_set_on_begin_frame_callback(
        c, [](nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
          return static_cast<Session*>(user)->onBeginFrame(*hd);
        });
    return c;
  }();
  return table;
}


ssize_t cbDataRead(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags, nghttp2_data_source* source,
                   void*) {
  return static_cast<Stream*>(source->ptr)->Produce(length, flags);
}

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<Session> session, int32_t id)
    : sess_(std::move(session)),
      id_(id),
      readWake_(sess_->executor()),
      writeWake_(sess_->executor()),
      deadline_(sess_->executor()) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  req_.Ctx = ctx;
  cancel_ = std::move(cancel);
  req_.Proto = "HTTP/2.0";
  req_.ProtoMajor = 2;
  req_.ProtoMinor = 0;
  req_.RemoteAddr = sess_->remote();
  req_.TLS = sess_->tls();
}

int Stream::OnHeader(std::string_view name, std::string_view value, bool trailer) {
  headerBytes_ += name.size() + value.size() + 32;
  if (headerBytes_ > sess_->maxHeaderBytes()) {
    tooLarge_ = true;
    // Past the limit nothing is kept, but the block is decoded to its end
    // (the compression state needs it) and the stream refused then; a block
    // that runs far past it is a bomb (one-byte references to a large table
    // entry), and decoding it to its end could take without limit.
    return headerBytes_ > 2 * sess_->maxHeaderBytes() ? sess_->stopHeaderBomb() : 0;
  }
  if (trailer) return 0;
  if (!name.empty() && name[0] == ':') {
    if (name == ":method") method_ = value;
    else if (name == ":path") path_ = value;
    else if (name == ":authority") authority_ = value;
    return 0;
  }
  req_.Headers.Add(name, std::string(value));
  return 0;
}

bool Stream::Prepare() {
  if (method_.empty() || path_.empty()) return false;
  req_.Method = method_;
  req_.RequestURI = path_;
  if (path_ == "*" && method_ == "OPTIONS") {
    req_.Url.Path = "*";
  } else {
    auto url = ParseRequestTarget(path_);
    if (!url) return false;
    req_.Url = std::move(*url);
  }
  req_.Host = authority_.empty() ? req_.Headers.Get("Host") : authority_;
  // Cookie may come as several fields in HTTP/2; handlers expect one.
  if (auto* cookies = req_.Headers.Values("Cookie"); cookies && cookies->size() > 1) {
    std::string joined;
    for (const auto& c : *cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    req_.Headers.Set("Cookie", std::move(joined));
  }
  if (bodyDone_) {
    req_.ContentLength = 0;
  } else {
    req_.ContentLength = req_.Headers.Has("Content-Length") ? ParseLength(req_.Headers.Get("Content-Length")) : -1;
  }
  req_.RequestBody = std::make_shared<StreamBody>(weak_from_this());
  dropBody_ = method_ == "HEAD";
  return true;
}

void Stream::Adopt(Request&& in) {
  req_.Method = std::move(in.Method);
  req_.RequestURI = std::move(in.RequestURI);
  req_.Url = std::move(in.Url);
  if (req_.Url.Path.empty() && !req_.RequestURI.empty()) {
    if (auto url = ParseRequestTarget(req_.RequestURI)) req_.Url = std::move(*url);
  }
  req_.Headers = std::move(in.Headers);
  for (auto name : {"Connection", "Upgrade", "Http2-Settings"}) req_.Headers.Del(name);
  req_.Host = in.Host.empty() ? req_.Headers.Get("Host") : std::move(in.Host);
  req_.ContentLength = 0;
  req_.RequestBody = std::make_shared<StreamBody>(weak_from_this());
  dropBody_ = req_.Method == "HEAD";
  OnBodyEnd();
}

void Stream::StartDeadlines(Duration readTimeout, Duration writeTimeout) {
  SteadyTime t = now();
  if (readTimeout > Duration::zero()) readDeadline_ = AddSaturating(t, readTimeout);
  if (writeTimeout > Duration::zero()) writeDeadline_ = AddSaturating(t, writeTimeout);
  armDeadline();
}

void Stream::armDeadline() {
  SteadyTime next = kNever;
  if (!bodyDone_) next = std::min(next, readDeadline_);
  if (!endSent_) next = std::min(next, writeDeadline_);
  if (next == kNever || closed_) return;
  deadline_.expires_at(next);
  deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->onDeadline();
  });
}

void Stream::onDeadline() {
  if (closed_ || err_) return;
  SteadyTime t = now();
  if ((!bodyDone_ && t >= readDeadline_) || (!endSent_ && t >= writeDeadline_)) {
    fail(ErrTimeout());
    // A complete answer stands: the client only stops sending.
    rst(endSent_ ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    return;
  }
  armDeadline();
}

void Stream::OnData(const uint8_t* data, size_t len) {
  if (handlerDone_ || closed_ || refused_) {
    sess_->consume(id_, len);
    if (handlerDone_) {
      unread_ += len;
      stopUnreadBody();
    }
    return;
  }
  const char* p = reinterpret_cast<const char*>(data);
  // A read that waits takes the bytes straight away; the rest waits here,
  // bounded by the stream window since nothing is consumed before it is read.
  if (readWaiting_ && rbuf_.empty() && readGot_ < readDst_.size()) {
    size_t n = std::min(len, readDst_.size() - readGot_);
    std::memcpy(readDst_.data() + readGot_, p, n);
    readGot_ += n;
    p += n;
    len -= n;
    readWake_.Wake();
  }
  if (len == 0) return;
  rbuf_.Append(p, len);
}

void Stream::OnBodyEnd() {
  bodyDone_ = true;
  readWake_.Wake();
}

Task<Result<size_t>> Stream::ReadBody(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    if (size_t n = rbuf_.Take(buf)) {
      sess_->consume(id_, n);
      co_return n;
    }
    if (bodyDone_) co_return Fail(EndOfStream());
    if (err_) co_return Fail(err_);
    readDst_ = buf;
    readGot_ = 0;
    readWaiting_ = true;
    co_await readWake_.Wait();
    readWaiting_ = false;
    size_t got = std::exchange(readGot_, 0);
    readDst_ = {};
    if (got > 0) {
      sess_->consume(id_, got);
      co_return got;
    }
  }
}

size_t Stream::discardBody() {
  size_t n = rbuf_.size();
  rbuf_.Clear();
  sess_->consume(id_, n);
  return n;
}

void Stream::stopUnreadBody() {
  if (handlerDone_ && endSent_ && !bodyDone_ && !closed_ && unread_ >= kUnreadBodyLimit) rst(NGHTTP2_NO_ERROR);
}

void Stream::WriteHeader(int status) {
  if (submitted_ || handlerDone_) return;
  // Informational answers are not offered: the final status follows.
  if (status >= 100 && status < 200) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  submitResponse();
}

void Stream::submitResponse() {
  submitted_ = true;
  bool bodyAllowed = status_ != 204 && status_ != 304;
  std::string cl = respHeaders_.Get("Content-Length");
  declared_ = cl.empty() ? -1 : ParseLength(cl);
  bool addZeroLength = false;
  if (handlerDone_) {
    // Nothing was written: an empty body, said so unless the handler
    // declared a length it did not write.
    if (declared_ > 0 && bodyAllowed && !dropBody_) {
      rst(NGHTTP2_INTERNAL_ERROR);
      return;
    }
    addZeroLength = declared_ < 0 && bodyAllowed && !dropBody_;
    hasBody_ = false;
  } else {
    hasBody_ = bodyAllowed && !dropBody_ && declared_ != 0;
  }
  if (!sess_->alive() || closed_ || err_) return;

  std::array<char, 4> statusText{};
  std::to_chars(statusText.data(), statusText.data() + 3, status_);
  const auto& fields = respHeaders_.Fields();
  std::vector<std::string> names;
  names.reserve(fields.size());  // no reallocation: nva points into these
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 3);
  nva.push_back(MakeNv(":status", std::string_view(statusText.data(), 3)));
  for (const auto& [name, values] : fields) {
    if (HopByHop(name)) continue;
    const std::string& n = names.emplace_back(LowerName(name));
    for (const auto& v : values) nva.push_back(MakeNv(n, v));
  }
  if (!respHeaders_.Has("Date")) nva.push_back(MakeNv("date", sess_->date()));
  if (addZeroLength) nva.push_back(MakeNv("content-length", "0"));

  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = cbDataRead;
  int rv = nghttp2_submit_response(sess_->ng(), id_, nva.data(), nva.size(), hasBody_ ? &provider : nullptr);
  if (rv != 0) {
    fail(libError(rv));
    rst(NGHTTP2_INTERNAL_ERROR);
    return;
  }
  if (!hasBody_) endQueued_ = true;
  sess_->signalWrite();
}

Task<Result<size_t>> Stream::Write(std::span<const char> data) {
  if (!submitted_) WriteHeader(200);
  if (err_) co_return Fail(err_);
  if (dropBody_) co_return data.size();
  if (!hasBody_) co_return Fail(declared_ == 0 ? ErrContentLength() : ErrBodyNotAllowed());
  if (endQueued_) co_return Fail(closed_ ? ErrStreamClosed() : ErrContentLength());
  if (data.empty()) co_return 0;
  if (declared_ >= 0 && accepted_ + static_cast<int64_t>(data.size()) > declared_) co_return Fail(ErrContentLength());

  // Shared bytes are held by reference and small writes are copied: the
  // Write returns at once unless the stream already holds more than its
  // hold (kStreamHold, or kCopyHold for copies) unwritten, and then once a
  // batch (or half a smaller hold) is written. Other bytes are the caller's,
  // and it waits until they left.
  bool shared = FindSharedRegion(data.data(), data.size()) != nullptr;
  bool copy = data.size() <= kCopyLimit && (!shared || data.size() < kCopyShared);
  if (copy) {
    queueCopy(data);
  } else {
    queue_.push_back(data);
  }
  accepted_ += static_cast<int64_t>(data.size());
  sess_->resume(id_, deferred_);
  if (shared || copy) {
    auto hold = static_cast<int64_t>(copy ? kCopyHold : kStreamHold);
    auto step = std::min(hold / 2, static_cast<int64_t>(kMaxWriteBatch));
    writeTarget_ = accepted_ - written_ > hold ? accepted_ - (hold - step) : -1;
  } else {
    writeTarget_ = accepted_;
  }
  while (!writeSettled()) co_await writeWake_.Wait();
  writeTarget_ = -1;
  if (err_) {
    // Whatever is still queued may be the caller's, and it gets its buffer
    // back now: nothing more is framed from the queue.
    queue_.clear();
    queueHead_ = 0;
    co_return Fail(err_);
  }
  co_return data.size();
}

Task<Error> Stream::Flush() {
  if (!submitted_) WriteHeader(200);
  sess_->signalWrite();
  co_return err_;
}

ssize_t Stream::Produce(size_t length, uint32_t* flags) {
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  size_t avail = static_cast<size_t>(accepted_ - sent_) - framing_;
  if (err_ || (avail == 0 && !handlerDone_)) {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  if (avail == 0) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  size_t n = std::min(avail, length);
  // The declared length reached: this frame ends the stream, which saves
  // the empty DATA frame after the handler's return.
  if (declared_ >= 0 && sent_ + static_cast<int64_t>(framing_ + n) == declared_) *flags |= NGHTTP2_DATA_FLAG_EOF;
  framing_ += n;
  return static_cast<ssize_t>(n);
}

void Stream::FrameInto(size_t length, Batch& batch) {
  framing_ -= length;
  sent_ += static_cast<int64_t>(length);
  inflight_ += length;
  auto self = shared_from_this();
  while (length > 0) {
    if (queueHead_ == queue_.size()) {
      // The queue was given back after an error (the stream is being reset):
      // the frame nghttp2 has already sized still needs its payload.
      static const std::array<char, 16384> kZeros{};
      size_t n = std::min(length, kZeros.size());
      batch.AppendPayload(kZeros.data(), n, self);
      length -= n;
      continue;
    }
    auto& front = queue_[queueHead_];
    size_t n = std::min(length, front.size());
    batch.AppendPayload(front.data(), n, self);
    front = front.subspan(n);
    length -= n;
    if (front.empty() && ++queueHead_ == queue_.size()) {
      queue_.clear();
      queueHead_ = 0;
    }
  }
}

void Stream::queueCopy(std::span<const char> data) {
  if (copies_.empty() || kCopyBlock - copies_.back().used < data.size()) {
    copies_.push_back(CopyBlock{std::make_unique_for_overwrite<char[]>(kCopyBlock)});
  }
  CopyBlock& block = copies_.back();
  char* dst = block.data.get() + block.used;
  std::memcpy(dst, data.data(), data.size());
  block.used += data.size();
  block.end = accepted_ + static_cast<int64_t>(data.size());
  if (queueHead_ < queue_.size() && queue_.back().data() + queue_.back().size() == dst) {
    queue_.back() = std::span<const char>(queue_.back().data(), queue_.back().size() + data.size());
  } else {
    queue_.emplace_back(dst, data.size());
  }
}

void Stream::Written(size_t n, bool ok, const Error& err) {
  inflight_ -= n;
  written_ += static_cast<int64_t>(n);
  while (!copies_.empty() && copies_.front().end <= written_) copies_.pop_front();
  if (!ok && !err_) err_ = err;
  if (writeSettled()) writeWake_.Wake();
}

void Stream::OnEndSent() {
  endSent_ = true;
  stopUnreadBody();
}

void Stream::rst(uint32_t code) {
  if (rstSent_ || closed_ || !sess_->alive()) return;
  rstSent_ = true;
  nghttp2_submit_rst_stream(sess_->ng(), NGHTTP2_FLAG_NONE, id_, code);
  sess_->signalWrite();
}

void Stream::fail(const Error& e) {
  if (!err_) err_ = e;
  readWake_.Wake();
  if (writeSettled()) writeWake_.Wake();
  if (cancel_) cancel_();
}

void Stream::OnClose(uint32_t code) {
  closed_ = true;
  framing_ = 0;  // nghttp2 frames nothing more of it
  deadline_.cancel();
  if (!bodyDone_ || !endSent_) fail(code != NGHTTP2_NO_ERROR ? resetError(code) : ErrStreamClosed());
  // No handler will read what it holds (it ended, or never started).
  if (handlerDone_ || !dispatched_) discardBody();
  if (cancel_) cancel_();
}

void Stream::OnConnectionGone(const Error& e) {
  closed_ = true;
  framing_ = 0;
  deadline_.cancel();
  fail(e);
}

void Stream::Finish(bool failed) {
  handlerDone_ = true;
  unread_ += discardBody();
  if (failed) {
    rst(NGHTTP2_INTERNAL_ERROR);
  } else if (!submitted_) {
    status_ = 200;
    submitResponse();
  } else if (hasBody_ && !endQueued_) {
    if (declared_ >= 0 && accepted_ < declared_) {
      // Short of the declared length: a reset, never a silent truncation.
      rst(NGHTTP2_INTERNAL_ERROR);
    } else {
      sess_->resume(id_, deferred_);
    }
  }
  stopUnreadBody();
  if (cancel_) cancel_();
}

// ---------------------------------------------------------------------------
// Session

void Handle::BeginShutdown() {
  asio::post(ex_, [s = s_] {
    if (auto p = s.lock()) p->BeginShutdown();
  });
}

void Handle::ForceClose() {
  asio::post(ex_, [s = s_] {
    if (auto p = s.lock()) p->ForceClose();
  });
}

std::string_view Session::date() {
  std::time_t t = std::time(nullptr);
  if (t != dateSecond_) {
    std::string text = FormatHTTPDate(t);
    std::snprintf(dateText_, sizeof dateText_, "%s", text.c_str());
    dateSecond_ = t;
  }
  return dateText_;
}

Error Session::setUp(std::optional<UpgradeRequest>& upgrade) {
  int rv = NewSession(&ng_, true, sessionCallbacks(), this,
                      {cfg_.StreamWindow, cfg_.ConnectionWindow, cfg_.MaxFrameSize, cfg_.MaxHeaderBytes},
                      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, cfg_.MaxConcurrentStreams}, [](nghttp2_option* opt) {
                        // Our own reset limit (onStreamClose) answers first, with ENHANCE_YOUR_CALM.
                        nghttp2_option_set_stream_reset_rate_limit(opt, 4 * kResetBurst, 4 * kResetsPerSecond);
                        // nghttp2 keeps the streams that closed last (as many as may be open), and
                        // with them what the client may still send on each: DATA or HEADERS after
                        // the client ended a stream is a STREAM_CLOSED error, not a frame on an
                        // unknown stream that is dropped.
                        nghttp2_option_set_no_closed_streams(opt, 0);
                      });
  if (rv != 0) return libError(rv);

  if (upgrade) {
    auto payload = decodeBase64Url(upgrade->http2Settings);
    if (!payload) return Error("http2: malformed HTTP2-Settings header");
    bool head = upgrade->request.Method == "HEAD";
    rv = nghttp2_session_upgrade2(ng_, reinterpret_cast<const uint8_t*>(payload->data()), payload->size(), head,
                                  nullptr);
    if (rv != 0) return libError(rv);
    auto s = std::make_shared<Stream>(shared_from_this(), 1);
    useStreamId(1);
    s->Adopt(std::move(upgrade->request));
    nghttp2_session_set_stream_user_data(ng_, 1, s.get());
    s->StartDeadlines(cfg_.ReadTimeout, cfg_.WriteTimeout);
    streams_[1] = s;
    anyStream_ = true;
    // The answer waits for the client's preface: some clients keep only a
    // small buffer for what follows the 101 until they have sent it.
    upgraded_ = std::move(s);
  }
  return {};
}

Task<void> Session::Run(std::string preread, std::optional<UpgradeRequest> upgrade) {
  auto self = shared_from_this();
  // Streams refer to their session: a loop torn down while this frame waits
  // destroys it without resuming it, and the streams must go with it.
  struct DropStreams {
    Session* s;
    ~DropStreams() {
      auto streams = std::move(s->streams_);
      auto pending = std::move(s->toDispatch_);
      auto upgraded = std::move(s->upgraded_);
    }
  } dropStreams{this};
  if (Error e = setUp(upgrade)) {
    Log().Debug().Str("remote", remote_).Err(e).Msg("http2: connection refused");
    conn_->Close();
    co_return;
  }
  keepAlive_ = !tracker_ || tracker_->KeepAlive();
  handle_ = std::make_shared<Handle>(ex_, weak_from_this());
  if (tracker_) tracker_->Add(handle_);

  Spawn(ex_, writeLoop(), "http2 write loop", [self] {
    self->writerDone_ = true;
    self->mainWake_.Wake();
  });
  dispatchPending();
  if (!preread.empty()) feed(preread.data(), preread.size());
  armIdle();
  co_await readLoop();
  while (!writerDone_) co_await mainWake_.Wait();

  // A peer sent away has had its GOAWAY and its drain: it is not waited for
  // again.
  if (!closed_ && !conn_->Closed() && drainBy_ == kNever) {
    conn_->SetWriteDeadline(now() + kLinger);
    co_await conn_->Shutdown();
  }
  conn_->Close();
  closed_ = true;
  idleTimer_.cancel();
  shutdownTimer_.cancel();
  upgraded_.reset();
  const Error& gone = connErr_ ? connErr_ : errConnClosed();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->OnConnectionGone(gone);
  streams.clear();
  while (handlers_ > 0) co_await mainWake_.Wait();
  if (tracker_) tracker_->Remove(handle_.get());
  nghttp2_session_del(ng_);
  ng_ = nullptr;
}

Task<void> Session::readLoop() {
  // Not zeroed: fresh pages cost more to touch than the reads that fill them.
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  // Once the write loop is done the session is over, and once the peer is
  // sent away nothing more is fed: bytes that still come are dropped until
  // the peer hangs up, the linger ends or there were too many.
  co_await RunReadLoop(*conn_, std::span<char>(buf.get(), kReadBuffer), kGoawayDrainBytes, *this);
  readerDone_ = true;
  mainWake_.Wake();
}

void Session::ReadFailed(const Error& err) {
  if (writerDone_) return;
  if (IsEndOfStream(err)) {
    peerClosed_ = true;
    wakeWriter();
  } else {
    closeNow(err);
  }
}

void Session::feed(const char* data, size_t n) {
  ssize_t rv = nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(data), n);
  if (rv < 0) {
    Log().Debug().Str("remote", remote_).Str("error", nghttp2_strerror(static_cast<int>(rv))).Msg("http2: bad input");
    // The peer learns why with a GOAWAY (nghttp2 may have queued one of its
    // own already; then that one stands).
    sendAway(GoawayCodeFor(rv));
  }
  dispatchPending();
  signalWrite();
}

void Session::dispatchPending() {
  // Handlers start here rather than inside nghttp2's callbacks: a task
  // spawned on our own strand runs at once up to its first wait.
  auto pending = std::move(toDispatch_);
  toDispatch_.clear();
  for (auto& s : pending) {
    if (closed_) break;
    // Reset before its handler started (in the same read): nothing to serve.
    if (s->closed()) continue;
    s->MarkDispatched();
    ++handlers_;
    Spawn(ex_, runHandler(shared_from_this(), std::move(s)), "http2 stream");
  }
}

Task<void> Session::runHandler(std::shared_ptr<Session> self, std::shared_ptr<Stream> s) {
  bool failed = false;
  try {
    co_await self->handler_(*s, s->request());
  } catch (const std::exception& e) {
    failed = true;
    Log().Error().Str("remote", self->remote_).Str("error", e.what()).Msg("http2: handler failed");
  } catch (...) {
    failed = true;
    Log().Error().Str("remote", self->remote_).Msg("http2: handler failed");
  }
  s->Finish(failed);
  s.reset();
  self->handlerEnded();
}

void Session::handlerEnded() {
  --handlers_;
  if (handlers_ == 0) mainWake_.Wake();
  armIdle();
  signalWrite();
}

Task<void> Session::writeLoop() {
  auto self = shared_from_this();
  co_await writer_.Run(*conn_, ng_, *this);
  // GOAWAY (or the last answer) is out: give the peer a moment to hang up
  // before the connection is shut down.
  if (!closed_ && !readerDone_) conn_->SetReadDeadline(now() + kLinger);
}

void Session::BeforeWrite() {
  if (cfg_.WriteTimeout <= Duration::zero() && drainBy_ == kNever) return;
  // The write timeout bounds how long a batch's worth of bytes takes (or
  // the rest of the batch, when it runs dry first): a peer that takes a
  // little at a time does not renew it with every piece.
  if (deadlineOwed_ > 0) return;
  deadlineOwed_ = kMaxWriteBatch;
  conn_->SetWriteDeadline(
      std::min(drainBy_, cfg_.WriteTimeout > Duration::zero() ? AddSaturating(now(), cfg_.WriteTimeout) : kNever));
}

void Session::PayloadWritten(const std::shared_ptr<Stream>& s, size_t n) { s->Written(n, true, {}); }

void Session::WriteFailed(const Error& err) {
  closeNow(err);
  writer_.batch().Drop([&](const std::shared_ptr<Stream>& s, size_t n) { s->Written(n, false, err); });
}

int Session::sendData(nghttp2_frame* frame, const uint8_t* hd, size_t length, nghttp2_data_source* source) {
  auto* s = static_cast<Stream*>(source->ptr);
  size_t padlen = frame->data.padlen;
  Batch& batch = writer_.batch();
  if (batch.bytes() > 0 && batch.bytes() + 9 + length + padlen > kMaxWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  batch.AppendDataFrame(*frame, hd, length, [&](size_t n) { s->FrameInto(n, batch); });
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->endQueued_ = true;
  return 0;
}

void Session::closeNow(const Error& e) {
  if (!connErr_) connErr_ = e;
  if (closed_) return;
  Log().Debug().Str("remote", remote_).Err(e).Msg("http2: connection closed");
  closed_ = true;
  conn_->Close();
  wakeWriter();
  mainWake_.Wake();
}

void Session::sendAway(uint32_t code) {
  recvFailed_ = true;
  if (closed_ || !ng_) return;
  Log().Debug().Str("remote", remote_).Str("code", nghttp2_http2_strerror(code)).Msg("http2: sending the peer away");
  nghttp2_session_terminate_session(ng_, code);
  if (drainBy_ == kNever) {
    drainBy_ = now() + kGoawayDrain;
    // Also bounds a write already in flight to a peer that stopped reading.
    conn_->SetWriteDeadline(drainBy_);
  }
  signalWrite();
}

int Session::stopHeaderBomb() {
  sendAway(NGHTTP2_ENHANCE_YOUR_CALM);
  // The rest of the input is never read.
  return NGHTTP2_ERR_PAUSE;
}

void Session::BeginShutdown() {
  if (closed_ || shuttingDown_ || !ng_) return;
  shuttingDown_ = true;
  if (streams_.empty() && handlers_ == 0) {
    finalGoaway();
    return;
  }
  // A notice first (last stream id 2^31-1), then, one round trip later, the
  // GOAWAY that fixes the last stream: requests already on their way are
  // served.
  nghttp2_submit_shutdown_notice(ng_);
  nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, kShutdownPing.data());
  shutdownTimer_.expires_after(kShutdownNoticeWait);
  shutdownTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->finalGoaway();
  });
  signalWrite();
}

void Session::finalGoaway() {
  if (goawayFinal_ || !alive()) return;
  goawayFinal_ = true;
  shutdownTimer_.cancel();
  nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  signalWrite();
}

void Session::ForceClose() { closeNow(errConnClosed()); }

void Session::armIdle() {
  if (cfg_.IdleTimeout <= Duration::zero() || closed_ || !streams_.empty() || handlers_ > 0) return;
  idleSince_ = now();
  idleTimer_.expires_after(cfg_.IdleTimeout);
  idleTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->onIdle();
  });
}

void Session::onIdle() {
  if (!alive() || !streams_.empty() || handlers_ > 0 || now() - idleSince_ < cfg_.IdleTimeout) return;
  nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
  signalWrite();
}

void Session::useStreamId(int32_t id) {
  if (!usedIds_.empty() && id == usedIds_.back().last + 2) {
    usedIds_.back().last = id;
    return;
  }
  usedIds_.push_back({id, id});
  if (usedIds_.size() > kStreamIdRuns) {
    forgottenIds_ = usedIds_.front().last;
    usedIds_.erase(usedIds_.begin());
  }
}

int Session::onBeginFrame(const nghttp2_frame_hd& hd) {
  // A new stream's id is above every id the client used (RFC 9113 §5.1.1);
  // nghttp2 drops a HEADERS frame on an unknown lower id without a word,
  // since it may be a late one on a stream it no longer keeps. We know
  // which ids were used: on any other the client opened a stream out of
  // order.
  if (hd.type != NGHTTP2_HEADERS || hd.stream_id % 2 == 0) return 0;
  int32_t id = hd.stream_id;
  if (usedIds_.empty() || id > usedIds_.back().last) {
    useStreamId(id);
    return 0;
  }
  if (id <= forgottenIds_) return 0;
  for (const IdRun& run : usedIds_) {
    if (id >= run.first && id <= run.last) return 0;
  }
  sendAway(NGHTTP2_PROTOCOL_ERROR);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Session::onBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>(shared_from_this(), frame->hd.stream_id);
  nghttp2_session_set_stream_user_data(ng_, frame->hd.stream_id, s.get());
  streams_[frame->hd.stream_id] = std::move(s);
  idleTimer_.cancel();
  return 0;
}

int Session::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng_, frame->hd.stream_id));
  if (!s) return 0;
  return s->OnHeader(name, value, frame->headers.cat != NGHTTP2_HCAT_REQUEST);
}

int Session::onFrameRecv(const nghttp2_frame* frame) {
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: {
      auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng_, frame->hd.stream_id));
      if (!s) return 0;
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->OnBodyEnd();
      if (frame->hd.type == NGHTTP2_HEADERS && s->headersTooLarge()) {
        s->Refuse();
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s->id(), NGHTTP2_INTERNAL_ERROR);
        if (++refusedBlocks_ > kMaxRefusedHeaderBlocks) sendAway(NGHTTP2_ENHANCE_YOUR_CALM);
        return 0;
      }
      if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (!s->Prepare()) {
          s->Refuse();
          nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s->id(), NGHTTP2_PROTOCOL_ERROR);
          return 0;
        }
        s->StartDeadlines(cfg_.ReadTimeout, cfg_.WriteTimeout);
        toDispatch_.push_back(s->shared_from_this());
        if (!anyStream_) {
          anyStream_ = true;
          // Keep-alives off: serve what the client sent in its first
          // flight, then go away.
          if (!keepAlive_) BeginShutdown();
        }
      }
      return 0;
    }
    case NGHTTP2_SETTINGS:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) return 0;
      if (upgraded_) toDispatch_.push_back(std::move(upgraded_));
      if (!controls_.Take()) sendAway(NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    case NGHTTP2_PING:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        if (!controls_.Take()) sendAway(NGHTTP2_ENHANCE_YOUR_CALM);
      } else if (shuttingDown_ &&
                 std::memcmp(frame->ping.opaque_data, kShutdownPing.data(), kShutdownPing.size()) == 0) {
        finalGoaway();
      }
      return 0;
    default:
      return 0;
  }
}

int Session::onDataChunk(int32_t id, const uint8_t* data, size_t len) {
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng_, id));
  if (!s) {
    nghttp2_session_consume(ng_, id, len);
    return 0;
  }
  s->OnData(data, len);
  return 0;
}

int Session::onStreamClose(int32_t id, uint32_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = std::move(it->second);
  streams_.erase(it);
  // nghttp2 may keep the stream a while after it closed; it is ours no more.
  nghttp2_session_set_stream_user_data(ng_, id, nullptr);
  bool cut = !s->answered();
  s->OnClose(code);
  armIdle();
  if (cut && !resets_.Take()) sendAway(NGHTTP2_ENHANCE_YOUR_CALM);
  return 0;
}

int Session::onFrameSend(const nghttp2_frame* frame) {
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    if (auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng_, frame->hd.stream_id))) s->OnEndSent();
  }
  return 0;
}

int Session::onFrameNotSend(const nghttp2_frame* frame, int code) {
  Log().Debug().Str("remote", remote_).Int("stream", frame->hd.stream_id).Int("type", frame->hd.type)
      .Str("error", nghttp2_strerror(code)).Msg("http2: frame not sent");
  return 0;
}

}  // namespace

Task<void> ServeHttp2(std::shared_ptr<Conn> conn, Handler handler, Http2ServerSettings settings, std::string preread,
                      std::optional<UpgradeRequest> upgrade, std::shared_ptr<ConnTracker> tracker) {
  auto ex = conn->executor();
  auto session = std::make_shared<Session>(std::move(conn), std::move(handler), settings, std::move(tracker));
  // The session runs on the connection's strand, whatever the caller's
  // executor is.
  co_await asio::co_spawn(ex, session->Run(std::move(preread), std::move(upgrade)), asio::use_awaitable);
}

}  // namespace platform::http::detail
