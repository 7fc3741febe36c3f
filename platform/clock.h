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

// 2001-01-01 00:00:00 UTC, the reference date of some stored times.
inline constexpr TimePoint kReferenceDate{std::chrono::seconds(978307200)};

// Fractional seconds since 2001-01-01 00:00:00 UTC.
inline double secondsSince2001(TimePoint t) noexcept {
  return secondsBetween(kReferenceDate, t);
}

// The point that many fractional seconds after 2001-01-01 00:00:00 UTC, to the
// clock's tick; values beyond the clock's range are held to its ends.
inline TimePoint fromSecondsSince2001(double seconds) noexcept {
  using Rep = Clock::duration;
  double ticks = seconds * (static_cast<double>(Rep::period::den) / Rep::period::num);
  if (!(ticks == ticks)) return kReferenceDate;
  constexpr double kMax = 8.0e18;  // inside a signed 64-bit count with room for the offset
  if (ticks >= kMax) return TimePoint::max();
  if (ticks <= -kMax) return TimePoint::min();
  return kReferenceDate + Rep(static_cast<Rep::rep>(ticks < 0 ? ticks - 0.5 : ticks + 0.5));
}

}  // namespace platform::clock
