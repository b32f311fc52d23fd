#pragma once
// The HTTP/2 side of the server, on nghttp2. For the HTTP layer's .cpp files.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/time.hpp"
#include "platform/context/task.hpp"
#include "platform/http/message.hpp"
#include "platform/net/conn.hpp"

namespace platform::http::detail {

struct Http2ServerSettings {
  Duration ReadTimeout{0};   // per stream: reading its request (headers and body); 0 = none
  Duration WriteTimeout{0};  // per stream: writing its response, from its request headers; 0 = none
  // Idle connection (no open stream) limit; 0 = none. The HTTP/1.1 side passes ReadTimeout.
  Duration IdleTimeout{0};
  uint32_t MaxConcurrentStreams = 250;
  // Receive windows large enough that one stream is not throttled on a fast path.
  int32_t StreamWindow = 16 << 20;
  int32_t ConnectionWindow = 64 << 20;
  uint32_t MaxFrameSize = 1 << 20;  // largest frame we accept
  size_t MaxHeaderBytes = 1 << 20;
};

// An HTTP/1.1 request that asked to switch to h2c; it becomes stream 1.
struct UpgradeRequest {
  Request request;            // method, target, headers as received (no body)
  std::string http2Settings;  // the HTTP2-Settings header (base64url SETTINGS payload)
};

// Serves one HTTP/2 connection until it ends: the peer closes or a fatal
// protocol error (GOAWAY sent), or a shutdown through the tracker finished.
// preread holds bytes already read from conn (the client preface, possibly
// more). With upgrade, the "101 Switching Protocols" has been sent already;
// the server's connection preface (SETTINGS) must come first on the wire.
// Registers itself with tracker for the connection's life. When the tracker
// says keep-alives are off at the start, the first request begins a graceful
// shutdown: the streams the client opened before it saw the GOAWAY are served.
Task<void> ServeHttp2(std::shared_ptr<Conn> conn, Handler handler, Http2ServerSettings settings, std::string preread,
                      std::optional<UpgradeRequest> upgrade, std::shared_ptr<ConnTracker> tracker);

}  // namespace platform::http::detail
