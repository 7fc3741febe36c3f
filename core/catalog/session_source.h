#pragma once
// One agent's history source. Implementations hold only their configuration,
// can be copied and called from any thread, and never fail: unreadable files
// or databases give fewer sessions.
#include <string_view>
#include <vector>

#include "core/catalog/agent_session.h"
#include "core/catalog/session_time_window.h"

namespace flarepost {

class SessionSource {
 public:
  virtual ~SessionSource() = default;

  // Never changes; every session the source returns carries it.
  virtual AgentSession::AgentType agentType() const = 0;
  // Sessions inside the window, newest lastActiveAt first.
  virtual std::vector<AgentSession> list(const SessionTimeWindow& window) const = 0;
  // The query is trimmed; empty behaves as list(window). Otherwise the matching sessions
  // inside the window, newest first, with snippet set to the text around the match.
  virtual std::vector<AgentSession> search(std::string_view query, const SessionTimeWindow& window) const = 0;
  // The last `limit` turns of the transcript's tail, oldest first; without a readable
  // transcript, the session's recentTurns as they stand (not cut to the limit).
  virtual std::vector<SessionTurn> previewTurns(const AgentSession& session, int limit) const = 0;
};

}  // namespace flarepost
