#pragma once
// `vornax [global options] server [options]` running on a free loopback
// port for end-to-end tests, stopped by its own process id.

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

class VornaxServer {
 public:
  // Starts binary and waits for its "listening on" record (given -verbose).
  // command is "server" or "api".
  VornaxServer(const std::string& binary, std::vector<std::string> serverArgs,
               std::vector<std::string> globalArgs = {"-verbose"}, const std::string& command = "server");

  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  // Resident memory of the process in KiB (VmRSS), -1 when it is gone.
  long ResidentKiB() const;

  int port = 0;
  bool ready = false;
  std::unique_ptr<Process> process;
};

}  // namespace testsupport
