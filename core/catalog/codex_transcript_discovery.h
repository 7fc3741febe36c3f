#pragma once
// Finds Codex rollout transcripts ("rollout-*.jsonl" at any depth below "sessions" and
// "archived_sessions" in the Codex home) without reading them. Never writes, never fails.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

struct CodexTranscriptDiscovery {
  struct Session {
    std::string conversationId;  // the session id taken from the file name
    std::string transcriptPath;  // absolute
    std::chrono::system_clock::time_point modifiedAt;
    bool operator==(const Session&) const = default;
  };

  static std::filesystem::path sessionsRoot();  // <Codex home>/sessions
  static std::filesystem::path archivedRoot();  // <Codex home>/archived_sessions

  // The id of "rollout-<stem>.jsonl": a UUID ending the stem (case kept), else the text
  // after the stem's last "-" when not empty.
  static std::optional<std::string> sessionId(std::string_view fileName);

  // The rollout file of a conversation: one whose id equals `sessionId` first, else the
  // first whose name contains it; "sessions" before "archived_sessions", and within each
  // the newest names first. Hidden entries are skipped. An empty id finds nothing.
  static std::optional<std::string> discoverSessionFile(std::string_view sessionId);

  // Rollout files modified at or after now - withinSec, newest first (stable).
  static std::vector<Session> recentSessions(double withinSec,
                                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
};

}  // namespace flarepost
