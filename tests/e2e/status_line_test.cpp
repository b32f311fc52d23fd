// The status line of a run: drawn on a terminal at every tick and erased
// before any other text, absent when standard error is not a terminal.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/vornax_server.hpp"

namespace {

const std::string kBinary = VORNAX_BINARY;
const std::string kErase = "\r\x1b[K";
constexpr int kColumns = 70;

struct TerminalRun {
  int status = -1;
  std::string text;  // all the terminal received, standard output included
};

// Runs the program on a pseudo-terminal of kColumns columns for all three
// standard streams, and collects what it writes until it ends.
TerminalRun runOnTerminal(std::vector<std::string> args, std::chrono::seconds limit) {
  args.insert(args.begin(), kBinary);
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = kColumns;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  TerminalRun r;
  if (pid < 0) return r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      r.text.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO: the last holder of the terminal has gone
    }
  }
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  ::close(master);
  return r;
}

// Splits terminal text at each erase: a piece without a line end is a status
// line that was drawn; the rest, joined, is what the user is left with.
struct Pieces {
  std::vector<std::string> status;
  std::string rest;
};

Pieces split(const std::string& text) {
  Pieces p;
  size_t start = 0;
  for (bool first = true;; first = false) {
    size_t at = text.find(kErase, start);
    std::string piece = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    if (!first && !piece.empty() && piece.find('\n') == std::string::npos) p.status.push_back(piece);
    else p.rest += piece;
    if (at == std::string::npos) break;
    start = at + kErase.size();
  }
  return p;
}

TEST(StatusLineE2E, DrawnOnATerminalAndErasedBeforeOtherText) {
  testsupport::VornaxServer server(kBinary, {"-s", "1000g"});
  ASSERT_TRUE(server.ready);
  // -verbose: the worker's final record arrives while the line is shown;
  // -cpu: a line of its own at every tick, from another thread.
  auto r = runOnTerminal({"-verbose", "-cpu", "get", "-t", "3", server.url("/100G")}, std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.text;
  auto p = split(r.text);
  EXPECT_GE(p.status.size(), 2u) << r.text;
  for (const auto& s : p.status) {
    EXPECT_LE(s.size(), static_cast<size_t>(kColumns - 1)) << s;  // one row, wherever the terminal wraps
    EXPECT_NE(s.find("s  read "), std::string::npos) << s;
  }
  // What remains holds no trace of a status line, and the table is whole.
  EXPECT_EQ(p.rest.find("avg"), std::string::npos) << p.rest;
  EXPECT_EQ(p.rest.find('\x1b'), std::string::npos) << p.rest;
  EXPECT_NE(p.rest.find("Job| Read speed| Write speed|"), std::string::npos) << p.rest;
  EXPECT_NE(p.rest.find("Job 0|"), std::string::npos) << p.rest;
  EXPECT_NE(p.rest.find("Total|"), std::string::npos) << p.rest;
  EXPECT_NE(p.rest.find("| INFO  | "), std::string::npos) << p.rest;
  EXPECT_NE(p.rest.find(", active jobs: "), std::string::npos) << p.rest;
  // The table comes after the last status line was erased.
  EXPECT_GT(r.text.find("Total|"), r.text.rfind(kErase)) << r.text;
}

TEST(StatusLineE2E, NoneWithoutATerminalOrWithTheStructuredLogOnStandardOutput) {
  testsupport::VornaxServer server(kBinary, {"-s", "1000g"});
  ASSERT_TRUE(server.ready);
  auto onTerminal = runOnTerminal({"-log", "-", "get", "-t", "2", server.url("/100G")}, std::chrono::seconds(60));
  EXPECT_EQ(onTerminal.status, 0) << onTerminal.text;
  auto piped = testsupport::Run({kBinary, "-verbose", "get", "-t", "2", server.url("/100G")}, std::chrono::seconds(60));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(onTerminal.text.find("Total|"), std::string::npos) << onTerminal.text;
  EXPECT_NE(piped.err.find("Total|"), std::string::npos) << piped.err;
  for (const std::string* text : {&onTerminal.text, &piped.err, &piped.out}) {
    EXPECT_EQ(text->find("\x1b[K"), std::string::npos) << *text;
    EXPECT_EQ(text->find("avg"), std::string::npos) << *text;
  }
}

}  // namespace
