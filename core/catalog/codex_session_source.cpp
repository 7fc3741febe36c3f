/*
 * Lists Codex conversations from the rollout files under the sessions and archived roots. collect
 * walks both trees depth first and keeps regular files whose names yield a session id and whose
 * modification time lies in the window. scan sorts these hits newest first, caps them and loads
 * thread metadata from the provider; by default that is the thread catalog database. Sub-agent
 * threads are skipped. Without a query, a metadata row that names both a title and a folder spares
 * reading the file; otherwise the head and tail lines supply the summary and the folder.
 * previewTurns reads a file's tail again, and readDefaultModel reads the top-level model from the
 * TOML configuration.
 */
#include "core/catalog/codex_session_source.h"

#include <algorithm>

#include "core/catalog/codex_transcript_discovery.h"
#include "core/catalog/session_scan.h"
#include "core/foundation/transcript_inspector.h"
#include "core/history/session_transcript_text.h"
#include "core/installer/agent_paths.h"
#include "platform/file_stat.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;
namespace text = platform::text;
using platform::files::FileStat;

namespace {

// Lines read from each end of a rollout file.
constexpr std::int64_t kScanLines = 160;
// Only the first 40 of the merged head and tail lines are searched for a folder.
constexpr std::size_t kCodexCwdLines = 40;

struct CodexFileHit {
  std::string sessionId;
  std::string path;
  SessionTime mtime = 0;
  std::optional<SessionTime> created;
};

// Depth first, each folder's names in sorted order, hidden entries and everything below
// them skipped; linked folders are not entered.
void collect(const fs::path& folder, const SessionTimeWindow& window, SessionTime now, std::vector<CodexFileHit>& hits,
             int depth = 0) {
  // Bounds the recursion at 64 levels.
  if (depth > 64) return;
  auto names = platform::files::sortedNames(folder);
  if (!names) return;
  for (const auto& name : *names) {
    if (name.starts_with(".")) continue;
    const fs::path path = folder / name;
    auto own = platform::files::statFile(path, false);
    if (!own) continue;
    if (own->kind == FileStat::Kind::directory) {
      collect(path, window, now, hits, depth + 1);
      continue;
    }
    auto id = CodexTranscriptDiscovery::sessionId(name);
    // Only regular files count, so a linked file is skipped even when its name yields an id.
    if (!id || own->kind != FileStat::Kind::regular) continue;
    if (!window.contains(own->modifiedSec, now)) continue;
    hits.push_back({std::move(*id), path.string(), own->modifiedSec, own->createdSec});
  }
}

}  // namespace

CodexSessionSource::CodexSessionSource(fs::path sessionsRoot, fs::path archivedRoot, int maxFilesToScan,
                                       int previewTailLines, MetadataProvider metadataProvider, SessionClock clock)
    : sessionsRoot_(std::move(sessionsRoot)),
      archivedRoot_(std::move(archivedRoot)),
      maxFilesToScan_(maxFilesToScan),
      previewTailLines_(previewTailLines),
      defaultModel_(readDefaultModel()),
      metadataProvider_(metadataProvider ? std::move(metadataProvider)
                                         : MetadataProvider([] { return CodexThreadCatalog::load(CodexThreadCatalog::defaultDatabase()); })),
      clock_(clock ? std::move(clock) : SessionClock(sessionNow)) {}

CodexSessionSource CodexSessionSource::makeDefault() {
  return CodexSessionSource(CodexTranscriptDiscovery::sessionsRoot(), CodexTranscriptDiscovery::archivedRoot(), 400,
                            400);
}

std::vector<AgentSession> CodexSessionSource::list(const SessionTimeWindow& window) const {
  return scan(window, std::nullopt);
}

std::vector<AgentSession> CodexSessionSource::search(std::string_view query, const SessionTimeWindow& window) const {
  const std::string trimmed = text::trim(query);
  if (trimmed.empty()) return list(window);
  return scan(window, trimmed);
}

std::vector<AgentSession> CodexSessionSource::scan(const SessionTimeWindow& window,
                                                   std::optional<std::string_view> query) const {
  std::vector<AgentSession> sessions;
  try {
    const SessionTime now = clock_();
    std::vector<CodexFileHit> hits;
    // A root that cannot be stat'ed is skipped; hits from both roots go into one list.
    for (const fs::path& root : {sessionsRoot_, archivedRoot_}) {
      if (platform::files::statFile(root)) collect(root, window, now, hits);
    }
    std::stable_sort(hits.begin(), hits.end(), [](const CodexFileHit& a, const CodexFileHit& b) { return a.mtime > b.mtime; });
    CodexThreadMap threads;
    // If loading the metadata fails, the map stays empty and every file is read instead.
    try {
      threads = metadataProvider_();
    } catch (...) {
    }
    // The cap is applied after sorting across both roots, so the newest files are kept; a negative
    // cap keeps none.
    if (hits.size() > static_cast<std::size_t>(std::max(maxFilesToScan_, 0)))
      hits.resize(static_cast<std::size_t>(std::max(maxFilesToScan_, 0)));
    const auto words = query ? SessionScan::queryWords(*query) : std::vector<std::string>{};

    for (const CodexFileHit& hit : hits) {
      auto found = threads.find(hit.sessionId);
      const CodexThreadMetadata* row = found == threads.end() ? nullptr : &found->second;
      // A thread that its metadata marks as a sub-agent's is dropped from the results.
      if (row && row->isSubagent()) continue;
      const std::optional<std::string> rowTitle = row ? row->displayTitle() : std::nullopt;

      std::vector<std::string> lines;
      SessionTranscriptText::Summary summary;
      // Without a query, a row that already names the thread and its folder spares the read.
      const bool fastPath = !query && row && rowTitle && row->cwd;
      if (!fastPath) {
        if (auto head = TranscriptInspector::headLines(hit.path, kScanLines, TranscriptInspector::kTailBytes))
          lines = std::move(*head);
        if (auto tail = TranscriptInspector::scanTailLines(hit.path, kScanLines, TranscriptInspector::kTailBytes))
          lines.insert(lines.end(), std::make_move_iterator(tail->begin()), std::make_move_iterator(tail->end()));
        if (!lines.empty())
          summary = SessionTranscriptText::firstAndLastSnippetsOfRecords(SessionScan::recordsForRule(lines, SessionScan::TurnRule::codex), SessionTranscriptText::codexTurn);
      }

      std::optional<std::string> cwd;
      // The folder from the metadata row wins; otherwise it comes from the transcript lines.
      if (row && row->cwd) cwd = row->cwd;
      else cwd = SessionScan::firstCwd(lines, kCodexCwdLines, true, false);
      std::optional<std::string> project;
      if (cwd) project = SessionScan::lastPathComponent(*cwd);

      // The metadata title is preferred; an empty result falls back to the session id further
      // down.
      const std::string candidateTitle = rowTitle ? *rowTitle : summary.title;
      std::string catalogPreview;
      // The row's preview is preferred, then its first user message.
      if (row) catalogPreview = row->preview ? *row->preview : row->firstUserMessage.value_or("");

      std::optional<std::string> context;
      if (query) {
        const std::string haystack =
            text::lower(candidateTitle + "\n" + catalogPreview + "\n" + summary.snippet + "\n" + summary.searchable +
                        "\n" + hit.sessionId + "\n" + project.value_or("") + "\n" + cwd.value_or(""));
        if (!SessionScan::containsAllWords(haystack, words)) continue;
        context = SessionScan::matchContext(summary.searchable, *query);
      }

      AgentSession s;
      s.sessionId = hit.sessionId;
      s.agentType = AgentSession::AgentType::codex;
      s.project = project;
      s.cwd = cwd;
      s.startedAt = hit.created;
      s.lastActiveAt = hit.mtime;
      s.title = candidateTitle.empty() ? hit.sessionId : candidateTitle;
      // Snippet order: the match context, then the catalog preview, then the transcript snippet.
      s.snippet = context ? *context : !catalogPreview.empty() ? catalogPreview : summary.snippet;
      s.resumeCommand = AgentSession::makeResumeCommand(s.agentType, s.sessionId, s.cwd);
      s.sourcePath = hit.path;
      s.model = defaultModel_;
      sessions.push_back(std::move(s));
    }
  } catch (...) {
    // Bad input only makes results smaller.
  }
  // Sessions built before an exception are still returned, sorted newest first.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const AgentSession& a, const AgentSession& b) { return a.lastActiveAt > b.lastActiveAt; });
  return sessions;
}

std::vector<SessionTurn> CodexSessionSource::previewTurns(const AgentSession& session, int limit) const {
  if (!session.sourcePath) return session.recentTurns;
  auto lines = TranscriptInspector::tailLines(*session.sourcePath, previewTailLines_, TranscriptInspector::kTailBytes);
  if (!lines) return session.recentTurns;
  return SessionTranscriptText::parseTurnsOfRecords(SessionScan::recordsForRule(*lines, SessionScan::TurnRule::codex),
                                           SessionTranscriptText::codexTurn, limit);
}

std::optional<std::string> CodexSessionSource::readDefaultModel() {
  auto content = platform::files::read(Installer::codexConfigTomlPath());
  // Content that is not valid UTF-8 yields no model.
  if (!content || !text::isValidUtf8(*content)) return std::nullopt;
  static const auto pattern = text::Regex::fixed(R"re(^model\s*=\s*"([^"]*)")re");
  for (const auto& raw : text::split(*content, '\n')) {
    std::string_view line = raw;
    auto horizontal = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && horizontal(line.front())) line.remove_prefix(1);
    while (!line.empty() && horizontal(line.back())) line.remove_suffix(1);
    // Stops at the first table header, so only top-level keys count; a model line after
    // "[profiles.a]" is ignored.
    if (line.starts_with("[")) break;
    auto match = pattern.first(line);
    if (!match) continue;
    std::string value = match->str(1);
    // An empty quoted value is skipped, and the search goes on to later lines.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

}  // namespace flarepost
