// Asio's SSL part is compiled here, once for the program (the rest of Asio
// is compiled in platform/context/asio_impl.cpp).
#include <boost/asio/ssl/impl/src.hpp>

#include "platform/tls/server_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "platform/tls/config_internal.hpp"

namespace platform::tls {

namespace asio = boost::asio;

namespace {

// The context together with what its callbacks read.
struct ServerContext {
  // The ServerContext owns the context and the ALPN list together, so the aliasing pointer
  // returned by NewServerContext keeps both alive for as long as any holder has the context.
  ServerContext() : ctx(asio::ssl::context::tls_server) {}
  asio::ssl::context ctx;
  std::string protos;  // ALPN wire format: length-prefixed names
};

// This is the ALPN select callback. When the two lists share no name, SSL_TLSEXT_ERR_NOACK lets
// the handshake go on without ALPN instead of failing it.
int selectProto(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void* arg) {
  auto* sc = static_cast<const ServerContext*>(arg);
  unsigned char* chosen = nullptr;
  // Walks the server's list in order and takes the first the client offers.
  int r = SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(sc->protos.data()),
                                static_cast<unsigned int>(sc->protos.size()), in, inlen);
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

Error sslError(std::string_view what) { return Error(std::string(what) + ": " + OpenSSLErrorText("unknown error")); }

// OpenSSL names of the suites, split into TLS 1.3 ("TLS_AES_128_GCM_SHA256")
// and older ones ("ECDHE-RSA-AES128-GCM-SHA256"). Unknown numbers are left out.
void suiteNames(SSL_CTX* ctx, const std::vector<uint16_t>& ids, std::string& tls13, std::string& tls12) {
  // SSL_CIPHER_find needs an SSL object rather than a context. If SSL_new fails, both lists stay
  // empty, and NewServerContext then reports that none of the configured suites is supported.
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return;
  for (uint16_t id : ids) {
    // The suite number is split big-endian into the two wire bytes, so 0xc02f becomes {0xc0,
    // 0x2f}.
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)};
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl, bytes);
    if (!c) continue;
    // The high byte picks the list: 0x1301 gives 0x13 and goes to tls13, while 0xc02f goes to
    // tls12.
    std::string& list = (id >> 8) == 0x13 ? tls13 : tls12;
    // Names are joined with ':' in the given order, so {0x1301, 0x1302} gives
    // "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384".
    if (!list.empty()) list += ':';
    list += SSL_CIPHER_get_name(c);
  }
  SSL_free(ssl);
  // Lookups of unknown suites can leave entries in the OpenSSL error queue; clearing them keeps
  // them out of later sslError texts.
  ERR_clear_error();
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> NewServerContext(const Config& config) {
  if (config.Certificates.empty()) return Fail("tls: no certificates configured");
  // Stale entries are cleared first so that any error text reported below comes from this call's
  // own failures.
  ERR_clear_error();
  auto sc = std::make_shared<ServerContext>();
  SSL_CTX* ctx = sc->ctx.native_handle();
  sc->ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);

  for (const KeyPair& pair : config.Certificates) {
    const auto& data = pair.data();
    // This check runs before front() is taken, which would be undefined on an empty chain.
    if (data.chain.empty() || !data.key) return Fail("tls: empty key pair");
    // The first certificate of a chain is the one presented; the ones after it are sent as its
    // chain.
    if (SSL_CTX_use_certificate(ctx, data.chain.front().get()) != 1) return Fail(sslError("tls: certificate"));
    for (size_t i = 1; i < data.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, data.chain[i].get()) != 1) return Fail(sslError("tls: certificate chain"));
    }
    if (SSL_CTX_use_PrivateKey(ctx, data.key.get()) != 1) return Fail(sslError("tls: private key"));
    if (SSL_CTX_check_private_key(ctx) != 1) return Fail(sslError("tls: private key"));
  }

  // A version of 0 leaves OpenSSL's own bound in place; the same holds for the maximum.
  if (config.MinVersion != 0 && SSL_CTX_set_min_proto_version(ctx, config.MinVersion) != 1) {
    return Fail(sslError("tls: minimum version"));
  }
  if (config.MaxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, config.MaxVersion) != 1) {
    return Fail(sslError("tls: maximum version"));
  }

  // An empty suite list keeps OpenSSL's default suites for every version.
  if (!config.CipherSuites.empty()) {
    std::string tls13, tls12;
    suiteNames(ctx, config.CipherSuites, tls13, tls12);
    // A list is set only when it got names, so a configuration of only TLS 1.2 suites leaves the
    // TLS 1.3 suites at their defaults.
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
      return Fail(sslError("tls: cipher suites"));
    }
    if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
      return Fail(sslError("tls: cipher suites"));
    }
    if (tls13.empty() && tls12.empty()) return Fail("tls: none of the configured cipher suites is supported");
  }

  // The list is copied so that the defaults can stand in for it without changing the config.
  std::vector<std::string> protos = config.NextProtos;
  if (protos.empty()) protos.assign(std::begin(kDefaultServerProtos), std::end(kDefaultServerProtos));
  for (const auto& p : protos) {
    // The length prefix is a single byte, so empty names and names longer than 255 are skipped.
    // "h2" and "http/1.1" give "\x02h2\x08http/1.1".
    if (p.empty() || p.size() > 255) continue;
    sc->protos += static_cast<char>(p.size());
    sc->protos += p;
  }
  // The callback gets a raw pointer to sc; it stays valid because the returned pointer shares sc's
  // ownership.
  SSL_CTX_set_alpn_select_cb(ctx, selectProto, sc.get());

  // The context shares its owner's life, so the callback's list stays valid.
  return std::shared_ptr<asio::ssl::context>(sc, &sc->ctx);
}

}  // namespace platform::tls
