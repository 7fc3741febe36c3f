#pragma once
// Signals read from a whole Codex rollout: the last collaboration mode, whether
// the newest turn marker is a task-complete one, and whether the file looks like
// a Codex rollout at all.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

struct CodexTurnSignals {
  enum class Mode { defaultMode, plan };
  static std::optional<Mode> modeFromRawValue(std::string_view value);  // exact "default" / "plan"
  static std::string_view rawValue(Mode mode);

  struct Snapshot {
    std::optional<Mode> mode;
    bool endedWithTaskComplete = false;
    bool looksLikeCodexRollout = false;
    bool operator==(const Snapshot&) const = default;
  };

  // nullopt without a path, or when the file cannot be opened or read; a line that is not
  // UTF-8 is passed over.
  static std::optional<Snapshot> inspect(const std::optional<std::string>& path);
  static Snapshot inspect(const std::vector<std::string>& lines);
  // Never for a transcript that shows a Codex sign.
  static bool allowsProseMultiChoiceConfirm(const std::optional<std::string>& path);
};

}  // namespace flarepost
