/*
 * Finds which TLS 1.2 and TLS 1.3 cipher suites a target server accepts, with one probe handshake
 * per suite, and reports each result. JobCiphers::Init parses Target into a host and a port,
 * defaulting to https, port 443 and a 3-second timeout, and stores the metrics record. Run needs
 * that record, so Init must come first. Run waits out the optional delay, then calls
 * supportedTLS12Ciphers and supportedTLS13Ciphers, which both go through probeEach to ProbeSuite,
 * and prints each list with LogCipher. The order of the TLS 1.3 probes depends on whether the CPU
 * was found to have AES-GCM hardware support.
 */
#include "vornax/ciphers.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <limits>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "platform/context/loop.hpp"
#include "platform/text/format.hpp"
#include "platform/tls/hello.hpp"
#include "platform/tls/probe.hpp"
#include "vornax/metrics.hpp"

namespace vornax {

// Each version has a short and a friendly name; the two lookups below fall back to hex for
// versions not listed here.
const std::map<uint16_t, TLSVersionNames> tlsversionMap = {
    {0x0300, {"SSL30", "SSL 3.0"}}, {0x0301, {"TLS10", "TLS 1.0"}}, {0x0302, {"TLS11", "TLS 1.1"}},
    {0x0303, {"TLS12", "TLS 1.2"}}, {0x0304, {"TLS13", "TLS 1.3"}},
};

std::string TLSVersionName(uint16_t x) {
  if (auto it = tlsversionMap.find(x); it != tlsversionMap.end()) return std::string(it->second.shortName);
  // An unlisted version is printed as four lowercase hex digits, so 0x0999 gives "0999".
  return fmt::format("{:04x}", x);
}

std::string TLSVersionFriendlyName(uint16_t x) {
  if (auto it = tlsversionMap.find(x); it != tlsversionMap.end()) return std::string(it->second.friendlyName);
  return fmt::format("{:04x}", x);
}

namespace {

// Both checks require AES and carry-less multiply (PCLMUL on x86-64, PMULL on AArch64), the two
// instructions GCM relies on. On any other architecture the answer is false.
bool detectAESGCMHardware() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // __get_cpuid returns 0 when leaf 1 is not available; in that case no hardware support is
  // assumed.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_AES) != 0 && (ecx & bit_PCLMUL) != 0;
#elif defined(__aarch64__)
  unsigned long hwcap = getauxval(AT_HWCAP);
  return (hwcap & HWCAP_AES) != 0 && (hwcap & HWCAP_PMULL) != 0;
#else
  return false;
#endif
}

struct SuiteName {
  uint16_t suite;
  std::string_view name;
};

// CipherSuiteName looks names up in this table; any id not listed is printed in hex.
constexpr SuiteName kSuiteNames[] = {
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
    {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0xc007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA"},
    {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
    {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
};

bool isIPv6(std::string_view address) { return boost::urls::parse_ipv6_address(address).has_value(); }

// text with a bare IPv6 authority bracketed for the URL parser
// ("https://::1:8443" becomes "https://[::1]:8443"): the part after its last
// colon is the port, which must be all digits, and the part before it an
// IPv6 address. start is where the authority begins in text.
platform::Result<std::string> bracketBareIPv6(std::string text, size_t start) {
  // The authority ends at the first '/', '?' or '#', or at the end of the text.
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  std::string_view authority = std::string_view(text).substr(start, end - start);
  // Text is left as it is when it has fewer than two colons (as in "example.com:443"), is already
  // bracketed, or has userinfo.
  if (std::count(authority.begin(), authority.end(), ':') < 2 || authority.find_first_of("[@") != std::string::npos) {
    return text;
  }
  // The last colon splits off the port: "::1:8443" gives the address "::1" and the port "8443".
  size_t colon = authority.rfind(':');
  std::string_view address = authority.substr(0, colon), portText = authority.substr(colon + 1);
  if (!std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return platform::Fail("invalid port \":" + std::string(portText) + "\" after host");
  }
  // For "::1", the address ":" fails to parse, but the whole authority parses as IPv6, so the
  // message suggests "[::1]:443".
  if (!isIPv6(address)) {
    // "::1" alone reads as the address ":" and the port 1.
    std::string example = isIPv6(authority) ? std::string(authority) : "::1";
    return platform::Fail("invalid host " + platform::Quote(authority) +
                          ": an IPv6 address goes in brackets, as in " + platform::Quote("[" + example + "]:443"));
  }
  // The authority is replaced in place, so the scheme, path and query are kept.
  std::string bracketed = "[" + std::string(address) + "]:" + std::string(portText);
  return text.replace(start, end - start, bracketed);
}

// The URL parser ends a port at its last digit and reads what follows as
// the path ("h:80x" gives port 80 and path "x"; "h:x" an empty port and path
// "x"). After an authority a path can only start with "/": anything else
// belongs to a port that is not a number.
Error checkPort(const boost::urls::url_view& u) {
  std::string_view path = u.encoded_path();
  if (!u.has_authority() || path.empty() || path.front() == '/') return {};
  // For "h:80x", the port is "80" and the path "x", so the reported port is ":80x".
  std::string port = (u.has_port() ? ":" + std::string(u.port()) : "") + std::string(path.substr(0, path.find('/')));
  return Error("invalid port " + platform::Quote(port) + " after host");
}

// u as an absolute URL (or a network-path reference, "//host:port") when it
// has a host; otherwise u read as if it followed scheme "://".
platform::Result<boost::urls::url> parseURL(const std::string& u, const std::string& scheme) {
  // text must outlive r, because r views it. It is reassigned only before r is parsed again.
  std::string text = u;  // what r views
  auto r = boost::urls::parse_uri_reference(text);
  if (!r || r->encoded_host().empty()) {
    auto prefixed = bracketBareIPv6(scheme + "://" + u, scheme.size() + 3);
    if (!prefixed) return platform::Fail(prefixed.error());
    text = std::move(*prefixed);
    r = boost::urls::parse_uri_reference(text);
    if (!r) return platform::Fail(Error(std::error_code(r.error())));
  }
  // The port is checked on whichever parse succeeded.
  if (Error err = checkPort(*r)) return platform::Fail(err);
  return boost::urls::url(*r);
}

// Probes each of suites in turn; the first failure ends the whole probe.
platform::Task<platform::Result<std::vector<uint16_t>>> probeEach(platform::Context ctx, std::string hostname,
                                                                  std::string port, uint16_t version,
                                                                  const std::vector<uint16_t>& suites,
                                                                  platform::Duration timeout, bool logDials) {
  std::vector<uint16_t> selected;
  for (uint16_t suite : suites) {
    // Cancellation is checked between probes, so a cancelled run stops before its next handshake.
    if (ctx.Done()) co_return platform::Fail(ctx.Err());
    if (logDials) {
      platform::Log().Debug().Msgf("dialing ...{}:{} ({})", hostname, port, platform::FormatDuration(timeout));
    }
    // An error ends the probe; a successful result that is true means the server accepted the
    // suite.
    auto r = co_await platform::tls::ProbeSuite(ctx, hostname, port, version, suite, timeout);
    if (!r) co_return platform::Fail(r.error());
    if (*r) selected.push_back(suite);
  }
  co_return selected;
}

}  // namespace

// The detection runs once, during static initialization, before ciphersToTest below is chosen from
// its result.
const bool HasAESGCMHardwareSupport = detectAESGCMHardware();

// These are the table's entries other than TLS 1.3, in table order.
const std::vector<uint16_t> tls12CiphersToTest = {
    0x0005, 0x000a, 0x002f, 0x0035, 0x003c, 0x009c, 0x009d, 0xc007, 0xc009, 0xc00a, 0xc011,
    0xc012, 0xc013, 0xc014, 0xc023, 0xc027, 0xc02f, 0xc02b, 0xc030, 0xc02c, 0xcca8, 0xcca9,
};
const std::vector<uint16_t> realDefaultCipherSuitesTLS13 = {0x1301, 0x1302, 0x1303};
const std::vector<uint16_t> realDefaultCipherSuitesTLS13NoAES = {0x1303, 0x1301, 0x1302};
// Without hardware AES, the ChaCha20 suite is probed and reported first; only the order changes,
// not the set.
const std::vector<uint16_t> ciphersToTest =
    HasAESGCMHardwareSupport ? realDefaultCipherSuitesTLS13 : realDefaultCipherSuitesTLS13NoAES;

std::string CipherSuiteName(uint16_t suite) {
  for (const auto& s : kSuiteNames) {
    if (s.suite == suite) return std::string(s.name);
  }
  // An unknown id is printed as "0x" and four uppercase hex digits, so 0x1234 gives "0x1234".
  return fmt::format("0x{:04X}", suite);
}

platform::Task<platform::Result<std::vector<uint16_t>>> supportedTLS12Ciphers(platform::Context ctx,
                                                                               std::string hostname,
                                                                               std::string port,
                                                                               platform::Duration timeout) {
  // Only the TLS 1.2 probes log each dial; the TLS 1.3 probes run quietly.
  return probeEach(std::move(ctx), std::move(hostname), std::move(port), platform::tls::kVersionTLS12,
                   tls12CiphersToTest, timeout, true);
}

platform::Task<platform::Result<std::vector<uint16_t>>> supportedTLS13Ciphers(platform::Context ctx,
                                                                               std::string hostname,
                                                                               std::string port,
                                                                               platform::Duration timeout) {
  return probeEach(std::move(ctx), std::move(hostname), std::move(port), platform::tls::kVersionTLS13, ciphersToTest,
                   timeout, false);
}

void LogCipher(const std::string& host, const std::string& port, const std::string& tlsVersion,
               const std::vector<uint16_t>& ciphers, const platform::Logger& log, platform::Writer& out) {
  // A host that contains ':' is bracketed, so "::1" with port "8443" gives "[::1]:8443".
  std::string finalTarget = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto report = [&](const std::string& line) {
    log.Info().Msg(line);
    (void)out.Write(line + "\n");
  };
  // An empty list is reported as the version being unsupported, whether the handshakes were
  // refused or none of the probed suites was accepted.
  if (ciphers.empty()) {
    report(fmt::format("{} doesn't support {}", finalTarget, tlsVersion));
    return;
  }
  for (uint16_t c : ciphers) report(fmt::format("{} supports {} {}", finalTarget, tlsVersion, CipherSuiteName(c)));
}

JobList JobCiphers::Expand(JobList jobs, int64_t) {
  jobs.push_back(shared_from_this());
  return jobs;
}

std::string JobCiphers::GetTarget() const { return "ciphers " + Target; }

std::string JobCiphers::GoString() const {
  return fmt::format("ciphers {{Target: {} ({};{}), delay: {}, timeout:{}}}", Target, host, port, Delay,
                     platform::FormatDuration(Timeout));
}

std::string JobCiphers::PrintString(bool) const { return fmt::format("ciphers {} ({}:{})", Target, host, port); }

Error JobCiphers::Init(Metrics* m) {
  auto u = parseURL(Target, "https");
  if (!u) return u.error();
  if (u->encoded_host().empty()) return Error("missing host in target " + platform::Quote(Target));
  // host_address gives an IPv6 literal without its brackets, which LogCipher adds back.
  host = std::string(u->host_address());
  port = u->has_port() && !u->port().empty() ? std::string(u->port()) : std::string("443");
  if (Timeout == platform::Duration{0}) Timeout = 3 * platform::kSecond;
  wm = m;
  return {};
}

platform::Task<Error> JobCiphers::Run(platform::Context ctx) {
  if (!wm) co_return Error("ciphers: no record");
  if (Delay > 0) {
    wm->Logger.Debug().Uint("delay", Delay).Msg("waiting");
    // The delay is capped at the most whole seconds whose nanosecond count fits in an int64_t, so
    // that the multiplication below cannot overflow.
    constexpr uint64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    auto wait = static_cast<int64_t>(std::min<uint64_t>(Delay, kMaxSeconds)) * platform::kSecond;
    Error err = co_await platform::SleepFor(ctx, wait);
    if (err) co_return err;
    wm->Logger.Debug().Msg("waking up");
  }
  platform::Log().Info().Bool("HardwareAES", HasAESGCMHardwareSupport).Msg("");
  (void)platform::Stdout().Write(fmt::format("this client has AES hardware support: {}\n", HasAESGCMHardwareSupport));

  // TLS 1.2 is probed first; an error there returns before any TLS 1.3 probe is made.
  auto tls12 = co_await supportedTLS12Ciphers(ctx, host, port, Timeout);
  if (!tls12) co_return tls12.error();
  LogCipher(host, port, TLSVersionFriendlyName(platform::tls::kVersionTLS12), *tls12, wm->Logger);
  auto tls13 = co_await supportedTLS13Ciphers(ctx, host, port, Timeout);
  if (!tls13) co_return tls13.error();
  LogCipher(host, port, TLSVersionFriendlyName(platform::tls::kVersionTLS13), *tls13, wm->Logger);

  // The finished record is offered to the result channel when one is set; TryPush is given a weak
  // reference to it.
  if (wm->ResultChan) wm->ResultChan->TryPush(wm->weak_from_this());
  co_return Error{};
}

}  // namespace vornax
