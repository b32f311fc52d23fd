#pragma once
// TCP dialing: a name lookup that never blocks a loop thread, then a connect
// to each address in turn under one overall deadline. It names Asio's socket
// types, so it is for .cpp files (the HTTP client, the suite probe).
//
// Cancellation: ctx ending stops the lookup's wait and the connect at once;
// the dial then fails with ctx.Err(). Errors carry the text the tool prints:
//   "dial tcp: lookup <host>: no such host"
//   "dial tcp 127.0.0.1:1: connect: Connection refused"
//   "dial tcp 10.0.0.1:80: i/o timeout"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/context/context.hpp"
#include "platform/context/task.hpp"
#include "platform/inet/ip.hpp"

namespace platform {

struct DialOptions {
  Duration Timeout{0};  // the connects, every address together; 0 = none (ctx's deadline still holds)
  // Bind every socket to this address (port 0) when set; zone for IPv6 link-local.
  std::optional<IPAddress> LocalAddr;
  std::string LocalZone;
  // Runs for each socket once it exists and before it connects, with its
  // network ("tcp4", "tcp6") and the address it will connect to ("ip:port");
  // an error refuses that address and the next is tried.
  std::function<Error(const std::string& network, const std::string& address)> Control;
};

// Optional hooks for the dial's events; they run on the dialing task's executor.
struct DialHooks {
  // A lookup begins (not for an IP literal).
  std::function<void(const std::string& host)> DNSStart;
  // It ended: the addresses found (each once, in the resolver's order) or why not.
  std::function<void(const std::vector<std::string>& addrs, const Error& err)> DNSDone;
  std::function<void(const std::string& network, const std::string& addr)> ConnectStart;
  std::function<void(const std::string& network, const std::string& addr, const Error& err)> ConnectDone;
};

// The code of a dial bound to a local address that found none of the
// server's addresses in that address's family ("no suitable address found").
std::error_code NoSuitableAddressCode();

// "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80"; an IPv4-mapped IPv6
// address reads as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

// The addresses of host (an IP literal is its own), each once, in the
// resolver's order. The lookup runs on the resolver's thread. Fails with
// "lookup <host>: <reason>" or ctx.Err().
Task<Result<std::vector<boost::asio::ip::tcp::endpoint>>> ResolveTCP(const std::string& host, uint16_t port,
                                                                     const Context& ctx, const DialHooks* hooks);

// A connected socket on the awaiting task's executor: the addresses of host
// are tried in order until one connects, the deadline (opt.Timeout from the
// start of the connects, and ctx's) passes, or ctx ends; the first failure is
// returned. hooks may be null.
Task<Result<boost::asio::ip::tcp::socket>> DialTCP(const std::string& host, uint16_t port, const Context& ctx,
                                                   const DialOptions& opt, const DialHooks* hooks);

}  // namespace platform
