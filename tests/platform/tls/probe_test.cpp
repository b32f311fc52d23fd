/*
 * Tests ProbeSuite, which connects to a host and port, sends a hello offering one version and one
 * cipher suite, and reports as a Result<bool> whether the peer selected it, or an error when there
 * was no one to ask. Each test drives the coroutine through the local probe helper, which spawns
 * it on a fresh io_context and runs that context on the test's own thread for a bounded time, so a
 * probe that never ends fails the test instead of hanging it. Cases run against real OpenSSL
 * servers, against HelloPeer servers that send back scripted bytes, against closed or malformed
 * ports, and against a listener whose accept queue is full.
 */
#include "platform/tls/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/tls/hello.hpp"
#include "support/process.hpp"
#include "support/tls_peers.hpp"

using namespace platform;
using namespace platform::tls;
using namespace std::chrono_literals;
using testsupport::HelloPeer;
using testsupport::Bytes;
using testsupport::Certificate;
using testsupport::OpenSSLServer;
using testsupport::Reply;

namespace {

// Runs one probe on an io_context of the test's thread, bounded.
Result<bool> probe(const std::string& host, int port, uint16_t version, uint16_t suite, Duration timeout,
                   Context ctx = Context::Background()) {
  // A fresh io_context per call keeps probes apart; nothing else is queued on it, so run_for
  // returns once the coroutine finishes or the 60 s bound passes.
  boost::asio::io_context io;
  std::optional<Result<bool>> out;
  boost::asio::co_spawn(io, ProbeSuite(ctx, host, std::to_string(port), version, suite, timeout),
                        [&](std::exception_ptr e, Result<bool> r) {
                          // An exception from the coroutine becomes a failed Result instead of
                          // escaping the completion handler, and out is set either way, which
                          // marks that the probe ended.
                          out = e ? Result<bool>(Fail("the probe threw")) : std::move(r);
                        });
  io.run_for(60s);
  // out stays empty only when run_for reached its bound before the completion handler ran.
  if (!out) return Fail("the probe did not end");
  return *out;
}

// a is taken by value so a reply made of two records can be built in one expression.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Flattens a result to one string so a single EXPECT_EQ checks both outcome and error: "selected",
// "not selected", or the error's own message.
std::string text(const Result<bool>& r) { return r ? (*r ? "selected" : "not selected") : r.error().message(); }

TEST(ProbeSuite, AgainstOpenSSL) {
  Certificate rsa("rsa"), ec("ec");
  OpenSSLServer tls12(rsa, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA"});
  OpenSSLServer tls13(rsa, {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"});
  // Only P-256 for key exchange: our X25519 share gets a HelloRetryRequest.
  OpenSSLServer retry(ec, {"-tls1_3", "-groups", "P-256"});
  // One group each that no usual client leads with: ECDHE and TLS 1.3 need
  // it offered (TLS 1.3 by a HelloRetryRequest again); RSA key exchange does not.
  OpenSSLServer x448(rsa, {"-groups", "X448"});
  OpenSSLServer ffdhe(rsa, {"-groups", "ffdhe3072"});
  // Each server's ready flag must hold; the cases below mean nothing if any server failed to
  // start.
  ASSERT_TRUE(tls12.ready && tls13.ready && retry.ready && x448.ready && ffdhe.ready);
  struct Case {
    const OpenSSLServer& server;
    uint16_t version, suite;
    bool want;
  };
  // Each case pairs a server with the version and suite offered and whether that server is
  // expected to pick it; for example the TLS 1.2-only server must refuse every TLS 1.3 offer and
  // the TLS 1.3-only server every TLS 1.2 one.
  const Case cases[] = {
      {tls12, kVersionTLS12, 0xc02f, true},  {tls12, kVersionTLS12, 0x0035, true},
      {tls12, kVersionTLS12, 0xc030, false}, {tls12, kVersionTLS12, 0x0005, false},  // RC4: never in this OpenSSL
      {tls12, kVersionTLS13, 0x1301, false}, {tls13, kVersionTLS13, 0x1303, true},
      {tls13, kVersionTLS13, 0x1301, false}, {tls13, kVersionTLS12, 0xc02f, false},
      {retry, kVersionTLS13, 0x1301, true},  {retry, kVersionTLS12, 0xc02b, false},
      {x448, kVersionTLS12, 0xc02f, true},   {x448, kVersionTLS13, 0x1302, true},
      {x448, kVersionTLS12, 0xc02b, false},  // an ECDSA suite, an RSA certificate
      {ffdhe, kVersionTLS13, 0x1301, true},  {ffdhe, kVersionTLS13, 0x1303, true},
      {ffdhe, kVersionTLS12, 0x009c, true},  {ffdhe, kVersionTLS12, 0xc02f, false},  // no curve for ECDHE
  };
  for (const auto& c : cases) {
    // A refusal has to come back as false, not as an error, so ASSERT_TRUE stops at the first case
    // where the probe itself failed.
    auto r = probe("127.0.0.1", c.server.port, c.version, c.suite, 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << std::hex << c.version << " " << c.suite;
  }
}

// Peers that answer anything but a selection, and the ways a selection may arrive.
TEST(ProbeSuite, WhatThePeerAnswers) {
  // One ServerHello record selecting exactly the TLS 1.2 suite the probe offers below; the cases
  // split, delay, prefix or cut it to check that the probe reassembles records and reads past a
  // leading alert.
  const Bytes hello12 = testsupport::ServerHelloRecord(kVersionTLS12, 0xc02f);
  struct Case {
    const char* name;
    Reply reply;
    bool want;
  };
  // As the case names show, a second Reply value of 1 writes a byte at a time and a true third
  // value closes the connection after the bytes.
  const Case cases[] = {
      {"a selection", {hello12}, true},
      {"a selection, a byte at a time", {hello12, 1}, true},
      {"a selection, then close", {hello12, 0, true}, true},
      {"a warning, then a selection", {concat(testsupport::AlertRecord(112, 1), hello12)}, true},
      {"a warning, then a selection, a byte at a time", {concat(testsupport::AlertRecord(112, 1), hello12), 1}, true},
      {"a warning, then close", {testsupport::AlertRecord(112, 1), 0, true}, false},
      {"another suite", {testsupport::ServerHelloRecord(kVersionTLS12, 0xc030)}, false},
      {"TLS 1.3 instead", {testsupport::ServerHelloRecord(kVersionTLS13, 0xc02f)}, false},
      {"an alert", {testsupport::AlertRecord(40)}, false},
      {"an HTTP answer", {Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '0', ' ', '4', '0', '0', '\r', '\n'}}, false},
      {"half a selection, then close", {Bytes(hello12.begin(), hello12.begin() + 20), 0, true}, false},
      {"close after reading", {{}, 0, true}, false},
  };
  for (const auto& c : cases) {
    // Every case gets a new peer whose handler ignores the Offer and returns the case's reply.
    HelloPeer peer([&](const testsupport::Offer&) { return c.reply; });
    auto r = probe("127.0.0.1", peer.port(), kVersionTLS12, 0xc02f, 5s);
    // Comparing through text also fails on an error, showing its message, since text then yields
    // neither expected string.
    EXPECT_EQ(text(r), c.want ? "selected" : "not selected") << c.name;
  }
}

TEST(ProbeSuite, SilentPeerIsNotSelectedOnceTheTimeoutPasses) {
  // An empty Reply means the peer sends nothing, so only the probe's own timeout can end it.
  HelloPeer peer([](const testsupport::Offer&) { return Reply{}; });
  auto start = std::chrono::steady_clock::now();
  auto r = probe("127.0.0.1", peer.port(), kVersionTLS13, 0x1301, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text(r), "not selected");
  // Silence past the timeout counts as not selected rather than as an error; the 20 s upper bound
  // is loose for slow machines but still catches a probe that waits for the helper's 60 s limit.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 20s);
}

TEST(ProbeSuite, CancelEndsTheWaitAtOnce) {
  HelloPeer peer([](const testsupport::Offer&) { return Reply{}; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // cancel is called from another thread 200 ms in, while the probe is blocked on this one and far
  // from its 60 s timeout.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = probe("127.0.0.1", peer.port(), kVersionTLS12, 0xc02f, 60s, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  // Cancellation yields the Canceled error, not false, and took below 30 s shows the wait ended
  // well before the timeout.
  EXPECT_EQ(text(r), Canceled().message());
  EXPECT_LT(took, 30s);
  // An ended context asks nothing.
  EXPECT_EQ(text(probe("127.0.0.1", peer.port(), kVersionTLS12, 0xc02f, 1s, ctx)), Canceled().message());
}

TEST(ProbeSuite, NothingToAskIsAnError) {
  // The cases expect connects to this port to be refused.
  int closed = testsupport::FreePort();
  struct Case {
    std::string host, port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", std::to_string(closed), "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: Connection refused"},
      {"::1", std::to_string(closed), "dial tcp [::1]:" + std::to_string(closed) + ": connect: Connection refused"},
      {"127.0.0.1", "https", "dial tcp: address https: invalid port"},
      {"127.0.0.1", "65536", "dial tcp: address 65536: invalid port"},
      {"127.0.0.1", "", "dial tcp: address : invalid port"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    std::optional<Result<bool>> out;
    // Spawned directly rather than through probe because the port is a string here, so
    // non-numeric, out-of-range and empty ports reach ProbeSuite as written.
    boost::asio::co_spawn(io, ProbeSuite(Context::Background(), c.host, c.port, kVersionTLS12, 0xc02f, 3s),
                          [&](std::exception_ptr, Result<bool> r) { out = std::move(r); });
    io.run_for(30s);
    // The exception_ptr is ignored here; out is set whenever the handler ran at all.
    ASSERT_TRUE(out) << c.host << " " << c.port;
    EXPECT_EQ(text(*out), c.want);
  }
}

// A listener whose accept queue is full drops new connection attempts: the
// connect is bounded by the timeout like any unanswered one.
TEST(ProbeSuite, ConnectTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 gives the smallest accept queue the kernel allows, and since nothing calls
  // accept it stays full once filled.
  ASSERT_EQ(::listen(fd, 0), 0);
  // Binding to port 0 lets the kernel choose; getsockname reads the chosen port back into a for
  // the fillers and the probe.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Fill the queue (never accepted).
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking so each connect returns at once whether or not the listener queued it; the test
    // counts on three filling the queue.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  // Gives the fillers' handshakes time to settle before the probe connects.
  std::this_thread::sleep_for(100ms);
  int port = ntohs(a.sin_port);
  auto r = probe("127.0.0.1", port, kVersionTLS12, 0xc02f, 500ms);
  // Fillers stay open until after the probe so the queue is full for its whole connect attempt.
  for (int c : fillers) ::close(c);
  ::close(fd);
  EXPECT_EQ(text(r), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
}

}  // namespace
