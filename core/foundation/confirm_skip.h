#pragma once
// The skip answer, by which the user declines to answer a question.
#include <optional>
#include <string>
#include <string_view>

namespace flarepost {

struct ConfirmSkip {
  // The choice value of a skipped question.
  static constexpr std::string_view choiceToken = "SKIP";
  // Sent into the agent in place of an answer.
  static constexpr std::string_view injectText = "【SKIP】用户拒绝回答此题，暂不处理。";

  // "SKIP" (exactly that case), injectText, or anything that begins with "【SKIP】", after trimming.
  static bool isSkipChoice(const std::optional<std::string>& choice);
};

}  // namespace flarepost
