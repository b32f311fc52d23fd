/*
 * Reads a /proc/stat-format file and turns each per-CPU line into cumulative busy and total ticks.
 * It then reports each CPU's busy share as the difference from the previous sample. The sampler
 * holds that previous sample under a mutex. Separately, it counts the CPUs in the affinity mask,
 * falling back to the online count.
 */
#include "platform/sys/cpu_sampler.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace platform {

namespace {

Error errnoError(const std::string& what) {
  std::error_code code(errno, std::system_category());
  return Error(code, what + ": " + code.message());
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open " + path));
  // Files under /proc report a size of 0: read until the end.
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close runs, so close cannot overwrite errno.
      Error e = errnoError("read " + path);
      ::close(fd);
      return Fail(std::move(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool parseUint(std::string_view s, uint64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12a" and an empty field both fail.
  return ec == std::errc() && end == s.data() + s.size();
}

// Splits at runs of spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    // Leading, trailing or repeated spaces yield no empty fields.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

int UsableCPUs() {
  // The mask may be larger than the default cpu_set_t on very large machines.
  for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return std::max(n, 1);
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  return OnlineCPUs();
}

int OnlineCPUs() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

Result<std::vector<CPUTimes>> ParseProcStat(std::string_view text) {
  std::vector<CPUTimes> out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Requiring a digit after "cpu" skips the aggregate "cpu " line but keeps "cpu12 ...".
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;

    auto f = fields(line);
    auto malformed = [&] { return Fail("malformed /proc/stat line: " + std::string(line)); };
    uint64_t id = 0;
    // The CPU number follows the three letters of "cpu", and at least four counters must follow
    // it.
    if (f.size() < 5 || !parseUint(f[0].substr(3), id)) return malformed();
    // user nice system idle iowait irq softirq steal; guest and guest_nice are
    // already inside user and nice.
    uint64_t v[8] = {};
    // Counters past the eighth are ignored; shorter lines leave the missing ones at zero.
    size_t n = std::min<size_t>(f.size() - 1, 8);
    for (size_t i = 0; i < n; ++i) {
      if (!parseUint(f[i + 1], v[i])) return malformed();
    }
    CPUTimes t;
    t.cpu = static_cast<int>(id);
    // For example, user 100, system 50, idle 800 and iowait 50 give busy 150 and total 1000.
    t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.total = t.busy + v[3] + v[4];
    out.push_back(t);
  }
  return out;
}

std::vector<double> BusyPercentages(const std::vector<CPUTimes>& from, const std::vector<CPUTimes>& to) {
  std::vector<double> out;
  out.reserve(to.size());
  for (const CPUTimes& now : to) {
    CPUTimes before;
    auto it = std::find_if(from.begin(), from.end(), [&](const CPUTimes& t) { return t.cpu == now.cpu; });
    // Counters of a CPU that went offline and came back may restart: count from boot.
    if (it != from.end() && it->busy <= now.busy && it->total <= now.total) before = *it;
    uint64_t total = now.total - before.total;
    uint64_t busy = now.busy - before.busy;
    // For example, busy 150→300 and total 1000→1500 give 150/500, which is 30%.
    double pct = total == 0 ? 0.0 : 100.0 * static_cast<double>(busy) / static_cast<double>(total);
    out.push_back(std::clamp(pct, 0.0, 100.0));
  }
  return out;
}

Result<std::vector<double>> CPUSampler::Sample() {
  std::lock_guard lock(mu_);
  auto text = readFile(path_);
  if (!text) return Fail(text.error());
  auto times = ParseProcStat(*text);
  if (!times) return Fail(times.error());
  std::vector<double> out = BusyPercentages(previous_, *times);
  // This is reached only after reading and parsing succeed, so a failed sample leaves previous_
  // untouched.
  previous_ = std::move(*times);
  return out;
}

}  // namespace platform
