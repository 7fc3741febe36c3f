#pragma once
// When an agent that shows a working lamp but has done nothing for long counts
// as stalled, and how that quiet time is worded. The alert itself is switched
// off in this system; the rules still compute.
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace flarepost {

struct StallWatchdog {
  using TimePoint = platform::clock::TimePoint;

  static constexpr bool isAvailable = false;
  static constexpr double defaultTimeoutSec = 180;
  static constexpr double minTimeoutSec = 30;          // floor of every quiet time and presentation interval
  static constexpr double inFlightToolGraceSec = 900;  // least quiet time while a tool call runs

  // The user's switch has no effect while the alert is unavailable.
  static bool effectiveEnabled(bool configured);
  static bool isWorkingMode(std::string_view mode);
  // "done" in any letter case.
  static bool isTerminalActivity(const std::optional<std::string>& activity);
  // The trimmed activity begins with "waiting for" (any letter case).
  static bool isWaitingOnUser(const std::optional<std::string>& activity);
  static bool shouldAlert(bool enabled, std::string_view mode, std::optional<TimePoint> lastActivity, TimePoint now,
                          double timeoutSec, bool alreadyFired, const std::optional<std::string>& activity,
                          std::optional<TimePoint> inFlightToolSince);
  // The tool's start when it is not earlier than the last activity.
  static TimePoint progressAnchor(TimePoint lastActivity, std::optional<TimePoint> inFlightToolSince);
  // "45 秒", "2 分钟", "2 小时"; negative and non-finite values count as 0.
  static std::string formatElapsed(double seconds);
  static double uiPresentationCooldownSec(double timeoutSec);
  static bool shouldPresentStallUI(std::optional<TimePoint> lastPresentedAt, TimePoint now, double timeoutSec);
};

}  // namespace flarepost
