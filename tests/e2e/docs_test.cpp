// The manual page, the bash completion and the log plotter against the built
// program: every option its usages print is documented under its command and
// completed after it, with the same kind of value; the page formats without
// warnings; the completion completes; the plotter draws a real run.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/vornax_server.hpp"

using testing::HasSubstr;
using testsupport::VornaxServer;

namespace {

const std::string kBinary = VORNAX_BINARY;
const std::string kSource = VORNAX_SOURCE_DIR;
const std::string kManPage = kSource + "/docs/vornax.1";
const std::string kCompletion = kSource + "/completion/vornax.bash";
const std::string kPlotter = kSource + "/scripts/plot-log";

// Runs a program to its end (a bounded wait); a name is looked up in PATH.
testsupport::Outcome runProgram(const std::vector<std::string>& argv,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return testsupport::Run(argv, limit);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Option name -> the kind word its usage prints ("" for a boolean).
using Options = std::map<std::string, std::string>;

// The options listed after `marker` in a usage text: "  -name kind" or
// "  -name\t...", each followed by indented lines of help.
Options usageOptions(const std::string& usage, const std::string& marker) {
  static const std::regex entry(R"(^  -([^ \t]+)(?: ([a-z]+))?(?:\t.*)?$)");
  Options found;
  auto at = usage.find(marker);
  if (at == std::string::npos) return found;
  for (const auto& line : lines(usage.substr(at))) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) found[m[1]] = m[2];
  }
  return found;
}

struct Usages {
  Options global;
  std::vector<std::string> commands;       // in the order the usage lists them
  std::map<std::string, Options> options;  // the commands whose usage lists options
};

const Usages& usages() {
  static const Usages u = [] {
    Usages u;
    auto top = runProgram({kBinary}, std::chrono::seconds(30));
    u.global = usageOptions(top.err, "Available global options:");
    static const std::regex command(R"(^  - ([a-z0-9]+) *:.*$)");
    for (const auto& line : lines(top.err)) {
      std::smatch m;
      if (std::regex_match(line, m, command)) u.commands.push_back(m[1]);
    }
    for (const auto& c : u.commands) {
      auto o = runProgram({kBinary, c, "-h"}, std::chrono::seconds(30));
      if (o.err.find("Available options:") != std::string::npos)
        u.options[c] = usageOptions(o.err, "Available options:");
    }
    return u;
  }();
  return u;
}

// The manual page's option entries (".TP" then ".B \-name" or
// ".BI \-name " kind""), by section: "GLOBAL OPTIONS", or a command's
// ".SS" heading under COMMANDS.
std::map<std::string, Options> manOptions(std::set<std::string>* commandSections = nullptr) {
  static const std::regex entry(R"re(^\.BI? \\-([^ ]+)(?: " ([a-z]+)")?$)re");
  std::map<std::string, Options> sections;
  std::string sh, section;
  bool afterTP = false;
  for (const auto& line : lines(readFile(kManPage))) {
    if (line.rfind(".SH ", 0) == 0) {
      sh = line.substr(4);
      section = sh;
    } else if (line.rfind(".SS ", 0) == 0 && sh == "COMMANDS") {
      section = line.substr(4);
      if (commandSections) commandSections->insert(section);
    } else if (afterTP) {
      std::smatch m;
      if (std::regex_match(line, m, entry)) sections[section][m[1]] = m[2];
    }
    afterTP = line == ".TP";
  }
  return sections;
}

// Single-quotes a word for bash.
std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Sources the completion and completes each command line (its last word is
// the one being completed), the way bash calls the function that
// `complete -p vornax` names. One bash for all the lines.
std::vector<std::vector<std::string>> complete(const std::vector<std::vector<std::string>>& commandLines) {
  std::string script = "source " + quoted(kCompletion) +
                       "\n"
                       "fn=$(complete -p vornax | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')\n"
                       "[ -n \"$fn\" ] || { echo 'no completion for vornax' >&2; exit 3; }\n"
                       "run() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=();\n"
                       "  \"$fn\" vornax \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
                       "  printf '%s\\n' \"${COMPREPLY[@]}\"; echo '<end>'; }\n";
  for (const auto& words : commandLines) {
    script += "run";
    for (const auto& w : words) script += " " + quoted(w);
    script += "\n";
  }
  auto o = runProgram({"bash", "--norc", "--noprofile", "-c", script}, std::chrono::seconds(30));
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::vector<std::string>> replies(1);
  for (const auto& line : lines(o.out)) {
    if (line == "<end>") {
      replies.emplace_back();
    } else if (!line.empty()) {
      replies.back().push_back(line);
    }
  }
  replies.pop_back();
  EXPECT_EQ(replies.size(), commandLines.size()) << o.out << o.err;
  replies.resize(commandLines.size());
  return replies;
}

std::set<std::string> dashed(const Options& options) {
  std::set<std::string> names;
  for (const auto& [name, kind] : options) names.insert("-" + name);
  return names;
}

std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(Docs, UsagesListWhatTheChecksNeed) {
  const auto& u = usages();
  EXPECT_THAT(u.commands, testing::IsSupersetOf({"api", "get", "put", "server"}));
  EXPECT_THAT(u.global, testing::Contains(testing::Key("log")));
  for (const auto& c : {"get", "put", "server", "api"}) {
    ASSERT_TRUE(u.options.count(c)) << c << " prints no options";
    EXPECT_FALSE(u.options.at(c).empty()) << c;
  }
}

// Every option of every usage, with its kind word, is an entry of the page
// under its own command, and the page lists no option the usage lacks.
TEST(Docs, ManualPageDocumentsEveryOptionUnderItsCommand) {
  const auto& u = usages();
  std::set<std::string> commandSections;
  auto man = manOptions(&commandSections);
  EXPECT_EQ(man["GLOBAL OPTIONS"], u.global);
  for (const auto& c : u.commands) {
    EXPECT_TRUE(commandSections.count(c)) << "no section for command " << c;
    if (u.options.count(c)) {
      EXPECT_EQ(man[c], u.options.at(c)) << "command " << c;
    }
  }
  // And no section documents a command the program does not have.
  for (const auto& s : commandSections) {
    EXPECT_TRUE(std::find(u.commands.begin(), u.commands.end(), s) != u.commands.end()) << "section for " << s;
  }
}

// After the program's name, a dash completes to the global options; after a
// command, to that command's options. An option that takes a value makes the
// next word its value (no option offered), a boolean does not.
TEST(Docs, CompletionOffersEveryOptionAndKnowsWhichTakeValues) {
  const auto& u = usages();
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> what;
  std::vector<std::set<std::string>> want;
  auto add = [&](std::vector<std::string> words, std::set<std::string> expected) {
    what.push_back(joined(words));
    lines.push_back(std::move(words));
    want.push_back(std::move(expected));
  };
  auto withPrefix = [](std::vector<std::string> prefix, std::initializer_list<std::string> rest) {
    prefix.insert(prefix.end(), rest);
    return prefix;
  };
  std::vector<std::pair<std::vector<std::string>, const Options*>> contexts = {{{"vornax"}, &u.global}};
  for (const auto& [c, options] : u.options) contexts.push_back({{"vornax", c}, &options});
  for (const auto& [prefix, options] : contexts) {
    add(withPrefix(prefix, {"-"}), dashed(*options));
    for (const auto& [name, kind] : *options) {
      // "-name -": a value when the option takes one (nothing to offer for a
      // word that is not a file name), else the start of the next option.
      add(withPrefix(prefix, {"-" + name, "-"}), kind.empty() ? dashed(*options) : std::set<std::string>{});
    }
  }
  add({"vornax", ""}, asSet(u.commands));
  auto replies = complete(lines);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(asSet(replies[i]), want[i]) << "completing: " << what[i];
}

// The names of the local interfaces that begin with prefix.
std::set<std::string> interfaces(const std::string& prefix) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net")) {
    std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.insert(name);
  }
  return names;
}

TEST(Docs, CompletionCases) {
  auto dir = std::filesystem::temp_directory_path() / ("vornax-completion-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "certs");
  std::ofstream(dir / "cert.pem") << "x";
  std::ofstream(dir / "key.pem") << "x";
  const std::string d = dir.string();
  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"vornax", "s"}, {"server"}},
      {{"vornax", "-v"}, {"-verbose", "-version"}},
      {{"vornax", "--deb"}, {"--debug"}},
      {{"vornax", "-log", "/tmp/x.json", "-tick", "2", "g"}, {"get"}},
      {{"vornax", "-log", "-", "-te"}, {"-test"}},
      {{"vornax", "get", "-n", "2", "http://h:7333/1G", "p"}, {"put"}},
      {{"vornax", "get", "http://h/1G", "put", "-c"}, {"-ct"}},
      {{"vornax", "se", "-a", "::1", "-k"}, {"-key"}},
      {{"vornax", "-self", "get", "-h"}, {"-h2c", "-http11"}},
      {{"vornax", "server", "-p", ""}, {}},
      {{"vornax", "server", "-cert", d + "/c"}, {d + "/cert.pem", d + "/certs"}},
      {{"vornax", "server", "-key", "=", d + "/k"}, {d + "/key.pem"}},
      {{"vornax", "server", "--key=" + d + "/k"}, {"--key=" + d + "/key.pem"}},
      {{"vornax", "server", "-dir", d + "/"}, {d + "/certs"}},
      {{"vornax", "-cpuprofile", d + "/k"}, {d + "/key.pem"}},
      {{"vornax", "latency", "-"}, {}},
      // Once a command's positional words have begun, no option is read: a
      // positional word has nothing to offer, and after the last one only a
      // command can follow.
      {{"vornax", "get", "http://h/1G", "-"}, {}},
      {{"vornax", "get", "-k", "http://h/1G", "-"}, {}},
      {{"vornax", "get", "http://h/1G", ""}, {"api", "ciphers", "get", "latency", "put", "server", "traceroute"}},
      {{"vornax", "get", "-url", "http://h/1G", "p"}, {"put"}},
      {{"vornax", "get", "-url=http://h/1G", "-"}, {"-4", "-6", "-a", "-h2c", "-http11", "-k", "-n", "-self", "-t",
                                                    "-u", "-url", "-w"}},
      {{"vornax", "get", "g"}, {}},
      {{"vornax", "put", "http://h/", "-"}, {}},
      {{"vornax", "put", "http://h/", "g"}, {}},
      {{"vornax", "put", "http://h/", "1G", "-"}, {}},
      {{"vornax", "put", "http://h/", "1G", "g"}, {"get"}},
      {{"vornax", "put", "-size", "1G", "http://h/", "g"}, {"get"}},
      {{"vornax", "put", "--", "-x", "1G", "s"}, {"server"}},
      {{"vornax", "ciphers", "g"}, {}},
      {{"vornax", "ciphers", "h:443", "-"}, {}},
      {{"vornax", "server", "-p", "1", "g"}, {"get"}},
      {{"vornax", "-debug", "s"}, {"server"}},
      {{"vornax", "-debug", "nosuch", "-"}, {}},
      {{"vornax", "get", "-a", "lo"}, interfaces("lo")},
      {{"vornax", "server", "-a", "=", "lo"}, interfaces("lo")},
      {{"vornax", "put", "-k", "-a", ""}, interfaces("")},
      {{"vornax", "-tick", "lo"}, {}},
  };
  std::vector<std::vector<std::string>> lines;
  for (const auto& c : cases) lines.push_back(c.words);
  auto replies = complete(lines);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(asSet(replies[i]), cases[i].want) << "completing: " << joined(cases[i].words);
  }
  std::filesystem::remove_all(dir);
}

TEST(Docs, CompletionIsValidBash) {
  auto o = runProgram({"bash", "-n", kCompletion});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

// One version everywhere: the program's version line begins with the
// project version that the package and the manual page carry.
TEST(Docs, VersionLineShowsTheProjectVersion) {
  std::smatch m;
  const std::string project = readFile(kSource + "/CMakeLists.txt");
  ASSERT_TRUE(std::regex_search(project, m, std::regex(R"(project\(vornax VERSION ([0-9.]+))")));
  const std::string version = m[1];
  const std::string page = readFile(kManPage);
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"re(\.TH VORNAX 1 "[^"]*" "vornax ([^"]+)")re")));
  EXPECT_EQ(m[1], version);
  auto o = runProgram({kBinary, "-version"});
  ASSERT_EQ(o.status, 0);
  // The project version, then the commit of the build when it has one.
  EXPECT_TRUE(std::regex_match(o.out, std::regex(std::regex_replace(version, std::regex(R"(\.)"), R"(\.)") +
                                                  R"((\+[0-9a-f]+(-dirty)?)?\n)")))
      << o.out;
}

// What an installation (and so the package) holds: the program, its manual
// page, its completion, and the copyright file Debian expects beside the
// documents, in the machine-readable form.
TEST(Docs, InstallationCarriesEveryFileThePackageNeeds) {
  const auto build = std::filesystem::path(kBinary).parent_path();
  const auto prefix = std::filesystem::temp_directory_path() / ("vornax-install-" + std::to_string(::getpid()));
  auto o = runProgram({"cmake", "--install", build.string(), "--prefix", prefix.string()});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  for (const char* path : {"bin/vornax", "share/man/man1/vornax.1.gz", "share/bash-completion/completions/vornax",
                           "share/doc/vornax/copyright"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix / path)) << path;
  }
  const std::string copyright = readFile((prefix / "share/doc/vornax/copyright").string());
  EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
      << copyright;
  for (const char* field : {"\nUpstream-Name: vornax\n", "\nFiles: *\n", "\nCopyright: ", "\nLicense: "}) {
    EXPECT_THAT(copyright, HasSubstr(field));
  }
  std::filesystem::remove_all(prefix);
}

TEST(Docs, ManualPageFormatsWithoutWarnings) {
  if (runProgram({"groff", "--version"}).status == 0) {
    auto o = runProgram({"groff", "-man", "-Tutf8", "-ww", "-z", kManPage});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
  } else if (runProgram({"mandoc", "-V"}).status == 0) {
    auto o = runProgram({"mandoc", "-Tlint", "-Wwarning", kManPage});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
  } else {
    GTEST_SKIP() << "neither groff nor mandoc is installed";
  }
}

// The interpreter named on the plotter's first line, when it has matplotlib.
bool plotterCanRun() {
  auto first = lines(readFile(kPlotter));
  if (first.empty() || first[0].rfind("#!", 0) != 0) return false;
  return runProgram({first[0].substr(2), "-c", "import matplotlib"}).status == 0;
}

// A real two-worker download logged with -debug, drawn as it is and without
// its progress records (a log written without -debug).
TEST(Docs, PlotterDrawsEveryWorkerOfARealRun) {
  if (!plotterCanRun()) GTEST_SKIP() << "matplotlib is not installed for " << kPlotter;
  auto dir = std::filesystem::temp_directory_path() / ("vornax-plot-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "run.json").string();

  VornaxServer server(kBinary, {"-d", "60s"});
  ASSERT_TRUE(server.ready) << server.process->Err();
  auto run = runProgram({kBinary, "-debug", "-log", log, "get", "-n", "2", "-t", "2", server.url("/30G")});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_THAT(readFile(log), HasSubstr("\"Elapsed\""));

  const std::string finalOnly = (dir / "final.json").string();
  {
    std::ofstream out(finalOnly);
    for (const auto& line : lines(readFile(log))) {
      if (line.find("\"Elapsed\"") == std::string::npos) out << line << "\n";
    }
  }
  struct Case {
    std::string log;
    std::string warning;  // on standard error, "" for none
  };
  const Case cases[] = {{log, ""}, {finalOnly, "no progress records"}};
  for (const auto& c : cases) {
    const std::string svg = (dir / "out.svg").string();
    std::filesystem::remove(svg);
    auto o = runProgram({kPlotter, c.log, svg});
    EXPECT_EQ(o.status, 0) << o.err;
    if (c.warning.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_THAT(o.err, HasSubstr(c.warning));
    }
    auto text = readFile(svg);
    EXPECT_THAT(text, HasSubstr("<svg"));
    for (const auto& name : {"job 0 read: ", "job 1 read: ", "total read: ", "Gbit/s"}) {
      EXPECT_THAT(text, HasSubstr(name)) << c.log;
    }
  }

  struct Refused {
    std::vector<std::string> args;
    int status;
  };
  const Refused refused[] = {{{kPlotter}, 2}, {{kPlotter, (dir / "none.json").string(), "x.svg"}, 1}};
  for (const auto& r : refused) EXPECT_EQ(runProgram(r.args).status, r.status) << joined(r.args);
  std::filesystem::remove_all(dir);
}


// What the plotter's -data file says it drew: the unit, the failed workers
// and each line's intervals [start, end, bit/s], by label.
struct Drawn {
  std::string unit;
  std::string failed;  // the "failed" list as written
  std::map<std::string, std::vector<std::array<double, 3>>> lines;
};

Drawn drawnBy(const std::string& dataFile) {
  Drawn d;
  const std::string text = readFile(dataFile);
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"re("unit": "([^"]*)")re"))) d.unit = m[1];
  if (std::regex_search(text, m, std::regex(R"re("failed": (\[[^\]]*\]))re"))) d.failed = m[1];
  static const std::regex line(R"re(\{"label": "([^"]*)", "intervals": \[((?:\[[^\]]*\](?:, )?)*)\]\})re");
  static const std::regex triple(R"(\[([^,\]]+), ([^,\]]+), ([^,\]]+)\])");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    auto& intervals = d.lines[(*it)[1]];
    const std::string body = (*it)[2];
    for (std::sregex_iterator t(body.begin(), body.end(), triple); t != end; ++t) {
      intervals.push_back({std::stod((*t)[1]), std::stod((*t)[2]), std::stod((*t)[3])});
    }
  }
  return d;
}

// A real run with a download, an upload and a request that fails: one line
// per worker and direction, a total per direction that ends where its last
// worker ends without falling at the end, and the failed worker named.
TEST(Docs, PlotterKeepsDirectionsApartAndNamesFailedWorkers) {
  if (!plotterCanRun()) GTEST_SKIP() << "matplotlib is not installed for " << kPlotter;
  auto dir = std::filesystem::temp_directory_path() / ("vornax-plot-mixed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string log = (dir / "run.json").string(), svg = (dir / "out.svg").string(),
                    data = (dir / "lines.json").string();
  VornaxServer server(kBinary, {"-d", "60s"});
  ASSERT_TRUE(server.ready) << server.process->Err();
  const std::string closed = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/1M";
  auto run = runProgram({kBinary, "-debug", "-log", log, "get", "-n", "2", "-t", "2", server.url("/30G"), "put", "-t",
                         "2", server.url("/"), "30G", "get", closed});
  ASSERT_EQ(run.status, 0) << run.err;
  auto o = runProgram({kPlotter, "-data", data, log, svg});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto d = drawnBy(data);
  EXPECT_EQ(d.unit, "Gbit/s");
  EXPECT_THAT(d.failed, HasSubstr("\"job\": 3"));
  EXPECT_THAT(d.failed, HasSubstr("Connection refused"));
  std::set<std::string> labels;
  for (const auto& [name, intervals] : d.lines) labels.insert(name);
  EXPECT_EQ(labels, (std::set<std::string>{"job 0 read", "job 1 read", "job 2 write", "total read", "total write"}));
  for (const auto& [total, workers] : std::map<std::string, std::vector<std::string>>{
           {"total read", {"job 0 read", "job 1 read"}}, {"total write", {"job 2 write"}}}) {
    const auto& t = d.lines.at(total);
    ASSERT_FALSE(t.empty()) << total;
    double last = 0;
    for (const auto& w : workers) last = std::max(last, d.lines.at(w).back()[1]);
    EXPECT_DOUBLE_EQ(t.back()[1], last) << total << " ends where its last worker ends";
    double fastest = 0;
    for (const auto& i : t) fastest = std::max(fastest, i[2]);
    EXPECT_GT(t.back()[2], fastest / 4) << total << " falls at its end";
  }
  const auto text = readFile(svg);
  for (const auto& name : {"job 2 write: ", "total write: ", "job 3 failed: ", "failed: job 3"}) {
    EXPECT_THAT(text, HasSubstr(name));
  }
  std::filesystem::remove_all(dir);
}

// Logs written by hand: a worker at a given rate, with progress records at
// 1 s and 2 s and its end a sliver later with nothing new (an upload that
// waits for the server's answer). The unit follows the rate, and the sliver
// joins the interval before it instead of showing as a drop.
TEST(Docs, PlotterScalesTheUnitToTheRates) {
  if (!plotterCanRun()) GTEST_SKIP() << "matplotlib is not installed for " << kPlotter;
  auto dir = std::filesystem::temp_directory_path() / ("vornax-plot-units-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    double bitsPerSecond;
    const char* unit;
  };
  const Case cases[] = {{400, "bit/s"}, {64e3, "kbit/s"}, {94e6, "Mbit/s"}, {1e6, "Mbit/s"}, {3.2e9, "Gbit/s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    const std::string log = (dir / "run.json").string(), data = (dir / "lines.json").string();
    {
      std::ofstream out(log);
      const auto bytes = [&](double seconds) { return static_cast<long long>(c.bitsPerSecond / 8 * seconds); };
      for (double t : {1.0, 2.0}) {
        out << R"({"level":"info","job":0,"Elapsed":)" << t << R"(,"TotalRead":0,"TotalWrite":)" << bytes(t)
            << R"(,"time":"2026-01-01T00:00:00+00:00"})" << "\n";
      }
      out << R"({"level":"info","job":0,"TotalRead":0,"TotalWrite":)" << bytes(2.0) << R"(,"ReadBPS":0,"WriteBPS":)"
          << static_cast<long long>(c.bitsPerSecond * 2.0 / 2.3) << R"(,"duration":2.3,"url":"http://h/"})" << "\n";
    }
    auto o = runProgram({kPlotter, "-data", data, log, (dir / "out.svg").string()});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto d = drawnBy(data);
    EXPECT_EQ(d.unit, c.unit);
    ASSERT_TRUE(d.lines.count("total write"));
    const auto& t = d.lines.at("total write");
    ASSERT_FALSE(t.empty());
    EXPECT_DOUBLE_EQ(t.back()[1], 2.3);
    EXPECT_GT(t.back()[2], c.bitsPerSecond / 2) << "the last interval drops";
    EXPECT_THAT(readFile((dir / "out.svg").string()), HasSubstr(std::string("throughput (") + c.unit + ")"));
  }
  std::filesystem::remove_all(dir);
}

// The README's examples, each block run on the loopback address: its servers
// first, all together, then every other line of it in turn; a block of
// servers alone runs each by itself and fetches from it.
//
// What stands for another machine is rewritten: `host`, and a server's
// `-a 0.0.0.0`, become 127.0.0.2, an address the built-in certificate does
// not name; the ports become free ones, each (side, port) of the block its
// own. The deadlines (`-t` of get, put and server, written or by default) are
// replaced by their ranks in the block, 1 s for the shortest and 1 s more for
// each next one, so that they end the transfers in the order they would with
// their own values, within seconds: the sizes asked do not finish that soon
// on loopback, so a server that cuts a response before the client's deadline
// still shows.
struct ReadmeBlock {
  int line = 0;  // of the opening fence
  std::vector<std::string> commands;  // without comments
};

std::vector<ReadmeBlock> readmeExamples() {
  std::vector<ReadmeBlock> blocks;
  bool inside = false;
  int number = 0;
  ReadmeBlock block;
  bool placeholder = false;
  static const std::regex comment(R"(\s+#.*$)");
  for (const auto& line : lines(readFile(kSource + "/README.md"))) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (inside) {
        bool example = !placeholder && std::any_of(block.commands.begin(), block.commands.end(), [](auto& c) {
                         return c.rfind("vornax ", 0) == 0;
                       });
        bool runnable = std::all_of(block.commands.begin(), block.commands.end(), [](auto& c) {
          return c.rfind("vornax ", 0) == 0 || c.rfind("curl ", 0) == 0 || c.rfind("scripts/plot-log ", 0) == 0;
        });
        if (example && runnable) blocks.push_back(block);
      }
      inside = !inside;
      block = ReadmeBlock{number, {}};
      placeholder = false;
      continue;
    }
    if (!inside || line.empty() || line[0] == '#') continue;
    if (line.find('<') != std::string::npos) placeholder = true;  // a synopsis, not an example
    block.commands.push_back(std::regex_replace(line, comment, ""));
  }
  return blocks;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The default of a command's -t, as its usage prints it.
unsigned defaultDeadline(const std::string& command) {
  auto o = runProgram({kBinary, command, "-h"}, std::chrono::seconds(30));
  std::smatch m;
  EXPECT_TRUE(std::regex_search(o.err, m, std::regex(R"(  -t uint\n\s*\t[^\n]*\(default ([0-9]+)\))")))
      << command << ": " << o.err;
  return m.empty() ? 0 : std::stoul(m[1]);
}

bool isCommand(const std::string& w) { return w == "get" || w == "put" || w == "server" || w == "api"; }

// A block rewritten for the loopback address (see above).
class LoopbackBlock {
 public:
  explicit LoopbackBlock(const ReadmeBlock& block) {
    const std::map<std::string, unsigned> defaults = {
        {"get", defaultDeadline("get")}, {"put", defaultDeadline("put")}, {"server", defaultDeadline("server")}};
    std::set<unsigned> deadlines;
    for (const auto& c : block.commands) {
      forEachCommand(words(c), [&](const std::string& command, std::vector<std::string>& args) {
        if (!defaults.count(command)) return;
        unsigned t = defaults.at(command);
        auto at = std::find(args.begin(), args.end(), "-t");
        if (at != args.end() && at + 1 != args.end()) t = std::stoul(*(at + 1));
        if (t != 0) deadlines.insert(t);
      });
    }
    unsigned rank = 0;
    for (unsigned t : deadlines) ranks_[t] = ++rank;
    for (const auto& c : block.commands) {
      auto w = words(c);
      bool server = w.size() > 1 && w[0] == "vornax" &&
                    std::all_of(w.begin(), w.end(), [](auto& x) { return !isCommand(x) || x == "server" || x == "api"; });
      std::string line;
      std::vector<std::string> rewritten;
      forEachCommand(w, [&](const std::string& command, std::vector<std::string>& args) {
        if (defaults.count(command)) {
          unsigned t = defaults.at(command);
          auto at = std::find(args.begin(), args.end(), "-t");
          if (at != args.end() && at + 1 != args.end()) {
            t = std::stoul(*(at + 1));
            args.erase(at, at + 2);
          }
          args.insert(args.begin(), {"-t", std::to_string(t == 0 ? 0 : ranks_.at(t))});
        }
        if (command == "server" || command == "api") {
          std::string side = "localhost";
          auto a = std::find(args.begin(), args.end(), "-a");
          if (a != args.end() && a + 1 != args.end()) {
            EXPECT_EQ(*(a + 1), "0.0.0.0") << c;
            *(a + 1) = kOtherHost;
            side = "host";
          }
          int port = 7333;
          auto p = std::find(args.begin(), args.end(), "-p");
          if (p != args.end() && p + 1 != args.end()) {
            port = std::stoi(*(p + 1));
            args.erase(p, p + 2);
          }
          args.insert(args.begin(), {"-p", std::to_string(portOf(side, port))});
          Server s;
          s.tls = std::find(args.begin(), args.end(), "-self") != args.end() ||
                  std::find(args.begin(), args.end(), "-cert") != args.end();
          s.h2c = std::find(args.begin(), args.end(), "-h2c") != args.end();
          s.authority = (side == "host" ? std::string(kOtherHost) : "localhost") + ":" + std::to_string(portOf(side, port));
          s.api = command == "api";
          servers_.push_back(s);
        }
      });
      rewritten = rewriteUrls(rewrittenWords_);
      for (const auto& x : rewritten) line += (line.empty() ? "" : " ") + x;
      (server ? serverLines_ : clientLines_).push_back(line);
      if (!server) clientWorkers_.push_back(workers(rewritten));
    }
  }

  static constexpr const char* kOtherHost = "127.0.0.2";

  struct Server {
    std::string authority;  // address:port
    bool tls = false, h2c = false, api = false;
  };
  const std::vector<std::string>& serverLines() const { return serverLines_; }
  const std::vector<Server>& servers() const { return servers_; }
  const std::vector<std::string>& clientLines() const { return clientLines_; }
  int clientWorkers(size_t i) const { return clientWorkers_[i]; }

 private:
  // Calls f with every command of a `vornax` line and its arguments, which
  // it may change; the line's words so changed are kept in rewrittenWords_.
  template <typename F>
  void forEachCommand(const std::vector<std::string>& w, F&& f) {
    rewrittenWords_.clear();
    size_t i = 0;
    for (; i < w.size() && !(w[0] == "vornax" && isCommand(w[i])); ++i) rewrittenWords_.push_back(w[i]);
    while (i < w.size()) {
      std::string command = w[i++];
      std::vector<std::string> args;
      for (; i < w.size() && !isCommand(w[i]); ++i) args.push_back(w[i]);
      f(command, args);
      rewrittenWords_.push_back(command);
      rewrittenWords_.insert(rewrittenWords_.end(), args.begin(), args.end());
    }
  }

  int portOf(const std::string& side, int port) {
    auto& p = ports_[{side, port}];
    if (p == 0) p = testsupport::FreePort();
    return p;
  }

  std::vector<std::string> rewriteUrls(std::vector<std::string> w) {
    static const std::regex authority(R"(://(host|localhost):([0-9]+))");
    for (auto& x : w) {
      std::string out;
      auto from = x.cbegin();
      for (std::sregex_iterator it(x.begin(), x.end(), authority), end; it != end; ++it) {
        const auto& m = *it;
        out.append(from, m[0].first);
        const std::string side = m[1];
        out += "://" + (side == "host" ? std::string(kOtherHost) : side) + ":" +
               std::to_string(portOf(side, std::stoi(m[2])));
        from = m[0].second;
      }
      out.append(from, x.cend());
      x = out;
    }
    if (!w.empty() && w[0] == "curl") w.insert(w.begin() + 1, {"-sS", "--fail"});
    return w;
  }

  // The number of workers of a vornax line's get and put commands.
  static int workers(const std::vector<std::string>& w) {
    int n = 0;
    for (size_t i = 0; w.size() > 0 && w[0] == "vornax" && i < w.size(); ++i) {
      if (w[i] != "get" && w[i] != "put") continue;
      int count = 1;
      for (size_t j = i + 1; j < w.size() && !isCommand(w[j]); ++j) {
        if (w[j] == "-n" && j + 1 < w.size()) count = std::stoi(w[j + 1]);
      }
      n += count;
    }
    return n;
  }

  std::map<unsigned, unsigned> ranks_;
  std::map<std::pair<std::string, int>, int> ports_;
  std::vector<std::string> rewrittenWords_;
  std::vector<std::string> serverLines_, clientLines_;
  std::vector<int> clientWorkers_;
  std::vector<Server> servers_;
};

// A command line as the shell runs it in dir, with `vornax` and `scripts/`
// found there.
std::vector<std::string> shellLine(const std::filesystem::path& dir, const std::string& line) {
  return {"bash", "-c", "cd " + quoted(dir.string()) + " && PATH=" + quoted((dir / "bin").string()) + ":\"$PATH\" exec " + line};
}

// What a client line of an example must show: it ended by itself with
// status 0, reported no error, and every worker of it moved bytes.
void expectClientWorked(const std::string& line, int workers, const testsupport::Outcome& o) {
  SCOPED_TRACE(line);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  std::string all = o.out + o.err;
  std::transform(all.begin(), all.end(), all.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(all.find("error"), std::string::npos) << o.out << o.err;
  EXPECT_THAT(o.out, testing::Not(HasSubstr("no metrics to report")));
  if (workers > 0) {
    static const std::regex row(R"(^ *Job [0-9]+\|[^|]*\|[^|]*\|[^|]*\| *([^|]*)\| *([^|]*)\|)");
    int rows = 0;
    for (const auto& l : lines(o.err)) {
      std::smatch m;
      if (!std::regex_search(l, m, row)) continue;
      ++rows;
      EXPECT_FALSE(m[1] == "0 B" && m[2] == "0 B") << "a worker moved nothing: " << l;
    }
    EXPECT_EQ(rows, workers) << o.err;
  }
}

TEST(Docs, ReadmeExamplesWorkAgainstTheServersBesideThem) {
  const auto blocks = readmeExamples();
  // The sections with examples: get and put, server, api, plotting.
  ASSERT_GE(blocks.size(), 4u);
  const auto dir = std::filesystem::temp_directory_path() / ("vornax-readme-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(std::filesystem::absolute(kBinary), dir / "bin/vornax");
  std::filesystem::create_symlink(kSource + "/scripts", dir / "scripts");
  // Your own identity, for -cert and -key.
  auto cert = runProgram(shellLine(dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
                                        "-days 2 -subj /CN=host 2>/dev/null"));
  ASSERT_EQ(cert.status, 0) << cert.err;
  const bool plotter = plotterCanRun();
  int clients = 0;
  for (const auto& block : blocks) {
    SCOPED_TRACE("README.md block at line " + std::to_string(block.line));
    LoopbackBlock b(block);
    auto start = [&](const std::string& line) {
      auto p = std::make_unique<testsupport::Process>(shellLine(dir, line));
      EXPECT_TRUE(p->WaitForOutput("listening on")) << line << "\n" << p->Err();
      return p;
    };
    if (b.clientLines().empty()) {
      // Servers alone: each by itself, then a download from it over each
      // protocol it says it serves.
      for (size_t i = 0; i < b.serverLines().size(); ++i) {
        auto p = start(b.serverLines()[i]);
        const auto& s = b.servers()[i];
        std::vector<std::string> probes;
        const std::string url = (s.tls ? "https://" : "http://") + s.authority + "/1M";
        probes.push_back(std::string("vornax get ") + (s.tls ? "-k " : "") + url);
        if (s.h2c) probes.push_back("vornax get -h2c " + url);
        for (const auto& probe : probes) {
          SCOPED_TRACE(b.serverLines()[i]);
          expectClientWorked(probe, 1, runProgram(shellLine(dir, probe)));
        }
      }
      continue;
    }
    std::vector<std::unique_ptr<testsupport::Process>> running;
    for (const auto& line : b.serverLines()) running.push_back(start(line));
    for (size_t i = 0; i < b.clientLines().size(); ++i) {
      const auto& line = b.clientLines()[i];
      if (line.rfind("scripts/plot-log ", 0) == 0 && !plotter) continue;
      auto o = runProgram(shellLine(dir, line));
      expectClientWorked(line, b.clientWorkers(i), o);
      if (line.rfind("curl ", 0) == 0) {
        EXPECT_FALSE(o.out.empty()) << line;
      }
      if (line.rfind("scripts/plot-log ", 0) == 0) {
        EXPECT_GT(std::filesystem::file_size(dir / words(line).back()), 0u) << line;
      }
      ++clients;
    }
  }
  EXPECT_GE(clients, 5);
  std::filesystem::remove_all(dir);
}

}  // namespace
