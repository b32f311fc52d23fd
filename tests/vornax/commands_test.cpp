#include "vornax/commands.hpp"

#include <gtest/gtest.h>

using vornax::IsCommand;
using vornax::ParseCommands;

namespace {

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
    auto r = IsCommand(c.word);
    EXPECT_EQ(r ? r->Name : r.error().message(), c.want) << "word " << c.word;
  }
}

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
  vornax::JobList Expand(vornax::JobList jobs, int64_t) override {
    jobs.push_back(shared_from_this());
    return jobs;
  }
  std::string GetTarget() const override { return name_; }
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

// Fake parsers: each command takes the words up to the next word that does
// not begin with "-" plus that one word (like a URL); "-bad" fails.
class SplitCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"get", "put", "server", "api", "ciphers"}) {
      vornax::SetCommandParserForTest(
          name, [n = std::string(name)](const std::vector<std::string>& args,
                                        platform::Writer*) -> platform::Result<vornax::ParsedCommand> {
            std::vector<std::string> taken;
            size_t i = 0;
            for (; i < args.size(); ++i) {
              if (args[i] == "-bad") return platform::Fail("flag provided but not defined: -bad");
              taken.push_back(args[i]);
              if (args[i].empty() || args[i][0] != '-') {
                ++i;
                break;
              }
            }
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
