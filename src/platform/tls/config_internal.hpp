#pragma once
// The OpenSSL objects behind our TLS types. For the TLS and HTTP layers only.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "platform/tls/config.hpp"

namespace platform::tls::detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct KeyPairData {
  std::vector<X509Ptr> chain;  // leaf first
  PKeyPtr key;
};

struct CertPoolData {
  std::vector<X509Ptr> certs;
};

}  // namespace platform::tls::detail
