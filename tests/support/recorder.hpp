#pragma once
// In-memory stand-ins for the HTTP layer's moving parts, for handler tests:
// a response writer that records what a handler wrote, a body over a
// string, and a way to run a handler to its end on the calling thread.

#include <string>
#include <string_view>

#include "platform/http/message.hpp"

namespace testsupport {

class ResponseRecorder final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& Headers() override { return live_; }
  void WriteHeader(int status) override;
  platform::Task<platform::Result<size_t>> Write(std::span<const char> data) override;
  platform::Task<platform::Error> Flush() override;

  int Code = 200;                            // status sent; 200 when Write came first
  bool WroteHeader = false;
  platform::http::Header SentHeaders;        // the headers as they were when the status went out
  std::string Body;
  int Writes = 0;                            // calls to Write that succeeded
  int Flushes = 0;
  platform::Error WriteFailure;              // when set, every Write fails with it

 private:
  platform::http::Header live_;
};

// A body over a fixed text, handed out in pieces of at most chunk bytes
// (0: as much as the caller's buffer holds).
class StringBody final : public platform::http::Body {
 public:
  explicit StringBody(std::string text, size_t chunk = 0) : text_(std::move(text)), chunk_(chunk) {}
  platform::Task<platform::Result<size_t>> Read(std::span<char> buf) override;

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A request for method and target ("/a?b=c", parsed as the server would),
// with an empty body.
platform::http::Request NewRequest(std::string method, std::string_view target);

// Runs task to its end on a private event loop on this thread.
void RunTask(platform::Task<void> task);

// Serves r through h and returns what h wrote; the status defaults to 200
// at the end as a server would send it.
ResponseRecorder Serve(const platform::http::Handler& h, platform::http::Request& r);

}  // namespace testsupport
