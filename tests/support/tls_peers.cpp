/*
 * Builds raw TLS records and runs a scripted loopback listener that takes apart each connection's
 * ClientHello, plus helpers that start real openssl and gnutls-serv servers with a throwaway
 * certificate. HelloPeer's thread accepts a connection, reads one record, parses it into an Offer,
 * stores that under the mutex, and sends whatever the answer function returns, which Selecting
 * builds from ServerHelloRecord and AlertRecord. Every socket wait goes through a 50 ms poll so
 * that the destructor's stop flag is seen quickly.
 */
#include "support/tls_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/eventually.hpp"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Appends the low 16 bits of v, high byte first.
void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A record header is the content type, the 3,3 version bytes and the 2-byte fragment length.
Bytes record(uint8_t type, const Bytes& fragment) {
  Bytes r{type, 3, 3};
  put16(r, fragment.size());
  r.insert(r.end(), fragment.begin(), fragment.end());
  return r;
}

uint16_t at16(const Bytes& b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }

// The offer of a ClientHello record; zeros where it is not well-formed.
Offer parseOffer(const Bytes& b) {
  Offer o;
  size_t i = 5 + 4;  // record and handshake headers
  // Enough for legacy_version, the 32-byte random and the session id length byte; shorter input
  // leaves every field zero.
  if (b.size() < i + 2 + 32 + 1) return o;
  o.version = at16(b, i);
  i += 2 + 32;
  i += 1 + b[i];  // session id
  if (b.size() < i + 2) return o;
  size_t suitesLen = at16(b, i);
  // A suite is recorded only when the list holds exactly one, so a multi-suite offer keeps suite
  // 0.
  if (suitesLen == 2 && b.size() >= i + 4) o.suite = at16(b, i + 2);
  i += 2 + suitesLen;
  if (b.size() < i + 1) return o;
  i += 1 + b[i];  // compression
  if (b.size() < i + 2) return o;
  // Extensions end at their declared length, cut to the bytes actually read.
  size_t end = std::min(b.size(), i + 2 + at16(b, i));
  for (i += 2; i + 4 <= end;) {
    uint16_t type = at16(b, i), len = at16(b, i + 2);
    // server_name: a list length, then (type 0, a 2-byte length, the name).
    if (type == 0 && len >= 5 && i + 4 + len <= end) {
      // Past the 4-byte extension header come the 2-byte list length, the 1-byte name type and the
      // 2-byte name length, so the name starts at i+9 and is cut to what the extension holds.
      size_t nameLen = std::min<size_t>(at16(b, i + 7), len - 5);
      o.serverName.assign(b.begin() + static_cast<ptrdiff_t>(i + 9),
                          b.begin() + static_cast<ptrdiff_t>(i + 9 + nameLen));
    }
    // supported_versions: a 1-byte list length, then versions.
    if (type == 43 && len >= 3 && i + 4 + len <= end) {
      // The byte at i+4 is the list length; versions start at i+5, and the loop stops before any
      // half pair.
      for (size_t v = i + 5; v + 1 < i + 4 + len; v += 2) {
        if (at16(b, v) == 0x0304) o.version = 0x0304;
      }
    }
    i += 4 + len;
  }
  return o;
}

// Waits up to `ms` for fd to be readable; false on timeout.
bool readable(int fd, int ms) {
  // A poll error counts the same as a timeout.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

Bytes ServerHelloRecord(uint16_t version, uint16_t suite) {
  Bytes body;
  put16(body, 0x0303);
  // The server random is a fixed filler.
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(0x40 + i));
  bool tls13 = version == 0x0304;
  // For TLS 1.3 a 32-byte session id of fixed filler is echoed; TLS 1.2 sends an empty one.
  body.push_back(tls13 ? 32 : 0);
  if (tls13) body.insert(body.end(), 32, 0x11);
  put16(body, suite);
  // The null compression method.
  body.push_back(0);
  Bytes exts;
  if (tls13) {
    exts = {0x00, 43, 0x00, 0x02, 0x03, 0x04,               // supported_versions: TLS 1.3
            0x00, 51, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};  // key_share: X25519, 32 bytes
    exts.insert(exts.end(), 32, 0x22);
  } else {
    exts = {0xff, 0x01, 0x00, 0x01, 0x00};  // renegotiation_info
  }
  put16(body, exts.size());
  body.insert(body.end(), exts.begin(), exts.end());
  Bytes msg(4 + body.size());
  // msg[1] stays zero, so the body length must fit in 16 bits.
  msg[0] = 2;  // ServerHello, a 3-byte length
  msg[2] = static_cast<uint8_t>(body.size() >> 8);
  msg[3] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), msg.begin() + 4);
  // Content type 22 is handshake.
  return record(22, msg);
}

// Content type 21; the fragment is the level byte, then the description.
Bytes AlertRecord(uint8_t description, uint8_t level) { return record(21, {level, description}); }

std::function<Reply(const Offer&)> Selecting(std::vector<std::pair<uint16_t, uint16_t>> accepted) {
  return [accepted](const Offer& o) {
    for (const auto& [version, suite] : accepted) {
      if (version == o.version && suite == o.suite) return Reply{ServerHelloRecord(o.version, o.suite)};
    }
    // A refusal is sent in one write and the connection is closed right away.
    return Reply{AlertRecord(40), 0, true};
  };
}

HelloPeer::HelloPeer(std::function<Reply(const Offer&)> answer) : answer_(std::move(answer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one, read back by getsockname.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listenFd_, 64) == 0 &&
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    // When any step fails, port_ stays 0.
    port_ = ntohs(a.sin_port);
  }
  // Started last, so serve sees the listening socket and port_ already set.
  thread_ = std::thread([this] { serve(); });
}

HelloPeer::~HelloPeer() {
  stop_ = true;
  // The thread notices stop_ within one 50 ms poll; joining before close keeps it from using a
  // closed socket.
  thread_.join();
  ::close(listenFd_);
}

std::vector<Offer> HelloPeer::offers() const {
  std::lock_guard lock(mu_);
  return offers_;
}

void HelloPeer::serve() {
  while (!stop_) {
    // Timeouts loop back to check stop_.
    if (!readable(listenFd_, 50)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The ClientHello: one record, read whole (a few seconds at most).
    Bytes hello;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until && !stop_) {
      // Bytes 3 and 4 of the record header give the fragment length, so this stops once the whole
      // first record is in.
      if (hello.size() >= 5 && hello.size() >= 5 + static_cast<size_t>(at16(hello, 3))) break;
      if (!readable(fd, 50)) continue;
      uint8_t buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      // End of file or a read error ends the wait with whatever arrived.
      if (n <= 0) break;
      hello.insert(hello.end(), buf, buf + n);
    }
    // An incomplete hello still yields an offer, with zeros, and is recorded.
    Offer offer = parseOffer(hello);
    {
      std::lock_guard lock(mu_);
      offers_.push_back(offer);
    }
    Reply reply = answer_(offer);
    // Piece 0 means the whole reply goes in one write.
    size_t piece = reply.piece ? reply.piece : reply.bytes.size();
    for (size_t at = 0; at < reply.bytes.size(); at += piece) {
      size_t n = std::min(piece, reply.bytes.size() - at);
      // A short or failed send abandons the rest of the reply.
      if (::send(fd, reply.bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
      // Apart, so that the pieces arrive in reads of their own.
      if (reply.piece) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!reply.close) {
      // Held until the client closes it (or a bound far above any test's wait).
      auto end = Clock::now() + std::chrono::seconds(30);
      while (Clock::now() < end && !stop_) {
        if (!readable(fd, 50)) continue;
        uint8_t buf[4096];
        // Incoming bytes are read and discarded; end of file or an error ends the hold.
        if (::read(fd, buf, sizeof buf) <= 0) break;
      }
    }
    ::close(fd);
  }
}

Certificate::Certificate(const std::string& kind) {
  char tmpl[] = "/tmp/vornax-cert-XXXXXX";
  // Without a directory, cert stays empty and ok false, and the destructor removes nothing.
  if (::mkdtemp(tmpl) == nullptr) return;
  std::string dir = tmpl;
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  std::vector<std::string> argv{"openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                                "-keyout", key, "-out", cert};
  if (kind == "ec") {
    argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  } else {
    argv.insert(argv.end(), {"-newkey", "rsa:2048"});
  }
  // ok only when openssl exits with status 0 within the 60-second bound.
  ok = Run(argv, std::chrono::seconds(60)).status == 0;
}

Certificate::~Certificate() {
  // The directory is found again as the parent of the certificate path.
  if (!cert.empty()) std::filesystem::remove_all(std::filesystem::path(cert).parent_path());
}

OpenSSLServer::OpenSSLServer(const Certificate& c, const std::vector<std::string>& options) : port(FreePort()) {
  std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                "-cert", c.cert, "-key", c.key, "-www"};
  argv.insert(argv.end(), options.begin(), options.end());
  process = std::make_unique<Process>(argv);
  // The process is started even with a failed certificate; ready is then false.
  ready = c.ok && process->WaitForOutput("ACCEPT");
}

GnuTLSServer::GnuTLSServer(const Certificate& c, const std::string& priority, const std::vector<std::string>& options)
    : port(FreePort()) {
  std::vector<std::string> argv{"gnutls-serv",    "--http", "-q",         "-p",    std::to_string(port),
                                "--x509certfile", c.cert,   "--x509keyfile", c.key, "--priority", priority};
  argv.insert(argv.end(), options.begin(), options.end());
  process = std::make_unique<Process>(argv);
  // It says it listens once its sockets are bound, a moment before they listen.
  ready = c.ok && process->WaitForOutput("listening on IPv4") && eventually([&] { return Listening(port); });
}

}  // namespace testsupport
