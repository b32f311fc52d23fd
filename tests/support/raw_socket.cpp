/*
 * Implements RawSocket, a nonblocking loopback client with optional TLS, and RawListener, a server
 * that handles one connection at a time on its own thread. RawSocket connects within a deadline,
 * waiting for writability and then reading SO_ERROR, and then runs a TLS handshake on one of two
 * contexts shared across the process. Send loops over partial writes until its deadline. Reads go
 * through ReadSome, which polls and then reads once, and records the end of the connection in
 * readClosed_, reset_ and readError_ for Read, DrainUntilEnd and the accessors. RawListener binds
 * a kernel-chosen port. Its thread accepts, reads a request head, writes the fixed reply and holds
 * the connection, and stop_ ends the thread.
 */
#include "support/raw_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Rounding up keeps a deadline 0.4 ms away at 1 ms. Rounding down to 0 would make poll return at
// once and spin. Past deadlines give 0.
int msUntil(Clock::time_point end) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Client contexts for the process, with and without ALPN "h2": certificates
// are not checked (the servers under test use self-signed ones), and a peer
// that drops the connection without close_notify reads as EOF, as over
// clear TCP.
SSL_CTX* clientContext(bool alpnH2) {
  // Both contexts are built on first use by static initialization and then shared by every socket
  // in the process.
  auto make = [](bool h2) {
    // OpenSSL writes the socket with write(), not send(MSG_NOSIGNAL): a
    // write to a peer that hung up must fail, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (!c) throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let Send count progress against its deadline; a write
    // retried after WANT_WRITE may come from a buffer that moved.
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (h2) {
      // The ALPN list is in wire format, each name preceded by its length: 2, then "h2".
      static const unsigned char alpn[] = {2, 'h', '2'};
      SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
    }
    return c;
  };
  static SSL_CTX* withH2 = make(true);
  static SSL_CTX* plain = make(false);
  return alpnH2 ? withH2 : plain;
}

}  // namespace

RawSocket::RawSocket(int port, RawSocketOptions opts) : opts_(opts) {
  // connect may already have set a detailed error. The generic text covers failures that left
  // none, such as socket() failing, and a non-empty error_ is what makes connected() false.
  if (!connect(port) && error_.empty()) error_ = "connect failed";
}

RawSocket::~RawSocket() { Close(); }

void RawSocket::Close() {
  // The SSL object is freed before its descriptor is closed. Both members are reset, so a second
  // Close (from the destructor) does nothing.
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// On EINTR, poll is called again with the time left to the same deadline. A positive result also
// covers POLLERR and POLLHUP, so callers check the outcome themselves.
bool RawSocket::waitFor(short events, Clock::time_point end) {
  for (;;) {
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, msUntil(end));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

bool RawSocket::connect(int port) {
  auto end = Clock::now() + opts_.connectTimeout;
  // The socket is nonblocking so that the connect, the handshake and every send can be bounded
  // with poll.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The buffer size is set before connect so that it applies from the TCP handshake on.
  if (opts_.receiveBuffer > 0) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &opts_.receiveBuffer, sizeof opts_.receiveBuffer);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connect may complete at once. Otherwise EINPROGRESS means waiting for the socket to
  // become writable.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS || !waitFor(POLLOUT, end)) {
      error_ = "connect: timeout or refused";
      return false;
    }
    // Writability alone does not mean success. SO_ERROR holds the result, so a refused port gives
    // "connect: Connection refused".
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      error_ = std::string("connect: ") + std::strerror(soErr);
      return false;
    }
  }
  // The handshake below uses the same deadline, so connect and TLS together stay within
  // connectTimeout.
  if (!opts_.tls) return true;
  ssl_ = SSL_new(clientContext(opts_.alpnH2));
  SSL_set_fd(ssl_, fd_);
  if (opts_.tls12) SSL_set_max_proto_version(ssl_, TLS1_2_VERSION);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  for (;;) {
    int r = SSL_connect(ssl_);
    if (r == 1) return true;
    int e = SSL_get_error(ssl_, r);
    // Each WANT_READ or WANT_WRITE waits on the socket within the shared deadline. A wait that
    // runs out falls through to the error below.
    if ((e == SSL_ERROR_WANT_READ && waitFor(POLLIN, end)) || (e == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, end))) {
      continue;
    }
    char text[256];
    // The default text is replaced by OpenSSL's queued message when one exists. Clearing the queue
    // keeps a stale entry from affecting later SSL_get_error calls.
    std::snprintf(text, sizeof text, "%s", e == SSL_ERROR_SYSCALL ? "connection closed" : "timeout");
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    error_ = std::string("TLS handshake: ") + text;
    return false;
  }
}

std::string RawSocket::alpn() const {
  if (!ssl_) return "";
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  // No protocol was selected (no ALPN offered, or the server chose none) leaves p null, which
  // gives "".
  return p ? std::string(reinterpret_cast<const char*>(p), len) : "";
}

bool RawSocket::Send(std::string_view bytes) { return Send(bytes, opts_.sendTimeout); }

bool RawSocket::Send(std::string_view bytes, std::chrono::milliseconds limit) {
  if (!connected() || sendFailed_) return false;
  auto end = Clock::now() + limit;
  while (!bytes.empty()) {
    short waitOn = POLLOUT;
    int sysErr = 0;
    if (ssl_) {
      size_t n = 0;
      errno = 0;  // SSL_ERROR_SYSCALL leaves the cause in errno, if any
      // With partial writes enabled, success can report fewer bytes than given, and the loop sends
      // the rest.
      int r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
      if (r == 1) {
        bytes.remove_prefix(n);
        continue;
      }
      int saved = errno;
      int e = SSL_get_error(ssl_, r);
      // TLS may need to read from the peer before it can write again, so the wait is on
      // readability instead.
      if (e == SSL_ERROR_WANT_READ) {
        waitOn = POLLIN;
      } else if (e != SSL_ERROR_WANT_WRITE) {
        // Only whether sysErr is non-zero matters. A TLS protocol error without an errno counts as
        // EPIPE.
        sysErr = e == SSL_ERROR_SYSCALL && saved ? saved : EPIPE;
        ERR_clear_error();
      }
    } else {
      // MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN leaves sysErr at 0, and the loop then waits for POLLOUT.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) sysErr = n == 0 ? EPIPE : errno;
    }
    if (sysErr) {
      // A write into a connection the peer dropped: EPIPE or ECONNRESET
      // (or a TLS failure, which ends the connection as surely).
      reset_ = true;
      sendFailed_ = true;
      return false;
    }
    // A timeout sets sendFailed_ but not reset_, so what the peer already sent stays readable.
    if (!waitFor(waitOn, end)) {
      sendFailed_ = true;
      return false;
    }
  }
  return true;
}

bool RawSocket::ReadSome(std::string& out, int timeoutMs) {
  if (!connected() || readClosed_) return false;
  // Bytes OpenSSL has already decrypted are not visible to poll, so the poll is skipped while any
  // are pending.
  if (!(ssl_ && SSL_pending(ssl_) > 0)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
  }
  char tmp[1 << 16];
  if (ssl_) {
    size_t n = 0;
    errno = 0;
    if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) == 1) {
      out.append(tmp, n);
      return true;
    }
    int saved = errno;
    // WANT_READ here means an incomplete record, or a record with no application data, was
    // consumed. Nothing came, but the connection is still open.
    int e = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return false;
    // close_notify, a bare FIN, or a TLS error: nothing more to read either way.
    readClosed_ = true;
    // A close_notify or a bare FIN leaves readError_ at 0, which DrainUntilEnd reports as an
    // orderly close.
    if (e == SSL_ERROR_SYSCALL && saved) readError_ = saved;
    // reset_ is sticky: a reset already seen by Send stays set.
    reset_ = reset_ || readError_ == ECONNRESET;
    return false;
  }
  return recvWire(out);
}

bool RawSocket::ReadWire(std::string& out, int timeoutMs) {
  if (!connected() || readClosed_) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  return recvWire(out);
}

bool RawSocket::recvWire(std::string& out) {
  char tmp[1 << 16];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n > 0) {
    out.append(tmp, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  // A return of 0 is EOF and leaves readError_ at 0. Any other error is recorded, and ECONNRESET
  // also marks a reset.
  readClosed_ = true;
  if (n < 0) readError_ = errno;
  reset_ = reset_ || readError_ == ECONNRESET;
  return false;
}

std::string RawSocket::Read(bool& closed, std::string_view until, std::chrono::milliseconds bound) {
  std::string out;
  auto end = Clock::now() + bound;
  // With until empty, reading goes on until close or the bound. The whole buffer is searched each
  // pass, so a delimiter split across two reads is still found.
  while ((until.empty() || out.find(until) == std::string::npos) && !readClosed_ && Clock::now() < end) {
    ReadSome(out, msUntil(end));
  }
  closed = readClosed_;
  return out;
}

int RawSocket::DrainUntilEnd(std::chrono::milliseconds bound) {
  auto end = Clock::now() + bound;
  std::string sink;
  while (!readClosed_ && Clock::now() < end) {
    sink.clear();
    // The sink is cleared each pass, so draining a long stream does not grow memory.
    ReadSome(sink, std::min(msUntil(end), 100));
  }
  // ETIMEDOUT is returned when the bound passed before the connection ended. Otherwise the result
  // is the recorded read error, or 0 for EOF.
  if (!readClosed_) return ETIMEDOUT;
  return readError_;
}

bool RawSocket::PeerClosed() {
  if (readClosed_) return true;
  if (fd_ < 0) return true;
  char c;
  // MSG_PEEK leaves any byte for later reads, and MSG_DONTWAIT keeps the call from waiting.
  // Pending data means the connection is still open. A return of 0, or an error such as
  // ECONNRESET, means it is closed.
  ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

RawListener::RawListener(std::string reply, RawListenerOptions opts) : reply_(std::move(reply)), opts_(opts) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!opts_.certFile.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, opts_.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, opts_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      // On a certificate or key failure fd_ stays -1, so ok() is false. The destructor frees tls_.
      return;
    }
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, opts_.backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  // The thread starts only after fd_ and port_ are set. With accept false, connections wait in the
  // backlog and are never accepted.
  if (opts_.accept) thread_ = std::thread([this] { serve(); });
}

RawListener::~RawListener() {
  stop_ = true;
  // The thread is joined before fd_ is closed, so serve never polls a closed descriptor. Its 50 ms
  // poll bounds the wait.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (tls_) SSL_CTX_free(tls_);
}

void RawListener::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Connections are served in turn: a second client waits in the backlog until the first is
    // done.
    serveOne(c);
    ::close(c);
  }
}

void RawListener::serveOne(int fd) {
  // Blocking, each call bounded by the socket's time-outs.
  timeval t{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  SSL* ssl = nullptr;
  // Each connection gets at most 10 seconds in all, on top of the one-second limit per blocking
  // call.
  auto end = Clock::now() + std::chrono::seconds(10);
  // Bytes read, -1 for nothing yet (the time-out), 0 once the connection ended.
  auto read = [&](char* buf, size_t n) -> int {
    errno = 0;
    int r = ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : static_cast<int>(::recv(fd, buf, n, 0));
    if (r > 0) return r;
    int saved = errno;
    // For clear TCP, 0 becomes the end of the connection and a negative return becomes SYSCALL
    // with errno. A receive time-out (EAGAIN) therefore counts as "later".
    int e = ssl ? SSL_get_error(ssl, r) : (r == 0 ? SSL_ERROR_ZERO_RETURN : SSL_ERROR_SYSCALL);
    ERR_clear_error();
    bool later = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
                 (e == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR));
    return later ? -1 : 0;
  };
  auto write = [&](const char* buf, size_t n) -> int {
    if (!ssl) return static_cast<int>(::send(fd, buf, n, MSG_NOSIGNAL));
    int r = SSL_write(ssl, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  };
  auto stopped = [&] { return stop_ || Clock::now() > end; };
  if (tls_) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    // The socket is blocking with 1-second time-outs, so each SSL_accept attempt waits at most
    // that long before it is retried or given up.
    for (int r; (r = SSL_accept(ssl)) != 1;) {
      int saved = errno;
      int e = SSL_get_error(ssl, r);
      ERR_clear_error();
      bool later = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
                   (e == SSL_ERROR_SYSCALL && (saved == EAGAIN || saved == EWOULDBLOCK));
      if (!later || stopped()) {
        SSL_free(ssl);
        return;
      }
    }
  }
  std::string head;
  char buf[16 << 10];
  // Only the request head up to the blank line is read. A client that closes early still gets the
  // reply written.
  while (head.find("\r\n\r\n") == std::string::npos && !stopped()) {
    int n = read(buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) head.append(buf, static_cast<size_t>(n));
  }
  std::string_view left = reply_;
  while (!left.empty() && !stopped()) {
    int n = write(left.data(), left.size());
    if (n > 0) left.remove_prefix(static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
  }
  // served_ counts only replies written in full.
  if (left.empty()) served_++;
  // Held until the client is done with it.
  while (!stopped() && read(buf, sizeof buf) != 0) {
  }
  if (ssl) SSL_free(ssl);
}

}  // namespace testsupport
