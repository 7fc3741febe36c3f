/*
 * Decides between "agents" and "ide" by layering evidence. The first layer is the hook's parent
 * command line. Next comes the global state database (the selected agent and the per-conversation
 * fullscreen keys). Last is the workspace database whose workspace.json folder matches the working
 * folder, holding composer ids under one key. Each database read opens its own SQLite reader with
 * short lock and deadline bounds, and every failure reads as absent evidence rather than an error.
 * The resolve* functions hold the precedence rules over id sets passed in; the other entry points
 * load those sets and call them.
 */
#include "platform/json_full.h"
#include "core/control/cursor_surface.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/cursor_user_data.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/json_full.h"

namespace flarepost {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Key in a workspace database whose JSON value lists that window's composer ids.
constexpr std::string_view kComposerDataKey = "composer.composerData";
// Key in the global database holding the agents window's selected conversation id.
constexpr std::string_view kSelectedAgentKey = "cursor/glass.selectedAgent";
// Global-database keys that end in a conversation id; knownGlassComposerIds strips this prefix to
// get it.
constexpr std::string_view kFullscreenPrefix = "cursor/glass.editorPanelFullscreen/";

// A hook must not hang on Cursor's own writes.
platform::sqlite::ReadOptions readOptions() {
  // Waits up to 1 s on Cursor's locks; the 2 s deadline is computed on each call, so every reader
  // gets its own window.
  return {.busyTimeout = 1000ms, .deadline = std::chrono::steady_clock::now() + 2s};
}

std::optional<std::string> surfaceWord(const std::optional<std::string>& s) {
  // Only the exact lowercase words pass: "Agents" or "editor" gives none.
  if (s && (*s == CursorSurfaceDetector::agents || *s == CursorSurfaceDetector::ide)) return *s;
  return std::nullopt;
}

// An empty string counts as absent.
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

fs::path globalDatabase() { return CursorIDEState::cursorUserDataRoot() / "User" / "globalStorage" / "state.vscdb"; }

// A JSON list whose entries are all texts; none otherwise.
std::optional<std::vector<std::string>> textList(const Json& obj, const char* key) {
  // A missing key or a non-array gives none; an empty array gives an empty list, not none.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    // One non-text entry rejects the list: ["a", 3] gives none, not ["a"].
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string agentsWord() { return std::string(CursorSurfaceDetector::agents); }
std::string ideWord() { return std::string(CursorSurfaceDetector::ide); }

}  // namespace

// ---- CursorSurfaceDetector ----

std::optional<std::string> CursorSurfaceDetector::processCommand(std::optional<std::int64_t> pid,
                                                                 const platform::ProcessTable& table) {
  // Rejects no id, ids of 1 or below, and ids beyond pid_t so the cast cannot wrap.
  if (!pid || *pid <= 1 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  auto command = table.commandLine(static_cast<pid_t>(*pid));
  if (!command) return std::nullopt;
  std::string trimmed = platform::text::trim(*command);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> CursorSurfaceDetector::infer(const std::optional<std::string>& processCommand) {
  if (!processCommand) return std::nullopt;
  const std::string lower = platform::text::lower(*processCommand);
  // Lowercased first, so letter case never matters; lines without "cursor" say nothing.
  if (!platform::text::contains(lower, "cursor")) return std::nullopt;
  // Checked before "extension-host", so a line holding both reads as agents.
  if (platform::text::contains(lower, "agents window")) return agentsWord();
  if (platform::text::contains(lower, "extension-host")) return ideWord();
  return std::nullopt;
}

std::optional<std::string> CursorSurfaceDetector::resolveDetectedSurface(const std::optional<std::string>& processSurface,
                                                                         const std::optional<std::string>& composerId,
                                                                         const std::vector<std::string>& ideComposerIds,
                                                                         const std::set<std::string>& glassComposerIds) {
  // Precedence: a process saying agents wins; then an id only in the glass set; then a process
  // saying ide or an id in the IDE list. For example, an id found in both sets with no process
  // answer gives "ide".
  if (processSurface == agents) return agentsWord();
  const bool inIde = composerId && std::find(ideComposerIds.begin(), ideComposerIds.end(), *composerId) != ideComposerIds.end();
  const bool inGlass = composerId && glassComposerIds.contains(*composerId);
  if (inGlass && !inIde) return agentsWord();
  if (processSurface == ide || inIde) return ideWord();
  return std::nullopt;
}

std::optional<std::string> CursorSurfaceDetector::detect(std::optional<std::int64_t> parentPID,
                                                         const std::optional<std::string>& cwd,
                                                         const std::optional<std::string>& composerId,
                                                         const platform::ProcessTable& table) {
  auto processSurface = infer(processCommand(parentPID, table));
  // Without an id only the process command can answer, possibly with none.
  if (!nonEmpty(composerId)) return processSurface;
  // Each hook runs this: Cursor's databases and its workspace storage scan are read only
  // when they can still change the answer.
  if (processSurface == agents) return agentsWord();
  std::set<std::string> glass;
  // Only the global selected agent is read here, not the fullscreen keys.
  if (auto selected = CursorIDEState::glassSelectedComposerId()) glass.insert(*selected);
  // A process saying ide stands unless the id is the agents window's selected one. If it is, and
  // the workspace's last-focused list lacks it, resolveDetectedSurface returns "agents".
  if (processSurface == ide && !glass.contains(*composerId)) return ideWord();
  return resolveDetectedSurface(processSurface, composerId, CursorIDEState::lastFocusedComposerIds(cwd), glass);
}

std::optional<std::string> CursorSurfaceDetector::resolveExactConversationSurface(
    const std::optional<std::string>& captured, const std::string& composerId, const std::optional<std::string>& cwd) {
  // A valid captured word wins over anything persisted.
  if (auto word = surfaceWord(captured)) return word;
  return CursorIDEState::persistedExactSurface(cwd, composerId);
}

std::optional<std::string> CursorSurfaceDetector::resolveExactConversationSurface(
    const std::optional<std::string>& captured, const std::string& composerId, const std::set<std::string>& ideComposerIds,
    const std::set<std::string>& glassComposerIds) {
  if (auto word = surfaceWord(captured)) return word;
  // Membership in the IDE set is checked before the glass set, so an id in both gives "ide".
  if (composerId.empty()) return std::nullopt;
  if (ideComposerIds.contains(composerId)) return ideWord();
  if (glassComposerIds.contains(composerId)) return agentsWord();
  return std::nullopt;
}

std::optional<std::string> CursorSurfaceDetector::openClickSurface(const std::optional<std::string>& captured,
                                                                   const std::optional<std::string>& composerId,
                                                                   const std::optional<std::string>& cwd) {
  // Without an id no database is read; only the captured word can answer.
  if (!nonEmpty(composerId)) return surfaceWord(captured);
  return resolveOpenClickSurface(captured, composerId, CursorIDEState::knownIDEComposerIds(cwd),
                                 CursorIDEState::knownGlassComposerIds());
}

std::optional<std::string> CursorSurfaceDetector::resolveOpenClickSurface(const std::optional<std::string>& captured,
                                                                          const std::optional<std::string>& composerId,
                                                                          const std::set<std::string>& ideComposerIds,
                                                                          const std::set<std::string>& glassComposerIds) {
  const bool hasId = nonEmpty(composerId);
  // An id only in the glass set overrides the captured word: captured "ide" with such an id gives
  // "agents".
  if (hasId && glassComposerIds.contains(*composerId) && !ideComposerIds.contains(*composerId)) return agentsWord();
  if (auto word = surfaceWord(captured)) return word;
  if (hasId && ideComposerIds.contains(*composerId)) return ideWord();
  return std::nullopt;
}

bool CursorSurfaceDetector::requiresExactSessionJump(const std::optional<std::string>& host,
                                                     const std::optional<std::string>& conversationId,
                                                     const std::optional<std::string>& cwd) {
  const std::string h = platform::text::lower(host.value_or(""));
  const std::string dir = platform::text::trim(cwd.value_or(""));
  const std::string id = platform::text::trim(conversationId.value_or(""));
  // A missing host counts as Cursor when a non-blank working folder is given. So host none, cwd
  // "/p" and id " x " gives true, while host "other" gives false.
  const bool cursorHost = h == "cursor" || h == "vscode" || (h.empty() && !dir.empty());
  return cursorHost && !id.empty();
}

// ---- CursorIDEState ----

fs::path CursorIDEState::cursorUserDataRoot() { return platform::cursorUserDataDir(); }

std::optional<fs::path> CursorIDEState::workspaceStateDatabase(const std::optional<std::string>& cwd) {
  if (!nonEmpty(cwd)) return std::nullopt;
  // Both sides are standardised, so differently spelled paths to the same folder can match.
  const std::string target = platform::pathtext::standardize(*cwd);
  const fs::path storage = cursorUserDataRoot() / "User" / "workspaceStorage";
  std::error_code ec;
  fs::directory_iterator it(storage, ec);
  if (ec) return std::nullopt;
  // A listing error stops the scan with no result unless a match came first; the first matching
  // entry in directory order wins.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto text = platform::files::read(it->path() / "workspace.json");
    // Entries without a readable workspace.json, a JSON object, a text "folder" or a file URL are
    // skipped.
    if (!text) continue;
    Json doc = platform::json::parse(*text).value_or(Json());
    if (!doc.is_object()) continue;
    auto folder = doc.find("folder");
    if (folder == doc.end() || !folder->is_string()) continue;
    auto path = platform::pathtext::fileUrlPath(folder->get<std::string>());
    if (!path || platform::pathtext::standardize(*path) != target) continue;
    fs::path db = it->path() / "state.vscdb";
    // A matching folder without state.vscdb does not end the scan, so a later entry for the same
    // folder can still supply it.
    if (platform::files::exists(db)) return db;
  }
  return std::nullopt;
}

std::vector<std::string> CursorIDEState::parseLastFocusedComposerIds(std::string_view json) {
  // Invalid JSON, a non-object document or a malformed list all give an empty list.
  Json doc = platform::json::parse(json).value_or(Json());
  if (!doc.is_object()) return {};
  return textList(doc, "lastFocusedComposerIds").value_or(std::vector<std::string>{});
}

std::set<std::string> CursorIDEState::parseComposerIds(std::string_view json) {
  Json doc = platform::json::parse(json).value_or(Json());
  if (!doc.is_object()) return {};
  std::set<std::string> ids;
  // Each list is checked on its own, so a malformed one does not discard the other.
  for (const char* key : {"selectedComposerIds", "lastFocusedComposerIds"}) {
    if (auto list = textList(doc, key)) ids.insert(list->begin(), list->end());
  }
  auto all = doc.find("allComposers");
  // "allComposers" is used only when every entry is an object; entries without a text composerId
  // are skipped.
  if (all != doc.end() && all->is_array() &&
      std::all_of(all->begin(), all->end(), [](const Json& e) { return e.is_object(); })) {
    for (const auto& e : *all) {
      auto id = e.find("composerId");
      if (id != e.end() && id->is_string()) ids.insert(id->get<std::string>());
    }
  }
  return ids;
}

std::optional<std::string> CursorIDEState::sqliteValue(const fs::path& database, std::string_view key) {
  auto reader = platform::sqlite::Reader::open(database, readOptions());
  if (!reader) return std::nullopt;
  auto value = reader->value("SELECT value FROM ItemTable WHERE key = ?1 LIMIT 1", {std::string(key)});
  // A failed query or an absent value gives none.
  if (!value || !*value) return std::nullopt;
  auto text = platform::sqlite::textOf(**value);
  // Non-text or non-UTF-8 values, and values blank after trimming, give none.
  if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
  std::string trimmed = platform::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<std::string> CursorIDEState::sqliteKeysWithPrefix(const fs::path& database, std::string_view keyPrefix) {
  auto reader = platform::sqlite::Reader::open(database, readOptions());
  if (!reader) return {};
  // substr keeps LIKE's wildcards in the prefix from matching other keys.
  auto rows = reader->query("SELECT key FROM ItemTable WHERE substr(key, 1, ?2) = ?1",
                            {std::string(keyPrefix), static_cast<std::int64_t>(keyPrefix.size())});
  if (!rows) return {};
  std::vector<std::string> keys;
  for (const auto& row : *rows) {
    if (row.empty()) continue;
    // Rows with no column, or whose key is not valid UTF-8 text, are dropped.
    if (auto text = platform::sqlite::textOf(row[0]); text && platform::text::isValidUtf8(*text)) keys.push_back(*text);
  }
  return keys;
}

std::vector<std::string> CursorIDEState::lastFocusedComposerIds(const std::optional<std::string>& cwd) {
  // Each call scans workspaceStorage and opens the database afresh; no workspace or no value gives
  // an empty list.
  auto db = workspaceStateDatabase(cwd);
  if (!db) return {};
  auto value = sqliteValue(*db, kComposerDataKey);
  if (!value) return {};
  return parseLastFocusedComposerIds(*value);
}

std::set<std::string> CursorIDEState::knownIDEComposerIds(const std::optional<std::string>& cwd) {
  auto db = workspaceStateDatabase(cwd);
  if (!db) return {};
  auto value = sqliteValue(*db, kComposerDataKey);
  if (!value) return {};
  return parseComposerIds(*value);
}

std::optional<std::string> CursorIDEState::glassSelectedComposerId() {
  return sqliteValue(globalDatabase(), kSelectedAgentKey);
}

std::set<std::string> CursorIDEState::knownGlassComposerIds() {
  std::set<std::string> ids;
  if (auto selected = glassSelectedComposerId()) ids.insert(*selected);
  for (const auto& key : sqliteKeysWithPrefix(globalDatabase(), kFullscreenPrefix)) {
    // The prefix is checked again, and a key equal to the bare prefix yields no empty id:
    // "…Fullscreen/abc" gives "abc".
    if (key.starts_with(kFullscreenPrefix) && key.size() > kFullscreenPrefix.size()) {
      ids.insert(key.substr(kFullscreenPrefix.size()));
    }
  }
  return ids;
}

std::optional<std::string> CursorIDEState::persistedExactSurface(const std::optional<std::string>& cwd,
                                                                 const std::string& composerId) {
  // No captured word is passed, so only the persisted sets decide.
  return CursorSurfaceDetector::resolveExactConversationSurface(std::nullopt, composerId, knownIDEComposerIds(cwd),
                                                                knownGlassComposerIds());
}

std::optional<std::string> CursorIDEState::historicalSurface(const std::optional<std::string>& cwd,
                                                             const std::string& composerId) {
  return resolveHistoricalSurface(composerId, cwd, knownIDEComposerIds(cwd), knownGlassComposerIds());
}

std::optional<std::string> CursorIDEState::resolveHistoricalSurface(const std::string& composerId,
                                                                    const std::optional<std::string>& cwd,
                                                                    const std::set<std::string>& ideComposerIds,
                                                                    const std::set<std::string>& glassComposerIds) {
  if (composerId.empty()) return std::nullopt;
  if (ideComposerIds.contains(composerId)) return ideWord();
  if (glassComposerIds.contains(composerId)) return agentsWord();
  // An id unknown to both sets still gives "ide" when a non-blank working folder is known, e.g.
  // cwd "/proj"; with a blank one it gives none.
  if (cwd && !platform::text::trim(*cwd).empty()) return ideWord();
  return std::nullopt;
}

// ---- CursorHistoryJumpTarget ----

std::optional<CursorHistoryJumpTarget> CursorHistoryJumpTarget::make(const AgentSession& session,
                                                                     const std::optional<std::string>& cursorSurface) {
  // Only Cursor sessions with a non-empty id and an exact surface word make a target; the host is
  // always "cursor".
  if (session.agentType != AgentSession::AgentType::cursor || session.sessionId.empty()) return std::nullopt;
  auto surface = surfaceWord(cursorSurface);
  if (!surface) return std::nullopt;
  return CursorHistoryJumpTarget{"cursor", session.sessionId, session.cwd, session.project, *surface};
}

}  // namespace flarepost
