/*
 * Builds an Asio TLS client context from a Config. It sets protocol version bounds, turns off
 * compression and renegotiation, and picks peer verification against either the config's roots or
 * a process-wide system store. It then loads client certificate chains with their keys and sets
 * the ALPN list. Any OpenSSL failure returns an Error holding OpenSSL's queued error text behind a
 * "tls: ..." prefix; success returns the shared context.
 */
#include "platform/tls/client_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "platform/tls/config_internal.hpp"

namespace platform::tls {

namespace asio = boost::asio;

namespace {

Error sslError(std::string_view what) { return Error(std::string(what) + ": " + OpenSSLErrorText("unknown error")); }

// The system's roots, read once: parsing the bundle costs tens of
// milliseconds, which every worker of a large -n would otherwise pay. The
// store is only read once built, so contexts on any thread may share it.
X509_STORE* systemRoots() {
  // The function-local static runs the initializer once per process; if loading fails, the null
  // result is cached too, so every later call also gets null without retrying.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    return s;
  }();
  return store;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> NewClientContext(const Config& config) {
  // Drops stale queued errors so that sslError reports only failures raised by this call.
  ERR_clear_error();
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // A MinVersion of 0 selects TLS 1.2 as the floor; a MaxVersion of 0 leaves the library's maximum
  // in place.
  if (SSL_CTX_set_min_proto_version(c, config.MinVersion != 0 ? config.MinVersion : TLS1_2_VERSION) != 1) {
    return Fail(sslError("tls: minimum version"));
  }
  if (config.MaxVersion != 0 && SSL_CTX_set_max_proto_version(c, config.MaxVersion) != 1) {
    return Fail(sslError("tls: maximum version"));
  }

  if (config.InsecureSkipVerify) {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (config.RootCAs) {
      // Explicit RootCAs go into the context's own store, so the system roots are not trusted in
      // that case.
      X509_STORE* store = SSL_CTX_get_cert_store(c);
      for (const auto& cert : config.RootCAs->data().certs) {
        if (X509_STORE_add_cert(store, cert.get()) != 1) return Fail(sslError("tls: root certificates"));
      }
    } else if (X509_STORE* roots = systemRoots()) {
      // set1 takes its own reference, so freeing this context leaves the shared store alive.
      SSL_CTX_set1_cert_store(c, roots);
    } else {
      return Fail(sslError("tls: system root certificates"));
    }
  }

  for (const KeyPair& pair : config.Certificates) {
    const auto& data = pair.data();
    // Pairs lacking a chain or a key are skipped silently rather than failing.
    if (data.chain.empty() || !data.key) continue;
    if (SSL_CTX_use_certificate(c, data.chain.front().get()) != 1) return Fail(sslError("tls: certificate"));
    for (size_t i = 1; i < data.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(c, data.chain[i].get()) != 1) return Fail(sslError("tls: certificate chain"));
    }
    if (SSL_CTX_use_PrivateKey(c, data.key.get()) != 1) return Fail(sslError("tls: private key"));
  }

  std::string protos;
  for (const auto& p : config.NextProtos) {
    // ALPN wire form prefixes each name with a one-byte length, e.g. "h2","http/1.1" becomes
    // "\x02h2\x08http/1.1"; empty names and names over 255 bytes cannot be encoded that way.
    if (p.empty() || p.size() > 255) continue;
    protos += static_cast<char>(p.size());
    protos += p;
  }
  // SSL_CTX_set_alpn_protos returns 0 on success.
  if (!protos.empty() && SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(protos.data()),
                                                 static_cast<unsigned int>(protos.size())) != 0) {
    return Fail(sslError("tls: ALPN"));
  }
  return ctx;
}

}  // namespace platform::tls
