#include "platform/http/conn_impl.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/io.hpp"

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr SteadyTime kNever = SteadyTime::max();
// How long a polite close waits for the peer to finish (its FIN, its
// close_notify) before the socket is closed anyway.
constexpr auto kLinger = std::chrono::seconds(1);

SteadyTime now() { return std::chrono::steady_clock::now(); }

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

// The expected ends of a read, by name; anything else keeps the library's text.
bool isEnd(const boost::system::error_code& ec) {
  // A TLS peer that closes without close_notify ends the stream as well:
  // HTTP frames its own messages, so a truncation is seen there.
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
class StreamConn : public std::conditional_t<std::is_same_v<Stream, tcp::socket>, Conn, TlsConn>,
                   public std::enable_shared_from_this<StreamConn<Stream>> {
 public:
  template <class... Args>
  explicit StreamConn(tcp::socket socket, Args&&... args)
      : stream_(std::move(socket), std::forward<Args>(args)...), timer_(lowest(stream_).get_executor()) {
    boost::system::error_code ec;
    auto& s = lowest(stream_);
    s.set_option(tcp::no_delay(true), ec);
    auto remote = s.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(remote);
    auto local = s.local_endpoint(ec);
    if (!ec) local_ = EndpointText(local);
  }

  asio::any_io_executor executor() override { return lowest(stream_).get_executor(); }

  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    if (Error e = check(readDeadline_, readTimedOut_)) co_return std::unexpected(std::move(e));
    reading_ = true;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
    reading_ = false;
    if (readTimedOut_) co_return std::unexpected(ErrTimeout());
    if (ec) {
      if (closed_) co_return std::unexpected(ErrClosed());
      if (isEnd(ec)) co_return std::unexpected(EndOfStream());
      co_return std::unexpected(Error(ec));
    }
    co_return n;
  }

  Task<Error> Write(std::span<const asio::const_buffer> buffers) override {
    if (Error e = check(writeDeadline_, writeTimedOut_)) co_return e;
    writing_ = true;
    auto [ec, n] = co_await asio::async_write(stream_, buffers, kNoThrow);
    writing_ = false;
    (void)n;
    if (writeTimedOut_) co_return ErrTimeout();
    if (ec) {
      if (closed_) co_return ErrClosed();
      co_return Error(ec);
    }
    co_return Error{};
  }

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
    closed_ = true;
    ++generation_;
    timer_.cancel();
    boost::system::error_code ec;
    lowest(stream_).close(ec);
  }

  Task<void> Shutdown() override {
    if (closed_) co_return;
    // Bounded by the write deadline, and by a short linger in any case: the
    // peer owes us nothing at this point.
    SteadyTime limit = std::min(writeDeadline_, now() + kLinger);
    readDeadline_ = std::min(readDeadline_, limit);
    writeDeadline_ = limit;
    readTimedOut_ = writeTimedOut_ = false;
    arm();
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      reading_ = writing_ = true;
      co_await stream_.async_shutdown(kNoThrow);
      reading_ = writing_ = false;
    }
    if (!closed_) {
      boost::system::error_code ec;
      lowest(stream_).shutdown(tcp::socket::shutdown_send, ec);
      // Whatever the peer still sends is read and dropped until its FIN:
      // closing a socket with unread bytes resets the connection, and the
      // reset can destroy the end of our response before the peer reads it.
      std::array<char, 4096> sink;
      for (int i = 0; i < 4096 && !closed_; ++i) {
        reading_ = true;
        auto [rec, n] = co_await lowest(stream_).async_read_some(asio::buffer(sink), kNoThrow);
        reading_ = false;
        (void)n;
        if (rec) break;
      }
    }
    Close();
  }

  bool Closed() const override { return closed_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  bool IsTLS() const override { return !std::is_same_v<Stream, tcp::socket>; }

  std::string NegotiatedProtocol() const override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return {};
    } else {
      const unsigned char* data = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(const_cast<Stream&>(stream_).native_handle(), &data, &len);
      return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
    }
  }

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

  // Keeps the timer armed at the earliest deadline still ahead. A timer armed
  // later than needed is moved earlier; one armed earlier fires, finds
  // nothing due and moves itself on.
  void arm() {
    if (closed_) return;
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
    std::weak_ptr<StreamConn> weak = this->shared_from_this();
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
      closed_ = true;
      boost::system::error_code ec;
      lowest(stream_).close(ec);
      return;
    }
    // Deadlines that passed with nothing in flight are caught by check().
    arm();
  }

  Stream stream_;
  asio::steady_timer timer_;
  SteadyTime readDeadline_ = kNever;
  SteadyTime writeDeadline_ = kNever;
  SteadyTime armedAt_ = kNever;  // when the timer fires; kNever = not armed
  uint64_t generation_ = 0;      // a timer wait from an older arm() is ignored
  bool reading_ = false;
  bool writing_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool closed_ = false;
  std::string remote_;
  std::string local_;
};

using TcpConn = StreamConn<tcp::socket>;

class TlsStreamConn final : public StreamConn<asio::ssl::stream<tcp::socket>> {
 public:
  TlsStreamConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx)
      : StreamConn(std::move(socket), *ctx), ctx_(std::move(ctx)) {}

  Task<Error> Handshake() override {
    if (Error e = check(readDeadline_, readTimedOut_)) co_return e;
    reading_ = true;
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kNoThrow);
    reading_ = false;
    if (readTimedOut_) co_return ErrTimeout();
    if (ec) {
      if (closed_) co_return ErrClosed();
      if (isEnd(ec)) co_return EndOfStream();
      co_return Error(ec);
    }
    co_return Error{};
  }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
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

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v4()) {
    out = addr.to_string();
  } else {
    out += '[';
    out += addr.to_string();
    out += ']';
  }
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

std::shared_ptr<Conn> NewTcpConn(tcp::socket socket) { return std::make_shared<TcpConn>(std::move(socket)); }

std::shared_ptr<TlsConn> NewTlsConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx) {
  return std::make_shared<TlsStreamConn>(std::move(socket), std::move(ctx));
}

}  // namespace platform::http::detail
