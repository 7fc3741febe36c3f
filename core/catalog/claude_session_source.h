#pragma once
// Claude Code's past conversations: one JSON Lines transcript per conversation in a
// folder per working directory (its dash-encoded path) under "projects" in Claude Code's
// folder (~/.claude, or the one CLAUDE_CONFIG_DIR names).
// Nothing is kept between calls; every call reads the folders again.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/session_source.h"

namespace flarepost {

class ClaudeSessionSource final : public SessionSource {
 public:
  // No projectsRoot: a source that finds nothing.
  ClaudeSessionSource(std::optional<std::filesystem::path> projectsRoot, int maxFilesToScan, int previewTailLines,
                      int headLinesForMeta, SessionClock clock = sessionNow);
  // ClaudeTranscriptDiscovery::projectsRoot(), 400 files, 400 preview lines, 40 head lines.
  static ClaudeSessionSource makeDefault();

  AgentSession::AgentType agentType() const override { return AgentSession::AgentType::claude; }
  std::vector<AgentSession> list(const SessionTimeWindow& window) const override;
  std::vector<AgentSession> search(std::string_view query, const SessionTimeWindow& window) const override;
  std::vector<SessionTurn> previewTurns(const AgentSession& session, int limit) const override;

  // The non-empty "model" of settings.json in Claude Code's folder.
  static std::optional<std::string> readDefaultModel();

  const std::optional<std::filesystem::path>& projectsRoot() const { return projectsRoot_; }
  int maxFilesToScan() const { return maxFilesToScan_; }
  int previewTailLines() const { return previewTailLines_; }
  int headLinesForMeta() const { return headLinesForMeta_; }
  const std::optional<std::string>& defaultModel() const { return defaultModel_; }

 private:
  std::vector<AgentSession> scan(const SessionTimeWindow& window, std::optional<std::string_view> query) const;

  std::optional<std::filesystem::path> projectsRoot_;
  int maxFilesToScan_;
  int previewTailLines_;
  int headLinesForMeta_;
  std::optional<std::string> defaultModel_;
  SessionClock clock_;
};

// Recently changed Claude Code transcripts and project names, for the host.
struct ClaudeTranscriptDiscovery {
  struct Session {
    std::string conversationId;
    std::string transcriptPath;
    std::optional<std::string> project;
    std::chrono::system_clock::time_point modifiedAt;
    bool operator==(const Session&) const = default;
  };

  // "projects" in Claude Code's folder; none while CLAUDE_CONFIG_DIR names no single folder,
  // since Claude Code then writes wherever it was started.
  static std::optional<std::filesystem::path> projectsRoot();
  // The path rebuilt from a folder name that begins with "-" and has two or more
  // characters (it need not exist); none for other names.
  static std::optional<std::string> projectPath(std::string_view encodedDir);
  // The same for the folder that holds a transcript.
  static std::optional<std::string> projectPathOfTranscript(std::string_view transcriptPath);
  // The last component of projectPath.
  static std::optional<std::string> projectName(std::string_view encodedDir);
  // Transcripts ("*.jsonl" in any folder of projectsRoot) modified at or after
  // now − withinSec, newest first.
  static std::vector<Session> recentSessions(double withinSec, std::chrono::system_clock::time_point now =
                                                                   std::chrono::system_clock::now());
};

}  // namespace flarepost
