// The built program as a test server, measured by real clients: curl over
// HTTP/1.1, HTTPS with HTTP/2, and h2c both ways; and the run core around it
// (interrupts, quotas, the structured log, the CPU line).
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/curl.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/vornax_server.hpp"

using testsupport::Outcome;
using testsupport::Process;


namespace {

// Path of the built program under test, fixed at build time by VORNAX_BINARY; each test starts it
// as a child process.
const std::string kBinary = VORNAX_BINARY;
// Certificate of the authority behind the server's built-in identity. curl takes it as --cacert
// and openssl as -CAfile, so that a -self server verifies without turning checks off.
const std::string kCA = std::string(VORNAX_SOURCE_DIR) + "/src/main/identity/ca.pem";

using testsupport::Exchange;
using testsupport::TempDir;

std::string readFile(const std::string& path) { return testsupport::ReadFile(path); }

// Tests pass keepBody=false where only the byte count (downloaded) matters, as for the 100 MB
// bodies, and keep the body where they compare its text or bytes.
Exchange curl(std::vector<std::string> args, bool keepBody = true) { return testsupport::Curl(std::move(args), keepBody); }

// A running `vornax [global] server [options]` on a free port.
class Server : public testsupport::VornaxServer {
 public:
  // Global arguments default to -verbose, which the tests that wait on info records in the
  // server's output rely on. Tests that check the console stays free of info records pass {}
  // instead.
  explicit Server(std::vector<std::string> serverArgs, std::vector<std::string> globalArgs = {"-verbose"})
      : VornaxServer(kBinary, std::move(serverArgs), std::move(globalArgs)) {}
};

// One server is shared by every test in the suite, so WaitForOutput in a later test also sees
// lines left by earlier ones. Its 5 minute run duration must outlast the whole suite.
class PlainServer : public ::testing::Test {
 protected:
  // Created once, before the first test of the suite, and owned through a raw pointer until
  // TearDownTestSuite.
  static void SetUpTestSuite() { server_ = new Server({"-d", "5m"}); }
  // SIGINT and then Wait, so the child has exited before the object that holds its process is
  // deleted.
  static void TearDownTestSuite() {
    server_->process->Signal(SIGINT);
    server_->process->Wait();
    delete server_;
  }
  // Checked in every test rather than once, so each test fails with the server's stderr if the
  // server never came up.
  void SetUp() override { ASSERT_TRUE(server_->ready) << server_->process->Err(); }
  static Server* server_;
};
Server* PlainServer::server_ = nullptr;

TEST_F(PlainServer, SizedDownloadsAreExact) {
  struct Case {
    std::string path;
    int status;
    int64_t bytes;
    std::string contentType;
  };
  // A capital suffix counts in powers of 1024 and a small one in powers of 1000: /100M is
  // 104,857,600 bytes, /100m is 100,000,000, /1K.bin is 1,024 and /1k is 1,000. /0 and /1.5M both
  // answer a single byte. The extension or ct= sets the type. chunk_size never changes the length,
  // down to a chunk of 1.
  const Case cases[] = {
      {"/100M", 200, 104'857'600, "application/octet-stream"},
      {"/100m", 200, 100'000'000, "application/octet-stream"},
      {"/0", 200, 1, "application/octet-stream"},
      {"/1.5M", 200, 1, "application/octet-stream"},
      {"/1k", 200, 1'000, "application/octet-stream"},
      {"/1K.bin", 200, 1'024, "application/octet-stream"},
      {"/5000.html", 200, 5'000, "text/html; charset=utf-8"},
      {"/1k.json", 200, 1'000, "application/json"},
      {"/1k?ct=text/plain", 200, 1'000, "text/plain"},
      {"/1k?ct=text/plain;%20charset=utf-8", 200, 1'000, "text/plain; charset=utf-8"},
      {"/10M?chunk_size=1M", 200, 10'485'760, "application/octet-stream"},
      {"/100000?chunk_size=30000", 200, 100'000, "application/octet-stream"},
      {"/100k?chunk_size=1", 200, 100'000, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto e = curl({"--http1.1", server_->url(c.path)}, false);
    EXPECT_EQ(e.status, c.status) << c.path;
    EXPECT_EQ(e.downloaded, c.bytes) << c.path;
    // Content-Length must match the bytes received, so these bodies are sent with a declared
    // length.
    EXPECT_EQ(e.header("Content-Length"), std::to_string(c.bytes)) << c.path;
    EXPECT_EQ(e.header("Content-Type"), c.contentType) << c.path;
  }
}

TEST_F(PlainServer, RefusalsCarryTheirStatusAndText) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  // Paths that match no size answer 404, and /50g answers 413. A bad ct or chunk_size answers 400,
  // and 2M is over the 1,048,576 byte cap. PUT, DELETE and POST on any path answer 200 with an
  // empty body.
  const Case cases[] = {
      {"GET", "/", 404, "Not found (no regexp match)\n"},
      {"GET", "/abc", 404, "Not found (no regexp match)\n"},
      {"GET", "/100MB", 404, "Not found (no regexp match)\n"},
      {"GET", "/100M/x", 404, "Not found (no regexp match)\n"},
      {"GET", "/ip", 501, "Not implemented\n"},
      {"GET", "/50g", 413, "too big\n"},
      {"GET", "/1k?ct=abc", 400, "unknown content type: abc\n"},
      {"GET", "/1k?chunk_size=2M", 400, "chunk size too big (max allowed is 1048576)\n"},
      {"GET", "/9E", 400, ""},
      {"GET", "/1234567890123456789012345", 400, ""},
      {"GET", "/1k?chunk_size=x", 400, ""},
      {"GET", "/1k?chunk_size=0", 400, ""},
      {"PUT", "/1k", 200, ""},
      {"DELETE", "/1k", 200, ""},
      {"POST", "/x", 200, ""},
  };
  for (const auto& c : cases) {
    auto e = curl({"--http1.1", "-X", c.method, server_->url(c.path)});
    EXPECT_EQ(e.status, c.status) << c.method << " " << c.path;
    // The 400 rows with "" have no exact text pinned, yet the refusal check below still requires
    // some body. For a 200 the empty string is the expected body.
    if (!c.body.empty() || c.status == 200) {
      EXPECT_EQ(e.body, c.body) << c.method << " " << c.path;
    }
    // Every refusal, whatever its status, is plain UTF-8 text with nosniff.
    if (c.status >= 400) {
      EXPECT_EQ(e.header("Content-Type"), "text/plain; charset=utf-8") << c.path;
      EXPECT_EQ(e.header("X-Content-Type-Options"), "nosniff") << c.path;
      EXPECT_FALSE(e.body.empty()) << c.path;
    }
  }
}

TEST_F(PlainServer, UploadIsSwallowed) {
  TempDir dir;
  std::string file = dir.path + "/upload";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1'000'000, 'u');
    // Ten blocks of 1,000,000 bytes make an upload of 10,000,000 bytes.
    for (int i = 0; i < 10; ++i) out << block;
  }
  // The same file is sent twice, once with a declared length and once chunked. The extra header
  // goes in front of the other arguments, ahead of the URL.
  for (auto extra : {std::vector<std::string>{}, std::vector<std::string>{"-H", "Transfer-Encoding: chunked"}}) {
    std::vector<std::string> args = {"--http1.1", "--data-binary", "@" + file, server_->url("/")};
    args.insert(args.begin(), extra.begin(), extra.end());
    auto e = curl(args);
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body, "");
  }
  // These lines appear only because the shared server runs with -verbose. Each upload is read to
  // its end: 10,000,000 bytes.
  EXPECT_TRUE(server_->process->WaitForOutput("starting Upload from 127.0.0.1:"));
  EXPECT_TRUE(server_->process->WaitForOutput("TotalRead=10000000"));
}

// HEAD gives the full length of /100M yet no body bytes.
TEST_F(PlainServer, HeadOptionsAndCorsHeaders) {
  auto head = curl({"--http1.1", "-I", server_->url("/100M")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "104857600");
  EXPECT_EQ(head.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(head.downloaded, 0);

  auto get = curl({"--http1.1", server_->url("/1k")});
  // With no Origin header the server allows "*". When the request carries an Origin, the server
  // returns that origin instead.
  EXPECT_EQ(get.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(get.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_TRUE(get.header("Server").rfind("Vornax ", 0) == 0) << get.headers;

  auto origin = curl({"--http1.1", "-H", "Origin: https://example.test", server_->url("/1k")});
  EXPECT_EQ(origin.header("Access-Control-Allow-Origin"), "https://example.test");

  // A preflight is answered 200 on any path, even one that matches no size, and echoes the
  // requested headers back.
  auto options = curl({"--http1.1", "-X", "OPTIONS", "-H", "Access-Control-Request-Headers: X-A, X-B",
                       server_->url("/nowhere/at/all")});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.body, "");
  EXPECT_EQ(options.header("Access-Control-Allow-Methods"), "HEAD, GET, POST, OPTIONS");
  EXPECT_EQ(options.header("Access-Control-Max-Age"), "3600");
  EXPECT_EQ(options.header("Access-Control-Allow-Headers"), "X-A, X-B");
}

TEST_F(PlainServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Two URLs and two -o in one curl run. curl -v tells on stderr when it reuses the first
  // connection for the second request.
  auto o = testsupport::Run({"curl", "-sS", "-v", "--http1.1", "-o", "/dev/null", "-o", "/dev/null", server_->url("/1k"),
                server_->url("/2k")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("Re-using existing connection"), std::string::npos) << o.err;
}

TEST_F(PlainServer, ClientVanishingMidDownloadLeavesARecordAndTheServerGoesOn) {
  // At 1 MB/s for at most one second, curl gives up on a 10G body. Its non-zero status shows the
  // cut happened.
  auto cut = testsupport::Run({"curl", "-sS", "--http1.1", "--limit-rate", "1M", "--max-time", "1", "-o", "/dev/null",
                  server_->url("/10G")});
  EXPECT_NE(cut.status, 0);
  auto next = curl({"--http1.1", server_->url("/1k")});
  EXPECT_EQ(next.status, 200);
  // The server logs the unfinished download and goes on serving the next request.
  EXPECT_TRUE(server_->process->WaitForOutput("url=\"download 10G to 127.0.0.1:"));
}

// Without -h2c, curl's HTTP/2 upgrade request over clear text is still answered over HTTP/1.1.
TEST_F(PlainServer, H2cIsOffByDefault) {
  auto e = curl({"--http2", server_->url("/1k")});
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.version, "1.1");
}

// HTTPS with the built-in identity, and h2c, in one server.
class ProtocolServer : public ::testing::Test {
 protected:
  // A fresh pair of servers for each test: one with the built-in TLS identity (-self) and one with
  // h2c, each for at most 2 minutes.
  void SetUp() override {
    tls_ = std::make_unique<Server>(std::vector<std::string>{"-self", "-d", "2m"});
    h2c_ = std::make_unique<Server>(std::vector<std::string>{"-h2c", "-d", "2m"});
    ASSERT_TRUE(tls_->ready) << tls_->process->Err();
    ASSERT_TRUE(h2c_->ready) << h2c_->process->Err();
  }
  std::unique_ptr<Server> tls_, h2c_;
};

TEST_F(ProtocolServer, EveryProtocolDownloadsExactly) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    std::string version;
  };
  // The name localhost rather than an address, because the identity is verified against that name
  // (see SelfSignedIdentityNamesOnlyLoopback).
  const std::string https = "https://localhost:" + std::to_string(tls_->port);
  // ALPN picks HTTP/2 or HTTP/1.1 over TLS. h2c is reached both by prior knowledge and by upgrade,
  // and plain HTTP/1.1 still works on the h2c server.
  const Case cases[] = {
      {{"--cacert", kCA, "--http2"}, https + "/10M", "2"},
      {{"--cacert", kCA, "--http1.1"}, https + "/10M", "1.1"},
      {{"--http2-prior-knowledge"}, h2c_->url("/10M"), "2"},
      {{"--http2"}, h2c_->url("/10M"), "2"},  // upgrade from HTTP/1.1
      {{"--http1.1"}, h2c_->url("/10M"), "1.1"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(c.url);
    auto e = curl(args, false);
    EXPECT_EQ(e.status, 200) << c.url << " " << e.curl.err;
    EXPECT_EQ(e.downloaded, 10'485'760) << c.url;
    EXPECT_EQ(e.version, c.version) << c.url;
  }
}

TEST_F(ProtocolServer, UploadsOverHttp2) {
  TempDir dir;
  std::string file = dir.path + "/upload";
  // The temporary stream closes at the end of the statement, so all 3,000,000 bytes are on disk
  // before curl reads the file.
  std::ofstream(file, std::ios::binary) << std::string(3'000'000, 'u');
  auto tls = curl({"--cacert", kCA, "--http2", "--data-binary", "@" + file,
                   "https://localhost:" + std::to_string(tls_->port) + "/"});
  EXPECT_EQ(tls.status, 200);
  EXPECT_EQ(tls.version, "2");
  auto h2c = curl({"--http2-prior-knowledge", "--data-binary", "@" + file, h2c_->url("/")});
  EXPECT_EQ(h2c.status, 200);
  EXPECT_TRUE(tls_->process->WaitForOutput("TotalRead=3000000"));
  EXPECT_TRUE(h2c_->process->WaitForOutput("TotalRead=3000000"));
}

// Connecting by address while verifying the name localhost succeeds. A different name resolved to
// the same address makes curl fail, so the certificate does not cover that name.
TEST_F(ProtocolServer, SelfSignedIdentityNamesOnlyLoopback) {
  auto byName = testsupport::Run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(tls_->port), "-CAfile", kCA,
                     "-verify_hostname", "localhost", "-verify_return_error", "-brief"});
  EXPECT_NE(byName.err.find("Verification: OK"), std::string::npos) << byName.err;
  auto otherName = testsupport::Run({"curl", "-sS", "-o", "/dev/null", "--cacert", kCA, "--resolve",
                        "elsewhere.test:" + std::to_string(tls_->port) + ":127.0.0.1",
                        "https://elsewhere.test:" + std::to_string(tls_->port) + "/1k"});
  EXPECT_NE(otherName.status, 0);
}

// A download is the first chunk of the server's buffer over and over, the
// last one cut short, whichever way the connection sends it: copied in
// gathered writes or straight from the buffer's memory file (sendfile, whose
// partial sends must resume at the right offset, and whose frame headers and
// chunk framing interleave with it). Small chunks are always copied, so a
// download of those shows what the buffer's first bytes are.
TEST(ServerSendfile, BodiesAreTheChunkRepeatedInEitherSendingMode) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    size_t chunk;
    int64_t bytes;
  };
  // The default chunk here is 32 << 10 = 32,768 bytes. 3,000,001 bytes in chunks of 30,000 make
  // 100 full chunks and a final piece of 1 byte. The rate limit slows the reader, so sends come
  // back partial.
  const Case cases[] = {
      {{"--http1.1"}, "/20M", 32 << 10, 20 << 20},
      {{"--http1.1"}, "/10M?chunk_size=1M", 1 << 20, 10 << 20},
      {{"--http1.1"}, "/3000001?chunk_size=30000", 30000, 3'000'001},
      {{"--http1.1", "--limit-rate", "20M"}, "/5M", 32 << 10, 5 << 20},
      {{"--http2-prior-knowledge"}, "/20M", 32 << 10, 20 << 20},
      {{"--http2-prior-knowledge"}, "/3000001?chunk_size=30000", 30000, 3'000'001},
  };
  // VORNAX_SENDFILE is set only around the server's start, so the server process gets it and the
  // curl runs after it do not.
  for (const char* mode : {"0", "1"}) {
    ::setenv("VORNAX_SENDFILE", mode, 1);
    Server server({"-h2c", "-d", "2m"});
    ::unsetenv("VORNAX_SENDFILE");
    ASSERT_TRUE(server.ready) << server.process->Err();
    // A 1,000 byte download in a 1,000 byte chunk is always copied, so its body is the buffer's
    // first 1,000 bytes, the reference for both modes.
    auto copied = curl({"--http1.1", server.url("/1000?chunk_size=1000")});
    ASSERT_EQ(copied.body.size(), 1000u) << copied.curl.err;
    for (const auto& c : cases) {
      auto args = c.args;
      args.push_back(server.url(c.path));
      auto e = curl(args);
      std::string what = std::string("sendfile=") + mode + " " + c.path + " " + c.args.front();
      ASSERT_EQ(e.status, 200) << what << " " << e.curl.err;
      ASSERT_EQ(static_cast<int64_t>(e.body.size()), c.bytes) << what;
      std::string_view body = e.body;
      std::string_view first = body.substr(0, c.chunk);
      EXPECT_EQ(first.substr(0, 1000), copied.body) << what << ": the first bytes are not the buffer's";
      // Each slice of c.chunk bytes must equal the first chunk; the last slice is compared with
      // the first chunk's prefix of equal length. For 3,000,001 bytes, the slice at offset
      // 3,000,000 is one byte, checked against the first byte. The loop stops at the first
      // mismatch so one fault gives one failure.
      for (size_t off = 0; off < body.size(); off += c.chunk) {
        std::string_view piece = body.substr(off, c.chunk);
        if (piece != first.substr(0, piece.size())) {
          ADD_FAILURE() << what << ": the chunk at " << off << " differs from the first";
          break;
        }
      }
    }
    // Each server must end with status 0 on an interrupt, in both modes.
    server.process->Signal(SIGINT);
    EXPECT_EQ(server.process->Wait().status, 0);
  }
}

TEST(ServerLifecycle, QuotaEndsTheServerAfterTheLastRequest) {
  // With a run duration too: the quota still ends the server long before it.
  for (const auto& args : {std::vector<std::string>{"-n", "2"}, std::vector<std::string>{"-n", "2", "-d", "5m"}}) {
    // Tells the two runs apart: 2 arguments without a duration, 4 with one.
    SCOPED_TRACE(args.size());
    Server s(args);
    ASSERT_TRUE(s.ready) << s.process->Err();
    EXPECT_EQ(curl({"--http1.1", s.url("/1k")}).status, 200);
    EXPECT_EQ(curl({"--http1.1", s.url("/2k")}).status, 200);
    auto o = s.process->Wait(std::chrono::seconds(60));
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.err.find("2 max total requests reached, shutting down server"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("shutdown finished"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("no metrics to report"), std::string::npos) << o.out;
  }
}

TEST(ServerLifecycle, InterruptEndsTheRunWithStatusZero) {
  // No global arguments, so -verbose is off. Stdout must begin with the job list, which names
  // 127.0.0.1.
  Server s({}, {});
  ASSERT_TRUE(s.ready) << s.process->Err();
  s.process->Signal(SIGINT);
  auto o = s.process->Wait(std::chrono::seconds(60));
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("| WARN  | global shutdown started by signal: interrupt"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("Jobs:\n  0 HTTP server {Address: \"127.0.0.1\", port: "), 0u) << o.out;
  EXPECT_NE(o.out.find("no metrics to report\n"), std::string::npos) << o.out;
  // Without -verbose no info record reaches the console.
  EXPECT_EQ(o.err.find("| INFO "), std::string::npos) << o.err;
}

TEST(ServerLifecycle, RunDurationAndTermination) {
  // A 1 second run ends on its own, without any signal.
  Server timed({"-d", "1s"});
  ASSERT_TRUE(timed.ready);
  auto o = timed.process->Wait(std::chrono::seconds(60));
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("shutdown finished"), std::string::npos);

  Server terminated({}, {});
  ASSERT_TRUE(terminated.ready);
  // SIGTERM is reported as "terminated", as SIGINT is reported as "interrupt".
  terminated.process->Signal(SIGTERM);
  auto t = terminated.process->Wait(std::chrono::seconds(60));
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.err.find("global shutdown started by signal: terminated"), std::string::npos) << t.err;
}

TEST(ServerLifecycle, TerminationUnderLoadEndsSoonAndRecordsEveryTransfer) {
  // Each connection at full speed adds to the loop's latency, and the records
  // must be out within the process's last second: under a sanitizer, on a
  // loaded machine, 100 connections took the server past it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kClients = 25;
#else
  constexpr int kClients = 100;
#endif
  // The same load goes over clear and TLS connections, each with HTTP/1.1 and HTTP/2. h2load
  // speaks HTTP/2 unless given --h1.
  struct Case {
    std::string name;
    std::vector<std::string> serverArgs;
    std::vector<std::string> h2loadArgs;
    std::string scheme;
  };
  const Case cases[] = {
      {"HTTP/1.1", {}, {"--h1"}, "http"},
      {"h2c", {"-h2c"}, {}, "http"},
      {"HTTPS/1.1", {"-self"}, {"--h1"}, "https"},
      {"HTTPS/2", {"-self"}, {}, "https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A write timeout far beyond the end: only the run's end may cut the transfers.
    auto args = c.serverArgs;
    args.insert(args.end(), {"-t", "60"});
    Server s(args);
    ASSERT_TRUE(s.ready) << s.process->Err();
    // Several client threads: with one, the first downloads can keep it too
    // busy to finish the later TLS handshakes for a minute.
    std::vector<std::string> load = {"h2load", "-n", std::to_string(kClients), "-c", std::to_string(kClients),
                                     "-t", "4"};
    load.insert(load.end(), c.h2loadArgs.begin(), c.h2loadArgs.end());
    load.push_back(s.url("/10G", c.scheme));
    Process client(load);
    // Counts the downloads started so far in the server's stderr. Searching again from one past
    // each match counts every occurrence once.
    auto streaming = [&] {
      std::string err = s.process->Err();
      int n = 0;
      for (size_t at = 0; (at = err.find("streaming 10G bytes", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    // Waits until every client is streaming, so that SIGTERM cuts exactly kClients transfers and
    // each must leave one record.
    ASSERT_TRUE(testsupport::eventually([&] { return streaming() == kClients; }, std::chrono::seconds(60)))
        << streaming() << " downloads started";
    auto start = std::chrono::steady_clock::now();
    s.process->Signal(SIGTERM);
    auto o = s.process->Wait(std::chrono::seconds(60));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.status, 0);
    // Far less than the graceful wait the write timeout would allow.
    EXPECT_LT(took, std::chrono::seconds(15));
    int records = 0;
    // One access record per cut download: with 100 clients, 100 records.
    for (size_t at = 0; (at = o.err.find("url=\"download 10G to ", at)) != std::string::npos; ++at) ++records;
    EXPECT_EQ(records, kClients) << o.err.substr(0, 2000);
    EXPECT_NE(o.err.find("shutdown finished"), std::string::npos);
    // Only reaps h2load; its outcome is not checked.
    client.Wait(std::chrono::seconds(30));
  }
}

TEST(ServerLifecycle, PortInUseEndsTheRunWithTheListenError) {
  // The first server keeps the port for up to a minute, so the second one started on the same port
  // meets a port already taken.
  Server first({"-d", "1m"}, {});
  ASSERT_TRUE(first.ready);
  auto o = testsupport::Run({kBinary, "server", "-a", "127.0.0.1", "-p", std::to_string(first.port)}, std::chrono::seconds(60));
  // The run still exits with status 0, with the listen error in its stderr.
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.err.find("already in use"), std::string::npos) << o.err;
}

TEST(ServerLifecycle, StructuredLogHoldsTheAccessRecords) {
  TempDir dir;
  std::string log = dir.path + "/log.json";
  {
    // -n 2 is spent exactly by the one /nothing probe that connects and the one /1k request, so
    // the server then ends by itself.
    Server s({"-n", "2"}, {"-log", log});
    ASSERT_TRUE(s.process->WaitForOutput("Jobs:"));
    // Waits up to 2 seconds (200 × 10 ms) for the log file to appear.
    for (int i = 0; i < 200 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // -log does not raise the console level, so wait on the port instead of the warn line.
    for (int i = 0; i < 500; ++i) {
      // Without -f, curl exits 0 on a 404, so the loop stops at the first request that connects.
      // Attempts that fail to connect reach no request and do not use up the quota. The loop waits
      // up to 5 seconds.
      if (testsupport::Run({"curl", "-s", "-o", "/dev/null", s.url("/nothing")}).status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(curl({"--http1.1", s.url("/1k")}).status, 200);
    auto o = s.process->Wait(std::chrono::seconds(60));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err.find("| INFO "), std::string::npos) << o.err;
  }
  // Read once the server has exited. The probe's 404 record gives the exact field order, and the
  // /1k record shows its size of 1000.
  std::string text = readFile(log);
  EXPECT_TRUE(std::regex_search(text, std::regex(R"re(\{"level":"info","job":0,"status":404,"method":"GET","URL":"/nothing","size":\d+,"duration":[0-9.]+,"time":"[^"]+"\})re")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"re("status":200,"method":"GET","URL":"/1k","size":1000,)re")))
      << text;
  // Only info records reach the structured log.
  EXPECT_EQ(text.find("\"level\":\"warn\""), std::string::npos);
  EXPECT_EQ(text.find("\"level\":\"debug\""), std::string::npos);
}

TEST(ServerLifecycle, CpuLineAtEveryTick) {
  // -cpu over a 3 second run prints a line of per-core percentages between bars at each tick,
  // followed by the job and goroutine counts.
  Server s({"-d", "3s"}, {"-cpu"});
  auto o = s.process->Wait(std::chrono::seconds(60));
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(std::regex_search(o.err, std::regex(R"re(\|( {0,2}\d{1,3}\|)+, active jobs: \d+ / active goroutines: \d+)re")))
      << o.err;
  // No terminal escape sequences appear in the captured stderr.
  EXPECT_EQ(o.err.find("\x1b["), std::string::npos);
}

TEST(ServerDirectory, ServesFilesAndNothingOutsideIt) {
  TempDir dir;
  std::ofstream(dir.path + "/hello.txt") << "hello\n";
  std::filesystem::create_directory(dir.path + "/sub");
  // The directory is served under /dir/. /dir without the slash is redirected there.
  Server s({"-dir", dir.path, "-d", "2m"});
  ASSERT_TRUE(s.ready) << s.process->Err();

  auto file = curl({s.url("/dir/hello.txt")});
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello\n");
  auto listing = curl({s.url("/dir/")});
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("hello.txt"), std::string::npos);
  EXPECT_NE(listing.body.find("sub/"), std::string::npos);
  auto bare = curl({s.url("/dir")});
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("Location"), "/dir/");
  // Bytes 1 to 3, inclusive, of "hello\n" are "ell", answered with 206.
  auto range = curl({"-r", "1-3", s.url("/dir/hello.txt")});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "ell");

  for (std::string path : {"/dir/../../../../etc/passwd", "/dir/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
                           "/dir/..%2f..%2f..%2fetc%2fpasswd", "/dir//etc/passwd"}) {
    // --path-as-is keeps curl from collapsing the dot segments, so the server gets each path
    // unnormalized. Neither the body nor the status may show a file outside the directory.
    auto e = curl({"--path-as-is", s.url(path)});
    EXPECT_EQ(e.body.find("root:"), std::string::npos) << path;
    EXPECT_NE(e.status, 200) << path;
  }
}

}  // namespace

namespace {

TEST(RunCore, ProfilesAndProgressRecords) {
  TempDir dir;
  // A CPU profile that cannot be created ends the run before anything starts.
  auto bad = testsupport::Run({kBinary, "-cpuprofile", dir.path + "/no/such/dir/cpu.prof", "server", "-a", "127.0.0.1",
                               "-p", std::to_string(testsupport::FreePort())},
                              std::chrono::seconds(30));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("\"level\":\"fatal\""), std::string::npos) << bad.err;

  // Both profiles are written at the end of a run; -debug shows progress
  // records of the worker that is not done.
  std::vector<std::string> global = {"-debug", "-cpuprofile", dir.path + "/cpu.prof"};
#ifndef __SANITIZE_ADDRESS__
  // Sanitizer builds carry no heap profiler (it needs tcmalloc).
  global.insert(global.end(), {"-memprofile", dir.path + "/mem.prof"});
#endif
  // -debug puts debug and info records on the console without -verbose. The 2 second run is long
  // enough for the progress records and for the one second sleep record.
  Server s({"-d", "2s"}, global);
  auto o = s.process->Wait(std::chrono::seconds(60));
  EXPECT_EQ(o.status, 0) << o.err;
#ifndef __SANITIZE_ADDRESS__
  EXPECT_GT(std::filesystem::file_size(dir.path + "/mem.prof"), 0u);
#endif
  EXPECT_TRUE(std::filesystem::exists(dir.path + "/cpu.prof"));
  EXPECT_NE(o.err.find("| DEBUG | max cores = "), std::string::npos);
  EXPECT_NE(o.err.find("| DEBUG | progress called ("), std::string::npos);
  EXPECT_NE(o.err.find("| INFO  |  ContentReadSize=0 ContentWriteSize=0 Elapsed="), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("| DEBUG | sleeping one second"), std::string::npos);
}

TEST(RunCore, TestSwitchChecksArgumentsAndRunsNothing) {
  // -test only checks the arguments: it lists both server jobs with the default address localhost
  // and their ports, runs nothing and exits 0.
  auto o = testsupport::Run({kBinary, "-test", "server", "-p", "1", "server", "-p", "2"}, std::chrono::seconds(30));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out.rfind("Jobs:\n  0 HTTP server {Address: \"localhost\", port: 1,", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\n  1 HTTP server {Address: \"localhost\", port: 2,"), std::string::npos);
  // -h exits 1. The flag error goes to stdout and the usage text to stderr.
  auto usage = testsupport::Run({kBinary, "server", "-h"}, std::chrono::seconds(30));
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.out, "flag: help requested\n");
  EXPECT_EQ(usage.err.rfind("Usage of server:   server [options]\n\nAvailable options:\n  -4\tuse IPv4 only\n", 0),
            0u)
      << usage.err;
  EXPECT_NE(usage.err.find("  -s string\n    \tMaximum size of response, in bytes or units of bytes (default \"40.0g\")\n"),
            std::string::npos);
  EXPECT_NE(usage.err.find("  -a string\n    \tHostname or ip address to listen (use \"\" for all interfaces/all "
                           "addresses) (default \"localhost\")\n"),
            std::string::npos);
}

}  // namespace
