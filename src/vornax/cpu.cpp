/*
 * Reports how many CPUs the process may use and renders per-CPU load percentages as a fixed-width
 * row.
 */
#include "vornax/cpu.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "platform/sys/cpu_sampler.hpp"

namespace vornax {

int MaxParallelism() {
  // hardware_concurrency returns 0 when the count is unknown, hence the fallback.
  int online = static_cast<int>(std::thread::hardware_concurrency());
  if (online <= 0) online = platform::OnlineCPUs();
  return std::max(1, std::min(platform::UsableCPUs(), online));
}

std::string FormatCPULoad(const std::vector<double>& percentages, bool colorize) {
  std::string row = "|";
  for (double p : percentages) {
    long v = std::lround(p);
    // The colour follows the rounded value: 80.4 becomes 80 and is yellow, while 80.5 becomes 81
    // and is red.
    const char* color = v > 80 ? "\x1b[31m" : v > 50 ? "\x1b[33m" : "\x1b[32m";
    if (colorize) {
      row += fmt::format("{}{:3}\x1b[0m|", color, v);
    } else {
      row += fmt::format("{:3}|", v);
    }
  }
  return row;
}

std::string GetCPULoad(bool colorize) {
  // A function-local static, so one sampler is shared by every call.
  static platform::CPUSampler sampler;
  auto load = sampler.Sample();
  return FormatCPULoad(load ? *load : std::vector<double>{}, colorize);
}

}  // namespace vornax
