/*
 * Turns command-line words into jobs. ParseCommands takes the first word, resolves it by full name
 * or unique prefix through IsCommand, and hands the words after it to that command's parser from
 * the parsers() table. Each parser consumes its options and positional arguments and returns the
 * leftover words, which become the next command line. get and put share one option set built by
 * httpCommonFlagSet and finished by httpParse and takeTarget; server and api share
 * defineHostFlags. A server's certificate and key files are checked only after a successful parse,
 * and only when testFiles is true.
 */
#include "vornax/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "platform/text/flags.hpp"
#include "vornax/api.hpp"
#include "vornax/ciphers.hpp"
#include "vornax/http_client.hpp"
#include "vornax/http_server.hpp"
#include "vornax/humanize.hpp"


namespace vornax {

namespace {

// Only a placeholder: ParseCommands overwrites cmdSet at the first command, while jobs is still
// empty, so this value is never compared.
constexpr int64_t kNoSet = -1;

// One function-local static error returned by reference; parseNotImplemented copies it into the
// failure for latency and traceroute.
const platform::Error& notYetImplemented() {
  static const platform::Error e("not yet implemented");
  return e;
}

platform::Result<ParsedCommand> parseNotImplemented(const std::vector<std::string>&, platform::Writer*) {
  return std::unexpected(notYetImplemented());
}

// Prints a command's usage: the synopsis, explanation lines, the options.
void printCommandUsage(const platform::FlagSet& flags, const std::string& synopsis,
                       const std::vector<std::string>& explanation = {}) {
  // Each synopsis and explanation line carries its own trailing newline, so the pieces are simply
  // concatenated.
  std::string text = "Usage of " + flags.Name() + ": " + synopsis;
  for (const auto& line : explanation) text += line;
  text += "\nAvailable options:\n";
  text += flags.DefaultsText();
  text += "\n";
  (void)flags.Output().Write(text);
}

// A file that the file system says does not exist (an empty name counts).
bool fileMissing(const std::string& name) {
  // Only ENOENT counts as missing: a stat failing for another reason (EACCES, for example) returns
  // false, so testTLSFiles lets that name through.
  struct stat st;
  return ::stat(name.c_str(), &st) != 0 && errno == ENOENT;
}

// The options that the server and api commands share, in their order.
struct HostFlags {
  bool useIPv4 = false;
  bool useIPv6 = false;
};

// maxsize and maxtime are dereferenced only when serverOnly is true, which is why parseApi can
// pass nullptr for both.
void defineHostFlags(platform::FlagSet& flags, HostParameters& p, HostFlags& f, bool serverOnly,
                     std::string* maxsize, uint64_t* maxtime) {
  flags.String(&p.Host, "a", "localhost",
               "Hostname or ip address to listen (use \"\" for all interfaces/all addresses)");
  flags.Bool(&f.useIPv4, "4", false, "use IPv4 only");
  flags.Bool(&f.useIPv6, "6", false, "use IPv6 only");
  flags.Int(&p.Port, "p", DefaultPort, "Port to listen on");
  if (serverOnly) {
    // The default is shown as a unit string and turned back into bytes by ParseByteUnits in
    // parseServer.
    flags.String(maxsize, "s", FormatByteDecimalUnits(DefaultMaxBodySize),
                 "Maximum size of response, in bytes or units of bytes");
    // Read as whole seconds; parseServer clamps the value to kMaxSeconds before converting it.
    flags.Uint(maxtime, "t", 10, "Maximum duration a response may take");
    flags.Duration(&p.RunDuration, "d", platform::Duration{0},
                   "duration after which the server shutdown (can use duration units: s,m,h)");
    flags.Int(&p.MaxRequests, "n", 0, "number of requests after which  the server shutdown (0 = infinite)");
  }
  flags.String(&p.TLSCertFile, "cert", "", "TLS certificate file");
  flags.String(&p.TLSKeyFile, "key", "", "TLS Key file");
  flags.Bool(&p.UseTLSSelfConfig, "self", false, "listen in HTTPS using a self-signed TLS certificate");
  if (serverOnly) {
    flags.String(&p.Directory, "dir", "", "directory to serve content from (url will be /dir)");
    flags.Bool(&p.H2C, "h2c", false, "support also HTTP/2 Cleartext (H2C) mode");
    flags.Bool(&p.API, "api", false, "enable API endpoint (/api url)");
  }
}

// The option values of get and put that need converting into the job.
struct httpFlags {
  // These initialisers match the flag defaults, which are written again when httpCommonFlagSet
  // registers the flags.
  uint64_t Timeout = 8;
  uint64_t Delay = 0;
  bool UseIPv4 = false;
  bool UseIPv6 = false;
  std::string Url;
};

// Seconds beyond what a duration holds.
constexpr uint64_t kMaxSeconds = INT64_MAX / 1'000'000'000;

// Both parts are heap-allocated so the addresses bound into the FlagSet stay valid when this
// struct is moved out of httpCommonFlagSet.
struct HTTPFlagSet {
  std::unique_ptr<platform::FlagSet> flags;
  std::unique_ptr<httpFlags> values;
};

// Options that map directly onto the job are bound to its fields. Timeout, delay, the IP family
// and -url land in httpFlags and mean nothing until httpParse converts them.
HTTPFlagSet httpCommonFlagSet(const std::string& command, platform::FlagErrorPolicy policy, JobHTTPClient& job) {
  HTTPFlagSet set{std::make_unique<platform::FlagSet>(command, policy), std::make_unique<httpFlags>()};
  auto& f = *set.flags;
  auto& v = *set.values;
  f.Int(&job.Repeat, "n", 1, "number of times to process an item");
  f.String(&job.Host, "a", "", "specific local address to use");
  f.Bool(&job.SkipTLSCheck, "k", false, "skip certificates validation");
  f.Bool(&job.UseTLSSelfConfig, "self", OptTLSSelf, "use self-signed TLS certificate");
  f.Bool(&job.UseHTTP11, "http11", false, "force using HTTP 1.1");
  f.Bool(&job.H2C, "h2c", false, "force using HTTP/2 Cleartext (H2C) mode");
  f.String(&job.UserAgent, "u", DefaultUserAgent(), "user-agent");
  f.Uint(&v.Timeout, "t", 8, "timeout");
  f.Uint(&v.Delay, "w", 0, "delay in seconds to wait before starting the command");
  f.Bool(&v.UseIPv4, "4", false, "use IPv4 only");
  f.Bool(&v.UseIPv6, "6", false, "use IPv6 only");
  f.String(&v.Url, "url", "", "target url for the command");
  return set;
}

bool isFlagPassed(const platform::FlagSet& flags, const std::string& name) { return flags.IsSet(name); }

// A header value that could end its line and start another.
bool injectsHeader(const std::string& v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; }

platform::Error httpParse(platform::FlagSet& flags, httpFlags& v, const std::vector<std::string>& args,
                          JobHTTPClient& job) {
  if (auto err = flags.Parse(args)) return err;
  // Both values are range-checked before the multiplications below, so those cannot overflow: -t
  // 9223372037 is rejected here.
  for (auto [name, value] : {std::pair{"t", v.Timeout}, std::pair{"w", v.Delay}}) {
    if (value > kMaxSeconds) {
      flags.Usage();
      return platform::Error("invalid value \"" + std::to_string(value) + "\" for flag -" + name +
                             ": value out of range");
    }
  }
  job.Timeout = static_cast<int64_t>(v.Timeout) * platform::kSecond;
  job.Delay = static_cast<int64_t>(v.Delay) * platform::kSecond;
  // The test is whether a flag was passed, not its value. When neither was passed, IPversion keeps
  // the job's default.
  if (isFlagPassed(flags, "4") && isFlagPassed(flags, "6")) {
    flags.Usage();
    return platform::Error("specify IPv4 or IPv6 but not both");
  }
  if (isFlagPassed(flags, "4")) job.IPversion = 4;
  if (isFlagPassed(flags, "6")) job.IPversion = 6;
  // The agent is copied into a header verbatim, so CR, LF and NUL are refused; no usage text is
  // printed for this error.
  if (injectsHeader(job.UserAgent)) {
    return platform::Error("invalid value for flag -u: line breaks and NUL are not allowed in a header");
  }
  return {};
}

// The target: -url when given (not empty), else the first remaining word.
platform::Error takeTarget(const platform::FlagSet& flags, const httpFlags& v, std::vector<std::string>& rest,
                           JobHTTPClient& job, const char* missing) {
  // -url takes precedence over positional words, and any positional word stays in rest. With "get
  // -url X Y", Y is handed back and ParseCommands reads it as the next command.
  if (isFlagPassed(flags, "url")) {
    if (v.Url.empty()) return platform::Error("empty url argument");
    job.Target = v.Url;
  } else if (!rest.empty()) {
    job.Target = rest.front();
    rest.erase(rest.begin());
  } else {
    flags.Usage();
    return platform::Error(missing);
  }
  return {};
}

// get is the only parser that routes its usage and flag errors to output; every other parser
// ignores that argument.
platform::Result<ParsedCommand> parseGet(const std::vector<std::string>& args, platform::Writer* output) {
  auto job = std::make_shared<JobHTTPClient>();
  job->Command = "GET";
  auto set = httpCommonFlagSet("get", platform::FlagErrorPolicy::kReturnError, *job);
  auto& flags = *set.flags;
  flags.SetOutput(output);
  // The lambda captures flags by reference. That is sound because it is stored in the same FlagSet
  // and dies with it.
  flags.SetUsage([&flags] {
    printCommandUsage(flags, "  get [options] [-url] url\n", {"(keyword '-url' can be ommmited)\n"});
  });
  if (auto err = httpParse(flags, *set.values, args, *job)) return std::unexpected(err);
  std::vector<std::string> rest = flags.Args();
  if (auto err = takeTarget(flags, *set.values, rest, *job, "missing url argument")) return std::unexpected(err);
  // rest holds the words after this command's target, which become the next command line.
  return ParsedCommand{rest, job};
}

platform::Result<ParsedCommand> parsePut(const std::vector<std::string>& args, platform::Writer*) {
  auto job = std::make_shared<JobHTTPClient>();
  job->Command = "POST";
  auto set = httpCommonFlagSet("put", platform::FlagErrorPolicy::kReturnError, *job);
  auto& flags = *set.flags;
  flags.SetUsage([&flags] {
    printCommandUsage(flags, "  put [options] [-url] target [-size] size\n",
                      {"size is a number of bytes with an optionnal units like \"100k\" (100x1000 bytes) or "
                       "\"100K\" (100x1024 bytes)\n",
                       "supported units: kmgtpe (x1000 units) and KMGTPE (x1024 units)\n",
                       "keywords '-url' and '-size' can be ommmited\n"});
  });
  std::string size;
  // -ct and -size are registered before httpParse runs, so Parse accepts them together with the
  // common options.
  flags.String(&job->ContentType, "ct", "application/octet-stream", "content type");
  flags.String(&size, "size", "", "size to upload");
  if (auto err = httpParse(flags, *set.values, args, *job)) return std::unexpected(err);
  if (injectsHeader(job->ContentType)) {
    return platform::Fail("invalid value for flag -ct: line breaks and NUL are not allowed in a header");
  }
  std::vector<std::string> rest = flags.Args();
  if (auto err = takeTarget(flags, *set.values, rest, *job, "missing url")) return std::unexpected(err);
  // -size behaves like -url. Without it, the next positional word after the target is the size:
  // "put host 100k" gives Target "host" and 100000 bytes.
  if (isFlagPassed(flags, "size")) {
    if (size.empty()) return platform::Fail("empty size argument");
  } else if (!rest.empty()) {
    size = rest.front();
    rest.erase(rest.begin());
  } else {
    flags.Usage();
    return platform::Fail("missing size argument");
  }
  // A malformed size fails with ParseByteUnits' own error, without printing usage.
  auto bytes = ParseByteUnits(size);
  if (!bytes) return std::unexpected(bytes.error());
  job->ContentSize = *bytes;
  return ParsedCommand{rest, job};
}

platform::Result<ParsedCommand> parseServer(const std::vector<std::string>& args, platform::Writer*) {
  platform::FlagSet flags("server", platform::FlagErrorPolicy::kReturnError);
  flags.SetUsage([&flags] { printCommandUsage(flags, "  server [options]\n"); });
  auto p = NewHostParameters();
  HostFlags f;
  std::string maxsize;
  uint64_t maxtime = 0;
  defineHostFlags(flags, *p, f, true, &maxsize, &maxtime);
  if (auto err = flags.Parse(args)) return std::unexpected(err);

  // Seconds beyond what a duration holds are clamped rather than wrapped.
  p->MaxDuration = static_cast<int64_t>(std::min(maxtime, kMaxSeconds)) * platform::kSecond;
  // Unlike httpParse, this tests the values, not whether the flags were passed, so "-4=false -6"
  // is accepted.
  if (f.useIPv4 && f.useIPv6) {
    flags.Usage();
    return platform::Fail("specify IPv4 or IPv6 but not both");
  }
  // 0 leaves the address family unforced.
  p->ForceIPVersion = f.useIPv4 ? 4 : f.useIPv6 ? 6 : 0;
  // The -s string, default or given, is parsed only here; a bad unit prints usage before failing.
  auto size = ParseByteUnits(maxsize);
  if (!size) {
    flags.Usage();
    return std::unexpected(size.error());
  }
  p->MaxBodySize = *size;
  // At this point only -self turns on TLS; a certificate or key turns it on later in testTLSFiles.
  p->ServeTLS = p->UseTLSSelfConfig;
  // The certificate and key files are tested by ParseCommand, which may be
  // told to look at no file.
  return ParsedCommand{flags.Args(), std::make_shared<JobHTTPServer>(p)};
}

// A server given a certificate or key: both files must exist, and it serves TLS.
platform::Error testTLSFiles(Job& job) {
  // Jobs other than HTTP servers (including the api host) pass through untested.
  auto* server = dynamic_cast<JobHTTPServer*>(&job);
  if (server == nullptr) return {};
  auto& p = *server->Parameters;
  // Once either name is given, both must exist: an empty certificate name with a key given fails
  // as a missing certificate.
  if (p.TLSCertFile.empty() && p.TLSKeyFile.empty()) return {};
  if (fileMissing(p.TLSCertFile)) return platform::Error("bad or missing TLS certificate file: " + p.TLSCertFile);
  if (fileMissing(p.TLSKeyFile)) return platform::Error("bad or missing TLS key file: " + p.TLSKeyFile);
  p.ServeTLS = true;
  return {};
}

// The api command gets the shared host options without the server-only ones and without the TLS
// file check.
platform::Result<ParsedCommand> parseApi(const std::vector<std::string>& args, platform::Writer*) {
  platform::FlagSet flags("api", platform::FlagErrorPolicy::kReturnError);
  flags.SetUsage([&flags] { printCommandUsage(flags, "  api [options]\n"); });
  auto p = NewHostParameters();
  HostFlags f;
  defineHostFlags(flags, *p, f, false, nullptr, nullptr);
  if (auto err = flags.Parse(args)) return std::unexpected(err);
  if (f.useIPv4 && f.useIPv6) {
    flags.Usage();
    return platform::Fail("specify IPv4 or IPv6 but not both");
  }
  p->ForceIPVersion = f.useIPv4 ? 4 : f.useIPv6 ? 6 : 0;
  return ParsedCommand{flags.Args(), std::make_shared<APIHost>(p, nullptr)};
}

platform::Result<ParsedCommand> parseCiphers(const std::vector<std::string>& args, platform::Writer*) {
  platform::FlagSet flags("ciphers", platform::FlagErrorPolicy::kReturnError);
  auto job = std::make_shared<JobCiphers>();
  // -w is the only option; it is stored as raw seconds in the job with no range check here.
  flags.Uint(&job->Delay, "w", 0, "delay in seconds to wait before starting the command");
  flags.SetUsage([&flags] {
    printCommandUsage(flags, "  ciphers hostname[:port]\n",
                      {"argument is a hostname or an ip address with an optionnal port\n",
                       "if no port is specified, 443 will be used\n"});
  });
  if (auto err = flags.Parse(args)) return std::unexpected(err);
  std::vector<std::string> rest = flags.Args();
  if (rest.empty()) {
    flags.Usage();
    return platform::Fail("missing target");
  }
  // Target is kept as typed; JobCiphers::Init splits it into host and port later.
  job->Target = rest.front();
  rest.erase(rest.begin());
  return ParsedCommand{rest, job};
}

// Built on first call and kept for the whole process. Keys must equal the names in Commands(),
// because ParseCommand is called with the resolved full name. SetCommandParserForTest replaces
// entries in this same map.
std::map<std::string, CommandParser>& parsers() {
  static std::map<std::string, CommandParser> table = [] {
    std::map<std::string, CommandParser> t;
    t["get"] = parseGet;
    t["put"] = parsePut;
    t["server"] = parseServer;
    t["api"] = parseApi;
    t["ciphers"] = parseCiphers;
    t["latency"] = parseNotImplemented;
    t["traceroute"] = parseNotImplemented;
    return t;
  }();
  return table;
}

}  // namespace

// Set numbers drive ParseCommands' mixing rule. ciphers, in set 0, must stand alone; traceroute,
// in set 2, cannot share a line with the set-1 commands; api alone is not startable through the
// API.
const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> table = {
      {"get", {"get", 1, true}},         {"put", {"put", 1, true}},
      {"server", {"server", 1, true}},   {"ciphers", {"ciphers", 0, true}},
      {"latency", {"latency", 1, true}}, {"traceroute", {"traceroute", 2, true}},
      {"api", {"api", 1, false}},
  };
  return table;
}

const std::map<std::string, std::string>& CommandDescriptions() {
  static const std::map<std::string, std::string> table = {
      {"get", "perform an HTTP GET command to measure download speed"},
      {"put", "perform an HTTP POST command to measure upload speed"},
      {"server", "launch a standard web server supporting GET and POST commands of arbitraty sizes"},
      {"ciphers", "list cipher suites supported by the target server(s)"},
      {"latency", "measure latency to destination (not yet implemented)"},
      {"traceroute", "discover route to destination (not yet implemented)"},
      {"api", "enable an API endpoint"},
  };
  return table;
}

platform::Result<Command> IsCommand(const std::string& cmd) {
  const auto& table = Commands();
  // An exact name wins before any prefix test, so a full name that is also a prefix of another
  // name is never reported as ambiguous.
  if (auto it = table.find(cmd); it != table.end()) return it->second;
  const Command* match = nullptr;
  for (const auto& [name, row] : table) {
    // Every name starts with the empty string, so an empty word matches all names and is reported
    // as ambiguous.
    if (name.size() >= cmd.size() && name.compare(0, cmd.size(), cmd) == 0) {
      if (match != nullptr) return platform::Fail("ambiguous command name: " + cmd);
      match = &row;
    }
  }
  if (match == nullptr) return platform::Fail("command not found: " + cmd);
  // The recursion looks up the unique match by its full name, so it always hits the exact case and
  // returns a copy of that row.
  return IsCommand(match->Name);
}

platform::Result<ParsedCommand> ParseCommand(const std::string& command, const std::vector<std::string>& args,
                                             platform::Writer* output, bool testFiles) {
  auto& table = parsers();
  auto it = table.find(command);
  if (it == table.end()) return platform::Fail("unknown command");
  auto parsed = it->second(args, output);
  // Files are tested only after a successful parse that produced a job.
  if (parsed && parsed->job && testFiles) {
    if (platform::Error err = testTLSFiles(*parsed->job)) return std::unexpected(err);
  }
  return parsed;
}

platform::Result<JobList> ParseCommands(const std::vector<std::string>& rawArgs, platform::Writer* output,
                                        std::vector<Command>* commands, bool testFiles) {
  JobList jobs;
  int64_t cmdSet = kNoSet;
  std::vector<std::string> words = rawArgs;
  while (!words.empty()) {
    auto cmd = IsCommand(words.front());
    if (!cmd) return std::unexpected(cmd.error());
    // A set-0 command after any other job fails here. Any command after a set-0 one fails on the
    // next check, because its set differs from 0.
    if (cmd->Set == 0 && !jobs.empty()) return platform::Fail("only one command of this type is allowed");
    if (jobs.empty()) cmdSet = cmd->Set;
    // "get a put b 1k" passes because both are set 1; "get a traceroute b" fails here.
    if (cmd->Set != cmdSet) return platform::Fail("cannot mix this command (" + cmd->Name + ") with the previous one(s)");
    // The command word itself is never passed to the parser, so words shrinks by at least one on
    // each pass and the loop ends.
    std::vector<std::string> args(words.begin() + 1, words.end());
    auto parsed = ParseCommand(cmd->Name, args, output, testFiles);
    if (!parsed) return std::unexpected(parsed.error());
    jobs.push_back(std::move(parsed->job));
    if (commands) commands->push_back(*cmd);
    // The parser's leftover words decide where the next command begins.
    words = std::move(parsed->reminder);
  }
  return jobs;
}

// Adds or overwrites an entry in the same table that ParseCommand reads.
void SetCommandParserForTest(const std::string& name, CommandParser parser) { parsers()[name] = std::move(parser); }

}  // namespace vornax
