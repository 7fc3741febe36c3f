#pragma once
// Cursor's past agent conversations, from Cursor's own catalog (CursorComposerCatalog)
// merged with a scan of the transcripts under ".cursor/projects". Nothing is cached:
// every call reads the database, the agents window and the folders again.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/cursor_composer_catalog.h"
#include "core/catalog/session_source.h"

namespace flarepost {

class CursorSessionSource final : public SessionSource {
 public:
  using SnapshotProvider = std::function<std::optional<CursorComposerCatalog::Snapshot>()>;

  // One transcript file found by the scan.
  struct FileHit {
    std::string sessionId;
    std::string path;
    std::string encodedProject;
    SessionTime mtime = 0;
    std::optional<SessionTime> created;
    bool operator==(const FileHit&) const = default;
  };

  // An empty provider means the live snapshot.
  CursorSessionSource(std::filesystem::path projectsRoot, int maxFilesToScan, int previewTailLines,
                      bool preferComposerHeaders, SnapshotProvider composerSnapshot = {},
                      SessionClock clock = sessionNow);
  // ".cursor/projects" in the home folder, 500 files, 400 preview lines, catalog preferred.
  static CursorSessionSource makeDefault();
  static std::filesystem::path defaultProjectsRoot();

  AgentSession::AgentType agentType() const override { return AgentSession::AgentType::cursor; }
  // Conversations of an agents-window project are listed whatever their age.
  std::vector<AgentSession> list(const SessionTimeWindow& window) const override;
  std::vector<AgentSession> search(std::string_view query, const SessionTimeWindow& window) const override;
  std::vector<SessionTurn> previewTurns(const AgentSession& session, int limit) const override;

  // The `modelId` of "selectedModel", else of "model", in ".cursor/cli-config.json".
  static std::optional<std::string> readDefaultModel();
  static bool isUsableCatalogTitle(std::string_view title, std::string_view sessionId) {
    return CursorComposerCatalog::isUsableCatalogTitle(title, sessionId);
  }

  // Transcripts PROJECT/agent-transcripts/ID/ID.jsonl inside the window, newest first.
  // Hidden project folders, "var-folders-*", "agent-tools" and names made only of
  // number characters (digits of any script, "½", "Ⅷ") are not scanned.
  // A `listing` of the projects folder taken in the same call is used instead of listing it again.
  using Listing = std::vector<CursorComposerCatalog::TranscriptFile>;
  std::vector<FileHit> collectFiles(const SessionTimeWindow& window, const Listing* listing = nullptr) const;
  // Sessions from the newest maxFilesToScan transcripts; with a query only the matching ones.
  std::vector<AgentSession> scanTranscripts(const SessionTimeWindow& window, std::optional<std::string_view> query,
                                            CursorComposerCatalog::TranscriptSummaries* summaries = nullptr,
                                            const Listing* listing = nullptr) const;
  // The first non-empty "cwd" among the first 40 lines.
  static std::optional<std::string> extractCwdHint(std::span<const std::string> lines);
  // Catalog sessions with the transcript sessions merged in; a transcript of a
  // conversation the catalog knows is never listed alone.
  static std::vector<AgentSession> merge(std::vector<AgentSession> headers, const std::vector<AgentSession>& transcripts,
                                         const std::set<std::string>& knownComposerIds);

  const std::optional<std::string>& defaultModel() const { return defaultModel_; }

 private:
  std::optional<CursorComposerCatalog::Snapshot> snapshot() const;
  std::optional<Listing> listProjects() const;
  using Parsed = CursorComposerCatalog::ParsedHeaders;
  std::vector<AgentSession> fromCatalog(const std::optional<CursorComposerCatalog::Snapshot>& snapshot,
                                        const Parsed* parsed, const SessionTimeWindow& window,
                                        CursorComposerCatalog::TranscriptSummaries& summaries,
                                        const Listing* listing) const;

  std::filesystem::path projectsRoot_;
  int maxFilesToScan_;
  int previewTailLines_;
  bool preferComposerHeaders_;
  SnapshotProvider composerSnapshot_;
  std::optional<std::string> defaultModel_;
  SessionClock clock_;
};

}  // namespace flarepost
