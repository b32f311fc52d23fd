// The client side of HTTP/2 on nghttp2.
//
// A Connection owns one nghttp2_session and lives on the connection's
// executor. As on the server, two places touch the wire: the read loop
// (nghttp2_session_mem_recv) and the write loop (the only caller of
// nghttp2_session_mem_send and conn->Write, one write in flight). Requests,
// bodies and contexts change state and wake the write loop; nothing is
// written from inside an nghttp2 callback.
//
// Response bodies are not copied where it can be helped: WriteTo's sink is
// called with DATA payloads where they lie in the read buffer. A chunk that
// arrives while nobody reads pauses the read loop (NGHTTP2_ERR_PAUSE) and
// stays in the read buffer until its reader takes it; only while other
// streams share the connection is it copied aside instead, so that one body
// that is read slowly does not hold up the others. Windows are refilled
// (nghttp2_session_consume) as the application takes the bytes, so a body
// that is not read stops the server at its stream window.
//
// Uploads are read into one buffer of the connection's, used for upload
// bytes only, and framed without a copy (NO_COPY): the 9-byte frame header
// and a pointer into that buffer go into the write loop's gather list. One
// stream owns the buffer at a time, until its bytes were written.
//
// Ownership: the ClientSession handed out (Session) and the two loops hold
// the Connection; response bodies and requests in flight hold the Session.
// Streams point nowhere: the Connection finds them by id (so no callback
// dereferences a stream that is gone), and the Session's end closes the
// connection, which ends the loops. Every wait is a socket's or a Waker's,
// both of which the event loop destroys when it is torn down mid-session,
// and with the waiting tasks go the last references.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/base/io.hpp"
#include "platform/context/loop.hpp"
#include "platform/context/waker.hpp"
#include "platform/http/client_session.hpp"
#include "platform/http/h2/http2_common.hpp"
#include "platform/http/h2/http2_io.hpp"
#include "platform/http/h2/http2_server.hpp"

namespace platform::http::detail {

namespace {

namespace asio = boost::asio;


// The same receive windows and frame size as the server's: one stream is
// not throttled on a fast path.
const Http2ServerSettings kOurs{};
// Bytes read from the connection per mem_recv; the buffer is kept for the
// connection's life. As large as a DATA frame we accept: a download then
// costs about one read per frame.
constexpr size_t kReadBuffer = 1 << 20;
// Upload bytes framed per write, at most.
constexpr size_t kUploadBuffer = 1 << 20;
// How often an upload is told what the server has acknowledged.
constexpr Duration kUnackedSampleEvery = 5 * kMillisecond;
// Streams we open before the server's SETTINGS say how many it takes.
constexpr uint32_t kPeerMaxStreams = 100;
// Reads of an upload body that return no byte before the stream waits for
// its next turn of the write loop.
constexpr int kEmptyReads = 64;
// How long the GOAWAY that ends a session gets to leave, and then the
// server to hang up.
constexpr Duration kLinger = kSecond;
// What the server may still send meanwhile, read and dropped so that our
// close does not reset the connection under the GOAWAY.
constexpr size_t kDrainBytes = 1 << 20;

SteadyTime now() { return std::chrono::steady_clock::now(); }

Error libError(int code) {
  return Error(std::error_code(code, Http2Category()), std::string("http2: ") + nghttp2_strerror(code));
}

std::string codeName(uint32_t code) {
  std::string_view name = nghttp2_http2_strerror(code);
  if (name == "unknown") return fmt::format("error code {:#x}", code);
  return std::string(name);
}

Error resetError(int32_t id, uint32_t code) {
  return Error(std::error_code(static_cast<int>(code), Http2Category()),
               fmt::format("stream error: stream ID {}; {}; received from peer", id, codeName(code)));
}

const Error& errClosed() {
  static const Error e("http2: client connection closed");
  return e;
}

const Error& errBodyClosed() {
  static const Error e("http2: response body closed");
  return e;
}

const Error& errHeadersTooLarge() {
  static const Error e("http2: response header list too large");
  return e;
}

const Error& errHookFailed() {
  static const Error e("http2: a callback of the request failed");
  return e;
}

// Fields a request does not carry in HTTP/2: the HTTP/1 ones, and Host,
// which :authority replaces.
bool dropped(std::string_view canonical, const std::string& value) {
  if (canonical == "Host" || HopByHop(canonical)) return true;
  // TE may only say "trailers"; a peer resets a request that says more.
  if (canonical == "Te") return LowerName(value) != "trailers";
  return false;
}

std::string statusLine(int code) {
  std::string_view text = StatusText(code);
  return text.empty() ? std::to_string(code) : std::to_string(code) + " " + std::string(text);
}

// Upload payloads need no tag: the upload buffer's state says whose they are.
struct NoTag {};

// One request and its response.
struct Stream {
  explicit Stream(const Executor& ex) : wake(ex) {}

  int32_t id = 0;
  Context ctx;     // the round trip's
  Context reqCtx;  // the request's own
  Subscription onCtx, onReqCtx;
  std::shared_ptr<const ClientTrace> trace;

  // The response's header blocks.
  bool firstByte = false;  // GotFirstResponseByte was called
  bool final = false;      // the final (non-1xx) header block arrived
  int status = 0;
  Header header;           // of the block being received, then of the final one
  size_t headerBytes = 0;  // every block of the stream, counted against the limit
  int64_t declared = -1;   // content-length

  // The body.
  bool endReceived = false;  // END_STREAM came: every byte has arrived
  int64_t received = 0;      // DATA payload bytes so far
  PendingBytes spill;        // bytes that arrived while nobody read, copied aside
  std::span<const char> parked;  // bytes left in the read buffer for the reader (the read loop waits)
  std::span<char> readDst;       // a Read that waits, and what it got
  size_t readGot = 0;
  bool readWaiting = false;
  const ResponseBody::Sink* sink = nullptr;  // a WriteTo that waits, and what it was handed
  int64_t sunk = 0;
  std::exception_ptr thrown;  // from the sink or a trace hook, for the caller
  bool bodyClosed = false;    // the application gave the body up

  // The upload.
  std::shared_ptr<RequestBody> upload;  // until it was sent or abandoned
  std::shared_ptr<RequestBody> sentBody;  // until the exchange ended: told what the server acknowledged
  UploadOffsets uploadAt;                 // where its DATA payloads went among the connection's bytes
  bool uploadEof = false;
  bool deferred = false;  // the data provider waits for the upload buffer

  Error err;  // why the response ended early
  bool closed = false;   // nghttp2 forgot the stream
  bool rstSent = false;
  Waker wake;  // the round trip, a Read or a WriteTo

  bool ctxDone() const { return ctx.Done() || reqCtx.Done(); }
  Error ctxErr() const { return ctx.Done() ? ctx.Err() : reqCtx.Err(); }
};

class Session;

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<Conn> conn)
      : conn_(std::move(conn)),
        ex_(conn_->executor()),
        local_(conn_->LocalAddr()),
        remote_(conn_->RemoteAddr()),
        readWake_(ex_),
        writer_(ex_) {}

  ~Connection() {
    // Only when the event loop was torn down mid-session are streams left.
    for (auto& [id, s] : streams_) {
      if (auto body = std::move(s->upload)) body->Close();
    }
    if (ng_) nghttp2_session_del(ng_);
  }

  Task<Result<ClientResponse>> RoundTrip(std::shared_ptr<Session> owner, const ClientRequest& req,
                                         const RequestTarget& target, Context ctx);
  Task<Result<size_t>> ReadBody(Stream& s, std::span<char> buf);
  Task<std::pair<int64_t, Error>> WriteTo(Stream& s, const ResponseBody::Sink& sink);
  void CloseBody(Stream& s);
  void Close();

  bool Reusable() const {
    if (closed_ || closing_ || recvFailed_ || draining_ || goaway_ || conn_->Closed()) return false;
    return !ng_ || nghttp2_session_check_request_allowed(ng_) != 0;
  }
  const Executor& executor() const { return ex_; }
  const std::string& local() const { return local_; }
  const std::string& remote() const { return remote_; }

  // nghttp2 callbacks.
  int onBeginHeaders(const nghttp2_frame* frame);
  int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int onFrameRecv(const nghttp2_frame* frame);
  int onDataChunk(int32_t id, const uint8_t* data, size_t len);
  int onStreamClose(int32_t id, uint32_t code);
  int onFrameSend(const nghttp2_frame* frame);
  int onFrameNotSend(const nghttp2_frame* frame, int code);
  ssize_t produce(int32_t id, size_t length, uint32_t* flags);
  int sendData(nghttp2_frame* frame, const uint8_t* hd, size_t length, nghttp2_data_source*);
  void onLibraryError(int, std::string_view why) {
    if (lastError_.empty()) lastError_ = why.substr(0, 200);
  }

  // The write loop's role.
  bool WriterStopped() const { return closed_; }
  void BeforeCollect() {
    if (resumePending_) resumeDeferred();
  }
  void CollectFailed(int rv) { closeNow(libError(rv)); }
  bool NothingToSend();
  void BeforeWrite() {}
  void PayloadWritten(NoTag, size_t n);
  bool AfterWrite(size_t) {
    tellUploadsAcknowledged();
    return false;
  }
  void WriteFailed(const Error& err);

  // The read loop's role.
  bool ReadStopped() const { return closed_; }
  void ReadFailed(const Error& err) { closeNow(err); }
  // Ending: every stream has failed already, and the input is only read so
  // that the close does not reset the connection.
  bool Dropping() const { return recvFailed_ || closing_ || draining_; }
  void DroppedEnough() { closeNow(connErr_); }
  Task<void> Feed(std::span<const char> in);
  // DATA payload bytes the server is sure to send next (0: cannot tell).
  int64_t bodyBytesDue() const;
  // Reads go on without a trip through the scheduler while the socket has
  // more (ReadSome lets the thread's other tasks run now and then), but the
  // write loop runs only when this one waits: once it has something to send
  // (a WINDOW_UPDATE, an answer) it goes first, or the server would stall
  // on its window while we drain the socket.
  bool YieldAfterFeed() const { return writer_.Signaled(); }

 private:
  bool alive() const { return ng_ != nullptr && !closed_; }
  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  Error setUp();
  Error unusable() const;
  // Each loop holds the connection (its argument) while it runs.
  Task<void> readLoop(std::shared_ptr<Connection>);
  Task<void> writeLoop(std::shared_ptr<Connection>);
  void resumeDeferred();

  void signalWrite() {
    if (alive()) writer_.Signal(ng_, resumePending_);
  }
  void wakeWriter() { writer_.Wake(); }
  void consume(int32_t id, size_t n) {
    if (!alive() || n == 0) return;
    nghttp2_session_consume(ng_, id, n);
    signalWrite();
  }

  // Stream state.
  void fail(Stream& s, const Error& e);
  void rst(Stream& s, uint32_t code);
  void cancel(Stream& s);
  void closeUpload(Stream& s);
  // Every few milliseconds, each upload learns what the server has
  // acknowledged of it so far.
  void tellUploadsAcknowledged();
  // The last word to s's upload, once its exchange ended.
  void tellAcknowledged(Stream& s) {
    if (auto body = std::move(s.sentBody)) body->Acknowledged(s.uploadAt.Before(conn_->Acknowledged()));
  }
  void releaseUpload(Stream& s);
  void defer(Stream& s) {
    s.deferred = true;
    anyDeferred_ = true;
  }
  // The first bytes that arrived for s, into buf; 0 when none wait.
  size_t take(Stream& s, std::span<char> buf);
  // The read loop goes on; the parked bytes are copied aside (keep) or dropped.
  void unpark(Stream& s, bool keep);
  // A template rather than a std::function: it runs for every DATA chunk.
  template <typename F>
  void callHook(Stream& s, F&& call);

  // The connection is over: every stream that has not ended fails, with e,
  // or (lost) with what the end of the connection means for it.
  void closeNow(const Error& e);
  void failAll(const Error& e, bool lost);
  Error lostError(const Stream& s) const;
  Error goawayError() const;
  // Why the session ended once neither side wants more.
  Error endError() const;
  // nghttp2 refused the input: its GOAWAY (or ours) goes out, then the end.
  void recvError(ssize_t rv);

  std::shared_ptr<Conn> conn_;
  Executor ex_;
  std::string local_, remote_;
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  bool started_ = false;

  std::unique_ptr<char[]> readBuf_;
  int32_t parked_ = 0;  // the stream whose bytes the read loop waits on
  Waker readWake_;

  // Its batch holds nghttp2's bytes copied and upload payloads by pointer.
  FrameWriter<NoTag> writer_;

  // The upload buffer: stream uploadOwner_ has [0, uploadEnd_) in it, sized
  // for frames up to uploadSized_ and framed up to uploadOff_; it is free
  // again once its bytes were written.
  std::vector<char> uploadBuf_;
  int32_t uploadOwner_ = 0;
  size_t uploadOff_ = 0, uploadSized_ = 0, uploadEnd_ = 0;
  size_t uploadInflight_ = 0;  // in the write loop's batch
  std::chrono::steady_clock::time_point lastUnackedSample_{};
  bool anyDeferred_ = false;
  bool resumePending_ = false;

  bool closed_ = false;      // no more I/O
  bool closing_ = false;     // Close was called: GOAWAY, then the end
  bool recvFailed_ = false;  // nothing more is fed to nghttp2
  bool lingerOnEnd_ = false; // the server may still be sending when our last frames are out
  bool draining_ = false;    // they are out: the input is dropped until the server hangs up
  bool readerDone_ = false;
  Error connErr_;
  bool goaway_ = false;  // received
  int32_t goawayLast_ = 0;
  uint32_t goawayCode_ = 0;
  std::string goawayDebug_;
  bool goawaySent_ = false;
  uint32_t goawaySentCode_ = 0;
  std::string lastError_;  // nghttp2's reason for the first fault it saw
};

// The ClientSession handed out: its end closes the connection.
class Session final : public ClientSession, public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<Conn> conn) : c_(std::make_shared<Connection>(std::move(conn))) {}
  ~Session() override {
    // Held weakly: once the event loop is gone the close is dropped unrun,
    // and the connection goes with the tasks that hold it.
    asio::dispatch(c_->executor(), [w = std::weak_ptr<Connection>(c_)] {
      if (auto c = w.lock()) c->Close();
    });
  }

  Task<Result<ClientResponse>> RoundTrip(const ClientRequest& req, const RequestTarget& target,
                                         Context ctx) override {
    auto self = shared_from_this();
    co_return co_await c_->RoundTrip(self, req, target, std::move(ctx));
  }
  bool Reusable() const override { return c_->Reusable(); }
  void Close() override { c_->Close(); }
  std::string LocalAddr() const override { return c_->local(); }
  std::string RemoteAddr() const override { return c_->remote(); }

  Connection& conn() { return *c_; }
  std::weak_ptr<Connection> weakConn() const { return c_; }

 private:
  std::shared_ptr<Connection> c_;
};

class Body final : public ResponseBody {
 public:
  Body(std::shared_ptr<Session> owner, std::shared_ptr<Stream> s) : owner_(std::move(owner)), s_(std::move(s)) {}
  ~Body() override {
    if (closed_) return;
    asio::dispatch(owner_->conn().executor(), [c = owner_->weakConn(), s = std::weak_ptr<Stream>(s_)] {
      auto conn = c.lock();
      auto stream = s.lock();
      if (conn && stream) conn->CloseBody(*stream);
    });
  }
  Task<Result<size_t>> Read(std::span<char> buf) override { return owner_->conn().ReadBody(*s_, buf); }
  Task<std::pair<int64_t, Error>> WriteTo(Sink sink) override {
    co_return co_await owner_->conn().WriteTo(*s_, sink);
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    owner_->conn().CloseBody(*s_);
  }

 private:
  std::shared_ptr<Session> owner_;
  std::shared_ptr<Stream> s_;
  bool closed_ = false;
};

// ---------------------------------------------------------------------------
// nghttp2 callbacks: user_data is the Connection.

Connection* connOf(void* user) { return static_cast<Connection*>(user); }

ssize_t cbDataRead(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags, nghttp2_data_source*,
                   void* user) {
  return connOf(user)->produce(id, length, flags);
}

// ---------------------------------------------------------------------------
// Connection: set-up and the loops

Error Connection::setUp() {
  int rv = NewSession(&ng_, false, SessionCallbacks<Connection>(), this,
                      {kOurs.StreamWindow, kOurs.ConnectionWindow, kOurs.MaxFrameSize, kOurs.MaxHeaderBytes},
                      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                      [](nghttp2_option* opt) { nghttp2_option_set_peer_max_concurrent_streams(opt, kPeerMaxStreams); });
  if (rv != 0) return libError(rv);
  // Not zeroed: fresh pages cost more to touch than the reads that fill them.
  readBuf_ = std::make_unique_for_overwrite<char[]>(kReadBuffer);
  writer_.batch().Reserve(64 << 10);
  return {};
}

Task<void> Connection::readLoop(std::shared_ptr<Connection>) {
  co_await RunReadLoop(*conn_, std::span<char>(readBuf_.get(), kReadBuffer), kDrainBytes, *this);
  readerDone_ = true;
  // Nothing points into it any more (parked bytes went with the streams),
  // and a dead session may sit in a pool for a while.
  readBuf_.reset();
}

Task<void> Connection::Feed(std::span<const char> in) {
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t left = in.size();
  bool paused = false;
  do {
    ssize_t rv = nghttp2_session_mem_recv(ng_, p, left);
    if (rv < 0) {
      recvError(rv);
      break;
    }
    p += rv;
    left -= static_cast<size_t>(rv);
    signalWrite();
    // A chunk was left in the buffer for its reader: nothing more is fed
    // (nor read) until it was taken. nghttp2 then needs another call, with
    // no input if none is left, to finish the frame (END_STREAM).
    paused = parked_ != 0;
    while (parked_ != 0 && !closed_) co_await readWake_.Wait();
  } while ((left > 0 || paused) && !closed_ && !recvFailed_);
  conn_->ExpectBytes(bodyBytesDue());
}

int64_t Connection::bodyBytesDue() const {
  // One stream receiving a body of known length, the rest of which the
  // server may send without a window update from us. Anything else may end
  // with a small frame while more bytes are owed elsewhere: a stream still
  // waiting for its answer, a body of unknown length, or a stream finishing
  // beside one whose bytes come slowly or wait for their reader.
  if (streams_.size() != 1) return 0;
  const Stream& s = *streams_.begin()->second;
  if (s.endReceived || !s.final || s.declared < 0) return 0;
  int64_t window = std::min<int64_t>(nghttp2_session_get_stream_local_window_size(ng_, s.id),
                                     nghttp2_session_get_local_window_size(ng_));
  return std::max<int64_t>(0, std::min(s.declared - s.received, window));
}

Task<void> Connection::writeLoop(std::shared_ptr<Connection>) {
  co_await writer_.Run(*conn_, ng_, *this);
  writer_.batch().Release();
  uploadBuf_ = {};
}

bool Connection::NothingToSend() {
  // Done: our GOAWAY went out (Close, or bad input), or the server's came in
  // and no stream is left.
  if ((nghttp2_session_want_read(ng_) && !recvFailed_ && !closing_) || nghttp2_session_want_write(ng_)) return false;
  Error e = endError();
  failAll(e, false);
  if (readerDone_ || !(lingerOnEnd_ || recvFailed_)) {
    // Nothing unread: the close is a clean FIN behind the GOAWAY.
    closeNow(e);
  } else {
    // Closing with unread input would reset the connection, and the reset
    // can destroy our last frames before the server reads them: the read
    // loop drops what still comes and closes once the server hung up or the
    // linger passed.
    if (!connErr_) connErr_ = e;
    draining_ = true;
    conn_->SetReadDeadline(now() + kLinger);
  }
  return true;
}

void Connection::PayloadWritten(NoTag, size_t n) {
  uploadInflight_ -= n;
  if (uploadInflight_ > 0) return;
  if (uploadOff_ >= uploadEnd_) uploadOwner_ = 0;
  if (uploadOwner_ == 0 && anyDeferred_) resumePending_ = true;
}

void Connection::WriteFailed(const Error& err) {
  writer_.batch().Drop([&](NoTag, size_t n) { PayloadWritten(NoTag{}, n); });
  closeNow(err);
}

void Connection::tellUploadsAcknowledged() {
  auto t = std::chrono::steady_clock::now();
  if (t - lastUnackedSample_ < kUnackedSampleEvery) return;
  lastUnackedSample_ = t;
  int64_t acked = -1;
  for (const auto& [id, s] : streams_) {
    if (!s->sentBody) continue;
    if (acked < 0) acked = conn_->Acknowledged();
    s->sentBody->Acknowledged(s->uploadAt.Before(acked));
  }
}

void Connection::resumeDeferred() {
  resumePending_ = false;
  anyDeferred_ = false;
  if (!alive()) return;
  for (auto& [id, s] : streams_) {
    if (!s->deferred) continue;
    s->deferred = false;
    nghttp2_session_resume_data(ng_, id);
  }
}

void Connection::recvError(ssize_t rv) {
  int code = static_cast<int>(rv);
  if (!connErr_) connErr_ = libError(code);
  recvFailed_ = true;
  failAll(connErr_, false);
  // nghttp2 has queued a GOAWAY for most faults; for the rest (a callback
  // failed, too many CONTINUATIONs) this one goes.
  nghttp2_session_terminate_session(ng_, GoawayCodeFor(rv));
  conn_->SetWriteDeadline(now() + kLinger);
  wakeWriter();
}

void Connection::closeNow(const Error& e) {
  if (!connErr_) connErr_ = e;
  if (closed_) return;
  failAll(connErr_, true);
  closed_ = true;
  conn_->Close();
  // Callbacks find streams by id, so the table may go now; bodies keep
  // their own streams.
  for (auto& [id, s] : streams_) s->closed = true;
  streams_.clear();
  wakeWriter();
  readWake_.Wake();
}

void Connection::failAll(const Error& e, bool lost) {
  for (auto& [id, s] : streams_) {
    tellAcknowledged(*s);
    if (!s->endReceived && !s->err) s->err = lost ? lostError(*s) : e;
    if (!s->parked.empty()) unpark(*s, false);
    closeUpload(*s);
    s->wake.Wake();
  }
}

Error Connection::lostError(const Stream& s) const {
  if (goaway_ && goawayCode_ != NGHTTP2_NO_ERROR) return goawayError();
  // A peer that hangs up inside a body, declared or not, cut it short: the
  // end of the connection is no end of the body.
  if (IsEndOfStream(connErr_) || (s.declared >= 0 && s.received < s.declared)) return ErrUnexpectedEOF();
  return connErr_ ? connErr_ : errClosed();
}

Error Connection::goawayError() const {
  std::string text = fmt::format("http2: server sent GOAWAY (last stream ID {}, {})", goawayLast_, codeName(goawayCode_));
  if (!goawayDebug_.empty()) text += ": " + goawayDebug_;
  return Error(std::error_code(static_cast<int>(goawayCode_), Http2Category()), std::move(text));
}

Error Connection::endError() const {
  if (connErr_) return connErr_;
  if (closing_) return errClosed();
  if (goawaySent_ && goawaySentCode_ != NGHTTP2_NO_ERROR) {
    std::string text = "http2: connection error: " + codeName(goawaySentCode_);
    if (!lastError_.empty()) text += ": " + lastError_;
    return Error(std::error_code(static_cast<int>(goawaySentCode_), Http2Category()), std::move(text));
  }
  if (goaway_) return goawayError();
  return errClosed();
}

Error Connection::unusable() const {
  if (connErr_) return connErr_;
  if (goaway_) return goawayError();
  return errClosed();
}

void Connection::Close() {
  if (closed_ || closing_) return;
  if (!alive()) {
    closeNow(errClosed());
    return;
  }
  closing_ = true;
  // The server learns that the streams were abandoned rather than cut: a
  // reset for each, then GOAWAY, queued behind what was queued before (a
  // terminating GOAWAY would go first and drop the rest). The write loop
  // ends the connection once they are out.
  for (auto& [id, s] : streams_) {
    if (!s->endReceived || s->upload) {
      rst(*s, NGHTTP2_CANCEL);
      lingerOnEnd_ = true;
    }
  }
  failAll(errClosed(), false);
  nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  conn_->SetWriteDeadline(now() + kLinger);
  wakeWriter();
}

// ---------------------------------------------------------------------------
// Connection: requests

Task<Result<ClientResponse>> Connection::RoundTrip(std::shared_ptr<Session> owner, const ClientRequest& req,
                                                   const RequestTarget& target, Context ctx) {
  auto self = shared_from_this();
  std::shared_ptr<RequestBody> upload = req.Body;
  auto giveUp = [&upload](const Error& e) -> Result<ClientResponse> {
    if (upload) upload->Close();
    return Fail(e);
  };
  if (ctx.Done()) co_return giveUp(ctx.Err());
  if (req.Ctx.Done()) co_return giveUp(req.Ctx.Err());
  if (!Reusable()) co_return giveUp(unusable());
  bool first = !started_;
  if (first) {
    started_ = true;
    if (Error e = setUp()) {
      closeNow(e);
      co_return giveUp(e);
    }
  }

  const auto& fields = req.Headers.Fields();
  size_t count = 4;
  for (const auto& f : fields) count += f.Values.size();
  std::vector<std::string> names;
  names.reserve(fields.size());  // no reallocation: nva points into these
  std::vector<nghttp2_nv> nva;
  nva.reserve(count);
  nva.push_back(MakeNv(":method", req.Method));
  nva.push_back(MakeNv(":scheme", target.Scheme));
  nva.push_back(MakeNv(":authority", target.Authority));
  nva.push_back(MakeNv(":path", target.Path.empty() ? std::string_view("/") : std::string_view(target.Path)));
  for (const auto& f : fields) {
    const std::string* name = nullptr;
    for (const auto& v : f.Values) {
      if (dropped(f.Name, v)) continue;
      if (!name) name = &names.emplace_back(LowerName(f.Name));
      nva.push_back(MakeNv(*name, v));
    }
  }

  auto s = std::make_shared<Stream>(ex_);
  s->ctx = ctx;
  s->reqCtx = req.Ctx;
  s->trace = req.Trace;
  s->upload = upload;
  s->sentBody = upload;
  if (upload) (void)conn_->Acknowledged();  // counts from here on
  nghttp2_data_provider provider{};
  provider.read_callback = cbDataRead;
  int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), upload ? &provider : nullptr, nullptr);
  if (id < 0) {
    s->upload.reset();
    co_return giveUp(libError(id));
  }
  upload.reset();
  s->id = id;
  streams_[id] = s;
  // A chunk left in the read buffer for another stream's reader would hold
  // this one up: it is copied aside and reading goes on.
  if (parked_ != 0) {
    if (Stream* p = find(parked_)) unpark(*p, true);
  }
  auto watch = [c = weak_from_this(), w = std::weak_ptr<Stream>(s), ex = ex_] {
    asio::post(ex, [c, w] {
      auto conn = c.lock();
      auto stream = w.lock();
      if (conn && stream) conn->cancel(*stream);
    });
  };
  s->onCtx = ctx.OnDone(watch);
  s->onReqCtx = req.Ctx.OnDone(watch);
  if (first) {
    // Started only now: a loop runs at once up to its first wait, and the
    // first write then carries the preface, SETTINGS and this request.
    // A loop that throws ends the connection with that failure, so that
    // no stream waits for a loop that is gone.
    auto failed = [self](const Error& e) { self->closeNow(Error("http2: " + e.message())); };
    Spawn(ex_, readLoop(self), "http2 client read loop", {}, failed);
    Spawn(ex_, writeLoop(self), "http2 client write loop", {}, failed);
  } else {
    signalWrite();
  }

  while (!s->final && !s->err) co_await s->wake.Wait();
  if (s->thrown) {
    cancel(*s);
    std::rethrow_exception(std::exchange(s->thrown, nullptr));
  }
  if (!s->final) {
    Error e = s->err;
    // Whatever still goes (the upload, the stream) is abandoned.
    tellAcknowledged(*s);
    if (!s->closed) rst(*s, NGHTTP2_CANCEL);
    closeUpload(*s);
    co_return Fail(e);
  }
  ClientResponse resp;
  resp.StatusCode = s->status;
  resp.Status = statusLine(s->status);
  resp.Proto = "HTTP/2.0";
  resp.Headers = std::move(s->header);
  resp.ContentLength = s->declared;
  resp.Body = std::make_unique<Body>(std::move(owner), s);
  co_return resp;
}

void Connection::fail(Stream& s, const Error& e) {
  if (!s.err) s.err = e;
  s.wake.Wake();
}

void Connection::rst(Stream& s, uint32_t code) {
  if (s.rstSent || s.closed || !alive()) return;
  s.rstSent = true;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s.id, code);
  signalWrite();
}

void Connection::cancel(Stream& s) {
  tellAcknowledged(s);
  bool uploading = s.upload != nullptr;
  if (s.endReceived && !uploading) return;
  if (!s.endReceived) fail(s, s.ctxErr());
  if (!s.parked.empty()) unpark(s, false);
  rst(s, NGHTTP2_CANCEL);
  closeUpload(s);
}

void Connection::closeUpload(Stream& s) {
  releaseUpload(s);
  if (auto body = std::move(s.upload)) {
    try {
      body->Close();
    } catch (...) {
      // Nothing to tell: the body is given up either way.
    }
  }
}

void Connection::releaseUpload(Stream& s) {
  if (uploadOwner_ != s.id || s.id == 0) return;
  uploadOwner_ = 0;
  uploadEnd_ = uploadSized_ = uploadOff_;
  // Bytes still in a write free the buffer when it finishes.
  if (uploadInflight_ == 0 && anyDeferred_) {
    resumePending_ = true;
    signalWrite();
  }
}

template <typename F>
void Connection::callHook(Stream& s, F&& call) {
  // Hooks run inside nghttp2's callbacks, which must not unwind: what one
  // throws reaches the caller from its next call on the stream.
  try {
    call();
  } catch (...) {
    if (!s.thrown) s.thrown = std::current_exception();
    fail(s, errHookFailed());
    rst(s, NGHTTP2_CANCEL);
  }
}

// ---------------------------------------------------------------------------
// Connection: response bodies

size_t Connection::take(Stream& s, std::span<char> buf) {
  size_t n = 0;
  if (!s.spill.empty()) {
    n = s.spill.Take(buf);
  } else if (!s.parked.empty()) {
    n = std::min(buf.size(), s.parked.size());
    std::memcpy(buf.data(), s.parked.data(), n);
    s.parked = s.parked.subspan(n);
    if (s.parked.empty()) unpark(s, false);
  }
  consume(s.id, n);
  return n;
}

void Connection::unpark(Stream& s, bool keep) {
  if (!s.parked.empty()) {
    if (keep) {
      s.spill.Append(s.parked.data(), s.parked.size());
    } else {
      consume(s.id, s.parked.size());
    }
    s.parked = {};
  }
  if (parked_ == s.id) {
    parked_ = 0;
    readWake_.Wake();
  }
}

Task<Result<size_t>> Connection::ReadBody(Stream& s, std::span<char> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    if (s.bodyClosed) co_return Fail(errBodyClosed());
    if (s.thrown) std::rethrow_exception(std::exchange(s.thrown, nullptr));
    // What has all arrived stays readable; a body still coming ends with
    // the context.
    if (!s.endReceived && s.ctxDone()) {
      cancel(s);
      co_return Fail(s.ctxErr());
    }
    if (size_t n = take(s, buf)) co_return n;
    if (s.endReceived) co_return Fail(EndOfStream());
    if (s.err) co_return Fail(s.err);
    s.readDst = buf;
    s.readGot = 0;
    s.readWaiting = true;
    co_await s.wake.Wait();
    s.readWaiting = false;
    s.readDst = {};
    if (size_t got = std::exchange(s.readGot, 0)) co_return got;
  }
}

Task<std::pair<int64_t, Error>> Connection::WriteTo(Stream& s, const ResponseBody::Sink& sink) {
  if (s.bodyClosed) co_return std::pair<int64_t, Error>{0, errBodyClosed()};
  if (s.thrown) std::rethrow_exception(std::exchange(s.thrown, nullptr));
  if (!s.endReceived && s.ctxDone()) {
    cancel(s);
    co_return std::pair<int64_t, Error>{0, s.ctxErr()};
  }
  int64_t total = 0;
  if (!s.spill.empty()) {
    size_t n = s.spill.size();
    sink(s.spill.view());
    s.spill.Clear();
    total += static_cast<int64_t>(n);
    consume(s.id, n);
  }
  if (!s.parked.empty()) {
    sink(s.parked);
    total += static_cast<int64_t>(s.parked.size());
    unpark(s, false);  // gives the window back
  }
  // From here on the read loop hands every chunk to sink where it lies.
  s.sink = &sink;
  s.sunk = 0;
  while (!s.endReceived && !s.err) co_await s.wake.Wait();
  s.sink = nullptr;
  total += s.sunk;
  if (s.thrown) std::rethrow_exception(std::exchange(s.thrown, nullptr));
  co_return std::pair<int64_t, Error>{total, s.endReceived ? Error{} : s.err};
}

void Connection::CloseBody(Stream& s) {
  if (s.bodyClosed) return;
  s.bodyClosed = true;
  size_t unread = s.spill.size();
  s.spill.Release();
  consume(s.id, unread);
  if (!s.parked.empty()) unpark(s, false);
  if (!s.endReceived) {
    fail(s, errBodyClosed());
    rst(s, NGHTTP2_CANCEL);
    closeUpload(s);
  }
  s.wake.Wake();
}

// ---------------------------------------------------------------------------
// Connection: nghttp2's events

int Connection::onBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = find(frame->hd.stream_id);
  if (!s || s->final) return 0;
  s->status = 0;
  if (!s->firstByte) {
    s->firstByte = true;
    if (s->trace && s->trace->GotFirstResponseByte) callHook(*s, [&] { s->trace->GotFirstResponseByte(); });
  }
  return 0;
}

int Connection::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = find(frame->hd.stream_id);
  if (!s) return 0;
  s->headerBytes += name.size() + value.size() + 32;
  if (s->headerBytes > kOurs.MaxHeaderBytes) {
    // The rest of the block is decoded (the compression state needs it)
    // but not kept, and the stream is reset.
    fail(*s, errHeadersTooLarge());
    s->rstSent = true;
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (s->final || s->err) return 0;  // trailers, or a stream given up
  if (!name.empty() && name[0] == ':') {
    if (name == ":status") {
      int code = 0;
      std::from_chars(value.data(), value.data() + value.size(), code);
      s->status = code;
    }
    return 0;
  }
  s->header.Add(name, std::string(value));
  return 0;
}

int Connection::onFrameRecv(const nghttp2_frame* frame) {
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      Stream* s = find(frame->hd.stream_id);
      if (!s) return 0;
      if (!s->final && !s->err) {
        if (s->status >= 100 && s->status < 200) {
          Header informational = std::move(s->header);
          s->header = Header();
          if (s->trace && s->trace->Got1xxResponse) {
            Error e;
            callHook(*s, [&] { e = s->trace->Got1xxResponse(s->status, informational); });
            if (e) {
              fail(*s, e);
              rst(*s, NGHTTP2_CANCEL);
              closeUpload(*s);
            }
          }
        } else {
          s->final = true;
          // The answer may come before the body's end: what counts is what
          // the server has by now.
          tellAcknowledged(*s);
          if (const auto* cl = s->header.Values("Content-Length"); cl && !cl->empty()) {
            s->declared = ParseLength(cl->front());
          }
          s->wake.Wake();
        }
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        s->endReceived = true;
        s->wake.Wake();
      }
      return 0;
    }
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (Stream* s = find(frame->hd.stream_id)) {
          s->endReceived = true;
          s->wake.Wake();
        }
      }
      return 0;
    case NGHTTP2_GOAWAY:
      goaway_ = true;
      goawayLast_ = frame->goaway.last_stream_id;
      goawayCode_ = frame->goaway.error_code;
      goawayDebug_.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                          std::min<size_t>(frame->goaway.opaque_data_len, 256));
      return 0;
    default:
      return 0;
  }
}

int Connection::onDataChunk(int32_t id, const uint8_t* data, size_t len) {
  Stream* s = find(id);
  if (!s || s->err || s->bodyClosed) {
    // Nobody takes these: the window is given back at once.
    consume(id, len);
    return 0;
  }
  s->received += static_cast<int64_t>(len);
  const char* p = reinterpret_cast<const char*>(data);
  if (s->sink) {
    callHook(*s, [&] { (*s->sink)(std::span<const char>(p, len)); });
    s->sunk += static_cast<int64_t>(len);
    consume(id, len);
    return 0;
  }
  if (s->readWaiting && s->readGot < s->readDst.size()) {
    size_t n = std::min(len, s->readDst.size() - s->readGot);
    std::memcpy(s->readDst.data() + s->readGot, p, n);
    s->readGot += n;
    p += n;
    len -= n;
    consume(id, n);
    s->wake.Wake();
  }
  if (len == 0) return 0;
  if (streams_.size() == 1 && parked_ == 0) {
    s->parked = std::span<const char>(p, len);
    parked_ = id;
    s->wake.Wake();
    return NGHTTP2_ERR_PAUSE;
  }
  s->spill.Append(p, len);
  s->wake.Wake();
  return 0;
}

int Connection::onStreamClose(int32_t id, uint32_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto s = std::move(it->second);
  streams_.erase(it);
  s->closed = true;
  if (!s->endReceived && !s->err) {
    if (goaway_ && id > goawayLast_) {
      s->err = goawayError();
    } else if (code != NGHTTP2_NO_ERROR) {
      s->err = resetError(id, code);
    } else {
      s->err = ErrStreamClosed();
    }
  }
  // Only a stream we reset closes while the read loop waits on it.
  if (!s->parked.empty() || parked_ == id) unpark(*s, !s->err);
  tellAcknowledged(*s);
  closeUpload(*s);
  s->wake.Wake();
  return 0;
}

int Connection::onFrameSend(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    goawaySent_ = true;
    goawaySentCode_ = frame->goaway.error_code;
  }
  if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    if (Stream* s = find(frame->hd.stream_id)) closeUpload(*s);
  }
  return 0;
}

int Connection::onFrameNotSend(const nghttp2_frame* frame, int code) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto it = streams_.find(frame->hd.stream_id);
  if (it == streams_.end()) return 0;
  auto s = std::move(it->second);
  streams_.erase(it);
  s->closed = true;
  fail(*s, goaway_ ? goawayError() : libError(code));
  tellAcknowledged(*s);
  closeUpload(*s);
  return 0;
}

// ---------------------------------------------------------------------------
// Connection: uploads

ssize_t Connection::produce(int32_t id, size_t length, uint32_t* flags) {
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  Stream* s = find(id);
  // Given up: the reset is on its way.
  if (!s || s->rstSent || (!s->upload && !s->uploadEof)) return NGHTTP2_ERR_DEFERRED;
  if (uploadOwner_ == id && uploadSized_ < uploadEnd_) {
    size_t n = std::min(length, uploadEnd_ - uploadSized_);
    uploadSized_ += n;
    return static_cast<ssize_t>(n);
  }
  if (s->uploadEof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // The buffer is another stream's, or its bytes are still being written.
  if ((uploadOwner_ != 0 && uploadOwner_ != id) || uploadInflight_ > 0) {
    defer(*s);
    return NGHTTP2_ERR_DEFERRED;
  }
  if (uploadBuf_.empty()) uploadBuf_.resize(kUploadBuffer);  // zero-filled, once
  Result<size_t> r;
  for (int i = 0; i < kEmptyReads; ++i) {
    try {
      r = s->upload->Read(std::span<char>(uploadBuf_.data(), uploadBuf_.size()));
    } catch (const std::exception& e) {
      r = Fail(std::string("http2: request body: ") + e.what());
    } catch (...) {
      r = Fail("http2: request body failed");
    }
    if (!r || *r > 0) break;
  }
  if (!r) {
    if (IsEndOfStream(r.error())) {
      s->uploadEof = true;
      uploadOwner_ = 0;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    fail(*s, r.error());
    rst(*s, NGHTTP2_CANCEL);
    closeUpload(*s);
    return NGHTTP2_ERR_DEFERRED;
  }
  if (*r == 0) {
    // Nothing now: try again on the write loop's next turn.
    defer(*s);
    asio::post(ex_, [w = weak_from_this()] {
      if (auto c = w.lock()) {
        c->resumePending_ = true;
        c->signalWrite();
      }
    });
    return NGHTTP2_ERR_DEFERRED;
  }
  uploadOwner_ = id;
  uploadOff_ = uploadSized_ = 0;
  uploadEnd_ = std::min(*r, uploadBuf_.size());
  size_t n = std::min(length, uploadEnd_);
  uploadSized_ = n;
  return static_cast<ssize_t>(n);
}

int Connection::sendData(nghttp2_frame* frame, const uint8_t* hd, size_t length, nghttp2_data_source*) {
  auto& batch = writer_.batch();
  Stream* s = find(frame->hd.stream_id);
  batch.AppendDataFrame(*frame, hd, length, [&](size_t n) {
    // Frames are collected only while no write is in flight: the payload
    // goes out behind what the connection took and what the batch holds.
    if (s) s->uploadAt.Add(conn_->Written() + static_cast<int64_t>(batch.bytes()), static_cast<int64_t>(n));
    batch.AppendPayload(uploadBuf_.data() + uploadOff_, n, NoTag{});
    uploadOff_ += n;
    uploadInflight_ += n;
  });
  return 0;
}

}  // namespace

std::shared_ptr<ClientSession> NewHttp2ClientSession(std::shared_ptr<Conn> conn) {
  return std::make_shared<Session>(std::move(conn));
}

}  // namespace platform::http::detail
