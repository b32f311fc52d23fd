#include "vornax/http_middleware.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <vector>

#include "platform/base/shared_bytes.hpp"
#include "platform/http/limit.hpp"
#include "vornax/vornax.hpp"

namespace vornax {

namespace {

using platform::Task;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

std::mutex bigChunkMutex;
// The shared copy, once filled; before that, an empty chunk's worth of zeros.
std::atomic<const char*> bigChunk{nullptr};
constexpr size_t kBigChunkSize = 1'048'576;

}  // namespace

std::span<const char> BigChunk() {
  static const std::vector<char> unfilled(kBigChunkSize);
  const char* p = bigChunk.load(std::memory_order_acquire);
  return std::span<const char>(p ? p : unfilled.data(), kBigChunkSize);
}

void InitBigChunk(int64_t seed) {
  std::lock_guard lock(bigChunkMutex);
  if (bigChunk.load(std::memory_order_relaxed)) return;
  std::vector<char> bytes(kBigChunkSize);
  std::mt19937_64 gen(static_cast<uint64_t>(seed));
  // Eight uniform bytes per draw.
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t v = gen();
    for (size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<char>((v >> (8 * j)) & 0xff);
  }
  // Shared, read-only bytes: the HTTP writers send them without copying.
  bigChunk.store(platform::MakeSharedBytes(bytes).data(), std::memory_order_release);
}

Task<platform::Result<size_t>> metaResponseWriter::Write(std::span<const char> data) {
  auto r = co_await w_.Write(data);
  if (r) size_ += static_cast<int64_t>(*r);
  co_return r;
}

Task<platform::Result<size_t>> headResponseWriter::Write(std::span<const char>) { co_return size_t{0}; }

Handler logger(platform::Logger log, Handler h) {
  return [log = std::move(log), h = std::move(h)](ResponseWriter& w, Request& r) -> Task<void> {
    metaResponseWriter meta(w);
    auto start = std::chrono::steady_clock::now();
    co_await h(meta, r);
    auto took = std::chrono::duration_cast<platform::Duration>(std::chrono::steady_clock::now() - start);
    auto record = log.Info();
    if (!record.Enabled()) co_return;  // spares building the URL text
    record.Int("status", meta.Status() == 0 ? 200 : meta.Status())
        .Str("method", r.Method)
        .Str("URL", r.Url.String())
        .Int("size", meta.Size())
        .Dur("duration", took)
        .Send();
  };
}

Handler limitNumRequests(std::function<bool()> onStart, std::function<void()> onEnd, Handler h) {
  return [onStart = std::move(onStart), onEnd = std::move(onEnd), h = std::move(h)](ResponseWriter& w,
                                                                                    Request& r) -> Task<void> {
    if (onStart()) {
      co_await h(w, r);
    } else {
      co_await platform::http::WriteError(w, platform::http::StatusText(429), 429);
    }
    onEnd();
  };
}

namespace {

Task<void> serveHead(const Handler& h, ResponseWriter& w, const Request& r) {
  headResponseWriter head(w);
  Request get = r;
  get.Method = "GET";
  co_await h(head, get);
}

Task<void> answered() { co_return; }

}  // namespace

// The pass-through wrappers below are not coroutines where they need not be:
// the wrapped handler's task is the one awaited, a frame less per request.

Handler autohead(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) -> Task<void> {
    if (r.Method != "HEAD") return h(w, r);
    return serveHead(h, w, r);
  };
}

Handler preflight(Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) -> Task<void> {
    std::string origin = r.Headers.Get("Origin");
    if (origin.empty()) origin = "*";
    auto& out = w.Headers();
    out.Set("Access-Control-Allow-Origin", origin);
    out.Set("Access-Control-Allow-Credentials", "true");
    // A value may not end in a space (HTTP/2 peers refuse the field): a
    // build without a stamped version sends the bare name.
    out.Set("Server", ServerVersion.empty() ? ServerName : ServerName + " " + ServerVersion);
    if (r.Method == "OPTIONS") {
      out.Set("Access-Control-Allow-Methods", "HEAD, GET, POST, OPTIONS");
      out.Set("Access-Control-Max-Age", "3600");
      if (auto asked = r.Headers.Get("Access-Control-Request-Headers"); !asked.empty()) {
        out.Set("Access-Control-Allow-Headers", asked);
      }
      w.WriteHeader(200);
      return answered();
    }
    return h(w, r);
  };
}

Handler limitRequestSize(int64_t maxSize, Handler h) {
  return [maxSize, h = std::move(h)](ResponseWriter& w, Request& r) -> Task<void> {
    // A request that declares no body has nothing to cap.
    if (r.RequestBody && r.ContentLength != 0) r.RequestBody = platform::http::MaxBytesBody(r.RequestBody, maxSize);
    return h(w, r);
  };
}

}  // namespace vornax
