#pragma once
// Text rules for the line-oriented JSON transcripts of Claude Code, Codex and
// Cursor: which lines are displayable turns, their display text, previews,
// titles, snippets and searchable text. Pure functions; bad input gives no turn.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/agent_session.h"
#include "platform/json.h"

namespace flarepost {

struct SessionTranscriptText {
  using Json = platform::json::Json;
  // Turns one decoded transcript record into a turn, or none.
  using Extractor = std::function<std::optional<SessionTurn>(const Json&)>;

  struct Summary {
    std::string title;
    std::string snippet;
    std::string searchable;
    bool operator==(const Summary&) const = default;
  };

  static constexpr std::size_t titleLimit = 120;
  static constexpr std::size_t snippetLimit = 200;
  static constexpr std::size_t searchableTurnLimit = 40;

  // The last `limit` turns of the lines, in line order (a limit below 1 gives none).
  static std::vector<SessionTurn> parseTurns(std::span<const std::string> lines, const Extractor& extractor,
                                             int limit);
  // Title (first user text), snippet (last user text) and the last 40 turn texts.
  static Summary firstAndLastSnippets(std::span<const std::string> lines, const Extractor& extractor);
  // The same two over records a reader has already decoded from the lines (records that
  // are not objects are passed over), for scans that decode with a faster parser.
  static std::vector<SessionTurn> parseTurnsOfRecords(std::span<const Json> records, const Extractor& extractor,
                                                      int limit);
  static Summary firstAndLastSnippetsOfRecords(std::span<const Json> records, const Extractor& extractor);

  static std::optional<SessionTurn> claudeTurn(const Json& record);
  static std::optional<SessionTurn> codexTurn(const Json& record);
  static std::optional<SessionTurn> cursorTurn(const Json& record);

  // A text, or the trimmed texts of the non-tool blocks of a list of objects.
  static std::optional<std::string> plainText(const Json* content);
  // Trimmed; longer than max characters: the first max − 1 and "…" (a max below 1 gives "").
  static std::string truncate(std::string_view text, int max);

  // The one-line form a person sees; empty when there is nothing to show.
  static std::string displayText(std::string_view text);
  // A task notification, raw or already formatted.
  static bool isTaskNotification(std::string_view text);

  // Steps of displayText, offered for the readers that need them alone.
  static std::string collapseWhitespace(std::string_view text);
  static std::optional<std::string> codexTranscriptPrompt(std::string_view trimmed);
  static std::optional<std::string> codexUserRequest(std::string_view trimmed);
  static std::optional<std::string> firstTagBody(std::string_view text, std::string_view tag);
  static std::optional<std::string> formatTaskNotification(std::string_view trimmed);
  static std::string stripTagBlocks(std::string_view text, std::string_view tag);
};

}  // namespace flarepost
