#pragma once
// The middleware chain of the test server, its writer wrappers, and the
// shared buffer every download is cut from.
//
// Chain, from the outside in: logger, limitNumRequests, autohead, preflight,
// limitRequestSize, then the route table.

#include <cstdint>
#include <functional>
#include <span>

#include "platform/http/message.hpp"
#include "platform/text/log.hpp"

namespace vornax {

// 1 MiB of pseudo-random bytes, filled once per process by InitBigChunk and
// read-only afterwards.
std::span<const char> BigChunk();
void InitBigChunk(int64_t seed);

// Records the status and the body size that pass through it.
class metaResponseWriter : public platform::http::ResponseWriter {
 public:
  explicit metaResponseWriter(platform::http::ResponseWriter& w) : w_(w) {}
  platform::http::Header& Headers() override { return w_.Headers(); }
  void WriteHeader(int s) override {
    w_.WriteHeader(s);
    status_ = s;
  }
  platform::Task<platform::Result<size_t>> Write(std::span<const char> data) override;
  platform::Task<platform::Error> Flush() override { return w_.Flush(); }
  int64_t Size() const { return size_; }
  int Status() const { return status_; }

 private:
  platform::http::ResponseWriter& w_;
  int status_ = 0;
  int64_t size_ = 0;
};

// Passes everything to its metaResponseWriter except body bytes, which it drops.
class headResponseWriter : public platform::http::ResponseWriter {
 public:
  explicit headResponseWriter(platform::http::ResponseWriter& w) : meta_(w) {}
  platform::http::Header& Headers() override { return meta_.Headers(); }
  void WriteHeader(int s) override { meta_.WriteHeader(s); }
  platform::Task<platform::Result<size_t>> Write(std::span<const char> data) override;
  platform::Task<platform::Error> Flush() override { return meta_.Flush(); }
  int64_t Size() const { return meta_.Size(); }
  int Status() const { return meta_.Status(); }

 private:
  metaResponseWriter meta_;
};

// One access record per request: status, method, URL, size, duration.
platform::http::Handler logger(platform::Logger log, platform::http::Handler h);
// Refuses requests beyond the quota with 429; calls onEnd after every request.
platform::http::Handler limitNumRequests(std::function<bool()> onStart, std::function<void()> onEnd,
                                         platform::http::Handler h);
// Serves HEAD as GET without a body.
platform::http::Handler autohead(platform::http::Handler h);
// CORS and Server headers on every answer; answers OPTIONS itself.
platform::http::Handler preflight(platform::http::Handler h);
// Caps the request body at maxSize bytes.
platform::http::Handler limitRequestSize(int64_t maxSize, platform::http::Handler h);

}  // namespace vornax
