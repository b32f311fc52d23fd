#include "platform/tls/hello.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <string>

namespace platform::tls {

namespace {

// Record content types and handshake message types (RFC 8446 B.1, B.3).
constexpr uint8_t kContentAlert = 21;
constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kClientHelloType = 1;
constexpr uint8_t kServerHelloType = 2;

// Extension numbers (IANA "TLS ExtensionType Values").
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtECPointFormats = 11;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtExtendedMasterSecret = 23;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kExtPSKKeyExchangeModes = 45;
constexpr uint16_t kExtKeyShare = 51;
constexpr uint16_t kExtRenegotiationInfo = 0xff01;

constexpr uint16_t kGroupX25519 = 0x001d;
// Every group a server may pick (IANA "TLS Supported Groups"), so that none
// is refused for want of its group: the probe ends at the server's first
// reply, so offering one costs no key. Only X25519 gets a key share; a TLS
// 1.3 server that picks another group answers with a HelloRetryRequest,
// which names the suite as well. The order is a client's usual preference;
// servers that follow it still pick something.
constexpr uint16_t kGroups[] = {
    kGroupX25519, 0x0017, 0x001e, 0x0018, 0x0019,  // x25519, secp256r1, x448, secp384r1, secp521r1
    0x11ec, 0x11eb, 0x11ed,                        // X25519MLKEM768, SecP256r1MLKEM768, SecP384r1MLKEM1024
    0x6399, 0x639a,                                // X25519Kyber768Draft00, SecP256r1Kyber768Draft00
    0x0200, 0x0201, 0x0202,                        // MLKEM512, MLKEM768, MLKEM1024
    0x0100, 0x0101, 0x0102, 0x0103, 0x0104,        // ffdhe2048, 3072, 4096, 6144, 8192
    0x001f, 0x0020, 0x0021,                        // brainpoolP256r1tls13, P384r1tls13, P512r1tls13
    0x001a, 0x001b, 0x001c,                        // brainpoolP256r1, P384r1, P512r1 (TLS 1.2)
    0x0029,                                        // curveSM2
    0x0022, 0x0023, 0x0024, 0x0025,                // GC256A, B, C, D
    0x0026, 0x0027, 0x0028,                        // GC512A, B, C
    0x0016, 0x0015, 0x0014, 0x0013, 0x0012,        // secp256k1, secp224r1, secp224k1, secp192r1, secp192k1
    0x0011, 0x0010, 0x000f,                        // secp160r2, secp160r1, secp160k1
    0x000e, 0x000d, 0x000c, 0x000b,                // sect571r1, sect571k1, sect409r1, sect409k1
    0x000a, 0x0009, 0x0008, 0x0007, 0x0006,        // sect283r1, sect283k1, sect239k1, sect233r1, sect233k1
    0x0005, 0x0004, 0x0003, 0x0002, 0x0001,        // sect193r2, sect193r1, sect163r2, sect163r1, sect163k1
};
constexpr uint16_t kSignatureAlgorithms[] = {
    0x0403, 0x0503, 0x0603,  // ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384, ecdsa_secp521r1_sha512
    0x0807, 0x0808,          // ed25519, ed448
    0x0804, 0x0805, 0x0806,  // rsa_pss_rsae_sha256/384/512
    0x0809, 0x080a, 0x080b,  // rsa_pss_pss_sha256/384/512
    0x0401, 0x0501, 0x0601,  // rsa_pkcs1_sha256/384/512
    0x0201, 0x0203,          // rsa_pkcs1_sha1, ecdsa_sha1
};

// The largest record fragment a peer may send (RFC 8446 5.2: 2^14 plus the
// expansion allowed to protected records; a plaintext one is smaller still).
constexpr size_t kMaxRecord = (1 << 14) + 256;
// The largest ServerHello body: version, random, session id, suite,
// compression and a full extensions block.
constexpr size_t kMaxServerHello = 2 + 32 + 1 + 32 + 2 + 1 + 2 + 0xffff;

// SHA-256 of "HelloRetryRequest": the random of a HelloRetryRequest (RFC 8446 4.1.3).
constexpr std::array<uint8_t, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Appends big-endian fields; a length prefix is reserved by open and filled
// by close once its contents are written.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // Reserves a length of `width` bytes; returns where its contents start.
  size_t open(int width) {
    out_.insert(out_.end(), static_cast<size_t>(width), 0);
    return out_.size();
  }
  void close(size_t start, int width) {
    size_t n = out_.size() - start;
    for (int i = 0; i < width; ++i) out_[start - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
  }
  // An extension: its type, then a 2-byte length around what body writes.
  template <class F>
  void extension(uint16_t type, F body) {
    u16(type);
    size_t at = open(2);
    body();
    close(at, 2);
  }

 private:
  std::vector<uint8_t>& out_;
};

// Reads big-endian fields without ever passing the end; a read that does
// not fit fails and leaves the reader failed.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> b) : b_(b) {}
  bool u8(uint8_t& v) {
    if (b_.size() < 1) return fail();
    v = b_[0];
    b_ = b_.subspan(1);
    return true;
  }
  bool u16(uint16_t& v) {
    if (b_.size() < 2) return fail();
    v = static_cast<uint16_t>(b_[0] << 8 | b_[1]);
    b_ = b_.subspan(2);
    return true;
  }
  bool take(size_t n, std::span<const uint8_t>& out) {
    if (b_.size() < n) return fail();
    out = b_.first(n);
    b_ = b_.subspan(n);
    return true;
  }
  size_t remaining() const { return b_.size(); }

 private:
  bool fail() {
    b_ = {};
    return false;
  }
  std::span<const uint8_t> b_;
};

bool isIPLiteral(std::string_view host) {
  std::string text(host.substr(0, host.find('%')));  // an IPv6 zone is no part of the address
  std::array<uint8_t, 16> buf;
  return ::inet_pton(AF_INET, text.c_str(), buf.data()) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The public half of a fresh X25519 key. The private half is dropped: the
// probe never goes past the server's first reply.
Result<std::array<uint8_t, 32>> x25519PublicKey() {
  std::unique_ptr<EVP_PKEY, PKeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail("tls: X25519 key generation failed");
  }
  return pub;
}

// Whether the alerts received so far (level, description pairs; the last
// one may be cut) are all warnings that leave the connection open:
// close_notify ends it whatever its level (RFC 5246 7.2.1).
bool onlyWarnings(std::span<const uint8_t> alerts) {
  constexpr uint8_t kWarning = 1, kCloseNotify = 0;
  for (size_t i = 0; i < alerts.size(); i += 2) {
    if (alerts[i] != kWarning || (i + 1 < alerts.size() && alerts[i + 1] == kCloseNotify)) return false;
  }
  return true;
}

// The ServerHello body (after the 4-byte handshake header); false when malformed.
bool parseServerHelloBody(std::span<const uint8_t> body, ServerHello& out) {
  ByteReader r(body);
  uint16_t legacyVersion = 0, suite = 0;
  uint8_t sessionIdLen = 0, compression = 0;
  std::span<const uint8_t> random, sessionId;
  if (!r.u16(legacyVersion) || !r.take(32, random) || !r.u8(sessionIdLen) || sessionIdLen > 32 ||
      !r.take(sessionIdLen, sessionId) || !r.u16(suite) || !r.u8(compression)) {
    return false;
  }
  // We offered null compression only; and no version above TLS 1.2 is ever
  // negotiated by legacy_version (RFC 8446 4.1.3).
  if (compression != 0 || legacyVersion > kVersionTLS12) return false;
  bool retry = std::equal(random.begin(), random.end(), kHelloRetryRandom.begin());

  bool haveSupportedVersion = false;
  uint16_t supportedVersion = 0;
  if (r.remaining() > 0) {  // no extensions block at all is well-formed (RFC 5246 7.4.1.3)
    uint16_t extensionsLen = 0;
    if (!r.u16(extensionsLen) || extensionsLen != r.remaining()) return false;
    std::bitset<65536> seen;
    while (r.remaining() > 0) {
      uint16_t type = 0, len = 0;
      std::span<const uint8_t> data;
      if (!r.u16(type) || !r.u16(len) || !r.take(len, data)) return false;
      if (seen.test(type)) return false;
      seen.set(type);
      if (type == kExtSupportedVersions) {
        // The server's form: the one selected version, nothing else.
        ByteReader v(data);
        if (len != 2 || !v.u16(supportedVersion)) return false;
        haveSupportedVersion = true;
      }
    }
  }
  if (haveSupportedVersion && legacyVersion != kVersionTLS12) return false;
  // A HelloRetryRequest exists only in TLS 1.3, which it must name.
  if (retry && !haveSupportedVersion) return false;
  out.Version = haveSupportedVersion ? supportedVersion : legacyVersion;
  out.CipherSuite = suite;
  out.HelloRetryRequest = retry;
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> BuildClientHello(uint16_t version, uint16_t suite, std::string_view serverName) {
  if (version != kVersionTLS12 && version != kVersionTLS13) return Fail("tls: no ClientHello for this version");
  bool tls13 = version == kVersionTLS13;
  if (!serverName.empty() && serverName.back() == '.') serverName.remove_suffix(1);  // RFC 6066 3: no trailing dot
  bool sni = !serverName.empty() && !isIPLiteral(serverName);
  if (sni && serverName.size() > 255) return Fail("tls: server name too long");

  std::array<uint8_t, 32> random{}, sessionId{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1 ||
      (tls13 && RAND_bytes(sessionId.data(), static_cast<int>(sessionId.size())) != 1)) {
    return Fail("tls: no random bytes");
  }
  std::array<uint8_t, 32> keyShare{};
  if (tls13) {
    auto pub = x25519PublicKey();
    if (!pub) return Fail(pub.error());
    keyShare = *pub;
  }

  std::vector<uint8_t> out;
  out.reserve(512);
  ByteWriter w(out);
  w.u8(kContentHandshake);
  w.u16(0x0301);  // legacy_record_version of a first ClientHello (RFC 8446 5.1)
  size_t record = w.open(2);
  w.u8(kClientHelloType);
  size_t hello = w.open(3);
  w.u16(kVersionTLS12);  // legacy_version; TLS 1.3 is asked for by supported_versions
  w.bytes(random);
  // TLS 1.3's middlebox compatibility mode wants a non-empty session id (RFC 8446 D.4).
  w.u8(tls13 ? 32 : 0);
  if (tls13) w.bytes(sessionId);
  w.u16(2);
  w.u16(suite);
  w.u8(1);
  w.u8(0);  // null compression

  size_t extensions = w.open(2);
  if (sni) {
    w.extension(kExtServerName, [&] {
      size_t list = w.open(2);
      w.u8(0);  // host_name
      size_t name = w.open(2);
      w.bytes({reinterpret_cast<const uint8_t*>(serverName.data()), serverName.size()});
      w.close(name, 2);
      w.close(list, 2);
    });
  }
  w.extension(kExtSupportedGroups, [&] {
    size_t list = w.open(2);
    for (uint16_t g : kGroups) w.u16(g);
    w.close(list, 2);
  });
  w.extension(kExtECPointFormats, [&] {
    w.u8(1);
    w.u8(0);  // uncompressed
  });
  w.extension(kExtSignatureAlgorithms, [&] {
    size_t list = w.open(2);
    for (uint16_t s : kSignatureAlgorithms) w.u16(s);
    w.close(list, 2);
  });
  if (tls13) {
    w.extension(kExtSupportedVersions, [&] {
      w.u8(2);
      w.u16(kVersionTLS13);
    });
    w.extension(kExtPSKKeyExchangeModes, [&] {
      w.u8(1);
      w.u8(1);  // psk_dhe_ke
    });
    w.extension(kExtKeyShare, [&] {
      size_t list = w.open(2);
      w.u16(kGroupX25519);
      w.u16(static_cast<uint16_t>(keyShare.size()));
      w.bytes(keyShare);
      w.close(list, 2);
    });
  } else {
    w.extension(kExtExtendedMasterSecret, [] {});
    // Secure renegotiation by the extension (RFC 5746 3.4) rather than the
    // signalling suite, so that the offer holds the probed suite only.
    w.extension(kExtRenegotiationInfo, [&] { w.u8(0); });
  }
  w.close(extensions, 2);
  w.close(hello, 3);
  w.close(record, 2);
  return out;
}

ServerHelloResult ParseServerHello(std::span<const uint8_t> received) {
  constexpr ServerHelloResult needMore{HelloOutcome::kNeedMore, {}};
  constexpr ServerHelloResult notSelected{HelloOutcome::kNotSelected, {}};
  // The handshake bytes of the records read so far: the first message may
  // come in pieces, each in a record of its own.
  std::vector<uint8_t> handshake;
  size_t pos = 0;
  for (;;) {
    if (!handshake.empty() && handshake[0] != kServerHelloType) return notSelected;
    if (handshake.size() >= 4) {
      size_t len = size_t{handshake[1]} << 16 | size_t{handshake[2]} << 8 | handshake[3];
      if (len > kMaxServerHello) return notSelected;
      if (handshake.size() - 4 >= len) {
        ServerHelloResult r{HelloOutcome::kHello, {}};
        if (!parseServerHelloBody(std::span<const uint8_t>(handshake).subspan(4, len), r.hello)) return notSelected;
        return r;
      }
    }
    // The next record: type, version, length. A record of warning alerts is
    // passed over (a server that does not know the name we sent may say so,
    // unrecognized_name, and answer all the same); anything else but a
    // handshake record settles it at once.
    std::span<const uint8_t> rest = received.subspan(pos);
    if (rest.empty()) return needMore;
    if (rest[0] != kContentHandshake && rest[0] != kContentAlert) return notSelected;
    if (rest.size() >= 2 && rest[1] != 0x03) return notSelected;
    if (rest.size() < 5) return needMore;
    size_t len = size_t{rest[3]} << 8 | rest[4];
    // Handshake and alert records are never empty (RFC 8446 5.1).
    if (len == 0 || len > kMaxRecord) return notSelected;
    if (rest[0] == kContentAlert) {
      // A fatal alert is known by its first byte.
      if (len % 2 != 0 || !onlyWarnings(rest.subspan(5, std::min(len, rest.size() - 5)))) return notSelected;
      if (rest.size() - 5 < len) return needMore;
    } else {
      if (rest.size() - 5 < len) return needMore;
      handshake.insert(handshake.end(), rest.begin() + 5, rest.begin() + 5 + static_cast<ptrdiff_t>(len));
    }
    pos += 5 + len;
  }
}

}  // namespace platform::tls
