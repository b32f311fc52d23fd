/*
 * Dials TCP on loopback through DialTCP and checks both the result and the order of the DNS and
 * connect hooks it fires. Each dial runs on its own io_context until the coroutine finishes. Its
 * hooks write into a Dialed record by reference, so that record must outlive the run. The fixture
 * keeps a listener whose connections the kernel queues but which are never accepted, and that is
 * enough for a connect to succeed.
 */
#include "platform/inet/dial.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/process.hpp"

using namespace platform;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

// A dial on an io_context of the test's thread: the error's text, or the
// peer of the connected socket; and the hooks' events in order.
struct Dialed {
  std::string outcome;
  std::vector<std::string> events;
};

Task<std::string> connectedPeer(std::string host, uint16_t port, DialOptions opt, const DialHooks* hooks) {
  auto r = co_await DialTCP(host, port, Context::Background(), opt, hooks);
  // An error becomes its message text, so the cases compare failures as plain strings.
  co_return r ? EndpointText(r->remote_endpoint()) : r.error().message();
}

Dialed dial(const std::string& host, uint16_t port, DialOptions opt) {
  Dialed d;
  DialHooks hooks;
  hooks.DNSStart = [&](const std::string& h) { d.events.push_back("dns " + h); };
  hooks.DNSDone = [&](const std::vector<std::string>& addrs, const Error& err) {
    d.events.push_back("dns done " + std::to_string(addrs.size()) + " " + err.text());
  };
  hooks.ConnectStart = [&](const std::string& net, const std::string& addr) {
    d.events.push_back("connect " + net + " " + addr);
  };
  hooks.ConnectDone = [&](const std::string&, const std::string& addr, const Error& err) {
    d.events.push_back("done " + addr + " " + err.text());
  };
  boost::asio::io_context io;
  // The completion handler ignores the exception pointer, so a thrown exception leaves outcome as
  // an empty string and the case fails on comparison.
  boost::asio::co_spawn(io, connectedPeer(host, port, opt, &hooks),
                        [&](std::exception_ptr, std::string outcome) { d.outcome = std::move(outcome); });
  // Returns once the coroutine is done and the context runs out of work; the 30 s cap only bounds
  // a dial that hangs.
  io.run_for(30s);
  return d;
}

class DialTCPTest : public testing::Test {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    // Port 0 lets the kernel pick a free port, which is read back below.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};  // connections queue up, never accepted
  uint16_t port_ = 0;
};

TEST_F(DialTCPTest, OutcomesAndTheirEvents) {
  // A port nobody listens on, so connecting to it is refused.
  auto closed = static_cast<uint16_t>(testsupport::FreePort());
  std::string p = std::to_string(port_), c = std::to_string(closed);
  DialOptions onlyV4;
  // Control runs for each attempted network before the connect. An error from it ends that
  // attempt, and the tcp6 case shows its text in both the outcome and ConnectDone.
  onlyV4.Control = [](const std::string& network, const std::string&) {
    return network == "tcp6" ? Error("no IPv6 here") : Error();
  };
  DialOptions fromV6;
  fromV6.LocalAddr = IPAddress::Parse("::1");
  DialOptions fromV4;
  fromV4.LocalAddr = IPAddress::Parse("127.0.0.1");
  struct Case {
    std::string host;
    uint16_t port;
    DialOptions opt;
    std::string outcome;
    std::vector<std::string> events;
  };
  // Literal hosts fire no DNS hooks. A family mismatch with LocalAddr fails before any connect
  // hook fires, hence the empty event lists.
  const Case cases[] = {
      {"127.0.0.1", port_, {}, "127.0.0.1:" + p, {"connect tcp4 127.0.0.1:" + p, "done 127.0.0.1:" + p + " <nil>"}},
      {"127.0.0.1", closed, {}, "dial tcp 127.0.0.1:" + c + ": connect: Connection refused",
       {"connect tcp4 127.0.0.1:" + c, "done 127.0.0.1:" + c + " dial tcp 127.0.0.1:" + c + ": connect: Connection refused"}},
      {"127.0.0.1", port_, onlyV4, "127.0.0.1:" + p, {"connect tcp4 127.0.0.1:" + p, "done 127.0.0.1:" + p + " <nil>"}},
      {"::1", port_, onlyV4, "dial tcp [::1]:" + p + ": no IPv6 here",
       {"connect tcp6 [::1]:" + p, "done [::1]:" + p + " dial tcp [::1]:" + p + ": no IPv6 here"}},
      // The local address decides the family: the error names it.
      {"127.0.0.1", port_, fromV6,
       "dial tcp 127.0.0.1: no suitable address found: the local address ::1 is IPv6 and the server's addresses are "
       "IPv4",
       {}},
      {"::1", port_, fromV4,
       "dial tcp ::1: no suitable address found: the local address 127.0.0.1 is IPv4 and the server's addresses are "
       "IPv6",
       {}},
  };
  for (const auto& c : cases) {
    auto d = dial(c.host, c.port, c.opt);
    EXPECT_EQ(d.outcome, c.outcome) << c.host;
    EXPECT_EQ(d.events, c.events) << c.host;
  }
}

TEST_F(DialTCPTest, NamesAreLookedUpOnTheResolversThread) {
  // localhost comes from the hosts file: no query leaves the machine.
  auto d = dial("localhost", port_, {});
  ASSERT_GE(d.events.size(), 2u);
  EXPECT_EQ(d.events[0], "dns localhost");
  // rfind at position 0 is a starts-with test; the address count and error text after the prefix
  // depend on the hosts file.
  EXPECT_EQ(d.events[1].rfind("dns done ", 0), 0u) << d.events[1];
  EXPECT_EQ(d.outcome, "127.0.0.1:" + std::to_string(port_));
  // Whatever the order of its addresses, the IPv4 one connected last.
  EXPECT_EQ(d.events.back(), "done 127.0.0.1:" + std::to_string(port_) + " <nil>");
}

}  // namespace
