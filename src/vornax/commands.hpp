#pragma once
// The command table and the splitting of a command line into jobs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/io.hpp"
#include "vornax/vornax.hpp"

namespace vornax {

struct Command {
  std::string Name;
  int64_t Set = 0;       // commands of different sets never share a line; set 0 stands alone
  bool FromAPI = false;  // may be started through the API's run operation
};

// Both tables are filled before main runs and only read afterwards.
const std::map<std::string, Command>& Commands();
const std::map<std::string, std::string>& CommandDescriptions();

// Looks a word up by full name or unique prefix.
platform::Result<Command> IsCommand(const std::string& cmd);

// Splits args into commands and returns their jobs in command-line order.
// output (nullptr = standard error) receives the usage and option errors of
// the commands that write there. commands (optional) receives the table row
// of each job's command, in the same order. testFiles false: no file that an
// option names is looked at (a server's certificate and key are not tested
// and it does not serve TLS from them), for a caller that refuses such
// options rather than tell whether the files exist.
platform::Result<JobList> ParseCommands(const std::vector<std::string>& rawArgs, platform::Writer* output,
                                        std::vector<Command>* commands = nullptr, bool testFiles = true);

struct ParsedCommand {
  std::vector<std::string> reminder;  // the words this command did not consume
  std::shared_ptr<Job> job;
};

// Parses one command (full name) with the words after it; testFiles as for
// ParseCommands.
platform::Result<ParsedCommand> ParseCommand(const std::string& command, const std::vector<std::string>& args,
                                             platform::Writer* output, bool testFiles = true);

// A command's parser: the words after the command word in, the rest and the
// job out.
using CommandParser =
    std::function<platform::Result<ParsedCommand>(const std::vector<std::string>& args, platform::Writer* output)>;

// Replaces the parser of a command; for tests that need jobs of their own.
void SetCommandParserForTest(const std::string& name, CommandParser parser);

}  // namespace vornax
