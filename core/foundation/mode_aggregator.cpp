/*
 * Ranks lamp mode words by severity and folds the open confirmations and the agents' recent
 * reports into the single lamp output. compute checks its cases in a fixed order, and the first
 * that applies wins. Permission confirmations make red. Question confirmations make yellow. The
 * most severe and newest fresh busy or blocking agent makes yellow with its activity. Any other
 * fresh report makes green "done", and with nothing fresh the lamp is off.
 */
#include "core/foundation/mode_aggregator.h"

#include <limits>

#include "platform/text.h"

namespace flarepost {

namespace text = platform::text;

int ModeAggregator::severity(std::string_view mode) {
  const std::string word = text::lower(mode);
  if (word == "red" || word == "alarm") return 3;
  if (word == "yellow" || word == "busy" || word == "thinking") return 2;
  if (word == "green" || word == "success" || word == "error") return 1;
  return 0;
}

bool ModeAggregator::isBlocking(std::string_view mode) { return severity(mode) == 3; }

bool ModeAggregator::isBusy(std::string_view mode) { return severity(mode) == 2; }

ModeAggregator::Output ModeAggregator::compute(const std::vector<AgentSnapshot>& agents,
                                               std::int64_t pendingConfirmCount,
                                               std::int64_t pendingQuestionConfirmCount, TimePoint now) {
  std::int64_t permissions = 0;
  // Questions are counted inside pendingConfirmCount, so the difference is the permission
  // confirmations: 3 pending with 1 question gives 2, shown as "waiting for confirmation (2)". On
  // overflow the result saturates: a negative question count pushes it up to the maximum, anything
  // else down to the minimum.
  if (__builtin_sub_overflow(pendingConfirmCount, pendingQuestionConfirmCount, &permissions)) {
    permissions = pendingQuestionConfirmCount < 0 ? std::numeric_limits<std::int64_t>::max()
                                                  : std::numeric_limits<std::int64_t>::min();
  }
  if (permissions >= 1) {
    if (permissions == 1) return {"red", "waiting for confirmation"};
    return {"red", "waiting for confirmation (" + std::to_string(permissions) + ")"};
  }
  if (pendingQuestionConfirmCount >= 1) {
    if (pendingQuestionConfirmCount == 1) return {"yellow", "waiting for you"};
    return {"yellow", "waiting for you (" + std::to_string(pendingQuestionConfirmCount) + ")"};
  }

  bool anyFresh = false;
  const AgentSnapshot* top = nullptr;
  int topSeverity = 0;
  std::size_t busyCount = 0;
  // Only reports younger than staleSec take part; a severity below 2 marks the window as fresh
  // without making it a candidate.
  for (const auto& agent : agents) {
    // A report dated after now counts as fresh.
    if (platform::clock::secondsBetween(agent.lastTickAt, now) >= staleSec) continue;
    anyFresh = true;
    const int s = severity(agent.lampMode);
    if (s < 2) continue;
    ++busyCount;
    // Higher severity wins, and a tie goes to the later report; a blocking agent still yields
    // "yellow" here, since red is kept for permission confirmations.
    if (!top || s > topSeverity || (s == topSeverity && agent.lastTickAt > top->lastTickAt)) {
      top = &agent;
      topSeverity = s;
    }
  }

  if (top) {
    std::string activity = top->activity ? text::trim(*top->activity) : std::string();
    if (activity.empty()) activity = "working";
    // busyCount includes both busy and blocking windows, e.g. two of them turn "editing" into
    // "editing (2 windows)".
    if (busyCount >= 2) activity += " (" + std::to_string(busyCount) + " windows)";
    return {"yellow", std::move(activity)};
  }
  if (anyFresh) return {"green", "done"};
  return {"off", std::nullopt};
}

}  // namespace flarepost
