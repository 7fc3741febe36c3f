#include "platform/hook_groups.h"

#include "platform/json_full.h"

namespace platform::agent_settings {

std::size_t takeHooks(json::Json& group, const std::function<bool(const json::Json&)>& ours,
                      std::optional<json::Json>& replacement) {
  if (!group.is_object()) return 0;
  auto inner = group.find("hooks");
  if (inner == group.end() || !inner->is_array()) return 0;
  json::Json kept = json::Json::array();
  std::size_t taken = 0;
  for (auto& hook : *inner) {
    if (!ours(hook)) {
      kept.push_back(std::move(hook));
      continue;
    }
    ++taken;
    if (replacement) {
      kept.push_back(std::move(*replacement));
      replacement.reset();
    }
  }
  *inner = std::move(kept);
  return taken;
}

}  // namespace platform::agent_settings
