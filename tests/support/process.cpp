/*
 * Starts programs with posix_spawnp, with standard input from /dev/null and standard output and
 * error going to files in a fresh temporary directory, so a test can read what a child has printed
 * while it still runs. A Process owns that directory and the child's id. Wait polls waitpid, kills
 * the child once the limit passes and sets reaped_, after which Signal and the destructor leave
 * the id alone. The destructor kills and reaps any child not yet reaped and removes the directory.
 * Run is a Process waited on at once, and FreePort and Listening probe loopback ports.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// The file is reread whole on each call, so Out and Err return everything written so far, not only
// what is new.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input from /dev/null means a child that reads standard input sees end of file at once. O_TRUNC
  // makes each output file start empty.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up on PATH, and the child inherits this process's environment. A
  // failed spawn gives -1, which the pid_ > 0 checks elsewhere skip.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int decode(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // A child killed by a signal reports 128 plus the signal number: SIGKILL (9) gives 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv) {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/vornax-test-XXXXXX";
  dir_ = ::mkdtemp(tmpl);
  pid_ = spawn(argv, dir_ + "/out", dir_ + "/err");
}

Process::~Process() {
  // The blocking waitpid after SIGKILL collects the child, so it does not stay behind as a zombie.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Process::Signal(int signo) {
  // Once reaped, the id may belong to an unrelated process, so no signal is sent.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signo);
}

std::string Process::Out() const { return readFile(dir_ + "/out"); }
std::string Process::Err() const { return readFile(dir_ + "/err"); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Out().find(text) != std::string::npos || Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Outcome Process::Wait(std::chrono::milliseconds limit) {
  Outcome o;
  if (pid_ <= 0) return o;
  auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child still runs, and the loop checks again every
    // 5 ms.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    // Past the deadline the child is killed and reaped with a blocking wait, so status then reads
    // 137.
    if (std::chrono::steady_clock::now() > end) {
      o.timedOut = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  o.status = decode(st);
  o.out = Out();
  o.err = Err();
  return o;
}

Outcome Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Process p(argv);
  return p.Wait(limit);
}

int FreePort() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back before the
  // socket is closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}
}  // namespace

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  // A blocking connect succeeds only when a listener accepts on that port, and is refused
  // otherwise.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testsupport
