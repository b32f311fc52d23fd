#include "vornax/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform/base/io.hpp"
#include "platform/context/loop.hpp"
#include "platform/http/client.hpp"
#include "platform/text/format.hpp"
#include "platform/tls/config.hpp"
#include "vornax/ciphers.hpp"
#include "vornax/humanize.hpp"
#include "vornax/metrics.hpp"
#include "vornax/net.hpp"

namespace vornax {

namespace http = platform::http;
using platform::Time;

namespace {

// A download is counted as a copy through a 32 KiB buffer would count it.
constexpr size_t kCopyPiece = 32 << 10;

// The upload body: the worker's record decides how much each piece is and
// when the body ends; the bytes are the transport's (zeros).
//
// TotalWrite counts what the server has acknowledged, as the connection
// reports it, never what was produced: up to a few megabytes sit in the
// queues, more or less as the link's pace goes, and a transfer can end
// (an early answer, a reset, a deadline) with them still there. The count
// and its time are those of the connection's last report; 0 before the
// first one.
class MetricsBody final : public http::RequestBody {
 public:
  explicit MetricsBody(Metrics* m) : m_(m) {}
  platform::Result<size_t> Read(std::span<char> buf) override {
    auto n = m_->Read(buf);
    std::lock_guard lock(m_->mutex);
    if (reportedWrite_ > m_->TotalWriteProcessed) forget();  // a new start (InitNew)
    m_->TotalWrite = reportedWrite_;
    if (reported_) m_->ElapsedTime = reportedElapsed_;
    return n;
  }
  // The close comes while the last bytes may still be in the socket: it
  // does not move the upload's clock past the last report.
  void Close() override {
    (void)m_->Close();
    std::lock_guard lock(m_->mutex);
    if (reported_ && reportedWrite_ <= m_->TotalWriteProcessed) m_->ElapsedTime = reportedElapsed_;
  }
  void Acknowledged(int64_t n) override {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_->mutex);
    m_->TotalWrite = std::clamp<int64_t>(n, 0, m_->TotalWriteProcessed);
    m_->ElapsedTime = std::chrono::duration_cast<platform::Duration>(now - m_->TransfertStartTime.mono);
    reported_ = true;
    reportedWrite_ = m_->TotalWrite;
    reportedElapsed_ = m_->ElapsedTime;
  }

 private:
  void forget() {
    reported_ = false;
    reportedWrite_ = 0;
  }

  Metrics* m_;
  // The connection's last report (under the record's lock).
  bool reported_ = false;
  int64_t reportedWrite_ = 0;
  platform::Duration reportedElapsed_{0};
};

bool isConnectionReset(const Error& e) {
  if (e.code().value() == ECONNRESET && e.code().category() == std::system_category()) return true;
  const std::string& m = e.message();
  return m.find("connection reset by peer") != std::string::npos ||
         m.find("Connection reset by peer") != std::string::npos;
}

// A failure the user mends with an option of ours: the platform's text, then
// which option.
Error withRemedy(const Error& e) {
  if (http::IsCertificateNotVerified(e)) {
    return Error(e.code(), e.message() +
                               " (-k skips the check; -self trusts the certificate built into vornax, which a "
                               "vornax server started with -self presents)");
  }
  if (http::IsNoSuitableAddress(e)) {
    return Error(e.code(), e.message() + " (when -a names an interface or a host with addresses of both families, "
                                         "-4 or -6 picks one)");
  }
  return e;
}

bool isHTTPS(const std::string& url) {
  std::string scheme = url.substr(0, 6);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https:";
}

// A time relative to the request's start; 0 for an event that did not happen.
platform::Duration since(const Time& t, const Time& ref) { return t.IsZero() ? platform::Duration{0} : t.Sub(ref); }

std::string suiteName(const http::TLSConnState& st) {
  if (!st.CipherSuiteName.empty()) return st.CipherSuiteName;
  return fmt::format("0x{:04X}", st.CipherSuite);
}

}  // namespace

std::string DefaultUserAgent() { return "vornax/" + Version; }

std::shared_ptr<http::RequestBody> NewUploadBody(Metrics* m) { return std::make_shared<MetricsBody>(m); }

JobList JobHTTPClient::Expand(JobList jobs, int64_t group) {
  // Every worker of the job has the same TLS settings, so one context serves
  // them all: built per worker, it cost more than all the rest of Init.
  if (!tlsCache) tlsCache = std::make_shared<http::TLSContextCache>();
  for (int64_t i = 0; i < Repeat; ++i) {
    auto copy = std::make_shared<JobHTTPClient>(*this);
    copy->Group = group;
    jobs.push_back(std::move(copy));
  }
  return jobs;
}

const ConnInfo* JobHTTPClient::GetConn() const { return wm ? &wm->ConnInfo : nullptr; }

std::string JobHTTPClient::GetDestination() const {
  if (!wm) return {};
  std::lock_guard lock(wm->mutex);
  return wm->ConnInfo.RemoteAddr;
}

std::string JobHTTPClient::GoString() const {
  std::string s = fmt::format(
      "HTTP client {{Method: {}, URL: {}, IPversion: {}, Address: {}, Group: {}, timeout: {}, delay: {}, h2c: {}, "
      "http1.1:{}",
      Command, platform::Quote(Target), IPversion, Host, Group, platform::FormatDuration(Timeout),
      platform::FormatDuration(Delay), H2C, UseHTTP11);
  if (Command == "POST") s += fmt::format(",size: {} ({}B)", ContentSize, ByteCountDecimal(ContentSize));
  return s + "}";
}

std::string JobHTTPClient::PrintString(bool verbose) const {
  // The trace, the redirect facts and the connection are written under the
  // record's lock by the HTTP layer's tasks; read them the same way.
  std::unique_lock<std::mutex> lock;
  if (wm) lock = std::unique_lock(wm->mutex);
  std::string destination = wm ? wm->ConnInfo.RemoteAddr : std::string();
  std::string options;
  if (H2C) options = "-h2c ";
  if (UseHTTP11) options = "-http11 ";
  std::string command;
  if (Command == "GET") {
    command = "get " + options + finalTarget;
  } else if (Command == "POST") {
    command = "put " + options + finalTarget + " " + ByteCountDecimal(ContentSize) + "B";
  } else {
    return "unknown command";
  }
  auto connect = tr.connectDone.Sub(tr.connectStart);
  if (tr.connectDone.IsZero() || tr.connectStart.IsZero()) connect = platform::Duration{0};
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(connect).count();
  std::string details = fmt::format("{} ({} - {}.{:03d} ms)", command, destination, us / 1000, us % 1000);
  if (numRedirect >= 1 && verbose) return details + " from " + Target;
  return details;
}

Error JobHTTPClient::Init(Metrics* m) {
  Logger = m->Logger;
  wm = m;

  http::ClientOptions opt;
  if (!Host.empty()) {
    auto candidates = ResolveInterfaceHostAddress(Host);
    if (!candidates) return Error("bad local host address: " + Host);
    auto kept = FilterAddresses(*candidates, static_cast<int>(IPversion));
    if (kept.empty()) {
      Logger.Error().Msgf("ResolveInterfaceHostAddress/FilterAddresses : {}/{},{}", FormatAddresses(*candidates),
                          FormatAddresses(kept), IPversion);
      return Error("no valid candidate address found");
    }
    opt.Dialer.LocalAddr = kept.front().ip;
    opt.Dialer.LocalZone = kept.front().zone;
  }
  opt.Dialer.Timeout = 5 * platform::kSecond;
  opt.Dialer.Control = [logger = Logger, version = IPversion](const std::string& network,
                                                              const std::string& address) -> Error {
    logger.Debug().Msgf("Control {} {} {} ", network, address, version);
    if (version == 4 && network.ends_with("6")) return Error("bad IP version: want IPv4 got " + network);
    if (version == 6 && network.ends_with("4")) return Error("bad IP version: want IPv6 got " + network);
    return {};
  };

  std::shared_ptr<platform::tls::Config> tlsConfig;
  if (UseTLSSelfConfig && TLSSelfConfig) tlsConfig = std::make_shared<platform::tls::Config>(*TLSSelfConfig);
  if (SkipTLSCheck) {
    tlsConfig = std::make_shared<platform::tls::Config>();
    tlsConfig->InsecureSkipVerify = true;
  }
  if (UseTLSSelfConfig || SkipTLSCheck) platform::Log().Debug().Msg("TLSConfig: defined");
  // The built-in identity's own certificate is for serving; a client only
  // needs its authority.
  if (tlsConfig) tlsConfig->Certificates.clear();
  opt.TLS = tlsConfig;
  opt.TLSCache = tlsCache;
  opt.HTTP11Only = UseHTTP11;
  opt.H2C = H2C;
  opt.TLSHandshakeTimeout = 5 * platform::kSecond;
  finalTarget = Target;
  opt.CheckRedirect = [this](const http::ClientRequest& next, int64_t) -> Error {
    Logger.Info().Msgf("redirected to {}", next.Url);
    wm->InitNew();
    std::lock_guard lock(wm->mutex);
    numRedirect++;
    finalTarget = next.Url;
    return {};
  };
  client = std::make_shared<http::Client>(std::move(opt));
  // Built here, off the loop threads (it may read the system's roots), when
  // the request needs it; a redirect to https builds it when it comes.
  if (!H2C && isHTTPS(Target)) client->PrepareTLS();

  auto built = http::NewClientRequest(Command, Target);
  if (!built) return built.error();
  auto request = std::make_shared<http::ClientRequest>(std::move(*built));
  if (Command == "POST") {
    {
      std::lock_guard lock(m->mutex);
      m->ContentWriteSize = ContentSize;
      m->ContentReadSize = 0;
      m->StepSize = 1 << 20;
      m->TotalWrite = 0;
      m->TotalWriteProcessed = 0;
    }
    request->Body = NewUploadBody(m);
  }
  request->Headers.Set("Accept-Encoding", "identity");
  request->Headers.Set("User-Agent", UserAgent);
  request->Headers.Set("Content-Type", ContentType);
  req = request;
  m->InitNew();
  return {};
}

platform::Task<Error> JobHTTPClient::Run(platform::Context ctx) {
  if (!req || !client) co_return Error("no request");
  auto refdate = std::make_shared<Time>(Time::Now());
  Metrics* m = wm;

  auto trace = std::make_shared<http::ClientTrace>();
  trace->DNSStart = [this, m, refdate](const std::string&) {
    std::lock_guard lock(m->mutex);
    tr.start = Time::Now();
    Logger.Debug().Msgf("DNSStart: {}", platform::FormatDuration(tr.start.Sub(*refdate)));
  };
  trace->DNSDone = [this, m, refdate](const http::DNSDoneInfo& info) {
    std::lock_guard lock(m->mutex);
    m->DNSInfoTime = Time::Now();
    m->DNSInfo = DNSInfo{info.Addrs, info.Err, info.Coalesced};
    tr.dnsDone = m->DNSInfoTime;
    Logger.Debug().Msgf("DNSDone: {}", platform::FormatDuration(m->DNSInfoTime.Sub(*refdate)));
  };
  trace->ConnectStart = [this, m, refdate](const std::string&, const std::string&) {
    std::lock_guard lock(m->mutex);
    Time now = Time::Now();
    tr.connectStart = now;
    if (tr.dnsDone.IsZero()) tr.start = tr.dnsDone = now;
    Logger.Debug().Msgf("ConnectStart: {}", platform::FormatDuration(now.Sub(*refdate)));
  };
  trace->ConnectDone = [this, m, refdate](const std::string&, const std::string&, const Error&) {
    std::lock_guard lock(m->mutex);
    tr.connectDone = Time::Now();
    Logger.Debug().Msgf("ConnectDone: {}", platform::FormatDuration(tr.connectDone.Sub(*refdate)));
  };
  trace->TLSHandshakeStart = [this, m, refdate] {
    std::lock_guard lock(m->mutex);
    tr.tlsStart = Time::Now();
    Logger.Debug().Msgf("TLSHandshakeStart: {}", platform::FormatDuration(tr.tlsStart.Sub(*refdate)));
  };
  trace->TLSHandshakeDone = [this, m, refdate](const http::TLSConnState& st, const Error& err) {
    std::lock_guard lock(m->mutex);
    if (!err) {
      tr.tls = true;
      m->TLSTime = Time::Now();
      m->TLSDone = true;
      tr.tlsDone = m->TLSTime;
      m->TLS = TLSState{st.Version, st.CipherSuite, suiteName(st), st.NegotiatedProtocol, st.ServerName,
                        st.HandshakeComplete};
    } else {
      tr.tls = false;
    }
    Logger.Debug().Msgf("TLSHandshakeDone: {}", platform::FormatDuration(since(m->TLSTime, *refdate)));
  };
  trace->GotConn = [this, m, refdate](const http::GotConnInfo& info) {
    std::lock_guard lock(m->mutex);
    m->ConnInfoTime = Time::Now();
    // The transfer's clock starts here: name lookup, connect and handshake
    // have their own figures and are no part of the rate.
    m->TransfertStartTime = m->ConnInfoTime;
    m->ConnInfo = ConnInfo{info.LocalAddr, info.RemoteAddr, info.Reused, info.WasIdle, info.IdleTime};
    tr.gotConn = m->ConnInfoTime;
    Logger.Debug().Msgf("GotConn: {}", platform::FormatDuration(m->ConnInfoTime.Sub(*refdate)));
  };
  trace->GotFirstResponseByte = [this, m, refdate] {
    std::lock_guard lock(m->mutex);
    m->FirstResponseByte = Time::Now();
    tr.responseStart = m->FirstResponseByte;
    Logger.Debug().Msgf("GotFirstResponseByte: {}", platform::FormatDuration(m->FirstResponseByte.Sub(*refdate)));
  };
  trace->Got1xxResponse = [this](int code, const http::Header& header) -> Error {
    platform::HeaderMap map;
    for (const auto& f : header.Fields()) map[f.Name] = f.Values;
    Logger.Debug().Msgf("got 1xx: {} {}", code, platform::FormatHeaderMap(map));
    return {};
  };

  if (Delay > platform::Duration{0}) {
    Logger.Debug().Dur("delay", Delay).Msg("waiting");
    // An idle wait: it ends with the run, and the measurement starts after it.
    co_await platform::SleepFor(ctx, Delay);
    Logger.Debug().Msg("waking up");
    m->InitNew();
  }

  platform::Context thisctx = ctx;
  platform::CancelFunc release = [] {};
  if (Timeout > platform::Duration{0}) std::tie(thisctx, release) = platform::WithTimeout(ctx, Timeout);
  struct Release {
    platform::CancelFunc f;
    ~Release() { f(); }
  } releaseOnExit{release};

  http::ClientRequest request = *req;
  request.Ctx = thisctx;
  request.Trace = trace;
  *refdate = Time::Now();
  // What the HTTP layer throws is a failure of this request like any other.
  platform::Result<http::ClientResponse> resp = platform::Fail(Error("no response"));
  try {
    resp = co_await client->Do(std::move(request));
  } catch (...) {
    resp = platform::Fail(platform::ExceptionError(std::current_exception()));
  }
  {
    std::lock_guard lock(m->mutex);
    tr.end = Time::Now();
  }

  if (!resp) {
    const Error& err = resp.error();
    std::lock_guard lock(m->mutex);
    if (err == platform::DeadlineExceeded()) {
      m->Expired = true;
      Logger.Info().Msg("timer expired client side");
    } else if (isConnectionReset(err)) {
      m->Expired = true;
      Logger.Info().Msg("something expired server side");
    } else if (err == platform::Canceled()) {
      m->Expired = true;
      m->Cancelled = true;
      Logger.Info().Msg("parent got cancelled");
    } else {
      m->Error = withRemedy(err);
      // An upload that failed so is no measurement, whatever its body's close said.
      if (Command == "POST") m->Valid = false;
      Logger.Info().Err(m->Error).Send();
    }
  }

  std::unique_lock lock(m->mutex);
  bool failed = bool(m->Error);
  bool facts = !m->Error && !m->Cancelled && !m->ConnInfo.RemoteAddr.empty();
  if (facts) {
    Logger.Info()
        .Str("LocalAddr", m->ConnInfo.LocalAddr)
        .Str("RemoteAddr", m->ConnInfo.RemoteAddr)
        .Dur("DNSInfoTime", since(tr.dnsDone, *refdate))
        .Dur("ConnInfoTime", since(m->ConnInfoTime, *refdate))
        .Dur("FirstResponseByte", since(m->FirstResponseByte, *refdate))
        .Send();
    for (const auto& a : m->DNSInfo.Addrs) Logger.Info().Str("dnsinfo", a).Send();
    if (m->ConnInfo.Reused) platform::Log().Info().Msg("REUSING CONNECTION");
    if (m->TLSDone) {
      Logger.Info()
          .Str("crypto", TLSVersionName(m->TLS.Version))
          .Str("cipher", m->TLS.CipherSuiteName)
          .Dur("TLSDuration", since(m->TLSTime, *refdate))
          .Send();
    }
  }
  lock.unlock();

  if (resp && !failed) {
    Logger.Info().Str("protocol", resp->Proto).Send();
    int64_t length = resp->ContentLength;
    Logger.Debug()
        .Int("ContentLength", length)
        .Str("ContentLength-Decimal", ByteCountDecimal(length) + "B")
        .Str("ContentLength-Binary", ByteCountBinary(length) + "B")
        .Send();
    if (resp->StatusCode == 200) {
      if (Command == "GET") {
        {
          std::lock_guard l(m->mutex);
          m->ContentReadSize = length;
        }
        // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
        http::ResponseBody::Sink count = [m](std::span<const char> piece) {
          m->WriteChunks(piece.size(), kCopyPiece);
        };
        std::pair<int64_t, Error> copy;
        try {
          copy = co_await resp->Body->WriteTo(std::move(count));
        } catch (...) {
          copy = {m->Snapshot().TotalRead, platform::ExceptionError(std::current_exception())};
        }
        auto [copied, err] = copy;
        std::lock_guard l(m->mutex);
        m->TotalReadProcessed = copied;
        if (!err) {
          Logger.Info().Str("cause", "completed normally").Send();
        } else if (err == platform::DeadlineExceeded()) {
          m->Expired = true;
          Logger.Info().Str("cause", "timer expired client side").Send();
        } else if (err == http::ErrUnexpectedEOF()) {
          m->Expired = true;
          Logger.Info().Str("cause", "something expired server side").Send();
        } else {
          m->Error = err;
          Logger.Error().Err(err).Send();
        }
      }
      std::lock_guard l(m->mutex);
      m->Valid = true;
    } else {
      std::lock_guard l(m->mutex);
      m->Error = Error("http status code: " + resp->Status);
      if (Command == "POST") m->Valid = false;
    }
  }

  m->LogFinal(&Logger);
  if (m->ResultChan) m->ResultChan->TryPush(m->weak_from_this());
  if (resp) resp->Body->Close();
  co_return Error{};
}

}  // namespace vornax
