#pragma once
// The hook bridge's safety net around agents' questions.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace flarepost::cli {

struct StopSafetyNet {

  // The tool a hook payload is about: "tool_name", "toolName" or "name", else the
  // "name" or "tool_name" of a "tool_call", "toolCall" or "tool" object; trimmed, never blank.
  static std::optional<std::string> resolvedToolName(const nlohmann::json& payload);
};

}  // namespace flarepost::cli
