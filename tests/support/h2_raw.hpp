#pragma once
// A frame-level HTTP/2 client for tests and benchmarks: it sends whatever
// bytes it is given, valid or hostile, over clear TCP or TLS (ALPN "h2"), and
// reads frames back. Every operation is bounded by a deadline, so a test
// against a peer that stops reading or answering ends.
//
// Thread safety: none; one client is used by one thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw_socket.hpp"

struct nghttp2_hd_deflater;

namespace testsupport {

// Frame types, flags, error codes and setting identifiers (RFC 9113 §6, §7).
enum : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRst = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum : uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };
enum : uint32_t {
  kNoError = 0,
  kProtocolError = 1,
  kInternalError = 2,
  kFlowControlError = 3,
  kSettingsTimeout = 4,
  kStreamClosed = 5,
  kFrameSizeError = 6,
  kRefusedStream = 7,
  kCancel = 8,
  kCompressionError = 9,
  kConnectError = 10,
  kEnhanceYourCalm = 11,
  kInadequateSecurity = 12,
  kHttp11Required = 13,
};
enum : uint16_t {
  kHeaderTableSize = 1,
  kEnablePush = 2,
  kMaxConcurrentStreams = 3,
  kInitialWindowSize = 4,
  kMaxFrameSize = 5,
  kMaxHeaderListSize = 6,
};
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// "ENHANCE_YOUR_CALM" for 11; the number as text for codes without a name.
std::string ErrorCodeName(uint32_t code);

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
  // The big-endian 32-bit word at byte offset `at` of the payload.
  uint32_t u32(size_t at) const;
};

using Fields = std::vector<std::pair<std::string, std::string>>;
using Settings = std::vector<std::pair<uint16_t, uint32_t>>;

// ---- frames ----

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
std::string settingsFrame(const Settings& values);
std::string settingsAck();
std::string pingFrame(uint64_t opaque = 0, bool ack = false);
std::string rstFrame(uint32_t stream, uint32_t code);
std::string windowUpdateFrame(uint32_t stream, uint32_t increment);
std::string headersFrame(uint32_t stream, std::string_view block, bool endHeaders, bool endStream);
std::string continuationFrame(uint32_t stream, std::string_view block, bool endHeaders);
std::string dataFrame(uint32_t stream, std::string_view data, bool endStream);

struct Goaway {
  uint32_t lastStream = 0;
  uint32_t code = 0;
  std::string debug;  // the opaque debug data
};
// None when the frame is not a well-formed GOAWAY.
std::optional<Goaway> parseGoaway(const Frame& f);
// The values of a SETTINGS frame in their order; none when malformed.
std::optional<Settings> parseSettings(const Frame& f);
// The last value for id in values, or fallback.
uint32_t settingOr(const Settings& values, uint16_t id, uint32_t fallback);

// ---- HPACK (RFC 7541) ----

// Literal fields without indexing: blocks that leave the peer's dynamic table
// alone, so they can be mixed freely with any other block.
std::string headerBlock(const Fields& fields);
// One literal with incremental indexing and a new name (§6.2.1): the peer adds
// name/value to its dynamic table as entry 62, pushing older entries down.
std::string indexedLiteral(std::string_view name, std::string_view value);
// n one-byte indexed fields (§6.1) all naming dynamic entry 62, the newest.
std::string newestEntryRefs(size_t n);

// nghttp2's encoder with a dynamic table that lives as long as the object:
// blocks must reach the peer in the order they were encoded, on one
// connection. Raw blocks that index (indexedLiteral) shift the peer's table
// under it: use one or the other on a connection.
class HpackEncoder {
 public:
  explicit HpackEncoder(size_t tableSize = 4096);
  ~HpackEncoder();
  HpackEncoder(const HpackEncoder&) = delete;
  HpackEncoder& operator=(const HpackEncoder&) = delete;
  std::string Encode(const Fields& fields);

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

Fields requestFields(std::string_view method, std::string_view path, std::string_view scheme = "http",
                     std::string_view authority = "t");
// A HEADERS frame of literal fields (no table state): GET and the like.
std::string request(uint32_t stream, const std::string& method, const std::string& path, bool endStream);

// ---- the client ----

struct ClientOptions {
  bool tls = false;  // TLS via OpenSSL: ALPN "h2", SNI "localhost", no certificate check
  std::chrono::milliseconds connectTimeout{5000};  // TCP connect and TLS handshake together
  std::chrono::milliseconds sendTimeout{10000};    // the bound of one Send
  bool answerPings = true;                         // Next and Poll acknowledge PINGs
};

// One connection to 127.0.0.1:port. Not reading is simply not calling Next or
// Poll: the peer's frames then wait in the socket buffers.
class RawClient {
 public:
  explicit RawClient(int port, ClientOptions opts = {});
  ~RawClient();

  bool connected() const { return sock_.connected(); }
  const std::string& error() const { return sock_.error(); }  // why the connection failed, "" if it did not
  std::string alpn() const { return sock_.alpn(); }           // the protocol TLS agreed on, "" for clear TCP

  // As RawSocket::Send: a Send that failed may have left a partial frame
  // behind, so every later one fails at once.
  bool Send(std::string_view bytes) { return sock_.Send(bytes); }
  bool Send(std::string_view bytes, std::chrono::milliseconds limit) { return sock_.Send(bytes, limit); }

  // The next frame, acknowledging PINGs on the way; none once the read side
  // has closed (EOF or reset) with every frame read, or when the limit passed.
  std::optional<Frame> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Frames up to the first that matches; none if EOF or the limit came first.
  template <class Pred>
  std::optional<Frame> Until(Pred pred, std::vector<Frame>* seen = nullptr,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto f = Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (seen) seen->push_back(*f);
      if (pred(*f)) return f;
    }
    return std::nullopt;
  }
  // Reads and drops frames until the peer hangs up.
  bool WaitEof(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads what has arrived, without waiting, and drops the frames: at most
  // maxBytes, so a flood of answers cannot hold up the caller. Returns the
  // number of frames read. GOAWAY, EOF and resets are noted as with Next.
  size_t Poll(size_t maxBytes = 4 << 20);

  // The preface and our SETTINGS, then the peer's SETTINGS (returned) and our
  // ACK of them. None if the peer's did not come within limit.
  std::optional<Settings> Handshake(const Settings& ours = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));

  bool peerClosed() const { return sock_.readClosed() || sock_.wasReset(); }  // EOF or reset seen, reading or sending
  bool wasReset() const { return sock_.wasReset(); }  // ECONNRESET or EPIPE rather than a clean EOF
  // Nothing more to read: EOF or reset on the read side. A reset seen by Send
  // leaves what had arrived before it readable (a GOAWAY, say).
  bool readClosed() const { return sock_.readClosed(); }
  bool sendFailed() const { return sock_.sendFailed(); }
  // The last GOAWAY read, if any.
  const std::optional<Goaway>& goaway() const { return goaway_; }
  uint64_t framesRead(uint8_t type) const { return type < 10 ? counts_[type] : 0; }
  HpackEncoder& encoder() { return encoder_; }

 private:
  // Reads once into buf_ when something arrives within timeoutMs (0: do not
  // wait). False when nothing came: timeout, EOF or reset.
  bool fill(int timeoutMs) { return sock_.ReadSome(buf_, timeoutMs); }
  std::optional<Frame> parse();

  ClientOptions opts_;
  RawSocket sock_;
  std::string buf_;  // bytes read, not yet parsed, from pos_ on
  size_t pos_ = 0;
  std::optional<Goaway> goaway_;
  uint64_t counts_[10] = {};
  HpackEncoder encoder_;
};

inline auto isType(uint8_t type, uint32_t stream) {
  return [=](const Frame& f) { return f.type == type && f.stream == stream; };
}

}  // namespace testsupport
