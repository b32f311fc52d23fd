// The API endpoint through curl: every route and refusal, runs of get and put
// with progress streamed while they go on, clients that hang up mid-run, and
// what the endpoint refuses to start.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/curl.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/vornax_server.hpp"

namespace {

using testsupport::Curl;
using testsupport::Exchange;
using testsupport::Process;

// Path of the binary under test, from the build's VORNAX_BINARY definition.
const std::string kBinary = VORNAX_BINARY;

// "%20"-joined words, for an args value.
std::string argsOf(const std::vector<std::string>& words) {
  std::string out;
  // Example: {"get", "-t", "3"} gives "get%20-t%203"; an empty list gives "".
  for (const auto& w : words) out += (out.empty() ? "" : "%20") + w;
  return out;
}

class Endpoint : public testsupport::VornaxServer {
 public:
  // command "api" stands alone; "server" carries the API with -api.
  explicit Endpoint(const std::string& command, std::vector<std::string> args = {},
                    std::vector<std::string> global = {"-verbose"})
      : VornaxServer(kBinary, withApi(command, std::move(args)), std::move(global), command) {}
  // SIGINT and a wait, so no server outlives its test.
  ~Endpoint() {
    process->Signal(SIGINT);
    process->Wait();
  }
  std::string api(const std::string& rest) const { return url("/api/" + rest); }

 private:
  static std::vector<std::string> withApi(const std::string& command, std::vector<std::string> args) {
    // "-api" goes first so that the server command also serves the API routes.
    if (command == "server") args.insert(args.begin(), "-api");
    return args;
  }
};

TEST(Api, EveryRouteAnswersAsDocumented) {
  // Every case below runs against both commands.
  for (const std::string command : {"api", "server"}) {
    SCOPED_TRACE(command);
    Endpoint ep(command);
    ASSERT_TRUE(ep.ready) << ep.process->Err();
    struct Case {
      std::vector<std::string> curlArgs;
      std::string path;
      int status;
      std::string body;  // a regular expression over the whole body
    };
    // [^] matches any character in ECMAScript, newlines included, so this accepts any text after
    // the heading.
    const std::string help = "# Vornax API \\(draft\\)\n[^]*";
    const Case cases[] = {
        {{}, "v1/", 200, help},
        {{}, "v1/help", 200, help},
        {{}, "v1/help/more", 200, help},
        {{}, "", 200, help},
        {{}, "v2/x", 200, help},
        {{"-X", "POST"}, "", 200, help},
        {{}, "v1/version", 200, "API version 1\\.0\nVornax version .+\n"},
        {{}, "v1/ip", 200, "127\\.0\\.0\\.1:[0-9]+\n"},
        {{}, "v1/ip/", 404, "unknown API command\n"},
        {{}, "v1/time", 200, "The server time is: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [A-Za-z+0-9-]+\n"},
        {{}, "v1/time/unix", 200, "[0-9]+"},
        {{}, "v1/time/utc", 404, "unknown API command\n"},
        {{}, "v1/time/unix/x", 404, "unknown API command\n"},
        {{}, "v1/nothing", 404, "unknown API command\n"},
        {{}, "v1/run/", 400, "unknown 'run' subcommand: \\[\\]\n"},
        {{}, "v1/run/a/b", 400, "unknown 'run' subcommand: \\[a b\\]\n"},
        {{}, "v1/run", 400, "'run' command missing 'args' parameter\\)\n"},
        {{}, "v1/run?args=bogus", 200, "error parsing run command: command not found: bogus\n"},
        {{"-X", "POST"}, "v1/ip", 501, "no such method\n"},
        {{"-X", "DELETE"}, "v1/run?args=", 501, "no such method\n"},
        {{"-H", "X-Probe: one", "-H", "X-Probe-Two: two"}, "v1/headers", 200,
         "(?!Host:)(?![^]*\nHost:)[^]*X-Probe: one\n[^]*X-Probe-Two: two\n([^\n]+\n)*\n"},
        {{}, "v1/run?args=", 200,
         "api @127\\.0\\.0\\.1:[0-9]+ - ended: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ [+-][0-9]{4} \\S+ m=\\+[0-9]+\\.[0-9]{9}: 0\n"},
    };
    for (const auto& c : cases) {
      auto args = c.curlArgs;
      args.push_back(ep.api(c.path));
      Exchange e = Curl(args);
      EXPECT_EQ(e.status, c.status) << c.path;
      // regex_match must cover the whole body, not just part of it.
      EXPECT_TRUE(std::regex_match(e.body, std::regex(c.body))) << c.path << ": " << e.body;
      // A page of another origin may read any answer but those of run.
      EXPECT_EQ(e.header("Access-Control-Allow-Origin"), c.path.starts_with("v1/run") ? "" : "*") << c.path;
    }
    // The Unix time is now's.
    long unix = std::stol(Curl({ep.api("v1/time/unix")}).body);
    // Allows a minute of difference between server and test clocks.
    EXPECT_LE(std::labs(unix - static_cast<long>(std::time(nullptr))), 60);
    // The route table adds the slash; HEAD has the headers and no body.
    for (const std::string path : {"/api", "/api/v1"}) {
      // Without the trailing slash, the answer is a 301 to the same path plus "/".
      Exchange e = Curl({ep.url(path)});
      EXPECT_EQ(e.status, 301) << path;
      EXPECT_EQ(e.header("Location"), path + "/") << path;
    }
    Exchange head = Curl({"-I", ep.api("v1/version")});
    EXPECT_EQ(head.status, 200);
    // A HEAD request must transfer no body bytes.
    EXPECT_EQ(head.downloaded, 0);
    // Only the server command serves downloads beside the API.
    EXPECT_EQ(Curl({ep.url("/1k")}, false).status, command == "api" ? 404 : 200);
  }
}

TEST(Api, RefusesWhatWouldExposeTheMachine) {
  Endpoint ep("api");
  ASSERT_TRUE(ep.ready) << ep.process->Err();
  // A port nothing listens on, so the Listening check after each case shows whether a refused
  // command still started a server.
  int port = testsupport::FreePort();
  const std::string p = std::to_string(port);
  testsupport::TempDir dir;
  const std::string fifo = dir.path + "/fifo";
  // A FIFO given as -cert and -key would block a reader with no writer, so this case also checks
  // that the answer comes within curl's 20-second limit.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cert = VORNAX_SOURCE_DIR "/src/main/identity/cert.pem";
  const std::string key = VORNAX_SOURCE_DIR "/src/main/identity/key.pem";
  const std::string tlsFiles = "the server options -cert and -key cannot be used through the API";
  const std::string systemPort = "a server started through the API cannot listen on a port below 1024";
  const std::string workers = "at most 256 workers can run through the API (-n)";
  const std::string url = "%20http://127.0.0.1:1/";
  struct Case {
    std::string args;
    std::string error;
  };
  // Also covers an abbreviated command ("ap"), ports below 1024 including 0, and worker counts up
  // to the largest int64. A mixed line totals 256 workers, which is also refused.
  const Case cases[] = {
      {"api%20-p%20" + p, "the api command cannot be run through the API"},
      {"ap%20-p%20" + p, "the api command cannot be run through the API"},
      {"server%20-p%20" + p + "%20-dir%20/", "the server option -dir cannot be used through the API"},
      {"server%20-p%20" + p + "%20-api", "the server option -api cannot be used through the API"},
      {"get%20-n%202%20http://127.0.0.1:1/%20api", "the api command cannot be run through the API"},
      // One answer whatever the files are: it tells nothing about them.
      {"server%20-p%20" + p + "%20-cert%20" + cert + "%20-key%20" + key, tlsFiles},
      {"server%20-p%20" + p + "%20-cert%20" + cert + "%20-key%20" + cert, tlsFiles},
      {"server%20-p%20" + p + "%20-cert%20" + cert, tlsFiles},
      {"server%20-p%20" + p + "%20-key%20/nonexistent", tlsFiles},
      {"server%20-p%20" + p + "%20-cert%20/dev/zero%20-key%20/dev/zero", tlsFiles},
      {"server%20-p%20" + p + "%20-self%20-cert%20" + fifo + "%20-key%20" + fifo, tlsFiles},
      {"server%20-a%200.0.0.0%20-p%2080", systemPort},
      {"server%20-a%20::%20-p%2022", systemPort},
      {"server%20-p%201023", systemPort},
      {"server%20-p%200", systemPort},
      {"get%20-n%20257" + url, workers},
      {"get%20-n%201000000" + url, workers},
      {"get%20-n%209223372036854775807" + url, workers},
      {"get%20-n%20200" + url + "%20put%20-n%2056" + url + "%201k%20server%20-p%20" + p, workers},
  };
  for (const auto& c : cases) {
    // -m 20 bounds each request at 20 seconds.
    Exchange e = Curl({"-m", "20", ep.api("v1/run?args=" + c.args)});
    EXPECT_EQ(e.status, 200) << c.args;
    // Every refusal comes back as status 200 with a parse error in the body, not as an HTTP error.
    EXPECT_EQ(e.body, "error parsing run command: " + c.error + "\n") << c.args;
    EXPECT_FALSE(testsupport::Listening(port)) << c.args;
  }
}

TEST(Api, RunsAnswerOnlyRequestsForThisMachineThatNoOtherSiteCanRead) {
  Endpoint ep("api");
  ASSERT_TRUE(ep.ready) << ep.process->Err();
  const std::string p = std::to_string(ep.port);
  char name[256] = {};
  // The buffer starts zeroed and one byte is kept back, so the name is always terminated.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string ended = "api @[^\n]+ - ended: [^\n]+: 0\n";
  const std::string refused = "run refused: [^\n]+\n";
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // Accepted: no headers, loopback names and addresses, an IP literal, the machine's own name, a
  // same-machine Origin, and same-origin or direct fetches. Refused: names that DNS could resolve,
  // bracketed IPv4, unbracketed "::1", malformed ports, and foreign or mismatched origins.
  const Case cases[] = {
      {{}, 200},
      {{"Host: localhost:" + p}, 200},
      {{"Host: LocalHost"}, 200},
      {{"Host: [::1]:" + p}, 200},
      {{"Host: 10.1.2.3:" + p}, 200},
      {{"Host: " + std::string(name) + ":" + p}, 200},
      {{"Origin: http://127.0.0.1:" + p}, 200},
      {{"Sec-Fetch-Site: same-origin"}, 200},
      {{"Sec-Fetch-Site: none"}, 200},
      // A name that DNS answers could point here: a rebinding page's.
      {{"Host: rebind.example:" + p}, 403},
      {{"Host: rebind.example"}, 403},
      {{"Host: localhost.rebind.example:" + p}, 403},
      {{"Host: a.localhost:" + p}, 403},
      {{"Host: 127.0.0.1.nip.io:" + p}, 403},
      {{"Host: [127.0.0.1]:" + p}, 403},
      {{"Host: ::1"}, 403},
      {{"Host: localhost:x"}, 403},
      {{"Host: localhost:" + p + ":1"}, 403},
      // A page of another site that sends its request to this machine.
      {{"Origin: http://other.example"}, 403},
      {{"Origin: null"}, 403},
      {{"Origin: http://127.0.0.1:1"}, 403},
      {{"Sec-Fetch-Site: cross-site"}, 403},
      {{"Sec-Fetch-Site: same-site"}, 403},
      {{"Host: localhost:" + p, "Origin: http://localhost:" + p, "Sec-Fetch-Site: same-origin"}, 200},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-m", "20"};
    std::string line;
    for (const auto& h : c.headers) {
      args.insert(args.end(), {"-H", h});
      // Collects the headers sent, for failure messages.
      line += h + "; ";
    }
    args.push_back(ep.api("v1/run?args="));
    Exchange e = Curl(args);
    EXPECT_EQ(e.status, c.status) << line;
    // An accepted request finishes an empty run; a refused one gets a single refusal line.
    EXPECT_TRUE(std::regex_match(e.body, std::regex(c.status == 200 ? ended : refused))) << line << e.body;
    // The run route sends no CORS headers, whether it accepts or refuses.
    EXPECT_EQ(e.header("Access-Control-Allow-Origin"), "") << line;
    EXPECT_EQ(e.header("Access-Control-Allow-Credentials"), "") << line;
  }
  // The other routes keep their headers for any page.
  Exchange version = Curl({"-H", "Origin: http://other.example", ep.api("v1/version")});
  EXPECT_EQ(version.status, 200);
  // Other routes echo a foreign Origin back.
  EXPECT_EQ(version.header("Access-Control-Allow-Origin"), "http://other.example");
}

TEST(Api, DeadlinesFarInTheFutureLetTransfersRun) {
  // 9223372036 seconds is just under 2^63 nanoseconds, so a deadline at that edge must neither
  // overflow nor end transfers early.
  Endpoint ep("server", {"-h2c", "-t", "9223372036"});
  ASSERT_TRUE(ep.ready) << ep.process->Err();
  // The file route must work over both HTTP/1.1 and cleartext HTTP/2.
  for (const std::string proto : {"--http1.1", "--http2-prior-knowledge"}) {
    Exchange e = Curl({proto, ep.url("/1k")}, false);
    EXPECT_EQ(e.status, 200) << proto;
    EXPECT_EQ(e.downloaded, 1000) << proto;
  }
  Exchange run = Curl({"-m", "30", ep.api("v1/run?args=" + argsOf({"get", "-t", "9223372036", ep.url("/1M")}))});
  EXPECT_EQ(run.status, 200);
  // "/1M" is 1048576 bytes, that is 1024 × 1024.
  EXPECT_NE(run.body.find("TotalRead: 1048576 "), std::string::npos) << run.body;
}

TEST(Api, HostileArgumentsGetAParseErrorOrARun) {
  Endpoint ep("api");
  ASSERT_TRUE(ep.ready) << ep.process->Err();
  std::string huge = "args=";
  // 10,000 repetitions of 8 characters give 80,000 bytes of query.
  for (int i = 0; i < 10'000; ++i) huge += "bogus%20";  // 80 KB
  std::string repeats;
  // 2,000 repeated args parameters, each carrying "-n".
  for (int i = 0; i < 2'000; ++i) repeats += "&args=-n";
  struct Case {
    std::string query;
    std::string body;  // regular expression
  };
  // Cases cover invalid UTF-8 with a NUL, a bad escape (read as no args), whitespace only (an
  // empty run), an oversized -t, a negative size, and CR, LF and ESC embedded in args.
  const Case cases[] = {
      {"args=%ff%fe%00", "error parsing run command: command not found: \xff\xfe[^]*\n"},
      {"args=%zz", "'run' command missing 'args' parameter\\)\n"},
      {"args=get&args=%zz", "[^]*error parsing run command: missing url argument\n"},
      {"args=%20%09%20", "api @[^ ]+ - ended: .*: 0\n"},
      {huge, "error parsing run command: command not found: bogus\n"},
      {"args=get" + repeats, "[^]*error parsing run command: [^]*\n"},
      {"args=get%20-t%20999999999999999999999%20http://x/", "[^]*error parsing run command: [^]*\n"},
      {"args=put%20http://127.0.0.1:1/%20-1", "[^]*error parsing run command: [^]*\n"},
      {"args=x%0D%0A6:00PM%20|%20ERROR%20|%20forged%1B[2J", "error parsing run command: command not found: x\n"},
  };
  for (const auto& c : cases) {
    // -G with --data-binary appends the query to the URL as given, so the malformed escapes reach
    // the server unchanged.
    Exchange e = Curl({"-m", "20", "-G", "--data-binary", c.query, ep.api("v1/run")});
    // Either answer is accepted; what matters is the body and that the endpoint survives.
    EXPECT_TRUE(e.status == 200 || e.status == 400) << c.query.substr(0, 40) << " " << e.status;
    EXPECT_TRUE(std::regex_match(e.body, std::regex(c.body))) << c.query.substr(0, 40) << ": " << e.body.substr(0, 300);
  }
  EXPECT_EQ(Curl({ep.api("v1/version")}).status, 200);
  // -g stops curl from globbing the brackets, and --path-as-is sends the path unchanged.
  EXPECT_EQ(Curl({"-g", "--path-as-is", ep.api("v1/%0D%0A6:00PM%20|%20ERROR%20|%20forged%1B[2J")}).status, 404);
  // What was sent is logged, but no line is forged and the terminal is not acted on.
  EXPECT_TRUE(testsupport::eventually([&] { return ep.process->Err().find("forged") != std::string::npos; }));
  const std::string err = ep.process->Err();
  EXPECT_EQ(err.find('\r'), std::string::npos);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_EQ(err.find("\n6:00PM | ERROR | forged"), std::string::npos) << err;
}

// Reads the response of a run as it arrives.
struct StreamedRun {
  // -N turns off curl's buffering, so output is visible as it arrives; maxSeconds bounds the whole
  // run.
  explicit StreamedRun(const std::string& url, int maxSeconds = 60)
      : curl({"curl", "-sS", "-N", "-m", std::to_string(maxSeconds), url}) {}
  Process curl;
};

TEST(Api, RunsStreamProgressWhileTheyGoOn) {
  Endpoint ep("server", {"-t", "30"});
  ASSERT_TRUE(ep.ready) << ep.process->Err();
  // A download cut by -t 3: progress lines arrive before it ends.
  StreamedRun run(ep.api("v1/run?args=" + argsOf({"get", "-t", "3", ep.url("/30G")})));
  // Allows up to 10 seconds for the first progress line.
  ASSERT_TRUE(run.curl.WaitForOutput(" - progress ", std::chrono::seconds(10))) << run.curl.Err();
  // Signal 0 only tests whether curl is still alive, so the progress line came while the run was
  // still going.
  EXPECT_EQ(::kill(run.curl.pid(), 0), 0) << "the first progress line came only at the end";
  EXPECT_EQ(run.curl.Out().find(" - ended: "), std::string::npos);
  auto done = run.curl.Wait(std::chrono::seconds(30));
  EXPECT_EQ(done.status, 0) << done.err;
  // One or more progress lines, then the ended line, then the result line with a non-zero read
  // total and nothing written.
  std::regex shape(
      "(api @127\\.0\\.0\\.1:[0-9]+ - progress [^\n]+: 1\n)+"
      "api @127\\.0\\.0\\.1:[0-9]+ - ended: [^\n]+: 1\n"
      "api @127\\.0\\.0\\.1:[0-9]+ - result:0:Read: [0-9.]+ [GMk]?bps Write: 0 bps TotalRead: [1-9][0-9]+ TotalWrite: 0 "
      "duration: [0-9.e-]+ command: get http://127\\.0\\.0\\.1:[0-9]+/30G [^\n]*\n");
  EXPECT_TRUE(std::regex_match(done.out, shape)) << done.out;

  // An upload: its record counts what was sent.
  Exchange put = Curl({ep.api("v1/run?args=" + argsOf({"put", ep.url("/"), "10M"}))});
  EXPECT_EQ(put.status, 200);
  // "10M" is 10485760 bytes, counted on the write side only.
  EXPECT_NE(put.body.find("TotalRead: 0 TotalWrite: 10485760 "), std::string::npos) << put.body;
  EXPECT_NE(put.body.find(" - ended: "), std::string::npos) << put.body;
}

// The count of live tasks the runner logs at debug level after each run.
int tasksAfterEmptyRun(const Endpoint& ep, size_t& seen) {
  Exchange e = Curl({ep.api("v1/run?args=")});
  EXPECT_EQ(e.status, 200);
  std::regex re("all workers ended \\(([0-9]+) remaining active goroutines");
  int count = -1;
  testsupport::eventually([&] {
    std::string err = ep.process->Err().substr(seen);
    std::smatch m;
    if (!std::regex_search(err, m, re)) return false;
    count = std::stoi(m[1].str());
    seen += static_cast<size_t>(m.position(0) + m.length(0));
    return true;
  });
  return count;
}

TEST(Api, AClientThatHangsUpEndsItsRun) {
  Endpoint ep("server", {"-t", "30"}, {"-debug"});
  ASSERT_TRUE(ep.ready) << ep.process->Err();
  size_t seen = 0;
  // Settle the endpoint's own tasks first.
  (void)tasksAfterEmptyRun(ep, seen);
  int baseline = tasksAfterEmptyRun(ep, seen);
  ASSERT_GE(baseline, 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // A hang-up during a download, during a -w wait, and during an upload.
  const Case cases[] = {
      {"mid-download", {"get", "-t", "20", ep.url("/30G")}},
      {"during -w", {"get", "-w", "60", ep.url("/1k")}},
      {"mid-upload", {"put", "-t", "20", ep.url("/"), "30G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Later searches start here, so they see only this case's log lines.
    size_t before = ep.process->Err().size();
    {
      StreamedRun run(ep.api("v1/run?args=" + argsOf(c.args)), 30);
      ASSERT_TRUE(run.curl.WaitForOutput(" - progress ", std::chrono::seconds(10)));
      // SIGKILL closes the connection abruptly while the run is mid-transfer.
      run.curl.Signal(SIGKILL);
      run.curl.Wait();
    }
    // The run ends at once: its loop sees either the workers' end or the
    // cancellation first, both raised by the hang-up (the tasks below show
    // that the workers end too).
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          const std::string err = ep.process->Err();
          return err.find("all workers ended", before) != std::string::npos ||
                 err.find("parent cancelled us", before) != std::string::npos;
        },
        std::chrono::seconds(5)))
        << ep.process->Err().substr(before);
    int after = -1;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          // The task count must fall back to the baseline, showing the workers of the abandoned
          // run are gone.
          after = tasksAfterEmptyRun(ep, seen);
          return after == baseline;
        },
        std::chrono::seconds(10)))
        << "tasks: " << after << " against " << baseline;
  }
}

TEST(Api, AFailingJobAnswersWithItsErrorAndTheEndpointGoesOn) {
  Endpoint ep("api");
  ASSERT_TRUE(ep.ready) << ep.process->Err();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"server", "-a", "127.0.0.1", "-p", std::to_string(ep.port)}, "address already in use"},
      {{"get", "http://127.0.0.1:1/"}, "connection refused"},
  };
  for (const auto& c : cases) {
    Exchange e = Curl({"-m", "30", ep.api("v1/run?args=" + argsOf(c.args))});
    EXPECT_EQ(e.status, 200) << c.args[0];
    // Case-insensitive, since the system's error text may differ in case.
    std::regex line("api @[^ ]+ - result:job 0 error: [^\n]*" + c.error + "[^\n]*\n", std::regex::icase);
    EXPECT_TRUE(std::regex_search(e.body, line)) << e.body;
    // The record must carry the real error, never a "<nil>" placeholder.
    EXPECT_EQ(e.body.find("<nil>"), std::string::npos) << e.body;
    // Signal 0 checks that the endpoint process is still alive after the failure.
    EXPECT_EQ(::kill(ep.process->pid(), 0), 0) << "the endpoint ended";
  }
  EXPECT_EQ(Curl({ep.api("v1/version")}).status, 200);
}

}  // namespace
