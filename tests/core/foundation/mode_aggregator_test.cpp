/*
 * Pins the rules of ModeAggregator with fixed tables. It checks how a status word maps to a
 * severity, and how compute folds agent snapshots and the confirmation and question counts into
 * one mode and label at a given moment. Every snapshot is dated against one instant, so the ages
 * in the tables are exact and the freshness edges can be hit to the millisecond.
 */
#include "core/foundation/mode_aggregator.h"

#include <gtest/gtest.h>

#include <limits>

namespace mode_aggregator_test {

using namespace flarepost;
using namespace std::chrono_literals;
using Agent = ModeAggregator::AgentSnapshot;
using Output = ModeAggregator::Output;

namespace {
// One instant is passed both to the snapshots and to compute, so a snapshot's age is exactly the
// value given to agent().
const ModeAggregator::TimePoint kNow = ModeAggregator::TimePoint{} + 1700000000s;

// A negative age dates the report after kNow, which the future-report case needs.
Agent agent(std::string mode, std::chrono::milliseconds age, std::optional<std::string> activity = std::nullopt) {
  return Agent{std::move(mode), kNow - age, std::move(activity)};
}
}  // namespace

TEST(ModeAggregator, SeverityIgnoresLetterCase) {
  struct Case {
    const char* word;
    int severity;
  };
  // Matching ignores letter case but not surrounding spaces: " red" gets 0. So does every word
  // outside the three groups, including the empty one.
  const Case cases[] = {{"red", 3},   {"ALARM", 3},   {"yellow", 2},  {"Busy", 2},  {"thinking", 2},
                        {"green", 1}, {"Success", 1}, {"error", 1},   {"off", 0},   {"", 0},
                        {"ai", 0},    {"working", 0}, {" red", 0},    {"done", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ModeAggregator::severity(c.word), c.severity) << c.word;
    EXPECT_EQ(ModeAggregator::isBlocking(c.word), c.severity == 3) << c.word;
    EXPECT_EQ(ModeAggregator::isBusy(c.word), c.severity == 2) << c.word;
  }
  EXPECT_EQ(ModeAggregator::globalConversationId, "__global__");
}

TEST(ModeAggregator, ComputeTable) {
  struct Case {
    const char* name;
    std::vector<Agent> agents;
    std::int64_t confirms;
    std::int64_t questions;
    Output expected;
  };
  // A snapshot is fresh while its age is under 300 s, and negative ages count as fresh. Any fresh
  // agent yields green "done", even one reporting "off". Permissions are confirms minus questions:
  // a positive difference gives red, otherwise questions give yellow, and counts override agents.
  // Agents of severity 2 or 3 count as windows, and "(N windows)" appears only for more than one.
  // The activity comes from the highest severity, then the newest, then the earlier in the list;
  // it is trimmed, and blank becomes "working".
  const std::vector<Case> cases{
      {"nothing", {}, 0, 0, {"off", std::nullopt}},
      {"green 299 s ago", {agent("green", 299s)}, 0, 0, {"green", "done"}},
      {"green 300 s ago is stale", {agent("green", 300s)}, 0, 0, {"off", std::nullopt}},
      {"just under 300 s", {agent("off", 299999ms)}, 0, 0, {"green", "done"}},
      {"report from the future is fresh", {agent("busy", -60s)}, 0, 0, {"yellow", "working"}},
      {"stale busy agent does not count", {agent("busy", 301s), agent("green", 1s)}, 0, 0, {"green", "done"}},
      {"one permission", {}, 1, 0, {"red", "waiting for confirmation"}},
      {"one of two is a question", {agent("busy", 1s)}, 2, 1, {"red", "waiting for confirmation"}},
      {"three permissions", {}, 3, 0, {"red", "waiting for confirmation (3)"}},
      {"one question", {}, 1, 1, {"yellow", "waiting for you"}},
      {"two questions", {agent("alarm", 1s)}, 2, 2, {"yellow", "waiting for you (2)"}},
      {"negative difference falls to questions", {}, 1, 3, {"yellow", "waiting for you (3)"}},
      {"negative counts show nothing", {}, -4, -2, {"off", std::nullopt}},
      {"latest busy activity wins",
       {agent("busy", 20s, "Editing files"), agent("thinking", 10s, "Reading")},
       0,
       0,
       {"yellow", "Reading (2 windows)"}},
      {"alarm beats busy",
       {agent("alarm", 20s, "Editing files"), agent("thinking", 10s, "Reading")},
       0,
       0,
       {"yellow", "Editing files (2 windows)"}},
      {"full tie keeps the earlier", {agent("busy", 5s, "first"), agent("Busy", 5s, "second")}, 0, 0,
       {"yellow", "first (2 windows)"}},
      {"activity trimmed", {agent("busy", 1s, "\n  Running tests \t")}, 0, 0, {"yellow", "Running tests"}},
      {"blank activity", {agent("busy", 1s, "   ")}, 0, 0, {"yellow", "working"}},
      {"three windows without activity",
       {agent("busy", 1s), agent("YELLOW", 2s), agent("red", 3s), agent("green", 1s)},
       0,
       0,
       {"yellow", "working (3 windows)"}},
      {"error counts as done", {agent("error", 1s)}, 0, 0, {"green", "done"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModeAggregator::compute(c.agents, c.confirms, c.questions, kNow), c.expected) << c.name;
  }
}

TEST(ModeAggregator, ExtremeCountsDoNotOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Here confirms minus questions cannot be held in int64. With kMax confirms and kMin questions
  // the label still shows kMax permissions. With the roles swapped the difference is negative, so
  // the label falls back to the kMax questions.
  EXPECT_EQ(ModeAggregator::compute({}, kMax, kMin, kNow),
            (Output{"red", "waiting for confirmation (" + std::to_string(kMax) + ")"}));
  EXPECT_EQ(ModeAggregator::compute({}, kMin, kMax, kNow),
            (Output{"yellow", "waiting for you (" + std::to_string(kMax) + ")"}));
}

}  // namespace mode_aggregator_test
