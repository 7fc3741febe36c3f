/*
 * Merges the sessions of an ordered list of SessionSource objects. sessions holds lock_ for the
 * whole call. It asks each source that passes the agent filter to list or search, drops sub-agents
 * and sessions of other projects, and sorts the rest newest first. projects derives its set from
 * sessions. previewTurns asks the first source of the session's agent and otherwise cuts the
 * session's own recentTurns.
 */
#include "core/catalog/session_index.h"

#include <algorithm>
#include <set>

#include "core/catalog/claude_session_source.h"
#include "core/catalog/codex_session_source.h"
#include "core/catalog/cursor_session_source.h"
#include "platform/text.h"

namespace flarepost {

// Delegates, so the default sources are built once, when the index is constructed.
SessionIndex::SessionIndex() : SessionIndex(defaultSources()) {}

SessionIndex::SessionIndex(Sources sources) : sources_(std::move(sources)) {}

SessionIndex::Sources SessionIndex::defaultSources() {
  // Each source reads its agent's default model here, once.
  return {std::make_shared<ClaudeSessionSource>(ClaudeSessionSource::makeDefault()),
          std::make_shared<CodexSessionSource>(CodexSessionSource::makeDefault()),
          std::make_shared<CursorSessionSource>(CursorSessionSource::makeDefault())};
}

std::vector<AgentSession> SessionIndex::sessions(const Query& query) const {
  std::lock_guard guard(lock_);
  const std::string text = platform::text::trim(query.text);
  std::vector<AgentSession> all;
  for (const auto& source : sources_) {
    if (!source) continue;
    if (query.agentFilter && source->agentType() != *query.agentFilter) continue;
    // The query text has been trimmed, so a text of only white space lists instead of searching.
    auto found = text.empty() ? source->list(query.window) : source->search(text, query.window);
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  const std::optional<std::string>& filter = query.projectFilter;
  // An empty project filter counts as no filter.
  const bool byProject = filter && !filter->empty();
  std::erase_if(all, [&](const AgentSession& s) {
    if (s.isSubagent()) return true;
    if (!byProject) return false;
    // A session is kept when either its cwd or its project equals the filter exactly.
    return !((s.cwd && *s.cwd == *filter) || (s.project && *s.project == *filter));
  });
  std::stable_sort(all.begin(), all.end(),
                   [](const AgentSession& a, const AgentSession& b) { return a.lastActiveAt > b.lastActiveAt; });
  return all;
}

std::vector<std::string> SessionIndex::projects(const SessionTimeWindow& window) const {
  std::set<std::string> found;
  // projects takes no lock itself: sessions acquires the non-recursive lock_, and locking it here
  // as well would deadlock.
  for (const auto& s : sessions(Query(window, ""))) {
    // A non-empty cwd wins over the project name. The std::set removes duplicates and orders by
    // bytes, which for UTF-8 is code-point order.
    if (s.cwd && !s.cwd->empty())
      found.insert(*s.cwd);
    else if (s.project)
      found.insert(*s.project);
  }
  return {found.begin(), found.end()};
}

std::vector<SessionTurn> SessionIndex::previewTurns(const AgentSession& session, int limit) const {
  if (limit < 0) return {};
  std::lock_guard guard(lock_);
  for (const auto& source : sources_)
    if (source && source->agentType() == session.agentType) return source->previewTurns(session, limit);
  const auto& turns = session.recentTurns;
  // With 5 recent turns, a limit of 3 keeps the last 3, a limit of 10 keeps all 5, and a limit of
  // 0 keeps none.
  const std::size_t keep = std::min(turns.size(), static_cast<std::size_t>(limit));
  return {turns.end() - static_cast<std::ptrdiff_t>(keep), turns.end()};
}

}  // namespace flarepost
