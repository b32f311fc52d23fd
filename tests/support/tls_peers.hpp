#pragma once
// TLS peers for the suite probe's tests, all on 127.0.0.1 and free ports:
//   HelloPeer      a scripted listener that reads each connection's
//                  ClientHello, tells which version and suite it offers, and
//                  answers as told (a ServerHello for any suite at all, RC4
//                  and 3DES included, an alert, garbage, nothing)
//   Certificate    a throwaway self-signed certificate (RSA or ECDSA)
//   OpenSSLServer  openssl s_server with a certificate and options
//   GnuTLSServer   gnutls-serv with a certificate, a priority string and options

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// What a ClientHello offers: its one suite (0 when it is not one) and the
// version, TLS 1.3 when supported_versions asks for it, else legacy_version.
struct Offer {
  uint16_t version = 0;
  uint16_t suite = 0;
  std::string serverName;  // by SNI; "" without
};

// What the peer does once the ClientHello arrived.
struct Reply {
  Bytes bytes;         // sent as they are
  size_t piece = 0;    // in writes of this many bytes (0: one write)
  bool close = false;  // then close at once; otherwise hold the connection until the client closes it
};

// Connections are served one at a time, in order, on a thread of its own;
// every wait is bounded.
class HelloPeer {
 public:
  explicit HelloPeer(std::function<Reply(const Offer&)> answer);
  ~HelloPeer();  // stops listening and waits for the thread
  HelloPeer(const HelloPeer&) = delete;
  HelloPeer& operator=(const HelloPeer&) = delete;

  int port() const { return port_; }
  // The offers seen so far (read after the client is done).
  std::vector<Offer> offers() const;

 private:
  void serve();
  std::function<Reply(const Offer&)> answer_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Offer> offers_;
  std::thread thread_;
};

// A ServerHello record that selects suite: TLS 1.2 by legacy_version, or
// TLS 1.3 by supported_versions.
Bytes ServerHelloRecord(uint16_t version, uint16_t suite);
// An alert record (40: handshake_failure, 70: protocol_version, 112:
// unrecognized_name), fatal (2) unless told otherwise (1: warning).
Bytes AlertRecord(uint8_t description, uint8_t level = 2);
// Selects what is offered when `accepted` holds it (version, suite); a
// handshake_failure alert otherwise.
std::function<Reply(const Offer&)> Selecting(std::vector<std::pair<uint16_t, uint16_t>> accepted);

// A self-signed certificate for CN=localhost and its key, in a directory of
// its own that goes with it. kind: "rsa" (2048 bits) or "ec" (P-256).
class Certificate {
 public:
  explicit Certificate(const std::string& kind);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  std::string cert, key;  // PEM file paths
  bool ok = false;
};

// openssl s_server -www on a free port, answering one connection after
// another until it is destroyed (stopped by its process id).
class OpenSSLServer {
 public:
  OpenSSLServer(const Certificate& cert, const std::vector<std::string>& options);
  int port = 0;
  bool ready = false;  // it printed ACCEPT
  std::unique_ptr<Process> process;
};

// gnutls-serv --http on a free port (it listens on every address; the tests
// speak to 127.0.0.1 only), answering one connection after another until it
// is destroyed (stopped by its process id). ready is false also when
// gnutls-serv is not installed.
class GnuTLSServer {
 public:
  GnuTLSServer(const Certificate& cert, const std::string& priority, const std::vector<std::string>& options = {});
  int port = 0;
  bool ready = false;  // it said it listens on IPv4
  std::unique_ptr<Process> process;
};

}  // namespace testsupport
