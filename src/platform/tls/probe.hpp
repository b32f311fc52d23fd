#pragma once
// Asks a server whether it selects one cipher suite at one TLS version: a new
// TCP connection, a hand-made ClientHello offering that suite only, and the
// server's first reply read far enough to tell (see hello.hpp). The
// handshake goes no further; the connection is closed either way.

#include <cstdint>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/context/context.hpp"
#include "platform/context/task.hpp"

namespace platform::tls {

// True when the server at host:port answers with a well-formed ServerHello
// (or HelloRetryRequest) that selects `suite` at `version` (kVersionTLS12 or
// kVersionTLS13); false for any other answer: another suite or version, an
// alert, a malformed reply, a connection closed or reset, or no decision
// within `timeout` of the hello being sent. host goes out by SNI unless it is
// an IP literal.
//
// Fails when there is nothing to ask: the lookup or the connect (bounded by
// `timeout`; 0 = no bound) failed, with the dialer's text ("dial tcp
// 127.0.0.1:1: connect: Connection refused", "dial tcp 10.0.0.1:443: i/o
// timeout"), or the port is not a number. ctx ending stops every wait at
// once and fails with ctx.Err().
Task<Result<bool>> ProbeSuite(Context ctx, std::string host, std::string port, uint16_t version, uint16_t suite,
                              Duration timeout);

}  // namespace platform::tls
