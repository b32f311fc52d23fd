#include "vornax/commands.hpp"


namespace vornax {

namespace {

constexpr int64_t kNoSet = -1;

const platform::Error& notYetImplemented() {
  static const platform::Error e("not yet implemented");
  return e;
}

platform::Result<ParsedCommand> parseNotImplemented(const std::vector<std::string>&, platform::Writer*) {
  return std::unexpected(notYetImplemented());
}

// The parsers of the commands whose jobs this build does not have yet.
platform::Result<ParsedCommand> parseUnavailable(const std::string& name) {
  return platform::Fail("the " + name + " command is not available in this build yet");
}

std::map<std::string, CommandParser>& parsers() {
  static std::map<std::string, CommandParser> table = [] {
    std::map<std::string, CommandParser> t;
    for (const char* name : {"get", "put", "server", "api", "ciphers"}) {
      t[name] = [n = std::string(name)](const std::vector<std::string>&, platform::Writer*) {
        return parseUnavailable(n);
      };
    }
    t["latency"] = parseNotImplemented;
    t["traceroute"] = parseNotImplemented;
    return t;
  }();
  return table;
}

}  // namespace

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
  if (auto it = table.find(cmd); it != table.end()) return it->second;
  const Command* match = nullptr;
  for (const auto& [name, row] : table) {
    if (name.size() >= cmd.size() && name.compare(0, cmd.size(), cmd) == 0) {
      if (match != nullptr) return platform::Fail("ambiguous command name: " + cmd);
      match = &row;
    }
  }
  if (match == nullptr) return platform::Fail("command not found: " + cmd);
  return IsCommand(match->Name);
}

platform::Result<ParsedCommand> ParseCommand(const std::string& command, const std::vector<std::string>& args,
                                             platform::Writer* output) {
  auto& table = parsers();
  auto it = table.find(command);
  if (it == table.end()) return platform::Fail("unknown command");
  return it->second(args, output);
}

platform::Result<JobList> ParseCommands(const std::vector<std::string>& rawArgs, platform::Writer* output) {
  JobList jobs;
  int64_t cmdSet = kNoSet;
  std::vector<std::string> words = rawArgs;
  while (!words.empty()) {
    auto cmd = IsCommand(words.front());
    if (!cmd) return std::unexpected(cmd.error());
    if (cmd->Set == 0 && !jobs.empty()) return platform::Fail("only one command of this type is allowed");
    if (jobs.empty()) cmdSet = cmd->Set;
    if (cmd->Set != cmdSet) return platform::Fail("cannot mix this command (" + cmd->Name + ") with the previous one(s)");
    std::vector<std::string> args(words.begin() + 1, words.end());
    auto parsed = ParseCommand(cmd->Name, args, output);
    if (!parsed) return std::unexpected(parsed.error());
    jobs.push_back(std::move(parsed->job));
    words = std::move(parsed->reminder);
  }
  return jobs;
}

void SetCommandParserForTest(const std::string& name, CommandParser parser) { parsers()[name] = std::move(parser); }

}  // namespace vornax
