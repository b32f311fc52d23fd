// The built program's heap profile (-memprofile): what the file holds, and
// that taking it stays cheap, counted in what does not drift with the
// machine (allocations recorded, system calls made) rather than in time.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/curl.hpp"
#include "support/process.hpp"
#include "support/vornax_server.hpp"

namespace {

const std::string kBinary = VORNAX_BINARY;

// A heap profile in the text form that pprof reads: its header, one record
// per allocation stack, and the mappings that name the addresses.
struct HeapProfile {
  bool header = false;       // "heap profile: N: B [ N: B] @ heapprofile"
  long long allocations = -1;  // allocations recorded since profiling began
  int records = 0;           // stacks with their counts
  int emptyStacks = 0;       // records with no address at all
  int ownFrames = 0;         // records with an address inside the program's own code
};

HeapProfile readProfile(const std::string& path) {
  HeapProfile p;
  std::ifstream in(path);
  std::string line;
  std::smatch m;
  if (!std::getline(in, line)) return p;
  static const std::regex head(R"(^heap profile: +\d+: +\d+ \[ *(\d+): +\d+\] @ heapprofile$)");
  if (std::regex_match(line, m, head)) {
    p.header = true;
    p.allocations = std::stoll(m[1]);
  }
  static const std::regex record(R"(^ *\d+: +\d+ \[ *\d+: +\d+\] @(( 0x[0-9a-f]+)*)$)");
  static const std::regex mapping(R"(^([0-9a-f]+)-([0-9a-f]+) r-xp [0-9a-f]+ \S+ \d+ +(\S+).*$)");
  std::vector<std::string> stacks;
  std::vector<std::pair<unsigned long long, unsigned long long>> own;  // the program's code
  std::string program = std::filesystem::canonical(kBinary).string();
  bool mappings = false;
  while (std::getline(in, line)) {
    if (line == "MAPPED_LIBRARIES:") {
      mappings = true;
    } else if (!mappings && std::regex_match(line, m, record)) {
      ++p.records;
      stacks.push_back(m[1]);
      if (m[1].length() == 0) ++p.emptyStacks;
    } else if (mappings && std::regex_match(line, m, mapping) && m[3] == program) {
      own.emplace_back(std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16));
    }
  }
  for (const auto& s : stacks) {
    std::istringstream addrs(s);
    bool inside = false;
    for (std::string a; addrs >> a && !inside;) {
      unsigned long long v = std::stoull(a, nullptr, 16);
      for (const auto& [lo, hi] : own) inside = inside || (v >= lo && v < hi);
    }
    if (inside) ++p.ownFrames;
  }
  return p;
}

// The calls counted for syscall in the summary of strace -c, -1 when none.
long long straceCalls(const std::string& summary, const std::string& syscall) {
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() >= 5 && w.back() == syscall) return std::stoll(w[3]);
  }
  return -1;
}

// The profiler records the stack of every allocation: each record must
// name its stack, in addresses that the mappings of the file place in the
// program. A get that fails at once makes a few hundred allocations (a
// clear-text get reads no TLS roots), and the walks of their stacks take
// no system call each (a walk by libunwind blocks and restores the signals
// at every frame: 578,000 calls).
TEST(HeapProfile, AGetThatFailsAtOnce) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "sanitizer builds carry no heap profiler";
#endif
  testsupport::TempDir dir;
  std::string prof = dir.path + "/mem.prof";
  std::string url = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/";  // nobody listens
  std::vector<std::string> argv = {kBinary, "-memprofile", prof, "get", url};
  // Counted when strace is there and may trace here.
  bool traced = access("/usr/bin/strace", X_OK) == 0 &&
                testsupport::Run({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}, std::chrono::seconds(30)).status == 0;
  if (traced) {
    argv.insert(argv.begin(), {"/usr/bin/strace", "-f", "-c", "-e", "trace=rt_sigprocmask", "-o", dir.path + "/calls"});
  }
  auto o = testsupport::Run(argv, std::chrono::seconds(120));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("no metrics to report"), std::string::npos) << o.out;

  HeapProfile p = readProfile(prof);
  EXPECT_TRUE(p.header);
  EXPECT_GT(p.records, 10);
  EXPECT_EQ(p.emptyStacks, 0);
  EXPECT_GT(p.ownFrames, p.records / 2);
  EXPECT_GT(p.allocations, 0);
  EXPECT_LT(p.allocations, 20'000);
  if (traced) {
    long long calls = straceCalls(testsupport::ReadFile(dir.path + "/calls"), "rt_sigprocmask");
    EXPECT_GE(calls, 0);
    EXPECT_LT(calls, 5'000);
  }
}

// A download allocates nothing per read, so the profiler, which does
// something for every allocation, leaves the transfer alone: 2 GiB take as
// many allocations as one byte, give or take a few hundred.
TEST(HeapProfile, ADownloadAllocatesNothingPerRead) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "sanitizer builds carry no heap profiler";
#endif
  testsupport::VornaxServer server(kBinary, {});
  ASSERT_TRUE(server.ready);
  testsupport::TempDir dir;
  std::vector<long long> allocations;
  for (std::string size : {"1", "2G"}) {
    SCOPED_TRACE(size);
    std::string prof = dir.path + "/" + size + ".prof";
    auto o = testsupport::Run({kBinary, "-memprofile", prof, "get", "-t", "30", server.url("/" + size)},
                              std::chrono::seconds(120));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(size == "1" ? "   1 B|" : "2.1 GB|"), std::string::npos) << o.err;
    HeapProfile p = readProfile(prof);
    EXPECT_TRUE(p.header);
    EXPECT_EQ(p.emptyStacks, 0);
    allocations.push_back(p.allocations);
  }
  // A read that allocates takes one allocation or more; 2 GiB take over
  // 2,000 reads (of 1 MiB at most).
  EXPECT_LT(allocations[1] - allocations[0], 1'000) << allocations[0] << " allocations for one byte";
}

}  // namespace
