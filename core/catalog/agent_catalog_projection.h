#pragma once
// The phone's session catalog: one record per past session of the history catalog,
// annotated with the state of its live counterpart. Pure functions of their arguments.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/catalog/agent_session.h"
#include "core/phonelink/wire_records.h"

namespace flarepost {

struct AgentCatalogProjection {
  // One entry per catalog key ("<provider>:<session id>"), the newest history session
  // winning; needing attention first, then newest first. `jumpKeys` is not consulted.
  // An entry whose lastActiveAt does not fit whole seconds is left out, and a startedAt
  // that does not is left absent.
  static std::vector<WireAgentSession> make(const std::vector<AgentSession>& history,
                                            const std::vector<WireSession>& live,
                                            const std::unordered_set<std::string>& replyKeys,
                                            const std::unordered_set<std::string>& jumpKeys);
  // "cursor", "claude", "codex" or "sorrel" for the agent type texts that name them (any case).
  static std::optional<std::string> canonicalProvider(const std::optional<std::string>& agentType);
  // A live session in "processing", "yellow", "compacting" or "waiting_approval" (any case).
  static bool canInterrupt(std::string_view phase, bool live);
};

}  // namespace flarepost
