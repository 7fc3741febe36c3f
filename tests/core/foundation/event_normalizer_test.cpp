#include "core/foundation/event_normalizer.h"

#include <gtest/gtest.h>

namespace event_normalizer_test {

using flarepost::EventNormalizer;

struct Case {
  const char* raw;
  std::optional<std::string> tool;
  const char* canonical;
  const char* lamp;
  std::optional<std::string> activity;
};

TEST(EventNormalizer, RawNamesToCanonicalLampAndActivity) {
  const std::vector<Case> cases = {
      // Cursor's names
      {"beforeSubmitPrompt", {}, "UserPromptSubmit", "yellow", "thinking"},
      {"beforeShellExecution", "Shell", "PreToolUse", "yellow", "running tool: Shell"},
      {"beforeReadFile", "Read", "PreToolUse", "yellow", "running tool: Read"},
      {"beforeReadFile", {}, "PreToolUse", "yellow", "running tool"},
      {"beforeReadFile", "", "PreToolUse", "yellow", "running tool"},
      {"beforeMCPExecution", " x ", "PreToolUse", "yellow", "running tool:  x "},
      {"afterShellExecution", {}, "PostToolUse", "yellow", "tool finished"},
      {"afterFileEdit", {}, "PostToolUse", "yellow", "tool finished"},
      {"afterMCPExecution", {}, "PostToolUse", "yellow", "tool finished"},
      {"afterAgentThought", {}, "Notification", "yellow", "asking question"},
      {"afterAgentResponse", {}, "AfterAgentResponse", "green", "done"},
      {"stop", {}, "Stop", "green", "done"},
      {"preToolUse", "Bash", "PreToolUse", "yellow", "running tool: Bash"},
      {"pre_tool_use", {}, "PreToolUse", "yellow", "running tool"},
      // canonical names stay
      {"AfterAgentResponse", {}, "AfterAgentResponse", "green", "done"},
      {"Stop", {}, "Stop", "green", "done"},
      {"StopFailure", {}, "StopFailure", "green", "done"},
      {"SessionEnd", {}, "SessionEnd", "green", "done"},
      {"SessionStart", {}, "SessionStart", "yellow", "starting"},
      {"PermissionRequest", "Bash", "PermissionRequest", "red", "waiting for confirmation"},
      {"Notification", {}, "Notification", "yellow", "asking question"},
      {"PostToolUseFailure", {}, "PostToolUseFailure", "yellow", "tool finished"},
      {"SubagentStart", {}, "SubagentStart", "yellow", "subagent working"},
      {"SubagentStop", {}, "SubagentStop", "yellow", "subagent finished"},
      {"PreCompact", {}, "PreCompact", "yellow", "compacting"},
      {"PostCompact", {}, "PostCompact", "yellow", "compacting"},
      {"UserPromptSubmit", {}, "UserPromptSubmit", "yellow", "thinking"},
      // exact comparison: no case folding, no trimming
      {"STOP", {}, "STOP", "yellow", std::nullopt},
      {" stop", {}, " stop", "yellow", std::nullopt},
      {"permissionRequest", {}, "permissionRequest", "yellow", std::nullopt},
      {"customEvent", "X", "customEvent", "yellow", std::nullopt},
      {"", {}, "", "yellow", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const std::string canonical = EventNormalizer::normalize(c.raw);
    EXPECT_EQ(canonical, c.canonical);
    EXPECT_EQ(EventNormalizer::lampMode(canonical, c.raw), c.lamp);
    EXPECT_EQ(EventNormalizer::activity(canonical, c.raw, c.tool), c.activity);
  }
}

TEST(EventNormalizer, TheRawNameIsNotConsulted) {
  EXPECT_EQ(EventNormalizer::lampMode("Stop", "PermissionRequest"), "green");
  EXPECT_EQ(EventNormalizer::activity("Stop", "beforeReadFile", "Read"), "done");
}

}  // namespace event_normalizer_test
