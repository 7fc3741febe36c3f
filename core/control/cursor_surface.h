/*
 * Declares three types whose members are all static functions or plain fields.
 * CursorSurfaceDetector holds the surface decisions. Its resolve* functions take the id sets as
 * arguments and read nothing themselves. Its other functions obtain those sets through
 * CursorIDEState, which reads Cursor's databases afresh on every call. CursorHistoryJumpTarget
 * carries a Cursor session together with the surface it was resolved to.
 */
#pragma once
// Which of Cursor's windows holds a conversation: the agents window ("agents")
// or an editor window ("ide"), read from the hook's parent command line and from
// Cursor's state databases. No state and no caches; missing evidence is no evidence.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/agent_session.h"
#include "platform/process_table.h"

namespace flarepost {

// The two words below are the only values its functions return; an absent result means no
// evidence.
struct CursorSurfaceDetector {
  static constexpr std::string_view agents = "agents";
  static constexpr std::string_view ide = "ide";

  // The hook-time decision.
  static std::optional<std::string> detect(std::optional<std::int64_t> parentPID, const std::optional<std::string>& cwd,
                                           const std::optional<std::string>& composerId,
                                           const platform::ProcessTable& table = platform::ProcessTable::system());
  // "agents" when the lowercased line holds "cursor" and "agents window", "ide" for "cursor" with
  // "extension-host", none otherwise.
  static std::optional<std::string> infer(const std::optional<std::string>& processCommand);
  // The trimmed command line of the process; none for ids below 2.
  static std::optional<std::string> processCommand(std::optional<std::int64_t> pid,
                                                   const platform::ProcessTable& table = platform::ProcessTable::system());
  // The IDE ids arrive as a list, but only membership is used.
  static std::optional<std::string> resolveDetectedSurface(const std::optional<std::string>& processSurface,
                                                           const std::optional<std::string>& composerId,
                                                           const std::vector<std::string>& ideComposerIds,
                                                           const std::set<std::string>& glassComposerIds);

  // A captured word wins; otherwise both persisted id sets decide, with an id in both giving
  // "ide".
  static std::optional<std::string> resolveExactConversationSurface(const std::optional<std::string>& captured,
                                                                    const std::string& composerId,
                                                                    const std::optional<std::string>& cwd);
  // An empty composerId gives none whatever the sets hold, unless the captured word is valid.
  static std::optional<std::string> resolveExactConversationSurface(const std::optional<std::string>& captured,
                                                                    const std::string& composerId,
                                                                    const std::set<std::string>& ideComposerIds,
                                                                    const std::set<std::string>& glassComposerIds);

  // Without a non-empty id only the captured word counts and no database is read.
  static std::optional<std::string> openClickSurface(const std::optional<std::string>& captured,
                                                     const std::optional<std::string>& composerId,
                                                     const std::optional<std::string>& cwd);
  // An id found only in the glass set beats the captured word; an IDE-set id is used only when the
  // captured word is invalid.
  static std::optional<std::string> resolveOpenClickSurface(const std::optional<std::string>& captured,
                                                            const std::optional<std::string>& composerId,
                                                            const std::set<std::string>& ideComposerIds,
                                                            const std::set<std::string>& glassComposerIds);

  // True for host "cursor" or "vscode" in any case, or no host with a non-blank cwd, and only with
  // a non-blank conversation id.
  static bool requiresExactSessionJump(const std::optional<std::string>& host,
                                       const std::optional<std::string>& conversationId,
                                       const std::optional<std::string>& cwd);
};

// Every function reads from disk on each call; an unreadable store yields empty or absent results.
struct CursorIDEState {
  // platform::cursorUserDataDir().
  static std::filesystem::path cursorUserDataRoot();
  // The state.vscdb of the workspace whose recorded folder standardises to cwd; none for an empty
  // or unknown cwd.
  static std::optional<std::filesystem::path> workspaceStateDatabase(const std::optional<std::string>& cwd);

  // The workspace's "lastFocusedComposerIds", in stored order.
  static std::vector<std::string> lastFocusedComposerIds(const std::optional<std::string>& cwd);
  // The union of selected, last-focused and all-composer ids from the workspace's composer data.
  static std::set<std::string> knownIDEComposerIds(const std::optional<std::string>& cwd);
  // The agents window's selected conversation from the global database.
  static std::optional<std::string> glassSelectedComposerId();
  // The selected agent plus every id named by an editor-panel fullscreen key.
  static std::set<std::string> knownGlassComposerIds();

  static std::optional<std::string> persistedExactSurface(const std::optional<std::string>& cwd,
                                                          const std::string& composerId);
  // Like persistedExactSurface, except that an unknown id with a non-blank cwd gives "ide".
  static std::optional<std::string> historicalSurface(const std::optional<std::string>& cwd,
                                                      const std::string& composerId);
  static std::optional<std::string> resolveHistoricalSurface(const std::string& composerId,
                                                             const std::optional<std::string>& cwd,
                                                             const std::set<std::string>& ideComposerIds,
                                                             const std::set<std::string>& glassComposerIds);

  // Parse a "composer.composerData" value.
  static std::vector<std::string> parseLastFocusedComposerIds(std::string_view json);
  // Ids from "selectedComposerIds", "lastFocusedComposerIds" and each "allComposers" entry's
  // composerId; empty when the text is not a JSON object.
  static std::set<std::string> parseComposerIds(std::string_view json);

  // ItemTable's value for the key, trimmed; none when missing, empty or unreadable.
  static std::optional<std::string> sqliteValue(const std::filesystem::path& database, std::string_view key);
  // The first column of every row of ItemTable whose key begins with `keyPrefix`.
  static std::vector<std::string> sqliteKeysWithPrefix(const std::filesystem::path& database,
                                                       std::string_view keyPrefix);
};

struct CursorHistoryJumpTarget {
  std::string host;
  std::string conversationId;
  // Copied from the session, so they may be absent.
  std::optional<std::string> cwd;
  std::optional<std::string> project;
  // Always "agents" or "ide" when built by make().
  std::string cursorSurface;

  bool operator==(const CursorHistoryJumpTarget&) const = default;

  // None unless the session is a Cursor one with a non-empty id and cursorSurface is exactly
  // "agents" or "ide".
  static std::optional<CursorHistoryJumpTarget> make(const AgentSession& session,
                                                     const std::optional<std::string>& cursorSurface);
};

}  // namespace flarepost
