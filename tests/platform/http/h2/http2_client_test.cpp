/*
 * Tests the HTTP/2 client session against three peers. The first is the project's own server
 * speaking h2c with prior knowledge. The second is a scripted raw-socket peer that sends frames
 * that server never would. The third is a separate web server process serving a file. Each test
 * body is a coroutine run by runOn on an event loop; it dials a session, issues RoundTrip with a
 * ClientRequest and a matching RequestTarget, and reads bodies with receive, checking every byte
 * against a pattern that repeats every 251 bytes. Upload bodies record their Close and
 * Acknowledged calls for the checks. RawServer runs its script on a thread of its own, so values
 * the script writes are read only after Join.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/io.hpp"
#include "platform/context/loop.hpp"
#include "platform/http/client_session.hpp"
#include "platform/http/server.hpp"
#include "platform/net/conn_impl.hpp"
#include "support/eventually.hpp"
#include "support/h2_raw.hpp"
#include "support/process.hpp"

using namespace platform;
using namespace platform::http;
using namespace platform::http::detail;
using namespace testsupport;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Completion token that hands an asynchronous error back in a tuple instead of throwing, so dial
// can report a failed connect through ADD_FAILURE.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int64_t kMiB = 1 << 20;

// Gives up the test's coroutine when a requirement fails (ASSERT_* cannot
// be used in a coroutine).
#define CO_REQUIRE(cond)                              \
  do {                                                \
    if (!(cond)) {                                    \
      ADD_FAILURE() << "requirement failed: " #cond; \
      co_return;                                      \
    }                                                 \
  } while (0)
// Like CO_REQUIRE, for a Result: on failure it adds the error's message to the test failure and
// ends the coroutine.
#define CO_REQUIRE_OK(r)                                          \
  do {                                                            \
    if (!(r)) {                                                   \
      ADD_FAILURE() << #r << " failed: " << (r).error().message(); \
      co_return;                                                  \
    }                                                             \
  } while (0)

// Runs the test's coroutine on ex and waits for it, bounded.
void runOn(const Executor& ex, std::function<Task<void>()> body, std::chrono::seconds bound = 60s) {
  // The promise is shared with the completion callback: if the wait below times out, runOn returns
  // while the task still runs, and the callback's later set_value still needs the promise alive.
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  // The callback fires when the task finishes, which is what the future waits on.
  Spawn(ex, body(), "test body", [done] { done->set_value(); });
  // ASSERT here returns only from runOn; the test goes on and its TearDown still runs.
  ASSERT_EQ(f.wait_for(bound), std::future_status::ready) << "the test's task did not finish";
}

// Body bytes: the byte at offset k is k % 251, so a lost, repeated or
// misplaced chunk shows.
const std::vector<char>& pattern() {
  // Built once and 251 bytes longer than 1 MiB, so any slice that starts at an offset below 251
  // and is at most 1 MiB long fits.
  static const std::vector<char> p = [] {
    std::vector<char> v(kMiB + 251);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i % 251);
    return v;
  }();
  return p;
}

Task<void> writePattern(ResponseWriter& w, int64_t n, size_t chunk = 64 << 10) {
  int64_t pos = 0;
  while (pos < n) {
    size_t len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), n - pos));
    // A slice starting at pos % 251 holds the right values because the pattern repeats every 251
    // bytes. For pos 65536 it starts at index 25, and 65536 % 251 is 25.
    auto r = co_await w.Write(std::span<const char>(pattern().data() + pos % 251, len));
    // A failed write ends the body early and silently. The client then sees a short body or a
    // reset stream, which some tests rely on.
    if (!r) co_return;
    pos += static_cast<int64_t>(len);
  }
}

// What a body read to its end brought.
struct Received {
  int64_t bytes = 0;
  // Stays -1 while every byte so far matched. Only the first bad offset is kept.
  int64_t mismatch = -1;  // the first offset that is not the pattern
  Error err;              // none at a normal end

  // Compares each byte with its absolute offset modulo 251, continuing from the running count in
  // bytes. After the first mismatch it only keeps counting.
  void check(std::span<const char> data) {
    for (size_t i = 0; i < data.size() && mismatch < 0; ++i) {
      if (data[i] != static_cast<char>((bytes + static_cast<int64_t>(i)) % 251)) {
        mismatch = bytes + static_cast<int64_t>(i);
      }
    }
    bytes += static_cast<int64_t>(data.size());
  }
};

Task<Received> readAll(ResponseBody& body, size_t bufSize) {
  std::vector<char> buf(bufSize);
  Received got;
  // The iteration bound keeps a body that never ends from looping forever. End of stream is the
  // normal exit and leaves err empty; any other error is kept in err.
  for (int i = 0; i < 10'000'000; ++i) {
    auto n = co_await body.Read(buf);
    if (!n) {
      if (!IsEndOfStream(n.error())) got.err = n.error();
      break;
    }
    got.check(std::span<const char>(buf.data(), *n));
  }
  co_return got;
}

Task<Received> sinkAll(ResponseBody& body) {
  Received got;
  // WriteTo pushes each piece into the sink and returns its own byte count and error. The count is
  // checked against what the sink actually received.
  auto [n, err] = co_await body.WriteTo([&](std::span<const char> d) { got.check(d); });
  EXPECT_EQ(n, got.bytes) << "WriteTo's count differs from what its sink was handed";
  got.err = err;
  co_return got;
}

enum class Reading { kWriteTo, kReadSmall, kReadLarge };

// Reads a body to its end in one of three ways: pushed into a sink by WriteTo, pulled in 1000-byte
// reads, or pulled in 2 MiB reads.
Task<Received> receive(ResponseBody& body, Reading how) {
  switch (how) {
    case Reading::kWriteTo:
      co_return co_await sinkAll(body);
    case Reading::kReadSmall:
      co_return co_await readAll(body, 1000);
    case Reading::kReadLarge:
      co_return co_await readAll(body, 2 * kMiB);
  }
  co_return Received{};
}

const char* name(Reading how) {
  switch (how) {
    case Reading::kWriteTo:
      return "WriteTo";
    case Reading::kReadSmall:
      return "Read(1000)";
    case Reading::kReadLarge:
      return "Read(2 MiB)";
  }
  return "?";
}

// An upload of total zero bytes, handed over in pieces of at most piece.
class ZeroBody final : public RequestBody {
 public:
  // Read never writes into buf, so each byte sent is whatever the session's upload buffer already
  // held. The /upload check that no byte is nonzero rests on that. Each call yields the smallest
  // of buf, piece and what is left: total 5 with piece 2 reads 2, 2, 1, then EndOfStream.
  ZeroBody(int64_t total, size_t piece) : left_(total), piece_(piece) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return Fail(EndOfStream());
    size_t n = std::min({buf.size(), piece_, static_cast<size_t>(left_)});
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  void Close() override { ++closes; }
  void Acknowledged(int64_t n) override { acknowledged = n; }
  // Atomic because Close may be called from the session's side. The tests expect exactly one call
  // per body.
  std::atomic<int> closes{0};
  // Stays -1 if Acknowledged is never called.
  int64_t acknowledged = -1;  // the connection's last word

 private:
  int64_t left_;
  size_t piece_;
};

// An upload of total pattern bytes, written into the buffer it is given.
class PatternBody final : public RequestBody {
 public:
  PatternBody(int64_t total, size_t piece) : left_(total), piece_(piece) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return Fail(EndOfStream());
    size_t n = std::min({buf.size(), piece_, static_cast<size_t>(left_)});
    // Unlike ZeroBody it fills every byte, continuing the 251-periodic pattern from the body's own
    // running position pos_.
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>((pos_ + static_cast<int64_t>(i)) % 251);
    pos_ += static_cast<int64_t>(n);
    left_ -= static_cast<int64_t>(n);
    return n;
  }
  void Close() override { ++closes; }
  void Acknowledged(int64_t n) override { acknowledged = n; }
  std::atomic<int> closes{0};
  int64_t acknowledged = -1;  // the connection's last word

 private:
  int64_t left_;
  int64_t pos_ = 0;
  size_t piece_;
};

// Connects a plain TCP socket to the loopback port and starts an HTTP/2 client session on it
// without any upgrade. On a connect error it yields nullptr, which callers stop on with
// CO_REQUIRE.
Task<std::shared_ptr<ClientSession>> dial(int port) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kNoThrow);
  if (ec) {
    ADD_FAILURE() << "connect: " << ec.message();
    co_return nullptr;
  }
  co_return NewHttp2ClientSession(NewTcpConn(std::move(sock)));
}

// Scheme, authority and path that RoundTrip takes alongside the request. Tests build them from the
// same port and path as the request's URL.
RequestTarget targetFor(int port, const std::string& path) {
  return RequestTarget{"http", "127.0.0.1:" + std::to_string(port), path};
}

// A request with just a method and URL; its context is left at its default, which tests pass as
// req.Ctx.
ClientRequest requestFor(int port, const std::string& path, std::string method = "GET") {
  ClientRequest req;
  req.Method = std::move(method);
  req.Url = "http://127.0.0.1:" + std::to_string(port) + path;
  return req;
}

// A Conn that says when it is destroyed.
class TrackedConn final : public Conn {
 public:
  // Forwards every call to the wrapped connection and reports plain TCP with no negotiated
  // protocol. The destructor sets the shared flag, which lets LoopTornDownMidSessionFreesIt see
  // whether the connection was freed.
  TrackedConn(std::shared_ptr<Conn> inner, std::shared_ptr<std::atomic<bool>> gone)
      : in_(std::move(inner)), gone_(std::move(gone)) {}
  ~TrackedConn() override { *gone_ = true; }
  asio::any_io_executor executor() override { return in_->executor(); }
  Task<Result<size_t>> ReadSome(std::span<char> buf) override { return in_->ReadSome(buf); }
  Task<Error> Write(std::span<const asio::const_buffer> b) override { return in_->Write(b); }
  void SetReadDeadline(SteadyTime t) override { in_->SetReadDeadline(t); }
  void SetWriteDeadline(SteadyTime t) override { in_->SetWriteDeadline(t); }
  void Close() override { in_->Close(); }
  Task<void> Shutdown() override { return in_->Shutdown(); }
  bool Closed() const override { return in_->Closed(); }
  std::string RemoteAddr() const override { return in_->RemoteAddr(); }
  std::string LocalAddr() const override { return in_->LocalAddr(); }
  bool IsTLS() const override { return false; }
  std::string NegotiatedProtocol() const override { return {}; }

 private:
  std::shared_ptr<Conn> in_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// ---------------------------------------------------------------------------
// Against our own server, h2c with prior knowledge.

class Http2Client : public testing::Test {
 protected:
  // Starts the server on the fixture's loop with h2c enabled, on a port the system picks (port 0).
  // served_ turns true when Serve returns, which TearDown waits for.
  void SetUp() override {
    ServerOptions opts;
    opts.H2C = true;
    opts.ReadTimeout = 30s;
    opts.WriteTimeout = 30s;
    opts.Handler = [this](ResponseWriter& w, Request& r) { return route(w, r); };
    server_ = std::make_unique<Server>(opts);
    auto listener = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    port_ = listener->Port();
    Spawn(loop_.context().get_executor(), server_->Serve(std::move(*listener)), "test server",
          std::function<void(Error)>([this](Error) { served_ = true; }));
  }

  // Shuts down with a 5-second grace and waits up to 20 seconds for that. Then it waits until
  // Serve has returned and no handler is still inside route.
  void TearDown() override {
    if (!server_) return;
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    Spawn(loop_.context().get_executor(), server_->Shutdown(5s), "test server shutdown",
          std::function<void(Error)>([done](Error) { done->set_value(); }));
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return served_.load() && active_.load() == 0; }));
  }

  // /bytes/<n>/<l|n>       n pattern bytes, with (l) or without a Content-Length
  // /short/<declared>/<n>  declares more than it writes: the server resets the stream
  // /partial/<declared>/<n> writes n, then holds until the request ends
  // /hold                  holds until the request ends
  // /upload                "<bytes> <nonzero bytes>" of the request body
  // /upload/pattern        "<bytes> <first offset that is not the pattern, or -1>"
  // /status/<code>         that status, X-Custom-Thing and a short body
  // /echo                  the request's header fields and host, one a line
  // /remote                the client's address as the server sees it
  Task<void> route(ResponseWriter& w, Request& r) {
    // active_ counts handlers in flight. The local struct's destructor decrements it on every
    // exit, including a coroutine destroyed while suspended.
    ++active_;
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{active_};
    const std::string& p = r.Url.Path;
    long a = 0, b = 0;
    char mode = 0;
    // Each branch applies only when sscanf filled every field. "/bytes/5/l" sets a=5 and mode='l';
    // "/upload" matches none of the numeric patterns and falls through to the string comparisons.
    if (std::sscanf(p.c_str(), "/bytes/%ld/%c", &a, &mode) == 2) {
      if (mode == 'l') w.Headers().Set("Content-Length", std::to_string(a));
      co_await writePattern(w, a);
    } else if (std::sscanf(p.c_str(), "/short/%ld/%ld", &a, &b) == 2) {
      w.Headers().Set("Content-Length", std::to_string(a));
      // Writes b of the a bytes declared; the comment above says the server then resets the
      // stream.
      co_await writePattern(w, b);
    } else if (std::sscanf(p.c_str(), "/partial/%ld/%ld", &a, &b) == 2) {
      w.Headers().Set("Content-Length", std::to_string(a));
      co_await writePattern(w, b);
      // Flush pushes the partial body out before holding, so the client can read all n bytes while
      // the handler waits.
      co_await w.Flush();
      co_await hold(r);
    } else if (p == "/hold") {
      co_await hold(r);
    } else if (p == "/upload" || p == "/upload/pattern") {
      // Reads until any read failure, end of stream included. A 200000-byte ZeroBody upload
      // answers "200000 0"; a whole pattern upload answers its size and -1.
      std::vector<char> buf(256 << 10);
      Received got;
      int64_t nonzero = 0;
      for (;;) {
        auto n = co_await r.RequestBody->Read(buf);
        if (!n) break;
        nonzero += std::count_if(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n), [](char c) { return c != 0; });
        got.check(std::span<const char>(buf.data(), *n));
      }
      std::string text = std::to_string(got.bytes) + " " + std::to_string(p == "/upload" ? nonzero : got.mismatch);
      co_await w.Write(std::string_view(text));
    } else if (std::sscanf(p.c_str(), "/status/%ld", &a) == 1) {
      w.Headers().Set("x-custom-thing", "yes");
      // Any code is passed through as given. 599 has no reason phrase, so the client's Status is
      // just "599".
      w.WriteHeader(static_cast<int>(a));
      co_await w.Write(std::string_view("gone"));
    } else if (p == "/echo") {
      std::string text = "host=" + r.Host + "\n";
      for (const auto& f : r.Headers.Fields()) {
        for (const auto& v : f.Values) text += f.Name + "=" + v + "\n";
      }
      co_await w.Write(std::string_view(text));
    } else if (p == "/remote") {
      co_await w.Write(std::string_view(r.RemoteAddr));
    } else {
      w.WriteHeader(404);
    }
  }

  // held_ counts handlers that reached a hold. The loop polls every 10 ms for up to 2000 rounds,
  // about 20 seconds. holdsEnded_ counts only holds ended by the request's context, which is how
  // tests see that the server noticed a stream reset.
  Task<void> hold(Request& r) {
    ++held_;
    for (int i = 0; i < 2000 && !r.Ctx.Done(); ++i) co_await SleepFor(r.Ctx, 10ms);
    if (r.Ctx.Done()) ++holdsEnded_;
  }

  // One GET on s, its body read to the end.
  Task<std::pair<Result<ClientResponse>, Received>> get(ClientSession& s, const std::string& path,
                                                        Reading how = Reading::kWriteTo) {
    // The request goes out with its own default context, which bounds the round trip.
    auto req = requestFor(port_, path);
    auto resp = co_await s.RoundTrip(req, targetFor(port_, path), req.Ctx);
    Received got;
    if (resp) got = co_await receive(*resp->Body, how);
    co_return std::pair<Result<ClientResponse>, Received>{std::move(resp), got};
  }

  // Two threads serve both the server and the client coroutines; each test body runs on a serial
  // executor from this loop.
  EventLoop loop_{2};
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<bool> served_{false};
  std::atomic<int> active_{0};
  std::atomic<int> held_{0};
  std::atomic<int> holdsEnded_{0};
};

TEST_F(Http2Client, DownloadsArriveWhole) {
  struct Case {
    int64_t size;
    bool declared;
    Reading how;
  };
  // Sizes just past whole mebibytes, declared and undeclared, read each way, plus empty and
  // one-byte bodies.
  const Case cases[] = {
      {4 * kMiB + 7, true, Reading::kWriteTo},  {4 * kMiB + 7, true, Reading::kReadSmall},
      {4 * kMiB + 7, true, Reading::kReadLarge}, {3 * kMiB + 1, false, Reading::kWriteTo},
      {3 * kMiB + 1, false, Reading::kReadLarge}, {0, true, Reading::kWriteTo},
      {0, false, Reading::kReadSmall},          {1, true, Reading::kReadSmall},
  };
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + (c.declared ? " declared, " : " undeclared, ") + name(c.how));
      auto [resp, got] = co_await get(*session, "/bytes/" + std::to_string(c.size) + (c.declared ? "/l" : "/n"), c.how);
      CO_REQUIRE_OK(resp);
      EXPECT_EQ(resp->StatusCode, 200);
      EXPECT_EQ(resp->Status, "200 OK");
      EXPECT_EQ(resp->Proto, "HTTP/2.0");
      // The server declares an empty body of its own accord.
      EXPECT_EQ(resp->ContentLength, c.declared || c.size == 0 ? c.size : -1);
      EXPECT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.bytes, c.size);
      EXPECT_EQ(got.mismatch, -1);
      // The end stays the end.
      std::array<char, 16> more;
      auto again = co_await resp->Body->Read(more);
      EXPECT_TRUE(!again && IsEndOfStream(again.error()));
    }
    // After every case, all on one session, the session must still take requests.
    EXPECT_TRUE(session->Reusable());
  });
}

TEST_F(Http2Client, DownloadsPastTheWindowsOnOneSession) {
  // Each way of reading takes 80 MiB through one session: past a 16 MiB
  // stream window in each request, past the 64 MiB connection window over
  // four. A window not given back as the bytes are read stalls it.
  constexpr int64_t kSize = 20 * kMiB;
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    for (Reading how : {Reading::kWriteTo, Reading::kReadSmall, Reading::kReadLarge}) {
      for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(std::string(name(how)) + " #" + std::to_string(i));
        auto req = requestFor(port_, "/bytes/" + std::to_string(kSize) + "/l");
        // A per-request 20-second deadline turns a stalled flow-control window into a failed
        // request instead of a hang until runOn's bound.
        auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
        auto resp = co_await session->RoundTrip(req, targetFor(port_, "/bytes/" + std::to_string(kSize) + "/l"), ctx);
        CO_REQUIRE_OK(resp);
        auto got = co_await receive(*resp->Body, how);
        // Releases the timer once the body is read, before the next request.
        cancel();
        EXPECT_FALSE(got.err) << got.err.message();
        EXPECT_EQ(got.bytes, kSize);
        EXPECT_EQ(got.mismatch, -1);
      }
    }
  });
}

TEST_F(Http2Client, ABodyEndsBesideOneThatNobodyReads) {
  // The unread body fills its stream window and stops there, owing most of
  // its bytes; the other body's last bytes must not wait for those.
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    const std::string unread = "/bytes/" + std::to_string(64 * kMiB) + "/l";
    // This body is never read. The response stays alive to the end of the coroutine, so its stream
    // keeps holding its share of the connection.
    auto held = co_await session->RoundTrip(requestFor(port_, unread), targetFor(port_, unread), ctx);
    CO_REQUIRE_OK(held);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const std::string path = "/bytes/" + std::to_string(8 * kMiB + i) + "/l";
      auto resp = co_await session->RoundTrip(requestFor(port_, path), targetFor(port_, path), ctx);
      CO_REQUIRE_OK(resp);
      auto got = co_await receive(*resp->Body, Reading::kWriteTo);
      EXPECT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.bytes, 8 * kMiB + i);
    }
    // A context still live shows no request waited out the 20-second deadline.
    EXPECT_FALSE(ctx.Done());
    cancel();
  });
}

TEST_F(Http2Client, UploadsArriveWholeAndAllZero) {
  struct Case {
    int64_t total;
    size_t piece;
  };
  // The cases are an empty body, one byte, a few MiB in unbounded reads, 200000 bytes in 7000-byte
  // pieces, and 20 MiB. A piece of SIZE_MAX leaves each read limited only by the buffer the
  // session offers.
  const Case cases[] = {{0, 1}, {1, 1}, {3 * kMiB + 5, SIZE_MAX}, {200000, 7000}, {20 * kMiB, SIZE_MAX}};
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.total) + " in pieces of " + std::to_string(c.piece));
      auto body = std::make_shared<ZeroBody>(c.total, c.piece);
      auto req = requestFor(port_, "/upload", "POST");
      req.Body = body;
      auto resp = co_await session->RoundTrip(req, targetFor(port_, "/upload"), req.Ctx);
      CO_REQUIRE_OK(resp);
      EXPECT_EQ(resp->StatusCode, 200);
      std::string text;
      // The answer is "<bytes> <nonzero bytes>"; every byte must have arrived and be zero.
      auto [n, err] = co_await resp->Body->WriteTo([&](std::span<const char> d) { text.append(d.data(), d.size()); });
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(text, std::to_string(c.total) + " 0");
      // The session closes each body exactly once, after its last read.
      EXPECT_EQ(body->closes.load(), 1);
      EXPECT_EQ(body->acknowledged, c.total) << "the server had every byte, and no frame header, when it answered";
    }
    // Bytes the body writes arrive in their order. (On a session of their
    // own: the upload buffer is the session's, and what one body writes
    // into it stays there for the next.)
    auto patterned = co_await dial(port_);
    CO_REQUIRE(patterned);
    for (const Case& c : cases) {
      SCOPED_TRACE("pattern: " + std::to_string(c.total) + " in pieces of " + std::to_string(c.piece));
      auto body = std::make_shared<PatternBody>(c.total, c.piece);
      auto req = requestFor(port_, "/upload/pattern", "POST");
      req.Body = body;
      auto resp = co_await patterned->RoundTrip(req, targetFor(port_, "/upload/pattern"), req.Ctx);
      CO_REQUIRE_OK(resp);
      std::string text;
      co_await resp->Body->WriteTo([&](std::span<const char> d) { text.append(d.data(), d.size()); });
      EXPECT_EQ(text, std::to_string(c.total) + " -1");
      EXPECT_EQ(body->closes.load(), 1);
    }
  });
}

TEST_F(Http2Client, ConcurrentUploadsShareTheSession) {
  // The streams take turns with the one upload buffer: each must get every
  // byte in its order, none refilled under a write in flight.
  constexpr int kStreams = 3;
  constexpr int64_t kEach = 6 * kMiB + 3;
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> finished{0};
    std::vector<std::string> answers(kStreams);
    std::vector<std::shared_ptr<PatternBody>> bodies;
    for (int i = 0; i < kStreams; ++i) {
      // The first stream offers whole buffers and the others 100000-byte pieces, so the uploads
      // fill the shared buffer at different rates.
      bodies.push_back(std::make_shared<PatternBody>(kEach, i == 0 ? SIZE_MAX : 100000));
      // The lambda's inputs are parameters rather than captures. A coroutine's parameters are
      // copied into its frame, while the lambda object, with any captures, is destroyed after the
      // call. The answer references stay valid because answers is never resized.
      Spawn(ex, [](int port, ClientSession& s, std::shared_ptr<PatternBody> body, std::string& answer) -> Task<void> {
        auto req = requestFor(port, "/upload/pattern", "POST");
        req.Body = body;
        auto resp = co_await s.RoundTrip(req, targetFor(port, "/upload/pattern"), req.Ctx);
        if (!resp) {
          answer = resp.error().message();
          co_return;
        }
        co_await resp->Body->WriteTo([&](std::span<const char> d) { answer.append(d.data(), d.size()); });
      }(port_, *session, bodies.back(), answers[static_cast<size_t>(i)]), "upload", [&finished] { ++finished; });
    }
    // Polls for up to about 30 seconds until every upload's completion callback has run.
    for (int i = 0; i < 3000 && finished.load() < kStreams; ++i) co_await SleepFor(Context::Background(), 10ms);
    CO_REQUIRE(finished.load() == kStreams);
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_EQ(answers[static_cast<size_t>(i)], std::to_string(kEach) + " -1") << "stream " << i;
      EXPECT_EQ(bodies[static_cast<size_t>(i)]->closes.load(), 1);
      // Each body is told that the server took all its bytes.
      EXPECT_EQ(bodies[static_cast<size_t>(i)]->acknowledged, kEach) << "stream " << i;
    }
  });
}

TEST_F(Http2Client, HeadersAndStatusBothWays) {
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    struct Case {
      int code;
      std::string status;
    };
    // Each case expects the standard reason phrase, or just the number when the code has none
    // (599).
    for (const Case& c : {Case{404, "404 Not Found"}, Case{599, "599"}, Case{201, "201 Created"}}) {
      auto [resp, got] = co_await get(*session, "/status/" + std::to_string(c.code));
      CO_REQUIRE_OK(resp);
      EXPECT_EQ(resp->StatusCode, c.code);
      EXPECT_EQ(resp->Status, c.status);
      EXPECT_EQ(resp->Headers.Get("X-Custom-Thing"), "yes");
      // The server sets the name in lower case, as HTTP/2 sends it. The client must list it in
      // canonical form, not only match it case-insensitively through Get.
      EXPECT_TRUE(std::any_of(resp->Headers.Fields().begin(), resp->Headers.Fields().end(),
                              [](const auto& f) { return f.Name == "X-Custom-Thing"; }))
          << "names are canonical";
      // The handler writes four bytes without declaring a length, so none is known up front.
      EXPECT_EQ(resp->ContentLength, -1);
      EXPECT_EQ(got.bytes, 4);
    }

    // HTTP/1 framing fields would get the request refused; they are left out,
    // and Host gives way to :authority. An empty value is still a field.
    auto req = requestFor(port_, "/echo");
    req.Headers.Add("Connection", "keep-alive, x-foo");
    req.Headers.Add("Keep-Alive", "timeout=5");
    req.Headers.Add("Transfer-Encoding", "chunked");
    req.Headers.Add("Upgrade", "h2c");
    req.Headers.Add("Host", "elsewhere.example");
    req.Headers.Add("X-Empty", "");
    req.Headers.Add("x-two", "1");
    req.Headers.Add("X-Two", "2");
    auto resp = co_await session->RoundTrip(req, targetFor(port_, "/echo"), req.Ctx);
    CO_REQUIRE_OK(resp);
    std::string text;
    co_await resp->Body->WriteTo([&](std::span<const char> d) { text.append(d.data(), d.size()); });
    // The host the server sees comes from the target's authority, not from the Host field the
    // request carried.
    EXPECT_THAT(text, HasSubstr("host=127.0.0.1:" + std::to_string(port_) + "\n"));
    EXPECT_THAT(text, HasSubstr("X-Empty=\n"));
    // Fields added under names that differ only in case arrive as one canonical field with both
    // values in order.
    EXPECT_THAT(text, HasSubstr("X-Two=1\nX-Two=2\n"));
    // Each removed field would show as its own line, which begins after a newline.
    for (const char* gone : {"Connection=", "Keep-Alive=", "Transfer-Encoding=", "Upgrade=", "Host="}) {
      EXPECT_THAT(text, testing::Not(HasSubstr(std::string("\n") + gone))) << gone;
    }
  });
}

TEST_F(Http2Client, RequestsInARowShareTheConnection) {
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    EXPECT_TRUE(session->Reusable());
    // rfind at position 0 is a prefix test: the local address is on loopback.
    EXPECT_EQ(session->LocalAddr().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(session->RemoteAddr(), "127.0.0.1:" + std::to_string(port_));
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto req = requestFor(port_, "/remote");
      auto resp = co_await session->RoundTrip(req, targetFor(port_, "/remote"), req.Ctx);
      CO_REQUIRE_OK(resp);
      std::string text;
      co_await resp->Body->WriteTo([&](std::span<const char> d) { text.append(d.data(), d.size()); });
      seen.push_back(text);
      EXPECT_TRUE(session->Reusable());
    }
    // The server's view of the client's address matches the session's local address, and it is the
    // same for both requests, so they shared one connection.
    EXPECT_EQ(seen[0], session->LocalAddr());
    EXPECT_EQ(seen[1], seen[0]);

    // A body given up half way resets its stream only.
    auto req = requestFor(port_, "/bytes/4000000/l");
    auto resp = co_await session->RoundTrip(req, targetFor(port_, "/bytes/4000000/l"), req.Ctx);
    CO_REQUIRE_OK(resp);
    std::vector<char> buf(1000);
    auto first = co_await resp->Body->Read(buf);
    EXPECT_TRUE(first);
    resp->Body->Close();
    auto after = co_await resp->Body->Read(buf);
    // After Close the body yields no more data, even though the server still had bytes to send.
    EXPECT_FALSE(after);
    auto [next, got] = co_await get(*session, "/bytes/100000/l");
    CO_REQUIRE_OK(next);
    EXPECT_EQ(got.bytes, 100000);
    EXPECT_TRUE(session->Reusable());

    // Once closed, the session takes no new request: RoundTrip fails.
    session->Close();
    EXPECT_FALSE(session->Reusable());
    auto refused = co_await session->RoundTrip(req, targetFor(port_, "/remote"), req.Ctx);
    EXPECT_FALSE(refused);
  });
}

TEST_F(Http2Client, ServerResetInsideTheBody) {
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    for (Reading how : {Reading::kWriteTo, Reading::kReadSmall}) {
      SCOPED_TRACE(name(how));
      // The server declares 4,000,000 bytes, writes 1,000,000 and resets the stream. The client
      // may get some or all of those bytes, but none out of order.
      auto [resp, got] = co_await get(*session, "/short/4000000/1000000", how);
      CO_REQUIRE_OK(resp);
      EXPECT_EQ(resp->ContentLength, 4000000);
      EXPECT_LE(got.bytes, 1000000);
      EXPECT_EQ(got.mismatch, -1);
      EXPECT_THAT(got.err.message(), HasSubstr("stream ID"));
      EXPECT_THAT(got.err.message(), HasSubstr("INTERNAL_ERROR"));
    }
    // The connection carries on.
    auto [resp, got] = co_await get(*session, "/bytes/5000/l");
    CO_REQUIRE_OK(resp);
    EXPECT_EQ(got.bytes, 5000);
  });
}

TEST_F(Http2Client, ContextEndsTheRequestAndOnlyItsStream) {
  enum class Phase { kHeaders, kRead, kWriteTo };
  struct Case {
    const char* name;
    Phase phase;
    bool deadline;      // a deadline rather than a cancel
    bool onRequestCtx;  // req.Ctx rather than the round trip's ctx
  };
  // The cases cover both kinds of ending: a cancel and a deadline. They apply at each waiting
  // point: before the response header, in Read and in WriteTo. The context is carried either on
  // the request or passed to RoundTrip.
  const Case cases[] = {
      {"cancel while waiting for the header", Phase::kHeaders, false, false},
      {"deadline while waiting for the header", Phase::kHeaders, true, true},
      {"cancel while Read waits", Phase::kRead, false, true},
      {"cancel while WriteTo waits", Phase::kWriteTo, false, false},
  };
  auto cancelLater = [](CancelFunc cancel, Duration after) -> Task<void> {
    co_await SleepFor(Context::Background(), after);
    cancel();
  };
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    auto ex = co_await asio::this_coro::executor;
    int ended = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The deadline cases end by themselves after 300 ms; the cancel cases are ended by a spawned
      // task or by the sink.
      auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), 300ms) : WithCancel(Context::Background());
      std::string path = c.phase == Phase::kHeaders ? "/hold" : "/partial/8000000/1000000";
      auto req = requestFor(port_, path);
      Context rtCtx = Context::Background();
      // Only one of the two contexts is the ended one; the other stays Background, so the client
      // must honour either.
      if (c.onRequestCtx) req.Ctx = ctx;
      else rtCtx = ctx;
      auto start = std::chrono::steady_clock::now();
      Result<ClientResponse> resp = Fail("not sent");
      Error err;
      if (c.phase == Phase::kHeaders) {
        // /hold never answers, so the round trip waits for its header until the cancel 300 ms
        // later.
        if (!c.deadline) Spawn(ex, cancelLater(cancel, 300ms), "cancel later");
        resp = co_await session->RoundTrip(req, targetFor(port_, path), rtCtx);
        CO_REQUIRE(!resp);
        err = resp.error();
      } else {
        resp = co_await session->RoundTrip(req, targetFor(port_, path), rtCtx);
        CO_REQUIRE_OK(resp);
        Received got;
        if (c.phase == Phase::kRead) {
          // All the server wrote, then a Read that waits for more.
          std::vector<char> buf(64 << 10);
          // Reads until all 1,000,000 bytes the /partial handler wrote have arrived. The next Read
          // can then only wait, and the cancel 100 ms later is what ends it.
          while (got.bytes < 1000000) {
            auto n = co_await resp->Body->Read(buf);
            CO_REQUIRE_OK(n);
            got.check(std::span<const char>(buf.data(), *n));
          }
          Spawn(ex, cancelLater(cancel, 100ms), "cancel later");
          auto n = co_await resp->Body->Read(buf);
          CO_REQUIRE(!n);
          err = n.error();
        } else {
          // Cancelled from the sink once all the server wrote was handed
          // over: WriteTo is then waiting for more.
          // Named, not a temporary in the co_await: g++ 12 destroys a
          // lambda temporary there twice, and this one owns a copy.
          ResponseBody::Sink sink = [&, cancel = cancel](std::span<const char> d) {
            // The sink cancels once the last written byte is handed over, so WriteTo's next wait
            // is the one the cancel must end.
            got.check(d);
            if (got.bytes >= 1000000) cancel();
          };
          auto [n, e] = co_await resp->Body->WriteTo(sink);
          EXPECT_EQ(n, got.bytes);
          err = e;
        }
        EXPECT_EQ(got.bytes, 1000000);
        EXPECT_EQ(got.mismatch, -1);
      }
      // Canceled and DeadlineExceeded are told apart, whichever context carried them.
      EXPECT_EQ(err, c.deadline ? DeadlineExceeded() : Canceled()) << err.message();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      // Calling cancel again after the request ended releases the context's timer or cancel state.
      cancel();
      // The server saw the stream reset.
      ++ended;
      for (int i = 0; i < 500 && holdsEnded_.load() < ended; ++i) co_await SleepFor(Context::Background(), 10ms);
      EXPECT_EQ(holdsEnded_.load(), ended);
      // Only the stream ended.
      EXPECT_TRUE(session->Reusable());
      // The same session still carries a fresh request after each ended one.
      auto [next, got] = co_await get(*session, "/bytes/70000/l");
      CO_REQUIRE_OK(next);
      EXPECT_EQ(got.bytes, 70000);
    }
  });
}

TEST_F(Http2Client, ContextAlreadyEnded) {
  runOn(NextSerialExecutor(loop_.context()), [&]() -> Task<void> {
    auto session = co_await dial(port_);
    CO_REQUIRE(session);
    // The context is ended before RoundTrip is called.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto body = std::make_shared<ZeroBody>(100, 100);
    auto req = requestFor(port_, "/upload", "POST");
    req.Body = body;
    auto resp = co_await session->RoundTrip(req, targetFor(port_, "/upload"), ctx);
    CO_REQUIRE(!resp);
    EXPECT_EQ(resp.error(), Canceled());
    // Even a request that never went out closes its body exactly once, and the session stays
    // usable.
    EXPECT_EQ(body->closes.load(), 1);
    EXPECT_TRUE(session->Reusable());
  });
}

// The client's event loop goes away while a request waits on the session:
// the tasks it destroys hold the last references, and nothing else may.
Task<void> requestOnDoomedLoop(int port, std::string path, Reading how, std::shared_ptr<std::atomic<bool>> gone,
                               std::shared_ptr<std::weak_ptr<ClientSession>> weak) {
  // The session and its connection are locals of this coroutine. Only the weak pointer and the
  // gone flag reach the test, so nothing but the loop's tasks owns them.
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kNoThrow);
  if (ec) co_return;
  auto session = NewHttp2ClientSession(std::make_shared<TrackedConn>(NewTcpConn(std::move(sock)), gone));
  *weak = session;
  auto req = requestFor(port, path);
  auto resp = co_await session->RoundTrip(req, targetFor(port, path), req.Ctx);
  if (resp) co_await receive(*resp->Body, how);
}

// Cases cover waiting for the header, waiting in WriteTo after part of a body, and waiting in Read
// after part of a body.
TEST_F(Http2Client, LoopTornDownMidSessionFreesIt) {
  struct Case {
    const char* path;
    Reading how;
  };
  for (Case c : {Case{"/hold", Reading::kWriteTo}, Case{"/partial/4000000/300000", Reading::kWriteTo},
                 Case{"/partial/4000000/300000", Reading::kReadSmall}}) {
    SCOPED_TRACE(std::string(c.path) + " " + name(c.how));
    // Reset per case, since the fixture's server counts holds across the whole test.
    held_ = 0;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto weak = std::make_shared<std::weak_ptr<ClientSession>>();
    auto loop = std::make_unique<EventLoop>(1);
    Spawn(loop->context().get_executor(), requestOnDoomedLoop(port_, c.path, c.how, gone, weak), "doomed request");
    // The server's handler holding means the request reached it and the client is now waiting on
    // the session.
    ASSERT_TRUE(eventually([&] { return held_.load() == 1; }));
    std::this_thread::sleep_for(50ms);  // let the client get to its wait
    // Destroying a one-thread loop destroys its pending tasks, and with them the last owners of
    // the session and the connection.
    loop.reset();
    EXPECT_TRUE(gone->load()) << "the connection outlived its event loop";
    EXPECT_TRUE(weak->expired()) << "the session outlived its event loop";
  }
}

// ---------------------------------------------------------------------------
// Against a scripted peer: what our server never sends.

void put32(std::string& s, uint32_t v) {
  // Appends v as four big-endian bytes.
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
}

// A GOAWAY payload is the last stream ID the sender will process, then an error code, each four
// bytes, on stream 0.
std::string goawayFrame(uint32_t last, uint32_t code) {
  std::string p;
  put32(p, last);
  put32(p, code);
  return frame(kGoaway, 0, 0, p);
}

// The server side of one connection, in blocking calls with deadlines.
class RawPeer {
 public:
  // Wraps a blocking socket without owning it; RawServer closes the descriptor after the script
  // returns.
  explicit RawPeer(int fd) : fd_(fd) {}

  // Sends until every byte is out, retrying after a signal interruption. MSG_NOSIGNAL turns
  // writing to a closed connection into an error instead of SIGPIPE. A zero or failed send returns
  // false.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next frame from the client (its preface is checked and skipped);
  // none at EOF or past the limit.
  std::optional<Frame> Next(std::chrono::milliseconds limit = 10s) {
    // The limit is a deadline across every read this call makes, not per read.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The client's connection preface precedes its first frame and is checked once, before any
      // frame is parsed.
      if (!prefaceSeen_ && buf_.size() >= kPreface.size()) {
        EXPECT_EQ(buf_.substr(0, kPreface.size()), kPreface);
        buf_.erase(0, kPreface.size());
        prefaceSeen_ = true;
      }
      if (prefaceSeen_ && buf_.size() >= 9) {
        // A frame header is nine bytes: a 24-bit payload length, type, flags, then the stream ID.
        size_t len = static_cast<uint8_t>(buf_[0]) << 16 | static_cast<uint8_t>(buf_[1]) << 8 | static_cast<uint8_t>(buf_[2]);
        if (buf_.size() >= 9 + len) {
          Frame f;
          f.type = static_cast<uint8_t>(buf_[3]);
          f.flags = static_cast<uint8_t>(buf_[4]);
          // The top bit of the stream ID is reserved and dropped.
          f.stream = (static_cast<uint32_t>(static_cast<uint8_t>(buf_[5])) << 24 |
                      static_cast<uint32_t>(static_cast<uint8_t>(buf_[6])) << 16 |
                      static_cast<uint32_t>(static_cast<uint8_t>(buf_[7])) << 8 | static_cast<uint8_t>(buf_[8])) &
                     0x7f'ff'ff'ff;
          f.payload = buf_.substr(9, len);
          buf_.erase(0, 9 + len);
          // dataBytes counts the payload of each DATA frame taken, so a script can see how much of
          // an upload arrived.
          if (f.type == kData) dataBytes += static_cast<int64_t>(f.payload.size());
          return f;
        }
      }
      // fill fails at the deadline or at EOF; only the latter sets eof_.
      if (!fill(end)) return std::nullopt;
    }
  }

  // Frames failing pred are dropped, but pred runs on each one, so it can act on frames as they
  // pass. Returns the first match, or nullopt at EOF or when the limit passes.
  template <class Pred>
  std::optional<Frame> Until(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!f || pred(*f)) return f;
    }
    return std::nullopt;
  }

  // Our SETTINGS, then the client's request on stream 1; its SETTINGS are
  // acknowledged on the way (so its larger frame size holds).
  bool Answer() {
    // An empty SETTINGS leaves every setting at its protocol default, the 65535-byte initial
    // window among them.
    Send(settingsFrame({}));
    return Until([this](const Frame& f) {
             if (f.type == kSettings && !(f.flags & kAck)) Send(settingsAck());
             return f.type == kHeaders && f.stream == 1;
           }).has_value();
  }

  // Reads until the client hangs up; hangs up itself once the client said
  // GOAWAY, as a server does.
  bool WaitEof(std::chrono::milliseconds limit = 10s) {
    // Returns true only once a read hit EOF. A timeout of one Next just loops until the overall
    // limit.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      // Half-closing after the client's GOAWAY lets a client that waits for the server to hang up
      // finish closing.
      if (f && f->type == kGoaway) ::shutdown(fd_, SHUT_WR);
      if (!f && eof_) return true;
    }
    return false;
  }

  // Hangs up politely: FIN, then what the client still sends is read, so
  // that the close does not reset the connection under it.
  void HangUp() {
    ::shutdown(fd_, SHUT_WR);
    // Keeps reading until the client closes, so its last frames do not meet a closed socket.
    WaitEof();
  }

  int64_t dataBytes = 0;  // DATA payload bytes read so far

 private:
  // Waits for input no longer than the time left, then takes up to 64 KiB. A zero or failed recv
  // marks EOF.
  bool fill(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[64 << 10];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  bool prefaceSeen_ = false;
  bool eof_ = false;
};

// Accepts one connection on a loopback port and runs script on it, on a
// thread of its own.
class RawServer {
 public:
  // Binds to a system-picked loopback port and reads it back with getsockname. The thread waits up
  // to 20 seconds for one connection. A 10-second send timeout makes a Send the client never
  // drains fail instead of blocking forever. The thread captures this, so the object must not move
  // while it runs.
  explicit RawServer(std::function<void(RawPeer&)> script) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      RawPeer peer(fd);
      script(peer);
      ::close(fd);
    });
  }
  // Joins before closing the listening socket, which the thread may still be polling.
  ~RawServer() {
    Join();
    ::close(lfd_);
  }
  // Waits for the script to end (what it noted may be read then).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int lfd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// One HEADERS frame carrying the whole block with its header-end flag set; endStream also ends the
// stream.
std::string responseHeaders(uint32_t stream, const Fields& fields, bool endStream = false) {
  return headersFrame(stream, headerBlock(fields), true, endStream);
}

TEST(Http2ClientPeer, InformationalResponsesReachTheTrace) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "the hook refuses the 103" : "the hook takes them");
    // Written by the server thread and read only after Join.
    uint32_t resetCode = 0;
    RawServer server([&](RawPeer& peer) {
      if (!peer.Answer()) {
        ADD_FAILURE() << "no request";
        return;
      }
      // A 103 whose Link field the hook must see, before the final answer.
      peer.Send(responseHeaders(1, {{":status", "103"}, {"link", "</a.css>; rel=preload"}}));
      if (refuse) {
        // Refusing a 1xx makes the client reset the stream; the test expects a CANCEL code.
        if (auto rst = peer.Until(isType(kRst, 1))) resetCode = rst->u32(0);
        return;
      }
      // A 100 and then the final 200 with its two-byte body, all in one send.
      peer.Send(responseHeaders(1, {{":status", "100"}}) + responseHeaders(1, {{":status", "200"}, {"content-length", "2"}}) +
                dataFrame(1, "ok", true));
      peer.WaitEof();
    });
    EventLoop loop(1);
    runOn(loop.context().get_executor(), [&]() -> Task<void> {
      auto session = co_await dial(server.port());
      CO_REQUIRE(session);
      std::vector<std::pair<int, std::string>> informational;
      int firstBytes = 0;
      auto trace = std::make_shared<ClientTrace>();
      trace->GotFirstResponseByte = [&] { ++firstBytes; };
      // Called once per informational response. A non-empty error returned from it fails the round
      // trip with that very message.
      trace->Got1xxResponse = [&](int code, const Header& h) -> Error {
        informational.emplace_back(code, h.Get("Link"));
        return refuse ? Error("no early hints, thanks") : Error();
      };
      auto req = requestFor(server.port(), "/");
      req.Trace = trace;
      auto resp = co_await session->RoundTrip(req, targetFor(server.port(), "/"), req.Ctx);
      // The first-byte hook fires once per request, even though several header blocks arrive.
      EXPECT_EQ(firstBytes, 1);
      if (refuse) {
        CO_REQUIRE(!resp);
        EXPECT_EQ(resp.error().message(), "no early hints, thanks");
        EXPECT_EQ(informational, (std::vector<std::pair<int, std::string>>{{103, "</a.css>; rel=preload"}}));
        co_return;
      }
      CO_REQUIRE_OK(resp);
      EXPECT_EQ(resp->StatusCode, 200);
      EXPECT_EQ(resp->ContentLength, 2);
      EXPECT_EQ(informational, (std::vector<std::pair<int, std::string>>{{103, "</a.css>; rel=preload"}, {100, ""}}));
      std::string text;
      co_await resp->Body->WriteTo([&](std::span<const char> d) { text.append(d.data(), d.size()); });
      EXPECT_EQ(text, "ok");
    });
    server.Join();
    if (refuse) {
      EXPECT_EQ(resetCode, kCancel);
    }
  }
}

TEST(Http2ClientPeer, HostilePeerEndings) {
  // 70 values of 16000 bytes are 1,120,000 bytes before names, past the 1 MiB (1,048,576-byte)
  // limit. The block goes out as one HEADERS frame and a handful of 256 KiB CONTINUATIONs.
  std::string big;  // a header list past the 1 MiB limit
  {
    Fields fields;
    for (int i = 0; i < 70; ++i) fields.emplace_back("x-filler-" + std::to_string(i), std::string(16000, 'a'));
    fields.insert(fields.begin(), {":status", "200"});
    std::string block = headerBlock(fields);
    constexpr size_t kPiece = 256 << 10;  // few CONTINUATIONs: nghttp2 limits their number
    for (size_t off = 0; off < block.size(); off += kPiece) {
      std::string_view piece = std::string_view(block).substr(off, kPiece);
      bool last = off + kPiece >= block.size();
      big += off == 0 ? headersFrame(1, piece, last, false) : continuationFrame(1, piece, last);
    }
  }
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> script;
    bool headerFails;  // the round trip fails, rather than the body
    std::string want;  // in the error's text
    bool unusable;     // the session takes no further request
  };
  // Each case scripts one misbehaving peer. It says whether the round trip or the body read fails,
  // what the error text must contain, and whether the session must stop taking requests.
  const std::vector<Case> cases = {
      {"reset inside the body",
       [](RawPeer& p) {
         if (!p.Answer()) return;
         // Ten body bytes arrive before the reset, which the client must still deliver before the
         // stream error.
         p.Send(responseHeaders(1, {{":status", "200"}, {"content-length", "100"}}) + dataFrame(1, "0123456789", false) +
                rstFrame(1, kCancel));
         p.WaitEof();
       },
       false, "stream error: stream ID 1; CANCEL", false},
      {"hang-up inside a declared body",
       [](RawPeer& p) {
         if (!p.Answer()) return;
         p.Send(responseHeaders(1, {{":status", "200"}, {"content-length", "100"}}) + dataFrame(1, "0123456789", false));
         p.HangUp();
       },
       false, ErrUnexpectedEOF().message(), true},
      {"hang-up inside an undeclared body",
       [](RawPeer& p) {
         if (!p.Answer()) return;
         p.Send(responseHeaders(1, {{":status", "200"}}) + dataFrame(1, "0123456789", false));
         p.HangUp();
       },
       false, ErrUnexpectedEOF().message(), true},
      {"hang-up before the answer",
       [](RawPeer& p) {
         if (!p.Answer()) return;
         p.HangUp();
       },
       true, ErrUnexpectedEOF().message(), true},
      {"GOAWAY that leaves the request out",
       [](RawPeer& p) {
         if (!p.Answer()) return;
         // A last stream ID of 0 means request 1 was never processed, so the round trip fails and
         // the session is done.
         p.Send(goawayFrame(0, kNoError));
         p.WaitEof();
       },
       true, "GOAWAY", true},
      {"header list past the limit",
       [&big](RawPeer& p) {
         if (!p.Answer()) return;
         p.Send(big);
         EXPECT_TRUE(p.Until(isType(kRst, 1))) << "the stream was not reset";
         p.WaitEof();
       },
       true, "header list too large", false},
      {"a frame no peer may send",
       [](RawPeer& p) {
         if (!p.Answer()) return;
         // DATA on stream 0 is a connection error, answered with a GOAWAY carrying PROTOCOL_ERROR.
         p.Send(dataFrame(0, "x", false));
         auto g = p.Until([](const Frame& f) { return f.type == kGoaway; });
         EXPECT_TRUE(g && parseGoaway(*g) && parseGoaway(*g)->code == kProtocolError);
         p.WaitEof();
       },
       true, "PROTOCOL_ERROR", true},
      {"a header block in more CONTINUATIONs than nghttp2 takes",
       [](RawPeer& p) {
         if (!p.Answer()) return;
         std::string block = headerBlock({{":status", "200"}, {"x-padding", std::string(64, 'a')}});
         // One block byte per frame makes the header block span dozens of CONTINUATIONs, which the
         // client answers with ENHANCE_YOUR_CALM.
         std::string frames = headersFrame(1, std::string_view(block).substr(0, 1), false, false);
         for (size_t off = 1; off < block.size(); ++off) {
           frames += continuationFrame(1, std::string_view(block).substr(off, 1), off + 1 == block.size());
         }
         p.Send(frames);
         auto g = p.Until([](const Frame& f) { return f.type == kGoaway; });
         EXPECT_TRUE(g && parseGoaway(*g) && parseGoaway(*g)->code == kEnhanceYourCalm);
         p.WaitEof();
       },
       true, "Too many CONTINUATION frames", true},
      {"a flood of PINGs whose answers are never read",
       [](RawPeer& p) {
         // This peer never reads the client's request or acknowledges its settings; it only floods
         // PINGs.
         p.Send(settingsFrame({}));
         std::string pings;
         for (int i = 0; i < 4096; ++i) pings += pingFrame(static_cast<uint64_t>(i));
         // Once the answers fill the socket buffers, nghttp2 lets a bounded
         // number wait and then gives up on the peer.
         for (int64_t sent = 0; sent < (256 << 20) && p.Send(pings);) sent += static_cast<int64_t>(pings.size());
         p.WaitEof();
       },
       true, "Flooding", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    EventLoop loop(1);
    runOn(loop.context().get_executor(), [&]() -> Task<void> {
      auto session = co_await dial(server.port());
      CO_REQUIRE(session);
      auto req = requestFor(server.port(), "/");
      // Bounds a case whose peer the client wrongly waits for.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      req.Ctx = ctx;
      auto resp = co_await session->RoundTrip(req, targetFor(server.port(), "/"), req.Ctx);
      Error err;
      if (c.headerFails) {
        CO_REQUIRE(!resp);
        err = resp.error();
      } else {
        CO_REQUIRE_OK(resp);
        // Every case whose body is read sends exactly the ten bytes "0123456789" first.
        auto got = co_await readAll(*resp->Body, 4096);
        EXPECT_EQ(got.bytes, 10);
        err = got.err;
      }
      EXPECT_THAT(err.message(), HasSubstr(c.want));
      if (c.unusable) {
        // The session may learn of a connection failure a moment after the request failed, so this
        // polls for up to about 5 seconds.
        for (int i = 0; i < 500 && session->Reusable(); ++i) co_await SleepFor(Context::Background(), 10ms);
        EXPECT_FALSE(session->Reusable());
      } else {
        EXPECT_TRUE(session->Reusable());
      }
    });
    // The loop runs on until the peer is done: the client's last frames
    // (a reset, its GOAWAY) are still to be written.
    server.Join();
  }
}

TEST(Http2ClientPeer, UploadIntoAWindowThatNeverOpensEndsWithTheContext) {
  uint32_t resetCode = 0;
  int64_t uploaded = -1;
  // The peer never enlarges the client's send window, so the upload stalls once the initial window
  // is spent. The script waits for the client's reset and notes how many DATA bytes came before
  // it.
  RawServer server([&](RawPeer& peer) {
    if (!peer.Answer()) return;
    if (auto rst = peer.Until(isType(kRst, 1))) resetCode = rst->u32(0);
    uploaded = peer.dataBytes;
    peer.WaitEof();
  });
  EventLoop loop(1);
  auto body = std::make_shared<ZeroBody>(10 * kMiB, SIZE_MAX);
  runOn(loop.context().get_executor(), [&]() -> Task<void> {
    auto session = co_await dial(server.port());
    CO_REQUIRE(session);
    // Nothing but this 500 ms deadline can end the stalled upload.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    auto req = requestFor(server.port(), "/", "PUT");
    req.Body = body;
    auto resp = co_await session->RoundTrip(req, targetFor(server.port(), "/"), ctx);
    cancel();
    CO_REQUIRE(!resp);
    EXPECT_EQ(resp.error(), DeadlineExceeded());
    EXPECT_EQ(body->closes.load(), 1);
  });
  server.Join();
  EXPECT_EQ(resetCode, kCancel);
  // 65535 bytes is HTTP/2's default initial stream window, which the empty SETTINGS left in place.
  EXPECT_EQ(uploaded, 65535) << "the upload did not stop at the peer's initial window";
  EXPECT_EQ(body->closes.load(), 1);
}

// ---------------------------------------------------------------------------
// Against nginx, h2c with prior knowledge.

TEST(Http2ClientNginx, DownloadsAStaticFile) {
  // Skipped where no nginx command is found on the path.
  if (std::system("command -v nginx > /dev/null 2>&1") != 0) GTEST_SKIP() << "nginx is not installed";
  std::string dirTemplate = testing::TempDir() + "h2client-nginx-XXXXXX";
  // mkdtemp fills in the X characters to make a new private directory for config, logs and the
  // served file.
  std::string dir = ::mkdtemp(dirTemplate.data());
  std::filesystem::create_directories(dir + "/www");
  std::filesystem::create_directories(dir + "/logs");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/www").c_str(), 0755);
  constexpr int64_t kSize = 3 * kMiB + 11;
  {
    std::ofstream f(dir + "/www/file", std::ios::binary);
    // The file holds the same 251-periodic pattern, written the way writePattern slices it, so
    // receive can check it.
    for (int64_t pos = 0; pos < kSize;) {
      int64_t n = std::min<int64_t>(64 << 10, kSize - pos);
      f.write(pattern().data() + pos % 251, static_cast<std::streamsize>(n));
      pos += n;
    }
  }
  int port = FreePort();
  {
    std::ofstream conf(dir + "/nginx.conf");
    // Runs one foreground process with every path under the temporary directory. It serves the www
    // directory over HTTP/2 on a plain port, which the client reaches with prior knowledge.
    conf << "master_process off;\ndaemon off;\nworker_processes 1;\n"
         << "error_log " << dir << "/logs/error.log warn;\npid " << dir << "/logs/nginx.pid;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << dir << "/logs/body;\n  proxy_temp_path " << dir << "/logs/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/logs/fastcgi;\n  uwsgi_temp_path " << dir << "/logs/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/logs/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port << " http2;\n    root " << dir << "/www;\n  }\n}\n";
  }
  Process nginx({"nginx", "-e", dir + "/logs/error.log", "-p", dir + "/", "-c", dir + "/nginx.conf"});
  // Waits up to 10 seconds for the port to accept connections; on failure, the process's error
  // output goes into the message.
  bool up = eventually([&] { return testsupport::Listening(port); }, 10s);
  ASSERT_TRUE(up) << "nginx did not start: " << nginx.Err();

  EventLoop loop(1);
  runOn(loop.context().get_executor(), [&]() -> Task<void> {
    auto session = co_await dial(port);
    CO_REQUIRE(session);
    for (Reading how : {Reading::kWriteTo, Reading::kReadLarge}) {
      SCOPED_TRACE(name(how));
      auto req = requestFor(port, "/file");
      auto resp = co_await session->RoundTrip(req, targetFor(port, "/file"), req.Ctx);
      CO_REQUIRE_OK(resp);
      EXPECT_EQ(resp->StatusCode, 200);
      EXPECT_EQ(resp->ContentLength, kSize);
      auto got = co_await receive(*resp->Body, how);
      EXPECT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.bytes, kSize);
      EXPECT_EQ(got.mismatch, -1);
      EXPECT_TRUE(session->Reusable());
    }
    auto req = requestFor(port, "/nothing-here");
    auto missing = co_await session->RoundTrip(req, targetFor(port, "/nothing-here"), req.Ctx);
    CO_REQUIRE_OK(missing);
    // A missing file gives a 404 with its standard reason phrase on the same session.
    EXPECT_EQ(missing->Status, "404 Not Found");
    session->Close();
  });
  // SIGTERM stops the server; a wait that times out is reported, not awaited forever.
  nginx.Signal(SIGTERM);
  auto out = nginx.Wait(10s);
  EXPECT_FALSE(out.timedOut);
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing at the end of the test.
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
