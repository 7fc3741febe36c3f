#pragma once
// Matcher groups of Claude Code's and Codex's hooks files ({"matcher": ..., "hooks": [...]}):
// users add hooks of their own to an installer's group, so harrow's installer and the hub
// both take out or replace only their own hooks in it, in the same way.
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/json.h"

namespace platform::agent_settings {

// Takes the hooks that `ours` accepts out of `group`'s "hooks" list; the others keep their
// order. `replacement`, when set, takes the first such hook's place and is used up. Returns
// how many went; 0 for a value that is no object with a "hooks" list.
std::size_t takeHooks(json::Json& group, const std::function<bool(const json::Json&)>& ours,
                      std::optional<json::Json>& replacement);

}  // namespace platform::agent_settings
