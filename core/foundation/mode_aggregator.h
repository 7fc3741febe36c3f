#pragma once
// Folds several agents' lamp reports and the open confirmations into the one
// lamp mode and activity text that the phone and the menu bar show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace flarepost {

struct ModeAggregator {
  using TimePoint = platform::clock::TimePoint;

  struct AgentSnapshot {
    std::string lampMode{};  // as reported
    TimePoint lastTickAt{};
    std::optional<std::string> activity{};

    bool operator==(const AgentSnapshot&) const = default;
  };

  struct Output {
    std::string mode{};  // "red", "yellow", "green" or "off"
    std::optional<std::string> activity{};

    bool operator==(const Output&) const = default;
  };

  static constexpr double staleSec = 300;  // an older report no longer counts
  static constexpr std::string_view globalConversationId = "__global__";

  // 3 blocking ("red", "alarm"), 2 busy ("yellow", "busy", "thinking"),
  // 1 done ("green", "success", "error"), 0 anything else; case ignored.
  static int severity(std::string_view mode);
  static bool isBlocking(std::string_view mode);
  static bool isBusy(std::string_view mode);

  // pendingConfirmCount counts all open confirmations, questions included.
  static Output compute(const std::vector<AgentSnapshot>& agents, std::int64_t pendingConfirmCount,
                        std::int64_t pendingQuestionConfirmCount, TimePoint now);
};

}  // namespace flarepost
