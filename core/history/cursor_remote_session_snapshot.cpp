/*
 * Filters live sessions down to the Cursor-family ones and orders them. make keys each session by
 * the NFC form of its id in an ordered map, so duplicates collapse to the last one and keys sort
 * by byte order. A stable sort then lifts sessions needing attention to the front without
 * disturbing that id order.
 */
#include "core/history/cursor_remote_session_snapshot.h"

#include <algorithm>
#include <map>

#include "platform/text.h"
#include "platform/text_fold.h"

namespace flarepost {

bool CursorRemoteSessionSnapshot::isCursor(const std::optional<std::string>& agentType) {
  if (!agentType) return false;
  const std::string t = platform::text::lower(platform::text::trim(*agentType));
  return t == "cursor" || t == "cursor-cli" || t == "vscode";
}

std::vector<WireSession> CursorRemoteSessionSnapshot::make(const std::vector<WireSession>& sessions) {
  // Keyed by the composed id: std::string's order is code-point order for UTF-8.
  std::map<std::string, const WireSession*> byId;
  for (const auto& s : sessions)
    if (isCursor(s.agentType)) byId[platform::text::nfc(s.sessionId)] = &s;
  std::vector<std::pair<const std::string*, const WireSession*>> sorted;
  sorted.reserve(byId.size());
  for (const auto& [id, s] : byId) sorted.emplace_back(&id, s);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.second->needsAttention && !b.second->needsAttention; });
  std::vector<WireSession> out;
  out.reserve(sorted.size());
  for (const auto& entry : sorted) out.push_back(*entry.second);
  return out;
}

}  // namespace flarepost
