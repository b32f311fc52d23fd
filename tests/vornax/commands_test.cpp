/*
 * Tests how command words become jobs. IsCommand resolves a word to a command-table row by its
 * exact name or by a unique prefix. ParseCommand runs one command's real parser on its words and
 * returns a job plus the words it left over. ParseCommands walks a whole line, passing each
 * command's leftover words on as the start of the next command. The SplitCommands fixture replaces
 * the parsers with SetCommandParserForTest, so the splitting and mixing rules can be checked apart
 * from real flag handling.
 */
#include "vornax/commands.hpp"

#include <gtest/gtest.h>

#include "vornax/ciphers.hpp"
#include "vornax/http_client.hpp"
#include "vornax/vornax.hpp"

using vornax::IsCommand;
using vornax::ParseCommands;

namespace {

// Matching is case-sensitive, and a word longer than a name does not match. The empty word is a
// prefix of every name, so it is ambiguous; the error text ends with the word itself, which gives
// the trailing space.
TEST(IsCommand, FindsNamesAndUniquePrefixes) {
  struct Case {
    std::string word;
    std::string want;  // full name, or the error text
  };
  const Case cases[] = {
      {"get", "get"},
      {"g", "get"},
      {"ge", "get"},
      {"s", "server"},
      {"tr", "traceroute"},
      {"l", "latency"},
      {"a", "api"},
      {"c", "ciphers"},
      {"GET", "command not found: GET"},
      {"gets", "command not found: gets"},
      {"x", "command not found: x"},
      {"", "ambiguous command name: "},
  };
  for (const auto& c : cases) {
    // One column holds both outcomes: the matched Name on success, or the error message on
    // failure.
    auto r = IsCommand(c.word);
    EXPECT_EQ(r ? r->Name : r.error().message(), c.want) << "word " << c.word;
  }
}

// These are the exact seven rows of the table, as the size check shows; each name must also have
// exactly one description entry.
TEST(IsCommand, TableRows) {
  struct Row {
    const char* name;
    int64_t set;
    bool fromAPI;
  };
  const Row rows[] = {{"get", 1, true},     {"put", 1, true},        {"server", 1, true}, {"ciphers", 0, true},
                      {"latency", 1, true}, {"traceroute", 2, true}, {"api", 1, false}};
  EXPECT_EQ(vornax::Commands().size(), std::size(rows));
  for (const auto& row : rows) {
    auto r = IsCommand(row.name);
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ(r->Set, row.set) << row.name;
    EXPECT_EQ(r->FromAPI, row.fromAPI) << row.name;
    EXPECT_EQ(vornax::CommandDescriptions().count(row.name), 1u);
  }
}

// A job that records the words its command took.
class WordsJob : public vornax::Job {
 public:
  WordsJob(std::string name, std::vector<std::string> words) : name_(std::move(name)), words_(std::move(words)) {}
  // Ignores the group and adds itself once, so each parsed command gives exactly one entry in
  // ParseCommands' result.
  vornax::JobList Expand(vornax::JobList jobs, int64_t) override {
    jobs.push_back(shared_from_this());
    return jobs;
  }
  std::string GetTarget() const override { return name_; }
  // Name then words, space-separated, e.g. "server -p 8000", which the Table test wraps in
  // brackets.
  std::string GoString() const override {
    std::string s = name_;
    for (auto& w : words_) s += " " + w;
    return s;
  }
  vornax::Error Init(vornax::Metrics*) override { return {}; }
  bool IsInfinite() const override { return false; }
  std::string PrintString(bool) const override { return GoString(); }
  platform::Task<vornax::Error> Run(platform::Context) override { co_return vornax::Error{}; }

 private:
  std::string name_;
  std::vector<std::string> words_;
};

// The get and put commands with their real parsers.
struct ClientParse {
  std::string words;      // the command line
  std::string error;      // expected error; empty for success
  // Checked only for get, whose parser writes its usage to the output writer.
  bool usage = false;     // the usage is printed (get: to the output)
  std::string target;
  int64_t size = 0;
  // Words the parser left for the next command, compared with ParsedCommand::reminder.
  std::vector<std::string> rest = {};
};

// Splits at every single space and keeps empty words, because the loop runs while i <= size: "get"
// gives {"get"}, and "" gives {""}. Since only spaces split, the "\r\n" in a case stays inside its
// word.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i <= line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return words;
}

TEST(ClientCommands, ParseTable) {
  const ClientParse cases[] = {
      {"get http://h/1M", "", false, "http://h/1M"},
      {"get -url http://h/1M put http://h/ 1k", "", false, "http://h/1M", 0, {"put", "http://h/", "1k"}},
      {"get", "missing url argument", true},
      {"get -url=", "empty url argument", false},
      {"get -4 -6 http://h/", "specify IPv4 or IPv6 but not both", true},
      {"get -t 9223372037 http://h/", "invalid value \"9223372037\" for flag -t: value out of range", true},
      {"get -w 18446744073709551615 http://h/", "invalid value \"18446744073709551615\" for flag -w: value out of range",
       true},
      {"get -u a\r\nX-Injected:1 http://h/", "invalid value for flag -u: line breaks and NUL are not allowed in a header"},
      {"get -h", "flag: help requested", true},
      {"put http://h/ 10m", "", false, "http://h/", 10'000'000},
      {"put http://h/ 10M", "", false, "http://h/", 10'485'760},
      {"put -size 10m http://h/", "", false, "http://h/", 10'000'000},
      {"put http://h/ 0", "", false, "http://h/", 0},
      {"put http://h/", "missing size argument", true},
      {"put", "missing url", true},
      {"put -size= http://h/", "empty size argument"},
      {"put -ct a\nb http://h/ 1", "invalid value for flag -ct: line breaks and NUL are not allowed in a header"},
  };
  for (const auto& c : cases) {
    auto words = splitWords(c.words);
    // The first word is the command; the rest are its arguments.
    std::vector<std::string> args(words.begin() + 1, words.end());
    platform::StringWriter out;
    auto r = vornax::ParseCommand(words[0], args, &out);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.words;
      EXPECT_EQ(r.error().message(), c.error) << c.words;
      if (words[0] == "get") EXPECT_EQ(out.str().find("Usage of get:") != std::string::npos, c.usage) << c.words;
      continue;
    }
    ASSERT_TRUE(r) << c.words << ": " << r.error().message();
    auto* job = dynamic_cast<vornax::JobHTTPClient*>(r->job.get());
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Target, c.target) << c.words;
    EXPECT_EQ(job->ContentSize, c.size) << c.words;
    EXPECT_EQ(job->Command, words[0] == "get" ? "GET" : "POST");
    EXPECT_EQ(r->reminder, c.rest) << c.words;
  }
}

TEST(ClientCommands, DefaultsAndUsage) {
  platform::StringWriter out;
  // -t 0 means a zero timeout, and -w 3 becomes a three-second Delay.
  auto r = vornax::ParseCommand("get", {"-4", "-t", "0", "-w", "3", "-n", "0", "http://h/"}, &out);
  ASSERT_TRUE(r);
  auto* job = dynamic_cast<vornax::JobHTTPClient*>(r->job.get());
  EXPECT_EQ(job->IPversion, 4);
  EXPECT_EQ(job->Timeout, platform::Duration{0});
  EXPECT_EQ(job->Delay, 3 * platform::kSecond);
  EXPECT_EQ(job->UserAgent, vornax::DefaultUserAgent());
  EXPECT_EQ(job->ContentType, "");
  EXPECT_TRUE(job->Expand({}, 0).empty());  // -n 0: no worker

  auto h = vornax::ParseCommand("get", {"-h"}, &out);
  ASSERT_FALSE(h);
  std::string usage = out.str();
  // rfind with position 0 checks that the text begins with the usage header. That holds because
  // the successful parse above wrote nothing into the shared writer.
  EXPECT_EQ(usage.rfind("Usage of get:   get [options] [-url] url\n(keyword '-url' can be ommmited)\n\nAvailable options:\n",
                        0),
            0u)
      << usage;
  for (const char* opt : {"-4", "-6", "-a", "-h2c", "-http11", "-k", "-n", "-self", "-t", "-u", "-url", "-w"}) {
    // Each option appears in the list indented by two spaces.
    EXPECT_NE(usage.find(std::string("  ") + opt), std::string::npos) << opt;
  }
  EXPECT_NE(usage.find("(default \"" + vornax::DefaultUserAgent() + "\")"), std::string::npos);

  auto p = vornax::ParseCommand("put", {"-ct", "text/plain", "http://h/", "1"}, &out);
  ASSERT_TRUE(p);
  EXPECT_EQ(dynamic_cast<vornax::JobHTTPClient*>(p->job.get())->ContentType, "text/plain");
}

TEST(CiphersCommand, TargetAndDelay) {
  struct Case {
    std::vector<std::string> words;
    std::string error;  // empty: parses
    std::string target;
    uint64_t delay = 0;
  };
  // A second bare word is taken as the next command's name, hence "command not found: h2". A
  // negative -w fails to parse, and -t is not a ciphers flag.
  const Case cases[] = {
      {{"ciphers", "host"}, "", "host", 0},
      {{"ciphers", "-w", "5", "[::1]:8443"}, "", "[::1]:8443", 5},
      {{"c", "https://h/x"}, "", "https://h/x", 0},
      {{"ciphers"}, "missing target"},
      {{"ciphers", "-w", "5"}, "missing target"},
      {{"ciphers", "h1", "h2"}, "command not found: h2"},
      {{"ciphers", "-w", "-1", "h"}, "invalid value \"-1\" for flag -w: parse error"},
      {{"ciphers", "-t", "3", "h"}, "flag provided but not defined: -t"},
      {{"ciphers", "-h"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    // A null writer is passed; the first job in the list is the ciphers job.
    auto jobs = ParseCommands(c.words, nullptr);
    std::string line = ::testing::PrintToString(c.words);
    if (!c.error.empty()) {
      ASSERT_FALSE(jobs) << line;
      EXPECT_EQ(jobs.error().message(), c.error) << line;
      continue;
    }
    ASSERT_TRUE(jobs) << line << ": " << jobs.error().message();
    auto* job = dynamic_cast<vornax::JobCiphers*>(jobs->front().get());
    ASSERT_NE(job, nullptr) << line;
    EXPECT_EQ(job->Target, c.target) << line;
    EXPECT_EQ(job->Delay, c.delay) << line;
    // Before Init the job list shows no host, no port and no timeout.
    EXPECT_EQ(job->GoString(), "ciphers {Target: " + c.target + " (;), delay: " + std::to_string(c.delay) +
                                   ", timeout:0s}")
        << line;
  }
}

// Fake parsers: each command takes the words up to the next word that does
// not begin with "-" plus that one word (like a URL); "-bad" fails.
class SplitCommands : public ::testing::Test {
 protected:
  // Replaces the parsers of five commands only; the Table shows that latency and traceroute then
  // fail with "not yet implemented".
  void SetUp() override {
    for (const char* name : {"get", "put", "server", "api", "ciphers"}) {
      vornax::SetCommandParserForTest(
          name, [n = std::string(name)](const std::vector<std::string>& args,
                                        platform::Writer*) -> platform::Result<vornax::ParsedCommand> {
            std::vector<std::string> taken;
            size_t i = 0;
            // Takes flags until the first word not starting with "-", takes that word too, and
            // stops. For {"-p","8000","get","u"}, i ends at 2 and leaves {"get","u"}; an empty
            // word also ends the command.
            for (; i < args.size(); ++i) {
              if (args[i] == "-bad") return platform::Fail("flag provided but not defined: -bad");
              taken.push_back(args[i]);
              if (args[i].empty() || args[i][0] != '-') {
                ++i;
                break;
              }
            }
            // The words after i become the reminder, from which ParseCommands reads the next
            // command name.
            return vornax::ParsedCommand{{args.begin() + static_cast<long>(i), args.end()},
                                         std::make_shared<WordsJob>(n, taken)};
          });
    }
  }

  // The jobs as text, or the error.
  std::string split(std::vector<std::string> words) {
    auto r = ParseCommands(words, nullptr);
    std::string s;
    if (!r) return s.append("error: ").append(r.error().message());
    for (auto& j : *r) s.append("[").append(j->GoString()).append("]");
    return s;
  }
};

TEST_F(SplitCommands, Table) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // No words give no jobs and no error. "s" and "p" resolve by prefix. A leftover bare word is
  // looked up as a command, so "u2" and "GET" fail. Ciphers cannot share a line with get in either
  // order, nor appear twice.
  const Case cases[] = {
      {{}, ""},
      {{"server", "-p", "8000", "get", "http://x/1M"}, "[server -p 8000][get http://x/1M]"},
      {{"s", "-x", "u1", "p", "u2"}, "[server -x u1][put u2]"},
      {{"get", "u1", "u2"}, "error: command not found: u2"},
      {{"ciphers", "host", "get", "u"}, "error: cannot mix this command (get) with the previous one(s)"},
      {{"get", "u", "ciphers", "host"}, "error: only one command of this type is allowed"},
      {{"ciphers", "h1", "c", "h2"}, "error: only one command of this type is allowed"},
      {{"get", "u", "traceroute"}, "error: cannot mix this command (traceroute) with the previous one(s)"},
      {{"traceroute"}, "error: not yet implemented"},
      {{"latency", "-h"}, "error: not yet implemented"},
      {{"get", "-bad", "u"}, "error: flag provided but not defined: -bad"},
      {{"get", "u", "put", "-bad"}, "error: flag provided but not defined: -bad"},
      {{"get", "u", "GET", "u"}, "error: command not found: GET"},
      {{"", "u"}, "error: ambiguous command name: "},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto& w : c.words) line += w + " ";
    EXPECT_EQ(split(c.words), c.want) << "line: " << line;
  }
}

}  // namespace
