#pragma once
// Claude Code's newest unanswered structured question (ask-user-question tool
// call without a tool result after it), read from the transcript's tail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flarepost {

struct AskUserQuestionTranscript {
  struct Question {
    std::optional<std::string> header;
    std::string text;
    // Option texts to show, always ending with the custom-answer option "输入回答".
    std::vector<std::string> options;
    bool multiSelect = false;
    bool operator==(const Question&) const = default;
  };

  struct Pending {
    std::string toolUseId;
    std::vector<Question> questions;
    bool operator==(const Pending&) const = default;
  };

  static std::optional<Pending> pending(const std::optional<std::string>& path, std::int64_t maxTailLines);
  static std::optional<Pending> pending(const std::vector<std::string>& lines);
  // True without a path; false when the tail cannot be read.
  static bool injectionStillWarranted(const std::optional<std::string>& path);
};

}  // namespace flarepost
