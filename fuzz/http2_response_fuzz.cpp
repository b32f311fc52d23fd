// libFuzzer target for the HTTP/2 side of the client
// (src/platform/http/h2/http2_client.cpp): the input is what the server sends
// on one connection, its SETTINGS first (see support/client_exchange.hpp for
// what the client does). A crash, a sanitizer report, a body that hands out
// more than it read, or an exchange that does not end once the input is used
// up is a failure.
#include <cstddef>
#include <cstdint>

#include "support/client_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::RunClientExchange(data, size, platform::http::detail::NewHttp2ClientSession);
}
