#pragma once
// Durations are signed 64-bit nanosecond counts. A Time carries the wall clock
// for display and the monotonic clock for differences.

#include <chrono>
#include <cstdint>

namespace platform {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1'000};
inline constexpr Duration kMillisecond{1'000'000};
inline constexpr Duration kSecond{1'000'000'000};
inline constexpr Duration kMinute = 60 * kSecond;
inline constexpr Duration kHour = 60 * kMinute;

struct Time {
  std::chrono::system_clock::time_point wall{};
  SteadyTime mono{};

  static Time Now() { return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }
  bool IsZero() const { return wall.time_since_epoch().count() == 0 && mono.time_since_epoch().count() == 0; }
  // The time elapsed from earlier to this, on the monotonic clock.
  Duration Sub(const Time& earlier) const {
    return std::chrono::duration_cast<Duration>(mono - earlier.mono);
  }
};

// A duration as floating-point seconds: whole seconds plus the nanosecond
// remainder divided by 1e9.
inline double Seconds(Duration d) {
  int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace platform
