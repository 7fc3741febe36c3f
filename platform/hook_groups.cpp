/*
 * Rebuilds the group's "hooks" list from the hooks `ours` rejects, in order, with the replacement
 * at the first taken hook's position: [A(ours), B, C(ours)] with R gives [R, B], count 2, not
 * emptied.
 */
#include "platform/hook_groups.h"

#include "platform/json_full.h"

namespace platform::agent_settings {

TakenHooks takeHooks(json::Json& group, const std::function<bool(const json::Json&)>& ours,
                     std::optional<json::Json>* replacement) {
  if (!group.is_object()) return {};
  auto inner = group.find("hooks");
  if (inner == group.end() || !inner->is_array()) return {};
  json::Json kept = json::Json::array();
  TakenHooks taken;
  for (auto& hook : *inner) {
    if (!ours(hook)) {
      kept.push_back(std::move(hook));
      continue;
    }
    ++taken.count;
    if (replacement && *replacement) {
      kept.push_back(std::move(**replacement));
      replacement->reset();
    }
  }
  taken.emptied = taken.count > 0 && kept.empty();
  *inner = std::move(kept);
  return taken;
}

}  // namespace platform::agent_settings
