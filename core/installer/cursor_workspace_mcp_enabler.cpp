/*
 * Turns our MCP server back on in the Cursor workspace a hook names. It resolves the path to the
 * workspace root Cursor keeps storage for, removes our names from that workspace's disabled list
 * in its state database, ensures the project's MCP registration, and then records the folder.
 * Finished folders are kept in an in-memory set and in the tracker file, so later calls return
 * early. A failed database read or write leaves the folder unrecorded so the next call retries.
 * The project registration runs either way and its result is ignored.
 */
#include "core/installer/cursor_workspace_mcp_enabler.h"

#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/foundation/config.h"
#include "core/foundation/paths.h"
#include "core/installer/cursor_mcp.h"
#include "core/installer/workspace_tracker.h"
#include "platform/cursor_user_data.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/path_text.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace flarepost {

namespace fs = std::filesystem;
using Json = platform::json::Json;
using namespace std::chrono_literals;

namespace {

// The key of the JSON array of disabled server names in a workspace's ItemTable.
constexpr std::string_view kDisabledKey = "cursor/disabledMcpServers";

std::mutex& cacheLock() {
  static std::mutex m;
  return m;
}
// An in-process copy of the folders known to be finished. It is only touched under cacheLock.
std::set<std::string>& memoryCache() {
  static std::set<std::string> done;
  return done;
}

// list is a parsed array of strings. noList covers no row, a non-text value, empty text, non-JSON,
// a non-array or a non-string element. failed means the database could not be opened or queried.
enum class ReadOutcome { list, noList, failed };

// The default outcome is failed, so each bare return {} below reports a failure.
struct DisabledRead {
  ReadOutcome outcome = ReadOutcome::failed;
  std::vector<std::string> servers;
};

DisabledRead readDisabledList(const fs::path& db) {
  // A 1 s busy time-out, shorter than the personal-context reads use.
  auto reader = platform::sqlite::Reader::open(db, {.busyTimeout = 1000ms, .deadline = std::nullopt});
  if (!reader) return {};
  auto value = reader->value("SELECT value FROM ItemTable WHERE key = ?1", {std::string(kDisabledKey)});
  if (!value) return {};
  DisabledRead r{ReadOutcome::noList, {}};
  if (!*value) return r;
  auto text = platform::sqlite::textOf(**value);
  if (!text) return r;
  // At most one trailing newline is dropped before parsing.
  if (text->ends_with('\n')) text->pop_back();
  if (text->empty()) return r;
  Json doc = platform::json::parse(*text).value_or(Json());
  if (!doc.is_array()) return r;
  std::vector<std::string> servers;
  for (const auto& e : doc) {
    // A single non-string element makes the whole value noList, so the list is never rewritten.
    if (!e.is_string()) return r;
    servers.push_back(e.get<std::string>());
  }
  return {ReadOutcome::list, std::move(servers)};
}

// Replaces the whole value. For example ["a","vireo"], once filtered, is stored as the text ["a"].
bool writeDisabledList(const fs::path& db, const std::vector<std::string>& servers) {
  const std::string json = Json(servers).dump();
  // The JSON text goes in as a blob, as Cursor stores it.
  auto done = platform::sqlite::writeImmediate(
      db, {{"INSERT OR REPLACE INTO ItemTable(key, value) VALUES(?1, ?2)",
            {std::string(kDisabledKey), platform::sqlite::Blob{json}}}});
  return done.has_value();
}

// Compares standardised paths. A folder found only in the tracker file is copied into the memory
// set, so later calls skip the file read. If the tracker cannot be loaded, the answer is false.
bool isAlreadyEnabled(const std::string& folder) {
  const std::string path = platform::pathtext::standardize(folder);
  std::lock_guard lock(cacheLock());
  if (memoryCache().contains(path)) return true;
  auto paths = workspacetracker::load(CursorWorkspaceMcpEnabler::trackerFile());
  if (paths && std::find(paths->begin(), paths->end(), path) != paths->end()) {
    memoryCache().insert(path);
    return true;
  }
  return false;
}

// The memory set is updated under the lock. The tracker file is written after that, outside the
// lock, once the data folders exist.
void markEnabled(const std::string& folder) {
  const std::string path = platform::pathtext::standardize(folder);
  {
    std::lock_guard lock(cacheLock());
    memoryCache().insert(path);
  }
  Paths::ensureDirs();
  workspacetracker::add(CursorWorkspaceMcpEnabler::trackerFile(), path);
}

}  // namespace

const std::set<std::string>& CursorWorkspaceMcpEnabler::vireoDisabledNames() {
  // Exact names, including the user- prefixed forms. No other entry is ever removed.
  static const std::set<std::string> names{"vireo", "user-vireo", "harrow-cli", "user-harrow-cli"};
  return names;
}

fs::path CursorWorkspaceMcpEnabler::trackerFile() { return Paths::root() / "mcp-workspace-enabled.json"; }

fs::path CursorWorkspaceMcpEnabler::workspaceStorageDir() {
  return platform::cursorUserDataDir() / "User" / "workspaceStorage";
}

// Rejects a relative path, "/", a non-directory and a folder owned by another uid. stat follows
// links and sameFile compares device and inode, so any spelling or link that reaches "/", home or
// the data root also fails.
bool CursorWorkspaceMcpEnabler::isWritableWorkspaceFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/' || folder == "/") return false;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  auto sameFile = [&](const fs::path& other) {
    struct stat o {};
    return ::stat(other.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino;
  };
  return !sameFile("/") && !sameFile(platform::files::homeDir()) && !sameFile(Paths::root());
}

// The "folder" field is a file URL that fileUrlPath turns into a path. Any read, parse or type
// problem gives none.
std::optional<std::string> CursorWorkspaceMcpEnabler::workspaceFolderPath(const fs::path& workspaceJson) {
  auto text = platform::files::read(workspaceJson);
  if (!text) return std::nullopt;
  Json doc = platform::json::parse(*text).value_or(Json());
  if (!doc.is_object()) return std::nullopt;
  auto folder = doc.find("folder");
  if (folder == doc.end() || !folder->is_string()) return std::nullopt;
  return platform::pathtext::fileUrlPath(folder->get<std::string>());
}

// Picks the longest stored folder that equals the target or is a parent of it. With entries for
// /u/a and /u/a/b, the target /u/a/b/c picks /u/a/b. /u/ab is not taken as inside /u/a, because
// the prefix test adds a slash.
std::optional<CursorWorkspaceMcpEnabler::WorkspaceMatch> CursorWorkspaceMcpEnabler::findWorkspaceStorageDirectory(
    std::string_view folder) {
  std::error_code ec;
  fs::directory_iterator it(workspaceStorageDir(), ec);
  if (ec) return std::nullopt;
  const std::string target = platform::pathtext::standardize(folder);
  std::optional<WorkspaceMatch> best;
  std::size_t bestLength = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error ends the scan with the best match found so far.
    if (ec) break;
    if (it->path().filename().string().starts_with('.')) continue;
    std::error_code kindError;
    if (!it->is_directory(kindError) || kindError) continue;
    auto path = workspaceFolderPath(it->path() / "workspace.json");
    if (!path) continue;
    const std::string candidate = platform::pathtext::standardize(*path);
    // A stored "/" is tested as-is, because adding a slash would give "//". It therefore contains
    // every absolute target.
    if (candidate != target && !target.starts_with(candidate == "/" ? candidate : candidate + "/")) continue;
    const std::size_t length = platform::text::length(candidate);
    if (!best || length > bestLength) {
      best = WorkspaceMatch{it->path(), candidate};
      bestLength = length;
    }
  }
  return best;
}

// The memo is keyed by the trimmed input and kept for the life of the process. It also stores the
// fallback standardised path when no storage matched. If two threads scan at once, emplace keeps
// the first result.
std::optional<std::string> CursorWorkspaceMcpEnabler::resolveWorkspaceFolder(const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  const std::string trimmed = platform::text::trim(*path);
  if (trimmed.empty()) return std::nullopt;
  // One hook process asks for the same folder from several steps; scan Cursor's storage once.
  static std::mutex lock;
  static std::map<std::string, std::string> memo;
  {
    std::lock_guard guard(lock);
    if (auto it = memo.find(trimmed); it != memo.end()) return it->second;
  }
  const std::string standardized = platform::pathtext::standardize(trimmed);
  auto match = findWorkspaceStorageDirectory(standardized);
  std::string folder = match ? match->folderPath : standardized;
  std::lock_guard guard(lock);
  memo.emplace(trimmed, folder);
  return folder;
}

std::pair<std::vector<std::string>, bool> CursorWorkspaceMcpEnabler::filteredDisabledList(
    const std::vector<std::string>& servers) {
  std::vector<std::string> kept;
  for (const auto& s : servers) {
    if (!vireoDisabledNames().contains(s)) kept.push_back(s);
  }
  // Every copy of our names goes, so duplicates make the result shorter still.
  const bool changed = kept.size() < servers.size();
  return {std::move(kept), changed};
}

void CursorWorkspaceMcpEnabler::ensureVireoEnabled(const std::optional<std::string>& workspacePath) {
  ensureVireoEnabled(workspacePath, Config::load());
}

void CursorWorkspaceMcpEnabler::ensureVireoEnabled(const std::optional<std::string>& workspacePath,
                                                   const Config& config) {
  // With the setting off, nothing is read or written.
  if (!config.cursorMcpEnabled) return;
  auto folder = resolveWorkspaceFolder(workspacePath);
  if (!folder || !isWritableWorkspaceFolder(*folder)) return;
  // Finished folders return here, before the project registration as well.
  if (isAlreadyEnabled(*folder)) return;

  // Done only when Cursor's list needed no change, the change was written, or Cursor
  // keeps no database for the workspace; a failed read or write is tried again later.
  bool settled = true;
  // When there is no storage folder or no database, the work counts as settled.
  if (auto match = findWorkspaceStorageDirectory(*folder)) {
    fs::path db = match->storageDirectory / "state.vscdb";
    if (platform::files::exists(db)) {
      DisabledRead read = readDisabledList(db);
      if (read.outcome == ReadOutcome::failed) {
        settled = false;
      } else if (read.outcome == ReadOutcome::list) {
        auto [kept, changed] = filteredDisabledList(read.servers);
        // An unchanged list is never rewritten.
        if (changed && !writeDisabledList(db, kept)) settled = false;
      }
    }
  }
  (void)Installer::ensureProjectVireoMcpJson(fs::path(*folder));
  if (settled) markEnabled(*folder);
}

}  // namespace flarepost
