#include "platform/net/socket_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

namespace platform::http::detail {

const std::error_category& CertificateVerifyCategory() {
  class Category final : public std::error_category {
   public:
    const char* name() const noexcept override { return "x509 verify"; }
    std::string message(int code) const override { return X509_verify_cert_error_string(code); }
  };
  static const Category category;
  return category;
}

namespace {

using namespace socket_conn;

// ---- TLS straight on the socket ----
//
// OpenSSL reads and writes the socket itself (no memory BIO pair in between,
// so no extra copy of every record); the connection waits for readiness
// when it asks. The BIO sends with MSG_NOSIGNAL, and it forgets the
// descriptor when the connection closes, so a late call can never reach a
// descriptor number the system has handed out again.

// What the BIO works on: the descriptor, and the bytes it sent.
struct BioSocket {
  int fd = -1;  // -1 once closed
  int64_t sent = 0;
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* sock = static_cast<BioSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(sock->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n > 0) sock->sent += n;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  int fd = static_cast<BioSocket*>(BIO_get_data(b))->fd;
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight out: there is never anything to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "tcp socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// Payload per TLS record. Small buffers are gathered up to it, so a frame
// header and the start of its payload share a record.
constexpr size_t kRecordPayload = 16384;
// A connection's first records start at this payload and grow by as much
// each until they are whole: the start of a response (its headers) can be
// read once one TCP segment arrived rather than a whole record, 1.3 ms later
// at 100 Mbit/s. One segment even on a path of IPv6's minimum MTU: 1,280
// less 40 (IPv6), 20 (TCP) and 12 (timestamps) is 1,208 bytes, and a record
// adds at most 29 of framing.
constexpr size_t kFirstRecordPayload = 1150;
constexpr size_t kRampRecords = kRecordPayload / kFirstRecordPayload;
// OpenSSL's read buffer: one system call brings in several records.
constexpr size_t kReadAhead = 256 << 10;

// Text for what OpenSSL left in this thread's error queue.
std::string sslErrorText() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "tls: unknown error";
  const char* reason = ERR_reason_error_string(code);
  return std::string("tls: ") + (reason ? reason : "error " + std::to_string(ERR_GET_REASON(code)));
}

class TlsSocketConn final : public SocketConn<TlsConn> {
 public:
  TlsSocketConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx, const std::string* clientHost = nullptr)
      : SocketConn(std::move(socket)), ctx_(std::move(ctx)) {
    bio_.fd = socket_.native_handle();
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    ssl_ = SSL_new(ctx_->native_handle());
    BIO* bio = BIO_new(socketMethod());
    if (!ssl_ || !bio) {
      BIO_free(bio);
      return;
    }
    BIO_set_data(bio, &bio_);
    SSL_set_bio(ssl_, bio, bio);
    // The record buffers are kept for the connection's life (no
    // SSL_MODE_RELEASE_BUFFERS): freeing and taking them back around every
    // write showed in the profile of a download; they cost ~34 KiB a connection.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Reads take whatever the socket holds, several records at a time.
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kReadAhead);
    if (!clientHost) {
      SSL_set_accept_state(ssl_);
      return;
    }
    SSL_set_connect_state(ssl_);
    const std::string& host = *clientHost;
    bool literal = IPAddress::Parse(host).has_value();
    if (!literal) {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      serverName_ = host;
    }
    if (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) {
      if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
      } else {
        SSL_set1_host(ssl_, host.c_str());
      }
    }
  }

  ~TlsSocketConn() override { SSL_free(ssl_); }

  Task<Error> Handshake() override {
    if (Error e = check(readDeadline_, readTimedOut_)) co_return e;
    reading_ = true;
    Error err = co_await runSsl(readTimedOut_, [this] { return SSL_do_handshake(ssl_); });
    reading_ = false;
    if (err && ssl_ && !SSL_is_server(ssl_)) {
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        err = Error(std::error_code(static_cast<int>(verify), CertificateVerifyCategory()),
                    std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
      }
    }
    co_return err;
  }

  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    if (Error e = check(readDeadline_, readTimedOut_)) co_return std::unexpected(std::move(e));
    if (readFailed_) co_return std::unexpected(readFailed_);
    size_t n = 0;
    reading_ = true;
    Error err = co_await runSsl(
        readTimedOut_, [&] { return SSL_read_ex(ssl_, buf.data(), buf.size(), &n); }, buf.size());
    reading_ = false;
    if (err) co_return std::unexpected(std::move(err));
    // A record at a time is 16 KiB: take what else OpenSSL already holds
    // (its read-ahead brings in up to 256 KiB a system call) while the
    // caller's buffer has room. Not the socket's newer bytes: at line rate
    // they never run out, and the read would return only with a full buffer,
    // late for whoever waits for the first bytes. The end or an error met on
    // the way is reported by the next read.
    while (n < buf.size() && !closed_ && SSL_has_pending(ssl_)) {
      size_t more = 0;
      ERR_clear_error();
      errno = 0;
      int rc = SSL_read_ex(ssl_, buf.data() + n, buf.size() - n, &more);
      if (rc == 1) {
        n += more;
        continue;
      }
      int err = SSL_get_error(ssl_, rc);
      int savedErrno = errno;
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) readFailed_ = failed(err, savedErrno);
      ERR_clear_error();
      break;
    }
    cycleBytes_ += static_cast<int64_t>(n);
    if (turnIsOver()) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    co_return n;
  }

  Task<Error> Write(std::span<const asio::const_buffer> buffers) override {
    if (Error e = check(writeDeadline_, writeTimedOut_)) co_return e;
    writing_ = true;
    Error err = co_await writeGathered(buffers);
    writing_ = false;
    if (!err && turnIsOver()) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    co_return err;
  }

  Task<void> Shutdown() override {
    if (closed_) co_return;
    limitForShutdown();
    // Our close_notify; the peer's is not waited for (the FIN is).
    if (ssl_ && SSL_is_init_finished(ssl_)) {
      reading_ = writing_ = true;
      co_await runSsl(writeTimedOut_, [this] { return SSL_shutdown(ssl_) < 0 ? -1 : 1; });
      reading_ = writing_ = false;
    }
    co_await finishAndClose();
  }

  bool IsTLS() const override { return true; }

  TLSConnState State() const override {
    TLSConnState st;
    if (!ssl_ || !SSL_is_init_finished(ssl_)) return st;
    st.HandshakeComplete = true;
    st.Version = static_cast<uint16_t>(SSL_version(ssl_));
    if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl_)) {
      st.CipherSuite = SSL_CIPHER_get_protocol_id(c);
      if (const char* name = SSL_CIPHER_standard_name(c)) st.CipherSuiteName = name;
    }
    st.NegotiatedProtocol = NegotiatedProtocol();
    st.ServerName = serverName_;
    st.DidResume = SSL_session_reused(ssl_) == 1;
    return st;
  }

  std::string NegotiatedProtocol() const override {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_, &data, &len);
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
  }

 private:
  void closeSocket() override {
    bio_.fd = -1;
    SocketConn::closeSocket();
  }

  int64_t wireWritten() const override { return bio_.sent; }

  // The peer reads a record once all of it arrived: plaintext counts as
  // acknowledged once the last byte of its record is.
  int64_t plainAcknowledged(int64_t wire) override {
    while (recordsHead_ < records_.size() && records_[recordsHead_].wire <= wire) {
      plainAcked_ = records_[recordsHead_].plain;
      ++recordsHead_;
    }
    return plainAcked_;
  }

  // After a write that put whole records on the wire: its plaintext ends
  // where they end. Bounded: once full, the newest entry moves on instead,
  // and the bytes between the two count a little later than they could.
  void noteRecords() {
    if (!countingAcks_) return;
    if (recordsHead_ > 0 && recordsHead_ * 2 >= records_.size()) {
      records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(recordsHead_));
      recordsHead_ = 0;
    }
    if (records_.size() - recordsHead_ >= kMaxRecordsNoted) {
      records_.back() = RecordEnd{bio_.sent, written_};
    } else {
      records_.push_back(RecordEnd{bio_.sent, written_});
    }
  }

  // Runs an OpenSSL call until it succeeds (returns 1), waiting for the
  // socket as often as it asks. readRoom: for ReadSome, the caller's buffer
  // (its waits may set the low-water mark); 0 for everything else, whose
  // waits for input take the mark off: a handshake message is small.
  template <class Call>
  Task<Error> runSsl(bool& timedOut, Call call, size_t readRoom = 0) {
    if (!ssl_) co_return Error("tls: could not set up the connection");
    for (;;) {
      if (closed_) co_return timedOut ? ErrTimeout() : ErrClosed();
      ERR_clear_error();
      errno = 0;
      int rc = call();
      if (rc == 1) co_return Error{};
      int err = SSL_get_error(ssl_, rc);
      int savedErrno = errno;
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        inlineRun_ = 0;
        if (err == SSL_ERROR_WANT_READ) {
          if (readRoom > 0) {
            setLowWater(readRoom);
          } else {
            clearLowWater();
          }
        }
        auto [ec] = co_await socket_.async_wait(
            err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, kNoThrow);
        if (ec || timedOut || closed_) co_return failure(ec, timedOut);
        continue;
      }
      if (timedOut) co_return ErrTimeout();
      if (closed_) co_return ErrClosed();
      co_return failed(err, savedErrno);
    }
  }

  // What a call that failed with err (not WANT_READ/WANT_WRITE) reports.
  Error failed(int err, int savedErrno) {
    // The end of the stream: close_notify, or a peer that just hung up
    // (HTTP frames its own messages, so a truncation is seen there).
    if (err == SSL_ERROR_ZERO_RETURN) return EndOfStream();
    if (err == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      if (savedErrno == 0) return EndOfStream();
      return Error(std::error_code(savedErrno, std::system_category()));
    }
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return EndOfStream();
    }
    return Error(sslErrorText());
  }

  Task<Error> writeRaw(const char* p, size_t n) {
    while (n > 0) {
      size_t written = 0;
      Error err = co_await runSsl(writeTimedOut_, [&] { return SSL_write_ex(ssl_, p, n, &written); });
      if (err) co_return err;
      // SSL_write_ex returns once the records of what it took are all on
      // the wire (a record it could not finish is finished by the retry).
      written_ += static_cast<int64_t>(written);
      noteRecords();
      p += written;
      n -= written;
    }
    co_return Error{};
  }

  // The payload of the next record: small on a new connection, then whole.
  size_t recordPayload() const { return std::min(kRecordPayload, kFirstRecordPayload * (rampedRecords_ + 1)); }

  // Writes one record (several once they are whole) and counts it on the ramp.
  Task<Error> writeRecords(const char* p, size_t n) {
    if (rampedRecords_ < kRampRecords) ++rampedRecords_;
    co_return co_await writeRaw(p, n);
  }

  Task<Error> flushStage() {
    Error err = co_await writeRecords(stage_.data(), stage_.size());
    stage_.clear();
    co_return err;
  }

  // Whole records come straight from the caller's buffers; only what falls
  // short of a record (headers, the tail of a body) is gathered first.
  Task<Error> writeGathered(std::span<const asio::const_buffer> buffers) {
    stage_.clear();
    for (const auto& b : buffers) {
      const char* p = static_cast<const char*>(b.data());
      size_t n = b.size();
      while (n > 0) {
        size_t record = recordPayload();
        if (stage_.empty() && n >= record) {
          size_t straight = record == kRecordPayload ? n / record * record : record;
          if (Error e = co_await writeRecords(p, straight)) co_return e;
          p += straight;
          n -= straight;
          continue;
        }
        if (stage_.capacity() < kRecordPayload) stage_.reserve(kRecordPayload);
        size_t take = std::min(record - stage_.size(), n);
        stage_.insert(stage_.end(), p, p + take);
        p += take;
        n -= take;
        if (stage_.size() == record) {
          if (Error e = co_await flushStage()) co_return e;
        }
      }
    }
    if (!stage_.empty()) co_return co_await flushStage();
    co_return Error{};
  }

  std::shared_ptr<asio::ssl::context> ctx_;
  BioSocket bio_;
  // Where the records written end: wire bytes sent, and the plaintext they
  // carried (both counted from the start). Those from recordsHead_ on are
  // not known to be acknowledged yet; plainAcked_ is the plaintext before.
  struct RecordEnd {
    int64_t wire;
    int64_t plain;
  };
  static constexpr size_t kMaxRecordsNoted = 1024;
  std::vector<RecordEnd> records_;
  size_t recordsHead_ = 0;
  int64_t plainAcked_ = 0;
  SSL* ssl_ = nullptr;
  std::string serverName_;  // SNI we sent (client side)
  Error readFailed_;        // how a read ended after it had data to return
  std::vector<char> stage_;
  size_t rampedRecords_ = 0;  // records written while they were growing
};

}  // namespace

std::shared_ptr<TlsConn> NewTlsConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx) {
  return std::make_shared<TlsSocketConn>(std::move(socket), std::move(ctx));
}

std::shared_ptr<TlsConn> NewTlsClientConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                          const std::string& host) {
  return std::make_shared<TlsSocketConn>(std::move(socket), std::move(ctx), &host);
}

}  // namespace platform::http::detail
