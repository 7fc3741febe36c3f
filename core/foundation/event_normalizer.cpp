/*
 * Maps raw hook event names from the different agents onto one canonical set through a fixed alias
 * table. The lamp colour and the activity text are then derived from the canonical name alone;
 * their raw-name parameters go unused.
 */
#include "core/foundation/event_normalizer.h"

#include <array>
#include <utility>

namespace flarepost {

namespace {

// Several raw names share one canonical name: beforeShellExecution, beforeReadFile and
// beforeMCPExecution all become PreToolUse. Names absent here, canonical ones included, pass
// through normalize unchanged.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kAliases{{
    {"beforeSubmitPrompt", "UserPromptSubmit"},
    {"preToolUse", "PreToolUse"},
    {"pre_tool_use", "PreToolUse"},
    {"beforeShellExecution", "PreToolUse"},
    {"afterShellExecution", "PostToolUse"},
    {"beforeReadFile", "PreToolUse"},
    {"afterFileEdit", "PostToolUse"},
    {"beforeMCPExecution", "PreToolUse"},
    {"afterMCPExecution", "PostToolUse"},
    {"afterAgentThought", "Notification"},
    {"afterAgentResponse", "AfterAgentResponse"},
    {"stop", "Stop"},
}};

// Events that end a turn: they make the lamp green and read as "done".
bool turnOver(std::string_view c) {
  return c == "AfterAgentResponse" || c == "Stop" || c == "StopFailure" || c == "SessionEnd";
}

}  // namespace

std::string EventNormalizer::normalize(std::string_view raw) {
  for (const auto& [alias, canonical] : kAliases) {
    if (raw == alias) return std::string(canonical);
  }
  return std::string(raw);
}

std::string EventNormalizer::lampMode(std::string_view canonical, std::string_view) {
  if (turnOver(canonical)) return "green";
  if (canonical == "PermissionRequest") return "red";
  return "yellow";
}

std::optional<std::string> EventNormalizer::activity(std::string_view c, std::string_view,
                                                     const std::optional<std::string>& toolName) {
  if (c == "UserPromptSubmit") return "thinking";
  if (c == "PreToolUse") {
    // An empty tool name gives the plain text, as does a missing one; the name "Bash" gives
    // "running tool: Bash".
    if (toolName && !toolName->empty()) return "running tool: " + *toolName;
    return "running tool";
  }
  if (c == "PostToolUse" || c == "PostToolUseFailure") return "tool finished";
  if (c == "PermissionRequest") return "waiting for confirmation";
  if (c == "Notification") return "asking question";
  if (c == "SubagentStart") return "subagent working";
  if (c == "SubagentStop") return "subagent finished";
  if (c == "SessionStart") return "starting";
  if (turnOver(c)) return "done";
  if (c == "PreCompact" || c == "PostCompact") return "compacting";
  return std::nullopt;
}

}  // namespace flarepost
