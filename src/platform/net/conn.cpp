/*
 * Holds the error values Conn code shares, and the default StartReadSome and WriteSome, both built
 * on the virtual ReadSome and Write.
 */
#include "platform/net/conn_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace platform::http::detail {

namespace asio = boost::asio;

const Error& ErrTimeout() {
  // Each error is one static instance, so the returned reference stays valid for the whole run.
  static const Error e("i/o timeout");
  return e;
}

const Error& ErrClosed() {
  static const Error e("use of closed network connection");
  return e;
}

void Conn::StartReadSome(std::span<char> buf, ReadDone done) {
  // The detached task holds this and buf as given, so the connection and the buffer must outlive
  // it.
  asio::co_spawn(
      executor(),
      [this, buf, done = std::move(done)]() mutable -> Task<void> { done(co_await ReadSome(buf)); },
      asio::detached);
}

Task<Result<size_t>> Conn::WriteSome(std::span<const asio::const_buffer> buffers) {
  if (Error e = co_await Write(buffers)) co_return std::unexpected(std::move(e));
  // Write sends every buffer, so the full gathered size is reported.
  co_return asio::buffer_size(buffers);
}

}  // namespace platform::http::detail
