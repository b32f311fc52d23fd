#include "platform/net/socket_conn.hpp"

namespace platform::http::detail {

namespace {

using namespace socket_conn;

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

}  // namespace

std::shared_ptr<Conn> NewTcpConn(tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

}  // namespace platform::http::detail
