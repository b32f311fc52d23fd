#pragma once
// What the TCP and the TLS connections share: the socket, its addresses and
// its deadlines. For platform/net's own .cpp files.

#include <linux/sockios.h>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/io.hpp"
#include "platform/base/shared_bytes.hpp"
#include "platform/inet/ip.hpp"
#include "platform/net/conn_impl.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;

namespace socket_conn {

using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr SteadyTime kNever = SteadyTime::max();
// How long a polite close waits for the peer to finish (its FIN, its
// close_notify) before the socket is closed anyway.
constexpr auto kLinger = std::chrono::seconds(1);

inline SteadyTime now() { return std::chrono::steady_clock::now(); }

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

}  // namespace socket_conn

}  // namespace platform::http::detail
