#pragma once
// Codex's past conversations: the rollout transcripts below "sessions" and
// "archived_sessions" of the Codex home, enriched with Codex's own thread table.
// Nothing is kept between calls.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/codex_thread_catalog.h"
#include "core/catalog/session_source.h"

namespace flarepost {

class CodexSessionSource final : public SessionSource {
 public:
  // Supplies Codex's thread table; called once per list or search.
  using MetadataProvider = std::function<CodexThreadMap()>;

  // An empty provider means the default one (the table of "state_5.sqlite" in the Codex
  // home, whatever the two roots are).
  CodexSessionSource(std::filesystem::path sessionsRoot, std::filesystem::path archivedRoot, int maxFilesToScan,
                     int previewTailLines, MetadataProvider metadataProvider = {}, SessionClock clock = sessionNow);
  // The Codex home's two folders, 400 files, 400 preview lines, the default provider.
  static CodexSessionSource makeDefault();

  AgentSession::AgentType agentType() const override { return AgentSession::AgentType::codex; }
  std::vector<AgentSession> list(const SessionTimeWindow& window) const override;
  std::vector<AgentSession> search(std::string_view query, const SessionTimeWindow& window) const override;
  std::vector<SessionTurn> previewTurns(const AgentSession& session, int limit) const override;

  // The first non-empty `model = "..."` above the first table header of the Codex
  // home's "config.toml".
  static std::optional<std::string> readDefaultModel();

  const std::optional<std::string>& defaultModel() const { return defaultModel_; }

 private:
  std::vector<AgentSession> scan(const SessionTimeWindow& window, std::optional<std::string_view> query) const;

  std::filesystem::path sessionsRoot_;
  std::filesystem::path archivedRoot_;
  int maxFilesToScan_;
  int previewTailLines_;
  std::optional<std::string> defaultModel_;
  MetadataProvider metadataProvider_;
  SessionClock clock_;
};

}  // namespace flarepost
