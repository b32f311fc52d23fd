#pragma once
// The built-in TLS identity: an authority, a server certificate it signed for
// localhost, 127.0.0.1 and ::1, and that certificate's private key. Every copy
// of the program carries the same key, so it proves nothing about who runs
// it: it lets two copies of the tool talk HTTPS without certificate files.

#include <string_view>

namespace vornax_main {

extern const std::string_view TLSSelfSignedCA;
extern const std::string_view TLSSelfSignedCert;
extern const std::string_view TLSSelfSignedKey;

}  // namespace vornax_main
