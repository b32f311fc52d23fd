#pragma once
// The first flight of a TLS handshake, written and read by hand: a
// ClientHello that offers one cipher suite at one protocol version, and the
// server's ServerHello (or HelloRetryRequest) that answers it. The suite
// probe uses them instead of OpenSSL's handshake, so that suites the linked
// OpenSSL cannot negotiate (RC4, 3DES) can still be asked for. No I/O; safe
// from any thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::tls {

inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// One plaintext handshake record holding a ClientHello that offers exactly
// `suite` at `version` (kVersionTLS12 or kVersionTLS13): fresh random bytes,
// null compression, SNI for serverName unless it is empty or an IP literal,
// every registered group (elliptic curves, finite-field and post-quantum
// groups), point formats and signature algorithms; for TLS 1.3 also
// supported_versions [1.3], a 32-byte session id and an X25519 key share of a
// key generated for this hello. Fails for another version, a server name
// longer than 255 bytes, or when the system's randomness or key generation fails.
Result<std::vector<uint8_t>> BuildClientHello(uint16_t version, uint16_t suite, std::string_view serverName);

// What a well-formed ServerHello or HelloRetryRequest says.
struct ServerHello {
  uint16_t Version = 0;            // from supported_versions when present, else legacy_version
  uint16_t CipherSuite = 0;        // the suite the server chose
  bool HelloRetryRequest = false;  // the random is the HelloRetryRequest value
};

enum class HelloOutcome {
  kNeedMore,     // nothing decided yet: the first handshake message is incomplete
  kNotSelected,  // a fatal alert or close_notify, any other record but a handshake one, or a malformed reply
  kHello,        // a well-formed ServerHello (or HelloRetryRequest): see hello
};

struct ServerHelloResult {
  HelloOutcome outcome = HelloOutcome::kNeedMore;
  ServerHello hello;  // for kHello only
};

// Reads the server's bytes received so far (every record from the first
// one; the first handshake message may be spread over several records).
// Records of warning alerts (unrecognized_name, say) before or between
// those records are passed over.
// Every length is checked against its parent before use: a record longer
// than 2^14+256 bytes, a session id longer than 32, an extension block or an
// extension that runs past its parent, trailing bytes, a repeated
// extension, a supported_versions that is not two bytes, a non-null
// compression or a legacy_version above TLS 1.2 make the reply malformed.
// Never reads past received.
ServerHelloResult ParseServerHello(std::span<const uint8_t> received);

// Whether hello selects exactly the offered suite at the offered version.
inline bool SelectsOffer(const ServerHello& hello, uint16_t version, uint16_t suite) {
  return hello.Version == version && hello.CipherSuite == suite;
}

}  // namespace platform::tls
