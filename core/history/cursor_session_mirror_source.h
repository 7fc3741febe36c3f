#pragma once
// One Cursor agent conversation as phone events: from Cursor's global state
// database (one record per message, "bubbles"), or from the conversation's agent
// transcript. Stateless; reads only, never fails (bad input gives fewer events),
// except that `load` tells a database that could not be read from an empty one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/phonelink/wire_records.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace flarepost {

// One loaded conversation.
struct MirroredCursorSession {
  std::string sessionId;
  std::optional<std::string> cwd;
  std::optional<std::string> title;
  std::vector<WireSessionEvent> events;  // oldest first
  std::int64_t latestSeq = 0;            // highest seq handed out

  MirroredCursorSession() = default;
  // latestSeq becomes the seq of the last event, or 0.
  MirroredCursorSession(std::string sessionId, std::optional<std::string> cwd, std::optional<std::string> title,
                        std::vector<WireSessionEvent> events);
  bool operator==(const MirroredCursorSession&) const = default;
};

// The database could not be read (a query failed or ran past its deadline), as
// opposed to a conversation that holds no events.
struct CursorReadFailure {
  std::string message;
  bool operator==(const CursorReadFailure&) const = default;
};

struct CursorSessionMirrorSource {
  using Json = platform::json::Json;

  static constexpr std::size_t maxPayloadBytes = 32768;
  // Each query against Cursor's database gives up after this long.
  static constexpr std::chrono::milliseconds queryDeadline{5000};

  // Cursor's global state database under its user-data folder.
  static std::filesystem::path databasePath();

  // Database events first, the transcript when the database gives none. A failed
  // database read with no transcript events is a failure. Events numbered from 1.
  static std::expected<MirroredCursorSession, CursorReadFailure> load(
      const std::string& sessionId, const std::optional<std::string>& transcriptPath, std::int64_t limit,
      std::chrono::milliseconds deadline = queryDeadline);
  // Transcript events first, the database when the transcript gives none.
  static MirroredCursorSession loadPreferringTranscript(const std::string& sessionId,
                                                        const std::optional<std::string>& transcriptPath,
                                                        std::int64_t limit,
                                                        std::chrono::milliseconds deadline = queryDeadline);
  // The events of the last max(limit, 1) bubbles, seq 0. A missing database or an
  // id outside ^[A-Za-z0-9-]{8,80}$ gives no events (no access at all).
  static std::expected<std::vector<WireSessionEvent>, CursorReadFailure> loadRich(
      const std::string& sessionId, std::int64_t limit, std::chrono::milliseconds deadline = queryDeadline);

  // Changes when the database, its write-ahead log or the transcript changes.
  static std::string inputFingerprint(const std::optional<std::string>& transcriptPath);
  // "path:size:mtime" (mtime as shortest round-trip seconds), or "path:missing".
  static std::string fileFingerprint(const std::string& path);

  // Seconds since 1970 from a number or a text (seconds, or milliseconds above
  // 10^10; ISO 8601 with or without a fraction). Not finite gives none.
  static std::optional<double> parseCreatedAt(const Json* value);
  // Whole seconds toward zero; none when not finite or outside 64 bits.
  static std::optional<std::int64_t> wholeSeconds(std::optional<double> seconds);
  // At most maxPayloadBytes, cut before the first grapheme cluster that does not fit.
  static std::string boundedUTF8(std::string_view text);
  static std::string stableId(std::string_view text);
  // Trimmed text, compact JSON for objects and arrays, else the plain description.
  static std::optional<std::string> jsonText(const Json* value);
  // Numbers in their shortest decimal form, true/false, "null", texts as they are,
  // objects and arrays as compact JSON.
  static std::string plainDescription(const Json& value);
  // The bubble's trimmed `text`, else its trimmed `richText` unless that looks like JSON.
  static std::optional<std::string> plainText(const Json& bubble);

  // The gates of the database: none for an id outside the pattern.
  static std::optional<platform::sqlite::Statement> richBubbleQuery(const std::string& sessionId);
  static std::optional<platform::sqlite::Statement> canonicalRichBubbleQuery(
      const std::string& sessionId, const std::vector<std::string>& canonicalOrder, std::int64_t limit);
  static std::vector<std::string> canonicalBubbleOrder(std::string_view conversationRecord);
  static std::vector<std::string> boundedCanonicalBubbleIDs(const std::vector<std::string>& canonicalOrder,
                                                            const std::set<std::string>& availableIDs,
                                                            std::int64_t limit);
  static std::vector<WireSessionEvent> number(std::vector<WireSessionEvent> events, const std::string& sessionId);

  // The events of one bubble, ids made from `baseId`, seq 0.
  static std::vector<WireSessionEvent> events(const Json& bubble, const std::string& sessionId,
                                              const std::string& baseId, std::optional<std::int64_t> timestamp);
  // The top-level members of a bubble that events() reads.
  static std::span<const std::string_view> eventMembers();
  // The events of the last `limit` lines of a transcript, then Cursor's pending
  // built-in question when there is one; seq 0. Ids count lines from the file's start.
  static std::vector<WireSessionEvent> loadTranscript(const std::string& path, const std::string& sessionId,
                                                      std::int64_t limit);
};

}  // namespace flarepost
