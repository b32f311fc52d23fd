#pragma once
// curl as the client of end-to-end tests: one exchange with its status,
// headers, body and protocol version; and the small file helpers around it.

#include <string>
#include <vector>

#include "support/process.hpp"

namespace testsupport {

std::string ReadFile(const std::string& path);

// A temporary directory removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// One curl exchange: status, body, headers and the protocol version.
struct Exchange {
  int status = 0;
  std::string body;
  std::string headers;
  std::string version;
  int64_t downloaded = -1;
  Outcome curl;

  // The value of a header (name without regard to case), "" when absent.
  std::string header(const std::string& name) const;
};

// Runs curl -sS with args (a minute at most); keepBody = false sends the
// body to /dev/null and counts it only.
Exchange Curl(std::vector<std::string> args, bool keepBody = true);

}  // namespace testsupport
