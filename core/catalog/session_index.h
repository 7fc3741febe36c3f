#pragma once
// The one entry point of the history catalog: combines the agents' sources behind
// three queries. Nothing is kept between calls; every query reads the agents' files
// again through the sources, on the caller's thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog/agent_session.h"
#include "core/catalog/session_source.h"
#include "core/catalog/session_time_window.h"

namespace flarepost {

class SessionIndex {
 public:
  struct Query {
    Query(SessionTimeWindow window, std::string text, std::optional<AgentSession::AgentType> agentFilter = std::nullopt,
          std::optional<std::string> projectFilter = std::nullopt)
        : window(window), text(std::move(text)), agentFilter(agentFilter), projectFilter(std::move(projectFilter)) {}

    SessionTimeWindow window;
    std::string text;  // empty: no search
    std::optional<AgentSession::AgentType> agentFilter;
    std::optional<std::string> projectFilter;

    bool operator==(const Query&) const = default;
  };

  using Sources = std::vector<std::shared_ptr<const SessionSource>>;

  // The Claude Code, Codex and Cursor sources over the user's home directory, their
  // default models read now.
  SessionIndex();
  // Exactly these sources, consulted in this order (an empty list gives no sessions).
  explicit SessionIndex(Sources sources);
  SessionIndex(const SessionIndex&) = delete;
  SessionIndex& operator=(const SessionIndex&) = delete;

  static Sources defaultSources();

  // The sessions of the matching sources, filtered by project, without sub-agents,
  // newest first (a stable sort: equal times keep the sources' order).
  std::vector<AgentSession> sessions(const Query& query) const;
  // The distinct working directories (or projects) of the window, in code-point order.
  std::vector<std::string> projects(const SessionTimeWindow& window) const;
  // The preview from the first source of the session's agent; without one, the last
  // `limit` recent turns. A negative limit gives no turns.
  std::vector<SessionTurn> previewTurns(const AgentSession& session, int limit) const;

 private:
  Sources sources_;
  // Held for a whole query: concurrent callers do not rescan the same folders at once.
  mutable std::mutex lock_;
};

}  // namespace flarepost
