// The server command's options, and the server job's handler chain driven
// in process through a response recorder.
#include "vornax/http_server.hpp"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/text/log.hpp"
#include "support/recorder.hpp"
#include "vornax/commands.hpp"
#include "vornax/http_middleware.hpp"
#include "vornax/metrics.hpp"

using testsupport::NewRequest;
using testsupport::ResponseRecorder;
using vornax::JobHTTPServer;

namespace {

// Prepends the command word "server" so the arguments form a full command line, then parses it. On
// failure it copies the parse error's message into *error when a pointer is given and returns
// null. On success it expects exactly one job and downcasts it, so a job of any other type also
// comes back null.
std::shared_ptr<JobHTTPServer> parseServer(std::vector<std::string> args, std::string* error = nullptr) {
  args.insert(args.begin(), "server");
  auto jobs = vornax::ParseCommands(args, nullptr);
  if (!jobs) {
    if (error) *error = jobs.error().message();
    return nullptr;
  }
  EXPECT_EQ(jobs->size(), 1u);
  return std::dynamic_pointer_cast<JobHTTPServer>(jobs->front());
}

// With no flags every parameter keeps its default. GetTarget and GoString render those defaults,
// and the body limit of 40'000'000'000 bytes shows in decimal units as "40.0 GB".
TEST(ServerOptions, Defaults) {
  auto job = parseServer({});
  ASSERT_TRUE(job);
  const auto& p = *job->Parameters;
  EXPECT_EQ(p.Host, "localhost");
  EXPECT_EQ(p.Port, 7333);
  EXPECT_EQ(p.ForceIPVersion, 0);
  EXPECT_EQ(p.MaxBodySize, 40'000'000'000);
  EXPECT_EQ(p.MaxDuration, std::chrono::seconds(10));
  EXPECT_FALSE(p.ServeTLS);
  EXPECT_EQ(p.RunDuration.count(), 0);
  EXPECT_EQ(p.MaxRequests, 0);
  EXPECT_EQ(job->GetTarget(), "server localhost:7333 (IP version: 0)");
  EXPECT_EQ(job->GoString(),
            "HTTP server {Address: \"localhost\", port: 7333, IPversion: 0, max_size: 40.0 GB, max_request, max "
            "duration: 10s, UseTLS: false, H2C: false, maxruns: 0, max life: 0s}");
  EXPECT_EQ(job->PrintString(true), "SERVER");
}

TEST(ServerOptions, ValuesAndErrors) {
  // mkstemp creates a real, empty file, so the "-cert" and "-key" cases can name a path that
  // exists; the file is removed after the loop.
  char tmpl[] = "/tmp/vornax-cert-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  const std::string existing = tmpl;
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: parses
    // Runs only when parsing yields a job, and receives that job's parameters.
    std::function<void(const vornax::HostParameters&)> check;
  };
  // Upper-case size letters count in powers of 1024 and lower-case ones in powers of 1000, so "1G"
  // is 1'073'741'824 while "1g" is 1'000'000'000. "-cert" given without "-key" fails with an empty
  // file name after the colon. "-h" and a stray positional word such as a URL both come back as
  // errors.
  const Case cases[] = {
      {{"-s", "1G"}, "", [](auto& p) { EXPECT_EQ(p.MaxBodySize, 1'073'741'824); }},
      {{"-s", "1g"}, "", [](auto& p) { EXPECT_EQ(p.MaxBodySize, 1'000'000'000); }},
      {{"-d", "90s", "-n", "5", "-t", "3"}, "", [](auto& p) {
         EXPECT_EQ(p.RunDuration, std::chrono::seconds(90));
         EXPECT_EQ(p.MaxRequests, 5);
         EXPECT_EQ(p.MaxDuration, std::chrono::seconds(3));
       }},
      {{"-4", "-a", "", "-p", "8080"}, "", [](auto& p) {
         EXPECT_EQ(p.ForceIPVersion, 4);
         EXPECT_EQ(p.Host, "");
         EXPECT_EQ(p.Port, 8080);
       }},
      {{"-6", "-h2c", "-dir", "/srv"}, "", [](auto& p) {
         EXPECT_EQ(p.ForceIPVersion, 6);
         EXPECT_TRUE(p.H2C);
         EXPECT_EQ(p.Directory, "/srv");
       }},
      {{"-self"}, "", [](auto& p) {
         EXPECT_TRUE(p.ServeTLS);
         EXPECT_TRUE(p.UseTLSSelfConfig);
       }},
      {{"-cert", existing, "-key", existing}, "", [](auto& p) { EXPECT_TRUE(p.ServeTLS); }},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error", nullptr},
      {{"-4", "-6"}, "specify IPv4 or IPv6 but not both", nullptr},
      {{"-s", ""}, "empty size", nullptr},
      {{"-s", "10MB"},
       "parsing \"10MB\": invalid syntax: a size is a number and at most one unit letter, k m g t p e in lower case "
       "counting in powers of 1000, K M G T P E in upper case in powers of 1024 (write 10m or 10M)",
       nullptr},
      {{"-cert", existing}, "bad or missing TLS key file: ", nullptr},
      {{"-key", existing, "-cert", "/nonexistent/c.pem"}, "bad or missing TLS certificate file: /nonexistent/c.pem",
       nullptr},
      {{"-x"}, "flag provided but not defined: -x", nullptr},
      {{"-h"}, "flag: help requested", nullptr},
      {{"http://h/"}, "command not found: http://h/", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    // error stays empty when parsing succeeds, because parseServer writes it only on failure;
    // comparing it with "" therefore also checks that the successful cases parsed.
    auto job = parseServer(c.args, &error);
    std::string line;
    // Joins the arguments so a failing expectation names its case.
    for (auto& a : c.args) line += a + " ";
    EXPECT_EQ(error, c.error) << line;
    if (job && c.check) c.check(*job->Parameters);
  }
  std::filesystem::remove(existing);
}

// A server job initialised on loopback whose records go to a string.
class ServerChain : public ::testing::Test {
 protected:
  // The global level is lowered to debug so that only this logger's own level filters records.
  // Records go through a plain level writer into sink_, where tests search the text.
  void SetUp() override {
    platform::SetGlobalLevel(platform::Level::kDebug);
    auto out = std::make_shared<platform::PlainLevelWriter>(sink_);
    logger_ = platform::Logger({out}, platform::Level::kDebug);
  }

  void init(std::function<void(vornax::HostParameters&)> tune = {}) {
    auto p = vornax::NewHostParameters();
    p->Host = "127.0.0.1";
    if (tune) tune(*p);
    job_ = std::make_shared<JobHTTPServer>(p);
    record_.Logger = logger_.With("job", 0);
    ASSERT_FALSE(job_->Init(&record_));
    chain_ = job_->Handler();
  }

  ResponseRecorder serve(const std::string& method, const std::string& target, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = NewRequest(method, target);
    r.RemoteAddr = "127.0.0.1:40000";
    for (auto& [k, v] : headers) r.Headers.Set(k, v);
    if (!body.empty()) {
      r.ContentLength = static_cast<int64_t>(body.size());
      r.RequestBody = std::make_shared<testsupport::StringBody>(std::move(body), 100'000);
    }
    return testsupport::Serve(chain_, r);
  }

  platform::StringWriter sink_;
  platform::Logger logger_;
  // The metrics record handed to Init; its logger carries the job tag into every record.
  vornax::Metrics record_;
  std::shared_ptr<JobHTTPServer> job_;
  platform::http::Handler chain_;
};

// "/100000?chunk_size=30000" asks for 100000 bytes in 30000-byte pieces: 3 × 30000 = 90000, plus a
// 10000-byte remainder, makes 4 writes to the recorder. The first 30000 bytes equal BigChunk's, so
// downloads are sliced from that buffer.
TEST_F(ServerChain, DownloadsAreCutFromTheSharedBuffer) {
  init();
  auto w = serve("GET", "/100000?chunk_size=30000");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body.size(), 100'000u);
  EXPECT_EQ(w.Writes, 4);  // three chunks and the remainder
  EXPECT_GE(w.Flushes, 1);
  EXPECT_EQ(w.SentHeaders.Get("Content-Length"), "100000");
  EXPECT_EQ(std::string(w.Body.data(), 30'000), std::string(vornax::BigChunk().data(), 30'000));
  EXPECT_NE(sink_.str().find("\"TotalWrite\":100000,\"WriteCount\":3,"), std::string::npos) << sink_.str();
  EXPECT_NE(sink_.str().find("\"url\":\"download 100000 to 127.0.0.1:40000 (chunk=30000)\""), std::string::npos);

  // A request for zero bytes still returns a one-byte body.
  auto one = serve("GET", "/0");
  EXPECT_EQ(one.Body.size(), 1u);
}

TEST_F(ServerChain, HeadKeepsTheHeadersAndDropsTheBody) {
  init();
  // "1M" is a binary size, so Content-Length is 2^20 = 1048576. The header is sent, but HEAD
  // writes no body, and the log records size 0.
  auto w = serve("HEAD", "/1M");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.SentHeaders.Get("Content-Length"), "1048576");
  EXPECT_TRUE(w.Body.empty());
  EXPECT_NE(sink_.str().find("\"status\":200,\"method\":\"HEAD\",\"URL\":\"/1M\",\"size\":0,"), std::string::npos)
      << sink_.str();
}

TEST_F(ServerChain, OptionsIsAnsweredBeforeAnyRoute) {
  // With APIOnly set, the root route is not installed. The OPTIONS request still gets 200, and its
  // reply echoes the request's Origin and its requested headers.
  init([](auto& p) { p.APIOnly = true; });
  auto w = serve("OPTIONS", "/1M", {}, {{"Access-Control-Request-Headers", "X-Y"}, {"Origin", "https://o.test"}});
  EXPECT_EQ(w.Code, 200);
  EXPECT_TRUE(w.Body.empty());
  EXPECT_EQ(w.SentHeaders.Get("Access-Control-Allow-Origin"), "https://o.test");
  EXPECT_EQ(w.SentHeaders.Get("Access-Control-Allow-Headers"), "X-Y");
  // Without the root route only the route table's 404 is left.
  auto get = serve("GET", "/1M");
  EXPECT_EQ(get.Code, 404);
  EXPECT_EQ(get.Body, "404 page not found\n");
}

TEST_F(ServerChain, ServerHeaderNeverEndsInASpace) {
  init();
  // ServerVersion is a global, so it is saved and restored to keep other tests from seeing the
  // changed value. An empty version yields the bare name, without a trailing space.
  const std::string saved = vornax::ServerVersion;
  const std::pair<std::string, std::string> cases[] = {{"", "Vornax"}, {"1.2.3", "Vornax 1.2.3"}};
  for (const auto& [version, header] : cases) {
    vornax::ServerVersion = version;
    EXPECT_EQ(serve("GET", "/1k").SentHeaders.Get("Server"), header);
  }
  vornax::ServerVersion = saved;
}

TEST_F(ServerChain, QuotaRefusesAndStartsTheShutdown) {
  // With MaxRequests at 1, the first request is still served and already calls Cancel. The second
  // is refused with 429, yet it is counted, so TotalRequests reaches 2 and the shutdown log line
  // names 2.
  init([](auto& p) { p.MaxRequests = 1; });
  bool cancelled = false;
  job_->Cancel = [&] { cancelled = true; };
  EXPECT_EQ(serve("GET", "/1k").Code, 200);
  EXPECT_TRUE(cancelled);
  auto refused = serve("GET", "/1k");
  EXPECT_EQ(refused.Code, 429);
  EXPECT_EQ(refused.Body, "Too Many Requests\n");
  EXPECT_EQ(job_->TotalRequests, 2);
  EXPECT_NE(sink_.str().find("2 max total requests reached, shutting down server"), std::string::npos);
}

TEST_F(ServerChain, UploadBeyondTheBodyLimitKeepsTheError) {
  // A 1'000'000-byte upload against a 250'000-byte limit still answers 200 with an empty body. The
  // start line logs the declared length, while TotalRead stops at the limit.
  init([](auto& p) { p.MaxBodySize = 250'000; });
  auto w = serve("POST", "/", std::string(1'000'000, 'u'));
  EXPECT_EQ(w.Code, 200);
  EXPECT_TRUE(w.Body.empty());
  const auto log = sink_.str();
  EXPECT_NE(log.find("starting Upload from 127.0.0.1:40000 (1000000)"), std::string::npos) << log;
  // The body is cut at the limit; the final record shows how far it got.
  EXPECT_NE(log.find("\"TotalRead\":250000,"), std::string::npos) << log;
}

TEST_F(ServerChain, UploadOfAWholeBody) {
  init();
  // With untouched parameters, all 300000 bytes of the upload are read.
  auto w = serve("POST", "/", std::string(300'000, 'u'));
  EXPECT_EQ(w.Code, 200);
  EXPECT_NE(sink_.str().find("\"TotalRead\":300000,"), std::string::npos) << sink_.str();
}

TEST_F(ServerChain, DirectoryRoute) {
  char tmpl[] = "/tmp/vornax-dir-XXXXXX";
  // A temporary directory holding a.txt is served under "/dir/". The bare "/dir" redirects with
  // 301, and an encoded dot-dot path must not return 200. The directory is removed at the end.
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/a.txt") << "abc";
  init([&](auto& p) { p.Directory = dir; });
  auto file = serve("GET", "/dir/a.txt");
  EXPECT_EQ(file.Code, 200);
  EXPECT_EQ(file.Body, "abc");
  EXPECT_EQ(serve("GET", "/dir").Code, 301);
  EXPECT_NE(serve("GET", "/dir/%2e%2e/%2e%2e/etc/passwd").Code, 200);
  std::filesystem::remove_all(dir);
}

TEST(ServerInit, AddressChecks) {
  struct Case {
    std::string host;
    int64_t version;
    std::string error;
  };
  // Init checks the host against the forced IP version. An IPv4 literal with version 6, or IPv6
  // with version 4, finds no candidate, and a zone suffix is refused as a bad format. An empty
  // host with version 6 succeeds, because a successful Init's message is the empty string.
  const Case cases[] = {
      {"127.0.0.1", 6, "no valid candidate address found"},
      {"::1", 4, "no valid candidate address found"},
      {"abc%eth0", 0, "bad IP format"},
      {"127.0.0.1", 4, ""},
      {"", 6, ""},
  };
  for (const auto& c : cases) {
    auto p = vornax::NewHostParameters();
    p->Host = c.host;
    p->ForceIPVersion = c.version;
    auto job = std::make_shared<JobHTTPServer>(p);
    vornax::Metrics m;
    EXPECT_EQ(job->Init(&m).message(), c.error) << c.host;
  }
}

}  // namespace
