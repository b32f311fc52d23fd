#pragma once
// TLS configuration in our own terms: key pairs, pools of trusted
// authorities and the settings a connection is made with. The OpenSSL
// objects stay behind these types; the HTTP layer turns a Config into an
// SSL_CTX.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::tls {

namespace detail {
struct KeyPairData;
struct CertPoolData;
}  // namespace detail

// A certificate chain with the private key of its first certificate.
class KeyPair {
 public:
  // Parses PEM texts; fails when either cannot be read or the key does not
  // belong to the certificate.
  static Result<KeyPair> FromPEM(std::string_view certPEM, std::string_view keyPEM);
  static Result<KeyPair> FromFiles(const std::string& certFile, const std::string& keyFile);
  const detail::KeyPairData& data() const { return *data_; }

 private:
  std::shared_ptr<const detail::KeyPairData> data_;
};

// A set of trusted authorities.
class CertPool {
 public:
  CertPool();
  // Adds every certificate found in pem; false when none could be added.
  bool AppendCertsFromPEM(std::string_view pem);
  size_t Size() const;
  const detail::CertPoolData& data() const { return *data_; }

 private:
  std::shared_ptr<detail::CertPoolData> data_;
};

struct Config {
  std::vector<KeyPair> Certificates;   // presented to the peer
  std::shared_ptr<CertPool> RootCAs;   // trusted by a client; null = the system's
  bool InsecureSkipVerify = false;     // a client accepts any certificate
  uint16_t MinVersion = 0;             // 0 = the library's default
  uint16_t MaxVersion = 0;
  std::vector<uint16_t> CipherSuites;  // IANA numbers; empty = defaults
  std::vector<std::string> NextProtos; // ALPN offer, most preferred first
  std::string ServerName;              // SNI and the name a client verifies
};

// The text of the OpenSSL errors queued on this thread (and clears them).
std::string OpenSSLErrorText(std::string_view fallback);

}  // namespace platform::tls
