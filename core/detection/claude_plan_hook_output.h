#pragma once
// The answers offered for a Claude Code plan, and how a chosen answer reaches
// Claude Code: as a "PermissionRequest" hook response or as a terminal menu key.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace flarepost {

struct ClaudePlanHookOutput {
  enum class Mode { manual, acceptEdits, bypassPermissions, feedback };
  static std::optional<Mode> modeFromRawValue(std::string_view value);
  static std::string_view rawValue(Mode mode);

  static constexpr std::string_view bypassLabel = "Yes, and bypass permissions";
  static constexpr std::string_view acceptEditsLabel = "Yes, manually approve edits";
  static constexpr std::string_view feedbackLabel = "Tell Claude what to change";
  static constexpr std::array<std::string_view, 3> confirmOptions{bypassLabel, acceptEditsLabel, feedbackLabel};

  static Mode mode(std::string_view choice);
  static std::string tuiInjectText(Mode mode);
  // Compact JSON; "{}" (no decision) if it cannot be written.
  static std::string responseJSON(Mode mode, const std::optional<std::string>& toolInputJSON,
                                  const std::optional<std::string>& feedbackMessage);
};

}  // namespace flarepost
