#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/context/loop.hpp"
#include "platform/net/conn_impl.hpp"

using namespace platform;
using namespace platform::http::detail;
using namespace std::chrono_literals;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A socket listening on a free loopback port (set in port); -1 if none.
int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "listen";
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A peer on a blocking socket of its own thread: accepts one connection on
// a free loopback port, runs serve on it and closes it.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(std::function<void(int fd)> serve) {
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  ~LoopbackPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    Join();
    ::close(listener_);
  }
  int port() const { return port_; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Over TLS or not: sends what it is told, in steps, then holds the
// connection open until the test's side closes.
class Peer {
 public:
  Peer(bool tls, std::vector<std::pair<std::chrono::milliseconds, size_t>> steps)
      : peer_([tls, steps = std::move(steps)](int fd) {
          SSL_CTX* ctx = nullptr;
          SSL* ssl = nullptr;
          if (tls) {
            ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(ctx, VORNAX_SOURCE_DIR "/src/main/identity/cert.pem");
            SSL_CTX_use_PrivateKey_file(ctx, VORNAX_SOURCE_DIR "/src/main/identity/key.pem", SSL_FILETYPE_PEM);
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) ADD_FAILURE() << "TLS handshake";
          }
          auto send = [&](const char* p, size_t n) -> ssize_t {
            return ssl ? SSL_write(ssl, p, static_cast<int>(n)) : ::send(fd, p, n, MSG_NOSIGNAL);
          };
          auto recv = [&](char* p, size_t n) -> ssize_t {
            return ssl ? SSL_read(ssl, p, static_cast<int>(n)) : ::recv(fd, p, n, 0);
          };
          std::vector<char> bytes(1 << 20, 'x');
          for (auto [pause, n] : steps) {
            std::this_thread::sleep_for(pause);
            while (n > 0) {
              ssize_t w = send(bytes.data(), std::min(n, bytes.size()));
              if (w <= 0) break;
              n -= static_cast<size_t>(w);
            }
          }
          char c;
          while (recv(&c, 1) > 0) {
          }
          SSL_free(ssl);
          SSL_CTX_free(ctx);
        }) {}
  int port() const { return peer_.port(); }

 private:
  LoopbackPeer peer_;
};

// Runs body on a connection to port, over TLS or not, and waits for it.
template <class Body>
void onConnection(int port, Body body, bool tls = false) {
  EventLoop loop{1};
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  Spawn(
      loop.context().get_executor(),
      [](int port, Body body, bool tls) -> Task<void> {
        tcp::socket sock(co_await asio::this_coro::executor);
        auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kNoThrow);
        if (ec) {
          ADD_FAILURE() << "connect: " << ec.message();
          co_return;
        }
        std::shared_ptr<Conn> conn;
        if (tls) {
          auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
          auto t = NewTlsClientConn(std::move(sock), ctx, "127.0.0.1");
          t->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
          if (Error e = co_await t->Handshake()) {
            ADD_FAILURE() << "handshake: " << e.message();
            co_return;
          }
          conn = t;
        } else {
          conn = NewTcpConn(std::move(sock));
        }
        co_await body(*conn);
        conn->Close();
      }(port, std::move(body), tls),
      "test connection", [done] { done->set_value(); });
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
}

// Reads want bytes in ReadSome calls, saying each time what is still due,
// and extra bytes more (expect = false: saying nothing); what arrived.
Task<int64_t> readAll(Conn& conn, int64_t want, bool expect, int64_t extra = 0) {
  std::vector<char> buf(1 << 20);
  int64_t got = 0;
  while (got < want) {
    if (expect) conn.ExpectBytes(want - got + extra);
    auto n = co_await conn.ReadSome(buf);
    if (!n) {
      ADD_FAILURE() << "read after " << got << " bytes: " << n.error().message();
      break;
    }
    got += static_cast<int64_t>(*n);
  }
  co_return got;
}

// While bytes stream in fast a waiting read is woken only once many of them
// are there; that must never hold back the last bytes of what is due, nor
// bytes after a pause, nor bytes nobody announced, nor the last bytes of a
// stream that stops short of what was announced (an HTTP/2 stream reset
// mid-body): each arrives while the peer, which keeps the connection open,
// sends nothing more.
constexpr int64_t kBody = 48 << 20;
constexpr int64_t kTail = 1000;  // after a pause, below any waiting mark
constexpr int64_t kNote = 10;    // after another pause, not announced
constexpr int64_t kNeverSent = 64 << 20;

TEST(Conn, AFastStreamDoesNotHoldBackBytesThatEndOrPauseIt) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    Peer peer(tls, {{0ms, kBody}, {300ms, kTail}, {300ms, kNote}, {300ms, kBody}, {300ms, kTail}});
    onConnection(
        peer.port(),
        [](Conn& conn) -> Task<void> {
          // Far more than any of this takes; a read that waits for bytes
          // that do not come fails here.
          conn.SetReadDeadline(std::chrono::steady_clock::now() + 20s);
          EXPECT_EQ(co_await readAll(conn, kBody, true), kBody);
          EXPECT_EQ(co_await readAll(conn, kTail, true), kTail);
          EXPECT_EQ(co_await readAll(conn, kNote, false), kNote);
          EXPECT_EQ(co_await readAll(conn, kBody + kTail, true, kNeverSent), kBody + kTail);
        },
        tls);
  }
}

// A peer that reads everything, slowly enough that a writer keeps finding
// the socket full, until the writer closes or dropAfter bytes arrived (it
// then resets the connection); what it read.
class SlowReader {
 public:
  explicit SlowReader(size_t dropAfter = SIZE_MAX)
      : peer_([this, dropAfter](int fd) {
          std::vector<char> buf(64 << 10);
          for (int i = 0;; ++i) {
            ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got_.append(buf.data(), static_cast<size_t>(n));
            if (got_.size() >= dropAfter) {
              linger l{1, 0};
              ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
              break;
            }
            if (i % 16 == 0) std::this_thread::sleep_for(1ms);
          }
        }) {}
  int port() const { return peer_.port(); }
  // Waits for the peer to finish; what it read.
  const std::string& Got() {
    peer_.Join();
    return got_;
  }

 private:
  std::string got_;  // before peer_: its thread writes here
  LoopbackPeer peer_;
};

// Writes that keep finding the socket full: whether they wait for room or
// leave the writing to the reactor (large buffers, or the whole rest of the
// write), and however many buffers a write has, every byte arrives once and
// in order; a writer that gives up or a reader that resets ends the write
// with an error, not a hang.
TEST(Conn, WritesThatFindTheSocketFullArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    size_t pieces, pieceSize;
    bool some;  // WriteSome until done, else one Write
  } cases[] = {
      {"large pieces", 200, 64 << 10, false},
      {"small pieces", 1500, 8 << 10, false},
      {"mixed, by WriteSome", 600, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data;
    std::vector<asio::const_buffer> buffers;
    std::vector<size_t> sizes;
    for (size_t i = 0; i < c.pieces; ++i) sizes.push_back(c.pieceSize ? c.pieceSize : (i % 3 == 0 ? 100 : 48 << 10));
    for (size_t i = 0; i < c.pieces; ++i) data.append(sizes[i], static_cast<char>('a' + i % 26));
    for (size_t i = 0, at = 0; i < c.pieces; at += sizes[i], ++i) buffers.emplace_back(data.data() + at, sizes[i]);
    SlowReader reader;
    onConnection(reader.port(), [&](Conn& conn) -> Task<void> {
      conn.SetWriteDeadline(std::chrono::steady_clock::now() + 30s);
      if (!c.some) {
        Error e = co_await conn.Write(buffers);
        EXPECT_FALSE(e) << e.message();
        co_return;
      }
      std::span<const asio::const_buffer> rest(buffers);
      size_t skip = 0;
      while (!rest.empty()) {
        std::vector<asio::const_buffer> now(rest.begin(), rest.end());
        now[0] += skip;
        auto n = co_await conn.WriteSome(now);
        if (!n) {
          ADD_FAILURE() << n.error().message();
          co_return;
        }
        size_t left = *n + skip;
        while (!rest.empty() && left >= rest[0].size()) {
          left -= rest[0].size();
          rest = rest.subspan(1);
        }
        skip = left;
      }
    });
    const std::string& got = reader.Got();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes differ";
  }
  std::string big(1 << 20, 'z');
  std::vector<asio::const_buffer> buffers(64, asio::const_buffer(big.data(), big.size()));
  // A reader that resets after its first megabyte: the write fails.
  {
    SlowReader reader(1 << 20);
    onConnection(reader.port(), [&](Conn& conn) -> Task<void> {
      conn.SetWriteDeadline(std::chrono::steady_clock::now() + 20s);
      Error e = co_await conn.Write(buffers);
      EXPECT_TRUE(e) << "a write to a reset connection succeeded";
      EXPECT_NE(e, ErrTimeout()) << e.message();
    });
  }
  // A peer that never reads (nobody accepts): the write deadline ends it.
  {
    int port = 0;
    int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    onConnection(port, [&](Conn& conn) -> Task<void> {
      conn.SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
      Error e = co_await conn.Write(buffers);
      EXPECT_EQ(e, ErrTimeout()) << (e ? e.message() : "no error");
    });
    ::close(listener);
  }
}

}  // namespace
