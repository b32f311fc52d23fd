// The built program's get and put against real peers: vornax server over
// every protocol, nginx, and a small Python server for the outcomes that a
// well-behaved server never produces (404, redirects, cut bodies, resets).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/raw_socket.hpp"
#include "support/vornax_server.hpp"

using testing::HasSubstr;
using testing::Not;
using testsupport::Process;
using testsupport::VornaxServer;

namespace {

const std::string kBinary = VORNAX_BINARY;
const std::string kSource = VORNAX_SOURCE_DIR;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One client run: its outcome and its JSON log.
struct ClientRun {
  testsupport::Outcome o;
  std::string log;
  // The JSON lines holding every one of the given parts.
  std::vector<std::string> lines(std::initializer_list<std::string> parts) const {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) found.push_back(line);
    }
    return found;
  }
  bool has(std::initializer_list<std::string> parts) const { return !lines(parts).empty(); }
  // Debug records reach only the console (standard error).
  bool console(const std::string& text) const { return o.err.find(text) != std::string::npos; }
};

ClientRun client(std::vector<std::string> args, std::vector<std::string> global = {"-debug"},
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  static int seq = 0;
  std::string logPath = testing::TempDir() + "/client-" + std::to_string(getpid()) + "-" + std::to_string(++seq) + ".log";
  std::vector<std::string> argv{kBinary, "-log", logPath};
  argv.insert(argv.end(), global.begin(), global.end());
  argv.insert(argv.end(), args.begin(), args.end());
  ClientRun r{testsupport::Run(argv, limit), ""};
  r.log = readFile(logPath);
  std::filesystem::remove(logPath);
  return r;
}

std::string field(const std::string& key, long long value) { return "\"" + key + "\":" + std::to_string(value); }

// The Python server of tests/support/http_cases.py.
struct PyServer {
  PyServer() : port(testsupport::FreePort()) {
    process = std::make_unique<Process>(
        std::vector<std::string>{"python3", kSource + "/tests/support/http_cases.py", std::to_string(port)});
    ready = process->WaitForOutput("ready");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  int port;
  bool ready = false;
  std::unique_ptr<Process> process;
};

// Every protocol of vornax server, downloads and uploads, all in one run.
TEST(ClientE2E, EveryProtocolAgainstVornaxServer) {
  VornaxServer plain(kBinary, {"-h2c"});
  VornaxServer tls(kBinary, {"-self"});
  ASSERT_TRUE(plain.ready && tls.ready);
  struct Case {
    std::vector<std::string> args;
    std::string protocol;
  };
  const Case cases[] = {
      {{"get", plain.url("/3M")}, "HTTP/1.1"},
      {{"get", "-self", "-http11", tls.url("/3M", "https")}, "HTTP/1.1"},
      {{"get", "-self", tls.url("/3M", "https")}, "HTTP/2.0"},
      {{"get", "-h2c", plain.url("/3M")}, "HTTP/2.0"},
      {{"put", plain.url("/"), "3M"}, "HTTP/1.1"},
      {{"put", "-self", "-http11", tls.url("/", "https"), "3M"}, "HTTP/1.1"},
      {{"put", "-self", tls.url("/", "https"), "3M"}, "HTTP/2.0"},
      {{"put", "-h2c", plain.url("/"), "3M"}, "HTTP/2.0"},
  };
  for (const auto& c : cases) {
    auto r = client(c.args);
    std::string what = c.args[0] + " " + c.args[c.args.size() - (c.args[0] == "put" ? 2 : 1)];
    EXPECT_EQ(r.o.status, 0) << what << r.o.err;
    EXPECT_TRUE(r.has({"\"protocol\":\"" + c.protocol + "\""})) << what << r.log;
    bool get = c.args[0] == "get";
    EXPECT_TRUE(r.has({field(get ? "TotalRead" : "TotalWrite", 3 << 20), "\"url\":"})) << what << r.log;
    EXPECT_THAT(r.o.err, HasSubstr(" Total|")) << what;
    EXPECT_THAT(r.o.err, HasSubstr("3.1 MB")) << what;
    if (get) EXPECT_TRUE(r.has({"\"cause\":\"completed normally\""})) << what;
    if (c.args[1] == "-self") {
      EXPECT_TRUE(r.has({"\"crypto\":\"TLS13\"", "\"cipher\":\"TLS_"})) << what << r.log;
    }
  }
  // The server counted both clear uploads whole.
  std::string serverLog = plain.process->Err();
  size_t uploads = 0;
  for (size_t at = serverLog.find("TotalRead=3145728"); at != std::string::npos;
       at = serverLog.find("TotalRead=3145728", at + 1)) {
    ++uploads;
  }
  EXPECT_EQ(uploads, 2u) << serverLog;
}

// nginx as the server: HTTPS with HTTP/2 and HTTP/1.1 by ALPN, h2c with prior
// knowledge on a clear port, and plain HTTP/1.1.
TEST(ClientE2E, AgainstNginx) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(testing::TempDir()) / ("nginx-client-" + std::to_string(getpid()));
  fs::create_directories(dir / "root");
  {
    std::ofstream f(dir / "root" / "file.bin", std::ios::binary);
    std::string block(1 << 20, 'n');
    for (int i = 0; i < 5; ++i) f << block;
  }
  int tlsPort = testsupport::FreePort(), h2cPort = testsupport::FreePort(), plainPort = testsupport::FreePort(),
      tls12Port = testsupport::FreePort();
  std::string id = kSource + "/src/main/identity/";
  std::ofstream(dir / "nginx.conf") << "daemon off; master_process off; worker_processes 1;\n"
                                    << "pid " << (dir / "nginx.pid").string() << ";\n"
                                    << "error_log " << (dir / "error.log").string() << ";\n"
                                    << "events {}\nhttp {\n  access_log off;\n"
                                    << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
                                    << "  root " << (dir / "root").string() << ";\n"
                                    << "  server { listen 127.0.0.1:" << tlsPort << " ssl http2;\n"
                                    << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                                    << "    ssl_certificate " << id << "cert.pem;\n"
                                    << "    ssl_certificate_key " << id << "key.pem; }\n"
                                    << "  server { listen 127.0.0.1:" << tls12Port << " ssl;\n"
                                    << "    ssl_protocols TLSv1.2;\n"
                                    << "    ssl_certificate " << id << "cert.pem;\n"
                                    << "    ssl_certificate_key " << id << "key.pem; }\n"
                                    << "  server { listen 127.0.0.1:" << h2cPort << " http2; }\n"
                                    << "  server { listen 127.0.0.1:" << plainPort << "; }\n}\n";
  Process nginx({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                 (dir / "error.log").string()});
  auto url = [](const std::string& scheme, int port) {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/file.bin";
  };
  // nginx prints nothing when it is ready: wait for its port.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = client({"get", url("http", plainPort)}, {}).o.err.find("5.2 MB") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << readFile((dir / "error.log").string());
  struct Case {
    std::vector<std::string> args;
    std::string protocol;
    std::string tls;  // parts of the TLS record; "" for clear text
  };
  const Case cases[] = {
      {{"get", "-self", url("https", tlsPort)}, "HTTP/2.0", "\"crypto\":\"TLS13\",\"cipher\":\"TLS_AES_"},
      {{"get", "-self", "-http11", url("https", tlsPort)}, "HTTP/1.1", "\"crypto\":\"TLS13\""},
      {{"get", "-self", url("https", tls12Port)}, "HTTP/1.1", "\"crypto\":\"TLS12\",\"cipher\":\"TLS_ECDHE_"},
      {{"get", "-h2c", url("http", h2cPort)}, "HTTP/2.0", ""},
      {{"get", url("http", plainPort)}, "HTTP/1.1", ""},
  };
  for (const auto& c : cases) {
    auto r = client(c.args);
    EXPECT_EQ(r.o.status, 0) << c.args.back();
    EXPECT_TRUE(r.has({"\"protocol\":\"" + c.protocol + "\""})) << c.args.back() << r.log;
    EXPECT_TRUE(r.has({field("TotalRead", 5 << 20), "\"url\":"})) << c.args.back() << r.log;
    if (!c.tls.empty()) EXPECT_TRUE(r.has({c.tls})) << c.args.back() << r.log;
    if (c.tls.empty()) EXPECT_FALSE(r.has({"\"crypto\""})) << c.args.back();
  }
  nginx.Signal(SIGTERM);
  nginx.Wait(std::chrono::seconds(10));
  fs::remove_all(dir);
}

TEST(ClientE2E, ParallelWorkersAndDelay) {
  VornaxServer plain(kBinary, {});
  ASSERT_TRUE(plain.ready);
  auto start = std::chrono::steady_clock::now();
  auto r = client({"get", "-n", "3", "-w", "1", plain.url("/2M")});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.o.status, 0) << r.o.err;
  EXPECT_EQ(r.lines({field("TotalRead", 2 << 20), "\"url\":"}).size(), 3u) << r.log;
  for (int job = 0; job < 3; ++job) EXPECT_THAT(r.o.err, HasSubstr(" Job " + std::to_string(job) + "|"));
  EXPECT_TRUE(r.console("waiting") && r.console("waking up")) << r.o.err;
  EXPECT_GE(took, std::chrono::seconds(1));
  // The delay is not part of the measurement: the duration is far below it.
  for (const auto& line : r.lines({"\"duration\":"})) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("\"duration\":([0-9.e-]+)")));
    EXPECT_LT(std::stod(m[1]), 0.9) << line;
  }
}

// Outcomes of table-driven answers from the Python server.
TEST(ClientE2E, OutcomesOfAwkwardServers) {
  PyServer py;
  VornaxServer other(kBinary, {});
  ASSERT_TRUE(py.ready && other.ready);
  struct Case {
    std::string path;
    std::vector<std::string> extra;                 // options before the URL
    std::vector<std::string> want;                  // parts of some log line each
    std::vector<std::string> absent = {};           // in no log line
  };
  const std::string otherPort = std::to_string(other.port);
  const Case cases[] = {
      {"/404", {}, {"\"error\":\"http status code: 404 Not Found\""}, {"\"cause\""}},
      {"/redirect-same", {}, {"redirected to http://127.0.0.1:" + std::to_string(py.port) + "/data",
                               "REUSING CONNECTION", field("TotalRead", 1 << 20), "completed normally"}},
      {"/redirect-other?" + otherPort, {}, {"redirected to http://127.0.0.1:" + otherPort + "/1M",
                                             field("TotalRead", 1 << 20)}, {"REUSING CONNECTION"}},
      {"/loop", {"-t", "1"}, {"timer expired client side"}},
      {"/slow", {"-t", "1"}, {"\"cause\":\"timer expired client side\"", "\"TotalRead\":"}},
      {"/short", {}, {"\"cause\":\"something expired server side\"", field("TotalRead", 100000)}},
      {"/nolength", {}, {"ContentLength=-1", "completed normally", field("TotalRead", 1 << 20)}},
      {"/chunked", {}, {"completed normally", field("TotalRead", 1 + 1000 + 65536 + 300000)}},
      {"/early", {}, {"got 1xx: 103 map[Link:[</style.css>]]", field("TotalRead", 1000)}},
      {"/reset", {}, {"something expired server side"}, {"\"cause\""}},
      {"/huge-length", {}, {"malformed HTTP response: invalid Content-Length"}, {"\"TotalRead\":1000"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"get"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(py.url(c.path));
    auto r = client(args);
    EXPECT_EQ(r.o.status, 0) << c.path << r.o.err;
    for (const auto& w : c.want) EXPECT_TRUE(r.has({w}) || r.console(w)) << c.path << ": " << w << "\n" << r.log;
    for (const auto& a : c.absent) EXPECT_FALSE(r.has({a})) << c.path << ": " << a << "\n" << r.log;
  }
}

TEST(ClientE2E, UploadBytesAreZerosAndFailedUploadsAreNotListed) {
  PyServer py;
  ASSERT_TRUE(py.ready);
  auto r = client({"put", py.url("/capture"), "2500k"});
  EXPECT_EQ(r.o.status, 0) << r.o.err;
  EXPECT_TRUE(py.process->WaitForOutput("captured 2500000 nonzero 0")) << py.process->Out();
  EXPECT_THAT(r.o.err, HasSubstr("2.5 MB"));

  auto refused = client({"put", py.url("/post-404"), "1k"});
  EXPECT_EQ(refused.o.status, 0);
  EXPECT_TRUE(refused.has({"http status code: 404 Not Found"})) << refused.log;
  EXPECT_THAT(refused.o.err, Not(HasSubstr(" Job 0|")));
}

// The clock covers the transfer only: an upload ends when its answer is
// here, and the progress records end at each worker's final count.
TEST(ClientE2E, MeasurementEndsWithTheTransfer) {
  PyServer py;
  VornaxServer plain(kBinary, {"-h2c"});
  ASSERT_TRUE(py.ready && plain.ready);
  auto number = [](const std::string& line, const std::string& key) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, std::regex("\"" + key + "\":([0-9.e+-]+)"))) << key << " in " << line;
    return m.empty() ? -1.0 : std::stod(m[1]);
  };

  // The server reads the whole body, then waits a second before it answers.
  auto slow = client({"put", py.url("/post-slow-answer"), "1M"});
  EXPECT_EQ(slow.o.status, 0) << slow.o.err;
  auto finals = slow.lines({field("TotalWrite", 1 << 20), "\"duration\":"});
  ASSERT_EQ(finals.size(), 1u) << slow.log;
  EXPECT_GE(number(finals[0], "duration"), 1.0) << finals[0];

  // A cut upload counts what reached the server, not what sat in the queues:
  // the server reads nothing, so its socket holds every byte that arrived.
  auto cut = client({"put", "-t", "1", py.url("/post-stall"), "100M"});
  EXPECT_EQ(cut.o.status, 0) << cut.o.err;
  ASSERT_TRUE(py.process->WaitForOutput("stalled ")) << py.process->Out();
  std::smatch stalled;
  std::string out = py.process->Out();
  ASSERT_TRUE(std::regex_search(out, stalled, std::regex("stalled ([0-9]+)")));
  auto cutFinals = cut.lines({"\"TotalWrite\":", "\"duration\":"});
  ASSERT_EQ(cutFinals.size(), 1u) << cut.log;
  // Chunk framing is a few bytes a megabyte; a count at production was off
  // by the whole 1 MiB piece and the send queue.
  EXPECT_NEAR(number(cutFinals[0], "TotalWrite"), std::stod(stalled[1]), 16 << 10) << cutFinals[0] << " " << out;

  struct Case {
    std::vector<std::string> args;
    std::string total;
  };
  const Case cases[] = {
      {{"get", plain.url("/3M")}, "TotalRead"},
      {{"get", "-h2c", plain.url("/3M")}, "TotalRead"},
      {{"put", plain.url("/"), "3M"}, "TotalWrite"},
      {{"put", "-h2c", plain.url("/"), "3M"}, "TotalWrite"},
  };
  for (const auto& c : cases) {
    auto r = client(c.args, {"-debug"});
    std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.o.status, 0) << what << r.o.err;
    auto progress = r.lines({"\"Elapsed\":"});
    ASSERT_FALSE(progress.empty()) << what << r.log;
    EXPECT_EQ(number(progress.back(), c.total), 3 << 20) << what << progress.back();
  }
}

TEST(ClientE2E, AddressFamilyAndLocalAddress) {
  VornaxServer plain(kBinary, {});
  ASSERT_TRUE(plain.ready);
  auto v6 = client({"get", "-6", plain.url("/1k")});
  EXPECT_EQ(v6.o.status, 0);
  EXPECT_TRUE(v6.has({"bad IP version: want IPv6 got tcp4"})) << v6.log;
  auto both = client({"get", "-4", "-6", plain.url("/1k")});
  EXPECT_NE(both.o.status, 0);
  EXPECT_THAT(both.o.out + both.o.err, HasSubstr("specify IPv4 or IPv6 but not both"));
  for (std::string local : {"127.0.0.1", "lo"}) {
    auto r = client({"get", "-4", "-a", local, plain.url("/1k")});
    EXPECT_EQ(r.o.status, 0) << local;
    EXPECT_TRUE(r.has({"\"LocalAddr\":\"127.0.0.1:", "\"RemoteAddr\":\"127.0.0.1:"})) << local << r.log;
    EXPECT_TRUE(r.has({field("TotalRead", 1000)})) << local;
  }
  // A local address of the other family: the error says which address and
  // which options choose the family.
  auto otherFamily = client({"get", "-a", "::1", plain.url("/1k")});
  EXPECT_TRUE(otherFamily.has({"no suitable address found: the local address ::1 is IPv6 and the server's addresses "
                               "are IPv4 (when -a names an interface or a host with addresses of both families, -4 "
                               "or -6 picks one)"}))
      << otherFamily.log;
  auto bad = client({"get", "-a", "no-such-interface.invalid", plain.url("/1k")});
  EXPECT_THAT(bad.o.out + bad.o.err, HasSubstr("bad local host address: no-such-interface.invalid"));
}

// A URL that does not parse stops the run before anything is sent; a scheme
// the client does not speak is the request's own failure.
TEST(ClientE2E, UnparsableURLStopsTheRunBeforeItStarts) {
  for (std::string url : {"http://[::1", "http://a b/"}) {
    auto r = client({"get", url});
    EXPECT_THAT(r.o.out + r.o.err, HasSubstr("error running jobs: parse \"" + url + "\"")) << url;
    EXPECT_FALSE(r.has({"\"cause\":"})) << url << r.log;
  }
  // Without a scheme, the error says what a URL begins with.
  for (std::string url : {"localhost/1G", "127.0.0.1:7333/1G", "[::1]:7333/1G"}) {
    auto r = client({"get", url});
    EXPECT_THAT(r.o.out + r.o.err,
                HasSubstr("error running jobs: parse \"" + url + "\": no scheme: a URL begins with http:// or https://"))
        << url;
  }
  auto ftp = client({"get", "ftp://127.0.0.1/"});
  EXPECT_THAT(ftp.o.out + ftp.o.err, Not(HasSubstr("error running jobs")));
  EXPECT_TRUE(ftp.has({"unsupported protocol scheme"})) << ftp.log;
}

TEST(ClientE2E, TLSVerificationAndProxyEnvironment) {
  VornaxServer tls(kBinary, {"-self"});
  ASSERT_TRUE(tls.ready);
  auto unverified = client({"get", tls.url("/1k", "https")});
  EXPECT_TRUE(unverified.has({"tls: failed to verify certificate"})) << unverified.log;
  // The error names the two options that mend it.
  EXPECT_TRUE(unverified.has({"(-k skips the check; -self trusts the certificate built into vornax, which a vornax "
                              "server started with -self presents)"}))
      << unverified.log;
  auto skip = client({"get", "-k", "-http11", tls.url("/1k", "https")});
  EXPECT_TRUE(skip.has({field("TotalRead", 1000)})) << skip.log;
  EXPECT_TRUE(skip.has({"\"crypto\":\"TLS13\""}));
  // The system's roots, read for the first TLS connection, are where the
  // environment of the TLS library says: here the embedded authority.
  setenv("SSL_CERT_FILE", (kSource + "/src/main/identity/ca.pem").c_str(), 1);
  auto system = client({"get", tls.url("/1k", "https")});
  unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(system.has({field("TotalRead", 1000)})) << system.log;

  // A proxy that does not exist would fail every request that used it.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("https_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  auto proxied = client({"get", "-self", tls.url("/1k", "https")});
  unsetenv("http_proxy");
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  EXPECT_TRUE(proxied.has({field("TotalRead", 1000)})) << proxied.log;
}

TEST(ClientE2E, InterruptBeforeTheResponseIsACancel) {
  PyServer py;
  ASSERT_TRUE(py.ready);
  std::string logPath = testing::TempDir() + "/interrupt-" + std::to_string(getpid()) + ".log";
  Process p({kBinary, "-debug", "-log", logPath, "get", "-t", "30", py.url("/hang")});
  ASSERT_TRUE(p.WaitForOutput("GotConn"));
  p.Signal(SIGINT);
  auto o = p.Wait(std::chrono::seconds(20));
  EXPECT_EQ(o.status, 0) << o.err;
  std::string log = readFile(logPath);
  std::filesystem::remove(logPath);
  EXPECT_THAT(log, HasSubstr("\"message\":\"parent got cancelled\""));
  EXPECT_THAT(log, Not(HasSubstr("\"LocalAddr\"")));  // no connection facts for a cancelled request
  EXPECT_THAT(o.out, HasSubstr("no metrics to report"));
}

TEST(ClientE2E, InterruptDuringBodyPrintsWhatArrived) {
  PyServer py;
  ASSERT_TRUE(py.ready);
  Process p({kBinary, "-verbose", "get", "-t", "30", py.url("/slow")});
  ASSERT_TRUE(p.WaitForOutput("protocol=HTTP/1.1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p.Signal(SIGINT);
  auto o = p.Wait(std::chrono::seconds(20));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr(" Job 0|"));
  EXPECT_THAT(o.err, HasSubstr("context canceled"));
}

// A response field longer than the HTTP/1.1 reader holds fails the request
// at once with its own error, clear or over TLS; the run ends well within
// the job's deadline, with the error in the worker's final record.
TEST(ClientE2E, OverlongResponseFieldFailsTheRequest) {
  const std::string valueError = "http: server response header field value longer than 65533 bytes";
  struct Case {
    std::string name;
    bool tls;
    std::string reply;
    std::string want;  // the worker's error
  };
  const Case cases[] = {
      {"value, clear", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\nhello", valueError},
      {"value, TLS", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\nhello", valueError},
      {"name, clear", false, "HTTP/1.1 200 OK\r\n" + std::string(70000, 'n') + ": x\r\nContent-Length: 0\r\n\r\n",
       "http: server response header field name longer than 65533 bytes"},
      {"redirect, TLS", true,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /" + std::string(900000, 'l') + "\r\nContent-Length: 0\r\n\r\n",
       valueError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawListenerOptions opts;
    if (c.tls) {
      opts.certFile = kSource + "/src/main/identity/cert.pem";
      opts.keyFile = kSource + "/src/main/identity/key.pem";
    }
    testsupport::RawListener peer(c.reply, opts);
    ASSERT_TRUE(peer.ok());
    std::string url = (c.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(peer.port()) + "/x";
    std::vector<std::string> args{"get", "-t", "30"};
    if (c.tls) args.push_back("-k");
    args.push_back(url);
    auto start = std::chrono::steady_clock::now();
    auto r = client(args, {"-debug"}, std::chrono::seconds(60));
    EXPECT_FALSE(r.o.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "the run waited for its deadline";
    EXPECT_EQ(r.o.status, 0) << r.o.err;
    EXPECT_EQ(peer.served(), 1);
    EXPECT_TRUE(r.has({"\"job\":0", "\"error\":\"" + c.want + "\""})) << r.log;
    EXPECT_THAT(r.o.err, HasSubstr("job 0 ended error=\"" + c.want + "\""));
    EXPECT_THAT(r.o.err, Not(HasSubstr("failed:")));
  }
}

// Many workers against a listener that never answers, and whose queue is
// too short for them: some connect and wait for an answer, the others wait
// for a connection the kernel never completes. Every one of them ends by
// its job's deadline and says so, and the run ends soon after it.
TEST(ClientE2E, ManyWorkersAgainstASilentListenerEndByTheirDeadline) {
  constexpr int kWorkers = 2000;
  testsupport::RawListener silent("", {.backlog = 64, .accept = false});
  ASSERT_TRUE(silent.ok());
  auto start = std::chrono::steady_clock::now();
  auto r = client({"get", "-n", std::to_string(kWorkers), "-t", "2",
                   "http://127.0.0.1:" + std::to_string(silent.port()) + "/x"},
                  {}, std::chrono::seconds(60));
  EXPECT_FALSE(r.o.timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(r.o.status, 0) << r.o.err;
  EXPECT_EQ(r.lines({"\"message\":\"timer expired client side\""}).size(), size_t{kWorkers});
  auto errors = r.lines({"\"error\":"});
  EXPECT_TRUE(errors.empty()) << errors.size() << " errors, the first: " << errors.front();
}

}  // namespace
