#pragma once
// Cursor's own catalog of agent conversations ("composers"): one snapshot of the raw
// texts in its global state database and its agents window, their parsing, and the
// history sessions they give. Reads only; keeps nothing between calls; never fails
// (every bad input takes a fixed fallback).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/agent_session.h"
#include "core/catalog/session_time_window.h"
#include "core/history/session_transcript_text.h"
#include "platform/json.h"

namespace flarepost {

// How long each of the catalog's four database reads may take (busy waits included).
struct CursorComposerReadLimits {
  std::chrono::milliseconds perRead{1000};
};

struct CursorComposerCatalog {
  // The raw inputs, as read at one moment.
  struct Snapshot {
    std::string headersJSON;              // "composer.composerHeaders", or the empty header list
    std::string composerDataHeadersJSON;  // the aggregate of the composerData records, or the empty header list
    std::string membershipJSON;           // conversation → agents-window project, or "{}"
    std::string projectsJSON;             // the agents-window projects, or "[]"
    std::map<std::string, std::string> agentsTitles;  // conversation → sidebar title

    bool operator==(const Snapshot&) const = default;
    // Neither header text holds a header.
    bool isEmpty() const;
  };

  struct Header {
    std::string composerId;
    std::optional<std::string> name;
    std::optional<std::string> subtitle;
    std::optional<std::int64_t> createdAtMs;
    std::optional<std::int64_t> lastUpdatedAtMs;
    bool operator==(const Header&) const = default;
  };

  static constexpr std::string_view homeWorkspaceSentinel = "__home__";
  static constexpr std::string_view homeProjectName = "Home";
  static constexpr std::string_view emptyHeaderList = R"({"allComposers":[]})";
  static constexpr std::string_view headersKey = "composer.composerHeaders";
  static constexpr std::string_view membershipKey = "glass.localAgentProjectMembership.v1";
  static constexpr std::string_view projectsKey = "glass.localAgentProjects.v1";
  static constexpr std::string_view keyQuery = "SELECT value FROM ItemTable WHERE key=?1 LIMIT 1";
  // The header list rebuilt from the 1,000 most recently updated records. The inner
  // query carries only the four fields (as JSON text, since a JSON value loses its
  // type on the way out of a subquery) and the sort key: sorting whole records of tens
  // of kilobytes was most of the cost.
  static constexpr std::string_view aggregateQuery =
      "SELECT json_object(\n"
      "  'allComposers',\n"
      "  json_group_array(json_object(\n"
      "    'composerId', json(composerId),\n"
      "    'name', json(name),\n"
      "    'createdAt', json(createdAt),\n"
      "    'lastUpdatedAt', json(lastUpdatedAt)\n"
      "  ))\n"
      ")\n"
      "FROM (\n"
      "  SELECT json_quote(json_extract(value, '$.composerId')) AS composerId,\n"
      "         json_quote(json_extract(value, '$.name')) AS name,\n"
      "         json_quote(json_extract(value, '$.createdAt')) AS createdAt,\n"
      "         json_quote(json_extract(value, '$.lastUpdatedAt')) AS lastUpdatedAt\n"
      "  FROM cursorDiskKV\n"
      "  WHERE key GLOB 'composerData:*' AND json_valid(value)\n"
      "  ORDER BY CAST(json_extract(value, '$.lastUpdatedAt') AS INTEGER) DESC\n"
      "  LIMIT 1000\n"
      ");";

  // Conversation id → sidebar title of Cursor's agents window; empty when it cannot be read.
  using TitlesReader = std::function<std::map<std::string, std::string>()>;
  // Reads the sidebar through Cursor's debugging endpoint, 1.5 s at most.
  static std::map<std::string, std::string> liveAgentsTitles();

  using ReadLimits = CursorComposerReadLimits;

  // "User/globalStorage/state.vscdb" under Cursor's user-data folder.
  static std::filesystem::path globalStateDatabase();
  // None when the database does not exist (nothing is read, the titles are not asked)
  // or neither header text holds a header. An empty `titles` means liveAgentsTitles.
  static std::optional<Snapshot> loadLiveSnapshot(const TitlesReader& titles = {}, ReadLimits limits = {});
  static std::optional<Snapshot> loadSnapshot(const std::filesystem::path& database, const TitlesReader& titles,
                                              ReadLimits limits = {});

  // The headers of a header-list text in array order; empty for any other text.
  static std::vector<Header> parseHeaders(std::string_view text);
  // Both header lists of a snapshot, parsed once for all the steps of one call.
  struct ParsedHeaders {
    std::vector<Header> headers;       // of headersJSON
    std::vector<Header> composerData;  // of composerDataHeadersJSON
    explicit ParsedHeaders(const Snapshot& snapshot);
    bool isEmpty() const { return headers.empty() && composerData.empty(); }
  };
  // A JSON number inside the signed 64-bit range, its fraction cut toward zero.
  static std::optional<std::int64_t> int64(const platform::json::Json& value);
  // Conversation id → workspace path (a folder, or "__home__" for the empty window).
  static std::map<std::string, std::string> parseProjectPaths(std::string_view membershipJSON,
                                                              std::string_view projectsJSON);
  // The path of one `workspace` value: uri.fsPath, uri.path, a file URL in `folder`
  // (percent escapes decoded), or "__home__" for the id "empty-window".
  static std::optional<std::string> workspacePath(const platform::json::Json& workspace);
  // Every conversation id the snapshot mentions; `parsed` (of the same snapshot) saves parsing it again.
  static std::set<std::string> knownComposerIds(const Snapshot& snapshot, const ParsedHeaders* parsed = nullptr);

  // The project folder name Cursor uses for a working directory: its components joined
  // by "-", each "_" written "-" (/Users/me/my_app → Users-me-my-app).
  static std::string encodeProjectDir(std::string_view path);
  // A conversation id usable as a file name (Cursor's ids are UUIDs); any other id has
  // no transcript, so it cannot reach outside the projects folder.
  static bool isSafeComposerId(std::string_view id);
  // projectsRoot/PROJECT/agent-transcripts/ID/ID.jsonl: the encoded cwd, then
  // "empty-window", then every project folder in sorted order.
  static std::optional<std::string> transcriptPath(std::string_view composerId, const std::optional<std::string>& cwd,
                                                   const std::filesystem::path& projectsRoot);
  // One PROJECT/agent-transcripts/ID/ID.jsonl that exists, with its times.
  struct TranscriptFile {
    std::string project;
    std::string id;
    std::string path;
    SessionTime mtime = 0;
    std::optional<SessionTime> created;
  };
  // Every transcript of the projects folder (project folders starting with "." passed
  // over), projects and ids in sorted order: one listing a call can share.
  static std::vector<TranscriptFile> listTranscripts(const std::filesystem::path& projectsRoot);

  // A header name or sidebar title worth showing: trimmed, not empty, not "[object Object]".
  static std::optional<std::string> usableTitle(std::string_view title);
  // Trimmed, not empty, not "(untitled)", not the session id, not a bare UUID.
  static bool isUsableCatalogTitle(std::string_view title, std::string_view sessionId);

  // What one read of a transcript's tail gave: its summary and the first "cwd" among
  // the first 40 of those lines.
  struct TranscriptTail {
    SessionTranscriptText::Summary summary;
    std::optional<std::string> cwdHint;
  };
  // Transcript tails already worked out during one call, by path: the Cursor source's
  // catalog sessions and its transcript scan read many of the same files.
  using TranscriptSummaries = std::map<std::string, TranscriptTail>;
  // Title, snippet and searchable text of a transcript's last 160 lines (256 KiB) by the
  // Cursor turn rule; through `summaries` when given.
  static SessionTranscriptText::Summary transcriptSummary(const std::string& path, TranscriptSummaries* summaries);
  // The summary with the cwd hint of the same lines; through `summaries` when given.
  static TranscriptTail transcriptTail(const std::string& path, TranscriptSummaries* summaries);

  // One session per conversation, newest first. A `listing` of projectsRoot taken in
  // the same call saves listing the folder again. Conversations of an agents-window
  // project are kept whatever their age; the others are tested against the window with
  // `clock`. `now` times the conversations known only from the sidebar. `parsed` (of
  // the same snapshot) saves parsing its header lists again.
  static std::vector<AgentSession> sessions(const Snapshot& snapshot, const SessionTimeWindow& window,
                                            const std::filesystem::path& projectsRoot, SessionTime now,
                                            const SessionClock& clock = sessionNow,
                                            TranscriptSummaries* summaries = nullptr,
                                            const std::vector<TranscriptFile>* listing = nullptr,
                                            const ParsedHeaders* parsed = nullptr);
};

}  // namespace flarepost
