/*
 * The test server job: Init resolves the listen address, builds the middleware-wrapped route
 * handler and loads TLS material, then Run listens and serves until its context is cancelled, the
 * run duration runs out or the request quota is spent. Run spawns a shutdown task that waits on
 * the run's context, turns keep-alives off, shuts the server down gracefully and then notifies;
 * Run waits for that notification before it returns. The root route either streams a requested
 * number of bytes cut from the shared BigChunk buffer or drains an upload, and each leaves a
 * Metrics record that is logged at the end. OnRequestStart and OnRequestEnd share TotalRequests
 * under the job's mutex. Init must come before Run, which uses the listenAddr, handler_ and TLS
 * state that Init sets.
 */
#include "vornax/http_server.hpp"

#include <algorithm>
#include <ctime>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/context/loop.hpp"
#include "platform/http/fileserver.hpp"
#include "platform/http/mime.hpp"
#include "platform/http/mux.hpp"
#include "platform/http/server.hpp"
#include "platform/text/format.hpp"
#include "platform/tls/config.hpp"
#include "vornax/api.hpp"
#include "vornax/http_middleware.hpp"
#include "vornax/humanize.hpp"
#include "vornax/metrics.hpp"
#include "vornax/net.hpp"

namespace vornax {

namespace {

using platform::Task;
using platform::http::Request;
using platform::http::ResponseWriter;

// Bytes per write when the request has no chunk_size query value.
constexpr int64_t kDefaultChunkSize = 32'768;
// Upload reads the request body into a stack buffer of this many bytes at a time.
constexpr size_t kUploadPiece = 8'192;
// Upper bound on the shutdown grace once the parent context is done as well.
constexpr platform::Duration kRunEndGrace = 500 * platform::kMillisecond;

}  // namespace

std::shared_ptr<HostParameters> NewHostParameters() {
  auto p = std::make_shared<HostParameters>();
  p->Port = DefaultPort;
  p->MaxBodySize = DefaultMaxBodySize;
  p->MaxDuration = DefaultMaxDuration;
  return p;
}

JobHTTPServer::JobHTTPServer(std::shared_ptr<HostParameters> parameters) : Parameters(std::move(parameters)) {}

JobHTTPServer::~JobHTTPServer() = default;

// A server is one job whatever its group, so it appends itself; shared_from_this needs the job to
// be owned by a shared_ptr.
JobList JobHTTPServer::Expand(JobList jobs, int64_t) {
  jobs.push_back(shared_from_this());
  return jobs;
}

std::string ServerTarget(const HostParameters& p) {
  return fmt::format("server {}:{} (IP version: {})", p.Host, p.Port, p.ForceIPVersion);
}

std::string JobHTTPServer::GetTarget() const { return ServerTarget(*Parameters); }

std::string JobHTTPServer::GoString() const {
  const auto& p = *Parameters;
  return fmt::format(
      "HTTP server {{Address: {}, port: {}, IPversion: {}, max_size: {}B, max_request, max duration: {}, UseTLS: {}, "
      "H2C: {}, maxruns: {}, max life: {}}}",
      platform::Quote(p.Host), p.Port, p.ForceIPVersion, ByteCountDecimal(p.MaxBodySize),
      platform::FormatDuration(p.MaxDuration), p.ServeTLS, p.H2C, p.MaxRequests, platform::FormatDuration(p.RunDuration));
}

std::string JobHTTPServer::PrintString(bool) const { return "SERVER"; }

// InitBigChunk is seeded with the current time, and only its first call in the process fills the
// buffer.
Error JobHTTPServer::Init(Metrics* wm) {
  StreamPathRegexp = std::make_unique<re2::RE2>(kStreamPathPattern);
  Logger = wm->Logger;
  TotalRequests = 0;
  InitBigChunk(static_cast<int64_t>(std::time(nullptr)));

  auto& log = platform::Log();
  const auto& p = *Parameters;
  log.Debug().Msgf("host parameter is:'{}'", p.Host);
  std::string listenHost;
  // With an empty Host, listenHost stays empty and listenAddr is just ":port".
  if (!p.Host.empty()) {
    auto resolved = ResolveInterfaceHostAddress(p.Host);
    if (!resolved) return resolved.error();
    // Only addresses that match ForceIPVersion are kept, and the first of those is the one
    // listened on.
    auto kept = FilterAddresses(*resolved, static_cast<int>(p.ForceIPVersion));
    if (kept.empty()) {
      log.Debug().Msgf("ResolveInterfaceHostAddress/FilterAddresses : {}/{},{}", FormatAddresses(*resolved),
                       FormatAddresses(kept), p.ForceIPVersion);
      return Error("no valid candidate address found");
    }
    listenHost = kept.front().String();
  }
  // An address containing ':' is IPv6 and gets brackets: "::1" with port 8080 gives "[::1]:8080".
  listenAddr = listenHost.find(':') != std::string::npos ? fmt::format("[{}]:{}", listenHost, p.Port)
                                                         : fmt::format("{}:{}", listenHost, p.Port);
  handler_ = Handler();
  // A certificate that fails to load does not fail Init: the error is kept in tlsError_, and Run
  // reports it when it starts serving TLS.
  if (p.ServeTLS && !p.UseTLSSelfConfig) {
    auto pair = platform::tls::KeyPair::FromFiles(p.TLSCertFile, p.TLSKeyFile);
    if (pair) {
      auto config = std::make_shared<platform::tls::Config>();
      config->Certificates.push_back(*pair);
      tlsConfig_ = config;
    } else {
      tlsError_ = pair.error();
    }
  }
  // With the API enabled, Init's result is the APIHost's Init result.
  if (p.API) {
    api = std::make_shared<APIHost>(Parameters, this);
    return api->Init(wm);
  }
  return {};
}

// Returns the error so callers can co_return fatal(...) directly.
Error JobHTTPServer::fatal(const std::string& message) {
  if (FatalExits) platform::Log().Fatal().Msg(message);
  platform::Log().Error().Msg(message);
  return Error(message);
}

Task<Error> JobHTTPServer::Run(platform::Context ctx) {
  auto& log = platform::Log();
  const auto& p = *Parameters;
  // Cancel lets OnRequestEnd stop this run once the quota is reached.
  auto [runCtx, cancel] = platform::WithCancel(ctx);
  Cancel = cancel;
  // A no-op by default, so every exit path can call cancelLife whether or not a timeout was set.
  platform::CancelFunc cancelLife = [] {};
  if (p.RunDuration != platform::Duration{0}) {
    std::tie(runCtx, cancelLife) = platform::WithTimeout(runCtx, p.RunDuration);
    log.Debug().Msgf("server will shutdown in: {}", platform::FormatDuration(p.RunDuration));
  }

  const char* network = p.ForceIPVersion == 6 ? "tcp6" : p.ForceIPVersion == 4 ? "tcp4" : "tcp";
  auto listener = platform::http::Listen(network, listenAddr);
  // The listen failure is returned before any Server or shutdown task exists.
  if (!listener) {
    cancelLife();
    co_return listener.error();
  }

  std::shared_ptr<const platform::tls::Config> tls;
  if (p.ServeTLS) {
    log.Warn().Msgf("vornax listening on https://{} (H2C = {})", listenAddr, p.H2C);
    if (p.UseTLSSelfConfig) {
      if (!TLSSelfConfig) {
        cancelLife();
        co_return fatal("no self certificate installed");
      }
      tls = TLSSelfConfig;
    } else {
      if (tlsError_) {
        cancelLife();
        co_return fatal("failed to listen: " + tlsError_.message());
      }
      tls = tlsConfig_;
    }
  } else {
    log.Warn().Msgf("vornax listening on http://{}", listenAddr);
  }
  // MaxDuration bounds both reading a request and writing its response.
  Server = std::make_unique<platform::http::Server>(platform::http::ServerOptions{
      .Addr = listenAddr,
      .Handler = handler_,
      .ReadTimeout = p.MaxDuration,
      .WriteTimeout = p.MaxDuration,
      .TLS = tls,
      .H2C = p.H2C,
  });

  // The shutdown task: keep-alives off, then a graceful shutdown bounded by
  // the time a response may take anyway.
  auto ex = co_await boost::asio::this_coro::executor;
  platform::Notifier exitCh(ex);
  // When the run itself ends (an interrupt, the global timeout, an API
  // client gone), the process or the run's owner stops waiting for this
  // job a second later: transfers in flight get half of that, then their
  // connections close, so that each still ends with its record.
  auto shutdownTask = [](platform::http::Server& server, platform::Context ctx, platform::Context parent,
                         platform::Duration grace, platform::Notifier exitCh) -> Task<void> {
    // Returns once runCtx ends, whether through Cancel, the RunDuration timeout or the parent
    // context.
    co_await platform::WaitDone(ctx);
    platform::Log().Debug().Msgf("shutdown started by context : {}", ctx.Err().message());
    // If the parent is done too, the whole run is ending, so the grace shrinks to at most 500 ms.
    if (parent.Done()) grace = std::min(grace, kRunEndGrace);
    server.SetKeepAlivesEnabled(false);
    if (Error err = co_await server.Shutdown(grace)) {
      platform::Log().Debug().Msgf("shutdown error: {}", err.message());
    }
    exitCh.Notify();
  };
  // Grace is MaxDuration plus one second; the saturating add keeps a huge MaxDuration from
  // overflowing.
  auto shutdown = shutdownTask(*Server, runCtx, ctx, platform::AddSaturating(p.MaxDuration, platform::kSecond), exitCh);
  platform::Spawn(ex, std::move(shutdown), "server shutdown");

  // Serve returns once Shutdown closes the server, and ErrServerClosed is the normal result of
  // that.
  Error err = co_await Server->Serve(std::move(*listener));
  Error failed;
  if (err && err != platform::http::ErrServerClosed()) {
    failed = fatal("failed to listen: " + err.message());
    // Any other Serve failure cancels runCtx so that the shutdown task runs and exitCh gets its
    // notification.
    cancel();
  }
  // Returning before the shutdown task finishes would leave it using a Server that this job owns.
  co_await exitCh.Wait();
  log.Info().Msg("shutdown finished");
  cancelLife();
  co_return failed;
}

// Each wrapper goes around the previous one, so logger ends up outermost and the mux innermost,
// matching the chain order in the middleware header.
platform::http::Handler JobHTTPServer::Handler() {
  const auto& p = *Parameters;
  Mux = std::make_shared<platform::http::ServeMux>();
  if (!p.Directory.empty()) {
    platform::Log().Info().Msgf("serving directory '{}' at {}", p.Directory, "/dir/");
    Mux->Handle("/dir/", platform::http::StripPrefix("/dir", platform::http::FileServer(p.Directory)));
  }
  // With APIOnly, "/" gets no route and only /dir/ (if a directory is set) and /ip remain.
  if (!p.APIOnly) {
    Mux->Handle("/", [this](ResponseWriter& w, Request& r) { return rootHandler(w, r); });
  }
  Mux->Handle("/ip", notImplemented);

  platform::http::Handler h = Mux->Handler();
  h = limitRequestSize(p.MaxBodySize, std::move(h));
  h = preflight(std::move(h));
  h = autohead(std::move(h));
  h = limitNumRequests([this] { return OnRequestStart(); }, [this] { OnRequestEnd(); }, std::move(h));
  h = logger(Logger, std::move(h));
  return h;
}

// The counter goes up before the check, refused requests included: with MaxRequests 3, the fourth
// request gets a 429. A MaxRequests of zero or less means no limit.
bool JobHTTPServer::OnRequestStart() {
  std::lock_guard lock(mutex);
  TotalRequests++;
  if (Parameters->MaxRequests > 0 && TotalRequests > Parameters->MaxRequests) {
    Logger.Info().Msgf("{} max total requests reached, shutting down server", TotalRequests);
    return false;
  }
  return true;
}

// Runs after every request, refused ones too: with MaxRequests 3, the end of the third request
// cancels the run.
void JobHTTPServer::OnRequestEnd() {
  std::lock_guard lock(mutex);
  if (Parameters->MaxRequests > 0 && TotalRequests >= Parameters->MaxRequests) {
    Logger.Info().Msgf("{} max total requests reached, shutting down server", TotalRequests);
    if (Cancel) Cancel();
  }
}

Task<void> JobHTTPServer::rootHandler(ResponseWriter& w, Request& r) {
  // A request with no method is treated as GET.
  std::string method = r.Method.empty() ? "GET" : r.Method;
  if (method == "GET") {
    // The leading '/' is dropped, and the regexp must match the whole remaining path, capturing
    // the size text and the extension.
    std::string path = r.Url.Path.empty() ? "" : r.Url.Path.substr(1);
    std::string size, extension;
    bool matched = re2::RE2::FullMatch(path, *StreamPathRegexp, &size, &extension);
    if (auto record = platform::Log().Debug(); record.Enabled()) {
      std::vector<std::string> match;
      if (matched) match = {path, size, extension};
      record.Strs("match", match).Send();
    }
    if (!matched) {
      co_await platform::http::WriteError(w, "Not found (no regexp match)", 404);
      co_return;
    }
    co_await StreamBytes(w, r, size, extension);
  } else if (method == "POST" && r.Url.Path == "/") {
    co_await Upload(w, r);
  }
}

Task<void> JobHTTPServer::StreamBytes(ResponseWriter& w, Request& r, const std::string& size,
                                      const std::string& extension) {
  auto& log = platform::Log();
  auto parsed = ParseByteUnits(size);
  if (!parsed) {
    co_await platform::http::WriteError(w, parsed.error().message(), 400);
    co_return;
  }
  int64_t count = *parsed;
  log.Info().Msgf("streaming {} bytes (= {} bytes) with extention: {}", size, count, extension);
  // A requested size below 1 becomes 1 byte; anything above MaxBodySize is refused with 413 before
  // headers are sent.
  if (count < 1) {
    count = 1;
  } else if (count > Parameters->MaxBodySize) {
    co_await platform::http::WriteError(w, "too big", 413);
    co_return;
  }

  int64_t chunk = kDefaultChunkSize;
  if (std::string text = r.Url.QueryValue("chunk_size"); !text.empty()) {
    auto value = ParseByteUnits(text);
    if (!value) {
      co_await platform::http::WriteError(w, value.error().message(), 400);
      co_return;
    }
    if (*value == 0) {
      co_await platform::http::WriteError(w, "chunk size must be at least 1 byte", 400);
      co_return;
    }
    // Each chunk is a prefix of BigChunk's 1 MiB span.
    if (*value > MaxChunkSize) {
      co_await platform::http::WriteError(w, fmt::format("chunk size too big (max allowed is {})", MaxChunkSize), 400);
      co_return;
    }
    chunk = *value;
    log.Info().Msgf("chunk_size set to {}", chunk);
  }

  // Content-Type precedence: octet-stream by default, then the extension's type if it is known,
  // then a valid ct query value.
  auto& headers = w.Headers();
  headers.Set("Content-Type", "application/octet-stream");
  if (!extension.empty()) {
    if (auto type = platform::http::TypeByExtension(extension); !type.empty()) headers.Set("Content-Type", type);
  }
  if (std::string ct = r.Url.QueryValue("ct"); !ct.empty()) {
    if (!platform::http::ParseMediaType(ct)) {
      co_await platform::http::WriteError(w, "unknown content type: " + ct, 400);
      co_return;
    }
    headers.Set("Content-Type", ct);
  }
  // Content-Length is set before WriteHeader, because headers can no longer change after it.
  headers.Set("Content-Length", std::to_string(count));
  w.WriteHeader(200);

  // A record of this one download only, logged as soon as the transfer ends.
  Metrics record;
  record.Target = fmt::format("download {} to {} (chunk={})", size, r.RemoteAddr, chunk);
  record.Job = shared_from_this();
  record.TransfertStartTime = record.FirstResponseByte = platform::Time::Now();
  record.ContentWriteSize = count;
  record.StepSize = chunk;
  record.Logger = Logger;

  const auto data = BigChunk();
  // Both helpers lock record.mutex, since the record may be read while the download is running.
  auto written = [&record](size_t n) {
    std::lock_guard lock(record.mutex);
    record.TotalWrite += static_cast<int64_t>(n);
    record.ElapsedTime = platform::Time::Now().Sub(record.TransfertStartTime);
  };
  auto failed = [&record](const Error& e) {
    std::lock_guard lock(record.mutex);
    record.Error = e;
    record.Expired = true;
  };
  bool ok = true;
  // Full chunks first, then the remainder: count 100000 with chunk 32768 gives three writes of
  // 32768 (98304 bytes) and then a single write of 1696.
  for (int64_t i = 0, full = count / chunk; i < full; ++i) {
    auto n = co_await w.Write(data.first(static_cast<size_t>(chunk)));
    if (!n) {
      failed(n.error());
      ok = false;
      break;
    }
    written(*n);
    std::lock_guard lock(record.mutex);
    record.WriteCount++;
  }
  // Only the remainder write is followed by an explicit Flush, and it does not add to WriteCount.
  if (int64_t rest = count % chunk; ok && rest > 0) {
    auto n = co_await w.Write(data.first(static_cast<size_t>(rest)));
    Error flushErr = co_await w.Flush();
    if (n) written(*n);
    if (!n) failed(n.error());
    else if (flushErr) failed(flushErr);
  }
  {
    // Done and Valid are set even after a failed write; Error and Expired record the failure.
    std::lock_guard lock(record.mutex);
    record.Done = true;
    record.Valid = true;
  }
  record.LogFinal(&Logger);
}

// No response is written, so the status is left to the server's defaults.
Task<void> JobHTTPServer::Upload(ResponseWriter&, Request& r) {
  Logger.Info().Msgf("starting Upload from {} ({})", r.RemoteAddr, r.ContentLength);
  Metrics record;
  record.Target = fmt::format("upload from {}", r.RemoteAddr);
  record.Job = shared_from_this();
  record.Logger = Logger;
  record.FirstResponseByte = record.TransfertStartTime = platform::Time::Now();

  char piece[kUploadPiece];
  int64_t total = 0;
  Error err;
  for (;;) {
    // Reads until end of stream; any other read error, such as going past the cap that
    // limitRequestSize sets, ends the loop and goes into the record.
    auto n = co_await r.RequestBody->Read(std::span<char>(piece, sizeof piece));
    if (!n) {
      if (!platform::IsEndOfStream(n.error())) err = n.error();
      break;
    }
    if (*n > 0) record.WriteCounted(*n);
    total += static_cast<int64_t>(*n);
  }
  {
    std::lock_guard lock(record.mutex);
    // FirstResponseByte was set to the same instant as the transfer start, so this is the whole
    // read time.
    record.ElapsedTime = platform::Time::Now().Sub(record.FirstResponseByte);
    record.TotalReadProcessed = total;
    record.Error = err;
    record.Valid = true;
  }
  record.LogFinal(&Logger);
}

// The /ip route answers 501 to every method.
Task<void> notImplemented(ResponseWriter& w, Request&) { co_await platform::http::WriteError(w, "Not implemented", 501); }

}  // namespace vornax
