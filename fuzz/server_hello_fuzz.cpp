// libFuzzer target for the ServerHello parser of the suite probe: any bytes a
// server may send, in one piece or as they trickle in. Built and run by
// scripts/fuzz (scripts/fuzz-server-hello runs this one alone); the seeds in
// corpus/server_hello are real replies of openssl s_server on loopback
// (TLS 1.2 with RSA and ECDSA certificates, TLS 1.3, a HelloRetryRequest,
// alerts) and of gnutls-serv greeting an unknown name with a warning alert
// before its ServerHello (TLS 1.2 and 1.3).
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/tls/hello.hpp"

using platform::tls::HelloOutcome;
using platform::tls::ParseServerHello;
using platform::tls::ServerHelloResult;

namespace {

bool same(const ServerHelloResult& a, const ServerHelloResult& b) {
  if (a.outcome != b.outcome) return false;
  if (a.outcome != HelloOutcome::kHello) return true;
  return a.hello.Version == b.hello.Version && a.hello.CipherSuite == b.hello.CipherSuite &&
         a.hello.HelloRetryRequest == b.hello.HelloRetryRequest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> all(data, size);
  ServerHelloResult whole = ParseServerHello(all);
  // A decision, once made, holds whatever arrives after it: every longer
  // prefix decides the same, and a prefix without a decision needs more.
  if (size > 0 && whole.outcome != HelloOutcome::kNeedMore) {
    size_t cut = data[0] % size;
    ServerHelloResult part = ParseServerHello(all.first(cut));
    if (part.outcome != HelloOutcome::kNeedMore && !same(part, whole)) __builtin_trap();
  }
  return 0;
}
