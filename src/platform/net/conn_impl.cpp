#include "platform/net/conn_impl.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/io.hpp"
#include "platform/base/shared_bytes.hpp"
#include "platform/inet/ip.hpp"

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

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr SteadyTime kNever = SteadyTime::max();
// How long a polite close waits for the peer to finish (its FIN, its
// close_notify) before the socket is closed anyway.
constexpr auto kLinger = std::chrono::seconds(1);

SteadyTime now() { return std::chrono::steady_clock::now(); }

#ifndef VORNAX_SENDFILE_DEFAULT
#define VORNAX_SENDFILE_DEFAULT 0
#endif

// Whether clear connections send the bytes of a shared region straight from
// its file (sendfile: no copy into the socket) instead of copying them with
// the rest of a gathered write. The build's default (CMake VORNAX_SENDFILE),
// or VORNAX_SENDFILE=0 or 1 in the environment; read once.
bool SendsFromFiles() {
  static const bool on = [] {
    bool v = VORNAX_SENDFILE_DEFAULT != 0;
    if (const char* e = std::getenv("VORNAX_SENDFILE"); e && *e) v = std::string_view(e) != "0";
    // sendfile has no MSG_NOSIGNAL: a peer that has gone must fail the
    // call, not end the process.
    struct sigaction old {};
    if (v && ::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return v;
  }();
  return on;
}

// The socket, its addresses and its deadlines; what TCP and TLS share.
template <class Interface>
class SocketConn : public Interface, public std::enable_shared_from_this<SocketConn<Interface>> {
 public:
  explicit SocketConn(tcp::socket socket)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), lowWaterTimer_(socket_.get_executor()) {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    auto remote = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(remote);
    auto local = socket_.local_endpoint(ec);
    if (!ec) local_ = EndpointText(local);
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  void SetReadDeadline(SteadyTime t) override {
    readDeadline_ = t;
    if (!closed_) readTimedOut_ = false;
    arm();
  }

  void SetWriteDeadline(SteadyTime t) override {
    writeDeadline_ = t;
    if (!closed_) writeTimedOut_ = false;
    arm();
  }

  void Close() override {
    if (closed_) return;
    noteAcknowledged();
    closed_ = true;
    ++generation_;
    timer_.cancel();
    lowWaterTimer_.cancel();
    closeSocket();
  }

  bool Closed() const override { return closed_; }

  int64_t Written() const override { return written_; }

  int64_t Acknowledged() override {
    countingAcks_ = true;
    if (!closed_) noteAcknowledged();
    return acked_;
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  void ExpectBytes(int64_t n) override { expected_ = n > 0 ? n : 0; }

 protected:
  // The error for an operation that would start past its deadline, or on a
  // closed connection.
  Error check(SteadyTime deadline, bool& timedOut) {
    if (timedOut) return ErrTimeout();
    if (closed_) return ErrClosed();
    if (deadline != kNever && now() >= deadline) {
      timedOut = true;
      return ErrTimeout();
    }
    return {};
  }

  // What an operation that failed with ec reports.
  Error failure(const boost::system::error_code& ec, bool timedOut) const {
    if (timedOut) return ErrTimeout();
    if (closed_) return ErrClosed();
    if (ec == asio::error::eof) return EndOfStream();
    return Error(ec);
  }

  // What the peer has acknowledged, from the socket: of the bytes sent on
  // the wire, all but those still in its send queue (unsent or not yet
  // acknowledged). The kernel keeps that figure after a reset or a failed
  // send too, so it holds for a connection that ended badly; it is read
  // once more just before the socket closes, and kept.
  void noteAcknowledged() {
    int queued = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return;
    int64_t acked = std::min(plainAcknowledged(wireWritten() - queued), written_);
    if (acked > acked_) acked_ = acked;
  }
  // Bytes handed to the socket, and how many of the writes' bytes lie
  // before wire offset n (TCP: the same bytes).
  virtual int64_t wireWritten() const { return written_; }
  virtual int64_t plainAcknowledged(int64_t n) { return n; }

  // Bounds what follows by the write deadline, and by a short linger in any
  // case: the peer owes us nothing at this point.
  void limitForShutdown() {
    SteadyTime limit = std::min(writeDeadline_, now() + kLinger);
    readDeadline_ = std::min(readDeadline_, limit);
    writeDeadline_ = limit;
    readTimedOut_ = writeTimedOut_ = false;
    arm();
  }

  // FIN, then whatever the peer still sends is read and dropped until its
  // FIN: closing a socket with unread bytes resets the connection, and the
  // reset can destroy the end of our response before the peer reads it.
  Task<void> finishAndClose() {
    if (!closed_) {
      clearLowWater();
      boost::system::error_code ec;
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      std::array<char, 4096> sink;
      for (int i = 0; i < 4096 && !closed_; ++i) {
        reading_ = true;
        auto [rec, n] = co_await socket_.async_read_some(asio::buffer(sink), kNoThrow);
        reading_ = false;
        (void)n;
        if (rec) break;
      }
    }
    Close();
  }

  // Keeps the timer armed at the earliest deadline still ahead. A timer armed
  // later than needed is moved earlier; one armed earlier fires, finds
  // nothing due and moves itself on.
  void arm() {
    if (closed_) return;
    // Nothing earlier than the armed timer: nothing to move (and no clock to
    // read, which this saves several times per request).
    if (std::min(readDeadline_, writeDeadline_) >= armedAt_) return;
    // A deadline counts while it is ahead, or while its operation is in
    // flight (then a deadline set in the past closes at once).
    SteadyTime t = now();
    SteadyTime next = kNever;
    if (readDeadline_ != kNever && (readDeadline_ > t || reading_)) next = std::min(next, readDeadline_);
    if (writeDeadline_ != kNever && (writeDeadline_ > t || writing_)) next = std::min(next, writeDeadline_);
    if (next == kNever || next >= armedAt_) return;
    armedAt_ = next;
    uint64_t gen = ++generation_;
    timer_.expires_at(next);
    std::weak_ptr<SocketConn> weak = this->shared_from_this();
    timer_.async_wait([weak, gen](const boost::system::error_code&) {
      if (auto self = weak.lock()) self->onTimer(gen);
    });
  }

  void onTimer(uint64_t gen) {
    if (gen != generation_ || closed_) return;
    armedAt_ = kNever;
    SteadyTime t = now();
    bool expire = false;
    if (reading_ && readDeadline_ != kNever && t >= readDeadline_) readTimedOut_ = expire = true;
    if (writing_ && writeDeadline_ != kNever && t >= writeDeadline_) writeTimedOut_ = expire = true;
    if (expire) {
      // The operations in flight fail; check() then reports the timeout.
      noteAcknowledged();
      closed_ = true;
      if (writeTimedOut_) {
        // A peer that stopped reading would otherwise keep the unsent bytes
        // queued in the kernel long after the close: reset instead.
        boost::system::error_code ec;
        socket_.set_option(asio::socket_base::linger(true, 0), ec);
      }
      closeSocket();
      return;
    }
    // Deadlines that passed with nothing in flight are caught by check().
    arm();
  }

  virtual void closeSocket() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

  // The receive low-water mark (SO_RCVLOWAT). A reader that drains the
  // socket faster than the peer fills it sleeps after every segment or two,
  // and each wake-up is work for whoever delivers the bytes: on loopback the
  // sender itself, which then sends less. While bytes stream in fast, a read
  // that has to wait is woken only once about kLowWaterTime of them are
  // there. Never more than the caller said is still to come (ExpectBytes),
  // so the last bytes of a body do not wait for bytes that will not come,
  // and off when nobody said. Slow peers get no mark at all.
  static constexpr Duration kLowWaterTime = 500 * kMicrosecond;
  static constexpr int64_t kMinLowWater = 64 << 10;
  static constexpr int64_t kMaxLowWater = 512 << 10;

  // Before a read waits: the mark for that wait, from the rate since the
  // previous wait (bytes read over the time between the two).
  void setLowWater(size_t room) {
    int64_t mark = 1;
    SteadyTime t{};
    if (expected_ > 0) {  // else no mark, and no clock to read
      t = now();
      if (cycleStart_ != SteadyTime{} && t > cycleStart_) {
        double perInterval = static_cast<double>(cycleBytes_) * static_cast<double>(kLowWaterTime.count()) /
                             static_cast<double>(Duration(t - cycleStart_).count());
        int64_t want = std::min({static_cast<int64_t>(perInterval), expected_, kMaxLowWater, static_cast<int64_t>(room)});
        // Powers of two: a rate that wobbles does not cost a system call per wait.
        if (want >= kMinLowWater) mark = int64_t{1} << (63 - std::countl_zero(static_cast<uint64_t>(want)));
      }
    }
    cycleStart_ = t;
    cycleBytes_ = 0;
    applyLowWater(mark);
    if (lowWater_ > 1) {
      ++markedWaits_;
      if (!lowWaterTicking_) tickLowWater();
    }
  }
  void clearLowWater() { applyLowWater(1); }
  void applyLowWater(int64_t mark) {
    if (mark == lowWater_) return;
    int v = static_cast<int>(mark);
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0) lowWater_ = mark;
  }

  // What was said to come may not: an HTTP/2 stream reset mid-body, a peer
  // that stalls short of its length. The bytes it did send may be fewer than
  // the mark, and the wait would hold them until more came, or until the
  // deadline. While marks are in use a timer ticks; a wait that still has
  // its mark at the second tick it sees loses it, and the kernel then wakes
  // it for whatever is there. A tick every few milliseconds would cost more
  // system calls than the mark saves.
  static constexpr Duration kLowWaterTick = 20 * kMillisecond;

  void tickLowWater() {
    lowWaterTicking_ = true;
    lowWaterTimer_.expires_after(kLowWaterTick);
    std::weak_ptr<SocketConn> weak = this->shared_from_this();
    lowWaterTimer_.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->onLowWaterTick();
    });
  }

  void onLowWaterTick() {
    lowWaterTicking_ = false;
    if (closed_) return;
    bool marked = reading_ && lowWater_ > 1;
    if (marked && markedAtTick_ && markedWaits_ == waitsAtTick_) {
      clearLowWater();  // the same wait as at the last tick
      marked = false;
    }
    bool inUse = marked || markedWaits_ != waitsAtTick_;
    markedAtTick_ = marked;
    waitsAtTick_ = markedWaits_;
    if (inUse) tickLowWater();
  }

  int64_t expected_ = 0;       // bytes the caller said are still to come; 0 = cannot tell
  int64_t cycleBytes_ = 0;     // read since the last wait began
  SteadyTime cycleStart_{};    // when it began
  int64_t lowWater_ = 1;       // the socket's mark now
  uint64_t markedWaits_ = 0;   // waits begun with a mark
  uint64_t waitsAtTick_ = 0;   // markedWaits_ at the last tick
  bool markedAtTick_ = false;  // a wait with a mark was in flight then
  bool lowWaterTicking_ = false;

  // Operations in a row that finished without waiting, before a connection
  // lets the others of its thread run: a peer that keeps the socket full (or
  // empty) must not own the thread.
  static constexpr int kInlineRun = 32;

  // Counts an operation that did not wait; true when it is time to yield.
  bool turnIsOver() {
    if (++inlineRun_ < kInlineRun) return false;
    inlineRun_ = 0;
    return true;
  }
  int inlineRun_ = 0;

  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer lowWaterTimer_;
  SteadyTime readDeadline_ = kNever;
  SteadyTime writeDeadline_ = kNever;
  SteadyTime armedAt_ = kNever;  // when the timer fires; kNever = not armed
  uint64_t generation_ = 0;      // a timer wait from an older arm() is ignored
  bool reading_ = false;
  bool writing_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closed_ = false;
  int64_t written_ = 0;  // bytes the writes handed over (TLS: plaintext)
  int64_t acked_ = 0;    // of those, acknowledged by the peer when last asked
  bool countingAcks_ = false;  // Acknowledged was asked: TLS notes its records from then on
  std::string remote_;
  std::string local_;
};

// Reads and writes try the system call first and wait for readiness only
// when it would block: an operation that finishes at once completes without
// a trip through the reactor or the scheduler.
class TcpConn final : public SocketConn<Conn> {
 public:
  explicit TcpConn(tcp::socket socket) : SocketConn(std::move(socket)) {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
  }

  // The read without a coroutine frame: the completion calls done itself.
  void StartReadSome(std::span<char> buf, ReadDone done) override {
    if (Error e = check(readDeadline_, readTimedOut_)) {
      asio::post(socket_.get_executor(),
                 [e = std::move(e), done = std::move(done)]() mutable { done(std::unexpected(std::move(e))); });
      return;
    }
    clearLowWater();  // its wait is the reactor's: any byte must end it
    reading_ = true;
    socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                            [this, done = std::move(done)](const boost::system::error_code& ec, size_t n) mutable {
                              reading_ = false;
                              if (ec || readTimedOut_) {
                                done(std::unexpected(failure(ec, readTimedOut_)));
                              } else {
                                done(n);
                              }
                            });
  }

  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    if (Error e = check(readDeadline_, readTimedOut_)) co_return std::unexpected(std::move(e));
    if (buf.empty()) co_return 0;
    for (;;) {
      if (closed_) co_return std::unexpected(failure({}, readTimedOut_));
      ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), 0);
      if (n > 0) {
        cycleBytes_ += n;
        if (turnIsOver()) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        co_return static_cast<size_t>(n);
      }
      if (n == 0) co_return std::unexpected(EndOfStream());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(failure(lastError(), false));
      inlineRun_ = 0;
      setLowWater(buf.size());
      reading_ = true;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kNoThrow);
      reading_ = false;
      if (ec || readTimedOut_ || closed_) co_return std::unexpected(failure(ec, readTimedOut_));
    }
  }

  Task<Error> Write(std::span<const asio::const_buffer> buffers) override {
    auto n = co_await send(buffers, false);
    co_return n ? Error{} : std::move(n.error());
  }

  Task<Result<size_t>> WriteSome(std::span<const asio::const_buffer> buffers) override {
    co_return co_await send(buffers, true);
  }

  Task<void> Shutdown() override {
    if (closed_) co_return;
    limitForShutdown();
    co_await finishAndClose();
  }

  bool IsTLS() const override { return false; }
  std::string NegotiatedProtocol() const override { return {}; }

 private:
  // Buffers per sendmsg (the system's limit); more go in the next call.
  static constexpr size_t kMaxIov = IOV_MAX;

  // Smaller pieces are copied with the rest: a system call each would cost
  // more than the copy saves.
  static constexpr size_t kMinFileSend = 16 << 10;

  // The shared region with a file that holds all of b, or null.
  static const SharedRegion* fileRegion(const asio::const_buffer& b) {
    if (b.size() < kMinFileSend) return nullptr;
    const SharedRegion* r = FindSharedRegion(b.data(), b.size());
    return r && r->fd >= 0 ? r : nullptr;
  }

  // TCP_CORK while a write sends from files: each sendfile call would
  // otherwise push its tail out as a short packet of its own (the socket
  // has TCP_NODELAY). Cleared when the write ends, which sends the rest.
  struct Cork {
    TcpConn& conn;
    bool set = false;
    void Set() {
      if (set) return;
      int on = 1;
      set = ::setsockopt(conn.socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    }
    void Clear() {
      if (!set) return;
      set = false;
      if (conn.closed_) return;
      int off = 0;
      ::setsockopt(conn.socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
    ~Cork() { Clear(); }
  };

  // Write (some = false: every byte) and WriteSome (some: what the socket
  // takes, at least one byte). Bytes written, or the error.
  Task<Result<size_t>> send(std::span<const asio::const_buffer> buffers, bool some) {
    if (Error e = check(writeDeadline_, writeTimedOut_)) co_return std::unexpected(std::move(e));
    size_t next = 0;   // the first buffer not fully written
    size_t skip = 0;   // bytes of it already written
    size_t done = 0;   // bytes written by this call
    const bool fromFiles = SendsFromFiles();
    Cork cork{*this};
    // Step over n bytes that went out.
    auto advance = [&](size_t n) {
      done += n;
      written_ += static_cast<int64_t>(n);
      while (next < buffers.size()) {
        size_t rest = buffers[next].size() - skip;
        if (n < rest) {
          skip += n;
          break;
        }
        n -= rest;
        ++next;
        skip = 0;
      }
    };
    while (next < buffers.size()) {
      if (closed_) co_return std::unexpected(failure({}, writeTimedOut_));
      if (buffers[next].size() == skip) {
        ++next;
        skip = 0;
        continue;
      }
      if (socketFull_) {
        inlineRun_ = 0;
        // The last write found no room. When the next buffers are large,
        // the reactor writes them once there is some: a queued write costs
        // no system call of its own, and none at all after a write of the
        // reactor's that filled the socket, where a wait for writability
        // costs an epoll_ctl every time (Asio re-arms it). The reactor takes
        // at most kReactorBuffers buffers, though; when they are not the
        // whole rest and hold less than the socket takes at a time (small
        // frames), the wait and one sendmsg of everything are fewer calls.
        // Files need the wait too.
        size_t count = 0;
        size_t asked = 0;
        size_t i = next;
        if (!fromFiles) {
          for (; i < buffers.size() && count < kReactorBuffers; ++i) {
            size_t off = i == next ? skip : 0;
            if (buffers[i].size() == off) continue;
            reactorBufs_[count++] =
                asio::const_buffer(static_cast<const char*>(buffers[i].data()) + off, buffers[i].size() - off);
            asked += buffers[i].size() - off;
          }
        }
        writing_ = true;
        if (count > 0 && (asked >= kReactorMinBytes || i == buffers.size())) {
          auto [ec, n] = co_await socket_.async_write_some(std::span<const asio::const_buffer>(reactorBufs_.data(), count), kNoThrow);
          writing_ = false;
          if (ec || writeTimedOut_ || closed_) co_return std::unexpected(failure(ec, writeTimedOut_));
          advance(n);
          socketFull_ = n < asked;
          if (some) break;
          continue;
        }
        auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kNoThrow);
        writing_ = false;
        if (ec || writeTimedOut_ || closed_) co_return std::unexpected(failure(ec, writeTimedOut_));
        socketFull_ = false;
      }
      const SharedRegion* region = fromFiles ? fileRegion(buffers[next]) : nullptr;
      ssize_t n = 0;
      size_t asked = 0;
      if (region) {
        // Straight from the region's file: the run of buffers that continue
        // the same bytes goes in one call.
        const char* start = static_cast<const char*>(buffers[next].data()) + skip;
        asked = buffers[next].size() - skip;
        for (size_t i = next + 1; i < buffers.size(); ++i) {
          const char* p = static_cast<const char*>(buffers[i].data());
          if (p != start + asked || static_cast<size_t>(p + buffers[i].size() - region->data) > region->size) break;
          asked += buffers[i].size();
        }
        cork.Set();
        off_t off = start - region->data;
        n = ::sendfile(socket_.native_handle(), region->fd, &off, asked);
      } else {
        iov_.clear();
        bool fileNext = false;
        for (size_t i = next; i < buffers.size() && iov_.size() < kMaxIov; ++i) {
          size_t off = i == next ? skip : 0;
          if (buffers[i].size() == off) continue;
          if (i != next && fromFiles && fileRegion(buffers[i])) {
            fileNext = true;
            break;
          }
          iov_.push_back({const_cast<char*>(static_cast<const char*>(buffers[i].data()) + off), buffers[i].size() - off});
        }
        msghdr msg{};
        msg.msg_iov = iov_.data();
        msg.msg_iovlen = iov_.size();
        for (const auto& v : iov_) asked += v.iov_len;
        // Bytes sent from a file follow: a frame header or a chunk's size
        // line waits for them rather than going out in a packet of its own.
        n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | (fileNext ? MSG_MORE : 0));
      }
      if (n >= 0) {
        advance(static_cast<size_t>(n));
        // A short write means the socket's buffer is full.
        if (static_cast<size_t>(n) == asked) continue;
        socketFull_ = true;
        if (some && done > 0) break;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        socketFull_ = true;
        if (some && done > 0) break;
      } else if (errno != EINTR) {
        co_return std::unexpected(failure(lastError(), false));
      }
    }
    cork.Clear();
    if (turnIsOver()) co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    co_return done;
  }

  static boost::system::error_code lastError() {
    return boost::system::error_code(errno, boost::system::system_category());
  }

  // The most buffers Asio's reactor writes in one call, and the least bytes
  // in them for which the reactor writes after a short write.
  static constexpr size_t kReactorBuffers = 64;
  static constexpr size_t kReactorMinBytes = 1 << 20;

  std::vector<iovec> iov_;
  std::array<asio::const_buffer, kReactorBuffers> reactorBufs_;
  // The last write was short: the socket had no room for more.
  bool socketFull_ = false;
};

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

const Error& ErrTimeout() {
  static const Error e("i/o timeout");
  return e;
}

const Error& ErrClosed() {
  static const Error e("use of closed network connection");
  return e;
}

void Conn::StartReadSome(std::span<char> buf, ReadDone done) {
  asio::co_spawn(
      executor(),
      [this, buf, done = std::move(done)]() mutable -> Task<void> { done(co_await ReadSome(buf)); },
      asio::detached);
}

Task<Result<size_t>> Conn::WriteSome(std::span<const asio::const_buffer> buffers) {
  if (Error e = co_await Write(buffers)) co_return std::unexpected(std::move(e));
  co_return asio::buffer_size(buffers);
}

std::shared_ptr<Conn> NewTcpConn(tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

std::shared_ptr<TlsConn> NewTlsConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx) {
  return std::make_shared<TlsSocketConn>(std::move(socket), std::move(ctx));
}

std::shared_ptr<TlsConn> NewTlsClientConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx,
                                          const std::string& host) {
  return std::make_shared<TlsSocketConn>(std::move(socket), std::move(ctx), &host);
}

}  // namespace platform::http::detail
