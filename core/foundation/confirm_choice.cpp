/*
 * Recognises option labels that ask for a typed answer and picks the text that answers.
 * resolvedChoice calls isCustomOptionLabel, and it uses the trimmed typed text only when the
 * chosen option is one of those labels.
 */
#include "core/foundation/confirm_choice.h"

#include <array>

#include "platform/text.h"

namespace flarepost {

namespace text = platform::text;

bool ConfirmChoice::isCustomOptionLabel(std::string_view label) {
  static constexpr std::array<std::string_view, 8> kLabels = {
      "other", "other...", "other\u2026", "custom", "其他", "其它", "自定义", "输入回答"};
  const std::string s = text::lower(text::trim(label));
  if (s.empty()) return false;
  for (auto l : kLabels) {
    if (s == l) return true;
  }
  return s.starts_with("tell claude");
}

std::string ConfirmChoice::resolvedChoice(std::string_view option, const std::optional<std::string>& customText) {
  if (customText && isCustomOptionLabel(option)) {
    std::string typed = text::trim(*customText);
    // Typed text made only of whitespace falls back to the option label itself.
    if (!typed.empty()) return typed;
  }
  return std::string(option);
}

}  // namespace flarepost
