#pragma once
// Time arithmetic on wall-clock points that never overflows: callers take
// `now` as a parameter so tests can fix it.
#include <chrono>
#include <cstdint>
#include <limits>

namespace platform::clock {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// `to` minus `from` in seconds. Exact for spans below about 100 days; a span
// too wide for the clock's integer count gives plus or minus infinity.
inline double secondsBetween(TimePoint from, TimePoint to) noexcept {
  Clock::rep diff = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(), &diff)) {
    return to > from ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  }
  return std::chrono::duration<double>(Clock::duration(diff)).count();
}

// Whole seconds since 1970, truncated toward zero.
inline std::int64_t unixSeconds(TimePoint t) noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace platform::clock
