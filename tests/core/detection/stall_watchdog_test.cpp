/*
 * Checks the stateless StallWatchdog helpers against fixed inputs: the mode and activity word
 * tests, the choice of progress anchor, the alert decision, the elapsed-time text and the cooldown
 * before the stall UI appears again. Every time value is an offset from one fixed instant, so each
 * elapsed time is an exact number of seconds.
 */
#include "core/detection/stall_watchdog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace stall_watchdog_test {

using namespace flarepost;
using namespace std::chrono_literals;
using SW = StallWatchdog;

namespace {
// Fixed reference instant. Cases subtract whole seconds from it, so "kNow - 180s" means exactly
// 180 s of quiet.
const SW::TimePoint kNow = SW::TimePoint{} + 1700000000s;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(StallWatchdog, SwitchedOffWhateverTheSetting) {
  // The watchdog reports itself unavailable, and effectiveEnabled returns false for either stored
  // setting.
  EXPECT_FALSE(SW::isAvailable);
  EXPECT_FALSE(SW::effectiveEnabled(true));
  EXPECT_FALSE(SW::effectiveEnabled(false));
}

TEST(StallWatchdog, ModeAndActivityWords) {
  // Matching ignores case but not spacing: " busy" fails only because of its leading space.
  for (const char* m : {"Yellow", "BUSY", "thinking", "ai", "working"}) EXPECT_TRUE(SW::isWorkingMode(m)) << m;
  for (const char* m : {"red", "green", "off", "", " busy"}) EXPECT_FALSE(SW::isWorkingMode(m)) << m;

  // "Done" matches, but the same word with a leading space does not, and a missing activity is
  // never terminal.
  EXPECT_TRUE(SW::isTerminalActivity("Done"));
  EXPECT_FALSE(SW::isTerminalActivity(" done"));
  EXPECT_FALSE(SW::isTerminalActivity(std::nullopt));

  // Surrounding whitespace, newlines included, is trimmed, case is ignored, and the text must
  // start with "waiting for" including the space.
  for (const char* a : {" Waiting for you ", "waiting for plan approval", "WAITING FOR CONFIRMATION",
                        "waiting for the build", "\nwaiting for"}) {
    EXPECT_TRUE(SW::isWaitingOnUser(a)) << a;
  }
  // A bare "waiting", text only of spaces, the phrase in mid-text and "waitingfor" without the
  // space all fail.
  for (const char* a : {"waiting", "", "   ", "still waiting for you", "waitingfor"}) {
    EXPECT_FALSE(SW::isWaitingOnUser(a)) << a;
  }
  EXPECT_FALSE(SW::isWaitingOnUser(std::nullopt));
}

TEST(StallWatchdog, ProgressAnchor) {
  // The later of the two instants wins, ties give that same instant, and a missing tool start
  // leaves the last activity as the anchor.
  EXPECT_EQ(SW::progressAnchor(kNow - 600s, kNow - 300s), kNow - 300s);
  EXPECT_EQ(SW::progressAnchor(kNow - 600s, kNow - 600s), kNow - 600s);
  EXPECT_EQ(SW::progressAnchor(kNow - 300s, kNow - 600s), kNow - 300s);
  EXPECT_EQ(SW::progressAnchor(kNow - 300s, std::nullopt), kNow - 300s);
}

TEST(StallWatchdog, ShouldAlertTable) {
  struct Case {
    const char* name;
    bool enabled;
    const char* mode;
    std::optional<SW::TimePoint> lastActivity;
    double timeoutSec;
    bool alreadyFired;
    std::optional<std::string> activity;
    // When a tool is running, the anchor is the later of lastActivity and toolSince, and the
    // threshold is at least 900 s. Traced: quiet 1000 s with a tool started 900 s ago gives an
    // anchor 900 s back, which reaches 900 and alerts. A timeout of 1200 raises the threshold
    // above 900, so 1000 s does not alert.
    std::optional<SW::TimePoint> toolSince;
    bool expected;
  };
  // Without a tool, an alert needs the switch on, a working mode, no earlier alert, no "Done" or
  // waiting activity, and a last activity at least the timeout ago, where 179 of 180 s is not
  // enough. A timeout below 30 s or NaN counts as 30 s, an infinite one is never reached, and a
  // last activity in the future never counts as quiet.
  const std::vector<Case> cases{
      {"quiet past the time-out", true, "busy", kNow - 180s, 180, false, std::nullopt, std::nullopt, true},
      {"just short of it", true, "busy", kNow - 179s, 180, false, std::nullopt, std::nullopt, false},
      {"disabled", false, "busy", kNow - 3600s, 180, false, std::nullopt, std::nullopt, false},
      {"already fired", true, "busy", kNow - 3600s, 180, true, std::nullopt, std::nullopt, false},
      {"not a working mode", true, "red", kNow - 3600s, 180, false, std::nullopt, std::nullopt, false},
      {"done for hours", true, "yellow", kNow - 36000s, 180, false, "Done", std::nullopt, false},
      {"waiting on the user", true, "yellow", kNow - 3600s, 180, false, "waiting for you", std::nullopt, false},
      {"no last activity", true, "busy", std::nullopt, 180, false, std::nullopt, std::nullopt, false},
      {"floor of 30: 29 s", true, "busy", kNow - 29s, 10, false, std::nullopt, std::nullopt, false},
      {"floor of 30: 30 s", true, "busy", kNow - 30s, 10, false, std::nullopt, std::nullopt, true},
      {"NaN time-out counts as 30", true, "busy", kNow - 30s, kNaN, false, std::nullopt, std::nullopt, true},
      {"infinite time-out never elapses", true, "busy", kNow - 36000s, kInf, false, std::nullopt, std::nullopt,
       false},
      {"tool in flight counts from its start", true, "busy", kNow - 600s, 180, false, std::nullopt, kNow - 300s,
       false},
      {"tool in flight past 900 s", true, "busy", kNow - 1000s, 180, false, std::nullopt, kNow - 900s, true},
      {"old tool does not move the anchor back, grace still 900", true, "busy", kNow - 600s, 180, false,
       std::nullopt, kNow - 2000s, false},
      {"old tool, last activity past 900", true, "busy", kNow - 900s, 180, false, std::nullopt, kNow - 2000s,
       true},
      {"longer time-out beats the grace", true, "busy", kNow - 1000s, 1200, false, std::nullopt, kNow - 1000s,
       false},
      {"future activity is not quiet", true, "busy", kNow + 60s, 180, false, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SW::shouldAlert(c.enabled, c.mode, c.lastActivity, kNow, c.timeoutSec, c.alreadyFired, c.activity,
                              c.toolSince),
              c.expected)
        << c.name;
  }
}

TEST(StallWatchdog, FormatElapsed) {
  struct Case {
    double seconds;
    const char* expected;
  };
  // Below 60 s the value is rounded to whole seconds, so 59.5 gives "60 秒" and not minutes. Below
  // 3600 s it is rounded to minutes: 90 s is 1.5 and becomes 2, and 3599 s becomes 60. From 3600 s
  // on it is rounded to hours: 5400 is 1.5 and becomes 2, while 5399 becomes 1. Negative and
  // non-finite input gives "0 秒". 1e20 s is 27777777777777777.7… hours, which prints as
  // 27777777777777776, the nearest double.
  const Case cases[] = {
      {45, "45 秒"},        {59.5, "60 秒"},      {59.4, "59 秒"},      {0, "0 秒"},
      {-5, "0 秒"},         {-0.0, "0 秒"},       {0.4, "0 秒"},        {60, "1 分钟"},
      {90, "2 分钟"},       {3599, "60 分钟"},    {3600, "1 小时"},     {5400, "2 小时"},
      {5399, "1 小时"},     {kNaN, "0 秒"},       {kInf, "0 秒"},       {-kInf, "0 秒"},
      {1e20, "27777777777777776 小时"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SW::formatElapsed(c.seconds), c.expected) << c.seconds;
  }
  // Far beyond 64 bits: still a plain decimal number, no integer conversion.
  const auto huge = SW::formatElapsed(std::numeric_limits<double>::max());
  EXPECT_TRUE(huge.ends_with(" 小时"));
  EXPECT_GT(huge.size(), 300u);
}

TEST(StallWatchdog, PresentationCooldown) {
  // The cooldown is the timeout with a floor of 30 s, and NaN or negative infinity also gives 30.
  EXPECT_EQ(SW::uiPresentationCooldownSec(0), 30);
  EXPECT_EQ(SW::uiPresentationCooldownSec(180), 180);
  EXPECT_EQ(SW::uiPresentationCooldownSec(kNaN), 30);
  EXPECT_EQ(SW::uiPresentationCooldownSec(-kInf), 30);

  // With no earlier presentation the UI always shows. Otherwise it shows once the elapsed time
  // reaches the cooldown: 29 s fails and 30 s passes for timeout 0, and 179 s fails and 180 s
  // passes for timeout 180.
  EXPECT_TRUE(SW::shouldPresentStallUI(std::nullopt, kNow, 180));
  EXPECT_FALSE(SW::shouldPresentStallUI(kNow - 29s, kNow, 0));
  EXPECT_TRUE(SW::shouldPresentStallUI(kNow - 30s, kNow, 0));
  EXPECT_FALSE(SW::shouldPresentStallUI(kNow - 179s, kNow, 180));
  EXPECT_TRUE(SW::shouldPresentStallUI(kNow - 180s, kNow, 180));
  EXPECT_TRUE(SW::shouldPresentStallUI(kNow - 30s, kNow, kNaN));
}

}  // namespace stall_watchdog_test
