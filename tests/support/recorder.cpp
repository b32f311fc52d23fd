/*
 * Implements a response writer that records a handler's status, headers, body and call counts, a
 * body that reads a fixed string out, and helpers that build a request and run a handler to its
 * end on a private event loop. Serve creates the recorder, runs the handler through RunTask and
 * then sets the default status.
 */
#include "support/recorder.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/base/io.hpp"
#include "platform/http/limit.hpp"

namespace testsupport {

// Only the first call counts; later calls, including the ones from Write, Flush and Serve, leave
// Code and SentHeaders as that call set them.
void ResponseRecorder::WriteHeader(int status) {
  if (WroteHeader) return;
  WroteHeader = true;
  Code = status;
  SentHeaders = live_;
}

platform::Task<platform::Result<size_t>> ResponseRecorder::Write(std::span<const char> data) {
  // Checked before WriteHeader, so a failing write sends no status and appends nothing.
  if (WriteFailure) co_return platform::Fail(WriteFailure);
  WriteHeader(200);
  Body.append(data.data(), data.size());
  ++Writes;
  co_return data.size();
}

platform::Task<platform::Error> ResponseRecorder::Flush() {
  WriteHeader(200);
  ++Flushes;
  co_return platform::Error();
}

platform::Task<platform::Result<size_t>> StringBody::Read(std::span<char> buf) {
  // An empty text ends at the first read. For "hello" with chunk 2 and a 4-byte buffer, reads
  // return 2, 2, 1, then EndOfStream.
  if (pos_ == text_.size()) co_return platform::Fail(platform::EndOfStream());
  size_t n = std::min(buf.size(), text_.size() - pos_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  text_.copy(buf.data(), n, pos_);
  pos_ += n;
  co_return n;
}

platform::http::Request NewRequest(std::string method, std::string_view target) {
  platform::http::Request r;
  r.Method = std::move(method);
  r.RequestURI = std::string(target);
  auto url = platform::http::ParseRequestTarget(target);
  if (!url) throw std::invalid_argument("bad request target: " + url.error().message());
  r.Url = std::move(*url);
  r.Host = "example.test";
  r.RemoteAddr = "127.0.0.1:40000";
  r.RequestBody = platform::http::EmptyBody();
  return r;
}

void RunTask(platform::Task<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  // The completion handler stored any exception the task threw, so it surfaces here on the
  // caller's thread.
  if (failure) std::rethrow_exception(failure);
}

ResponseRecorder Serve(const platform::http::Handler& h, platform::http::Request& r) {
  ResponseRecorder rec;
  RunTask([&]() -> platform::Task<void> { co_await h(rec, r); }());
  rec.WriteHeader(200);
  return rec;
}

}  // namespace testsupport
