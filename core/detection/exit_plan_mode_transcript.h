#pragma once
// Claude Code's newest plan-exit tool call without a tool result after it, read
// from the transcript's tail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flarepost {

struct ExitPlanModeTranscript {
  struct Pending {
    std::string toolUseId;
    std::string title;    // "planTitle", else the plan's first heading, else "Plan"
    std::string content;  // the plan text, trimmed; empty when there is none
    std::optional<std::string> toolInputJSON;  // the call's input as compact JSON; absent when empty
    bool operator==(const Pending&) const = default;
  };

  static std::optional<Pending> pending(const std::optional<std::string>& path, std::int64_t maxTailLines);
  static std::optional<Pending> pending(const std::vector<std::string>& lines);
  // False without a path or when the tail cannot be read.
  static bool injectionStillWarranted(const std::optional<std::string>& path);
};

}  // namespace flarepost
