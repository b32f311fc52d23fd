/*
 * Builds and reads raw HTTP/2 bytes for tests: frame encoders and parsers, hand-made HPACK blocks
 * beside an nghttp2 encoder that keeps a dynamic table, and RawClient, which reads frames from a
 * socket. RawClient appends received bytes to buf_, and parse cuts whole frames from offset pos_,
 * counting frame types, keeping the last GOAWAY and echoing pings when asked. Next, WaitEof, Poll
 * and Handshake are loops over parse and fill that differ only in when they stop. Handshake sends
 * the preface with our SETTINGS, waits for the peer's own SETTINGS and acknowledges it.
 */
#include "support/h2_raw.hpp"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <iterator>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
}

uint32_t get32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
  // Each byte goes through uint8_t first so a negative char does not sign-extend into the high
  // bits.
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// An HPACK integer (RFC 7541 §5.1): `high` holds the bits above the prefix.
void putInt(std::string& s, uint8_t high, int prefixBits, size_t v) {
  // With a 5-bit prefix, max is 31: 10 fits as high|10, while 1337 becomes high|31 followed by
  // 1306 in 7-bit groups, 0x9a then 0x0a.
  const size_t max = (1u << prefixBits) - 1;
  // A value equal to max also takes the continuation form, emitting max and then a zero byte.
  if (v < max) {
    s += static_cast<char>(high | v);
    return;
  }
  s += static_cast<char>(high | max);
  for (v -= max; v >= 128; v >>= 7) s += static_cast<char>(0x80 | (v & 0x7f));
  s += static_cast<char>(v);
}

// A string literal without Huffman coding (§5.2).
void putString(std::string& s, std::string_view text) {
  // The top bit of the length byte is the Huffman flag, left clear by high 0.
  putInt(s, 0, 7, text.size());
  s += text;
}

int msUntil(Clock::time_point end) {
  // Rounds up so a wait with under a millisecond left is not cut to zero early; a passed deadline
  // clamps to 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string ErrorCodeName(uint32_t code) {
  static const char* const names[] = {
      "NO_ERROR",       "PROTOCOL_ERROR",    "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",
      "STREAM_CLOSED",  "FRAME_SIZE_ERROR",  "REFUSED_STREAM",      "CANCEL",             "COMPRESSION_ERROR",
      "CONNECT_ERROR",  "ENHANCE_YOUR_CALM", "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED",
  };
  // Codes beyond the named ones are shown as their number.
  return code < std::size(names) ? names[code] : std::to_string(code);
}

uint32_t Frame::u32(size_t at) const { return get32(payload, at); }

// ---- frames ----

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.reserve(9 + payload.size());
  size_t n = payload.size();
  // The length field is 24 bits, so only the low 24 bits of n are written.
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // The reserved top bit of the stream id is always written as 0.
  put32(f, stream & 0x7f'ff'ff'ff);
  f += payload;
  return f;
}

std::string settingsFrame(const Settings& values) {
  std::string p;
  // Each setting is six bytes: a 16-bit id, then a 32-bit value.
  for (auto [id, v] : values) {
    p += static_cast<char>(id >> 8);
    p += static_cast<char>(id);
    put32(p, v);
  }
  return frame(kSettings, 0, 0, p);
}

std::string settingsAck() { return frame(kSettings, kAck, 0, ""); }

std::string pingFrame(uint64_t opaque, bool ack) {
  std::string p;
  put32(p, static_cast<uint32_t>(opaque >> 32));
  put32(p, static_cast<uint32_t>(opaque));
  return frame(kPing, ack ? kAck : 0, 0, p);
}

std::string rstFrame(uint32_t stream, uint32_t code) {
  std::string p;
  put32(p, code);
  return frame(kRst, 0, stream, p);
}

std::string windowUpdateFrame(uint32_t stream, uint32_t increment) {
  std::string p;
  put32(p, increment & 0x7f'ff'ff'ff);
  return frame(kWindowUpdate, 0, stream, p);
}

std::string headersFrame(uint32_t stream, std::string_view block, bool endHeaders, bool endStream) {
  return frame(kHeaders, (endHeaders ? kEndHeaders : 0) | (endStream ? kEndStream : 0), stream, block);
}

std::string continuationFrame(uint32_t stream, std::string_view block, bool endHeaders) {
  return frame(kContinuation, endHeaders ? kEndHeaders : 0, stream, block);
}

std::string dataFrame(uint32_t stream, std::string_view data, bool endStream) {
  return frame(kData, endStream ? kEndStream : 0, stream, data);
}

std::optional<Goaway> parseGoaway(const Frame& f) {
  // Anything but a GOAWAY on stream 0 with at least last-stream id and error code gives nullopt;
  // bytes past the first eight are the debug data.
  if (f.type != kGoaway || f.stream != 0 || f.payload.size() < 8) return std::nullopt;
  return Goaway{f.u32(0) & 0x7f'ff'ff'ff, f.u32(4), f.payload.substr(8)};
}

std::optional<Settings> parseSettings(const Frame& f) {
  // A length that is not a multiple of six is rejected whole rather than read in part.
  if (f.type != kSettings || f.stream != 0 || f.payload.size() % 6 != 0) return std::nullopt;
  Settings out;
  for (size_t at = 0; at < f.payload.size(); at += 6) {
    auto id = static_cast<uint16_t>(static_cast<uint8_t>(f.payload[at]) << 8 | static_cast<uint8_t>(f.payload[at + 1]));
    out.emplace_back(id, f.u32(at + 2));
  }
  return out;
}

uint32_t settingOr(const Settings& values, uint16_t id, uint32_t fallback) {
  for (auto [k, v] : values) {
    // No early return, so when an id repeats the last value wins.
    if (k == id) fallback = v;
  }
  return fallback;
}

// ---- HPACK ----

std::string headerBlock(const Fields& fields) {
  std::string b;
  for (const auto& [n, v] : fields) {
    b += '\0';  // literal without indexing, new name (§6.2.2)
    putString(b, n);
    putString(b, v);
  }
  return b;
}

std::string indexedLiteral(std::string_view name, std::string_view value) {
  std::string b;
  // 0x40 with index 0 is a literal with incremental indexing and a new name (§6.2.1), so the
  // peer's decoder adds the field to its dynamic table.
  b += '\x40';
  putString(b, name);
  putString(b, value);
  return b;
}

// Index 62 is the first dynamic-table slot after the 61 static entries, so each byte refers to the
// most recently added entry; n bytes repeat that reference n times.
std::string newestEntryRefs(size_t n) { return std::string(n, static_cast<char>(0x80 | 62)); }

HpackEncoder::HpackEncoder(size_t tableSize) {
  if (nghttp2_hd_deflate_new(&deflater_, tableSize) != 0) throw std::runtime_error("nghttp2_hd_deflate_new failed");
}

HpackEncoder::~HpackEncoder() { nghttp2_hd_deflate_del(deflater_); }

std::string HpackEncoder::Encode(const Fields& fields) {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [n, v] : fields) {
    // Entries point into fields without copying, so fields must stay alive until deflate returns.
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // Sized to nghttp2's bound for these fields, then cut to the bytes actually written.
  std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
  auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  if (n < 0) throw std::runtime_error(std::string("nghttp2_hd_deflate_hd: ") + nghttp2_strerror(static_cast<int>(n)));
  out.resize(static_cast<size_t>(n));
  return out;
}

Fields requestFields(std::string_view method, std::string_view path, std::string_view scheme,
                     std::string_view authority) {
  return {{":method", std::string(method)},
          {":scheme", std::string(scheme)},
          {":path", std::string(path)},
          {":authority", std::string(authority)}};
}

std::string request(uint32_t stream, const std::string& method, const std::string& path, bool endStream) {
  // One HEADERS frame with END_HEADERS set, made of literals that need no encoder state.
  return headersFrame(stream, headerBlock(requestFields(method, path)), true, endStream);
}

// ---- the client ----

RawClient::RawClient(int port, ClientOptions opts)
    : opts_(opts),
      sock_(port, RawSocketOptions{.tls = opts.tls,
                                   .alpnH2 = true,
                                   .connectTimeout = opts.connectTimeout,
                                   .sendTimeout = opts.sendTimeout}) {}

RawClient::~RawClient() = default;

std::optional<Frame> RawClient::parse() {
  std::string_view b(buf_);
  b.remove_prefix(pos_);
  // Until the 9-byte header and its whole payload are buffered nothing is consumed and nullopt is
  // returned.
  if (b.size() < 9) return std::nullopt;
  size_t len = static_cast<uint8_t>(b[0]) << 16 | static_cast<uint8_t>(b[1]) << 8 | static_cast<uint8_t>(b[2]);
  if (b.size() < 9 + len) return std::nullopt;
  Frame f;
  f.type = static_cast<uint8_t>(b[3]);
  f.flags = static_cast<uint8_t>(b[4]);
  f.stream = get32(b, 5) & 0x7f'ff'ff'ff;
  f.payload.assign(b.substr(9, len));
  pos_ += 9 + len;
  // Drop parsed bytes now and then rather than per frame, which would be
  // quadratic in a burst of small frames.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > (1u << 20)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Types 0 to 9 are counted; other types are still returned, just not counted.
  if (f.type < 10) ++counts_[f.type];
  // Every parsed frame is checked, so goaway_ holds the last GOAWAY seen, whichever method read
  // it.
  if (auto g = parseGoaway(f)) goaway_ = std::move(g);
  // Only a non-ack PING with the 8-byte payload is echoed, with ACK set, before the frame is
  // returned to the caller.
  if (opts_.answerPings && f.type == kPing && !(f.flags & kAck) && f.payload.size() == 8) {
    Send(frame(kPing, kAck, 0, f.payload));
  }
  return f;
}

std::optional<Frame> RawClient::Next(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    // Buffered frames come first, so frames already received are still returned after the peer
    // closed or the deadline passed.
    if (auto f = parse()) return f;
    if (readClosed() || !connected() || Clock::now() >= end) return std::nullopt;
    fill(msUntil(end));
  }
}

bool RawClient::WaitEof(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (!readClosed() && connected() && Clock::now() < end) Next(std::chrono::milliseconds(100));
  return readClosed();
}

size_t RawClient::Poll(size_t maxBytes) {
  size_t frames = 0, got = 0;
  for (;;) {
    while (parse()) ++frames;
    // maxBytes is checked between reads, so one fill can overshoot it; fill(0) returning false
    // ends the drain without waiting.
    if (got >= maxBytes) return frames;
    size_t before = buf_.size();
    if (!fill(0)) return frames;
    got += buf_.size() - before;
  }
}

std::optional<Settings> RawClient::Handshake(const Settings& ours, std::chrono::milliseconds limit) {
  // The connection preface and our SETTINGS go out in one write.
  if (!Send(std::string(kPreface) + settingsFrame(ours))) return std::nullopt;
  // The predicate accepts only a SETTINGS without ACK, so the peer's acknowledgement of ours is
  // not taken for its own settings.
  auto f = Until([](const Frame& f) { return f.type == kSettings && !(f.flags & kAck); }, nullptr, limit);
  if (!f) return std::nullopt;
  auto values = parseSettings(*f);
  // A malformed SETTINGS returns nullopt without sending an acknowledgement.
  if (!values || !Send(settingsAck())) return std::nullopt;
  return values;
}

}  // namespace testsupport
