#pragma once
// One history session's transcript as phone events: prompts, replies, thinking,
// tool calls and results, pasted images, each with a stable id, a time, in order
// and numbered. Cursor sessions go to the Cursor conversation loader. Readers of
// other tools' files: nothing fails, bad input gives fewer events.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/agent_session.h"
#include "core/phonelink/wire_records.h"
#include "platform/json.h"

namespace flarepost {

struct AgentSessionContentSource {
  using Json = platform::json::Json;

  // One thing a transcript line shows, before it gets an id, a time and a place.
  struct RichRecord {
    WireSessionEventKind kind = WireSessionEventKind::userMessage;
    std::string text;
    std::optional<std::string> title;
    std::optional<std::string> status;
    std::optional<std::vector<std::string>> images;
    bool operator==(const RichRecord&) const = default;
  };

  // One line of a transcript and where it starts in the file.
  struct Line {
    std::uint64_t offset = 0;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  static constexpr std::int64_t eventsPerCard = 400;
  static constexpr std::int64_t linesPerEvent = 40;
  static constexpr std::int64_t minimumLines = 240;
  static constexpr std::uint64_t tailWindows[] = {524288, 1048576, 2097152, 4194304, 8388608};
  static constexpr std::size_t maxImageBytes = 524288;
  static constexpr std::size_t maxImagesPerRecord = 4;

  // The last `limit` events of the whole transcript.
  static std::vector<WireSessionEvent> load(const AgentSession& session, std::int64_t limit);
  // The events of the transcript's end: windows of 512 KiB up to 8 MiB, growing
  // only while fewer than `minimumDialogueCards` cards are visible.
  static std::vector<WireSessionEvent> loadForPhoneFirstPaint(const AgentSession& session, std::int64_t limit,
                                                              std::int64_t minimumDialogueCards);

  // The records of one decoded line, in reading order.
  static std::vector<RichRecord> richRecords(const Json& object, AgentSession::AgentType agentType);
  // Events from lines (numbered, the last `limit`); line indices are positions in `lines`.
  static std::vector<WireSessionEvent> eventsFromLines(const AgentSession& session, const std::vector<Line>& lines,
                                                       std::int64_t limit);
  // The last maxLines non-empty lines of the last maxBytes of the file (the first
  // line dropped when the window starts after the file's start; bad bytes become
  // U+FFFD). None when the file cannot be opened.
  static std::optional<std::vector<Line>> boundedTailLines(const std::filesystem::path& path, std::int64_t maxLines,
                                                           std::uint64_t maxBytes);
  // Each user message, question and user image is a card; so is each run of other kinds.
  static std::size_t visibleDialogueCardCount(const std::vector<WireSessionEvent>& events);
  // The key under which a Codex prompt written twice (as a message and as an event) counts once.
  static std::optional<std::string> codexUserRecordKey(const Json& object, std::string_view turnText);
  static std::string stableID(std::string_view text);

  // Trimmed, none when nothing is left.
  static std::optional<std::string> nonempty(const Json* value);
  // Objects and arrays as compact JSON with sorted keys and "/" written "\/"; else none.
  static std::optional<std::string> jsonText(const Json* value);
  // A text through nonempty, anything else through jsonText.
  static std::optional<std::string> plainValue(const Json* value);
  // A pasted image file as a data URL: a regular file of at most maxImageBytes that
  // begins as a PNG, JPEG, GIF or WebP image; else none.
  static std::optional<std::string> localImage(const std::string& path);
};

}  // namespace flarepost
