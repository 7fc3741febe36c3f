/*
 * Static rules for the stall alert, with no state. shouldAlert rejects disabled, already fired,
 * non-working, finished and user-waiting states, then compares the quiet time since the last
 * activity, or since a running tool's start, with the time-out raised to the 30 s floor and,
 * during a tool call, to 900 s. effectiveEnabled ignores the user setting and returns isAvailable,
 * which is false. The presentation cooldown reuses the same floored time-out.
 */
#include "core/detection/stall_watchdog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "platform/text.h"

namespace flarepost {

namespace text = platform::text;
using platform::clock::secondsBetween;

namespace {

// The larger of the time-out and the floor; a time-out that is not a number counts as the floor.
double atLeastFloor(double timeoutSec) {
  // std::max(NaN, 30) would return NaN, because NaN < 30 is false, and quiet >= NaN is never true.
  // Otherwise, for example, 10 becomes 30.
  if (std::isnan(timeoutSec)) return StallWatchdog::minTimeoutSec;
  return std::max(timeoutSec, StallWatchdog::minTimeoutSec);
}

}  // namespace

bool StallWatchdog::effectiveEnabled(bool /*configured*/) { return isAvailable; }

bool StallWatchdog::isWorkingMode(std::string_view mode) {
  static constexpr std::array<std::string_view, 5> kWorking{"yellow", "busy", "thinking", "ai", "working"};
  // Matches after lowering, so "Busy" matches; there is no trim, so " busy" does not.
  return std::ranges::find(kWorking, text::lower(mode)) != kWorking.end();
}

bool StallWatchdog::isTerminalActivity(const std::optional<std::string>& activity) {
  // Only an exact "done" after lowering, with no trim, unlike isWaitingOnUser.
  return activity && text::lower(*activity) == "done";
}

bool StallWatchdog::isWaitingOnUser(const std::optional<std::string>& activity) {
  if (!activity) return false;
  const std::string trimmed = text::lower(text::trim(*activity));
  if (trimmed.empty()) return false;
  // "waiting for you", "waiting for confirmation" and "waiting for plan approval" all share this start.
  return text::startsWith(trimmed, "waiting for");
}

StallWatchdog::TimePoint StallWatchdog::progressAnchor(TimePoint lastActivity,
                                                       std::optional<TimePoint> inFlightToolSince) {
  // A tool start before the last activity is stale, so the later of the two anchors the quiet
  // time: activity at 100 s and a tool since 50 s anchor at 100 s.
  if (inFlightToolSince && *inFlightToolSince >= lastActivity) return *inFlightToolSince;
  return lastActivity;
}

bool StallWatchdog::shouldAlert(bool enabled, std::string_view mode, std::optional<TimePoint> lastActivity,
                                TimePoint now, double timeoutSec, bool alreadyFired,
                                const std::optional<std::string>& activity,
                                std::optional<TimePoint> inFlightToolSince) {
  if (!enabled || alreadyFired || !isWorkingMode(mode)) return false;
  if (isTerminalActivity(activity) || isWaitingOnUser(activity)) return false;
  // With no recorded activity the quiet time is unknown, so nothing alerts.
  if (!lastActivity) return false;
  double threshold = atLeastFloor(timeoutSec);
  double quiet = 0;
  if (!inFlightToolSince) {
    quiet = secondsBetween(*lastActivity, now);
  } else {
    quiet = secondsBetween(progressAnchor(*lastActivity, inFlightToolSince), now);
    // With a tool running, the bar is max(floored time-out, 900): a time-out of 180 waits 900 s,
    // and one of 1200 waits 1200 s.
    threshold = std::max(threshold, inFlightToolGraceSec);
  }
  return quiet >= threshold;
}

std::string StallWatchdog::formatElapsed(double seconds) {
  // Non-finite values count as 0 like negative ones; <= also turns -0 into 0.
  if (!std::isfinite(seconds) || seconds <= 0) seconds = 0;
  double count = 0;
  std::string_view unit;
  // Counts round to the nearest whole, with halves going away from zero: 89 s gives 1 分钟, 90 s
  // gives 2 分钟, and 3599 s gives 60 分钟 because the hour branch starts at 3600.
  if (seconds >= 3600) {
    count = std::round(seconds / 3600);
    unit = " 小时";
  } else if (seconds >= 60) {
    count = std::round(seconds / 60);
    unit = " 分钟";
  } else {
    count = std::round(seconds);
    unit = " 秒";
  }
  // Printed from the real value, so a count beyond 64 bits never goes through an integer.
  char digits[400];
  std::snprintf(digits, sizeof digits, "%.0f", count);
  return std::string(digits) + std::string(unit);
}

double StallWatchdog::uiPresentationCooldownSec(double timeoutSec) { return atLeastFloor(timeoutSec); }

bool StallWatchdog::shouldPresentStallUI(std::optional<TimePoint> lastPresentedAt, TimePoint now, double timeoutSec) {
  // The first presentation always shows; after that, at least the floored time-out must pass.
  if (!lastPresentedAt) return true;
  return secondsBetween(*lastPresentedAt, now) >= uiPresentationCooldownSec(timeoutSec);
}

}  // namespace flarepost
