#pragma once
// A loopback client connection for tests that must send what real clients
// will not (malformed requests, frames of any kind, nothing at all) or read
// at their own pace: clear TCP or TLS (OpenSSL, no certificate check, SNI
// "localhost", ALPN "h2" when asked). Every operation is bounded by a
// deadline, so a test against a peer that stops reading or answering ends.
// The protocol clients (HTTP/1 in the tests, HTTP/2 frames in h2_raw) are
// built on it.
//
// Thread safety: none; one connection is used by one thread.

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

struct ssl_st;
struct ssl_ctx_st;

namespace testsupport {

struct RawSocketOptions {
  bool tls = false;
  bool alpnH2 = false;  // with tls: offer ALPN "h2" (else no ALPN)
  bool tls12 = false;   // with tls: at most TLS 1.2, whose data records carry nothing else
  int receiveBuffer = 0;  // SO_RCVBUF before connecting; 0 = the system's
  std::chrono::milliseconds connectTimeout{5000};  // TCP connect and TLS handshake together
  std::chrono::milliseconds sendTimeout{10000};    // the bound of one Send
};

// One connection to 127.0.0.1:port.
class RawSocket {
 public:
  explicit RawSocket(int port, RawSocketOptions opts = {});
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return fd_ >= 0 && error_.empty(); }
  const std::string& error() const { return error_; }  // why the connection failed, "" if it did not
  std::string alpn() const;                            // the protocol TLS agreed on, "" for clear TCP

  // Sends all of bytes or returns false: the peer closed, or the bytes did not
  // leave within the send timeout (a peer that stopped reading). A Send that
  // failed may have left a partial message behind, so every later Send fails
  // at once; reading still works.
  bool Send(std::string_view bytes);
  bool Send(std::string_view bytes, std::chrono::milliseconds limit);

  // Appends what one read returns to out once something arrives within
  // timeoutMs (0: do not wait). False when nothing came: timeout, EOF or reset.
  bool ReadSome(std::string& out, int timeoutMs);
  // ReadSome of the bytes as they come off the socket, records undecrypted
  // (after a TLS handshake: for looking at the record framing).
  bool ReadWire(std::string& out, int timeoutMs);
  // Reads until the peer closes (closed = true), out holds until, or the
  // bound passes; what was read.
  std::string Read(bool& closed, std::string_view until = {},
                   std::chrono::milliseconds bound = std::chrono::seconds(10));
  std::string ReadToClose(bool& closed) { return Read(closed); }
  // Reads and drops everything until the connection ends (at most bound): 0
  // for an orderly close, else the error (ECONNRESET for a reset, ETIMEDOUT).
  int DrainUntilEnd(std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Whether the peer closed or reset the connection, without waiting.
  bool PeerClosed();
  void Close();

  bool readClosed() const { return readClosed_; }  // EOF or reset seen on the read side
  bool wasReset() const { return reset_; }         // ECONNRESET or EPIPE rather than a clean EOF
  bool sendFailed() const { return sendFailed_; }

 private:
  bool connect(int port);
  bool waitFor(short events, std::chrono::steady_clock::time_point end);
  bool recvWire(std::string& out);

  RawSocketOptions opts_;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  std::string error_;
  bool readClosed_ = false;
  bool reset_ = false;
  int readError_ = 0;  // errno of the read that failed, 0 for EOF
  bool sendFailed_ = false;
};

struct RawListenerOptions {
  std::string certFile, keyFile;  // PEM files: TLS (no ALPN) when set, else clear TCP
  int backlog = 16;               // of the listening socket
  bool accept = true;             // false: never accept (the kernel alone completes handshakes)
};

// The other side: a loopback listener on a free port that answers as no
// real server would. Connections are served one after another: read up to
// the end of a request head, sent the reply as it is, then held until the
// client closes them. Every wait is bounded.
class RawListener {
 public:
  explicit RawListener(std::string reply, RawListenerOptions opts = {});
  ~RawListener();  // stops listening and waits for the thread
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  bool ok() const { return fd_ >= 0; }
  int served() const { return served_.load(); }  // replies sent in full

 private:
  void serve();
  void serveOne(int fd);
  std::string reply_;
  RawListenerOptions opts_;
  ssl_ctx_st* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace testsupport
