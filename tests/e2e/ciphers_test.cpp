// The built program's ciphers command against real servers: openssl s_server,
// nginx and gnutls-serv with chosen suites, versions and groups, checked
// against what they were told and (where it copes) against sslscan; and the
// peers that answer nothing, refuse, or cannot be named.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/tls_peers.hpp"

using testing::HasSubstr;
using testsupport::Certificate;
using testsupport::OpenSSLServer;
using testsupport::Process;

namespace {

const std::string kBinary = VORNAX_BINARY;

// The suites the command asks for, by the names it prints.
const std::map<std::string, uint16_t> kSuites = {
    {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000a},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003c},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xc007},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xc011},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xc012},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xc023},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xc027},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9},
    {"TLS_AES_128_GCM_SHA256", 0x1301},
    {"TLS_AES_256_GCM_SHA384", 0x1302},
    {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
};
// The suites of the OpenSSL that sslscan uses, like ours, cannot do.
const std::set<uint16_t> kNoOpenSSL = {0x0005, 0x000a, 0xc007, 0xc011, 0xc012};

// The order the command prints TLS 1.2 suites in.
const std::vector<std::string> kTLS12Order = {
    "TLS_RSA_WITH_RC4_128_SHA",
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
    "TLS_RSA_WITH_AES_128_CBC_SHA",
    "TLS_RSA_WITH_AES_256_CBC_SHA",
    "TLS_RSA_WITH_AES_128_CBC_SHA256",
    "TLS_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
    "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
};
// TLS 1.3, by whether the client has AES hardware (as it says it has).
const std::vector<std::string> kTLS13OrderAES = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                                 "TLS_CHACHA20_POLY1305_SHA256"};
const std::vector<std::string> kTLS13OrderNoAES = {"TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256",
                                                   "TLS_AES_256_GCM_SHA384"};

// What one run printed.
struct CiphersRun {
  testsupport::Outcome o;
  // Parsed from the suffix of the hardware line: only a line ending in "true" sets it, so any
  // other ending reads as no AES hardware.
  bool aes = false;                   // as its first line says
  // Other output lines are dropped here, so the comparisons in the tests ignore anything the
  // command prints besides these three kinds of line.
  std::vector<std::string> lines;     // the hardware line and the suite lines, in order
  // Kept in the order printed, one entry per matching line; duplicates are kept too.
  std::vector<std::string> tls12, tls13;  // names it says the server supports

  // (version, id) pairs found, for comparing with sslscan.
  std::set<std::pair<std::string, uint16_t>> found() const {
    // Built from the printed names; the version strings use sslscan's spelling ("TLSv1.2",
    // "TLSv1.3") so the two sets can be compared directly.
    std::set<std::pair<std::string, uint16_t>> out;
    // kSuites.at throws std::out_of_range for a name missing from the table, so a printed suite
    // the table does not know fails the test instead of being skipped.
    for (const auto& n : tls12) out.insert({"TLSv1.2", kSuites.at(n)});
    for (const auto& n : tls13) out.insert({"TLSv1.3", kSuites.at(n)});
    return out;
  }
};

// Runs the program as "ciphers <target>" with a wall-clock limit (120 s by default) and sorts its
// standard output into a CiphersRun; standard error is only kept in r.o.
CiphersRun ciphers(const std::string& target, std::chrono::seconds limit = std::chrono::seconds(120)) {
  CiphersRun r;
  r.o = testsupport::Run({kBinary, "ciphers", target}, limit);
  std::istringstream in(r.o.out);
  std::regex suite("^(.*) supports (TLS 1\\.[23]) (\\S+)$"), none("^.* doesn't support TLS 1\\.[23]$");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // rfind with position 0 only tests the start of the line, so this is a prefix check.
    if (line.rfind("this client has AES hardware support: ", 0) == 0) {
      r.aes = line.ends_with("true");
      r.lines.push_back(line);
    } else if (std::regex_match(line, m, suite)) {
      (m[2] == "TLS 1.2" ? r.tls12 : r.tls13).push_back(m[3]);
      r.lines.push_back(line);
    } else if (std::regex_match(line, none)) {
      r.lines.push_back(line);
    }
  }
  return r;
}

// The lines a run should print for these suites, given its hardware line.
std::vector<std::string> expectedLines(const std::string& target, bool aes, const std::set<std::string>& tls12,
                                       const std::set<std::string>& tls13) {
  // The hardware line is rebuilt from the run's own answer, so the expected text follows whatever
  // the client reported about its CPU.
  std::vector<std::string> out{std::string("this client has AES hardware support: ") + (aes ? "true" : "false")};
  // Walks the fixed print order and emits a line for each suite in the set; a name in the set that
  // is not in that order yields no line at all.
  auto add = [&](const std::vector<std::string>& order, const std::set<std::string>& have, const std::string& v) {
    size_t before = out.size();
    for (const auto& name : order) {
      if (have.count(name)) out.push_back(target + " supports " + v + " " + name);
    }
    // Nothing emitted for this version: e.g. an empty tls13 set gives the single line "<target>
    // doesn't support TLS 1.3".
    if (out.size() == before) out.push_back(target + " doesn't support " + v);
  };
  add(kTLS12Order, tls12, "TLS 1.2");
  // The TLS 1.3 order depends on the hardware line: with AES hardware AES-128-GCM leads, without
  // it ChaCha20 does.
  add(aes ? kTLS13OrderAES : kTLS13OrderNoAES, tls13, "TLS 1.3");
  return out;
}

// What sslscan finds at 127.0.0.1:port, restricted to the suites the command
// asks for and sslscan's OpenSSL can offer.
std::set<std::pair<std::string, uint16_t>> sslscan(int port) {
  // XML goes to standard output ("--xml=-") and the extra vulnerability and group checks are
  // turned off, so the scan only enumerates suites.
  auto o = testsupport::Run({"sslscan", "--no-colour", "--no-check-certificate", "--no-fallback", "--no-renegotiation",
                             "--no-compression", "--no-heartbleed", "--no-groups", "--xml=-",
                             "127.0.0.1:" + std::to_string(port)},
                            std::chrono::seconds(120));
  // An EXPECT rather than an ASSERT: a failed scan is reported but the function still returns
  // whatever it parsed.
  EXPECT_EQ(o.status, 0) << o.err;
  std::set<uint16_t> ours;
  for (const auto& [name, id] : kSuites) ours.insert(id);
  std::set<std::pair<std::string, uint16_t>> out;
  // Matches only cipher elements whose sslversion attribute comes before the id attribute and is
  // TLSv1.2 or TLSv1.3; the id is four hex digits after "0x".
  std::regex cipher("<cipher [^>]*sslversion=\"(TLSv1\\.[23])\"[^>]*id=\"0x([0-9A-Fa-f]{4})\"");
  for (auto it = std::sregex_iterator(o.out.begin(), o.out.end(), cipher); it != std::sregex_iterator(); ++it) {
    // Base-16 parse of the four digits, e.g. "002F" gives 0x002f (47), which is then looked up in
    // the ids of kSuites.
    auto id = static_cast<uint16_t>(std::stoul((*it)[2], nullptr, 16));
    // Keeps only suites the command also probes and that sslscan's OpenSSL can offer, so both
    // sides of the comparison cover the same ground.
    if (ours.count(id) && !kNoOpenSSL.count(id)) out.insert({(*it)[1], id});
  }
  // Guards against an empty result from a scan that produced no report, which would otherwise
  // compare equal to a run that found nothing.
  EXPECT_NE(o.out.find("<ssltest"), std::string::npos) << o.out << o.err;
  return out;
}

// Takes the set by value and strips the suites sslscan cannot see, so the command's findings are
// compared with sslscan on equal terms.
std::set<std::pair<std::string, uint16_t>> withoutNoOpenSSL(std::set<std::pair<std::string, uint16_t>> s) {
  std::erase_if(s, [](const auto& p) { return kNoOpenSSL.count(p.second) > 0; });
  return s;
}

// Every line ends in a newline, so a failing EXPECT_EQ shows both sides as multi-line text.
std::string join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Both certificates are made once for the whole suite and shared by every test; tests check their
// ok flag before use.
class CiphersE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new Certificate("rsa");
    ec_ = new Certificate("ec");
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }
  static Certificate* rsa_;
  static Certificate* ec_;
};
// Null until SetUpTestSuite runs; the tests only dereference them after it.
Certificate* CiphersE2E::rsa_ = nullptr;
Certificate* CiphersE2E::ec_ = nullptr;

TEST_F(CiphersE2E, OpenSSLServersListExactlyTheirSuites) {
  ASSERT_TRUE(rsa_->ok && ec_->ok);
  struct Case {
    const char* name;
    const Certificate* cert;
    std::vector<std::string> options;
    std::set<std::string> tls12, tls13;
  };
  // The TLS 1.2 suites of OpenSSL's defaults that an RSA certificate can serve.
  const std::set<std::string> rsaDefaults12 = {"TLS_RSA_WITH_AES_128_CBC_SHA",
                                               "TLS_RSA_WITH_AES_256_CBC_SHA",
                                               "TLS_RSA_WITH_AES_128_CBC_SHA256",
                                               "TLS_RSA_WITH_AES_128_GCM_SHA256",
                                               "TLS_RSA_WITH_AES_256_GCM_SHA384",
                                               "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
                                               "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
                                               "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
                                               "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                               "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                               "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"};
  // Each case pairs s_server options with the suite names the command should report; the expected
  // names are the IANA forms of the OpenSSL cipher names given.
  const Case cases[] = {
      {"TLS 1.2 only, RSA",
       rsa_,
       {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305:AES128-SHA256:ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA"},
       {"TLS_RSA_WITH_AES_256_CBC_SHA", "TLS_RSA_WITH_AES_128_CBC_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
        "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
       {}},
      {"TLS 1.3 only",
       rsa_,
       {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384"},
       {},
       {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}},
      {"both versions, ECDSA",
       ec_,
       {"-cipher",
        "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
        "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-SHA256",
        "-ciphersuites", "TLS_AES_128_GCM_SHA256"},
       // The RSA suite needs an RSA certificate: not selected.
       {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
        "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
       {"TLS_AES_128_GCM_SHA256"}},
      {"both versions, RSA, OpenSSL's defaults",
       rsa_,
       {},
       rsaDefaults12,
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}},
      // One group for key exchange, and not one a client leads with: TLS 1.3
      // by a HelloRetryRequest, TLS 1.2 ECDHE when the group is a curve.
      {"X448 only",
       rsa_,
       {"-groups", "X448"},
       rsaDefaults12,
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}},
      {"ffdhe3072 only",
       rsa_,
       {"-groups", "ffdhe3072"},
       {"TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_CBC_SHA", "TLS_RSA_WITH_AES_128_CBC_SHA256",
        "TLS_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_256_GCM_SHA384"},
       {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}},
  };
  // Each case starts its own server, which lives only for that iteration.
  for (const auto& c : cases) {
    OpenSSLServer server(*c.cert, c.options);
    // An ASSERT here ends the whole test, so later cases do not run once a server fails to start.
    ASSERT_TRUE(server.ready) << c.name << server.process->Err();
    std::string target = "127.0.0.1:" + std::to_string(server.port);
    auto r = ciphers(target);
    EXPECT_EQ(r.o.status, 0) << c.name << r.o.err;
    // The expected lines are built from r.aes, so the TLS 1.3 order is checked against the order
    // the run itself announced.
    EXPECT_EQ(join(r.lines), join(expectedLines(target, r.aes, c.tls12, c.tls13))) << c.name << "\n" << r.o.out;
    // The suites sslscan cannot offer are removed from the command's side before comparing.
    EXPECT_EQ(withoutNoOpenSSL(r.found()), sslscan(server.port)) << c.name;
  }
}

TEST_F(CiphersE2E, NginxListsExactlyItsSuites) {
  ASSERT_TRUE(rsa_->ok && ec_->ok);
  namespace fs = std::filesystem;
  // Directory name carries the process id so concurrent runs do not share configuration or logs.
  fs::path dir = fs::path(testing::TempDir()) / ("nginx-ciphers-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Two ports: "both" serves TLS 1.2 and 1.3 with the RSA certificate, "tls12" serves only TLS 1.2
  // with the EC certificate.
  int both = testsupport::FreePort(), tls12 = testsupport::FreePort();
  // daemon off keeps nginx in the foreground as the child started below, and the pid, log and temp
  // paths all point into the temporary directory.
  std::ofstream(dir / "nginx.conf")
      << "daemon off; master_process off; worker_processes 1;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "error.log").string() << ";\n"
      << "events {}\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << (dir / "tmp").string() << ";\n"
      << "  server { listen 127.0.0.1:" << both << " ssl;\n"
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "    ssl_ciphers ECDHE-RSA-AES256-GCM-SHA384:AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA;\n"
      << "    ssl_conf_command Ciphersuites TLS_CHACHA20_POLY1305_SHA256;\n"
      << "    ssl_certificate " << rsa_->cert << ";\n"
      << "    ssl_certificate_key " << rsa_->key << "; }\n"
      << "  server { listen 127.0.0.1:" << tls12 << " ssl;\n"
      << "    ssl_protocols TLSv1.2;\n"
      << "    ssl_ciphers ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-GCM-SHA256;\n"
      << "    ssl_certificate " << ec_->cert << ";\n"
      << "    ssl_certificate_key " << ec_->key << "; }\n}\n";
  // -p sets the prefix to the temporary directory and -e sends startup errors to its log.
  Process nginx({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e", (dir / "error.log").string()});
  // nginx prints nothing when it is ready: wait until both ports take connections.
  bool up = false;
  // Up to 200 tries 50 ms apart, about ten seconds, before giving up.
  for (int i = 0; i < 200 && !up; ++i) {
    up = testsupport::Listening(both) && testsupport::Listening(tls12);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << nginx.Err();
  struct Case {
    int port;
    std::set<std::string> tls12, tls13;
  };
  // Expected sets follow the configuration: ECDHE-RSA-AES256-GCM-SHA384 becomes
  // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384 and AES128-GCM-SHA256 becomes
  // TLS_RSA_WITH_AES_128_GCM_SHA256; the TLS 1.3 suite comes from ssl_conf_command.
  const Case cases[] = {
      {both,
       {"TLS_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
        "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
       {"TLS_CHACHA20_POLY1305_SHA256"}},
      {tls12, {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}, {}},
  };
  for (const auto& c : cases) {
    std::string target = "127.0.0.1:" + std::to_string(c.port);
    auto r = ciphers(target);
    EXPECT_EQ(r.o.status, 0) << r.o.err;
    EXPECT_EQ(join(r.lines), join(expectedLines(target, r.aes, c.tls12, c.tls13))) << r.o.out;
    EXPECT_EQ(withoutNoOpenSSL(r.found()), sslscan(c.port)) << target;
  }
  // Reached only if no ASSERT above ended the test early.
  nginx.Signal(SIGTERM);
  nginx.Wait(std::chrono::seconds(10));
  fs::remove_all(dir);
}

// gnutls-serv limited to one group, or greeting a name it does not serve
// with a warning (unrecognized_name) before each ServerHello. The scanner
// compared with above lists no suite after such a warning, so the suites
// the priority string allows are the reference.
TEST_F(CiphersE2E, GnuTLSServersListExactlyTheirSuites) {
  ASSERT_TRUE(rsa_->ok);
  // NONE clears everything and each "+" entry enables one item; each case appends one group entry
  // to it.
  const std::string priority =
      "NONE:+VERS-TLS1.3:+VERS-TLS1.2:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CBC:+AEAD:+SHA1:+ECDHE-RSA:+RSA:"
      "+SIGN-ALL:+COMP-NULL:+CTYPE-X509";
  // With only a finite-field group, no ECDHE suite is agreed, so TLS 1.2 falls back to these two
  // RSA key-exchange suites.
  const std::set<std::string> rsaKx = {"TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_GCM_SHA384"};
  // The TLS 1.2 suites the priority string allows with an elliptic-curve group available.
  const std::set<std::string> all12 = {"TLS_RSA_WITH_AES_128_CBC_SHA", "TLS_RSA_WITH_AES_256_GCM_SHA384",
                                       "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                       "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"};
  const std::set<std::string> all13 = {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};
  struct Case {
    const char* name;
    std::string groups;
    std::vector<std::string> options;
    std::set<std::string> tls12, tls13;
  };
  const Case cases[] = {
      {"X448 only", "+GROUP-X448", {}, all12, all13},
      {"ffdhe3072 only", "+GROUP-FFDHE3072", {}, rsaKx, all13},
      {"ffdhe8192 only", "+GROUP-FFDHE8192", {}, rsaKx, all13},
      {"secp521r1 only", "+GROUP-SECP521R1", {}, all12, all13},
      {"a warning first", "+GROUP-ALL", {"--sni-hostname=other.example"}, all12, all13},
  };
  for (const auto& c : cases) {
    // The group is appended, e.g. "...:+CTYPE-X509:+GROUP-X448".
    testsupport::GnuTLSServer server(*rsa_, priority + ":" + c.groups, c.options);
    ASSERT_TRUE(server.ready) << c.name << " (is gnutls-serv installed?) " << server.process->Err();
    // By name, so that the name goes out by SNI.
    std::string target = "localhost:" + std::to_string(server.port);
    auto r = ciphers(target);
    EXPECT_EQ(r.o.status, 0) << c.name << r.o.err;
    // Compared only with the expected lines; the comment above the test gives why sslscan is not
    // used.
    EXPECT_EQ(join(r.lines), join(expectedLines(target, r.aes, c.tls12, c.tls13))) << c.name << "\n" << r.o.out;
  }
}

// RC4 and 3DES, which no local server can offer, from a scripted peer.
TEST_F(CiphersE2E, SuitesNoLocalServerOffers) {
  // Pairs of protocol version (0x0303 for TLS 1.2, 0x0304 for TLS 1.3) and suite id; the expected
  // lines below list exactly these suites as supported.
  testsupport::HelloPeer peer(testsupport::Selecting({{0x0303, 0x0005},
                                                      {0x0303, 0x000a},
                                                      {0x0303, 0xc007},
                                                      {0x0303, 0xc011},
                                                      {0x0303, 0xc012},
                                                      {0x0304, 0x1303}}));
  // By name: resolved, and sent by SNI.
  std::string target = "localhost:" + std::to_string(peer.port());
  auto r = ciphers(target);
  EXPECT_EQ(r.o.status, 0) << r.o.err;
  EXPECT_EQ(join(r.lines),
            join(expectedLines(target, r.aes,
                               {"TLS_RSA_WITH_RC4_128_SHA", "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
                                "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
                                "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
                               {"TLS_CHACHA20_POLY1305_SHA256"})))
      << r.o.out << r.o.err;
  // One offer per probe: kSuites has 25 entries, so 25 hellos each naming localhost.
  auto offers = peer.offers();
  EXPECT_EQ(offers.size(), kSuites.size());
  for (const auto& o : offers) EXPECT_EQ(o.serverName, "localhost");
}

// Peers that never select: one that closes after reading, one that stays
// silent for the first hello (a handshake read the timeout ends) and closes
// after reading the others.
TEST_F(CiphersE2E, PeersThatNeverSelect) {
  struct Case {
    const char* name;
    int silentFirst;  // hellos left unanswered before the peer starts closing
  };
  // Each case gets a fresh peer and a fresh counter.
  for (const Case c : {Case{"closes after reading", 0}, Case{"silent first", 1}}) {
    // Shared by reference with the callback, which decrements it once per hello.
    int silent = c.silentFirst;
    testsupport::HelloPeer peer([&silent](const testsupport::Offer&) {
      // Post-decrement: with silentFirst 1 the first hello sees 1 and gets no answer, every later
      // one sees 0 or less and gets the closing reply; with 0 every hello is closed.
      return silent-- > 0 ? testsupport::Reply{} : testsupport::Reply{{}, 0, true};
    });
    std::string target = "127.0.0.1:" + std::to_string(peer.port());
    auto start = std::chrono::steady_clock::now();
    // A 60-second limit: the client's own handshake timeouts must end the run well before it.
    auto r = ciphers(target, std::chrono::seconds(60));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.o.status, 0) << c.name << r.o.err;
    EXPECT_FALSE(r.o.timedOut) << c.name;
    // Empty sets give just the hardware line and one "doesn't support" line for each version.
    EXPECT_EQ(join(r.lines), join(expectedLines(target, r.aes, {}, {}))) << c.name << "\n" << r.o.out;
    auto offers = peer.offers();
    // Every suite is still probed even though no hello is ever answered with a selection.
    EXPECT_EQ(offers.size(), kSuites.size()) << c.name;
    for (const auto& o : offers) EXPECT_EQ(o.serverName, "") << "no SNI for an address";
    if (c.silentFirst) {
      EXPECT_GE(took, std::chrono::seconds(3)) << "the unanswered hello waits out its timeout";
    }
  }
}

TEST_F(CiphersE2E, RefusedConnectEndsTheRun) {
  // A free port with no listener, so the connect is refused.
  int closed = testsupport::FreePort();
  std::string target = "127.0.0.1:" + std::to_string(closed);
  auto r = ciphers(target, std::chrono::seconds(60));
  EXPECT_FALSE(r.o.timedOut);
  std::string all = r.o.out + r.o.err;
  // The refusal may appear on either stream, so both are searched.
  EXPECT_THAT(all, HasSubstr("dial tcp " + target + ": connect: Connection refused")) << all;
  // Only the hardware line: the probe ended at its first connect.
  EXPECT_EQ(r.lines.size(), 1u) << r.o.out;
}

TEST_F(CiphersE2E, BadTargetsFailInit) {
  struct Case {
    std::string target;
    std::string error;
  };
  // Each malformed target and a fragment of the error it must produce.
  const Case cases[] = {
      {"a b", "leftover"},
      {"::1:abc", "invalid port \":abc\" after host"},
      {"127.0.0.1:23101x", "invalid port \":23101x\" after host"},
      {"127.0.0.1:notaport", "invalid port \":notaport\" after host"},
      {"::1", "invalid host \"::1\": an IPv6 address goes in brackets, as in \"[::1]:443\""},
      {"[::1", "mismatch"},
  };
  for (const auto& c : cases) {
    auto r = ciphers(c.target, std::chrono::seconds(60));
    EXPECT_FALSE(r.o.timedOut) << c.target;
    std::string all = r.o.out + r.o.err;
    EXPECT_THAT(all, HasSubstr(c.error)) << c.target << "\n" << all;
    // Not even the hardware line: the target is rejected before any output, unlike a refused
    // connect which prints that line first.
    EXPECT_TRUE(r.lines.empty()) << c.target << "\n" << r.o.out;  // nothing probed
  }
}

}  // namespace
