#pragma once
// Runs programs for end-to-end tests: arguments, captured output, exit
// status, and a bounded wait. A started process is stopped by its own id.

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

struct Outcome {
  int status = -1;      // exit status, or 128 + signal number
  bool timedOut = false;
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs argv[0] with argv, waits at most `limit`, and kills it after that.
Outcome Run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A process running in the background with its output collected into files.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();  // kills it (SIGKILL) if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo);
  // Waits for the end; kills after limit. Fills the outcome.
  Outcome Wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Output so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until the standard output or error holds text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string dir_;
};

// A free TCP port on the loopback address (bound once, then released).
int FreePort();
// Whether something accepts connections on the loopback port.
bool Listening(int port);

}  // namespace testsupport
