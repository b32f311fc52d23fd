/*
 * Starts the server binary on a free loopback port with global options before the command and
 * server options after the address and port, and reads the running process's resident memory from
 * /proc.
 */
#include "support/vornax_server.hpp"

#include <fstream>

namespace testsupport {

VornaxServer::VornaxServer(const std::string& binary, std::vector<std::string> serverArgs,
                           std::vector<std::string> globalArgs, const std::string& command) {
  port = FreePort();
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), globalArgs.begin(), globalArgs.end());
  argv.insert(argv.end(), {command, "-a", "127.0.0.1", "-p", std::to_string(port)});
  argv.insert(argv.end(), serverArgs.begin(), serverArgs.end());
  process = std::make_unique<Process>(argv);
  ready = process->WaitForOutput("listening on");
}

long VornaxServer::ResidentKiB() const {
  std::ifstream status("/proc/" + std::to_string(process->pid()) + "/status");
  std::string key;
  // Reads the status file token by token; the token after "VmRSS:" is the size in KiB, and a
  // missing file or key gives -1.
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

}  // namespace testsupport
