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

// t + d, held at the ends of the clock instead of wrapping: a time point plus
// any duration (the largest a command line can ask for included) is never
// earlier than t when d is positive. Use it wherever a duration is added to
// a time point.
template <class Clock>
constexpr std::chrono::time_point<Clock, Duration> AddSaturating(std::chrono::time_point<Clock, Duration> t,
                                                                 Duration d) {
  using Point = std::chrono::time_point<Clock, Duration>;
  const int64_t base = t.time_since_epoch().count();
  int64_t sum = 0;
  if (__builtin_add_overflow(base, d.count(), &sum)) return d.count() > 0 ? Point::max() : Point::min();
  return Point(Duration(sum));
}

// a + b for durations, held at the largest and smallest duration.
constexpr Duration AddSaturating(Duration a, Duration b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(sum);
}

// The monotonic clock now plus d, saturated.
inline SteadyTime SteadyAfter(Duration d) { return AddSaturating(std::chrono::steady_clock::now(), d); }

// A duration as floating-point seconds: whole seconds plus the nanosecond
// remainder divided by 1e9.
inline double Seconds(Duration d) {
  int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace platform
