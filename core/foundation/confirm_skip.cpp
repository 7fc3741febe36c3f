/*
 * Tells whether a stored choice is the skip answer by matching the token, the inject text or its
 * marker prefix.
 */
#include "core/foundation/confirm_skip.h"

#include "platform/text.h"

namespace flarepost {

bool ConfirmSkip::isSkipChoice(const std::optional<std::string>& choice) {
  if (!choice) return false;
  const std::string s = platform::text::trim(*choice);
  if (s.empty()) return false;
  return s == choiceToken || s == injectText || s.starts_with("【SKIP】");
}

}  // namespace flarepost
