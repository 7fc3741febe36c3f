/*
 * Reads Cursor's conversation catalog from its global state database and turns it into
 * AgentSession records. loadSnapshot copies four raw JSON texts from the database plus sidebar
 * titles into a Snapshot. parseHeaders, parseProjectPaths and knownComposerIds interpret that
 * snapshot. sessions merges both header lists with the sidebar titles, maps each conversation to a
 * project path, locates its transcript below the projects folder through TranscriptFinder, fills
 * weak titles and empty snippets from the transcript tail, and sorts by last activity. Optional
 * caches (TranscriptSummaries, a transcript listing, ParsedHeaders) let several calls share work.
 * Errors shrink the output rather than propagate.
 */
#include "core/catalog/cursor_composer_catalog.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/catalog/session_scan.h"
#include "core/control/cursor_cdp_agents.h"
#include "core/foundation/transcript_inspector.h"
#include "core/history/session_transcript_text.h"
#include "platform/cursor_user_data.h"
#include "platform/file_stat.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/json_line.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace text = platform::text;
namespace sqlite = platform::sqlite;
using Json = json::Json;

namespace {

// Timeout in seconds passed to the sidebar-title query.
constexpr double kTitlesTimeoutSec = 1.5;
// At most 160 lines from a transcript's end feed its summary.
constexpr std::int64_t kTailLines = 160;
// Line limit passed to SessionScan::firstCwd when taking a transcript's working folder.
constexpr std::size_t kComposerCwdLines = 40;

// One text read: trimmed, valid UTF-8 and not empty, or none.
std::optional<std::string> scalar(const fs::path& database, std::string_view sql, const std::vector<sqlite::Value>& params,
                                  CursorComposerCatalog::ReadLimits limits) {
  // Each read opens its own reader, and both the busy timeout and the deadline come from
  // limits.perRead.
  sqlite::ReadOptions options;
  options.busyTimeout = limits.perRead;
  options.deadline = std::chrono::steady_clock::now() + limits.perRead;
  auto reader = sqlite::Reader::open(database, options);
  if (!reader) return std::nullopt;
  auto value = reader->value(sql, params);
  // No result, or an absent value, gives none.
  if (!value || !*value) return std::nullopt;
  auto raw = sqlite::textOf(**value);
  // Non-text cells and invalid UTF-8 give none, so the JSON parsers later only receive valid text.
  if (!raw || !text::isValidUtf8(*raw)) return std::nullopt;
  std::string trimmed = text::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> nonempty(const Json& obj, std::string_view key) {
  auto s = json::getString(obj, key);
  if (!s) return std::nullopt;
  std::string t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// -1 marks a character that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path of a "file:" URL; none for other schemes, a bad escape or no path.
std::optional<std::string> fileUrlPath(std::string_view url) {
  if (url.size() < 5 || !text::equalsCaseInsensitive(url.substr(0, 5), "file:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  if (rest.starts_with("//")) {
    const auto slash = rest.find('/', 2);
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash);
  }
  // Query and fragment are dropped; when neither is present, the minimum of two npos values is
  // npos and substr keeps everything.
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // A "%" needs two more characters, so "/a%2" fails.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hexValue(rest[i + 1]), lo = hexValue(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%20" gives 2*16+0 = 32, a space.
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The decoded bytes must form valid UTF-8, so a lone "%FF" fails.
  if (path.empty() || !text::isValidUtf8(path)) return std::nullopt;
  return path;
}

// Transcript lookups of one call. The fallback indexes the projects folder once, on
// first need: every project folder in sorted order, the first that holds ID/ID.jsonl
// for an id, which is what a search of the folders per conversation would find.
class TranscriptFinder {
 public:
  // When a listing is given, it must outlive the finder: listed_ keeps views and pointers into its
  // elements.
  explicit TranscriptFinder(fs::path root, const std::vector<CursorComposerCatalog::TranscriptFile>* listing = nullptr)
      : root_(std::move(root)), listing_(listing) {}

  // Lookup order is the project folder encoded from cwd, then "empty-window", then an index of all
  // projects. Ids failing isSafeComposerId return before any path is built from them.
  std::optional<std::string> find(std::string_view id, const std::optional<std::string>& cwd) {
    if (!CursorComposerCatalog::isSafeComposerId(id)) return std::nullopt;
    const std::string name(id);
    if (cwd && !cwd->empty()) {
      const std::string encoded = CursorComposerCatalog::encodeProjectDir(*cwd);
      // An empty encoding, which comes from a cwd like "/" or "..", names no project folder.
      if (!encoded.empty()) {
        if (auto p = existing(encoded, name)) return p;
      }
    }
    if (auto p = existing("empty-window", name)) return p;
    const auto& idx = index();
    auto it = idx.find(name);
    if (it == idx.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::optional<std::string> existing(const std::string& project, const std::string& id) {
    // The listing of this call already knows every transcript outside hidden folders.
    if (listing_ && !project.starts_with(".")) {
      if (!listed_) {
        // The map is built once, on first use; its keys view strings held in listing_.
        listed_.emplace();
        for (const auto& file : *listing_) listed_->emplace(std::pair<std::string_view, std::string_view>(file.project, file.id), &file.path);
      }
      auto it = listed_->find(std::pair<std::string_view, std::string_view>(project, id));
      if (it == listed_->end()) return std::nullopt;
      return *it->second;
    }
    // Without a listing, the file's existence is checked at
    // root/project/agent-transcripts/ID/ID.jsonl.
    const fs::path p = root_ / project / "agent-transcripts" / id / (id + ".jsonl");
    if (platform::files::statFile(p)) return p.string();
    return std::nullopt;
  }

  const std::map<std::string, std::string>& index() {
    // With a listing, the index comes from it; emplace keeps the first listed path for each id.
    if (!index_ && listing_) {
      index_.emplace();
      for (const auto& file : *listing_)
        if (CursorComposerCatalog::isSafeComposerId(file.id)) index_->emplace(file.id, file.path);
    }
    // Without a listing, the folders are scanned once and the result is kept for later finds.
    if (!index_) {
      index_.emplace();
      for (const auto& project : platform::files::sortedNames(root_).value_or(std::vector<std::string>{})) {
        if (project.starts_with(".")) continue;
        auto st = platform::files::statFile(root_ / project);
        // Entries that are not folders are skipped.
        if (!st || st->kind != platform::files::FileStat::Kind::directory) continue;
        for (const auto& id : platform::files::sortedNames(root_ / project / "agent-transcripts")
                                  .value_or(std::vector<std::string>{})) {
          // The contains check keeps the first project, in sorted order, that holds an id.
          if (!CursorComposerCatalog::isSafeComposerId(id) || index_->contains(id)) continue;
          if (auto p = existing(project, id)) index_->emplace(id, *p);
        }
      }
    }
    return *index_;
  }

  fs::path root_;
  const std::vector<CursorComposerCatalog::TranscriptFile>* listing_;
  std::optional<std::map<std::pair<std::string_view, std::string_view>, const std::string*>> listed_;
  std::optional<std::map<std::string, std::string>> index_;
};

}  // namespace

// True only when neither header list parses to any header.
bool CursorComposerCatalog::Snapshot::isEmpty() const {
  // The shorter text first: a header there spares parsing the longer one.
  const bool aggregateFirst = composerDataHeadersJSON.size() <= headersJSON.size();
  const std::string& first = aggregateFirst ? composerDataHeadersJSON : headersJSON;
  const std::string& second = aggregateFirst ? headersJSON : composerDataHeadersJSON;
  return parseHeaders(first).empty() && parseHeaders(second).empty();
}

// Parses both lists once, so the result can be handed to knownComposerIds and sessions instead of
// reparsing.
CursorComposerCatalog::ParsedHeaders::ParsedHeaders(const Snapshot& snapshot)
    : headers(parseHeaders(snapshot.headersJSON)), composerData(parseHeaders(snapshot.composerDataHeadersJSON)) {}

std::map<std::string, std::string> CursorComposerCatalog::liveAgentsTitles() {
  try {
    // A failing or throwing sidebar query gives no titles rather than failing the caller.
    return CursorCDPJumpClient::agentsSidebarTitles(kTitlesTimeoutSec);
  } catch (...) {
    return {};
  }
}

fs::path CursorComposerCatalog::globalStateDatabase() {
  return platform::cursorUserDataDir() / "User" / "globalStorage" / "state.vscdb";
}

std::optional<CursorComposerCatalog::Snapshot> CursorComposerCatalog::loadLiveSnapshot(const TitlesReader& titles,
                                                                                       ReadLimits limits) {
  return loadSnapshot(globalStateDatabase(), titles, limits);
}

std::optional<CursorComposerCatalog::Snapshot> CursorComposerCatalog::loadSnapshot(const fs::path& database,
                                                                                   const TitlesReader& titles,
                                                                                   ReadLimits limits) {
  try {
    // A missing database gives none before any reader is opened.
    if (!platform::files::statFile(database)) return std::nullopt;
    // Reads one key through keyQuery; each call is a separate read bounded by limits.
    auto key = [&](std::string_view k) {
      return scalar(database, keyQuery, {sqlite::Value(std::string(k))}, limits);
    };
    Snapshot s;
    // A missing key falls back to valid JSON: the empty header list, "{}" for membership and "[]"
    // for projects.
    s.headersJSON = key(headersKey).value_or(std::string(emptyHeaderList));
    s.composerDataHeadersJSON = scalar(database, aggregateQuery, {}, limits).value_or(std::string(emptyHeaderList));
    s.membershipJSON = key(membershipKey).value_or("{}");
    s.projectsJSON = key(projectsKey).value_or("[]");
    try {
      // A given reader replaces the live sidebar query; an exception from either leaves the titles
      // empty.
      s.agentsTitles = titles ? titles() : liveAgentsTitles();
    } catch (...) {
      s.agentsTitles.clear();
    }
    // A snapshot with no headers gives none even if sidebar titles exist, since isEmpty looks only
    // at headers.
    if (s.isEmpty()) return std::nullopt;
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

// Signed integers pass as they are; unsigned values above the int64 maximum give none. Floats that
// are finite and in [-2^63, 2^63) are truncated toward zero, so 1.7e12 gives 1700000000000. Other
// JSON types give none.
std::optional<std::int64_t> CursorComposerCatalog::int64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 2^63 is exactly representable as a double while the int64 maximum is not, hence the
    // half-open bound.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(d) || d < -kLimit || d >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::vector<CursorComposerCatalog::Header> CursorComposerCatalog::parseHeaders(std::string_view textIn) {
  std::vector<Header> out;
  try {
    // Invalid UTF-8, a document that is not an object, or a missing "allComposers" array gives the
    // empty list.
    if (!text::isValidUtf8(textIn)) return out;
    auto doc = json::parseFast(textIn);
    if (!doc || !doc->is_object()) return out;
    const Json* all = json::getArray(*doc, "allComposers");
    if (!all) return out;
    // One element that is not an object rejects the whole list, not just that item.
    for (const auto& item : *all)
      if (!item.is_object()) return out;
    auto number = [](const Json& obj, const char* key) -> std::optional<std::int64_t> {
      auto it = obj.find(key);
      return it == obj.end() ? std::nullopt : int64(*it);
    };
    for (const auto& item : *all) {
      auto id = json::getString(item, "composerId");
      if (!id) continue;
      std::string trimmed = text::trim(*id);
      // Ids that are blank after trimming or start with "empty" are skipped.
      if (trimmed.empty() || trimmed.starts_with("empty")) continue;
      // Name and subtitle are trimmed, with blank mapped to none; timestamps go through int64 or
      // become none.
      out.push_back(Header{std::move(trimmed), nonempty(item, "name"), nonempty(item, "subtitle"),
                           number(item, "createdAt"), number(item, "lastUpdatedAt")});
    }
  } catch (...) {
    // An exception discards headers already gathered.
    return {};
  }
  return out;
}

// Precedence is uri.fsPath, then uri.path, then "folder" decoded as a file URL, then an id of
// "empty-window", which maps to homeWorkspaceSentinel.
std::optional<std::string> CursorComposerCatalog::workspacePath(const Json& workspace) {
  try {
    if (!workspace.is_object()) return std::nullopt;
    if (const Json* uri = json::getObject(workspace, "uri")) {
      if (auto p = nonempty(*uri, "fsPath")) return p;
      if (auto p = nonempty(*uri, "path")) return p;
    }
    if (auto folder = nonempty(workspace, "folder")) {
      if (auto p = fileUrlPath(*folder)) return p;
    }
    if (auto id = json::getString(workspace, "id"); id && text::trim(*id) == "empty-window")
      return std::string(homeWorkspaceSentinel);
  } catch (...) {
  }
  return std::nullopt;
}

// Maps conversation id to project path by joining membership (conversation to project id) with the
// projects list.
std::map<std::string, std::string> CursorComposerCatalog::parseProjectPaths(std::string_view membershipJSON,
                                                                            std::string_view projectsJSON) {
  std::map<std::string, std::string> out;
  try {
    auto membership = json::parseFast(membershipJSON);
    if (!membership || !membership->is_object()) return out;
    std::map<std::string, std::string> projects;
    if (auto list = json::parseFast(projectsJSON)) {
      // The array form counts only if every element is an object; the object form keys projects by
      // member name. A later entry with the same id overwrites an earlier one.
      if (list->is_array() && std::all_of(list->begin(), list->end(), [](const Json& e) { return e.is_object(); })) {
        for (const auto& e : *list) {
          auto id = nonempty(e, "id");
          if (!id) continue;
          auto it = e.find("workspace");
          if (it == e.end()) continue;
          if (auto path = workspacePath(*it)) projects.insert_or_assign(*id, *path);
        }
      } else if (list->is_object()) {
        for (const auto& [name, value] : list->items()) {
          if (!value.is_object()) continue;
          auto it = value.find("workspace");
          if (it == value.end()) continue;
          if (auto path = workspacePath(*it)) projects.insert_or_assign(name, *path);
        }
      }
    }
    // Values that are not strings, are blank, or name an unknown project are skipped.
    for (const auto& [conversation, value] : membership->items()) {
      if (!value.is_string()) continue;
      const std::string project = text::trim(value.get_ref<const std::string&>());
      if (project.empty()) continue;
      auto it = projects.find(project);
      if (it != projects.end()) out.insert_or_assign(conversation, it->second);
    }
  } catch (...) {
    // An exception discards every mapping.
    return {};
  }
  return out;
}

// The union of ids from both header lists and the sidebar titles; a given parsed avoids reparsing
// the snapshot.
std::set<std::string> CursorComposerCatalog::knownComposerIds(const Snapshot& snapshot, const ParsedHeaders* parsed) {
  // own is built only when parsed is null, and lists refers to whichever one exists.
  const std::optional<ParsedHeaders> own = parsed ? std::nullopt : std::optional<ParsedHeaders>(snapshot);
  const ParsedHeaders& lists = parsed ? *parsed : *own;
  std::set<std::string> ids;
  for (const auto& h : lists.headers) ids.insert(h.composerId);
  for (const auto& h : lists.composerData) ids.insert(h.composerId);
  for (const auto& [id, title] : snapshot.agentsTitles) ids.insert(id);
  return ids;
}

std::string CursorComposerCatalog::encodeProjectDir(std::string_view path) {
  // Tilde is expanded and the path normalized first: "/tmp/x/../my_app" becomes "/tmp/my_app",
  // which encodes as "tmp-my-app".
  const fs::path normal = fs::path(platform::files::expandTilde(path)).lexically_normal();
  std::string out;
  for (const auto& part : normal) {
    std::string component = part.string();
    // A path made of slashes alone keeps "//" as its root (POSIX leaves its meaning open):
    // like "/", it names no folder below the projects folder. Nor does a relative path's "..".
    if (component.find_first_not_of('/') == std::string::npos || component == "." || component == "..") continue;
    // Underscores become dashes, so "my_app" and "my-app" encode alike.
    std::replace(component.begin(), component.end(), '_', '-');
    if (!out.empty()) out += '-';
    out += component;
  }
  return out;
}

bool CursorComposerCatalog::isSafeComposerId(std::string_view id) {
  // Accepts 8 to 80 ASCII letters, digits and dashes; "abc" is too short and "a/b" fails on the
  // slash.
  if (id.size() < 8 || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<std::string> CursorComposerCatalog::transcriptPath(std::string_view composerId,
                                                                 const std::optional<std::string>& cwd,
                                                                 const fs::path& projectsRoot) {
  try {
    // A one-off finder with no listing, so every lookup goes to the file system.
    return TranscriptFinder(projectsRoot).find(composerId, cwd);
  } catch (...) {
    return std::nullopt;
  }
}

// Every root/project/agent-transcripts/ID/ID.jsonl that stat finds, in sorted project then id
// order, with hidden projects skipped. Ids are not checked here; the finder's index checks them.
std::vector<CursorComposerCatalog::TranscriptFile> CursorComposerCatalog::listTranscripts(const fs::path& root) {
  std::vector<TranscriptFile> files;
  for (const auto& project : platform::files::sortedNames(root).value_or(std::vector<std::string>{})) {
    if (project.starts_with(".")) continue;
    const fs::path transcripts = root / project / "agent-transcripts";
    for (const auto& id : platform::files::sortedNames(transcripts).value_or(std::vector<std::string>{})) {
      // Reaching ID/ID.jsonl already proves ID a folder.
      fs::path path = transcripts / id / (id + ".jsonl");
      auto st = platform::files::statFile(path);
      if (!st) continue;
      files.push_back({project, id, path.string(), st->modifiedSec, st->createdSec});
    }
  }
  return files;
}

std::optional<std::string> CursorComposerCatalog::usableTitle(std::string_view title) {
  std::string t = text::trim(title);
  // A title of "[object Object]" counts as blank.
  if (t.empty() || t == "[object Object]") return std::nullopt;
  return t;
}

bool CursorComposerCatalog::isUsableCatalogTitle(std::string_view title, std::string_view sessionId) {
  // Static, so the pattern is built once.
  static const auto bareUuid =
      text::Regex::fixed("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  const std::string t = text::trim(title);
  // Also rejects "(untitled)", the session's own id, and a bare UUID.
  return !t.empty() && t != "(untitled)" && t != sessionId && !bareUuid.fullMatch(t);
}

SessionTranscriptText::Summary CursorComposerCatalog::transcriptSummary(const std::string& path,
                                                                        TranscriptSummaries* summaries) {
  return transcriptTail(path, summaries).summary;
}

CursorComposerCatalog::TranscriptTail CursorComposerCatalog::transcriptTail(const std::string& path,
                                                                            TranscriptSummaries* summaries) {
  if (summaries) {
    // A cache hit returns the stored tail without reading the file.
    if (auto it = summaries->find(path); it != summaries->end()) return it->second;
  }
  // An unreadable file gives no lines, and so a summary of no records.
  const auto lines = TranscriptInspector::scanTailLines(path, kTailLines, TranscriptInspector::kTailBytes)
                         .value_or(std::vector<std::string>{});
  TranscriptTail tail{SessionTranscriptText::firstAndLastSnippetsOfRecords(
                          SessionScan::recordsForRule(lines, SessionScan::TurnRule::cursor),
                          SessionTranscriptText::cursorTurn),
                      SessionScan::firstCwd(lines, kComposerCwdLines, false, false)};
  // The tail is stored even when empty, so a failing file is read once per cache.
  if (summaries) summaries->insert_or_assign(path, tail);
  return tail;
}

std::vector<AgentSession> CursorComposerCatalog::sessions(const Snapshot& snapshot, const SessionTimeWindow& window,
                                                          const fs::path& projectsRoot, SessionTime now,
                                                          const SessionClock& clock, TranscriptSummaries* summaries,
                                                          const std::vector<TranscriptFile>* listing,
                                                          const ParsedHeaders* parsed) {
  std::vector<AgentSession> out;
  try {
    const std::optional<ParsedHeaders> own = parsed ? std::nullopt : std::optional<ParsedHeaders>(snapshot);
    const ParsedHeaders& lists = parsed ? *parsed : *own;
    std::map<std::string, Header> headers;
    // A composerData entry replaces a headers entry with the same id.
    for (const auto& h : lists.headers) headers.insert_or_assign(h.composerId, h);
    for (const auto& h : lists.composerData) headers.insert_or_assign(h.composerId, h);

    std::set<std::string> titled;
    // Only usable sidebar titles count. Unknown ids get a title-only header; an existing name that
    // is missing, blank or "[object Object]" is replaced. titled records each id that had such a
    // title.
    for (const auto& [id, title] : snapshot.agentsTitles) {
      auto usable = usableTitle(title);
      if (!usable) continue;
      titled.insert(id);
      auto it = headers.find(id);
      if (it == headers.end()) {
        headers.emplace(id, Header{id, *usable, std::nullopt, std::nullopt, std::nullopt});
        continue;
      }
      auto& name = it->second.name;
      if (!name || text::trim(*name).empty() || *name == "[object Object]") name = *usable;
    }

    const auto paths = parseProjectPaths(snapshot.membershipJSON, snapshot.projectsJSON);
    TranscriptFinder finder(projectsRoot, listing);
    for (const auto& [id, h] : headers) {
      std::optional<std::string> cwd;
      std::optional<std::string> project;
      auto p = paths.find(id);
      if (p != paths.end()) {
        // The sentinel gives the home project name and no cwd.
        if (p->second == homeWorkspaceSentinel) {
          project = std::string(homeProjectName);
        } else {
          cwd = p->second;
          project = SessionScan::lastPathComponent(p->second);
        }
      }

      SessionTime active;
      // Last activity is lastUpdatedAt, else createdAt, else now for a sidebar-titled id;
      // otherwise the conversation is dropped. Values below 1 count as missing. 1700000000123 ms
      // gives 1700000000.123 s.
      if (h.lastUpdatedAtMs && *h.lastUpdatedAtMs >= 1) active = static_cast<double>(*h.lastUpdatedAtMs) / 1000.0;
      else if (h.createdAtMs && *h.createdAtMs >= 1) active = static_cast<double>(*h.createdAtMs) / 1000.0;
      else if (titled.contains(id)) active = now;
      else continue;

      // Only conversations without a project path are filtered by the window; those with one are
      // kept whatever their time. An empty clock falls back to sessionNow.
      if (p == paths.end() && !window.contains(active, clock ? clock() : sessionNow())) continue;

      const auto transcript = finder.find(id, cwd);
      // A missing or unusable name falls back to the id.
      std::string title = h.name ? usableTitle(*h.name).value_or(id) : id;
      std::string snippet = h.subtitle.value_or("");
      const bool titleUnusable = !isUsableCatalogTitle(title, id);
      // The transcript is read only for a weak title or an empty subtitle, and the result is
      // shared through summaries.
      if (transcript && (titleUnusable || snippet.empty())) {
        const auto summary = transcriptSummary(*transcript, summaries);
        // The summary title is used only when it is not blank, "(untitled)" or the id.
        if (titleUnusable && !summary.title.empty() && summary.title != "(untitled)" && summary.title != id)
          title = summary.title;
        if (snippet.empty()) snippet = summary.snippet;
      }

      AgentSession s;
      s.sessionId = id;
      s.agentType = AgentSession::AgentType::cursor;
      s.project = project;
      s.cwd = cwd;
      if (h.createdAtMs && *h.createdAtMs >= 1) s.startedAt = static_cast<double>(*h.createdAtMs) / 1000.0;
      s.lastActiveAt = active;
      s.title = std::move(title);
      s.snippet = std::move(snippet);
      s.resumeCommand = AgentSession::makeResumeCommand(s.agentType, s.sessionId, s.cwd);
      s.sourcePath = transcript;
      out.push_back(std::move(s));
    }
  } catch (...) {
    // Bad input only makes results smaller.
  }
  // A stable sort, newest first; equal times keep the map's id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const AgentSession& a, const AgentSession& b) { return a.lastActiveAt > b.lastActiveAt; });
  return out;
}

}  // namespace flarepost
