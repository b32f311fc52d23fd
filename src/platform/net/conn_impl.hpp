#pragma once
// Server-side connections over TCP and over TLS: Conn on an Asio socket whose
// executor runs one task at a time. For the HTTP layer's .cpp files.
//
// Deadlines are kept by one timer per connection, armed at the earlier of the
// two deadlines; it closes the socket only when an operation of the expired
// kind is in flight, so setting a deadline costs no system call and a read or
// a write costs one clock reading.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/inet/dial.hpp"
#include "platform/net/conn.hpp"
#include "platform/net/tls_state.hpp"

namespace boost::asio::ssl {
class context;
}

namespace platform::http::detail {

using platform::EndpointText;

// "use of closed network connection": an operation on a connection that was
// closed by Close (not by a deadline).
const Error& ErrClosed();

// The category of a client handshake that failed because the server's
// certificate did not verify; the code is OpenSSL's verify result.
const std::error_category& CertificateVerifyCategory();

// A plain TCP connection; sets TCP_NODELAY. The socket's executor must run one
// task at a time (a strand, or a context run by one thread): it becomes the
// connection's executor.
std::shared_ptr<Conn> NewTcpConn(boost::asio::ip::tcp::socket socket);

// A TLS connection that still needs its handshake.
class TlsConn : public Conn {
 public:
  // The handshake of the connection's side, bounded by the read deadline.
  virtual Task<Error> Handshake() = 0;
  // What the handshake negotiated (zeros before it ended).
  virtual TLSConnState State() const = 0;
};

// ctx is kept alive by the connection.
std::shared_ptr<TlsConn> NewTlsConn(boost::asio::ip::tcp::socket socket,
                                    std::shared_ptr<boost::asio::ssl::context> ctx);
// The client side. host is the server's name as the URL has it: sent by SNI
// unless it is an IP literal, and the name (or address) its certificate must
// carry when ctx verifies certificates.
std::shared_ptr<TlsConn> NewTlsClientConn(boost::asio::ip::tcp::socket socket,
                                          std::shared_ptr<boost::asio::ssl::context> ctx, const std::string& host);

}  // namespace platform::http::detail
