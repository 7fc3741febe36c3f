#pragma once
// Matcher groups of Claude Code's and Codex's hooks files ({"matcher": ..., "hooks": [...]}):
// users add hooks of their own to an installer's group, so harrow's installer and the hub
// both take out or replace only their own hooks in it, in the same way.
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/json.h"

namespace platform::agent_settings {

struct TakenHooks {
  std::size_t count = 0;  // how many hooks went
  bool emptied = false;   // the group lost hooks and holds none now: it goes
};

// Takes the hooks that `ours` accepts out of `group`'s "hooks" list; the others keep their
// order. `*replacement`, when set, takes the first such hook's place and is used up.
// Nothing is taken from a value that is no object with a "hooks" list.
TakenHooks takeHooks(json::Json& group, const std::function<bool(const json::Json&)>& ours,
                     std::optional<json::Json>* replacement = nullptr);

}  // namespace platform::agent_settings
