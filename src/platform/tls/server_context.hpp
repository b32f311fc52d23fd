#pragma once
// The OpenSSL context of a TLS server, built from a Config. It names Asio's
// SSL context, so it is for the .cpp files of the layers that run TLS
// connections (the HTTP layer), not for code that only configures TLS.

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "platform/base/error.hpp"
#include "platform/tls/config.hpp"

namespace platform::tls {

// The server's protocols for ALPN when Config::NextProtos is empty, most
// preferred first.
inline constexpr const char* kDefaultServerProtos[] = {"h2", "http/1.1"};

// A server context with the configuration's certificates (each chain with its
// key), its version range and, when given, its cipher suites (TLS 1.3 suites
// and TLS 1.2 suites are set apart). ALPN picks the first of the server's
// protocols (NextProtos, or the defaults) that the client offers; a client
// that offers none of them is served without ALPN.
// Fails without a certificate, or with the OpenSSL error text.
Result<std::shared_ptr<boost::asio::ssl::context>> NewServerContext(const Config& config);

}  // namespace platform::tls
