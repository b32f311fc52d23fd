#include "vornax/api.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/context/loop.hpp"
#include "platform/http/fileserver.hpp"
#include "platform/http/mux.hpp"
#include "platform/inet/ip.hpp"
#include "platform/text/format.hpp"
#include "platform/text/log.hpp"
#include "vornax/commands.hpp"
#include "vornax/http_client.hpp"
#include "vornax/http_server.hpp"
#include "vornax/metrics.hpp"

namespace vornax {

const std::string APIDocumentation = R"(# Vornax API (draft)

The API is a minimalist REST API above HTTP. It can use a dedicated endpoint
or extend a `server` command; in both cases the URL is always /api/v1.

The URIs available now are HTTP GET requests only.

### `/api/v1/run?args=...`
runs jobs the same way as invoking vornax from the command line, with the
arguments in the `args` query parameter. For example,
`/api/v1/run?args=get%20https://example.com/10M` is equivalent to
`vornax get https://example.com/10M`

### `/api/v1/headers`
returns the client's headers

### `/api/v1/version`
returns the API and server versions

### `/api/v1/ip`
returns the client's IP address and port

### `/api/v1/time`
returns the server's local time in a human-readable form

### `/api/v1/time/unix`
returns the server's local time as Unix time, the number of seconds since
1 January 1970 UTC

### `/api/v1/help` and `/api/`
return this help text
)";

namespace {

using platform::Task;
using platform::http::Request;
using platform::http::ResponseWriter;

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  for (;;) {
    size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

// The words of a value, split at runs of white space.
void appendWords(std::string_view text, std::vector<std::string>& words) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  for (;;) {
    size_t start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return;
    size_t end = text.find_first_of(kSpace, start);
    words.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end);
  }
}

// Why a parsed command line may not run from the API, or "" when it may.
// Besides the commands marked so in the table, a server that would serve a
// directory, open an API of its own, read files named by the caller or take
// a system port would expose this machine beyond what the endpoint offers;
// and the count of workers is capped, since each one holds memory and a
// connection.
std::string refusalOf(const JobList& jobs, const std::vector<Command>& commands) {
  int64_t workers = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (i < commands.size() && !commands[i].FromAPI) {
      return fmt::format("the {} command cannot be run through the API", commands[i].Name);
    }
    if (auto* server = dynamic_cast<JobHTTPServer*>(jobs[i].get())) {
      const auto& p = *server->Parameters;
      if (!p.Directory.empty()) return "the server option -dir cannot be used through the API";
      if (p.API) return "the server option -api cannot be used through the API";
      if (!p.TLSCertFile.empty() || !p.TLSKeyFile.empty()) {
        return "the server options -cert and -key cannot be used through the API";
      }
      if (p.Port < kMinAPIServerPort) {
        return fmt::format("a server started through the API cannot listen on a port below {}", kMinAPIServerPort);
      }
    }
    auto* client = dynamic_cast<JobHTTPClient*>(jobs[i].get());
    workers += client ? std::clamp<int64_t>(client->Repeat, 0, kMaxAPIWorkers + 1) : 1;
    if (workers > kMaxAPIWorkers) {
      return fmt::format("at most {} workers can run through the API (-n)", kMaxAPIWorkers);
    }
  }
  return {};
}

// The host of a Host header value: "name", "name:port", "[v6]" or
// "[v6]:port"; nullopt for anything else.
struct HostPart {
  std::string_view host;  // without brackets
  bool bracketed = false;
};
std::optional<HostPart> hostOf(std::string_view value) {
  HostPart part;
  std::string_view rest;
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    part = {value.substr(1, close - 1), true};
    rest = value.substr(close + 1);
  } else {
    size_t colon = value.find(':');
    part.host = value.substr(0, colon);
    if (colon != std::string_view::npos) rest = value.substr(colon);
  }
  if (!rest.empty()) {
    std::string_view port = rest.substr(1);
    if (rest[0] != ':' || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
      return std::nullopt;
    }
  }
  if (part.host.empty()) return std::nullopt;
  return part;
}

// Names compare without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string thisHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Whether a Host header names this machine: an IP address, localhost, the
// machine's host name or the name the endpoint was told to listen on, each
// with or without a port. Any other name may be one whose DNS answers a page
// of another site points here at will, making its requests same-origin; an
// address cannot be repointed.
bool namesThisMachine(std::string_view value, std::string_view listenHost) {
  auto part = hostOf(value);
  if (!part) return false;
  std::string_view host = part->host;
  // An IPv6 address comes in brackets, and nothing else does.
  if (platform::IPAddress::Parse(host)) return part->bracketed == (host.find(':') != std::string_view::npos);
  if (part->bracketed) return false;
  if (sameName(host, "localhost")) return true;
  if (!listenHost.empty() && sameName(host, listenHost)) return true;
  std::string own = thisHostName();
  return !own.empty() && sameName(host, own);
}

// Why a run request is refused before anything else is looked at, or "".
// Runs answer only requests addressed to this machine by a name that is its
// own, and none that a browser marks as coming from another site's page.
std::string runRequestRefusal(const Request& r, std::string_view listenHost) {
  if (!namesThisMachine(r.Host, listenHost)) {
    return fmt::format("run refused: Host {} does not name this machine", platform::Quote(r.Host));
  }
  if (std::string origin = r.Headers.Get("Origin"); !origin.empty()) {
    if (!sameName(origin, "http://" + r.Host) && !sameName(origin, "https://" + r.Host)) {
      return fmt::format("run refused: request from another site (Origin {})", platform::Quote(origin));
    }
  }
  if (std::string site = r.Headers.Get("Sec-Fetch-Site"); !site.empty() && site != "same-origin" && site != "none") {
    return fmt::format("run refused: request from another site (Sec-Fetch-Site {})", platform::Quote(site));
  }
  return {};
}

// What the run's task hands to the request's task; both run on the
// request's executor, one at a time.
struct RunState {
  explicit RunState(platform::Executor ex) : wake(std::move(ex)) {}
  std::vector<std::string> lines;
  bool ended = false;
  RunResult result;
  platform::Notifier wake;
};

Task<void> runJobs(JobList jobs, platform::Context ctx, ProgressFunc progress, std::shared_ptr<RunState> state) {
  state->result = co_await RunJobs(std::move(jobs), GlobalOptions, std::move(ctx), std::move(progress));
  state->ended = true;
  state->wake.Notify();
}

Task<void> runCommand(ResponseWriter& w, Request& r, const std::vector<std::string>& further,
                      std::string_view listenHost) {
  auto& log = platform::Log();
  log.Warn().Msgf("apiHandler: run: {}", platform::FormatList(further));
  if (std::string refusal = runRequestRefusal(r, listenHost); !refusal.empty()) {
    co_await platform::http::WriteError(w, refusal, 403);
    co_return;
  }
  auto query = r.Url.Query();
  auto values = query.find("args");
  if (values == query.end()) {
    co_await platform::http::WriteError(w, "'run' command missing 'args' parameter)", 400);
    co_return;
  }
  std::vector<std::string> args;
  for (size_t i = 0; i < values->second.size(); ++i) {
    log.Warn().Msgf("apiHandler: run: {} - {}", i, values->second[i]);
    appendWords(values->second[i], args);
  }

  platform::StringWriter usage;
  std::vector<Command> commands;
  // No file named by the arguments is looked at: options that name one are
  // refused below, whether the file exists or not.
  auto jobs = ParseCommands(args, &usage, &commands, false);
  std::string refusal = jobs ? refusalOf(*jobs, commands) : jobs.error().message();
  if (!refusal.empty()) {
    std::string text = usage.str() + fmt::format("error parsing run command: {}\n", refusal);
    co_await w.Write(std::string_view(text));
    co_return;
  }
  // A server started here answers a fatal start-up fault with an error
  // rather than by ending the process that carries the endpoint.
  for (auto& job : *jobs) {
    if (auto* server = dynamic_cast<JobHTTPServer*>(job.get())) server->FatalExits = false;
  }
  log.Warn().Str("remoteAddress", r.RemoteAddr).Str("command", "run").Strs("args", args).Msg("");

  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<RunState>(ex);
  std::string host = r.Host;
  ProgressFunc progress = [state, host](const MetricsList& workers) {
    platform::Log().Debug().Msg("api: progress called");
    state->lines.push_back(
        fmt::format("api @{} - progress {}: {}\n", host, platform::FormatTimeLong(platform::Time::Now()), workers.size()));
    state->wake.Notify();
  };
  // The run ends with the request's context: a client that goes away
  // cancels it and everything it started.
  auto run = runJobs(std::move(*jobs), r.Ctx, std::move(progress), state);
  platform::Spawn(ex, std::move(run), "api run");

  bool wrote = false;
  bool writable = true;
  for (;;) {
    co_await state->wake.Wait();
    auto lines = std::exchange(state->lines, {});
    for (const auto& line : lines) {
      if (!writable) break;
      wrote = true;
      auto n = co_await w.Write(std::string_view(line));
      if (!n) writable = false;
    }
    if (writable && !lines.empty()) {
      Error flushed = co_await w.Flush();
      if (flushed) writable = false;
    }
    if (state->ended) break;
  }
  if (!writable) co_return;

  if (const Error& err = state->result.err) {
    std::string message = "error running command: " + err.message();
    if (wrote) {
      message += "\n";
      co_await w.Write(std::string_view(message));
    } else {
      co_await platform::http::WriteError(w, message, 500);
    }
    co_return;
  }
  const auto& workers = state->result.workers;
  std::string text = fmt::format("api @{} - ended: {}: {}\n", host, platform::FormatTimeLong(platform::Time::Now()),
                                 workers.size());
  for (const auto& m : workers) {
    platform::StringWriter line;
    (void)m->PrintFinal(line, true);
    text += fmt::format("api @{} - result:", host) + line.str();
  }
  co_await w.Write(std::string_view(text));
}


// Every answer is text; the type is set here rather than guessed per write.
void setTextType(ResponseWriter& w) { w.Headers().Set("Content-Type", "text/plain; charset=utf-8"); }

}  // namespace

Task<void> apiHandler(ResponseWriter& w, Request& r, std::string_view listenHost) {
  setTextType(w);
  std::string method = r.Method.empty() ? "GET" : r.Method;
  platform::Log().Warn().Msgf("apiHandler: {} - {} from {}", method, r.Url.Path, r.RemoteAddr);
  auto segments = splitPath(r.Url.Path);
  const std::string& command = segments.front();
  if (command == "run") {
    // No page of another origin may read what the run route answers.
    w.Headers().Del("Access-Control-Allow-Origin");
    w.Headers().Del("Access-Control-Allow-Credentials");
  }
  if (method != "GET") {
    co_await platform::http::WriteError(w, "no such method", 501);
    co_return;
  }
  std::vector<std::string> further(segments.begin() + 1, segments.end());

  std::string answer;
  if (command.empty() || command == "help") {
    answer = APIDocumentation;
  } else if (command == "headers") {
    for (const auto& field : r.Headers.Fields()) {
      if (field.Name == "Host") continue;
      for (const auto& value : field.Values) answer += fmt::format("{}: {}\n", field.Name, value);
    }
    answer += "\n";
  } else if (command == "version") {
    answer = fmt::format("API version {}\n{} version {}\n", kAPIVersion, ServerName, Version);
  } else if (command == "ip" && further.empty()) {
    answer = r.RemoteAddr + "\n";
  } else if (command == "time" && further.empty()) {
    answer = fmt::format("The server time is: {}\n", platform::FormatRFC1123Local(std::time(nullptr)));
  } else if (command == "time" && further.size() == 1 && further.front() == "unix") {
    answer = std::to_string(std::time(nullptr));
  } else if (command == "run" && further.empty()) {
    co_await runCommand(w, r, further, listenHost);
    co_return;
  } else if (command == "run") {
    co_await platform::http::WriteError(w, "unknown 'run' subcommand: " + platform::FormatList(further), 400);
    co_return;
  } else {
    co_await platform::http::WriteError(w, "unknown API command", 404);
    co_return;
  }
  co_await w.Write(std::string_view(answer));
}

Task<void> apiHelpHandler(ResponseWriter& w, Request&) {
  setTextType(w);
  co_await w.Write(std::string_view(APIDocumentation));
}

APIHost::APIHost(std::shared_ptr<HostParameters> parameters, JobHTTPServer* server)
    : Parameters(std::move(parameters)), Server(server) {}

APIHost::~APIHost() = default;

JobList APIHost::Expand(JobList jobs, int64_t) {
  jobs.push_back(shared_from_this());
  return jobs;
}

std::string APIHost::GetTarget() const { return ServerTarget(*Parameters); }

std::string APIHost::GoString() const {
  return fmt::format("API {{Address: {}, port: {}, IPversion: {}, UseTLS: {}}}", platform::Quote(Parameters->Host),
                     Parameters->Port, Parameters->ForceIPVersion, Parameters->ServeTLS);
}

bool APIHost::IsInfinite() const { return Server == nullptr || Server->IsInfinite(); }

std::string APIHost::PrintString(bool) const {
  const auto& host = Parameters->Host;
  return host.find(':') != std::string::npos ? fmt::format("API [{}]:{}", host, Parameters->Port)
                                             : fmt::format("API {}:{}", host, Parameters->Port);
}

Error APIHost::Init(Metrics* wm) {
  if (!Parameters) {
    Parameters = NewHostParameters();
    Parameters->APIOnly = true;
  }
  if (Server == nullptr) {
    Parameters->APIOnly = true;
    ownServer_ = std::make_shared<JobHTTPServer>(Parameters);
    Server = ownServer_.get();
    if (Error err = Server->Init(wm)) return err;
  }
  if (!Server->Mux) return Error("API: no Mux in server");
  auto api = [listenHost = Parameters->Host](ResponseWriter& w, Request& r) { return apiHandler(w, r, listenHost); };
  if (Error err = Server->Mux->Handle("/api/v1/", platform::http::StripPrefix("/api/v1/", std::move(api)))) return err;
  return Server->Mux->Handle("/api/", apiHelpHandler);
}

Task<Error> APIHost::Run(platform::Context ctx) {
  if (Server == nullptr) co_return Error("API: no server");
  co_return co_await Server->Run(std::move(ctx));
}

}  // namespace vornax
