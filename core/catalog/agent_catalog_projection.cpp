/*
 * Turns the history sessions and the live sessions into the phone's catalog records. make first
 * indexes live sessions by "<provider>:<session id>". It then keeps one history session per
 * catalog key, the one with the latest lastActiveAt. Each kept session is projected into a
 * WireAgentSession with a lexically normalized folder, a derived project name and key, the live
 * phase and attention flag, and capability flags. The result is sorted with sessions needing
 * attention first, then newest first. The helpers in the anonymous namespace hold no state.
 */
#include "core/catalog/agent_catalog_projection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <unordered_map>

#include "platform/text.h"

namespace flarepost {

namespace {

// Project name shown for a session that has neither a project nor a usable folder.
constexpr std::string_view kUngroupedName = "其他会话";

// Whole seconds, cut toward zero; nullopt when the time is not finite or does not fit.
std::optional<std::int64_t> wholeSeconds(SessionTime t) {
  if (!std::isfinite(t)) return std::nullopt;
  const double whole = std::trunc(t);
  // -2^63 is exact in a double, 2^63 is the first value past the range.
  if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
  // Example: 1700000000.9 gives 1700000000 and -2.5 gives -2.
  return static_cast<std::int64_t>(whole);
}

// Absolute, "." and ".." removed, no trailing slash; links are not resolved.
std::string standardizeLexically(const std::string& path) {
  std::string absolute = path;
  // Requires a non-empty path; make only passes trimmed, non-empty text. A relative path is joined
  // to the process's working folder.
  if (absolute.front() != '/') {
    std::error_code ec;
    std::string base = std::filesystem::current_path(ec).string();
    // When the working folder cannot be read, relative paths are resolved from the root.
    if (ec || base.empty()) base = "/";
    absolute = base + "/" + absolute;
  }
  std::vector<std::string_view> parts;
  std::string_view rest = absolute;
  // Example: "a/./b/../c" with working folder "/x" becomes "/x/a/./b/../c", keeps parts x, a, c
  // and yields "/x/a/c"; a ".." at the root is dropped, so "/../a" gives "/a".
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // Empty parts come from doubled or trailing slashes.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// Expects standardizeLexically's output: "/x/app" gives "app", and the root stays "/".
std::string lastComponent(const std::string& standardized) {
  if (standardized == "/") return "/";
  return standardized.substr(standardized.rfind('/') + 1);
}

}  // namespace

std::optional<std::string> AgentCatalogProjection::canonicalProvider(const std::optional<std::string>& agentType) {
  if (!agentType) return std::nullopt;
  const std::string t = platform::text::lower(*agentType);
  if (t == "cursor" || t == "cursor-cli" || t == "vscode") return "cursor";
  if (t == "claude" || t == "claude-code" || t == "claude_code") return "claude";
  if (t == "codex") return "codex";
  if (t == "sorrel" || t == "sorrel-cn" || t == "sorrel_cn") return "sorrel";
  return std::nullopt;
}

bool AgentCatalogProjection::canInterrupt(std::string_view phase, bool live) {
  if (!live) return false;
  const std::string p = platform::text::lower(phase);
  return p == "processing" || p == "yellow" || p == "compacting" || p == "waiting_approval";
}

std::vector<WireAgentSession> AgentCatalogProjection::make(const std::vector<AgentSession>& history,
                                                           const std::vector<WireSession>& live,
                                                           const std::unordered_set<std::string>& replyKeys,
                                                           const std::unordered_set<std::string>& /*jumpKeys*/) {
  // Keys use the same "<provider>:<session id>" form as AgentSession::id(). Live sessions whose
  // agent type has no canonical provider are never indexed.
  std::unordered_map<std::string, const WireSession*> liveByKey;
  liveByKey.reserve(live.size());
  for (const auto& session : live) {
    const auto provider = canonicalProvider(session.agentType);
    if (!provider) continue;
    auto [it, inserted] = liveByKey.try_emplace(*provider + ":" + session.sessionId, &session);
    // On a duplicate key the later live session replaces the earlier one, unless the earlier needs
    // attention and the later does not, so a session needing attention wins.
    if (!inserted && !(it->second->needsAttention && !session.needsAttention)) it->second = &session;
  }

  // Kept in first-seen order of their keys.
  std::vector<const AgentSession*> kept;
  std::unordered_map<std::string, std::size_t> keptIndex;
  kept.reserve(history.size());
  keptIndex.reserve(history.size());
  for (const auto& session : history) {
    // Duplicates keep the slot of the first one seen but take the session with the strictly later
    // lastActiveAt; on a tie the earlier one stays.
    auto [it, inserted] = keptIndex.try_emplace(session.id(), kept.size());
    if (inserted)
      kept.push_back(&session);
    else if (session.lastActiveAt > kept[it->second]->lastActiveAt)
      kept[it->second] = &session;
  }

  std::vector<WireAgentSession> out;
  out.reserve(kept.size());
  for (const AgentSession* session : kept) {
    const auto lastActive = wholeSeconds(session->lastActiveAt);
    // A session whose lastActiveAt is NaN, infinite or out of int64 range is left out of the
    // catalog entirely.
    if (!lastActive) continue;
    const std::string key = session->id();
    const auto found = liveByKey.find(key);
    const WireSession* counterpart = found == liveByKey.end() ? nullptr : found->second;
    const std::string provider(rawValue(session->agentType));

    std::optional<std::string> cwd;
    // The history folder is preferred; the live one is used only when history has none. A blank
    // history folder still wins and leaves cwd absent.
    const std::optional<std::string>& rawCwd = session->cwd ? session->cwd : (counterpart ? counterpart->cwd : session->cwd);
    if (rawCwd) {
      const std::string trimmed = platform::text::trim(*rawCwd);
      if (!trimmed.empty()) cwd = standardizeLexically(trimmed);
    }

    const std::string project = session->project ? platform::text::trim(*session->project) : std::string{};
    WireAgentSession entry;
    entry.catalogKey = key;
    entry.provider = provider;
    entry.nativeSessionId = session->sessionId;
    // Name order: the trimmed project, else the last folder component (for example "/Users/x/app/"
    // gives "app"), else the ungrouped name.
    if (!project.empty())
      entry.projectName = project;
    else
      entry.projectName = cwd ? lastComponent(*cwd) : std::string(kUngroupedName);
    // The grouping key is the normalized folder, else "__home__:<provider>" for a project of
    // exactly "Home", else "__ungrouped__:<provider>".
    if (cwd)
      entry.projectKey = *cwd;
    else if (project == "Home")
      entry.projectKey = "__home__:" + provider;
    else
      entry.projectKey = "__ungrouped__:" + provider;
    entry.cwd = cwd;
    entry.title = session->title;
    entry.snippet = session->snippet;
    if (session->startedAt) entry.startedAt = wholeSeconds(*session->startedAt);
    entry.lastActiveAt = *lastActive;
    // Without a live counterpart the phase is "idle" and no interrupt is offered.
    entry.phase = counterpart ? counterpart->phase : "idle";
    entry.needsAttention = counterpart ? counterpart->needsAttention : false;
    const bool reply = replyKeys.contains(key);
    // Resume is offered only to sessions that are neither repliable nor live, and fork only to
    // codex sessions that are not live; jump is always false.
    entry.capabilities = WireSessionCapabilities{
        .read = session->sourcePath.has_value(),
        .reply = reply,
        .jump = false,
        .resume = session->resumeCommand.has_value() && !reply && counterpart == nullptr,
        .interrupt = canInterrupt(entry.phase, counterpart != nullptr),
        .fork = session->agentType == AgentSession::AgentType::codex && counterpart == nullptr,
    };
    entry.model = session->model;
    out.push_back(std::move(entry));
  }

  // Stable, so entries equal in attention and lastActiveAt keep their first-seen order.
  std::stable_sort(out.begin(), out.end(), [](const WireAgentSession& a, const WireAgentSession& b) {
    if (a.needsAttention != b.needsAttention) return a.needsAttention;
    return a.lastActiveAt > b.lastActiveAt;
  });
  return out;
}

}  // namespace flarepost
