#pragma once
// A server-side connection as the protocol code sees it: a byte stream over
// TCP or TLS with deadlines. For the HTTP layer's .cpp files only (it brings
// in Asio).

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/context/task.hpp"

namespace platform::http::detail {

// "i/o timeout": what a read or write fails with once its deadline passed.
const Error& ErrTimeout();

// Every operation runs on the connection's executor (executor(), which runs
// one task at a time). One read and one write may be in flight at once.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual boost::asio::any_io_executor executor() = 0;

  // Reads what is there (at least one byte); platform::EndOfStream() when
  // the peer closed, ErrTimeout() past the read deadline.
  virtual Task<Result<size_t>> ReadSome(std::span<char> buf) = 0;
  // ReadSome for code that is not a coroutine: done runs on the executor
  // with what ReadSome would return (a read that cannot start may report so
  // before StartReadSome returns). It is dropped uncalled only when the
  // executor's context goes away first.
  using ReadDone = std::move_only_function<void(Result<size_t>)>;
  virtual void StartReadSome(std::span<char> buf, ReadDone done);
  // Writes all buffers in order, as one gathered write where it can.
  virtual Task<Error> Write(std::span<const boost::asio::const_buffer> buffers) = 0;
  // Writes what the connection takes now, in order: at least one byte
  // (waiting for room only when there is none), all of them where the
  // connection cannot tell (this default). How many.
  virtual Task<Result<size_t>> WriteSome(std::span<const boost::asio::const_buffer> buffers);

  // A deadline that passes while a read (write) is in flight closes the
  // connection and fails that operation with ErrTimeout(); one that passes
  // in between fails the next read (write). SteadyTime::max() = none.
  virtual void SetReadDeadline(SteadyTime t) = 0;
  virtual void SetWriteDeadline(SteadyTime t) = 0;

  // Ends the connection at once; pending operations fail.
  virtual void Close() = 0;
  // Ends it politely (TLS close_notify, then FIN); bounded by the write deadline.
  virtual Task<void> Shutdown() = 0;
  virtual bool Closed() const = 0;

  virtual std::string RemoteAddr() const = 0;  // "ip:port", "[v6]:port"
  virtual std::string LocalAddr() const = 0;
  virtual bool IsTLS() const = 0;
  // The ALPN result ("h2", "http/1.1", "").
  virtual std::string NegotiatedProtocol() const = 0;
  // At least n more bytes are due from the peer (0: cannot tell, the
  // default). A read that has to wait may then be woken once more than its
  // first byte is there, up to n of them.
  virtual void ExpectBytes(int64_t /*n*/) {}
  // Bytes the writes have handed to the connection so far (over TLS: the
  // plaintext), counted from its start; a write in flight counts what the
  // socket took of it.
  virtual int64_t Written() const { return 0; }
  // How many of those the peer has acknowledged: the socket's count of what
  // it acknowledged at this moment (over TLS: only bytes whose whole record
  // was acknowledged, counted for the records written after the first
  // call: ask once before the bytes that matter are written). Never more
  // than Written(). Once the connection is closed, the count at its close.
  // 0 where nobody can tell (this default).
  virtual int64_t Acknowledged() { return 0; }
};

// What the server knows of a live connection, for keep-alive changes and
// shutdown. Called on any thread; implementations post to their executor.
class ConnHandle {
 public:
  virtual ~ConnHandle() = default;
  // Finish the requests in flight, take no new one, then close (HTTP/2:
  // GOAWAY). An idle connection closes at once.
  virtual void BeginShutdown() = 0;
  // Close now.
  virtual void ForceClose() = 0;
};

// The registry of live connections, shared by a server and its connections.
class ConnTracker {
 public:
  virtual ~ConnTracker() = default;
  virtual void Add(const std::shared_ptr<ConnHandle>& c) = 0;
  virtual void Remove(const ConnHandle* c) = 0;
  // Keep-alives on and no shutdown under way.
  virtual bool KeepAlive() const = 0;
};

}  // namespace platform::http::detail
