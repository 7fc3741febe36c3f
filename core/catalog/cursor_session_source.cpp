/*
 * Lists and searches Cursor's past agent conversations by joining two sources: sessions built from
 * Cursor's composer catalog snapshot, and sessions built by scanning transcript files under the
 * projects folder. Both list and search take one snapshot, parse its header lists once and list
 * the projects folder once, then hand that listing and one shared map of transcript summaries to
 * the catalog step and to the transcript scan, so a file read by one is not read again by the
 * other. merge then folds transcript sessions into catalog sessions by id and sorts them newest
 * first. Each read is wrapped so that a failure gives fewer results, never an error.
 */
#include "core/catalog/cursor_session_source.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/catalog/session_scan.h"
#include "core/foundation/encoded_path_decoder.h"
#include "core/foundation/transcript_inspector.h"
#include "core/history/session_transcript_text.h"
#include "core/installer/agent_paths.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace text = platform::text;

namespace {

// How many leading transcript lines extractCwdHint searches for a "cwd" field.
constexpr std::size_t kCursorCwdLines = 40;

// True only when the name has at least one grapheme cluster and every cluster is numeric: "" is
// false, "2024" is true, "v2" is false.
bool onlyNumberCharacters(const std::string& name) {
  const auto clusters = text::graphemeClusters(name);
  return !clusters.empty() && std::all_of(clusters.begin(), clusters.end(), text::isNumericCluster);
}

// Hidden folders, encoded temp-folder paths, "agent-tools" and purely numeric names are never
// scanned as projects.
bool skippedProject(const std::string& name) {
  return name.empty() || name.starts_with(".") || name.starts_with("var-folders-") || name == "agent-tools" ||
         onlyNumberCharacters(name);
}

// Stable, so sessions with equal lastActiveAt keep their order; in merge this keeps catalog
// sessions ahead of appended transcript sessions.
void sortNewestFirst(std::vector<AgentSession>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const AgentSession& a, const AgentSession& b) { return a.lastActiveAt > b.lastActiveAt; });
}

// Combines catalog session h with transcript session t of the same id; identity and agent type
// always come from h.
AgentSession mergeOne(const AgentSession& h, const AgentSession& t) {
  AgentSession m;
  m.sessionId = h.sessionId;
  m.agentType = h.agentType;
  // A Home conversation keeps h's project and cwd as they are, even an empty cwd, so a
  // transcript's cwd cannot move it into a folder.
  if (h.project == CursorComposerCatalog::homeProjectName) {
    m.project = h.project;
    m.cwd = h.cwd;
  } else {
    // Otherwise h's cwd wins when set; the project comes from h, else from the last component of
    // the chosen cwd, else from t.
    m.cwd = h.cwd ? h.cwd : t.cwd;
    if (h.project) m.project = h.project;
    else if (m.cwd) m.project = SessionScan::lastPathComponent(*m.cwd);
    else m.project = t.project;
  }
  // A usable catalog title wins. Otherwise t's trimmed title is used unless it is empty,
  // "(untitled)" or the id, in which case h's unusable title is kept.
  if (CursorComposerCatalog::isUsableCatalogTitle(h.title, h.sessionId)) {
    m.title = h.title;
  } else {
    const std::string candidate = text::trim(t.title);
    m.title = !candidate.empty() && candidate != "(untitled)" && candidate != t.sessionId ? candidate : h.title;
  }
  // The transcript's snippet wins whenever it is non-empty.
  m.snippet = t.snippet.empty() ? h.snippet : t.snippet;
  m.startedAt = h.startedAt ? h.startedAt : t.startedAt;
  // The later of the two activity times; a tie takes t's equal value.
  m.lastActiveAt = t.lastActiveAt >= h.lastActiveAt ? t.lastActiveAt : h.lastActiveAt;
  // Rebuilt rather than copied because the cwd may have come from t.
  m.resumeCommand = AgentSession::makeResumeCommand(AgentSession::AgentType::cursor, h.sessionId, m.cwd);
  m.sourcePath = h.sourcePath ? h.sourcePath : t.sourcePath;
  m.model = h.model ? h.model : t.model;
  return m;
}

}  // namespace

// An empty clock falls back to sessionNow. defaultModel_ is read once here, so later edits to the
// CLI config are not seen by this instance.
CursorSessionSource::CursorSessionSource(fs::path projectsRoot, int maxFilesToScan, int previewTailLines,
                                         bool preferComposerHeaders, SnapshotProvider composerSnapshot,
                                         SessionClock clock)
    : projectsRoot_(std::move(projectsRoot)),
      maxFilesToScan_(maxFilesToScan),
      previewTailLines_(previewTailLines),
      preferComposerHeaders_(preferComposerHeaders),
      composerSnapshot_(std::move(composerSnapshot)),
      defaultModel_(readDefaultModel()),
      clock_(clock ? std::move(clock) : SessionClock(sessionNow)) {}

CursorSessionSource CursorSessionSource::makeDefault() {
  return CursorSessionSource(defaultProjectsRoot(), 500, 400, true);
}

fs::path CursorSessionSource::defaultProjectsRoot() { return platform::files::homeDir() / ".cursor" / "projects"; }

// Any exception from the provider or the live load becomes none, and list and search then work
// from transcripts alone.
std::optional<CursorComposerCatalog::Snapshot> CursorSessionSource::snapshot() const {
  try {
    return composerSnapshot_ ? composerSnapshot_() : CursorComposerCatalog::loadLiveSnapshot();
  } catch (...) {
    return std::nullopt;
  }
}

// One listing per call, shared by the catalog step and the scan.
std::optional<CursorSessionSource::Listing> CursorSessionSource::listProjects() const {
  try {
    return CursorComposerCatalog::listTranscripts(projectsRoot_);
  } catch (...) {
    return std::nullopt;  // each step then lists for itself
  }
}

std::vector<AgentSession> CursorSessionSource::fromCatalog(const std::optional<CursorComposerCatalog::Snapshot>& snap,
                                                           const Parsed* parsed, const SessionTimeWindow& window,
                                                           CursorComposerCatalog::TranscriptSummaries& summaries,
                                                           const Listing* listing) const {
  // No catalog sessions when headers are not preferred, there is no snapshot, or both header lists
  // are empty. clock_() is read once as `now`, and clock_ itself goes along for the window tests.
  if (!preferComposerHeaders_ || !snap || !parsed || parsed->isEmpty()) return {};
  return CursorComposerCatalog::sessions(*snap, window, projectsRoot_, clock_(), clock_, &summaries, listing, parsed);
}

// The catalog step runs before the scan so that the summaries it fills are reused by
// scanTranscripts.
std::vector<AgentSession> CursorSessionSource::list(const SessionTimeWindow& window) const {
  const auto snap = snapshot();
  const auto parsed = snap ? std::optional<Parsed>(*snap) : std::nullopt;
  const auto files = listProjects();
  const Listing* shared = files ? &*files : nullptr;
  CursorComposerCatalog::TranscriptSummaries summaries;
  auto headers = fromCatalog(snap, parsed ? &*parsed : nullptr, window, summaries, shared);
  // Dereferencing parsed is valid because parsed is set whenever snap is. With no snapshot the
  // known set is empty, so every transcript-only session is kept.
  const auto known = snap ? CursorComposerCatalog::knownComposerIds(*snap, &*parsed) : std::set<std::string>{};
  return merge(std::move(headers), scanTranscripts(window, std::nullopt, &summaries, shared), known);
}

// A blank or whitespace-only query behaves as list. Catalog sessions must contain every lowercased
// query word in their title, snippet, id, project or cwd, and the scan matches the trimmed query
// on its own.
std::vector<AgentSession> CursorSessionSource::search(std::string_view query, const SessionTimeWindow& window) const {
  const std::string trimmed = text::trim(query);
  if (trimmed.empty()) return list(window);
  const auto words = SessionScan::queryWords(trimmed);
  const auto snap = snapshot();
  const auto parsed = snap ? std::optional<Parsed>(*snap) : std::nullopt;
  const auto files = listProjects();
  const Listing* shared = files ? &*files : nullptr;
  CursorComposerCatalog::TranscriptSummaries summaries;
  std::vector<AgentSession> headers;
  for (auto& s : fromCatalog(snap, parsed ? &*parsed : nullptr, window, summaries, shared)) {
    const std::string haystack = text::lower(s.title + "\n" + s.snippet + "\n" + s.sessionId + "\n" +
                                             s.project.value_or("") + "\n" + s.cwd.value_or(""));
    if (SessionScan::containsAllWords(haystack, words)) headers.push_back(std::move(s));
  }
  const auto known = snap ? CursorComposerCatalog::knownComposerIds(*snap, &*parsed) : std::set<std::string>{};
  return merge(std::move(headers), scanTranscripts(window, trimmed, &summaries, shared), known);
}

std::vector<CursorSessionSource::FileHit> CursorSessionSource::collectFiles(const SessionTimeWindow& window,
                                                                           const Listing* listing) const {
  std::vector<FileHit> hits;
  try {
    // With a listing given, `own` stays empty and is never read. Otherwise the folder is listed
    // here, and any exception gives an empty result.
    const Listing own = listing ? Listing{} : CursorComposerCatalog::listTranscripts(projectsRoot_);
    // The listing keeps a project's files together: judge each project name once.
    const std::string* judged = nullptr;
    bool skipped = false;
    for (const auto& file : listing ? *listing : own) {
      if (!judged || *judged != file.project) {
        // `judged` points into the listing being iterated, which outlives the loop.
        judged = &file.project;
        skipped = skippedProject(file.project);
      }
      // An id of "subagents" is never turned into a session.
      if (skipped || file.id == "subagents") continue;
      if (!window.contains(file.mtime, clock_())) continue;
      hits.push_back({file.id, file.path, file.project, file.mtime, file.created});
    }
  } catch (...) {
    return {};
  }
  // Newest modification time first; ties keep the listing's sorted project and id order.
  std::stable_sort(hits.begin(), hits.end(), [](const FileHit& a, const FileHit& b) { return a.mtime > b.mtime; });
  return hits;
}

std::vector<AgentSession> CursorSessionSource::scanTranscripts(
    const SessionTimeWindow& window, std::optional<std::string_view> query,
    CursorComposerCatalog::TranscriptSummaries* summaries, const Listing* listing) const {
  std::vector<AgentSession> sessions;
  try {
    auto hits = collectFiles(window, listing);
    // A negative maxFilesToScan counts as 0, so nothing is scanned. The cut comes after the
    // newest-first sort, so the newest files are kept.
    if (hits.size() > static_cast<std::size_t>(std::max(maxFilesToScan_, 0)))
      hits.resize(static_cast<std::size_t>(std::max(maxFilesToScan_, 0)));
    const auto words = query ? SessionScan::queryWords(*query) : std::vector<std::string>{};
    // Decoding walks the file system; many transcripts share a project folder.
    std::unordered_map<std::string, std::optional<std::string>> decoded;

    for (const FileHit& hit : hits) {
      // The scan reads the same tail as the summary, so the cwd hint comes with it.
      auto tail = CursorComposerCatalog::transcriptTail(hit.path, summaries);
      const auto& summary = tail.summary;

      // Each encoded project name is decoded once; a failed decode (none) is cached too, so it is
      // not retried for later files.
      auto found = decoded.find(hit.encodedProject);
      if (found == decoded.end())
        found = decoded.emplace(hit.encodedProject, EncodedPathDecoder::decode(hit.encodedProject)).first;
      std::optional<std::string> cwd = found->second;
      // Only a folder name the decoder cannot read ("-") needs the lines themselves.
      if (!cwd) cwd = std::move(tail.cwdHint);
      // The project is the last component of the cwd, or the raw encoded folder name when no cwd
      // is known.
      const std::string project = cwd ? SessionScan::lastPathComponent(*cwd) : hit.encodedProject;

      std::string snippet = summary.snippet;
      if (query) {
        const std::string haystack =
            text::lower(summary.title + "\n" + summary.snippet + "\n" + summary.searchable + "\n" + hit.sessionId +
                        "\n" + project + "\n" + cwd.value_or("") + "\n" + hit.encodedProject);
        if (!SessionScan::containsAllWords(haystack, words)) continue;
        // For a matching search, the snippet becomes the text around the match in the searchable
        // text when one is found.
        if (auto context = SessionScan::matchContext(summary.searchable, *query)) snippet = std::move(*context);
      }

      AgentSession s;
      s.sessionId = hit.sessionId;
      s.agentType = AgentSession::AgentType::cursor;
      s.project = project;
      s.cwd = cwd;
      s.startedAt = hit.created;
      s.lastActiveAt = hit.mtime;
      // The title falls back to the session id when the summary's title is empty or "(untitled)".
      s.title = !summary.title.empty() && summary.title != "(untitled)" ? summary.title : hit.sessionId;
      s.snippet = std::move(snippet);
      s.resumeCommand = AgentSession::makeResumeCommand(s.agentType, s.sessionId, s.cwd);
      s.sourcePath = hit.path;
      s.model = defaultModel_;
      sessions.push_back(std::move(s));
    }
  } catch (...) {
    // Bad input only makes results smaller.
  }
  // Sorted outside the try, so sessions gathered before an exception still come back ordered.
  sortNewestFirst(sessions);
  return sessions;
}

std::optional<std::string> CursorSessionSource::extractCwdHint(std::span<const std::string> lines) {
  return SessionScan::firstCwd(lines, kCursorCwdLines, false, false);
}

// `index` maps each id to its position in `merged`. A transcript whose id is already there is
// merged in place. An unknown id is appended and indexed, so a second transcript of that id merges
// into it instead of being listed twice. Transcripts of ids the catalog mentions but produced no
// session for are dropped.
std::vector<AgentSession> CursorSessionSource::merge(std::vector<AgentSession> headers,
                                                     const std::vector<AgentSession>& transcripts,
                                                     const std::set<std::string>& knownComposerIds) {
  std::vector<AgentSession> merged = std::move(headers);
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < merged.size(); ++i) index.emplace(merged[i].sessionId, i);
  for (const auto& t : transcripts) {
    auto it = index.find(t.sessionId);
    if (it != index.end()) {
      merged[it->second] = mergeOne(merged[it->second], t);
    } else if (!knownComposerIds.contains(t.sessionId)) {
      index.emplace(t.sessionId, merged.size());
      merged.push_back(t);
    }
  }
  sortNewestFirst(merged);
  return merged;
}

// Falls back to the session's stored recent turns when there is no source path or its tail cannot
// be read. Otherwise the last previewTailLines_ lines within kTailBytes are parsed by the Cursor
// turn rule, with `limit` passed on.
std::vector<SessionTurn> CursorSessionSource::previewTurns(const AgentSession& session, int limit) const {
  if (!session.sourcePath) return session.recentTurns;
  auto lines = TranscriptInspector::tailLines(*session.sourcePath, previewTailLines_, TranscriptInspector::kTailBytes);
  if (!lines) return session.recentTurns;
  return SessionTranscriptText::parseTurnsOfRecords(SessionScan::recordsForRule(*lines, SessionScan::TurnRule::cursor),
                                           SessionTranscriptText::cursorTurn, limit);
}

// A missing file, unparsable text or non-object top level gives none. A key whose modelId is
// missing or empty falls through to the next: a "selectedModel" with "" and a "model" with "x"
// give "x".
std::optional<std::string> CursorSessionSource::readDefaultModel() {
  auto content = platform::files::read(Installer::cursorCliConfigPath());
  if (!content) return std::nullopt;
  auto doc = json::parse(*content);
  if (!doc || !doc->is_object()) return std::nullopt;
  for (const char* key : {"selectedModel", "model"}) {
    if (const json::Json* obj = json::getObject(*doc, key)) {
      auto id = json::getString(*obj, "modelId");
      if (id && !id->empty()) return id;
    }
  }
  return std::nullopt;
}

}  // namespace flarepost
