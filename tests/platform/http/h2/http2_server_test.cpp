/*
 * Exercises the HTTP/2 server end to end over loopback sockets. The Http2Server fixture accepts
 * connections, wraps each in CountingConn so tests can see how many request bytes the server has
 * read, runs ServeHttp2 on it, and registers it with Tracker so a test can shut down or
 * force-close every live connection. Tests drive the server with external clients (nghttp, curl
 * and h2load, run as child processes) and with RawClient, which sends hand-built frames and reads
 * the server's frames one at a time. Response bodies come from pattern(), so firstMismatch can
 * find a misplaced byte. Http2ViaServer and Http2FrameRules run the full Server instead, over
 * clear h2c and over TLS.
 */
#include "platform/http/h2/http2_server.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/io.hpp"
#include "platform/context/loop.hpp"
#include "platform/http/server.hpp"
#include "platform/net/conn_impl.hpp"
#include "platform/tls/config.hpp"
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

// With as_tuple, an awaited operation returns its error code alongside the result instead of
// throwing. acceptLoop relies on this to end quietly when TearDown closes the acceptor.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Waits on the handler's own strand until flag is set or the request ends.
Task<bool> waitFlag(const std::atomic<bool>& flag, const Context& ctx) {
  // At most 2000 naps of 10 ms, about 20 s in all. A truthy SleepFor result, which the comment
  // above ties to the request ending, returns false at once. This lets the /gate handler tell a
  // cancelled request from a released one.
  for (int i = 0; i < 2000 && !flag.load(); ++i) {
    if (co_await SleepFor(ctx, 10ms)) co_return false;
  }
  // Read once more after the last nap, so a flag set during that nap still counts as released.
  co_return flag.load();
}

// Body bytes: the byte at offset k is k % 251, so a misplaced frame shows.
const std::vector<char>& pattern() {
  // Built once, on first use, by a function-local static. The extra 251 bytes let a slice start at
  // any offset below 251 and still run 1 MiB. The largest chunk the tests use is 1 << 20, so the
  // last byte read is at most index 250 + 2^20 − 1.
  static const std::vector<char> p = [] {
    std::vector<char> v((1 << 20) + 251);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i % 251);
    return v;
  }();
  return p;
}

// Writes n pattern bytes in chunks; the Content-Length only when asked.
Task<void> writePattern(ResponseWriter& w, int64_t n, size_t chunk, bool withLength) {
  if (withLength) w.Headers().Set("Content-Length", std::to_string(n));
  w.WriteHeader(200);
  int64_t pos = 0;
  while (pos < n) {
    // The last chunk is what remains. For example, n = 16385 with chunk 100 gives 163 writes of
    // 100 bytes, then one write of 85.
    size_t len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), n - pos));
    // Starting each chunk at pos % 251 keeps the pattern continuous across chunks. Table index
    // pos%251 + j holds (pos + j) % 251, so byte k of the body is k % 251 whatever the chunk size.
    auto r = co_await w.Write(std::span<const char>(pattern().data() + pos % 251, len));
    // A failed write (a reset stream, a passed deadline) ends the body early. The client then sees
    // a short body or a reset, never bytes made up to fill the gap.
    if (!r) co_return;
    pos += static_cast<int64_t>(len);
  }
}

// One directory per test process, removed at exit. Never freed: the exit
// handler still needs it after static destructors ran.
const std::string* gTempDir = nullptr;

std::string tempDir() {
  // Created lazily. mkdtemp replaces the XXXXXX in t's own buffer, and the result is copied into
  // the heap string that the exit handler reads.
  if (!gTempDir) {
    std::string t = testing::TempDir() + "h2testXXXXXX";
    gTempDir = new std::string(mkdtemp(t.data()));
    // remove_all deletes the directory and every file the tests wrote into it (uploads,
    // downloads).
    std::atexit([] { std::filesystem::remove_all(*gTempDir); });
  }
  return *gTempDir;
}

// Writes size bytes of 'u' in 64 KiB blocks, the last block short. For example, 10,000,000 bytes
// is 152 full blocks plus 38,528 bytes. A file of that name written by an earlier case is
// overwritten.
std::string makeFile(const std::string& name, size_t size) {
  std::string path = tempDir() + "/" + name;
  std::ofstream f(path, std::ios::binary);
  std::vector<char> block(1 << 16, 'u');
  for (size_t left = size; left > 0;) {
    size_t n = std::min(left, block.size());
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

// The first offset where the file differs from the pattern, or -1.
int64_t firstMismatch(const std::string& path) {
  // Reads in 64 KiB blocks. off counts bytes across blocks, so the comparison is against the
  // absolute file offset.
  std::ifstream f(path, std::ios::binary);
  std::vector<char> buf(1 << 16);
  int64_t off = 0;
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // gcount gives the bytes of a short final read, so only real bytes are compared. An empty file
    // yields -1 too, which is why callers also check curl's size_download.
    auto got = f.gcount();
    for (std::streamsize i = 0; i < got; ++i, ++off) {
      if (buf[static_cast<size_t>(i)] != static_cast<char>(off % 251)) return off;
    }
  }
  return -1;
}

// Records every connection ServeHttp2 registers, so a test can reach all of them at once. It holds
// a shared_ptr per connection, keyed by the raw pointer, because Remove receives only the pointer.
// The mutex is needed because connections run on different strands of a two-thread loop.
class Tracker final : public ConnTracker {
 public:
  void Add(const std::shared_ptr<ConnHandle>& c) override {
    // A handle added twice keeps a single entry, because the map is keyed by its address.
    std::lock_guard lock(mu_);
    conns_[c.get()] = c;
  }
  void Remove(const ConnHandle* c) override {
    std::lock_guard lock(mu_);
    conns_.erase(c);
  }
  // The server reads this. ShutdownFinishesStreamsInFlight turns it off and expects the same
  // notice-then-final GOAWAY pair that BeginShutdownAll produces.
  bool KeepAlive() const override { return keepAlive.load(); }
  void BeginShutdownAll() {
    // Calls are made on a snapshot taken under the lock, not while holding it. If a call reaches
    // Remove on this thread, the non-recursive mutex is therefore free.
    for (auto& c : snapshot()) c->BeginShutdown();
  }
  void ForceCloseAll() {
    for (auto& c : snapshot()) c->ForceClose();
  }
  // Tests wait for this to reach 0, as the sign that every connection deregistered itself.
  size_t Live() {
    std::lock_guard lock(mu_);
    return conns_.size();
  }
  std::atomic<bool> keepAlive{true};

 private:
  // Copies the shared_ptrs, so each handle stays alive during the calls even if Remove erases it
  // from the map meanwhile.
  std::vector<std::shared_ptr<ConnHandle>> snapshot() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<ConnHandle>> out;
    for (auto& [k, v] : conns_) out.push_back(v);
    return out;
  }
  std::mutex mu_;
  std::map<const ConnHandle*, std::shared_ptr<ConnHandle>> conns_;
};

// Counts what the server reads from the client.
class CountingConn final : public Conn {
 public:
  // count_ refers to the fixture's received_, so the fixture must outlive every connection.
  // TearDown's closeAll waits for every ServeHttp2 to finish before members go away.
  CountingConn(std::shared_ptr<Conn> inner, std::atomic<int64_t>& count) : in_(std::move(inner)), count_(count) {}
  asio::any_io_executor executor() override { return in_->executor(); }
  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    auto r = co_await in_->ReadSome(buf);
    // Only successful reads add to the count, so received_ is exactly the number of request bytes
    // the server has taken off the socket. Flow-control tests watch it stall.
    if (r) count_ += static_cast<int64_t>(*r);
    co_return r;
  }
  // Writes, deadlines and close pass straight through; only reads are counted.
  Task<Error> Write(std::span<const asio::const_buffer> b) override { return in_->Write(b); }
  void SetReadDeadline(SteadyTime t) override { in_->SetReadDeadline(t); }
  void SetWriteDeadline(SteadyTime t) override { in_->SetWriteDeadline(t); }
  void Close() override { in_->Close(); }
  Task<void> Shutdown() override { return in_->Shutdown(); }
  bool Closed() const override { return in_->Closed(); }
  std::string RemoteAddr() const override { return in_->RemoteAddr(); }
  std::string LocalAddr() const override { return in_->LocalAddr(); }
  // The fixture wraps only NewTcpConn sockets, so it reports clear TCP with no negotiated protocol
  // rather than asking the inner connection.
  bool IsTLS() const override { return false; }
  std::string NegotiatedProtocol() const override { return {}; }

 private:
  std::shared_ptr<Conn> in_;
  std::atomic<int64_t>& count_;
};

// ServeHttp2 on every accepted loopback connection, with the settings and
// handler of the test.
class Http2Server : public testing::Test {
 protected:
  // settings_ must be set before the accept loop starts, because every accepted connection passes
  // it to ServeHttp2. Binding port 0 lets the system pick a free port, which is read back for
  // url() and RawClient.
  void Start(Http2ServerSettings settings = {}) {
    settings_ = settings;
    acceptor_.emplace(asio::make_strand(loop_.context()), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    // The completion callback runs when acceptLoop returns, and TearDown waits on acceptDone_ for
    // it.
    Spawn(acceptor_->get_executor(), acceptLoop(), "test accept loop", [this] { acceptDone_ = true; });
  }

  void TearDown() override {
    if (acceptor_) {
      // The close is posted to the acceptor's own strand, where async_accept runs, instead of
      // being called from the test thread. The pending accept then fails with an error code and
      // acceptLoop returns.
      asio::post(acceptor_->get_executor(), [this] { acceptor_->close(); });
      EXPECT_TRUE(eventually([&] { return acceptDone_.load(); }));
    }
    // Runs even when a test already called closeAll. Its waits then succeed at once.
    closeAll();
  }

  // Ends every connection and waits for their handlers: call it before the
  // state a test's handlers use goes away.
  void closeAll() {
    // Force-closing ends each connection's ServeHttp2, which raises served_ on completion and
    // removes the connection from the tracker.
    tracker_->ForceCloseAll();
    // served_ is raised only after a connection's ServeHttp2 completes, and accepted_ is raised
    // before it is spawned. The two are equal only when no connection is still being served.
    EXPECT_TRUE(eventually([&] { return served_.load() == accepted_.load() && tracker_->Live() == 0; }))
        << "connections still served";
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  Task<void> acceptLoop() {
    for (;;) {
      // Each connection gets a strand of its own on the two-thread loop. Connections can therefore
      // run in parallel, which is why the shared counters are atomics.
      auto [ec, sock] = co_await acceptor_->async_accept(asio::make_strand(loop_.context()), kNoThrow);
      if (ec) co_return;
      std::shared_ptr<Conn> conn = NewTcpConn(std::move(sock));
      // Wrapped before ServeHttp2 sees the connection, so every read the server makes is counted.
      conn = std::make_shared<CountingConn>(conn, received_);
      // Raised before the spawn, so served_ never runs ahead of accepted_.
      ++accepted_;
      // The lambda reads handler_ through this at each request. Tests may set handler_ before
      // Start, or change the state it captures, without restarting the server.
      Handler h = [this](ResponseWriter& w, Request& r) { return handler_(w, r); };
      Spawn(conn->executor(), ServeHttp2(conn, h, settings_, {}, std::nullopt, tracker_), "test http2 conn",
            [this] { ++served_; });
    }
  }

  // Two threads, so a handler and its connection may run at the same time as the test thread and
  // other connections.
  EventLoop loop_{2};
  std::optional<tcp::acceptor> acceptor_;
  int port_ = 0;
  Http2ServerSettings settings_;
  std::function<Task<void>(ResponseWriter&, Request&)> handler_;
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  std::atomic<int> accepted_{0};
  std::atomic<int> served_{0};
  std::atomic<bool> acceptDone_{false};
  std::atomic<int64_t> received_{0};
};

// ---- settings and frame sizes ----

TEST_F(Http2Server, AnnouncesSettingsAndLargeConnectionWindow) {
  // 100 bytes in a single write, with Content-Length declared.
  handler_ = [](ResponseWriter& w, Request&) -> Task<void> { co_await writePattern(w, 100, 100, true); };
  Start();
  // nghttp -v prints each frame and setting it sends and receives. -n discards the response body.
  auto out = testsupport::Run({"nghttp", "-v", "-n", url("/x")}, 20s);
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  // The four SETTINGS values the server announces with default Http2ServerSettings.
  EXPECT_THAT(out.out, HasSubstr("[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):250]"));
  EXPECT_THAT(out.out, HasSubstr("[SETTINGS_INITIAL_WINDOW_SIZE(0x04):16777216]"));
  EXPECT_THAT(out.out, HasSubstr("[SETTINGS_MAX_FRAME_SIZE(0x05):1048576]"));
  EXPECT_THAT(out.out, HasSubstr("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):1048576]"));
  // 64 MiB connection window: the initial 65535 plus this increment.
  EXPECT_THAT(out.out, HasSubstr("(window_size_increment=" + std::to_string((64 << 20) - 65535) + ")"));
  EXPECT_THAT(out.out, HasSubstr(":status: 200"));
  // A single DATA frame of all 100 bytes with flags 0x01 (END_STREAM) shows the body went out in
  // one frame.
  EXPECT_THAT(out.out, HasSubstr("recv DATA frame <length=100, flags=0x01"));
}

// The body is 200,000 bytes written at once, so the frame size depends only on the limit the
// client announced.
TEST_F(Http2Server, DataFramesFollowThePeersMaxFrameSize) {
  handler_ = [](ResponseWriter& w, Request&) -> Task<void> { co_await writePattern(w, 200000, 200000, true); };
  Start();
  struct Case {
    uint32_t maxFrame;
    size_t expectLargest;
  };
  // maxFrame 0 means no MAX_FRAME_SIZE is sent, so the 16,384 default holds. With 1 MiB the whole
  // 200,000-byte body fits in one frame.
  for (Case c : {Case{0, 16384}, Case{65536, 65536}, Case{1 << 20, 200000}}) {
    SCOPED_TRACE(c.maxFrame);
    RawClient cl(port_);
    ASSERT_TRUE(cl.connected());
    // A stream window that does not get in the way, and MAX_FRAME_SIZE
    // unless the default (16 KiB) is under test.
    Settings values = {{kInitialWindowSize, 1u << 30}};
    if (c.maxFrame) values.emplace_back(kMaxFrameSize, c.maxFrame);
    std::string wu = windowUpdateFrame(0, 0x3f'ff'00'00);  // +1 GiB connection window
    // The 1 GiB stream and connection windows keep flow control from splitting DATA frames below
    // the frame limit.
    cl.Send(std::string(kPreface) + settingsFrame(values) + wu + request(1, "GET", "/", true));
    size_t largest = 0, total = 0;
    // Until reads frames until the predicate accepts one. Only DATA on stream 1 adds to largest
    // and total, and reading stops at the first END_STREAM on DATA.
    auto last = cl.Until([&](const Frame& f) {
      if (f.type == kData && f.stream == 1) {
        largest = std::max(largest, f.payload.size());
        total += f.payload.size();
      }
      return f.type == kData && (f.flags & kEndStream);
    });
    ASSERT_TRUE(last);
    EXPECT_EQ(total, 200000u);
    EXPECT_EQ(largest, c.expectLargest);
  }
}

TEST_F(Http2Server, StreamsCutByTheWriteDeadlineSendOnlyTheirOwnBytes) {
  // Two streams write their own bytes until the write deadline cuts both
  // while their frames wait behind a full socket: whatever still goes out
  // for a stream carries that stream's bytes, never other memory.
  handler_ = [](ResponseWriter& w, Request& r) -> Task<void> {
    // 256 writes of 64 KiB make 16 MiB per stream. The bound at the end (under 32 MiB in total)
    // shows both streams were cut before finishing.
    const std::string chunk(64 << 10, r.Url.Path == "/a" ? 'a' : 'b');
    for (int i = 0; i < 256; ++i) {
      if (!co_await w.Write(std::string_view(chunk))) break;
    }
  };
  Http2ServerSettings s;
  // 300 ms is short enough that a client reading at a capped rate outlives it.
  s.WriteTimeout = 300ms;
  Start(s);
  RawClient cl(port_);
  ASSERT_TRUE(cl.connected());
  // Windows of 1 GiB on both streams and the connection, and 1 MiB frames. Only the socket and the
  // write deadline hold the bytes back.
  cl.Send(std::string(kPreface) + settingsFrame({{kInitialWindowSize, 1u << 30}, {kMaxFrameSize, 1 << 20}}) +
          windowUpdateFrame(0, 0x3f'ff'00'00) + request(1, "GET", "/a", true) + request(3, "GET", "/b", true));
  // Read slowly enough that the streams outlive their deadline, fast enough
  // that no single write of the connection stalls for it.
  size_t bytes[2] = {0, 0};
  int resets = 0;
  bool clean = true;
  // Sleeping 20 ms per 512 KiB caps reading at roughly 25 MiB per second. 32 MiB would then take
  // over a second, far past the 300 ms deadline, while each socket write still moves within it.
  size_t sinceNap = 0;
  cl.Until([&](const Frame& f) {
    if (f.type == kData && (f.stream == 1 || f.stream == 3)) {
      char want = f.stream == 1 ? 'a' : 'b';
      // find_first_not_of returns npos only if every byte is the stream's own letter. A frame
      // carrying the other stream's bytes, or stale memory, clears clean.
      clean = clean && f.payload.find_first_not_of(want) == std::string::npos;
      bytes[f.stream == 1 ? 0 : 1] += f.payload.size();
      sinceNap += f.payload.size();
      if (sinceNap >= (512 << 10)) {
        sinceNap = 0;
        std::this_thread::sleep_for(20ms);
      }
    }
    // Resets on any stream are counted. Reading stops at the second one, expected to be one per
    // stream.
    if (f.type == kRst) ++resets;
    // A GOAWAY would mean the deadline ended the whole connection rather than just its two
    // streams.
    if (f.type == kGoaway) ADD_FAILURE() << "GOAWAY " << ErrorCodeName(f.u32(4));
    return resets == 2;
  });
  EXPECT_TRUE(clean);
  EXPECT_EQ(resets, 2);
  EXPECT_GT(bytes[0] + bytes[1], 0u);
  EXPECT_LT(bytes[0] + bytes[1], 2u * (16u << 20));  // both were cut
  closeAll();
}

// ---- downloads ----

TEST_F(Http2Server, DownloadsHaveExactSizeAndContent) {
  // The handler parses the response shape from the path. If sscanf matches less, the defaults stay
  // (size 0, mode 'l').
  handler_ = [](ResponseWriter& w, Request& r) -> Task<void> {
    // /<size>/<chunk>/<l|n>: l declares the length.
    int64_t size = 0;
    size_t chunk = 0;
    char mode = 'l';
    std::sscanf(r.Url.Path.c_str(), "/%ld/%zu/%c", &size, &chunk, &mode);
    co_await writePattern(w, size, chunk, mode == 'l');
  };
  Start();
  struct Case {
    int64_t size;
    size_t chunk;
    char mode;
  };
  // Sizes sit around the 16,384 default frame size (one under, equal, one over), with chunks both
  // bigger and smaller than a frame. Odd large sizes and an 8 MiB + 5 body in 1 MiB chunks cover
  // the rest. 'n' sends no Content-Length, so only END_STREAM marks the end.
  const Case cases[] = {
      {0, 1024, 'l'},       {0, 1024, 'n'},      {1, 1, 'l'},
      {16383, 32768, 'l'},  {16384, 16384, 'n'}, {16385, 100, 'l'},
      {1000003, 32768, 'l'}, {1000003, 32768, 'n'}, {(8 << 20) + 5, 1 << 20, 'l'},
  };
  for (const Case& c : cases) {
    std::string path = "/" + std::to_string(c.size) + "/" + std::to_string(c.chunk) + "/" + c.mode;
    SCOPED_TRACE(path);
    // The same file is reused. curl -o overwrites it each case, and firstMismatch then checks
    // every byte against the pattern.
    std::string file = tempDir() + "/download";
    auto out = testsupport::Run({"curl", "-sS", "--http2-prior-knowledge", "-o", file, "-w",
                    "%{size_download} %{http_code} %{http_version}", url(path)},
                   30s);
    ASSERT_EQ(out.status, 0) << out.err;
    // -w prints the bytes received, the status and the protocol version, which must be "2".
    EXPECT_EQ(out.out, std::to_string(c.size) + " 200 2");
    EXPECT_EQ(firstMismatch(file), -1);
  }
}

TEST_F(Http2Server, ResponseEndings) {
  handler_ = [](ResponseWriter& w, Request& r) -> Task<void> {
    const std::string& p = r.Url.Path;
    // Content-Length 10 with only 5 bytes written. The case table expects curl exit 92 (an HTTP/2
    // stream error), so the short body is not passed off as complete.
    if (p == "/short") {
      w.Headers().Set("Content-Length", "10");
      co_await w.Write(std::string_view("12345"));
    } else if (p == "/nothing") {
      // Returning without any write must still give a 200 with content-length 0.
      co_return;
    } else if (p == "/nocontent") {
      // A 204 has no body, so the write of "x" is expected to fail and nothing is sent. The error
      // text goes into a header that no case checks.
      w.WriteHeader(204);
      auto n = co_await w.Write(std::string_view("x"));
      if (!n) w.Headers().Set("X-Ignored", n.error().message());
    } else if (p == "/throws") {
      co_await w.Write(std::string_view("partial"));
      // After a partial body, the exception must also end in a reset (curl 92), not in a body that
      // merely stops.
      throw std::runtime_error("handler bug");
    } else if (p == "/head") {
      // Under curl -I (HEAD) the written bytes are dropped, but the declared content-length: 1000
      // is still sent.
      w.Headers().Set("Content-Length", "1000");
      co_await w.Write(std::string_view("dropped"));
    } else if (p == "/status") {
      w.Headers().Set("X-Custom", "v");
      // Connection is a connection-level field, and the test expects it never to appear among the
      // received headers.
      w.Headers().Set("Connection", "close");  // never sent on HTTP/2
      w.WriteHeader(418);
      // Only the first status counts; the response is 418 with the 6-byte body.
      w.WriteHeader(500);  // ignored
      co_await w.Write(std::string_view("teapot"));
    }
  };
  Start();
  struct Case {
    std::vector<std::string> extra;
    std::string path;
    int curlStatus;
    std::string written;       // -w output
    std::string headerSubstr;  // in the received headers, "" for none
  };
  const Case cases[] = {
      {{}, "/short", 92, "", ""},  // stream reset: no silent truncation
      {{}, "/nothing", 0, "200 0", "content-length: 0"},
      {{}, "/nocontent", 0, "204 0", ""},
      {{}, "/throws", 92, "", ""},
      {{"-I"}, "/head", 0, "200 0", "content-length: 1000"},
      {{}, "/status", 0, "418 6", "x-custom: v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // -D - dumps the received headers to stdout, and the -w text follows them, so each output ends
    // with the written field.
    std::vector<std::string> argv = {"curl", "-sS", "--http2-prior-knowledge", "-o", "/dev/null", "-D", "-",
                                     "-w", "%{http_code} %{size_download}"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(url(c.path));
    auto out = testsupport::Run(argv, 20s);
    EXPECT_EQ(out.status, c.curlStatus) << out.out << out.err;
    // For failed transfers only curl's exit status is checked.
    if (c.curlStatus != 0) continue;
    EXPECT_THAT(out.out, testing::EndsWith(c.written));
    EXPECT_THAT(out.out, HasSubstr("date: "));
    EXPECT_THAT(out.out, testing::Not(HasSubstr("connection:")));
    if (!c.headerSubstr.empty()) {
      EXPECT_THAT(out.out, HasSubstr(c.headerSubstr));
    }
  }
}

TEST_F(Http2Server, RequestAsHandlersSeeIt) {
  handler_ = [](ResponseWriter& w, Request& r) -> Task<void> {
    // Every field the handler can see, joined by '|'. The expected strings below pin the order.
    std::string text = r.Method + "|" + r.RequestURI + "|" + r.Url.Path + "|" + r.Url.RawQuery + "|" + r.Host + "|" +
                       r.Proto + "|" + std::to_string(r.ProtoMajor) + "." + std::to_string(r.ProtoMinor) + "|" +
                       std::to_string(r.ContentLength) + "|" + r.Headers.Get("X-Test") + "|" +
                       std::to_string(r.Headers.Values("X-Test") ? r.Headers.Values("X-Test")->size() : 0) + "|" +
                       r.Headers.Get("Cookie") + "|" + (r.TLS ? "tls" : "clear") + "|" +
                       r.RemoteAddr.substr(0, r.RemoteAddr.find(':')) + "|" + (r.Ctx.Done() ? "done" : "live");
    // Drain reports the bytes read and the error, "<nil>" when the body ended normally.
    auto [n, err] = co_await Drain(*r.RequestBody, {});
    text += "|" + std::to_string(n) + "|" + err.text();
    co_await w.Write(std::string_view(text));
  };
  Start();
  auto get = testsupport::Run({"curl", "-sS", "--http2-prior-knowledge", "-H", "X-Test: one", "-H", "x-test: two", "-H",
                  "Cookie: a=1", "-H", "Cookie: b=2", url("/a%20b?q=1&r")},
                 20s);
  ASSERT_EQ(get.status, 0) << get.err;
  std::string authority = "127.0.0.1:" + std::to_string(port_);
  // RequestURI keeps the raw escape "/a%20b?q=1&r", while Url.Path is decoded to "/a b". The two
  // X-Test headers give Get "one" and a count of 2. The two Cookie headers are joined as "a=1;
  // b=2".
  EXPECT_EQ(get.out, "GET|/a%20b?q=1&r|/a b|q=1&r|" + authority +
                         "|HTTP/2.0|2.0|0|one|2|a=1; b=2|clear|127.0.0.1|live|0|<nil>");
  auto post = testsupport::Run({"curl", "-sS", "--http2-prior-knowledge", "--data-binary", "hello", url("/p")}, 20s);
  ASSERT_EQ(post.status, 0) << post.err;
  // curl's --data-binary gives content-length 5, read into ContentLength, and Drain reads exactly
  // those 5 bytes. With no X-Test or Cookie sent, those slots are empty and the count is 0.
  EXPECT_EQ(post.out, "POST|/p|/p||" + authority + "|HTTP/2.0|2.0|5||0||clear|127.0.0.1|live|5|<nil>");
}

// ---- header blocks ----

// The body of stream `stream` up to its END_STREAM; "" if it did not end.
std::string bodyOf(RawClient& cl, uint32_t stream) {
  std::string body;
  auto end = cl.Until([&](const Frame& f) {
    if (f.type == kData && f.stream == stream) body += f.payload;
    // Any frame of the stream with END_STREAM ends the wait, so a HEADERS-only answer gives an
    // empty body. If Until gives up first, the result is "" too.
    return f.stream == stream && (f.flags & kEndStream);
  });
  return end ? body : "";
}

TEST_F(Http2Server, HeaderBlocksThatUseTheDynamicTable) {
  handler_ = [](ResponseWriter& w, Request& r) -> Task<void> {
    // Values returns null when the field is absent, so the count prints 0.
    auto* planted = r.Headers.Values("X-Planted");
    co_await w.Write(std::string_view(r.Url.Path + " " + std::to_string(planted ? planted->size() : 0) + " " +
                                      std::to_string(r.Headers.Get("X-Long").size())));
  };
  Start();
  const Fields pseudo = requestFields("GET", "/p");
  const std::string longValue(300, 'l');  // a length past the 7-bit prefix
  Fields withLong = pseudo;
  withLong.emplace_back("x-long", longValue);
  struct Step {
    // An empty block means the connection's own HPACK encoder encodes withLong, so later streams
    // can refer to table entries made by earlier ones.
    std::string block;   // "" = withLong through the connection's encoder
    std::string answer;  // path, X-Planted count, X-Long size
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // one stream each, in order on one connection
  };
  // The planted-entry case adds x-planted to the server's dynamic table on stream 1. Stream 3 then
  // refers three times to the newest entry, so "/p 3 0" means all three resolved to x-planted and
  // no X-Long came across from stream 1.
  const Case cases[] = {
      // The second and third blocks are mostly references into the table the first filled.
      {"encoder", {{"", "/p 0 300"}, {"", "/p 0 300"}, {"", "/p 0 300"}}},
      {"planted entry",
       {{headerBlock(withLong) + indexedLiteral("x-planted", "v"), "/p 1 300"},
        {headerBlock(pseudo) + newestEntryRefs(3), "/p 3 0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(port_);
    ASSERT_TRUE(cl.connected());
    // Handshake completes the connection preface and SETTINGS exchange before any stream is sent.
    ASSERT_TRUE(cl.Handshake());
    uint32_t stream = 1;
    size_t firstSize = 0;
    for (const Step& st : c.steps) {
      std::string block = st.block.empty() ? cl.encoder().Encode(withLong) : st.block;
      // The first block is a full literal encoding, over 300 bytes for the long value alone. Later
      // encoder blocks must be under a tenth of that, about 30 bytes, which shows they refer to
      // the table rather than repeat the fields.
      if (stream == 1) {
        firstSize = block.size();
      } else if (st.block.empty()) {
        EXPECT_LT(block.size(), firstSize / 10);
      }
      // Each step is sent as a complete header block that also ends its stream: a GET with no
      // body.
      ASSERT_TRUE(cl.Send(headersFrame(stream, block, true, true)));
      EXPECT_EQ(bodyOf(cl, stream), st.answer);
      // Client-opened streams use odd ids that rise by 2: 1, 3, 5.
      stream += 2;
    }
    // No GOAWAY: the server's decoder stayed in step with the client's encoder across every
    // stream.
    EXPECT_FALSE(cl.goaway());
  }
}

// ---- uploads and flow control ----

TEST_F(Http2Server, UploadIsCountedToTheLastByte) {
  handler_ = [](ResponseWriter& w, Request& r) -> Task<void> {
    // The read buffer size comes from ?buf=. atoi gives 0 for a missing or non-numeric value,
    // which max raises to 1 byte.
    std::vector<char> buf(std::max<size_t>(1, std::atoi(r.Url.QueryValue("buf").c_str())));
    auto [n, err] = co_await Drain(*r.RequestBody, buf);
    co_await w.Write(std::string_view(std::to_string(n) + " " + err.text()));
  };
  Start();
  // 10,000,000 bytes read through 7-byte, 4 KiB and 1 MiB buffers. Each run must count every byte,
  // whatever the number of reads.
  const size_t size = 10'000'000;
  std::string file = makeFile("upload", size);
  for (const char* buf : {"7", "4096", "1048576"}) {
    SCOPED_TRACE(buf);
    // nghttp -d sends the file as the request body. The answer printed is Drain's count and error.
    auto out = testsupport::Run({"nghttp", "--no-dep", "-d", file, url(std::string("/up?buf=") + buf)}, 60s);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, std::to_string(size) + " <nil>");
  }
}

TEST_F(Http2Server, UnreadBodyStopsTheClientAtTheStreamWindow) {
  std::atomic<bool> arrived{false}, release{false};
  std::atomic<int64_t> drained{-1};
  handler_ = [&](ResponseWriter& w, Request& r) -> Task<void> {
    arrived = true;
    // The handler holds without reading until the test sets release, so the request body stays in
    // flow control.
    co_await waitFlag(release, r.Ctx);
    auto [n, err] = co_await Drain(*r.RequestBody, {});
    drained = n;
    co_await w.Write(std::string_view(std::to_string(n)));
  };
  Http2ServerSettings s;
  // A 1 MiB stream window. The 32 MiB upload can only get that far before the client has to stop.
  s.StreamWindow = 1 << 20;
  Start(s);
  const size_t size = 32 << 20;
  std::string file = makeFile("big", size);
  testsupport::Process client({"nghttp", "--no-dep", "-d", file, url("/slow-reader")});
  ASSERT_TRUE(eventually([&] { return arrived.load(); }));
  // The client stalls once the stream window is used up.
  int64_t last = -1;
  // Each call that sees received_ change sleeps 200 ms. The count counts as stable only when two
  // samples straddling that sleep agree, meaning the client has stalled.
  ASSERT_TRUE(eventually(
      [&] {
        int64_t now = received_.load();
        bool stable = now == last;
        last = now;
        if (!stable) std::this_thread::sleep_for(200ms);
        return stable;
      },
      20s));
  // The stream window plus 64 KiB of slack for the preface, SETTINGS and frame headers. Well short
  // of 32 MiB, so flow control really stopped the client.
  EXPECT_LE(received_.load(), (1 << 20) + (64 << 10));
  // Once released, the handler drains the body, and each read reopens the window until all 32 MiB
  // have arrived.
  release = true;
  auto out = client.Wait(60s);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, std::to_string(size));
  EXPECT_EQ(drained.load(), static_cast<int64_t>(size));
  closeAll();
}

TEST_F(Http2Server, UnreadBodiesGiveBackTheConnectionWindow) {
  // A handler that answers without reading: the bytes its stream holds must
  // go back to the connection window, or the connection starves.
  std::atomic<int64_t> expectRead{0};
  handler_ = [&](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.Url.Path == "/ignore") {
      // Up to 1000 naps of 5 ms. The handler waits until the server has read about as many bytes
      // as the test's upload, then answers without touching the body.
      for (int i = 0; i < 1000 && received_.load() < expectRead.load(); ++i) co_await SleepFor(r.Ctx, 5ms);
      co_await w.Write(std::string_view("ignored"));
    } else {
      auto [n, err] = co_await Drain(*r.RequestBody, {});
      co_await w.Write(std::string_view(std::to_string(n)));
    }
  };
  Http2ServerSettings s;
  s.StreamWindow = 1 << 20;
  // Connection window equal to the stream window. The second upload of the same size passes only
  // if the first one's bytes were given back.
  s.ConnectionWindow = 1 << 20;
  Start(s);
  RawClient cl(port_);
  ASSERT_TRUE(cl.connected());
  cl.Send(std::string(kPreface) + frame(kSettings, 0, 0, ""));
  ASSERT_TRUE(cl.Until(isType(kSettings, 0)));
  // 1 MiB − 16 KiB = 1,032,192 bytes, sent as 63 DATA frames of 16,384.
  const size_t body = (1 << 20) - 16384;  // nearly all of the connection window
  // The SETTINGS ACK goes with the request. The stream is opened without END_STREAM and no DATA
  // ends it, so the body is never complete.
  std::string data = frame(kSettings, kAck, 0, "") + request(1, "POST", "/ignore", false);
  for (size_t sent = 0; sent < body; sent += 16384) data += frame(kData, 0, 1, std::string(16384, 'i'));
  expectRead = static_cast<int64_t>(data.size());
  cl.Send(data);
  // The answer, the window update for the dropped bytes, and a reset that
  // tells the client to stop sending (NO_ERROR: the answer is complete).
  std::vector<Frame> seen;
  // The answer's HEADERS first. seen then collects only what follows, up to the reset.
  ASSERT_TRUE(cl.Until(isType(kHeaders, 1), &seen));
  seen.clear();
  auto rst = cl.Until(isType(kRst, 1), &seen);
  ASSERT_TRUE(rst);
  // Code 0 (NO_ERROR): the answer was complete, so the reset only tells the client to stop
  // sending.
  EXPECT_EQ(rst->u32(0), 0u);
  auto isWindowUpdate = [](const Frame& f) { return f.type == 8 && f.stream == 0; };
  // The connection-level WINDOW_UPDATE may not have come before the reset. If it is not among the
  // frames seen so far, the test waits for it.
  if (std::none_of(seen.begin(), seen.end(), isWindowUpdate)) {
    ASSERT_TRUE(cl.Until(isWindowUpdate, &seen));
  }
  // The first increment must give back at least half of the unread body, here 516,096 bytes.
  EXPECT_GE(std::find_if(seen.begin(), seen.end(), isWindowUpdate)->u32(0), body / 2);
  // The window is back: a body as large again goes through on the same connection.
  data = request(3, "POST", "/read", false);
  for (size_t sent = 0; sent < body; sent += 16384) data += frame(kData, 0, 3, std::string(16384, 'r'));
  // An empty DATA frame with END_STREAM ends the second body, so Drain can finish.
  cl.Send(data + frame(kData, kEndStream, 3, ""));
  auto answer = cl.Until([](const Frame& f) { return f.type == kData && f.stream == 3; });
  ASSERT_TRUE(answer);
  // The /read handler counted the whole second body, which could only arrive if the window came
  // back.
  EXPECT_EQ(answer->payload, std::to_string(body));
  closeAll();
}

TEST_F(Http2Server, RefusedStreamsGiveBackTheConnectionWindow) {
  // Streams refused before any handler runs still received their bodies:
  // those bytes must go back to the connection window like any other, or a
  // client that keeps to its window starves after a few refusals.
  handler_ = [](ResponseWriter& w, Request&) -> Task<void> { co_await w.Write(std::string_view("fine")); };
  Http2ServerSettings s;
  s.StreamWindow = 1 << 20;
  s.ConnectionWindow = 1 << 20;
  Start(s);
  RawClient cl(port_);
  ASSERT_TRUE(cl.connected());
  cl.Send(std::string(kPreface) + frame(kSettings, 0, 0, ""));
  ASSERT_TRUE(cl.Until(isType(kSettings, 0)));
  cl.Send(frame(kSettings, kAck, 0, ""));
  // Twelve refused uploads of 96 KiB each: more than the connection window
  // unless the server gives it back.
  std::vector<Frame> seen;
  uint32_t id = 1;
  for (int i = 0; i < 12; ++i, id += 2) {
    // The bad escape /%zz gets the stream reset before any handler runs, though the DATA frames
    // still come in behind it.
    std::string data = request(id, "POST", "/%zz", false);
    // Six frames of 16,384 bytes make 96 KiB per upload. Twelve uploads make 1,152 KiB, more than
    // the 1 MiB connection window.
    for (int f = 0; f < 6; ++f) data += frame(kData, 0, id, std::string(16384, 'i'));
    cl.Send(data);
    ASSERT_TRUE(cl.Until(isType(kRst, id), &seen)) << "stream " << id;
  }
  // After twelve streams from 1, id is 25. This GET must still be answered.
  cl.Send(request(id, "GET", "/", true));
  auto answer = cl.Until([id](const Frame& f) { return f.type == kData && f.stream == id; }, &seen);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "fine");
  // A GOAWAY among the frames seen would mean the refusals ended the connection.
  for (const Frame& f : seen) EXPECT_NE(f.type, kGoaway) << ErrorCodeName(f.u32(4));
  closeAll();
}

// ---- concurrency ----

TEST_F(Http2Server, ManyStreamsOnFewConnections) {
  handler_ = [](ResponseWriter& w, Request& r) -> Task<void> {
    // POST bodies are drained before the 100,000-byte answer.
    if (r.Method == "POST") (void)co_await Drain(*r.RequestBody, {});
    co_await writePattern(w, 100000, 32768, true);
  };
  Start();
  std::string file = makeFile("small", 50000);
  for (std::vector<std::string> extra : {std::vector<std::string>{}, {"-d", file}}) {
    // h2load makes 100 requests over 4 connections, with up to 10 concurrent streams on each.
    std::vector<std::string> argv = {"h2load", "-n", "100", "-c", "4", "-m", "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The first run sends GETs. The second uploads the 50,000-byte file with every request.
    argv.push_back(url("/many"));
    auto out = testsupport::Run(argv, 60s);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_THAT(out.out, HasSubstr("100 succeeded, 0 failed, 0 errored"));
    EXPECT_THAT(out.out, HasSubstr("status codes: 100 2xx"));
  }
}

// ---- stream resets ----

TEST_F(Http2Server, StreamResetsLeaveTheConnectionUp) {
  std::mutex mu;
  std::map<std::string, std::string> outcome;  // path -> what the handler saw
  // Handlers run on loop threads, so the outcome map is written under mu.
  auto record = [&](const std::string& path, const std::string& what) {
    std::lock_guard lock(mu);
    outcome[path] = what;
  };
  handler_ = [&](ResponseWriter& w, Request& r) -> Task<void> {
    std::string path = r.Url.Path;
    if (path == "/read") {
      auto [n, err] = co_await Drain(*r.RequestBody, {});
      // The error text from Drain, and whether the request context ended when it did.
      record(path, err.text() + (r.Ctx.Done() ? " ctx done" : ""));
    } else if (path == "/slow") {
      w.WriteHeader(200);
      // WaitDone returns when the request context ends, which in this test is the 600 ms write
      // deadline. The later write must then fail.
      co_await WaitDone(r.Ctx);  // ends at the write deadline
      auto n = co_await w.Write(std::string_view("late"));
      record(path, n ? "written" : n.error().message());
    } else {
      co_await w.Write(std::string_view("fine"));
    }
  };
  Http2ServerSettings s;
  s.ReadTimeout = 300ms;
  s.WriteTimeout = 600ms;
  s.MaxHeaderBytes = 4096;
  Start(s);
  // A valid request but for its size.
  Fields fields = requestFields("GET", "/");
  // 40 fields with 100-byte values come to over 4,000 bytes of values alone. With names and
  // pseudo-headers that passes MaxHeaderBytes of 4096.
  for (int i = 0; i < 40; ++i) fields.emplace_back("x-" + std::to_string(i), std::string(100, 'v'));
  const std::string bigHeaders = headerBlock(fields);  // above MaxHeaderBytes
  struct Case {
    std::string name;
    std::string stream1;  // frames of stream 1
    uint32_t rstCode;
    std::string handlerSaw;  // "" = not called
  };
  // The reset codes are standard HTTP/2 error codes: 8 CANCEL, 0 NO_ERROR, 1 PROTOCOL_ERROR, 2
  // INTERNAL_ERROR. The read deadline case sends 3 body bytes and then nothing, so Drain stops
  // with an i/o timeout after 300 ms.
  const Case cases[] = {
      {"read deadline", request(1, "POST", "/read", false) + frame(kData, 0, 1, "abc"), 8, "i/o timeout ctx done"},
      {"write deadline", request(1, "GET", "/slow", true), 8, "i/o timeout"},
      // The answer is complete: the client is only told to stop sending.
      {"read deadline after the answer", request(1, "GET", "/", false), 0, ""},
      {"bad escape in path", request(1, "GET", "/%zz", true), 1, ""},
      {"relative path", request(1, "GET", "nope", true), 1, ""},
      {"no path", frame(kHeaders, kEndHeaders | kEndStream, 1, headerBlock({{":method", "GET"}, {":scheme", "http"}})),
       1, ""},
      {"headers too large", frame(kHeaders, kEndHeaders | kEndStream, 1, bigHeaders), 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared for each case, so the recorded outcome belongs to this case's stream 1.
      std::lock_guard lock(mu);
      outcome.clear();
    }
    RawClient cl(port_);
    ASSERT_TRUE(cl.connected());
    cl.Send(std::string(kPreface) + frame(kSettings, 0, 0, "") + c.stream1);
    std::vector<Frame> seen;
    auto rst = cl.Until(isType(kRst, 1), &seen);
    ASSERT_TRUE(rst);
    // The reset code must match the case. u32(0) is the first four payload bytes of RST_STREAM.
    EXPECT_EQ(rst->u32(0), c.rstCode);
    // The connection stays: the next stream is served.
    cl.Send(request(3, "GET", "/", true));
    auto data = cl.Until([](const Frame& f) { return f.type == kData && f.stream == 3; }, &seen);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->payload, "fine");
    for (const Frame& f : seen) EXPECT_NE(f.type, kGoaway);
    if (!c.handlerSaw.empty()) {
      // The handler may record its outcome after the reset has gone out, so the test waits for it.
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !outcome.empty();
      }));
      std::lock_guard lock(mu);
      EXPECT_EQ(outcome.begin()->second, c.handlerSaw);
    }
  }
  closeAll();
}

// ---- connection ends ----

TEST_F(Http2Server, ConnectionErrorsAndIdleEndWithGoaway) {
  handler_ = [](ResponseWriter& w, Request&) -> Task<void> { co_await w.Write(std::string_view("x")); };
  Http2ServerSettings s;
  // 300 ms of idle time ends the connection, making the idle cases quick.
  s.IdleTimeout = 300ms;
  s.MaxHeaderBytes = 4096;
  Start(s);
  struct Case {
    std::string name;
    std::string bytes;
    uint32_t code;
  };
  const std::string p(kPreface);
  // Requests with fields past MaxHeaderBytes (each refused on its own), and
  // past twice that (decoding stops, the connection ends).
  auto oversized = [](uint32_t stream, int fields) {
    Fields f = requestFields("GET", "/");
    for (int i = 0; i < fields; ++i) f.emplace_back("x-" + std::to_string(i), std::string(100, 'v'));
    return headersFrame(stream, headerBlock(f), true, true);
  };
  std::string refusedBlocks = p + frame(kSettings, 0, 0, "");
  // Five refused requests on streams 1, 3, 5, 7, 9 in one write. The case table expects GOAWAY
  // code 11 (ENHANCE_YOUR_CALM).
  for (uint32_t id = 1; id <= 9; id += 2) refusedBlocks += oversized(id, 40);
  const Case cases[] = {
      {"five refused header blocks", refusedBlocks, 11},
      {"a header block far past the limit", p + frame(kSettings, 0, 0, "") + oversized(1, 100), 11},
      {"idle", p + frame(kSettings, 0, 0, ""), 0},
      {"idle after a request", p + frame(kSettings, 0, 0, "") + request(1, "GET", "/", true), 0},
      {"settings of bad length", p + frame(kSettings, 0, 0, "12345"), 6},
      {"data on stream 0", p + frame(kSettings, 0, 0, "") + frame(kData, 0, 0, "x"), 1},
      {"not HTTP/2", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(port_);
    ASSERT_TRUE(cl.connected());
    cl.Send(c.bytes);
    auto first = cl.Next();
    ASSERT_TRUE(first);
    // The server sends its SETTINGS first even when the client's bytes are not an HTTP/2 preface.
    EXPECT_EQ(first->type, kSettings);  // the server's preface comes first
    auto goaway = cl.Until(isType(kGoaway, 0));
    ASSERT_TRUE(goaway);
    // u32(4) is the error code, which follows the last-stream id in the GOAWAY payload.
    EXPECT_EQ(goaway->u32(4), c.code);
    // After the GOAWAY the server closes the connection.
    EXPECT_TRUE(cl.WaitEof());
  }
  // Every connection of the cases must have left the tracker.
  EXPECT_TRUE(eventually([&] { return tracker_->Live() == 0; }));
}

TEST_F(Http2Server, ShutdownFinishesStreamsInFlight) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::atomic<bool> ctxEnded{false};
  handler_ = [&](ResponseWriter& w, Request& r) -> Task<void> {
    ++started;
    // /gate waits for release. A false result means the request context ended first, recorded for
    // the force-close case.
    if (r.Url.Path == "/gate" && !co_await waitFlag(release, r.Ctx)) {
      ctxEnded = true;
      co_return;
    }
    co_await w.Write(std::string_view("done"));
  };
  Start();
  // The notice GOAWAY carries last-stream id 2^31 − 1, announcing the shutdown without fixing a
  // stream. The final one names the last stream served.
  auto isNotice = [](const Frame& f) { return f.type == kGoaway && f.u32(0) == 0x7fffffffu; };
  auto isFinal = [](const Frame& f) { return f.type == kGoaway && f.u32(0) != 0x7fffffffu; };
  enum class Stop { kGraceful, kForce, kKeepAliveOff };
  for (Stop stop : {Stop::kGraceful, Stop::kForce, Stop::kKeepAliveOff}) {
    SCOPED_TRACE(static_cast<int>(stop));
    release = false;
    started = 0;
    // In kKeepAliveOff nothing calls BeginShutdownAll, so the GOAWAYs must come from the server
    // seeing KeepAlive() false.
    tracker_->keepAlive = stop != Stop::kKeepAliveOff;
    RawClient cl(port_);
    ASSERT_TRUE(cl.connected());
    cl.Send(std::string(kPreface) + frame(kSettings, 0, 0, "") + request(1, "GET", "/gate", true) +
            request(3, "GET", "/", true));
    // Both handlers must have started, so both streams count as in flight before the shutdown.
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    std::vector<Frame> seen;
    // Stream 3's answer arrives first, while stream 1 is still held at the gate.
    ASSERT_TRUE(cl.Until([](const Frame& f) { return f.type == kData && f.stream == 3; }, &seen));
    if (stop == Stop::kForce) {
      // Force-closing drops the connection at once. The gated handler must see its context end
      // rather than stay blocked.
      tracker_->ForceCloseAll();
      EXPECT_TRUE(cl.WaitEof());
      EXPECT_TRUE(eventually([&] { return ctxEnded.load(); }));
      continue;
    }
    if (stop == Stop::kGraceful) tracker_->BeginShutdownAll();
    if (std::none_of(seen.begin(), seen.end(), isFinal)) {
      ASSERT_TRUE(cl.Until(isFinal, &seen));
    }
    // The notice first, then the GOAWAY that fixes the last stream.
    auto notice = std::find_if(seen.begin(), seen.end(), isNotice);
    auto last = std::find_if(seen.begin(), seen.end(), isFinal);
    EXPECT_LT(notice - seen.begin(), last - seen.begin());
    // Stream 3 is the highest stream the server took. NO_ERROR marks this as an orderly shutdown.
    EXPECT_EQ(last->u32(0), 3u);
    EXPECT_EQ(last->u32(4), 0u);
    // A stream past the last one is not served; the one in flight finishes.
    cl.Send(request(5, "GET", "/", true));
    // Releasing the gate lets stream 1 finish with "done" before the server closes the connection.
    release = true;
    std::string body;
    ASSERT_TRUE(cl.Until(
        [&](const Frame& f) {
          if (f.type == kData && f.stream == 1) body += f.payload;
          return f.stream == 1 && (f.flags & kEndStream);
        },
        &seen));
    EXPECT_EQ(body, "done");
    EXPECT_TRUE(cl.WaitEof());
    EXPECT_EQ(started.load(), 2);
  }
  EXPECT_TRUE(eventually([&] { return tracker_->Live() == 0; }));
  closeAll();
}

// ---- through the server: prior knowledge and the h2c upgrade ----

template <class T>
T runSync(EventLoop& loop, Task<T> task) {
  // Spawns the task on the loop and blocks the calling thread on a future until its result
  // arrives. The promise lives on this stack, which outlives the callback because f.get() waits
  // for it. Calling it from a loop thread would block that thread.
  std::promise<T> p;
  auto f = p.get_future();
  Spawn(loop.context().get_executor(), std::move(task), "test", std::function<void(T)>([&](T v) { p.set_value(v); }));
  return f.get();
}

TEST(Http2ViaServer, PriorKnowledgeUpgradeAndTls) {
  EventLoop loop(2);
  ServerOptions opts;
  // H2C serves HTTP/2 over clear TCP, both by prior knowledge and by the HTTP/1.1 Upgrade to h2c.
  opts.H2C = true;
  opts.ReadTimeout = 10s;
  opts.WriteTimeout = 10s;
  opts.Handler = [](ResponseWriter& w, Request& r) -> Task<void> {
    w.Headers().Set("X-Proto", r.Proto);
    // The path is "/<size>". atoll skips the leading '/', and a non-number gives 0.
    int64_t size = std::atoll(r.Url.Path.c_str() + 1);
    co_await writePattern(w, size, 32768, true);
  };
  Server server(opts);
  auto listener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  int port = listener->Port();
  std::promise<Error> served;
  Spawn(loop.context().get_executor(), server.Serve(std::move(*listener)), "serve",
        std::function<void(Error)>([&](Error e) { served.set_value(e); }));
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string mode;
    int64_t size;
  };
  // Each transport is run with a 1,000,003-byte body and an empty one. --http2 on a clear URL
  // makes curl send the Upgrade.
  for (const Case& c : {Case{"--http2-prior-knowledge", 1000003}, Case{"--http2", 1000003}, Case{"--http2", 0},
                        Case{"--http2-prior-knowledge", 0}}) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.size));
    std::string file = tempDir() + "/via-server";
    auto out = testsupport::Run({"curl", "-sS", "-v", c.mode, "-o", file, "-w", "%{size_download} %{http_code} %{http_version}",
                    base + "/" + std::to_string(c.size)},
                   30s);
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, std::to_string(c.size) + " 200 2");
    EXPECT_EQ(firstMismatch(file), -1);
    // curl -v writes the response headers to stderr. X-Proto shows that the handler saw HTTP/2.0
    // even for upgraded requests.
    EXPECT_THAT(out.err, HasSubstr("x-proto: HTTP/2.0"));
    if (c.mode == "--http2") {
      // The upgrade path must pass through a 101 before the HTTP/2 answer.
      EXPECT_THAT(out.err, HasSubstr("101 Switching Protocols"));
    }
  }

  // A HEAD upgrade: answered on stream 1 without a body.
  auto head = testsupport::Run({"curl", "-sS", "-I", "--http2", base + "/4096"}, 20s);
  ASSERT_EQ(head.status, 0) << head.err;
  EXPECT_THAT(head.out, HasSubstr("HTTP/2 200"));
  EXPECT_THAT(head.out, HasSubstr("content-length: 4096"));

  // An HTTP2-Settings value that does not decode ends the connection after the 101.
  {
    RawClient cl(port);
    ASSERT_TRUE(cl.connected());
    cl.Send("GET /1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
            "HTTP2-Settings: ***\r\n\r\n");
    // The 101 is HTTP/1.1 text, not a frame, and no SETTINGS frame may follow it within 5 s.
    EXPECT_FALSE(cl.Until([](const Frame& f) { return f.type == kSettings; }, nullptr, 5s));
    EXPECT_TRUE(cl.WaitEof());
  }

  // Shutdown with a 5 s grace must return no error, and Serve must then end with ErrServerClosed.
  Error shut = runSync(loop, server.Shutdown(5s));
  EXPECT_FALSE(shut) << shut.message();
  auto f = served.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), ErrServerClosed());

  // HTTPS: h2 chosen by ALPN.
  auto pair = tls::KeyPair::FromFiles(VORNAX_SOURCE_DIR "/src/main/identity/cert.pem",
                                      VORNAX_SOURCE_DIR "/src/main/identity/key.pem");
  ASSERT_TRUE(pair) << pair.error().message();
  auto cfg = std::make_shared<tls::Config>();
  cfg->Certificates.push_back(*pair);
  // The same options are reused, with h2c off and TLS on: HTTPS picks the protocol by ALPN.
  opts.H2C = false;
  opts.TLS = cfg;
  Server tlsServer(opts);
  auto tlsListener = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tlsListener);
  const int tlsPort = tlsListener->Port();
  std::string tlsBase = "https://127.0.0.1:" + std::to_string(tlsPort);
  std::promise<Error> tlsServed;
  Spawn(loop.context().get_executor(), tlsServer.Serve(std::move(*tlsListener)), "serve tls",
        std::function<void(Error)>([&](Error e) { tlsServed.set_value(e); }));
  std::string file = tempDir() + "/via-tls";
  // -k skips certificate checks. The odd size 3,000,017 makes a whole-frame alignment unlikely.
  auto out = testsupport::Run({"curl", "-sS", "-k", "--http2", "-o", file, "-w",
                               "%{size_download} %{http_code} %{http_version}", tlsBase + "/3000017"},
                              30s);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "3000017 200 2");
  EXPECT_EQ(firstMismatch(file), -1);
  {
    // The raw client over TLS: h2 by ALPN, frames as over clear TCP.
    RawClient cl(tlsPort, {.tls = true});
    ASSERT_TRUE(cl.connected()) << cl.error();
    EXPECT_EQ(cl.alpn(), "h2");
    ASSERT_TRUE(cl.Handshake());
    // The request fields carry scheme https to match the transport.
    ASSERT_TRUE(cl.Send(headersFrame(1, cl.encoder().Encode(requestFields("GET", "/5", "https")), true, true)));
    // The first five pattern bytes, values 0 to 4.
    EXPECT_EQ(bodyOf(cl, 1), std::string(pattern().data(), 5));
  }
  // 40 requests over 2 TLS connections, 10 concurrent streams each.
  auto load = testsupport::Run({"h2load", "-n", "40", "-c", "2", "-m", "10", tlsBase + "/100000"}, 60s);
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_THAT(load.out, HasSubstr("status codes: 40 2xx"));
  Error tlsShut = runSync(loop, tlsServer.Shutdown(5s));
  EXPECT_FALSE(tlsShut) << tlsShut.message();
  auto tf = tlsServed.get_future();
  ASSERT_EQ(tf.wait_for(10s), std::future_status::ready);
}

}  // namespace

// ---- frames judged by the state of their stream ----

// The server as it is deployed, on both transports (h2c by prior knowledge,
// and HTTPS with h2 by ALPN), answering every request with 1 KiB without
// reading its body: its answer may be out before the request has ended.
class Http2FrameRules : public testing::TestWithParam<bool> {
 protected:
  // Builds a Server as deployed, clear with h2c or TLS by the test parameter. The 1 KiB handler
  // never reads the request body, so stream 1 is often answered while the request is still open.
  void SetUp() override {
    ServerOptions opts;
    opts.ReadTimeout = 10s;
    opts.WriteTimeout = 10s;
    opts.H2C = !tls();
    opts.Handler = [](ResponseWriter& w, Request&) -> Task<void> { co_await writePattern(w, 1024, 1024, true); };
    if (tls()) {
      auto pair = tls::KeyPair::FromFiles(VORNAX_SOURCE_DIR "/src/main/identity/cert.pem",
                                          VORNAX_SOURCE_DIR "/src/main/identity/key.pem");
      ASSERT_TRUE(pair) << pair.error().message();
      auto cfg = std::make_shared<tls::Config>();
      cfg->Certificates.push_back(*pair);
      opts.TLS = cfg;
    }
    // server_ is optional because the Server is built from options made here, after the fixture is
    // constructed.
    server_.emplace(opts);
    auto listener = Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message();
    port_ = listener->Port();
    // served_ receives the error Serve ends with. TearDown only checks that it arrives.
    Spawn(loop_.context().get_executor(), server_->Serve(std::move(*listener)), "serve",
          std::function<void(Error)>([this](Error e) { served_.set_value(e); }));
  }

  void TearDown() override {
    // An ASSERT failing in SetUp returns before port_ is set, and then there is no server to shut
    // down.
    if (!server_ || port_ == 0) return;
    Error shut = runSync(loop_, server_->Shutdown(5s));
    EXPECT_FALSE(shut) << shut.message();
    auto f = served_.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  }

  // The parameter: true runs the TLS variant, false clear h2c.
  bool tls() const { return GetParam(); }
  std::string scheme() const { return tls() ? "https" : "http"; }

  EventLoop loop_{2};
  std::optional<Server> server_;
  int port_ = 0;
  std::promise<Error> served_;
};

TEST_P(Http2FrameRules, EveryFrameIsJudgedByItsStreamsState) {
  // How a case ends: a GOAWAY with one of the codes; an RST_STREAM on the
  // stream with one of them, the connection serving on; either of the two
  // (where the RFC or the state leaves the choice); no error at all,
  // stream 1 answered when it was a request, and the connection serving on;
  // or the connection closed without an error.
  enum class End { kConnection, kStream, kStreamOrConnection, kServed, kClosed };
  struct Step {
    std::string bytes;
    // 0 means the next step is sent without waiting. A stream id means the test waits until the
    // server ends that stream, by END_STREAM or a reset, before sending on.
    uint32_t awaitEnd = 0;  // when paced so: then, until the server ended this stream
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    End end;
    std::vector<uint32_t> codes;
    uint32_t stream = 1;
    bool answered = false;  // kServed: stream 1 gets its whole answer
    // -1 means none expected. Otherwise, the first RST_STREAM on stream 1 with this code is the
    // server's reply to the request itself; it is skipped when looking for the error and allowed
    // in kServed.
    int64_t ourReset = -1;  // the code of our RST_STREAM on stream 1 that comes first, not the outcome
  };
  const std::string sch = scheme();
  // Every case's request is built from these fields, with the scheme matching the transport and
  // extra fields appended after the required ones.
  auto fields = [&](const std::string& method, Fields extra = {}) {
    Fields f = requestFields(method, "/1k", sch);
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  auto get = [&](uint32_t id, bool end) { return headersFrame(id, headerBlock(fields("GET")), true, end); };
  // A POST opens stream 1 without END_STREAM, so the body or trailers that follow decide how the
  // request ends.
  auto post = [&](uint32_t id, Fields extra = {}) {
    return headersFrame(id, headerBlock(fields("POST", std::move(extra))), true, false);
  };
  // A request whose fields break a rule of their own (RFC 9113 §8.2, §8.3).
  auto malformed = [&](Fields f) { return headersFrame(1, headerBlock(f), true, true); };
  const std::string trailers = headerBlock({{"x-trailer", "t"}});
  // The bad escape makes the server reset stream 1 itself. One version leaves the request open;
  // the other has already ended it.
  const std::string badPath = headersFrame(1, headerBlock(requestFields("GET", "/%zz", sch)), true, false);
  const std::string badPathEnded = headersFrame(1, headerBlock(requestFields("GET", "/%zz", sch)), true, true);
  auto priority = [](uint32_t stream, uint32_t dependsOn) {
    // The PRIORITY payload: the 4-byte stream dependency, most significant byte first, then a
    // weight byte.
    std::string p = {static_cast<char>(dependsOn >> 24), static_cast<char>(dependsOn >> 16),
                     static_cast<char>(dependsOn >> 8), static_cast<char>(dependsOn), 15};
    return frame(kPriority, 0, stream, p);
  };
  const std::string block = headerBlock(fields("GET"));
  // The block is split into three pieces (10 bytes, 10 bytes, the rest) for the HEADERS plus
  // CONTINUATION cases.
  const std::string part1 = block.substr(0, 10), part2 = block.substr(10, 10), part3 = block.substr(20);
  // An initial window of 0 keeps every 1 KiB answer from going out as DATA. All streams stay open
  // and count against the concurrency limit.
  std::string manyStreams = settingsFrame({{kInitialWindowSize, 0}});
  // Ids 1 to 501 make 251 streams, one more than the 250 announced.
  for (uint32_t id = 1; id <= 501; id += 2) manyStreams += get(id, true);  // one past the 250 we allow
  const uint32_t maxWindow = 0x7fff'ffff;
  // 65,535 − 1,024 = 64,511. A WINDOW_UPDATE of maxWindow − 64,511 brings stream 1 exactly to 2^31
  // − 1. INITIAL_WINDOW_SIZE 65,536 then adds one more over the default 65,535, which overflows.
  const uint32_t answeredWindow = 65535 - 1024;  // stream 1's send window once its answer went out

  // Each case names the bytes to send, the kind of ending and the accepted error codes. The
  // optional fields name the stream to watch for the error, whether stream 1 must still be
  // answered, and a reset by the server that comes first. The error codes are the standard HTTP/2
  // ones.
  const Case cases[] = {
      // §5.1: idle streams.
      {"idle: DATA", {{dataFrame(1, "x", true)}}, End::kConnection, {kProtocolError}},
      {"idle: RST_STREAM", {{rstFrame(1, kCancel)}}, End::kConnection, {kProtocolError}},
      {"idle: WINDOW_UPDATE", {{windowUpdateFrame(1, 100)}}, End::kConnection, {kProtocolError}},
      {"idle: CONTINUATION", {{continuationFrame(1, block, true)}}, End::kConnection, {kProtocolError}},
      // §5.1: half-closed (remote), and closed once both ends sent END_STREAM.
      {"ended request: DATA", {{get(1, true), 1}, {dataFrame(1, "x", true)}}, End::kStreamOrConnection,
       {kStreamClosed}},
      {"ended request: HEADERS", {{get(1, true), 1}, {headersFrame(1, trailers, true, true)}},
       End::kStreamOrConnection, {kStreamClosed}},
      {"ended request: CONTINUATION", {{get(1, true), 1}, {continuationFrame(1, trailers, true)}},
       End::kStreamOrConnection, {kStreamClosed, kProtocolError}},
      {"ended request: PRIORITY", {{get(1, true), 1}, {priority(1, 0)}}, End::kServed, {}, 1, true},
      {"ended request: WINDOW_UPDATE", {{get(1, true), 1}, {windowUpdateFrame(1, 100)}}, End::kServed, {}, 1, true},
      {"ended request: RST_STREAM", {{get(1, true), 1}, {rstFrame(1, kCancel)}}, End::kServed, {}},
      // §5.1: closed by the client's RST_STREAM.
      {"reset by the client: DATA", {{get(1, false), 1}, {rstFrame(1, kCancel) + dataFrame(1, "x", true)}},
       End::kStreamOrConnection, {kStreamClosed}},
      {"reset by the client: HEADERS",
       {{get(1, false), 1}, {rstFrame(1, kCancel) + headersFrame(1, trailers, true, true)}},
       End::kStreamOrConnection, {kStreamClosed}},
      {"reset by the client: CONTINUATION",
       {{get(1, false), 1}, {rstFrame(1, kCancel) + continuationFrame(1, trailers, true)}},
       End::kStreamOrConnection, {kStreamClosed, kProtocolError}},
      // §5.1: closed by our RST_STREAM. What the client sent before it saw
      // the reset is dropped; but it had ended the request already, nothing
      // may follow.
      {"reset by us, request open: DATA", {{badPath, 1}, {dataFrame(1, "x", true)}}, End::kServed, {}, 1, false,
       kProtocolError},
      {"reset by us, request open: trailers", {{badPath, 1}, {headersFrame(1, trailers, true, true)}},
       End::kServed, {}, 1, false, kProtocolError},
      {"reset by us, request ended: DATA", {{badPathEnded, 1}, {dataFrame(1, "x", true)}},
       End::kStreamOrConnection, {kStreamClosed}, 1, false, kProtocolError},
      // Half-closed (local): answered, the request still open. Its frames
      // are judged as on any open stream.
      {"answered: the body ends the request", {{post(1), 1}, {dataFrame(1, "abc", true)}}, End::kServed, {}, 1,
       true},
      {"answered: a long unread body is stopped",
       {{post(1), 1}, {dataFrame(1, std::string(16384, 'b'), false) + dataFrame(1, std::string(16384, 'b'), false) +
                       dataFrame(1, std::string(16384, 'b'), false) + dataFrame(1, std::string(16384, 'b'), false)}},
       End::kStream, {kNoError}},
      {"answered: trailers end the request",
       {{post(1), 1}, {dataFrame(1, "test", false) + headersFrame(1, trailers, true, true)}}, End::kServed, {}, 1,
       true},
      {"answered: WINDOW_UPDATE of 0", {{get(1, false), 1}, {windowUpdateFrame(1, 0)}}, End::kStreamOrConnection,
       {kProtocolError}},
      {"answered: stream window past 2^31-1", {{get(1, false), 1}, {windowUpdateFrame(1, maxWindow)}},
       End::kStream, {kFlowControlError}},
      {"answered: SETTINGS push the stream window past 2^31-1",
       {{get(1, false), 1},
        {windowUpdateFrame(1, maxWindow - answeredWindow) + settingsFrame({{kInitialWindowSize, 65536}})}},
       End::kStreamOrConnection, {kFlowControlError}},
      {"answered: PRIORITY on itself", {{get(1, false), 1}, {priority(1, 1)}}, End::kStreamOrConnection,
       {kProtocolError}},
      {"answered: PRIORITY of 4 bytes", {{get(1, false), 1}, {frame(kPriority, 0, 1, std::string(4, '\0'))}},
       End::kStreamOrConnection, {kFrameSizeError}},
      {"answered: RST_STREAM of 3 bytes", {{get(1, false), 1}, {frame(kRst, 0, 1, std::string(3, '\0'))}},
       End::kConnection, {kFrameSizeError}},
      {"answered: DATA padded past its length", {{post(1), 1}, {frame(kData, kEndStream | 0x8, 1, "\x05" "ab")}},
       End::kConnection, {kProtocolError}},
      // §8.1: messages.
      {"answered: trailers without END_STREAM", {{post(1), 1}, {headersFrame(1, trailers, true, false)}},
       End::kStream, {kProtocolError}},
      {"answered: pseudo-header in trailers",
       {{post(1), 1},
        {dataFrame(1, "test", false) + headersFrame(1, headerBlock({{":method", "POST"}}), true, true)}},
       End::kStream, {kProtocolError}},
      {"answered: content-length below the body",
       {{post(1, {{"content-length", "1"}}), 1}, {dataFrame(1, "test", true)}}, End::kStream, {kProtocolError}},
      {"answered: content-length above the body",
       {{post(1, {{"content-length", "12"}}), 1}, {dataFrame(1, "test", false) + dataFrame(1, "test", true)}},
       End::kStream, {kProtocolError}},
      {"upper-case field name", {{malformed(fields("GET", {{"X-Upper", "1"}}))}}, End::kStream, {kProtocolError}},
      {"unknown pseudo-header", {{malformed(fields("GET", {{":foo", "1"}}))}}, End::kStream, {kProtocolError}},
      {"response pseudo-header", {{malformed(fields("GET", {{":status", "200"}}))}}, End::kStream,
       {kProtocolError}},
      {"pseudo-header after a field",
       {{malformed({{":method", "GET"}, {":scheme", sch}, {"x-a", "1"}, {":path", "/1k"}})}}, End::kStream,
       {kProtocolError}},
      {"connection-specific field", {{malformed(fields("GET", {{"connection", "keep-alive"}}))}}, End::kStream,
       {kProtocolError}},
      {"TE other than trailers", {{malformed(fields("GET", {{"te", "gzip"}}))}}, End::kStream, {kProtocolError}},
      {"TE: trailers", {{malformed(fields("GET", {{"te", "trailers"}}))}}, End::kServed, {}, 1, true},
      {"empty :path", {{malformed({{":method", "GET"}, {":scheme", sch}, {":path", ""}})}}, End::kStream,
       {kProtocolError}},
      {"no :method", {{malformed({{":scheme", sch}, {":path", "/1k"}})}}, End::kStream, {kProtocolError}},
      {"no :scheme", {{malformed({{":method", "GET"}, {":path", "/1k"}})}}, End::kStream, {kProtocolError}},
      {"no :path", {{malformed({{":method", "GET"}, {":scheme", sch}})}}, End::kStream, {kProtocolError}},
      {"two :method", {{malformed(fields("GET", {{":method", "GET"}}))}}, End::kStream, {kProtocolError}},
      {"two :scheme", {{malformed(fields("GET", {{":scheme", sch}}))}}, End::kStream, {kProtocolError}},
      {"two :path", {{malformed(fields("GET", {{":path", "/1k"}}))}}, End::kStream, {kProtocolError}},
      // §5.1.1, §5.1.2, §5.3.1: stream identifiers, concurrency, dependencies.
      {"even stream id", {{get(2, true)}}, End::kConnection, {kProtocolError}},
      {"stream id below an earlier one", {{get(5, true), 5}, {get(3, true)}}, End::kConnection, {kProtocolError}},
      {"stream id skipped earlier", {{get(1, true) + get(5, true), 5}, {get(3, true)}}, End::kConnection,
       {kProtocolError}},
      {"a stream past the concurrency limit", {{manyStreams}}, End::kStreamOrConnection,
       {kProtocolError, kRefusedStream}, 501},
      {"HEADERS depending on itself",
       {{frame(kHeaders, kEndHeaders | kEndStream | 0x20, 1, std::string("\0\0\0\x01\x0f", 5) + block)}},
       End::kStreamOrConnection, {kProtocolError}},
      // §5.5, §6: frames.
      {"unknown frame type", {{frame(0x20, 0, 0, "abc") + get(1, true)}}, End::kServed, {}, 1, true},
      {"PRIORITY on an idle stream, then its request", {{priority(1, 0) + get(1, true)}}, End::kServed, {}, 1, true},
      {"PRIORITY on an idle stream, then a request on a lower one", {{priority(5, 0) + get(1, true)}}, End::kServed,
       {}, 1, true},
      {"flags a frame does not define", {{frame(kPing, 0xfe, 0, std::string(8, '\0')) + get(1, true)}},
       End::kServed, {}, 1, true},
      {"the reserved bit of the stream id", {{std::string("\0\0\x08\x06\0\x80\0\0\0", 9) + std::string(8, '\0')}},
       End::kServed, {}},
      {"GOAWAY from the client", {{frame(kGoaway, 0, 0, std::string(8, '\0'))}}, End::kClosed, {}},
      {"HEADERS padded and with a priority",
       {{frame(kHeaders, kEndHeaders | kEndStream | 0x8 | 0x20, 1,
               std::string("\x03\0\0\0\0\x0f", 6) + block + std::string(3, '\0'))}},
       End::kServed, {}, 1, true},
      {"padded DATA", {{post(1) + frame(kData, kEndStream | 0x8, 1, std::string("\x02" "ab\0\0", 5))}},
       End::kServed, {}, 1, true},
      {"unknown frame inside a header block",
       {{headersFrame(1, part1, false, true) + frame(0x20, 0, 0, "abc") + continuationFrame(1, part2 + part3, true)}},
       End::kConnection, {kProtocolError}},
      {"HEADERS on stream 0", {{headersFrame(0, block, true, true)}}, End::kConnection, {kProtocolError}},
      {"HEADERS padded past its length", {{frame(kHeaders, kEndHeaders | 0x8, 1, "\xff" + block)}}, End::kConnection,
       {kProtocolError}},
      {"HEADERS block then PRIORITY", {{headersFrame(1, part1, false, true) + priority(1, 0)}}, End::kConnection,
       {kProtocolError}},
      {"HEADERS block then HEADERS of another stream",
       {{headersFrame(1, part1, false, true) + get(3, true)}}, End::kConnection, {kProtocolError}},
      {"CONTINUATION carry the rest of the block",
       {{headersFrame(1, part1, false, true) + continuationFrame(1, part2, false) + continuationFrame(1, part3, true)}},
       End::kServed, {}, 1, true},
      {"CONTINUATION then DATA",
       {{headersFrame(1, part1, false, false) + continuationFrame(1, part2, false) + dataFrame(1, "x", true)}},
       End::kConnection, {kProtocolError}},
      {"CONTINUATION on stream 0", {{headersFrame(1, part1, false, true) + continuationFrame(0, part2 + part3, true)}},
       End::kConnection, {kProtocolError}},
      {"CONTINUATION after DATA", {{get(1, false) + dataFrame(1, "x", false) + continuationFrame(1, trailers, true)}},
       End::kConnection, {kProtocolError}},
      {"PRIORITY on stream 0", {{priority(0, 1)}}, End::kConnection, {kProtocolError}},
      {"RST_STREAM on stream 0", {{rstFrame(0, kCancel)}}, End::kConnection, {kProtocolError}},
      {"RST_STREAM with an unknown code", {{get(1, false) + rstFrame(1, 0xff)}}, End::kServed, {}},
      {"SETTINGS ACK with a payload", {{frame(kSettings, kAck, 0, std::string(6, '\0'))}}, End::kConnection,
       {kFrameSizeError}},
      {"SETTINGS on a stream", {{frame(kSettings, 0, 1, "")}}, End::kConnection, {kProtocolError}},
      {"SETTINGS_ENABLE_PUSH of 2", {{settingsFrame({{kEnablePush, 2}})}}, End::kConnection, {kProtocolError}},
      {"SETTINGS_INITIAL_WINDOW_SIZE of 2^31", {{settingsFrame({{kInitialWindowSize, 1u << 31}})}},
       End::kConnection, {kFlowControlError}},
      {"SETTINGS_MAX_FRAME_SIZE below 16384", {{settingsFrame({{kMaxFrameSize, 16383}})}}, End::kConnection,
       {kProtocolError}},
      {"SETTINGS_MAX_FRAME_SIZE of 2^24", {{settingsFrame({{kMaxFrameSize, 1u << 24}})}}, End::kConnection,
       {kProtocolError}},
      {"unknown setting", {{settingsFrame({{0xff, 1}}) + get(1, true)}}, End::kServed, {}, 1, true},
      {"PING on a stream", {{frame(kPing, 0, 1, std::string(8, '\0'))}}, End::kConnection, {kProtocolError}},
      {"PING of 6 bytes", {{frame(kPing, 0, 0, std::string(6, '\0'))}}, End::kConnection, {kFrameSizeError}},
      {"GOAWAY on a stream", {{frame(kGoaway, 0, 1, std::string(8, '\0'))}}, End::kConnection, {kProtocolError}},
      {"WINDOW_UPDATE of 0 on the connection", {{windowUpdateFrame(0, 0)}}, End::kConnection, {kProtocolError}},
      {"WINDOW_UPDATE of 3 bytes", {{frame(kWindowUpdate, 0, 0, std::string(3, '\0'))}}, End::kConnection,
       {kFrameSizeError}},
      {"connection window past 2^31-1", {{windowUpdateFrame(0, maxWindow)}}, End::kConnection,
       {kFlowControlError}},
      {"PUSH_PROMISE from the client", {{get(1, false) + frame(kPushPromise, kEndHeaders, 1,
                                                                std::string("\0\0\0\x02", 4) + block)}},
       End::kConnection, {kProtocolError}},
      // HPACK (RFC 7541): references past the tables, a table larger than allowed.
      {"HPACK index 0", {{headersFrame(1, "\x80", true, true)}}, End::kConnection, {kCompressionError}},
      {"HPACK index past the tables", {{headersFrame(1, "\xbe", true, true)}}, End::kConnection,
       {kCompressionError}},
      {"HPACK table size past ours", {{headersFrame(1, "\x3f\xe1\x3f" + block, true, true)}}, End::kConnection,
       {kCompressionError}},
      {"HPACK table size after a field", {{headersFrame(1, block + "\x3f\xe1\x1f", true, true)}}, End::kConnection,
       {kCompressionError}},
      // A field named "a" in Huffman code (00011), padded with zeros, with
      // more than 7 bits, with EOS.
      {"Huffman padding of zeros", {{headersFrame(1, block + std::string("\0\x81\x18\x01v", 5), true, true)}},
       End::kConnection, {kCompressionError}},
      {"Huffman padding past 7 bits",
       {{headersFrame(1, block + std::string("\0\x82\x1f\xff\x01v", 6), true, true)}}, End::kConnection,
       {kCompressionError}},
      {"Huffman EOS", {{headersFrame(1, block + std::string("\0\x85\x1f\xff\xff\xff\xff\x01v", 9), true, true)}},
       End::kConnection, {kCompressionError}},
  };

  // A stream id higher than any case uses, so the probe request is always a new, valid stream.
  const uint32_t probe = 1001;  // above every stream id of the cases
  // How the frames of a case go out: step by step, each awaiting the end of
  // a stream where it says so (the answer out before the next frame comes);
  // all in one write; or one write per frame and no waiting (whatever the
  // server does in between).
  enum class Pace { kAwaiting, kTogether, kFrameByFrame };
  // Splits a byte string into frames using the 24-bit length in each frame's first three bytes
  // plus the 9-byte header. Leftover bytes under a full header are dropped, and a frame shorter
  // than its length is kept as it is.
  auto framesOf = [](std::string_view bytes) {
    std::vector<std::string> out;
    while (bytes.size() >= 9) {
      size_t len = static_cast<uint8_t>(bytes[0]) << 16 | static_cast<uint8_t>(bytes[1]) << 8 |
                   static_cast<uint8_t>(bytes[2]);
      out.emplace_back(bytes.substr(0, 9 + len));
      bytes.remove_prefix(std::min(bytes.size(), 9 + len));
    }
    return out;
  };
  // One case on a connection of its own.
  auto run = [&](const Case& c, Pace pace) {
    // Each case gets a fresh connection, so no state carries over from the one before.
    RawClient cl(port_, {.tls = tls()});
    ASSERT_TRUE(cl.connected()) << cl.error();
    ASSERT_TRUE(cl.Handshake());
    std::vector<Frame> seen;
    // Frames up to the first that matches, or none within a generous bound.
    auto until = [&](auto pred) { return cl.Until(pred, &seen, 5s); };
    // A stream ends with a reset, or with END_STREAM on its DATA or HEADERS.
    auto ends = [](uint32_t stream) {
      return [stream](const Frame& f) {
        return f.stream == stream &&
               (f.type == kRst || ((f.type == kData || f.type == kHeaders) && (f.flags & kEndStream)));
      };
    };
    std::string all;
    for (const Step& st : c.steps) all += st.bytes;
    if (pace == Pace::kTogether) {
      // Everything in one write, so the server may process the frames before any answer goes out.
      ASSERT_TRUE(cl.Send(all));
    } else if (pace == Pace::kFrameByFrame) {
      // One write per frame with no waiting. The server may act between any two frames.
      for (const std::string& f : framesOf(all)) ASSERT_TRUE(cl.Send(f));
    } else {
      for (const Step& st : c.steps) {
        ASSERT_TRUE(cl.Send(st.bytes));
        if (st.awaitEnd) {
          // The server ends the named stream before the next step's bytes go out, pinning the
          // state in which those bytes are judged.
          ASSERT_TRUE(until(ends(st.awaitEnd))) << "stream " << st.awaitEnd << " not ended";
        }
      }
    }

    // True from the start when the case expects no reset of our own.
    bool ourResetSeen = c.ourReset < 0;
    auto isOurReset = [&](const Frame& f) {
      return f.type == kRst && f.stream == 1 && f.u32(0) == static_cast<uint32_t>(c.ourReset);
    };
    auto isError = [&](const Frame& f) {
      // The expected reset is passed over once, so the error looked for is what came after it.
      if (!ourResetSeen && isOurReset(f)) {
        ourResetSeen = true;
        return false;
      }
      // A GOAWAY, or a reset on the stream the case watches.
      return f.type == kGoaway || (f.type == kRst && f.stream == c.stream);
    };
    auto inCodes = [&](uint32_t code) { return std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end(); };
    // The connection still serves: a new stream is answered in full.
    auto servesOn = [&] {
      // A new GET on the probe stream must end in a full answer with no GOAWAY among the frames
      // seen.
      ASSERT_TRUE(cl.Send(get(probe, true)));
      ASSERT_TRUE(until(ends(probe)));
      for (const Frame& f : seen) EXPECT_NE(f.type, kGoaway) << ErrorCodeName(f.u32(4));
      // The last frame seen ends the probe stream, and it must be DATA with END_STREAM rather than
      // a reset.
      EXPECT_EQ(seen.back().type, kData) << "the new stream was reset";
    };
    switch (c.end) {
      case End::kConnection: {
        auto f = until([](const Frame& f) { return f.type == kGoaway; });
        ASSERT_TRUE(f) << "no GOAWAY";
        // The GOAWAY's code must be one of the case's codes.
        EXPECT_TRUE(inCodes(f->u32(4))) << "GOAWAY " << ErrorCodeName(f->u32(4));
        break;
      }
      case End::kStream:
      case End::kStreamOrConnection: {
        std::optional<Frame> got;
        // The error may already be among frames read while awaiting steps, so those are searched
        // before reading more.
        for (const Frame& f : seen) {
          if (!got && isError(f)) got = f;
        }
        if (!got) got = until(isError);
        ASSERT_TRUE(got) << "no error";
        if (c.end == End::kStream) {
          // kStream accepts only a reset. A GOAWAY fails here, and its code is printed.
          ASSERT_EQ(got->type, kRst) << "GOAWAY " << ErrorCodeName(got->u32(4));
        }
        // RST_STREAM carries its code at offset 0. GOAWAY carries it at offset 4, after the
        // last-stream id.
        uint32_t code = got->u32(got->type == kRst ? 0 : 4);
        EXPECT_TRUE(inCodes(code)) << (got->type == kRst ? "RST_STREAM " : "GOAWAY ") << ErrorCodeName(code);
        // A stream error must leave the connection serving, which the probe checks.
        if (c.end == End::kStream) servesOn();
        break;
      }
      case End::kClosed:
        // The predicate never matches, so Until reads until the connection closes or the 5 s bound
        // passes. Any GOAWAY seen on the way must carry NO_ERROR.
        until([](const Frame&) { return false; });
        EXPECT_TRUE(cl.readClosed());
        for (const Frame& f : seen) {
          if (f.type == kGoaway) {
            EXPECT_EQ(f.u32(4), kNoError) << ErrorCodeName(f.u32(4));
          }
        }
        break;
      case End::kServed: {
        servesOn();
        // A request that must be answered may not have ended among the frames seen so far, so the
        // test waits for stream 1 to end.
        if (c.answered && std::none_of(seen.begin(), seen.end(), ends(1))) {
          ASSERT_TRUE(until(ends(1)));
        }
        for (const Frame& f : seen) {
          if (f.type == kRst) {
            // The only reset allowed is the one the case expects in reply to its own request.
            EXPECT_TRUE(isOurReset(f)) << "RST_STREAM " << ErrorCodeName(f.u32(0)) << " on " << f.stream;
          }
        }
        if (c.answered) {
          auto end = std::find_if(seen.begin(), seen.end(), ends(1));
          // Stream 1's end must be its final DATA, not a reset.
          EXPECT_EQ(end->type, kData) << "stream 1 was reset";
        }
        break;
      }
    }
  };
  // Every case runs awaited. The other two paces run it again only when they change the writes.
  for (Pace pace : {Pace::kAwaiting, Pace::kTogether, Pace::kFrameByFrame}) {
    for (const Case& c : cases) {
      std::string all;
      bool waits = false;
      for (const Step& st : c.steps) {
        all += st.bytes;
        waits = waits || st.awaitEnd != 0;
      }
      // A pace that would send the same writes as one before.
      if (pace == Pace::kTogether && !waits) continue;
      // A single frame is already sent in one write, so frame by frame would repeat it.
      if (pace == Pace::kFrameByFrame && framesOf(all).size() < 2) continue;
      SCOPED_TRACE(c.name + (pace == Pace::kTogether       ? " (sent together)"
                             : pace == Pace::kFrameByFrame ? " (frame by frame)"
                                                           : ""));
      run(c, pace);
    }
  }
}

// Runs the frame rules over both transports, named Clear and Tls in the test output.
INSTANTIATE_TEST_SUITE_P(Transports, Http2FrameRules, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Tls" : "Clear"; });
