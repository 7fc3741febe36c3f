#pragma once
// Which option of a confirmation asks for a typed answer, and which text
// answers when such an option was chosen with typed text.
#include <optional>
#include <string>
#include <string_view>

namespace flarepost {

struct ConfirmChoice {
  // "Other", "Custom", "其他", "输入回答", "Tell Claude ..." and the like, in any letter case.
  static bool isCustomOptionLabel(std::string_view label);
  // The trimmed typed text for a custom-answer option, else the option exactly as given.
  static std::string resolvedChoice(std::string_view option, const std::optional<std::string>& customText);
};

}  // namespace flarepost
