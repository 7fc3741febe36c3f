/*
 * Lists Claude Code's past conversations from its transcript files. collectFiles looks one level
 * down, into the dash-named folders under the projects root, and picks ".jsonl" files whose
 * modification time lies in the window, newest first. scan caps that list and reads a bounded head
 * and tail of each file. From these it derives the folder, project, title and snippet, filters by
 * the query words and builds an AgentSession with a resume command and the default model. That
 * model is read once at construction. previewTurns reads a file's tail again on demand.
 * ClaudeTranscriptDiscovery gives the host a simpler listing with a cutoff instead of a window.
 */
#include "core/catalog/claude_session_source.h"

#include <algorithm>
#include <climits>

#include "core/catalog/session_scan.h"
#include "core/foundation/encoded_path_decoder.h"
#include "core/foundation/transcript_inspector.h"
#include "core/history/session_transcript_text.h"
#include "core/installer/agent_paths.h"
#include "platform/file_stat.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace text = platform::text;
using platform::files::FileStat;

namespace {

// Byte cap on the head read, applied together with the headLinesForMeta_ line count.
constexpr std::int64_t kHeadBytes = 65536;
// Number of lines read from the end of each transcript for the summary and the folder fallback.
constexpr std::int64_t kScanTailLines = 120;

struct FileHit {
  std::string sessionId;
  std::string path;
  std::string encodedDir;
  SessionTime mtime = 0;
  std::optional<SessionTime> created;
};

std::vector<FileHit> collectFiles(const fs::path& root, const SessionTimeWindow& window, SessionTime now) {
  std::vector<FileHit> hits;
  auto folders = platform::files::sortedNames(root);
  if (!folders) return hits;
  for (const auto& folder : *folders) {
    // Only names beginning with "-" are treated as encoded project folders.
    if (!folder.starts_with("-")) continue;
    auto st = platform::files::statFile(root / folder);
    if (!st || st->kind != FileStat::Kind::directory) continue;
    auto names = platform::files::sortedNames(root / folder);
    if (!names) continue;
    for (const auto& name : *names) {
      if (!name.ends_with(".jsonl")) continue;
      const fs::path path = root / folder / name;
      auto file = platform::files::statFile(path);
      if (!file || file->kind == FileStat::Kind::directory) continue;
      if (!window.contains(file->modifiedSec, now)) continue;
      // Drops the six characters of ".jsonl": "abc.jsonl" gives "abc". A file named just ".jsonl"
      // gives an empty id and is skipped.
      std::string id = name.substr(0, name.size() - 6);
      if (id.empty()) continue;
      hits.push_back({std::move(id), path.string(), folder, file->modifiedSec, file->createdSec});
    }
  }
  // Newest first; files with equal times keep folder-then-name sorted order.
  std::stable_sort(hits.begin(), hits.end(), [](const FileHit& a, const FileHit& b) { return a.mtime > b.mtime; });
  return hits;
}

std::optional<std::string> decodedFolder(std::string_view encodedDir) {
  // Needs "-" plus at least one more character; "-" alone yields nothing.
  if (encodedDir.size() < 2 || encodedDir.front() != '-') return std::nullopt;
  return EncodedPathDecoder::decode(encodedDir);
}

// The first user text of the records, unless it is only a task notification.
std::optional<std::string> firstUserTitle(std::span<const json::Json> records) {
  // INT_MAX lets every turn be parsed, so the first qualifying user turn is found wherever it sits
  // in the records.
  for (const auto& turn :
       SessionTranscriptText::parseTurnsOfRecords(records, SessionTranscriptText::claudeTurn, INT_MAX)) {
    if (turn.role == SessionTurn::Role::user && !SessionTranscriptText::isTaskNotification(turn.text))
      return SessionTranscriptText::truncate(turn.text, static_cast<int>(SessionTranscriptText::titleLimit));
  }
  return std::nullopt;
}

}  // namespace

ClaudeSessionSource::ClaudeSessionSource(std::optional<fs::path> projectsRoot, int maxFilesToScan, int previewTailLines,
                                         int headLinesForMeta, SessionClock clock)
    : projectsRoot_(std::move(projectsRoot)),
      maxFilesToScan_(maxFilesToScan),
      previewTailLines_(previewTailLines),
      headLinesForMeta_(headLinesForMeta),
      defaultModel_(readDefaultModel()),
      clock_(clock ? std::move(clock) : SessionClock(sessionNow)) {}

ClaudeSessionSource ClaudeSessionSource::makeDefault() {
  return ClaudeSessionSource(ClaudeTranscriptDiscovery::projectsRoot(), 400, 400, 40);
}

std::vector<AgentSession> ClaudeSessionSource::list(const SessionTimeWindow& window) const {
  return scan(window, std::nullopt);
}

std::vector<AgentSession> ClaudeSessionSource::search(std::string_view query, const SessionTimeWindow& window) const {
  const std::string trimmed = text::trim(query);
  // A blank or whitespace-only query behaves as a plain listing.
  if (trimmed.empty()) return list(window);
  return scan(window, trimmed);
}

std::vector<AgentSession> ClaudeSessionSource::scan(const SessionTimeWindow& window,
                                                    std::optional<std::string_view> query) const {
  std::vector<AgentSession> sessions;
  if (!projectsRoot_) return sessions;
  try {
    auto hits = collectFiles(*projectsRoot_, window, clock_());
    // A negative cap counts as zero, so nothing is scanned. The cap is applied after sorting, so
    // the newest files are the ones kept.
    if (hits.size() > static_cast<std::size_t>(std::max(maxFilesToScan_, 0)))
      hits.resize(static_cast<std::size_t>(std::max(maxFilesToScan_, 0)));
    const auto words = query ? SessionScan::queryWords(*query) : std::vector<std::string>{};

    for (const FileHit& hit : hits) {
      const auto head = TranscriptInspector::headLines(hit.path, headLinesForMeta_, kHeadBytes)
                            .value_or(std::vector<std::string>{});
      const auto tail = TranscriptInspector::scanTailLines(hit.path, kScanTailLines, TranscriptInspector::kTailBytes)
                            .value_or(std::vector<std::string>{});

      // Folder order: the first cwd in the head, then in the tail, then the name decoded from the
      // transcript's folder.
      std::optional<std::string> cwd = SessionScan::firstCwd(head, head.size(), false, true);
      if (!cwd) cwd = SessionScan::firstCwd(tail, tail.size(), false, true);
      if (!cwd) cwd = decodedFolder(hit.encodedDir);
      std::optional<std::string> project;
      if (cwd) project = SessionScan::lastPathComponent(*cwd);

      const auto headRecords = SessionScan::recordsForRule(head, SessionScan::TurnRule::claude);
      // The summary comes from the tail records when the tail could be read, otherwise from the
      // head records.
      auto summary = SessionTranscriptText::firstAndLastSnippetsOfRecords(
          tail.empty() ? headRecords : SessionScan::recordsForRule(tail, SessionScan::TurnRule::claude),
          SessionTranscriptText::claudeTurn);
      // Claude Code's bookkeeping rows often push the first prompt out of the tail
      // window; the head still holds it.
      if (!tail.empty()) {
        if (auto title = firstUserTitle(headRecords)) summary.title = std::move(*title);
      }

      std::string snippet = summary.snippet;
      if (query) {
        // Every query word must occur somewhere in the lowercased title, snippet, searchable text,
        // id, project or folder; the fields are joined by newlines.
        const std::string haystack =
            text::lower(summary.title + "\n" + summary.snippet + "\n" + summary.searchable + "\n" + hit.sessionId +
                        "\n" + project.value_or("") + "\n" + cwd.value_or(""));
        if (!SessionScan::containsAllWords(haystack, words)) continue;
        // When the match can be located in the searchable text, its context replaces the snippet.
        if (auto context = SessionScan::matchContext(summary.searchable, *query)) snippet = std::move(*context);
      }

      AgentSession s;
      s.sessionId = hit.sessionId;
      s.agentType = AgentSession::AgentType::claude;
      s.project = project;
      s.cwd = cwd;
      s.startedAt = hit.created;
      s.lastActiveAt = hit.mtime;
      s.title = std::move(summary.title);
      s.snippet = std::move(snippet);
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

std::vector<SessionTurn> ClaudeSessionSource::previewTurns(const AgentSession& session, int limit) const {
  // Without a transcript path, or when its tail cannot be read, the turns stored on the session
  // are returned.
  if (!session.sourcePath) return session.recentTurns;
  auto lines = TranscriptInspector::tailLines(*session.sourcePath, previewTailLines_, TranscriptInspector::kTailBytes);
  if (!lines) return session.recentTurns;
  return SessionTranscriptText::parseTurnsOfRecords(SessionScan::recordsForRule(*lines, SessionScan::TurnRule::claude),
                                           SessionTranscriptText::claudeTurn, limit);
}

std::optional<std::string> ClaudeSessionSource::readDefaultModel() {
  const auto settings = Installer::claudeSettingsPath();
  if (!settings) return std::nullopt;
  auto content = platform::files::read(*settings);
  if (!content) return std::nullopt;
  auto doc = json::parse(*content);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto model = json::getString(*doc, "model");
  // An empty "model" counts as none.
  if (!model || model->empty()) return std::nullopt;
  return model;
}

// ---------------------------------------------------------------------------

std::optional<fs::path> ClaudeTranscriptDiscovery::projectsRoot() {
  auto projects = Installer::claudeProjectsDir();
  if (!projects) return std::nullopt;
  return std::move(*projects);
}

std::optional<std::string> ClaudeTranscriptDiscovery::projectPath(std::string_view encodedDir) {
  return decodedFolder(encodedDir);
}

std::optional<std::string> ClaudeTranscriptDiscovery::projectPathOfTranscript(std::string_view transcriptPath) {
  // Uses the name of the transcript's parent folder; for example
  // ".../projects/-Users-x-app/abc.jsonl" gives "-Users-x-app".
  return projectPath(fs::path(transcriptPath).parent_path().filename().string());
}

std::optional<std::string> ClaudeTranscriptDiscovery::projectName(std::string_view encodedDir) {
  auto path = projectPath(encodedDir);
  if (!path) return std::nullopt;
  return SessionScan::lastPathComponent(*path);
}

std::vector<ClaudeTranscriptDiscovery::Session> ClaudeTranscriptDiscovery::recentSessions(
    double withinSec, std::chrono::system_clock::time_point now) {
  std::vector<Session> found;
  try {
    const auto projects = projectsRoot();
    if (!projects) return found;
    const fs::path& root = *projects;
    auto folders = platform::files::sortedNames(root);
    if (!folders) return found;
    // Example: now at 1000 and withinSec 300 give a cutoff of 700, so files modified at 700 or
    // later are kept.
    const double cutoff = SessionScan::secondsOf(now) - withinSec;
    // Unlike collectFiles, this applies neither the "-" prefix test nor a folder check; a name
    // that cannot be listed is skipped.
    for (const auto& folder : *folders) {
      auto names = platform::files::sortedNames(root / folder);
      if (!names) continue;
      const auto project = projectName(folder);
      for (const auto& name : *names) {
        if (!name.ends_with(".jsonl")) continue;
        const fs::path path = root / folder / name;
        auto st = platform::files::statFile(path);
        // Written as a negated test so that a NaN modification time is also rejected.
        if (!st || !(st->modifiedSec >= cutoff)) continue;
        found.push_back({name.substr(0, name.size() - 6), path.string(), project,
                         SessionScan::timePoint(st->modifiedSec)});
      }
    }
  } catch (...) {
    // Any exception discards everything found so far, unlike scan, which keeps partial results.
    return {};
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Session& a, const Session& b) { return a.modifiedAt > b.modifiedAt; });
  return found;
}

}  // namespace flarepost
