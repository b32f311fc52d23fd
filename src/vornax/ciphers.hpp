#pragma once
// The ciphers command: which TLS 1.2 and TLS 1.3 cipher suites a server
// selects, asked one suite at a time over a new connection each (see
// platform/tls/probe.hpp), and the names of TLS protocol versions.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/io.hpp"
#include "platform/base/time.hpp"
#include "platform/context/context.hpp"
#include "platform/context/task.hpp"
#include "platform/text/log.hpp"
#include "vornax/vornax.hpp"

namespace vornax {

struct TLSVersionNames {
  std::string_view shortName;     // compact, for log fields: "TLS12"
  std::string_view friendlyName;  // for display: "TLS 1.2"
};

// SSL 3.0 to TLS 1.3 by protocol version number (0x0300 to 0x0304). Constant
// after static initialisation; read it only once main has started.
extern const std::map<uint16_t, TLSVersionNames> tlsversionMap;

// The short name of version x, or x as four lower-case hex digits ("0305").
std::string TLSVersionName(uint16_t x);
// The display name of version x, or x as four lower-case hex digits.
std::string TLSVersionFriendlyName(uint16_t x);

// Whether this processor has the instructions that make AES-GCM fast (AES-NI
// and PCLMULQDQ on x86-64, AES and PMULL on aarch64; false elsewhere).
// These lists and the flag are constant after static initialisation.
extern const bool HasAESGCMHardwareSupport;
// The TLS 1.2 suites probed, in the order they are probed and printed.
extern const std::vector<uint16_t> tls12CiphersToTest;
// The TLS 1.3 suites in order of preference with AES-GCM hardware
// (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305) and without (ChaCha20 first).
extern const std::vector<uint16_t> realDefaultCipherSuitesTLS13;
extern const std::vector<uint16_t> realDefaultCipherSuitesTLS13NoAES;
// The TLS 1.3 suites probed: one of the two orders, by HasAESGCMHardwareSupport.
extern const std::vector<uint16_t> ciphersToTest;

// The registered name of a suite of the lists above ("TLS_AES_128_GCM_SHA256"),
// else its number as "0x%04X".
std::string CipherSuiteName(uint16_t suite);

// The suites of tls12CiphersToTest that hostname:port selects, in list order,
// each asked over a connection of its own (SNI hostname unless it is an IP
// literal; timeout bounds each connect and each handshake read). A failed
// lookup or connect ends it with that error; ctx ending with ctx.Err().
platform::Task<platform::Result<std::vector<uint16_t>>> supportedTLS12Ciphers(platform::Context ctx,
                                                                               std::string hostname,
                                                                               std::string port,
                                                                               platform::Duration timeout);
// The same for TLS 1.3 and ciphersToTest.
platform::Task<platform::Result<std::vector<uint16_t>>> supportedTLS13Ciphers(platform::Context ctx,
                                                                               std::string hostname,
                                                                               std::string port,
                                                                               platform::Duration timeout);

// Reports the suites found for one version, in their order: for each, an info
// record on log and a line on out "<host>:<port> supports <tlsVersion> <name>";
// none: "<host>:<port> doesn't support <tlsVersion>". A host with a colon is
// written in brackets.
void LogCipher(const std::string& host, const std::string& port, const std::string& tlsVersion,
               const std::vector<uint16_t>& ciphers, const platform::Logger& log,
               platform::Writer& out = platform::Stdout());

// One worker that probes Target's TLS 1.2 suites, then its TLS 1.3 suites,
// and prints what it found on standard output. It counts nothing into its
// record.
class JobCiphers : public Job {
 public:
  std::string Target;             // as given: host, host:port, [v6]:port, or a URL
  uint64_t Delay = 0;             // seconds of idle wait before the probes
  std::string host;               // set by Init: Target's host, without brackets
  std::string port;               // set by Init: Target's port, "443" when it has none
  platform::Duration Timeout{0};  // bounds each connect and each handshake read; Init makes 0 into 3 s
  Metrics* wm = nullptr;          // the worker's record, from Init

  // Appends this job itself: one worker, whatever the group.
  JobList Expand(JobList jobs, int64_t group) override;
  std::string GetTarget() const override;
  std::string GoString() const override;
  // Takes Target apart (a URL, or a host with an optional port read as if it
  // followed "https://"; a bare IPv6 address is read up to its last colon,
  // the rest being the port); fails with the URL parser's error, when there
  // is no host, when the port is not all digits, or when a bare IPv6 address
  // is left without a port ("::1": the error shows the bracketed form). The
  // scheme plays no part: the port is 443 unless given.
  Error Init(Metrics* wm) override;
  bool IsInfinite() const override { return false; }
  std::string PrintString(bool verbose) const override;
  // Waits Delay seconds (ended early, with ctx's error, when ctx ends), then
  // probes and prints; a failed connect or ctx ending ends it with that error.
  platform::Task<Error> Run(platform::Context ctx) override;
};

}  // namespace vornax
