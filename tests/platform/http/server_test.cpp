#include "platform/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/io.hpp"
#include "platform/base/shared_bytes.hpp"
#include "platform/context/loop.hpp"
#include "platform/tls/config.hpp"
#include "support/eventually.hpp"
#include "support/h2_raw.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::Outcome;
using testsupport::eventually;

const std::string kIdentity = std::string(VORNAX_SOURCE_DIR) + "/src/main/identity/";

// The bytes every download is cut from: no period that divides a TLS record
// or a frame, so a byte lost, doubled or misplaced shows in the content.
const std::vector<char>& bigChunk() {
  static const std::vector<char> b = [] {
    std::vector<char> v(1 << 20);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>('a' + i % 23);
    return v;
  }();
  return b;
}

// bigChunk() as bytes the writers may hold without copying.
std::span<const char> sharedChunk() {
  static const std::span<const char> shared = MakeSharedBytes(bigChunk());
  return shared;
}

// What /bytes?n=N&chunk=C sends.
std::string expectedBytes(size_t n, size_t step) {
  std::string out;
  while (out.size() < n) out.append(bigChunk().data(), std::min(step, n - out.size()));
  return out;
}

int64_t queryInt(const Request& r, const char* key, int64_t fallback) {
  std::string v = r.Url.QueryValue(key);
  return v.empty() ? fallback : std::stoll(v);
}

// What the handlers saw, read by the test thread.
struct Probe {
  std::mutex mu;
  std::vector<std::string> remotes;  // RemoteAddr of every request
  std::string writeError;            // the error that ended /stream or /over
  std::string proto;                 // Proto of the last /bytes request
  std::string upload;                // what the last /upload counted, as it answers
  std::atomic<int> started{0};       // handlers of /sleep and /ctx that began
  std::atomic<bool> ctxEnded{false}; // /ctx saw its context end

  std::string WriteError() {
    std::lock_guard lock(mu);
    return writeError;
  }
  std::vector<std::string> Remotes() {
    std::lock_guard lock(mu);
    return remotes;
  }
  std::string Upload() {
    std::lock_guard lock(mu);
    return upload;
  }
};

// The test server's routes:
//   /bytes?n=N&chunk=C[&nolen=1][&shared=1]
//                                 N bytes in writes of C (Content-Length unless nolen),
//                                 from shared bytes with shared
//   /upload?buf=B                 reads the body in pieces of B, answers the byte count
//   /sleep?ms=M                   answers "done" after M ms
//   /ctx                          waits (at most 20 s) for the request context to end
//   /stream                       1 MiB writes until one fails (at most 4 GiB)
//   /over, /short                 write more (less) than the Content-Length they set
//   /throw                        the handler throws
//   /echo/a%20b                   the request's fields, separated by '|' 
Handler testHandler(std::shared_ptr<Probe> probe) {
  return [probe](ResponseWriter& w, Request& r) -> Task<void> {
    const std::string& path = r.Url.Path;
    {
      std::lock_guard lock(probe->mu);
      probe->remotes.push_back(r.RemoteAddr);
    }
    if (path == "/bytes") {
      // The same bytes, from a copy the writers know as shared, or not.
      std::span<const char> chunk = r.Url.HasQuery("shared") ? sharedChunk() : std::span<const char>(bigChunk());
      int64_t n = queryInt(r, "n", 0);
      int64_t step = queryInt(r, "chunk", 32768);
      {
        std::lock_guard lock(probe->mu);
        probe->proto = r.Proto;
      }
      if (!r.Url.HasQuery("nolen")) w.Headers().Set("Content-Length", std::to_string(n));
      while (n > 0) {
        size_t len = static_cast<size_t>(std::min<int64_t>(n, step));
        auto written = co_await w.Write(std::span<const char>(chunk.data(), len));
        if (!written) break;
        n -= static_cast<int64_t>(len);
      }
    } else if (path == "/upload") {
      std::vector<char> buf(static_cast<size_t>(queryInt(r, "buf", 65536)));
      int64_t total = 0;
      for (;;) {
        auto n = co_await r.RequestBody->Read(buf);
        if (!n) {
          if (!IsEndOfStream(n.error())) total = -1;
          break;
        }
        total += static_cast<int64_t>(*n);
      }
      std::string answer = std::to_string(total) + " " + std::to_string(r.ContentLength);
      {
        std::lock_guard lock(probe->mu);
        probe->upload = answer;
      }
      co_await w.Write(std::string_view(answer));
    } else if (path == "/sleep") {
      probe->started++;
      co_await SleepFor(r.Ctx, queryInt(r, "ms", 0) * kMillisecond);
      co_await w.Write(std::string_view("done"));
    } else if (path == "/ctx") {
      probe->started++;
      Error e = co_await SleepFor(r.Ctx, 20 * kSecond);
      probe->ctxEnded = static_cast<bool>(e);
    } else if (path == "/stream") {
      const auto& chunk = bigChunk();
      Error err;
      for (int i = 0; i < 4096 && !err; ++i) {
        auto n = co_await w.Write(std::span<const char>(chunk.data(), chunk.size()));
        if (!n) err = n.error();
      }
      std::lock_guard lock(probe->mu);
      probe->writeError = err.text();
    } else if (path == "/over") {
      w.Headers().Set("Content-Length", "3");
      auto n = co_await w.Write(std::string_view("12345"));
      std::lock_guard lock(probe->mu);
      probe->writeError = n ? "none" : n.error().message();
    } else if (path == "/short") {
      w.Headers().Set("Content-Length", "10");
      co_await w.Write(std::string_view("12345"));
    } else if (path == "/echo/a b") {
      std::string text = r.Method + "|" + r.RequestURI + "|" + r.Url.Path + "|" + r.Url.RawQuery + "|" + r.Proto +
                         "|" + r.Host + "|" + (r.Headers.Has("Host") ? "host-in-headers" : "") + "|" +
                         r.Headers.Get("X-Custom-Thing") + "|" + (r.TLS ? "tls" : "clear");
      co_await w.Write(std::string_view(text));
    } else if (path == "/throw") {
      throw std::runtime_error("boom");
    } else {
      w.WriteHeader(404);
    }
  };
}

template <class T>
T runSync(EventLoop& loop, Task<T> task, std::chrono::seconds bound = 60s) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  Spawn(loop.MakeStrand(), std::move(task), "test", std::function<void(T)>([p](T v) { p->set_value(std::move(v)); }));
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    return T{};
  }
  return f.get();
}

Outcome curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "30"});
  return testsupport::Run(args, 60s);
}

// A loopback client for what curl will not send; rcvbuf > 0 sets its
// receive buffer (a slow reader's).
class RawClient : public testsupport::RawSocket {
 public:
  explicit RawClient(int port, int rcvbuf = 0) : RawSocket(port, {.receiveBuffer = rcvbuf}) {}
};

std::shared_ptr<const tls::Config> testIdentity() {
  auto pair = tls::KeyPair::FromFiles(kIdentity + "cert.pem", kIdentity + "key.pem");
  EXPECT_TRUE(pair) << pair.error().message();
  auto config = std::make_shared<tls::Config>();
  if (pair) config->Certificates.push_back(*pair);
  return config;
}

// Options with some fields set: opts([](ServerOptions& o) { o.H2C = true; }).
template <class F>
ServerOptions opts(F set) {
  ServerOptions o;
  set(o);
  return o;
}

class ServerTest : public testing::Test {
 protected:
  void Start(ServerOptions options = {}, const std::string& network = "tcp4",
             const std::string& address = "127.0.0.1:0") {
    if (!options.Handler) options.Handler = testHandler(probe);
    auto listener = Listen(network, address);
    ASSERT_TRUE(listener) << listener.error().message();
    port = listener->Port();
    server = std::make_unique<Server>(std::move(options));
    auto done = std::make_shared<std::promise<Error>>();
    served = done->get_future();
    Spawn(loop.MakeStrand(), server->Serve(std::move(*listener)), "serve",
          std::function<void(Error)>([done](Error e) { done->set_value(std::move(e)); }));
  }

  Error Shutdown(Duration grace) {
    stopped = true;
    return runSync(loop, server->Shutdown(grace));
  }

  // What Serve returned (after a shutdown).
  Error Served() {
    if (served.wait_for(10s) != std::future_status::ready) return Error("Serve did not return");
    return served.get();
  }

  void TearDown() override {
    if (server && !stopped) Shutdown(2 * kSecond);
  }

  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }

  EventLoop loop{2};  // first: it outlives the server
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::unique_ptr<Server> server;
  std::future<Error> served;
  bool stopped = false;
  int port = 0;
};

// ---- responses ----

TEST_F(ServerTest, ResponseFramingAndExactSizes) {
  Start();
  struct Case {
    std::string target;
    std::vector<std::string> extra;
    std::string sizeAndCode;
    std::string framing;  // a header line that must be there; "" for none of the two
  } cases[] = {
      {"/bytes?n=0", {}, "0 200", "Content-Length: 0"},
      {"/bytes?n=1", {}, "1 200", "Content-Length: 1"},
      {"/bytes?n=1000000&chunk=32768", {}, "1000000 200", "Content-Length: 1000000"},
      {"/bytes?n=3000000&chunk=1048576", {}, "3000000 200", "Content-Length: 3000000"},
      // Small writes without a length are held and measured at the end...
      {"/bytes?n=4000&chunk=100&nolen=1", {}, "4000 200", "Content-Length: 4000"},
      // ...larger ones are chunked, or delimited by the close for HTTP/1.0.
      {"/bytes?n=100000&chunk=1000&nolen=1", {}, "100000 200", "Transfer-Encoding: chunked"},
      {"/bytes?n=100000&chunk=65536&nolen=1", {}, "100000 200", "Transfer-Encoding: chunked"},
      {"/bytes?n=100000&chunk=1000&nolen=1", {"--http1.0"}, "100000 200", ""},
      {"/nowhere", {}, "0 404", "Content-Length: 0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--http1.1", "-D", "-", "-o", "/dev/null", "-w", "%{size_download} %{http_code}"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(url(c.target));
    Outcome o = curl(args);
    EXPECT_EQ(o.status, 0) << c.target << ": " << o.err;
    std::string head = o.out.substr(0, o.out.find("\r\n\r\n") + 2);
    EXPECT_TRUE(o.out.ends_with(c.sizeAndCode)) << c.target << ": " << o.out;
    if (c.framing.empty()) {
      EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
      EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find(c.framing + "\r\n"), std::string::npos) << c.target << ": " << head;
    }
    EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
    EXPECT_NE(head.find(" GMT\r\n"), std::string::npos) << head;
  }
}

TEST_F(ServerTest, RequestFields) {
  Start();
  struct Case {
    std::string request, fields;
  } cases[] = {
      {"GET /echo/a%20b?q=1 HTTP/1.1\r\nHost: h.test:80\r\nx-custom-thing: v\r\n\r\n",
       "GET|/echo/a%20b?q=1|/echo/a b|q=1|HTTP/1.1|h.test:80||v|clear"},
      {"DELETE /echo/a%20b HTTP/1.0\r\n\r\n", "DELETE|/echo/a%20b|/echo/a b||HTTP/1.0|||"},
      {"GET http://abs.test/echo/a%20b HTTP/1.1\r\nHost: abs.test\r\n\r\n",
       "GET|http://abs.test/echo/a%20b|/echo/a b||HTTP/1.1|abs.test||"},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    ASSERT_TRUE(raw.Send(c.request));
    bool closed;
    std::string out = raw.Read(closed, "|clear");
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.fields + (c.fields.ends_with("clear") ? "" : "|clear"))) << out;
  }
  Outcome o = curl({"--http1.1", url("/echo/a%20b")});
  EXPECT_EQ(o.out, "GET|/echo/a%20b|/echo/a b||HTTP/1.1|127.0.0.1:" + std::to_string(port) + "|||clear") << o.err;
}

TEST_F(ServerTest, HeadSendsNoBodyButKeepsTheLength) {
  Start();
  // Two HEADs on one connection: a body sent by mistake would be read as
  // the start of the second response.
  RawClient c(port);
  ASSERT_TRUE(c.Send("HEAD /bytes?n=5000 HTTP/1.1\r\nHost: t\r\n\r\nHEAD /bytes?n=7 HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool closed;
  std::string out = c.Read(closed, "Content-Length: 7\r\n", 10s);
  out += c.Read(closed, {}, 300ms);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("Content-Length: 5000\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
  EXPECT_EQ(out.find('x'), std::string::npos) << out;
  EXPECT_FALSE(closed);
}

TEST_F(ServerTest, ContentLengthIsHonouredExactly) {
  Start();
  Outcome o = curl({"--http1.1", "-o", "/dev/null", url("/over")});
  EXPECT_EQ(probe->WriteError(), "http: wrote more than the declared Content-Length");
  // A handler that writes less than it declared: the connection ends short.
  o = curl({"--http1.1", "-o", "/dev/null", url("/short")});
  EXPECT_EQ(o.status, 18) << o.err;  // partial file
}

TEST_F(ServerTest, HandlerExceptionClosesTheConnectionOnly) {
  Start();
  Outcome o = curl({"--http1.1", url("/throw")});
  EXPECT_EQ(o.status, 52) << o.err;  // empty reply
  o = curl({"--http1.1", "-w", "%{http_code}", "-o", "/dev/null", url("/bytes?n=10")});
  EXPECT_EQ(o.out, "200");
}

// ---- keep-alive ----

TEST_F(ServerTest, KeepAliveReusesTheConnection) {
  Start();
  Outcome o = curl({"--http1.1", "-v", "-o", "/dev/null", "-o", "/dev/null", url("/bytes?n=100000"),
                    url("/bytes?n=10&nolen=1")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("Re-using existing connection"), std::string::npos) << o.err;
  auto remotes = probe->Remotes();
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0], remotes[1]);
  EXPECT_TRUE(remotes[0].starts_with("127.0.0.1:")) << remotes[0];
}

TEST_F(ServerTest, PipelinedRequestsAndUnreadBodies) {
  Start();
  RawClient c(port);
  // The first handler ignores its small body: it is drained, and the
  // request behind it is served on the same connection.
  ASSERT_TRUE(c.Send("POST /bytes?n=2 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
                     "POST /bytes?n=3 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
                     "GET /bytes?n=4 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  bool closed;
  std::string out = c.ReadToClose(closed);
  EXPECT_TRUE(closed);
  size_t first = out.find("\r\n\r\nab");
  size_t second = out.find("\r\n\r\nabc", first + 6);
  size_t third = out.find("Connection: close\r\n", second);
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nabcd")) << out;
  auto remotes = probe->Remotes();
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[0], remotes[2]);
}

TEST_F(ServerTest, HttpOnePointZeroClosesUnlessAskedToKeepAlive) {
  Start();
  {
    RawClient c(port);
    ASSERT_TRUE(c.Send("GET /bytes?n=3 HTTP/1.0\r\n\r\n"));
    bool closed;
    std::string out = c.ReadToClose(closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  }
  RawClient c(port);
  ASSERT_TRUE(c.Send("GET /bytes?n=3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  bool closed;
  std::string out = c.Read(closed, "\r\n\r\nabc");
  EXPECT_NE(out.find("Connection: keep-alive\r\n"), std::string::npos) << out;
  ASSERT_TRUE(c.Send("GET /bytes?n=2 HTTP/1.0\r\n\r\n"));
  out = c.ReadToClose(closed);
  EXPECT_TRUE(out.ends_with("\r\n\r\nab")) << out;
  EXPECT_TRUE(closed);
}

// ---- request bodies ----

TEST_F(ServerTest, UploadsAreReadToTheEnd) {
  Start();
  std::string file = testing::TempDir() + "/upload.bin";
  {
    std::ofstream f(file, std::ios::binary);
    std::string block(1000, 'u');
    for (int i = 0; i < 10'000; ++i) f << block;
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* answer;
  } cases[] = {
      {"content-length", {}, "10000000 10000000"},
      {"small reads", {"-H", "X-Small: 1"}, "10000000 10000000"},
      {"chunked", {"-H", "Transfer-Encoding: chunked"}, "10000000 -1"},
      {"100-continue", {"-H", "Expect: 100-continue"}, "10000000 10000000"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--http1.1", "-v", "--data-binary", "@" + file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(url(std::string("/upload") + (std::string(c.name) == "small reads" ? "?buf=8192" : "")));
    Outcome o = curl(args);
    EXPECT_EQ(o.status, 0) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, c.answer) << c.name;
    if (std::string(c.name) == "100-continue") {
      EXPECT_NE(o.err.find("< HTTP/1.1 100 Continue"), std::string::npos) << o.err;
    }
  }
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheHandlerReads) {
  Start();
  RawClient c(port);
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  bool closed;
  std::string out = c.Read(closed, "\r\n\r\n");
  EXPECT_EQ(out, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abcd"));
  out = c.Read(closed, "4 4");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;

  // A handler that answers without reading: no 100 Continue, and the
  // connection closes since the client may or may not send the body.
  RawClient d(port);
  ASSERT_TRUE(d.Send("POST /bytes?n=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  out = d.ReadToClose(closed);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, ChunkedExtensionsAndTrailersKeepTheConnection) {
  Start();
  RawClient c(port);
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3;a=b\r\nabc\r\n2 ; q=\"x;y\"\r\nde\r\n0;last\r\nX-Sum: 5\r\nY: two words\r\n\r\n"
                     "GET /bytes?n=4 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  bool closed;
  std::string out = c.ReadToClose(closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
  EXPECT_NE(out.find("\r\n\r\n5 -1HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nabcd")) << out;
}

// ---- malformed requests ----

// About kib KiB of header fields of 1 KiB each.
std::string manyFields(int kib) {
  std::string out;
  for (int i = 0; i < kib; ++i) out += "X-F" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  return out;
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  Start();
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad method", "G(T / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad field", "GET / HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad target", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"expectation", "GET / HTTP/1.1\r\nHost: t\r\nExpect: tea\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      {"header too large", "GET / HTTP/1.1\r\nHost: t\r\n" + manyFields(1100) + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"field too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(100 << 10, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    raw.Send(c.request);
    bool closed;
    std::string out = raw.ReadToClose(closed);
    EXPECT_TRUE(out.starts_with(c.statusLine + "\r\n")) << c.name << ": " << out.substr(0, 200);
    EXPECT_TRUE(closed) << c.name;
    std::string code = c.statusLine.substr(9);
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + code) || out.find("\r\n\r\n" + code + ":") != std::string::npos)
        << c.name << ": " << out.substr(0, 300);
  }
  // Just under the limit is fine.
  RawClient raw(port);
  raw.Send("GET /bytes?n=1 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + manyFields(1000) + "\r\n");
  bool closed;
  EXPECT_TRUE(raw.ReadToClose(closed).starts_with("HTTP/1.1 200 OK\r\n"));
}

// A body whose framing is in doubt is never read as the next request: each
// request below hides "GET /bytes?n=7" in what it sends after its headers.
TEST_F(ServerTest, SmugglingShapesAreRefusedAndClosed) {
  Start();
  const std::string hidden = "GET /bytes?n=7 HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string chunkedHidden = std::to_string(hidden.size()) + "\r\n" + hidden + "\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    std::string fields;   // after the request line and Host
    std::string status;   // the one answer expected
    bool handlerRuns;     // refused before the handler, or cut while it reads
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", "501 Not Implemented", false},
      {"identity", "Transfer-Encoding: identity\r\n", "501 Not Implemented", false},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\n", "501 Not Implemented", false},
      {"gzip after chunked", "Transfer-Encoding: chunked, gzip\r\n", "501 Not Implemented", false},
      {"quoted coding", "Transfer-Encoding: \"chunked\"\r\n", "501 Not Implemented", false},
      {"coding across fields", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
       "501 Not Implemented", false},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", "400 Bad Request", false},
      {"chunked fields twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request",
       false},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "400 Bad Request", false},
      {"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "400 Bad Request", false},
      {"unknown coding and length", "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n", "400 Bad Request",
       false},
      {"conflicting lengths", "Content-Length: 0\r\nContent-Length: 5\r\n", "400 Bad Request", false},
      {"length list", "Content-Length: 0, 5\r\n", "400 Bad Request", false},
      {"length past 63 bits", "Content-Length: 9223372036854775808\r\n", "400 Bad Request", false},
      {"length past 63 bits, leading zeros", "Content-Length: 00012297829382367771984\r\n", "400 Bad Request",
       false},
      {"space before colon", "Transfer-Encoding : chunked\r\n", "400 Bad Request", false},
      // Chunks that cannot be framed: found while the handler reads them.
      {"chunk size past 64 bits", "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff", "400 Bad Request", true},
      {"bad chunk line", "Transfer-Encoding: chunked\r\n\r\nzz", "400 Bad Request", true},
      // Every line of the chunked coding ends with CRLF, never with a bare
      // LF or CR: a peer that took one for a line's end would frame the
      // rest differently (here, some would read the hidden request as a
      // trailer, others as a request).
      {"bare LF in the size line", "Transfer-Encoding: chunked\r\n\r\n0\n", "400 Bad Request", true},
      {"bare LF in an extension", "Transfer-Encoding: chunked\r\n\r\n0;x\n", "400 Bad Request", true},
      {"bare LF in a trailer", "Transfer-Encoding: chunked\r\n\r\n0\r\nX: a\n", "400 Bad Request", true},
      {"bare LF after a chunk", "Transfer-Encoding: chunked\r\n\r\n1\r\nz\n0\r\n", "400 Bad Request", true},
      {"bare CR in an extension", "Transfer-Encoding: chunked\r\n\r\n0;x\ry", "400 Bad Request", true},
      {"bare CR in a trailer", "Transfer-Encoding: chunked\r\n\r\n0\r\nX: a\rb", "400 Bad Request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = probe->Remotes().size();
    RawClient raw(port);
    ASSERT_TRUE(raw.connected());
    bool bodyInFields = c.fields.find("\r\n\r\n") != std::string::npos;
    std::string req = "POST /upload HTTP/1.1\r\nHost: t\r\n" + c.fields;
    req += bodyInFields ? "\r\n" + hidden : "\r\n" + chunkedHidden;
    raw.Send(req);
    bool closed;
    std::string out = raw.ReadToClose(closed);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 " + c.status + "\r\n")) << out.substr(0, 200);
    EXPECT_TRUE(closed);
    // One answer only: the hidden request was never served.
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
    EXPECT_EQ(probe->Remotes().size(), before + (c.handlerRuns ? 1 : 0));
    // A body cut by a framing error reads as an error (-1), not as an end,
    // and the answer is the server's refusal, not the handler's.
    if (c.handlerRuns) {
      EXPECT_EQ(probe->Upload(), "-1 -1");
      EXPECT_TRUE(out.ends_with("\r\n\r\n400 Bad Request: malformed chunked encoding")) << out;
    }
  }
  // HTTP/1.0 has no codings: a message that names one is framed wrongly.
  RawClient raw(port);
  raw.Send("POST /upload HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHidden);
  bool closed;
  std::string out = raw.ReadToClose(closed);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out.substr(0, 200);
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
  // A bare LF does not end a field line.
  RawClient bare(port);
  bare.Send("POST /upload HTTP/1.1\r\nHost: t\nTransfer-Encoding: chunked\r\n\r\n" + chunkedHidden);
  out = bare.ReadToClose(closed);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out.substr(0, 200);
  EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
}

// ---- deadlines ----

TEST_F(ServerTest, SlowHeadersAreCutOffByTheReadTimeout) {
  Start(opts([](ServerOptions& o) { o.ReadTimeout = 300 * kMillisecond; }));
  RawClient c(port);
  std::string request = "GET /bytes?n=1 HTTP/1.1\r\nHost: t\r\nX-Slow: " + std::string(100, 's') + "\r\n\r\n";
  size_t sent = 0;
  bool cut = false;
  for (; sent < request.size() && !cut; ++sent) {
    if (!c.Send(std::string_view(&request[sent], 1))) break;
    std::this_thread::sleep_for(30ms);
    cut = c.PeerClosed();
  }
  EXPECT_TRUE(cut || c.PeerClosed());
  EXPECT_LT(sent, request.size());  // well before the last byte (3.5 s of trickle)
  bool closed;
  EXPECT_EQ(c.ReadToClose(closed), "");  // no answer, just the close
}

TEST_F(ServerTest, IdleKeepAliveEndsAtTheReadTimeout) {
  Start(opts([](ServerOptions& o) { o.ReadTimeout = 300 * kMillisecond; }));
  RawClient c(port);
  ASSERT_TRUE(c.Send("GET /bytes?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool closed;
  std::string out = c.Read(closed, "\r\n\r\nx");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  c.Read(closed, {}, 10s);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, WriteTimeoutCutsADownloadToAClientThatDoesNotRead) {
  Start(opts([](ServerOptions& o) { o.WriteTimeout = 500 * kMillisecond; }));
  RawClient c(port, 4096);
  ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return !probe->WriteError().empty(); }, 20s));
  EXPECT_EQ(probe->WriteError(), "i/o timeout");
  // Reset, not closed: the kernel keeps no unsent bytes for a peer that
  // does not read.
  EXPECT_EQ(c.DrainUntilEnd(), ECONNRESET);
}

TEST_F(ServerTest, ClientThatVanishesMidDownloadFailsTheWrite) {
  Start();
  {
    RawClient c(port);
    ASSERT_TRUE(c.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    bool closed;
    std::string got = c.Read(closed, std::string_view(bigChunk().data(), 1000));
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return !probe->WriteError().empty(); }, 20s));
  EXPECT_NE(probe->WriteError(), "<nil>");
  Outcome o = curl({"--http1.1", "-w", "%{http_code}", "-o", "/dev/null", url("/bytes?n=10")});
  EXPECT_EQ(o.out, "200");
}

TEST_F(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  Start();
  {
    RawClient c(port);
    ASSERT_TRUE(c.Send("GET /ctx HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return probe->started.load() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return probe->ctxEnded.load(); }));
}

// ---- shutdown ----

TEST_F(ServerTest, ShutdownWaitsForTheRequestInFlight) {
  Start();
  testsupport::Process client({"curl", "-sS", "--http1.1", "--max-time", "30", url("/sleep?ms=700")});
  ASSERT_TRUE(eventually([&] { return probe->started.load() == 1; }));
  // An idle keep-alive connection closes at once, without holding up the shutdown.
  RawClient idle(port);
  ASSERT_TRUE(idle.Send("GET /bytes?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool closed;
  idle.Read(closed, "\r\n\r\nx");

  Error e = Shutdown(20 * kSecond);
  EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(idle.PeerClosed());
  Outcome o = client.Wait(30s);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "done");
  EXPECT_EQ(Served(), ErrServerClosed());
  // Nothing listens any more.
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ShutdownWithAStuckRequestReturnsAfterGrace) {
  Start();
  RawClient c(port);
  ASSERT_TRUE(c.Send("GET /ctx HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return probe->started.load() == 1; }));
  auto begin = std::chrono::steady_clock::now();
  Error e = Shutdown(300 * kMillisecond);
  EXPECT_EQ(e.message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // The forced close ends the request's context and the connection.
  EXPECT_TRUE(eventually([&] { return probe->ctxEnded.load(); }));
  bool closed;
  c.ReadToClose(closed);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, KeepAlivesOffClosesIdleConnectionsAndAnswersWithClose) {
  Start();
  RawClient idle(port);
  ASSERT_TRUE(idle.Send("GET /bytes?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool closed;
  std::string out = idle.Read(closed, "\r\n\r\nx");
  EXPECT_EQ(out.find("Connection: close"), std::string::npos) << out;

  server->SetKeepAlivesEnabled(false);
  idle.Read(closed, {}, 10s);
  EXPECT_TRUE(closed);

  RawClient c(port);
  ASSERT_TRUE(c.Send("GET /bytes?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  out = c.ReadToClose(closed);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_TRUE(closed);
}

// ---- listening ----

// A loop torn down under a server that was never shut down, with one
// connection waiting for its next request and one in the middle of a request
// body: what the pending reads hold is freed with them (the sanitizer build
// reports any leak).
TEST(ServerTeardown, LoopEndsUnderLiveConnections) {
  auto probe = std::make_shared<Probe>();
  std::optional<RawClient> idle, uploading;  // closed after the loop is gone
  {
    EventLoop loop{2};
    ServerOptions options;
    options.Handler = testHandler(probe);
    Server server(std::move(options));
    auto listener = Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    int port = listener->Port();
    Spawn(loop.MakeStrand(), server.Serve(std::move(*listener)), "serve", std::function<void(Error)>([](Error) {}));
    idle.emplace(port);
    ASSERT_TRUE(idle->Send("GET /bytes?n=10 HTTP/1.1\r\nHost: t\r\n\r\n"));
    bool closed = false;
    std::string got = idle->Read(closed, "\r\n\r\n");
    ASSERT_NE(got.find("200 OK"), std::string::npos) << got;
    EXPECT_FALSE(closed);
    uploading.emplace(port);
    ASSERT_TRUE(uploading->Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\nabc"));
    std::this_thread::sleep_for(200ms);  // the first answer finished, the body's first bytes taken
  }
}

// The same over HTTP/2 (h2c): sessions with an idle connection, an upload
// stream in the middle of its body and a download stream that is not read.
// A session and its streams refer to each other; the loop's end must still
// free them all.
TEST(ServerTeardown, LoopEndsUnderLiveHttp2Sessions) {
  using testsupport::frame;
  using testsupport::kData;
  using testsupport::kPreface;
  using testsupport::kSettings;
  using testsupport::request;
  auto probe = std::make_shared<Probe>();
  std::optional<testsupport::RawClient> idle, uploading, downloading;
  {
    EventLoop loop{2};
    ServerOptions options;
    options.Handler = testHandler(probe);
    options.H2C = true;
    Server server(std::move(options));
    auto listener = Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    int port = listener->Port();
    Spawn(loop.MakeStrand(), server.Serve(std::move(*listener)), "serve", std::function<void(Error)>([](Error) {}));
    const std::string hello = std::string(kPreface) + frame(kSettings, 0, 0, "");
    idle.emplace(port);
    ASSERT_TRUE(idle->Send(hello + request(1, "GET", "/bytes?n=10", true)));
    ASSERT_TRUE(idle->Until([](const testsupport::Frame& f) { return f.type == kData && f.stream == 1; }));
    uploading.emplace(port);
    ASSERT_TRUE(uploading->Send(hello + request(1, "POST", "/upload", false) + frame(kData, 0, 1, "abc")));
    downloading.emplace(port);
    ASSERT_TRUE(downloading->Send(hello + request(1, "GET", "/stream", true)));
    std::this_thread::sleep_for(200ms);  // the streams are under way
  }
}

// One loop thread and a client that holds its connection's socket full (an
// upload as fast as it can send) or full the other way (a download it does
// not read): another client on the same thread is still served.
TEST(OneLoopThread, NoConnectionOwnsTheThread) {
  auto probe = std::make_shared<Probe>();
  EventLoop loop{1};
  ServerOptions options;
  options.Handler = testHandler(probe);
  options.WriteTimeout = 60 * kSecond;
  Server server(std::move(options));
  auto listener = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  int port = listener->Port();
  auto served = std::make_shared<std::promise<Error>>();
  auto servedDone = served->get_future();
  Spawn(loop.MakeStrand(), server.Serve(std::move(*listener)), "serve",
        std::function<void(Error)>([served](Error e) { served->set_value(std::move(e)); }));
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto downloadBeside = [&](const std::string& what) {
    Outcome o = curl({"--http1.1", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", base + "/bytes?n=20000000"});
    EXPECT_EQ(o.out, "200 20000000") << what << ": " << o.err;
  };
  {
    // Chunked, without end: the server reads it as fast as it comes.
    testsupport::Process uploader({"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-X", "POST", "-T",
                                   "/dev/zero", base + "/upload"});
    std::this_thread::sleep_for(300ms);
    downloadBeside("beside an endless upload");
    // Still uploading (then stopped) when the download ended.
    EXPECT_TRUE(uploader.Wait(0ms).timedOut) << "the upload ended first";
  }
  {
    RawClient stalled(port, 4096);
    ASSERT_TRUE(stalled.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::this_thread::sleep_for(300ms);
    downloadBeside("beside a download that is not read");
  }
  runSync(loop, server.Shutdown(2 * kSecond));
  EXPECT_EQ(servedDone.wait_for(10s), std::future_status::ready);
}

TEST(Listen, AddressesAndErrors) {
  auto busy = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(busy) << busy.error().message();
  std::string busyAddr = "127.0.0.1:" + std::to_string(busy->Port());
  struct Case {
    std::string network, address, error;
  } failures[] = {
      {"tcp", busyAddr, "listen tcp " + busyAddr + ": bind: Address already in use"},
      {"udp", ":0", "listen udp: unknown network udp"},
      {"tcp", "127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp6", "127.0.0.1:0", "listen tcp6 127.0.0.1:0: "},
  };
  for (const auto& c : failures) {
    auto l = Listen(c.network, c.address);
    ASSERT_FALSE(l) << c.network << " " << c.address;
    EXPECT_TRUE(l.error().message().starts_with(c.error)) << l.error().message();
  }
  struct Bound {
    std::string network, address, prefix;
  } bound[] = {
      {"tcp4", "127.0.0.1:0", "127.0.0.1:"}, {"tcp4", ":0", "0.0.0.0:"}, {"tcp6", "[::1]:0", "[::1]:"},
      {"tcp6", ":0", "[::]:"},               {"tcp", ":0", "[::]:"},
  };
  for (const auto& b : bound) {
    auto l = Listen(b.network, b.address);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(l->Addr(), b.prefix + std::to_string(l->Port()));
  }
}

TEST_F(ServerTest, DualStackListenerServesBothFamilies) {
  Start({}, "tcp", ":0");
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    Outcome o = curl({"--http1.1", "-w", "%{http_code}", "-o", "/dev/null",
                      "http://" + host + ":" + std::to_string(port) + "/bytes?n=10"});
    EXPECT_EQ(o.out, "200") << host << ": " << o.err;
  }
  auto remotes = probe->Remotes();
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_TRUE(remotes[0].starts_with("127.0.0.1:")) << remotes[0];  // not the mapped form
  EXPECT_TRUE(remotes[1].starts_with("[::1]:")) << remotes[1];
}

// ---- TLS and HTTP/2 ----

TEST_F(ServerTest, TlsNegotiatesHttp11OrH2ByAlpn) {
  Start(opts([](ServerOptions& o) { o.TLS = testIdentity(); }));
  struct Case {
    std::string flag, alpn, version;
  } cases[] = {
      {"--http1.1", "ALPN: server accepted http/1.1", "1.1"},
      {"--http2", "ALPN: server accepted h2", "2"},
  };
  for (const auto& c : cases) {
    Outcome o = curl({c.flag, "-v", "--cacert", kIdentity + "ca.pem", "-o", "/dev/null", "-w",
                      "%{size_download} %{http_code} %{http_version}", url("/bytes?n=300000", "https")});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "300000 200 " + c.version) << o.err;
    EXPECT_NE(o.err.find(c.alpn), std::string::npos) << o.err;
  }
  // Not TLS at all, and a client that never says hello: both end, and the server goes on.
  {
    RawClient plain(port);
    plain.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
    bool closed;
    plain.ReadToClose(closed);
    EXPECT_TRUE(closed);
  }
  Outcome o = curl({"--http1.1", "--cacert", kIdentity + "ca.pem", "-w", "%{http_code}", "-o", "/dev/null",
                    url("/bytes?n=1", "https")});
  EXPECT_EQ(o.out, "200") << o.err;
}

// Write sizes below, at and above what the writers hold, copy, gather and
// frame (a TLS record, a chunk, a gathered write), with and without a length,
// from shared bytes and from others: every body byte-exact.
TEST_F(ServerTest, BodiesAreExactWhateverTheWriteSizes) {
  struct Case {
    size_t n, chunk;
    bool nolen;
  } cases[] = {
      {1, 1, false},          {100, 9, true},          {4096, 4096, true},      {4097, 1, true},
      {16384, 16384, false},  {16385, 16384, true},    {50000, 16383, false},   {100000, 16385, true},
      {300000, 16385, true},  {70000, 3, false},       {1 << 20, 1 << 20, false}, {(1 << 20) + 1, 1 << 20, true},
      {2500000, 100000, true}, {3 << 20, 32768, false}, {3 << 20, 32768, true},
  };
  char path[] = "/tmp/vornax-body-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (bool tls : {false, true}) {
    Start(opts([&](ServerOptions& o) {
      if (tls) o.TLS = testIdentity();
    }));
    for (const char* version : {"--http1.1", "--http2"}) {
      if (!tls && std::string(version) == "--http2") continue;  // h2c is tested on its own
      for (const char* shared : {"", "&shared=1"}) {
        for (const auto& c : cases) {
          std::string target = "/bytes?n=" + std::to_string(c.n) + "&chunk=" + std::to_string(c.chunk) +
                               (c.nolen ? "&nolen=1" : "") + shared;
          SCOPED_TRACE(std::string(tls ? "https " : "http ") + version + " " + target);
          Outcome o = curl({version, "--cacert", kIdentity + "ca.pem", "-o", path, "-w", "%{http_code}",
                            url(target, tls ? "https" : "http")});
          ASSERT_EQ(o.out, "200") << o.err;
          std::ifstream in(path, std::ios::binary);
          std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          EXPECT_EQ(got.size(), c.n);
          EXPECT_TRUE(got == expectedBytes(c.n, c.chunk)) << "content differs";
        }
      }
    }
    Shutdown(2 * kSecond);
  }
  ::unlink(path);
}

TEST_F(ServerTest, TlsClientThatHangsUpMidDownloadLeavesTheServerServing) {
  Start(opts([](ServerOptions& o) { o.TLS = testIdentity(); }));
  // The client reads a little, then its connection is gone without close_notify.
  for (const char* version : {"--http1.1", "--http2"}) {
    Outcome cut = testsupport::Run({"bash", "-c",
                                    "curl -sS " + std::string(version) + " --cacert " + kIdentity + "ca.pem " +
                                        url("/stream", "https") + " | head -c 300000 | wc -c"},
                                   60s);
    EXPECT_EQ(cut.out, "300000\n") << cut.err;
    if (std::string(version) == "--http1.1") {
      EXPECT_TRUE(eventually([&] { return !probe->WriteError().empty(); }, 20s));
      EXPECT_NE(probe->WriteError(), "<nil>");
    }
    Outcome o = curl({version, "--cacert", kIdentity + "ca.pem", "-o", "/dev/null", "-w", "%{size_download}",
                      url("/bytes?n=100000", "https")});
    EXPECT_EQ(o.out, "100000") << o.err;
  }
}

// A new connection's first records are small, so a response's headers can
// be read once a segment arrived; they grow to whole 16 KiB records.
TEST_F(ServerTest, TlsRecordsStartSmallAndGrowToWhole) {
  Start(opts([](ServerOptions& o) { o.TLS = testIdentity(); }));
  // TLS 1.2: after the handshake, every data record is the response's.
  testsupport::RawSocket c(port, {.tls = true, .tls12 = true});
  ASSERT_TRUE(c.connected()) << c.error();
  ASSERT_TRUE(c.Send("GET /bytes?n=400000 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::string wire;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!c.readClosed() && wire.size() < 400000 && std::chrono::steady_clock::now() < end) c.ReadWire(wire, 100);
  std::vector<size_t> lengths;  // of the data records, framing included
  for (size_t at = 0; at + 5 <= wire.size();) {
    size_t len = static_cast<unsigned char>(wire[at + 3]) << 8 | static_cast<unsigned char>(wire[at + 4]);
    if (wire[at] == 0x17) lengths.push_back(len);
    at += 5 + len;
  }
  ASSERT_GT(lengths.size(), 20u);
  EXPECT_LE(lengths[0], 1150u + 24) << "the first record";
  // The first write (headers and 32 KiB) holds the first records of the ramp.
  for (size_t i = 1; i < 4; ++i) EXPECT_GT(lengths[i], lengths[i - 1]) << "record " << i;
  size_t ramp = 0;
  while (ramp < lengths.size() && lengths[ramp] < 16384) ++ramp;
  EXPECT_LE(ramp, 16u) << "records before the first whole one";
  size_t whole = std::count_if(lengths.begin() + static_cast<long>(ramp), lengths.end(),
                               [](size_t n) { return n >= 16384; });
  EXPECT_GE(whole * 10, (lengths.size() - ramp) * 8) << "whole records after the ramp";
}

TEST_F(ServerTest, TlsHandshakeIsBoundedByTheReadTimeout) {
  Start(opts([](ServerOptions& o) {
    o.ReadTimeout = 300 * kMillisecond;
    o.TLS = testIdentity();
  }));
  RawClient silent(port);
  bool closed;
  silent.ReadToClose(closed);
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, H2cByPriorKnowledgeAndByUpgrade) {
  Start(opts([](ServerOptions& o) { o.H2C = true; }));
  struct Case {
    std::string flag, version, size;
  } cases[] = {
      {"--http2-prior-knowledge", "2", "100000"},
      // Upgrade: h2c. This curl fails when what follows the 101 in one read
      // exceeds its 32 KiB buffer, so the answer is kept small.
      {"--http2", "2", "20000"},
      {"--http1.1", "1.1", "100000"},
  };
  for (const auto& c : cases) {
    Outcome o = curl({c.flag, "-v", "-o", "/dev/null", "-w", "%{size_download} %{http_code} %{http_version}",
                      url("/bytes?n=" + c.size)});
    EXPECT_EQ(o.status, 0) << c.flag << ": " << o.err;
    EXPECT_EQ(o.out, c.size + " 200 " + c.version) << c.flag << ": " << o.err;
    if (c.flag == "--http2") {
      EXPECT_NE(o.err.find("101 Switching Protocols"), std::string::npos) << o.err;
    }
  }
  // An upgrade request with a body is served over HTTP/1.1.
  RawClient raw(port);
  ASSERT_TRUE(raw.Send("POST /upload HTTP/1.1\r\nHost: t\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                       "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\nContent-Length: 5\r\n\r\nhello"));
  bool closed;
  std::string out = raw.Read(closed, "5 5");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
}

// Rough figures of a single download and upload, for comparing with other servers.
TEST_F(ServerTest, DISABLED_Throughput) {
  Start();
  Outcome o;
  for (const char* chunk : {"32768", "1048576"}) {
    o = curl({"--http1.1", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}",
              url(std::string("/bytes?n=8589934592&chunk=") + chunk)});
    std::printf("download, writes of %s: %s (bytes, bytes/s)\n", chunk, o.out.c_str());
  }
  std::string file = testing::TempDir() + "/sparse.bin";
  { std::ofstream f(file, std::ios::binary); }
  ASSERT_EQ(::truncate(file.c_str(), 4LL << 30), 0);
  // The first pass over the file fills the page cache: curl is the bottleneck there.
  for (const char* buf : {"1048576", "8192", "1048576"}) {
    o = curl({"--http1.1", "-T", file, "-w", " %{speed_upload}", url(std::string("/upload?buf=") + buf)});
    std::printf("upload, reads of %s: %s (bytes read, declared, bytes/s)\n", buf, o.out.c_str());
  }
  std::remove(file.c_str());
}

}  // namespace
}  // namespace platform::http
