#pragma once
// Request body limits.

#include <cstdint>
#include <memory>

#include "platform/http/message.hpp"

namespace platform::http {

// A body that yields at most limit bytes of inner (a negative limit counts
// as 0). When inner holds more, the read that crosses the limit returns the
// bytes that still fit and every later read fails with ErrBodyTooLarge().
// A body of exactly limit bytes reads to EndOfStream as usual. May read one
// byte past the limit from inner to tell the two apart.
std::shared_ptr<Body> MaxBytesBody(std::shared_ptr<Body> inner, int64_t limit);

// A body that reads EndOfStream at once. Shared and stateless.
std::shared_ptr<Body> EmptyBody();

}  // namespace platform::http
