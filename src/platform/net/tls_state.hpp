#pragma once
// The negotiated parameters of a TLS connection, as a connection reports them
// and the HTTP client's trace hooks pass them on.

#include <cstdint>
#include <string>

namespace platform::http {

struct TLSConnState {
  uint16_t Version = 0;            // 0x0303 = TLS 1.2, 0x0304 = TLS 1.3
  uint16_t CipherSuite = 0;        // IANA number
  std::string CipherSuiteName;     // registered name ("TLS_AES_128_GCM_SHA256"), "" when unknown
  std::string NegotiatedProtocol;  // ALPN result ("h2", "http/1.1", "")
  std::string ServerName;          // SNI sent ("" for an IP literal)
  bool HandshakeComplete = false;
  bool DidResume = false;          // the session was resumed
};

}  // namespace platform::http
