#pragma once
// Processor facts: how many CPUs the process may use, and how busy each CPU
// has been between two samples (from the per-CPU lines of /proc/stat).

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace platform {

// The number of CPUs in the process's affinity mask (at least 1).
int UsableCPUs();

// The number of online logical CPUs (at least 1).
int OnlineCPUs();

// Cumulative times of one CPU, in clock ticks since boot.
struct CPUTimes {
  int cpu = 0;         // the N of "cpuN"
  uint64_t busy = 0;   // user, nice, system, irq, softirq, steal
  uint64_t total = 0;  // busy plus idle and iowait
};

// The per-CPU lines ("cpu0 ...", "cpu1 ...") of a /proc/stat text, in their
// order; the aggregate "cpu" line is skipped. Fails on a line with fewer than
// four counters or a counter that is not a number.
Result<std::vector<CPUTimes>> ParseProcStat(std::string_view text);

// Busy percentage (0 to 100) of each CPU between the times of `from` and `to`,
// in the order of `to`. A CPU missing from `from` (the first sample, or one
// brought online since) counts from boot; a CPU whose counters did not move
// reads 0.
std::vector<double> BusyPercentages(const std::vector<CPUTimes>& from, const std::vector<CPUTimes>& to);

// Samples the per-CPU times and reports the busy share of each CPU since the
// previous sample; the first sample covers the time since boot. Sample never
// waits and is safe to call from several threads (calls are serialised).
class CPUSampler {
 public:
  explicit CPUSampler(std::string path = "/proc/stat") : path_(std::move(path)) {}

  // One percentage per CPU, in CPU order. On failure the previous sample is kept.
  Result<std::vector<double>> Sample();

 private:
  std::string path_;
  std::mutex mu_;
  std::vector<CPUTimes> previous_;
};

}  // namespace platform
