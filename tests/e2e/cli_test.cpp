// The built program's command line: usage, version, option errors, command
// lookup and the exit statuses.
#include <gtest/gtest.h>

#include "support/process.hpp"

using testsupport::Run;

namespace {

const std::string kBinary = VORNAX_BINARY;

// Takes the arguments by value so inserting the binary path does not touch the caller's vector;
// each run gets 30 seconds.
testsupport::Outcome vornax(std::vector<std::string> args) {
  args.insert(args.begin(), kBinary);
  return Run(args, std::chrono::seconds(30));
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(Cli, NoCommandPrintsUsageAndSucceeds) {
  // No arguments, and global options with no command, both print the usage to standard error and
  // exit with 0.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-verbose", "-cpu"}}) {
    auto o = vornax(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(startsWith(o.err, "Usage of vornax:\n\n  vornax [global options] <command> ... <command>\n\n"
                                  "Available commands:\n"))
        << o.err;
    EXPECT_NE(o.err.find("  - server: launch a standard web server supporting GET and POST commands of arbitraty "
                         "sizes\n"),
              std::string::npos);
    EXPECT_NE(o.err.find("  - get   : perform an HTTP GET command to measure download speed\n"), std::string::npos);
    EXPECT_NE(o.err.find("\nuse: \"vornax <command> -h\" to see each command specific arguments and options\n\n"
                         "Available global options:\n\n  -color\n    \tuse colors\n"),
              std::string::npos);
    EXPECT_NE(o.err.find("  -tick int\n    \tprogress interval in seconds (only used in verbose mode) (default 1)\n"),
              std::string::npos);
  }
}

TEST(Cli, VersionWinsOverEverythingElse) {
  auto plain = vornax({"-version"});
  EXPECT_EQ(plain.status, 0);
  ASSERT_FALSE(plain.out.empty());
  EXPECT_EQ(plain.out.back(), '\n');
  // The only newline is the last character, so the version output is exactly one line.
  EXPECT_EQ(plain.out.find('\n'), plain.out.size() - 1);
  // An unknown command and an unknown flag after -version change neither the output nor the
  // status, and nothing goes to standard error.
  auto withCommands = vornax({"-version", "nosuchcommand", "-x"});
  EXPECT_EQ(withCommands.status, 0);
  EXPECT_EQ(withCommands.out, plain.out);
  EXPECT_EQ(withCommands.err, "");
}

TEST(Cli, GlobalOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstErrLine;  // empty: the usage comes first
  };
  // The help forms exit with 0 and print only the usage; every other case exits with 2 and prints
  // one error line directly before the usage.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, 2, "flag provided but not defined: -bogus"},
      {{"-tick"}, 2, "flag needs an argument: -tick"},
      {{"-tick", "abc"}, 2, "invalid value \"abc\" for flag -tick: parse error"},
      {{"-timeout", "-1"}, 2, "invalid value \"-1\" for flag -timeout: parse error"},
      {{"-timeout", "99999999999999999999"}, 2, "invalid value \"99999999999999999999\" for flag -timeout: value out of range"},
      {{"-verbose=maybe"}, 2, "invalid boolean value \"maybe\" for -verbose: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-tick", "0", "get"}, 2, "invalid value \"0\" for flag -tick: must be at least 1 second"},
  };
  for (const auto& c : cases) {
    auto o = vornax(c.args);
    // Failures are labelled by the first argument only.
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
    if (c.firstErrLine.empty()) {
      EXPECT_TRUE(startsWith(o.err, "Usage of vornax:")) << o.err;
    } else {
      EXPECT_TRUE(startsWith(o.err, c.firstErrLine + "\nUsage of vornax:")) << o.err;
    }
  }
}

TEST(Cli, TickPeriodsBeyondTheClockNeverTick) {
  // Nobody listens: the get fails at once, and the run ends as any other
  // (a sanitizer build stops at an overflow of the period in nanoseconds).
  std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/1k";
  // 9223372036854775807 is the largest 64-bit signed value; as seconds it cannot be held in
  // nanoseconds.
  auto o = vornax({"-verbose", "-cpu", "-tick", "9223372036854775807", "get", "-t", "1", url});
  EXPECT_EQ(o.status, 0) << o.err;
  // "runtime error" is the text a sanitizer report would add to standard error.
  EXPECT_EQ(o.err.find("runtime error"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("all jobs ended"), std::string::npos) << o.err;
}

// A word may be a prefix of a command: "l" and "tr" are accepted; "GET" is not, and the empty word
// is a prefix of every name, hence ambiguous.
TEST(Cli, CommandWordsAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"traceroute"}, "not yet implemented\n"},
      {{"l"}, "not yet implemented\n"},
      {{"latency", "-h"}, "not yet implemented\n"},
      {{"-verbose", "tr", "x"}, "not yet implemented\n"},
      {{"GET"}, "command not found: GET\n"},
      {{""}, "ambiguous command name: \n"},
  };
  for (const auto& c : cases) {
    auto o = vornax(c.args);
    // Every case here, found or not, exits with 1 and writes its answer to standard output.
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
  }
}

}  // namespace
