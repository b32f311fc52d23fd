#include "vornax/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "platform/context/loop.hpp"
#include "platform/http/client.hpp"
#include "support/h2_raw.hpp"
#include "vornax/metrics.hpp"

namespace {

using vornax::JobHTTPClient;
using namespace std::chrono_literals;

std::shared_ptr<JobHTTPClient> job(const std::string& method, const std::string& target) {
  auto j = std::make_shared<JobHTTPClient>();
  j->Command = method;
  j->Target = target;
  j->finalTarget = target;
  j->Timeout = 8 * platform::kSecond;
  return j;
}

TEST(JobHTTPClient, GoString) {
  auto get = job("GET", "http://h/1M");
  EXPECT_EQ(get->GoString(),
            "HTTP client {Method: GET, URL: \"http://h/1M\", IPversion: 0, Address: , Group: 0, timeout: 8s, delay: "
            "0s, h2c: false, http1.1:false}");
  auto put = job("POST", "http://h/");
  put->ContentSize = 1000;
  put->H2C = true;
  EXPECT_EQ(put->GoString(),
            "HTTP client {Method: POST, URL: \"http://h/\", IPversion: 0, Address: , Group: 0, timeout: 8s, delay: "
            "0s, h2c: true, http1.1:false,size: 1000 (1.0 kB)}");
}

TEST(JobHTTPClient, PrintStringTable) {
  vornax::Metrics record;
  record.ConnInfo.RemoteAddr = "[::1]:7333";
  struct Case {
    std::string method;
    bool h2c, http11;
    int64_t connectMicros;
    int64_t redirects;
    bool verbose;
    std::string want;
  };
  const Case cases[] = {
      {"GET", false, false, 12'007, 0, true, "get http://h/a%20b ([::1]:7333 - 12.007 ms)"},
      {"GET", true, true, 5'042, 0, false, "get -http11 http://h/a%20b ([::1]:7333 - 5.042 ms)"},
      {"POST", true, false, 0, 0, false, "put -h2c http://h/a%20b 10.0 MB ([::1]:7333 - 0.000 ms)"},
      {"GET", false, false, 1, 1, true, "get http://h/a%20b ([::1]:7333 - 0.001 ms) from http://first/"},
      {"GET", false, false, 1, 1, false, "get http://h/a%20b ([::1]:7333 - 0.001 ms)"},
      {"PATCH", false, false, 0, 0, false, "unknown command"},
  };
  for (const auto& c : cases) {
    auto j = job(c.method, c.redirects ? "http://first/" : "http://h/a%20b");
    j->finalTarget = "http://h/a%20b";
    j->H2C = c.h2c;
    j->UseHTTP11 = c.http11;
    j->ContentSize = 10'000'000;
    j->numRedirect = c.redirects;
    j->wm = &record;
    if (c.connectMicros) {
      j->tr.connectStart = platform::Time::Now();
      j->tr.connectDone = j->tr.connectStart;
      j->tr.connectDone.mono += std::chrono::microseconds(c.connectMicros);
    }
    EXPECT_EQ(j->PrintString(c.verbose), c.want);
  }
  // No record, no connection: no destination.
  EXPECT_EQ(job("GET", "http://h/")->GetDestination(), "");
}

TEST(JobHTTPClient, ExpandCopiesIntoOneGroup) {
  auto j = job("GET", "http://h/");
  j->Repeat = 3;
  auto list = j->Expand({}, 2);
  ASSERT_EQ(list.size(), 3u);
  for (auto& w : list) {
    auto* c = dynamic_cast<JobHTTPClient*>(w.get());
    EXPECT_EQ(c->Group, 2);
    EXPECT_NE(c, j.get());
  }
}

TEST(Metrics, DownloadIsCountedInCopyPieces) {
  vornax::Metrics m;
  m.InitNew();
  m.WriteChunks(100'000, 32 << 10);  // 3 whole pieces and a short one
  m.WriteChunks(10, 32 << 10);
  std::lock_guard lock(m.mutex);
  EXPECT_EQ(m.TotalRead, 100'010);
  EXPECT_EQ(m.ReadCount, 5);
  EXPECT_EQ(m.StepSize, 32 << 10);
}

// Progress records of an upload count what the connection reported as
// acknowledged: a piece produced since the last report is not in them yet,
// and before the connection's first report nothing counts.
TEST(UploadBody, CountsWhatTheConnectionReportedNotWhatWasProduced) {
  vornax::Metrics m;
  m.InitNew();
  {
    std::lock_guard lock(m.mutex);
    m.ContentWriteSize = 3 << 20;
    m.StepSize = 1 << 20;
  }
  auto body = vornax::NewUploadBody(&m);
  std::vector<char> buf(1 << 20);
  auto written = [&] {
    std::lock_guard lock(m.mutex);
    return m.TotalWrite;
  };
  ASSERT_EQ(body->Read(buf).value_or(0), buf.size());
  EXPECT_EQ(written(), 0) << "no report yet";
  body->Acknowledged(1 << 19);
  EXPECT_EQ(written(), 1 << 19);
  platform::Duration reportedAt;
  {
    std::lock_guard lock(m.mutex);
    reportedAt = m.ElapsedTime;
  }
  ASSERT_EQ(body->Read(buf).value_or(0), buf.size());
  EXPECT_EQ(written(), 1 << 19) << "a piece not reported";
  {
    std::lock_guard lock(m.mutex);
    EXPECT_EQ(m.ElapsedTime, reportedAt) << "the count and its time go together";
    EXPECT_EQ(m.TotalWriteProcessed, 2 << 20);
  }
  body->Acknowledged(2 << 20);
  EXPECT_EQ(written(), 2 << 20);
}

// ---- uploads that the server stops ----

// What a peer does once it has read the request and n body bytes.
enum class Ending {
  kAnswerFirst,  // HTTP/2: answers as soon as the request's header came, opens no window, reads on
  kAnswer,       // answers (HTTP/1.1: and closes at once; HTTP/2: after a pause, and holds)
  kClose,        // closes at once, without a word
  kReset,        // HTTP/2: resets the stream, and holds
  kStall,        // reads no more and holds, until the client gives up
};

// A server that takes an upload and stops it, over HTTP/1.1 or HTTP/2, clear
// or TLS, and says how many body bytes can have reached it: those it read,
// and those that wait unread in its kernel and its TLS library. Its receive
// buffer is small, so that the second part stays small.
class UploadStopper {
 public:
  struct Script {
    bool tls = false;
    bool h2 = false;
    Ending ending = Ending::kClose;
    int64_t n = 0;
    std::chrono::milliseconds pause{0};  // kAnswer over HTTP/2: before the answer
  };

  explicit UploadStopper(Script s) : s_(s) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 << 10;  // before listen: the window is sized from it
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UploadStopper() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

  // The client is done: a peer that holds the connection lets it go.
  void Finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After Finish: the body bytes the peer read, and those that can have
  // reached it in all.
  int64_t read() const { return body_; }
  int64_t reached() const { return body_ + heldMax_; }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return;
    fd_ = ::accept(listener_, nullptr, nullptr);
    if (fd_ < 0) return;
    timeval bound{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    SSL_CTX* ctx = nullptr;
    if (s_.tls) {
      ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx, VORNAX_SOURCE_DIR "/src/main/identity/cert.pem");
      SSL_CTX_use_PrivateKey_file(ctx, VORNAX_SOURCE_DIR "/src/main/identity/key.pem", SSL_FILETYPE_PEM);
      SSL_CTX_set_alpn_select_cb(
          ctx,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void* arg) {
            static const unsigned char kH2[] = {2, 'h', '2'};
            static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            bool h2 = *static_cast<bool*>(arg);
            unsigned char* chosen = nullptr;
            if (SSL_select_next_proto(&chosen, outlen, h2 ? kH2 : kHttp11, h2 ? 3 : 9, in, inlen) !=
                OPENSSL_NPN_NEGOTIATED) {
              return SSL_TLSEXT_ERR_ALERT_FATAL;
            }
            *out = chosen;
            return SSL_TLSEXT_ERR_OK;
          },
          &s_.h2);
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
      if (SSL_accept(ssl_) != 1) ADD_FAILURE() << "TLS handshake";
    }
    if (s_.h2) {
      serveHttp2();
    } else {
      serveHttp1();
    }
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx);
    if (fd_ >= 0) ::close(fd_);
  }

  // Appends what one read brings to in_; false at the end, or when nothing
  // came within 10 ms.
  bool readSome() {
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) return false;
    }
    char buf[16 << 10];
    ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Reads until cond holds, the connection ends or 10 s passed.
  template <class Cond>
  void readUntil(Cond cond) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!cond() && !ended_ && std::chrono::steady_clock::now() < end) readSome();
  }
  void send(std::string_view bytes) {
    if (ssl_) {
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
  }
  // Bytes here and not read: in the kernel (TLS: as records, which only
  // makes the figure larger) and in OpenSSL; in_ holds the rest.
  int64_t unread() const {
    int queued = 0;
    ::ioctl(fd_, FIONREAD, &queued);
    return queued + (ssl_ ? SSL_pending(ssl_) : 0);
  }
  void noteHeld(int64_t buffered) { heldMax_ = std::max(heldMax_, unread() + buffered); }
  // Reads nothing more; keeps the connection until Finish (or 20 s).
  void hold(int64_t buffered) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      noteHeld(buffered);
      std::this_thread::sleep_for(5ms);
    }
    noteHeld(buffered);
  }
  // With unread bytes, the close resets the connection.
  void closeNow(int64_t buffered) {
    noteHeld(buffered);
    if (ssl_) SSL_free(std::exchange(ssl_, nullptr));
    ::close(std::exchange(fd_, -1));
  }

  void serveHttp1() {
    size_t head = std::string::npos;
    readUntil([&] { return (head = in_.find("\r\n\r\n")) != std::string::npos; });
    if (head == std::string::npos) return;
    size_t bodyStart = head + 4;
    // The chunked framing is counted as body here: the figure can only grow.
    readUntil([&] { return static_cast<int64_t>(in_.size() - bodyStart) >= s_.n; });
    body_ = static_cast<int64_t>(in_.size() - bodyStart);
    switch (s_.ending) {
      case Ending::kAnswer:
        send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        closeNow(0);
        break;
      case Ending::kClose:
        closeNow(0);
        break;
      default:
        hold(0);
    }
  }

  void serveHttp2() {
    using namespace testsupport;
    send(settingsFrame({}));
    size_t pos = 0;
    bool preface = false, answered = false;
    // Takes the frames in in_; true once the ending is due.
    auto parse = [&] {
      if (!preface) {
        if (in_.size() < kPreface.size()) return false;
        preface = true;
        pos = kPreface.size();
      }
      while (in_.size() - pos >= 9) {
        auto b = [&](size_t i) { return static_cast<uint8_t>(in_[pos + i]); };
        size_t len = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
        if (in_.size() - pos < 9 + len) break;
        uint8_t type = b(3), flags = b(4);
        uint32_t stream = ((uint32_t{b(5)} & 0x7f) << 24) | (uint32_t{b(6)} << 16) | (uint32_t{b(7)} << 8) | b(8);
        pos += 9 + len;
        if (type == kSettings && !(flags & kAck)) send(settingsAck());
        if (type == kHeaders && s_.ending == Ending::kAnswerFirst && !answered) {
          answered = true;
          send(headersFrame(stream, headerBlock({{":status", "200"}}), true, true));
        }
        if (type == kData && len > 0) {
          body_ += static_cast<int64_t>(len);
          if (s_.ending != Ending::kAnswerFirst) {
            send(windowUpdateFrame(0, static_cast<uint32_t>(len)) +
                 windowUpdateFrame(stream, static_cast<uint32_t>(len)));
          }
          if (s_.ending != Ending::kAnswerFirst && body_ >= s_.n) return true;
        }
      }
      return false;
    };
    auto buffered = [&] { return static_cast<int64_t>(in_.size() - pos); };
    if (s_.ending == Ending::kAnswerFirst) {
      // Reads on: the window the client has is all it can send.
      auto end = std::chrono::steady_clock::now() + 20s;
      while (!stop_ && !ended_ && std::chrono::steady_clock::now() < end) {
        readSome();
        parse();
      }
      noteHeld(buffered());
      return;
    }
    readUntil(parse);
    switch (s_.ending) {
      case Ending::kAnswer:
        std::this_thread::sleep_for(s_.pause);
        send(headersFrame(1, headerBlock({{":status", "200"}}), true, true));
        hold(buffered());
        break;
      case Ending::kReset:
        send(rstFrame(1, kCancel));
        hold(buffered());
        break;
      case Ending::kClose:
        closeNow(buffered());
        break;
      default:
        hold(buffered());
    }
  }

  Script s_;
  int listener_ = -1;
  int port_ = 0;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string in_;
  bool ended_ = false;
  int64_t body_ = 0;
  int64_t heldMax_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// However the server stops an upload, the record counts no byte that did
// not reach it: it stays within what the server read and what its kernel
// held, and (where the server read a fair amount) near what it read.
TEST(JobHTTPClientUpload, CountsOnlyWhatReachedTheServer) {
  struct Case {
    const char* name;
    bool tls, h2;
    Ending ending;
  };
  const Case cases[] = {
      {"HTTP/1.1, answered and closed", false, false, Ending::kAnswer},
      {"HTTP/1.1, closed", false, false, Ending::kClose},
      {"HTTP/1.1, stalled to the deadline", false, false, Ending::kStall},
      {"HTTPS/1.1, answered and closed", true, false, Ending::kAnswer},
      {"HTTPS/1.1, closed", true, false, Ending::kClose},
      {"HTTPS/1.1, stalled to the deadline", true, false, Ending::kStall},
      {"h2c, answered before the body", false, true, Ending::kAnswerFirst},
      {"h2c, answered after a closed window", false, true, Ending::kAnswer},
      {"h2c, stream reset", false, true, Ending::kReset},
      {"h2c, closed", false, true, Ending::kClose},
      {"h2c, stalled to the deadline", false, true, Ending::kStall},
      {"HTTPS/2, answered before the body", true, true, Ending::kAnswerFirst},
      {"HTTPS/2, answered after a closed window", true, true, Ending::kAnswer},
      {"HTTPS/2, stream reset", true, true, Ending::kReset},
      {"HTTPS/2, closed", true, true, Ending::kClose},
      {"HTTPS/2, stalled to the deadline", true, true, Ending::kStall},
  };
  constexpr int64_t kRead = 256 << 10;
  // What the server read and its kernel had not acknowledged yet, at most:
  // its receive window, a few segments.
  constexpr int64_t kUnacked = 64 << 10;
  platform::EventLoop loop(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadStopper peer({.tls = c.tls, .h2 = c.h2, .ending = c.ending, .n = kRead, .pause = 300ms});
    auto record = std::make_shared<vornax::Metrics>();
    record->Logger = platform::Logger({}, platform::Level::kInfo);
    auto j = job("POST", std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(peer.port()) + "/");
    j->ContentSize = 64 << 20;  // far more than the peer lets through
    j->ContentType = "application/octet-stream";
    j->H2C = c.h2 && !c.tls;
    j->UseHTTP11 = !c.h2;
    j->SkipTLSCheck = true;
    j->Timeout = c.ending == Ending::kStall ? 500 * platform::kMillisecond : 20 * platform::kSecond;
    ASSERT_FALSE(j->Init(record.get()));
    std::promise<void> done;
    auto ran = done.get_future();
    platform::Spawn<vornax::Error>(loop.MakeStrand(), j->Run(platform::Context::Background()), "upload",
                                   [&done](vornax::Error) { done.set_value(); });
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    int64_t counted = 0, produced = 0;
    {
      std::lock_guard lock(record->mutex);
      counted = record->TotalWrite;
      produced = record->TotalWriteProcessed;
    }
    peer.Finish();
    EXPECT_LE(counted, peer.reached()) << "read " << peer.read() << ", produced " << produced;
    if (c.ending != Ending::kAnswerFirst) {
      EXPECT_GE(counted, peer.read() - kUnacked) << "reached " << peer.reached();
    }
  }
}

}  // namespace
