/*
 * Tests the cipher probe job: version names, how Init splits a target into host and port, the
 * job's descriptions, the AES hardware flag, LogCipher's output, and the probes run against a
 * scripted HelloPeer. The probe tests check both what was found and, through the peer's recorded
 * offers, the order and shape of each ClientHello. Tasks run through a local helper bounded at 60
 * seconds, and logging goes to a captured JSON writer so records can be searched as text.
 */
#include "vornax/ciphers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/context/queue.hpp"
#include "support/process.hpp"
#include "support/tls_peers.hpp"
#include "vornax/metrics.hpp"

namespace vornax {
namespace {

using namespace std::chrono_literals;

TEST(TLSVersionNames, KnownAndUnknownVersions) {
  struct Case {
    uint16_t version;
    std::string shortName;
    std::string friendlyName;
  };
  // Versions outside the table come out as four lowercase hex digits in both forms.
  const Case cases[] = {
      {0x0300, "SSL30", "SSL 3.0"}, {0x0301, "TLS10", "TLS 1.0"}, {0x0302, "TLS11", "TLS 1.1"},
      {0x0303, "TLS12", "TLS 1.2"}, {0x0304, "TLS13", "TLS 1.3"},
      {0x0305, "0305", "0305"},     {0x0200, "0200", "0200"},     {0x0000, "0000", "0000"},
      {0x7f1c, "7f1c", "7f1c"},     {0xfeff, "feff", "feff"},  // draft TLS 1.3, DTLS 1.0: not in the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TLSVersionName(c.version), c.shortName) << c.version;
    EXPECT_EQ(TLSVersionFriendlyName(c.version), c.friendlyName) << c.version;
  }
  // The table holds exactly the five known versions above.
  EXPECT_EQ(tlsversionMap.size(), 5u);
}

// Runs a task on an io_context of the test's thread, bounded.
template <class T>
T run(platform::Task<T> task) {
  // Run on the test's own thread; if the task does not end within 60 seconds, out stays empty, the
  // test fails and a default T comes back.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
    EXPECT_FALSE(e) << "the task threw";
    out = std::move(r);
  });
  io.run_for(60s);
  EXPECT_TRUE(out) << "the task did not end";
  return out ? std::move(*out) : T{};
}

// A logger whose records (JSON lines) are collected.
struct Captured {
  // Declared before out, which writes into *text, so member order matters here.
  std::shared_ptr<platform::StringWriter> text = std::make_shared<platform::StringWriter>();
  std::shared_ptr<platform::PlainLevelWriter> out = std::make_shared<platform::PlainLevelWriter>(*text);
  // Trace level, so debug records such as the delay's are kept.
  platform::Logger logger{{out}, platform::Level::kTrace};
};

TEST(JobCiphers, TargetsAsInitTakesThemApart) {
  struct Case {
    std::string target;
    std::string host, port;  // when it succeeds
    std::string err;         // the error's text, when it fails
  };
  const Case cases[] = {
      {"example.com", "example.com", "443", ""},
      {"example.com:8443", "example.com", "8443", ""},
      {"127.0.0.1:8443", "127.0.0.1", "8443", ""},
      {"[::1]:8443", "::1", "8443", ""},
      {"[::1]", "::1", "443", ""},
      {"h:", "h", "443", ""},
      {"https://h:1/x?y", "h", "1", ""},
      {"http://h", "h", "443", ""},  // the scheme plays no part
      {"//h:9", "h", "9", ""},
      {"::1:8443", "::1", "8443", ""},  // an IPv6 address without brackets: the last part is the port
      {":::8443", "::", "8443", ""},
      {"::1:abc", "", "", "invalid port \":abc\" after host"},
      {"h:8443/x", "h", "8443", ""},
      {"https://h:/x", "h", "443", ""},
      // A port that is not a number is refused, not cut at its last digit or dropped.
      {"127.0.0.1:23101x", "", "", "invalid port \":23101x\" after host"},
      {"127.0.0.1:notaport", "", "", "invalid port \":notaport\" after host"},
      {"h:+80", "", "", "invalid port \":+80\" after host"},
      {"h:80x/y?z", "", "", "invalid port \":80x\" after host"},
      {"https://h:80x/", "", "", "invalid port \":80x\" after host"},
      {"//h:9x", "", "", "invalid port \":9x\" after host"},
      {"[::1]:44x3", "", "", "invalid port \":44x3\" after host"},
      {"[::1]x", "", "", "invalid port \"x\" after host"},
      // A bare IPv6 address whose last part cannot be a port: the form it wants.
      {"::1", "", "", "invalid host \"::1\": an IPv6 address goes in brackets, as in \"[::1]:443\""},
      {"2001:db8::1", "", "",
       "invalid host \"2001:db8::1\": an IPv6 address goes in brackets, as in \"[2001:db8::1]:443\""},
      {"a:b:1", "", "", "invalid host \"a:b:1\": an IPv6 address goes in brackets, as in \"[::1]:443\""},
      {"a b", "", "", "leftover"},
      {"[::1", "", "", "mismatch"},
      {"", "", "", "missing host in target \"\""},
  };
  // A fresh Metrics and job per case, so no state leaks between targets.
  for (const auto& c : cases) {
    vornax::Metrics record;
    JobCiphers job;
    job.Target = c.target;
    Error err = job.Init(&record);
    EXPECT_EQ(err.message(), c.err) << c.target;
    // A failed Init leaves host and port unchecked.
    if (err) continue;
    EXPECT_EQ(job.host, c.host) << c.target;
    EXPECT_EQ(job.port, c.port) << c.target;
    // An unset Timeout becomes 3 seconds; the job keeps a pointer to the metrics it was given.
    EXPECT_EQ(job.Timeout, 3 * platform::kSecond) << c.target;
    EXPECT_EQ(job.wm, &record);
  }
  JobCiphers keeps;
  keeps.Target = "h";
  keeps.Timeout = 5 * platform::kSecond;
  vornax::Metrics record;
  ASSERT_FALSE(keeps.Init(&record));
  // A Timeout set before Init is kept.
  EXPECT_EQ(keeps.Timeout, 5 * platform::kSecond);
}

TEST(JobCiphers, Descriptions) {
  auto job = std::make_shared<JobCiphers>();
  job->Target = "[::1]:8443";
  job->Delay = 2;
  // Before Init the host and port are empty and the timeout shows 0s.
  EXPECT_EQ(job->GoString(), "ciphers {Target: [::1]:8443 (;), delay: 2, timeout:0s}");
  vornax::Metrics record;
  ASSERT_FALSE(job->Init(&record));
  EXPECT_EQ(job->GoString(), "ciphers {Target: [::1]:8443 (::1;8443), delay: 2, timeout:3s}");
  EXPECT_EQ(job->PrintString(false), "ciphers [::1]:8443 (::1:8443)");
  EXPECT_EQ(job->PrintString(true), "ciphers [::1]:8443 (::1:8443)");
  EXPECT_EQ(job->GetTarget(), "ciphers [::1]:8443");
  EXPECT_FALSE(job->IsInfinite());
  auto jobs = job->Expand({}, 3);
  ASSERT_EQ(jobs.size(), 1u);
  // Expand gives back the job itself once, whatever the count asked for.
  EXPECT_EQ(jobs[0].get(), job.get());
}

TEST(JobCiphers, HardwareFlagAgreesWithTheProcessor) {
  EXPECT_EQ(vornax::ciphersToTest, vornax::HasAESGCMHardwareSupport ? vornax::realDefaultCipherSuitesTLS13
                                                                     : vornax::realDefaultCipherSuitesTLS13NoAES);
#if defined(__x86_64__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // Stops at the first line starting with "flags"; when there is none, the failed getline leaves
  // line empty.
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  if (line.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  // A trailing space lets the last flag match as " flag " like the others.
  line += ' ';
  bool aes = line.find(" aes ") != std::string::npos, pclmul = line.find(" pclmulqdq ") != std::string::npos;
  EXPECT_EQ(vornax::HasAESGCMHardwareSupport, aes && pclmul) << line;
#endif
}

TEST(LogCipher, LinesAndRecords) {
  struct Case {
    std::string host;
    std::vector<uint16_t> suites;
    std::string version;
    std::string want;
  };
  // An IPv6 host is bracketed, an unnamed suite prints as 0x and four uppercase hex digits, and an
  // empty list gives a single "doesn't support" line.
  const Case cases[] = {
      {"127.0.0.1", {0x0005, 0xc02f}, "TLS 1.2",
       "127.0.0.1:8443 supports TLS 1.2 TLS_RSA_WITH_RC4_128_SHA\n"
       "127.0.0.1:8443 supports TLS 1.2 TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n"},
      {"::1", {0x1303}, "TLS 1.3", "[::1]:8443 supports TLS 1.3 TLS_CHACHA20_POLY1305_SHA256\n"},
      {"h", {0x00ff}, "TLS 1.2", "h:8443 supports TLS 1.2 0x00FF\n"},
      {"h", {}, "TLS 1.3", "h:8443 doesn't support TLS 1.3\n"},
  };
  for (const auto& c : cases) {
    Captured log;
    platform::StringWriter out;
    vornax::LogCipher(c.host, "8443", c.version, c.suites, log.logger, out);
    EXPECT_EQ(out.str(), c.want);
    // The same text in one info record per line.
    std::string records = log.text->str();
    std::istringstream lines(c.want);
    long n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      EXPECT_NE(records.find("{\"level\":\"info\",\"time\":"), std::string::npos) << records;
      EXPECT_NE(records.find("\"message\":\"" + line + "\"}"), std::string::npos) << records;
    }
    // Each record ends in a newline, so the newline count must equal the number of printed lines.
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), n) << records;
  }
}

TEST(SupportedCiphers, EverySuiteOnceInTableOrder) {
  // Accepted in an order of their own, RC4 and 3DES among them.
  testsupport::HelloPeer peer(testsupport::Selecting({{0x0304, 0x1302},
                                                      {0x0303, 0xcca9},
                                                      {0x0303, 0x000a},
                                                      {0x0303, 0xc02f},
                                                      {0x0303, 0x0005},
                                                      {0x0304, 0x1303}}));
  std::string port = std::to_string(peer.port());
  auto tls12 = run(vornax::supportedTLS12Ciphers(platform::Context::Background(), "127.0.0.1", port, 5s));
  ASSERT_TRUE(tls12) << tls12.error().message();
  // The result follows the probe's order, not the order of the accepted list.
  EXPECT_EQ(*tls12, (std::vector<uint16_t>{0x0005, 0x000a, 0xc02f, 0xcca9}));
  auto tls13 = run(vornax::supportedTLS13Ciphers(platform::Context::Background(), "127.0.0.1", port, 5s));
  ASSERT_TRUE(tls13) << tls13.error().message();
  std::vector<uint16_t> want13;
  // Every suite of ciphersToTest except 0x1301, in ciphersToTest's order.
  for (uint16_t s : vornax::ciphersToTest) {
    if (s != 0x1301) want13.push_back(s);
  }
  EXPECT_EQ(*tls13, want13);

  std::vector<testsupport::Offer> offers = peer.offers();
  // One connection per suite probed: all TLS 1.2 suites first, then each TLS 1.3 suite.
  ASSERT_EQ(offers.size(), vornax::tls12CiphersToTest.size() + vornax::ciphersToTest.size());
  for (size_t i = 0; i < offers.size(); ++i) {
    bool first = i < vornax::tls12CiphersToTest.size();
    // Offer i must carry exactly the one suite probed at step i, with version 0x0303 for the TLS
    // 1.2 part and 0x0304 for the rest.
    uint16_t want = first ? vornax::tls12CiphersToTest[i] : vornax::ciphersToTest[i - vornax::tls12CiphersToTest.size()];
    EXPECT_EQ(offers[i].suite, want) << i;
    EXPECT_EQ(offers[i].version, first ? 0x0303 : 0x0304) << i;
  }
}

TEST(SupportedCiphers, AFailedConnectEndsTheProbe) {
  int closed = testsupport::FreePort();
  // FreePort gives a port nothing listens on, so the first dial is refused and the probe ends with
  // that error.
  auto r = run(vornax::supportedTLS12Ciphers(platform::Context::Background(), "127.0.0.1", std::to_string(closed), 1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused");
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  // With a context canceled before the call, the TLS 1.3 probe ends with Canceled rather than a
  // dial error.
  auto ended = run(vornax::supportedTLS13Ciphers(ctx, "127.0.0.1", std::to_string(closed), 1s));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), platform::Canceled());
}

TEST(JobCiphers, RunPrintsWhatItFoundAndReports) {
  testsupport::HelloPeer peer(testsupport::Selecting({{0x0303, 0xc030}, {0x0303, 0x009c}, {0x0304, 0x1301}}));
  auto record = std::make_shared<vornax::Metrics>();
  Captured log;
  record->Logger = log.logger;
  // Room for four results; Run is expected to push exactly one.
  record->ResultChan = std::make_shared<vornax::ResultQueue>(4);
  auto job = std::make_shared<JobCiphers>();
  job->Target = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_FALSE(job->Init(record.get()));
  testing::internal::CaptureStdout();
  Error err = run(job->Run(platform::Context::Background()));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err) << err.message();
  std::string target = "127.0.0.1:" + std::to_string(peer.port());
  // The hardware line comes first, then TLS 1.2 findings in probe order, so 0x009c prints before
  // 0xc030 although the accepted list names 0xc030 first.
  EXPECT_EQ(out, fmt::format("this client has AES hardware support: {}\n", vornax::HasAESGCMHardwareSupport) +
                     target + " supports TLS 1.2 TLS_RSA_WITH_AES_128_GCM_SHA256\n" + target +
                     " supports TLS 1.2 TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384\n" + target +
                     " supports TLS 1.3 TLS_AES_128_GCM_SHA256\n");
  auto pushed = record->ResultChan->TryPop();
  ASSERT_TRUE(pushed);
  // The queued entry is a weak reference back to this same Metrics.
  EXPECT_EQ(pushed->lock(), record);
  // The probe counts no bytes read or written.
  EXPECT_EQ(record->TotalRead + record->TotalWrite, 0);
}

TEST(JobCiphers, DelayEndsWithTheContext) {
  auto record = std::make_shared<vornax::Metrics>();
  Captured log;
  record->Logger = log.logger;
  JobCiphers job;
  job.Target = "127.0.0.1:1";
  // One hour, far above the test's 30-second bound, so only the cancellation can end the wait.
  job.Delay = 3600;
  ASSERT_FALSE(job.Init(record.get()));
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Error err = run(job.Run(ctx));
  canceller.join();
  // Cancelled 100 ms in, the wait ends with Canceled before any connection to port 1.
  EXPECT_EQ(err, platform::Canceled());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  std::string records = log.text->str();
  EXPECT_NE(records.find("\"level\":\"debug\",\"delay\":3600,"), std::string::npos) << records;
  EXPECT_NE(records.find("\"message\":\"waiting\""), std::string::npos) << records;
  // No "waking up" record, so the delay ended by cancellation and not by running out.
  EXPECT_EQ(records.find("waking up"), std::string::npos) << records;
}

}  // namespace
}  // namespace vornax
