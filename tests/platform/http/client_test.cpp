// The client's redirects against a loopback peer that redirects on and on:
// the chain is followed without a limit, and what the client holds (memory,
// connections, descriptors) does not grow with its length.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/context/loop.hpp"
#include "platform/http/client.hpp"
#include "support/eventually.hpp"

using namespace platform;
using namespace platform::http;
using namespace std::chrono_literals;

namespace {

// Open socket descriptors of this process.
int openSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Resident memory of this process in KiB.
int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      int64_t kib = 0;
      in >> kib;
      return kib;
    }
    std::getline(in, key);
  }
  return -1;
}

// An HTTP/1.1 peer on one port of 127.0.0.1 and of the further loopback
// addresses 127.0.0.2 and up: every request on any connection gets the
// answer that answer() makes of the request's number (from 0) and target;
// connections stay open until the client closes them. It counts how many
// are open at once.
class LoopbackPeer {
 public:
  using Answer = std::function<std::string(const LoopbackPeer& self, int64_t n, const std::string& target)>;

  LoopbackPeer(int addresses, Answer answer) : answer_(std::move(answer)) {
    for (int attempt = 0; attempt < 20 && listeners_.empty(); ++attempt) listenAll(addresses);
    if (!listeners_.empty() && ::pipe2(wake_, O_CLOEXEC) == 0) thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackPeer() {
    if (thread_.joinable()) {
      (void)::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : listeners_) ::close(fd);
    for (auto& [fd, buf] : conns_) ::close(fd);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool ok() const { return thread_.joinable(); }
  int port() const { return port_; }
  std::string host(int i) const { return "127.0.0." + std::to_string(2 + i) + ":" + std::to_string(port_); }
  int open() const { return open_.load(); }
  int mostOpen() const { return mostOpen_.load(); }
  int64_t requests() const { return requests_.load(); }

 private:
  // One listener per address, all on the port the first one got; none when
  // a later address has that port taken.
  void listenAll(int addresses) {
    for (int i = 0; i <= addresses; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(i == 0 ? INADDR_LOOPBACK : (INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i - 1)));
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        if (fd >= 0) ::close(fd);
        for (int l : listeners_) ::close(l);
        listeners_.clear();
        port_ = 0;
        return;
      }
      if (i == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
      }
      listeners_.push_back(fd);
    }
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_[0], POLLIN, 0});
      for (int fd : listeners_) fds.push_back({fd, POLLIN, 0});
      for (auto& [fd, buf] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) return;
      if (fds[0].revents != 0) return;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (i <= listeners_.size()) {
          int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          conns_[c];
          int now = ++open_;
          if (now > mostOpen_) mostOpen_ = now;
        } else if (!serve(fds[i].fd)) {
          ::close(fds[i].fd);
          conns_.erase(fds[i].fd);
          --open_;
        }
      }
    }
  }

  // Reads what is there and answers every whole request in it; false once
  // the client closed.
  bool serve(int fd) {
    std::string& buf = conns_[fd];
    char piece[64 << 10];
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return false;
    buf.append(piece, static_cast<size_t>(n));
    for (size_t end; (end = buf.find("\r\n\r\n")) != std::string::npos; buf.erase(0, end + 4)) {
      size_t sp = buf.find(' ');
      size_t sp2 = buf.find(' ', sp + 1);
      std::string reply = answer_(*this, requests_++, buf.substr(sp + 1, sp2 - sp - 1));
      for (size_t done = 0; done < reply.size();) {
        ssize_t w = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
      }
    }
    return true;
  }

  Answer answer_;
  std::vector<int> listeners_;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::map<int, std::string> conns_;  // connection: bytes not answered yet
  std::thread thread_;
  std::atomic<int> open_{0};
  std::atomic<int> mostOpen_{0};
  std::atomic<int64_t> requests_{0};
};

std::string redirect(int code, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

const std::string kDone = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A client that follows every redirect, telling seen of each.
ClientOptions following(std::function<void(int64_t redirects)> seen) {
  ClientOptions opt;
  opt.CheckRedirect = [seen = std::move(seen)](const ClientRequest&, int64_t redirects) {
    seen(redirects);
    return Error{};
  };
  return opt;
}

// What one request through client came to.
struct Outcome {
  int status = 0;
  std::string url;
  std::string body;
  std::string error;
};

Outcome get(EventLoop& loop, Client& client, const std::string& url) {
  auto done = std::make_shared<std::promise<Outcome>>();
  auto f = done->get_future();
  auto body = [&client, url]() -> Task<Outcome> {
    Outcome o;
    auto req = NewClientRequest("GET", url);
    if (!req) {
      o.error = req.error().message();
      co_return o;
    }
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    req->Ctx = ctx;
    auto resp = co_await client.Do(std::move(*req));
    if (!resp) {
      o.error = resp.error().message();
    } else {
      o.status = resp->StatusCode;
      o.url = resp->Url;
      std::array<char, 256> buf;
      while (auto n = co_await resp->Body->Read(std::span<char>(buf))) o.body.append(buf.data(), *n);
    }
    cancel();
    co_return o;
  };
  Spawn<Outcome>(loop.context().get_executor(), body(), "redirected get", [done](Outcome o) { done->set_value(o); });
  if (f.wait_for(90s) == std::future_status::ready) return f.get();
  Outcome o;
  o.error = "the request did not end";
  return o;
}

// Redirects that never repeat a host hold one connection at a time: the one
// to the host being asked. Each case passes the same few hundred addresses
// twice over.
TEST(ClientRedirects, AChainOverManyHostsHoldsOneConnection) {
  constexpr int kAddresses = 150;
  constexpr int kHops = 2 * kAddresses;
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    LoopbackPeer peer(kAddresses, [code](const LoopbackPeer& self, int64_t n, const std::string&) {
      if (n == kHops) return kDone;
      return redirect(code, "http://" + self.host(static_cast<int>(n % kAddresses)) + "/hop/" + std::to_string(n));
    });
    ASSERT_TRUE(peer.ok()) << "no port free on every loopback address";
    EventLoop loop(1);
    int before = openSockets();
    int64_t checked = 0;
    Client client(following([&checked](int64_t redirects) { EXPECT_EQ(redirects, ++checked); }));

    auto o = get(loop, client, "http://127.0.0.1:" + std::to_string(peer.port()) + "/");
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "ok");
    EXPECT_EQ(o.url, "http://" + peer.host((kHops - 1) % kAddresses) + "/hop/" + std::to_string(kHops - 1));
    EXPECT_EQ(checked, kHops);
    EXPECT_LE(peer.mostOpen(), 3) << "connections to earlier hosts were kept";
    // Both ends of the last connection, and no other.
    EXPECT_TRUE(testsupport::eventually([&] { return openSockets() <= before + 2; }))
        << openSockets() - before << " sockets more than before the request";
  }
}

// A redirect to itself with a long target goes over the one connection,
// as long as it goes on, in memory that does not grow with it.
TEST(ClientRedirects, ALongChainToItselfStaysInBoundedMemory) {
  constexpr int kHops = 1500;
  const std::string path = "/" + std::string(60 << 10, 'p');  // 1500 of them: 90 MB
  LoopbackPeer peer(0, [&path](const LoopbackPeer&, int64_t n, const std::string& target) {
    if (target != path) return std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return n == kHops ? kDone : redirect(n % 2 ? 307 : 301, path);
  });
  ASSERT_TRUE(peer.ok());
  EventLoop loop(1);
  // Taken while the chain goes on: once the first hops made the heap what
  // one hop needs, and at the last hop.
  int64_t early = 0, late = 0;
  Client client(following([&](int64_t redirects) {
    if (redirects == 50) early = residentKiB();
    if (redirects == kHops) late = residentKiB();
  }));

  auto o = get(loop, client, "http://127.0.0.1:" + std::to_string(peer.port()) + path);
  EXPECT_EQ(o.status, 200) << o.error;
  EXPECT_EQ(o.body, "ok");
  EXPECT_EQ(peer.requests(), kHops + 1);
  EXPECT_EQ(peer.mostOpen(), 1) << "the hops to the same host did not share its connection";
#ifndef __SANITIZE_ADDRESS__  // which holds freed memory back for a while
  ASSERT_GT(early, 0);
  EXPECT_LT(late - early, 32 << 10) << "KiB grown over " << kHops - 50 << " hops";
#endif
}

}  // namespace
