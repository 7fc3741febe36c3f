#pragma once
// Cursor's newest built-in ask-question call in the transcript's tail, open while
// no real user reply and no further assistant output follows it (Cursor does not
// reliably write tool results for it).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flarepost {

struct CursorAskQuestionTranscript {
  struct Pending {
    // The call's id, or "askq-" and a hash of the call's own line when it has none.
    std::string toolUseId;
    std::string prompt;
    std::vector<std::string> options;  // 2 to 8 labels
    bool operator==(const Pending&) const = default;
  };

  static std::optional<Pending> pending(const std::optional<std::string>& path, std::int64_t maxTailLines);
  static std::optional<Pending> pending(const std::vector<std::string>& lines);
  // True without a path; false when the tail cannot be read.
  static bool injectionStillWarranted(const std::optional<std::string>& path);
};

}  // namespace flarepost
