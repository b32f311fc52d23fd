/*
 * Runs curl as a child process for end-to-end tests and gathers one exchange from it. curl writes
 * headers and body to files in a temporary directory and prints status, downloaded size and HTTP
 * version to stdout; Curl parses those into an Exchange before the directory is removed.
 */
#include "support/curl.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/vornax-e2e-XXXXXX";
  // mkdtemp replaces the XXXXXX in place; path copies the result before tmpl goes out of scope.
  path = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Removal errors are dropped, as a destructor has no way to report them.
  std::filesystem::remove_all(path, ignored);
}

std::string Exchange::header(const std::string& name) const {
  // Anchoring at the start or after a newline keeps a header whose name merely ends in name from
  // matching; the first matching line wins.
  std::regex re("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase);
  std::smatch m;
  return std::regex_search(headers, m, re) ? m[2].str() : "";
}

Exchange Curl(std::vector<std::string> args, bool keepBody) {
  TempDir dir;
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-D", dir.path + "/headers",
                                   "-o", keepBody ? dir.path + "/body" : "/dev/null",
                                   "-w", "%{http_code} %{size_download} %{http_version}"};
  argv.insert(argv.end(), args.begin(), args.end());
  Exchange e;
  e.curl = Run(argv, std::chrono::seconds(90));
  std::istringstream w(e.curl.out);
  // Fields are read in the order the -w format prints them.
  w >> e.status >> e.downloaded >> e.version;
  if (keepBody) e.body = ReadFile(dir.path + "/body");
  e.headers = ReadFile(dir.path + "/headers");
  return e;
}

}  // namespace testsupport
