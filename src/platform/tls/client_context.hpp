#pragma once
// The OpenSSL context of a TLS client, built from a Config. It names Asio's
// SSL context, so it is for the .cpp files of the HTTP layer.

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "platform/base/error.hpp"
#include "platform/tls/config.hpp"

namespace platform::tls {

// A client context: the server's certificate is verified against
// config.RootCAs (the system's roots when null) unless InsecureSkipVerify;
// the name check itself is per connection (the host it dials). TLS 1.2 at
// least unless MinVersion says otherwise; ALPN offers config.NextProtos;
// config.Certificates, when given, are presented to servers that ask.
Result<std::shared_ptr<boost::asio::ssl::context>> NewClientContext(const Config& config);

}  // namespace platform::tls
