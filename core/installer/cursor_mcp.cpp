/*
 * Registers an MCP server entry that runs the script with python3 in Cursor's mcp.json, either the
 * user's file or a project's, removes it again, and reports how it stands. The script itself is
 * written before any file names it. Health comes from starting the script and reading its standard
 * error. The results go into one process-wide HealthState that a single mutex guards.
 * cursorMCPHealthStatus uses a cached result while it is fresh. Otherwise a main thread queues a
 * probe on a one-worker background queue and never waits, and any other thread probes inline.
 */
#include "core/installer/cursor_mcp.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>
#if defined(__APPLE__)
#include <pthread.h>
#endif

#include "core/foundation/config.h"
#include "core/foundation/paths.h"
#include "core/installer/bundle_locations.h"
#include "core/installer/json_file_writer.h"
#include "core/installer/mcp_server_script.h"
#include "platform/agent_settings_lock.h"
#include "platform/files.h"
#include "platform/folder_handle.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/tools.h"

namespace flarepost::Installer {

namespace fs = std::filesystem;
using platform::files::FolderHandle;
using platform::json::Json;

namespace {

// A server still running when this limit ends is taken as started; see the timedOut branch of the
// probe.
constexpr auto kProbeLimit = std::chrono::milliseconds(1800);
// A cached probe older than this is probed again, even if the script is unchanged.
constexpr auto kHealthFreshFor = std::chrono::seconds(60);

// Entries are compared by whole-value equality, so an entry with any extra or different key counts
// as not current and is rewritten.
Json serverEntry() {
  return Json{{"command", "python3"}, {"args", Json::array({flarepostMcpScript().string()})}};
}

// The "mcpServers" object of an MCP file's root, or an empty one.
Json serversOf(const Json& root) {
  auto it = root.find("mcpServers");
  return it != root.end() && it->is_object() ? *it : Json::object();
}

// Whether the file holds our entry as it is written now.
bool holdsCurrentEntry(const AgentJsonFile& read) {
  if (!read.object) return false;
  auto servers = read.object->find("mcpServers");
  if (servers == read.object->end() || !servers->is_object()) return false;
  auto it = servers->find(kMcpServerName);
  return it != servers->end() && *it == serverEntry();
}

constexpr std::string_view kMcpJson = "mcp.json";

// An MCP file: the user's own by its path, or a project's, reached only through the project's
// opened ".cursor" folder, so that a folder swapped for a link after the check leads nowhere.
struct McpFile {
  fs::path path;
  // Null for the user's file. When set, reading, locking and writing all go through this opened
  // folder instead of the path.
  const FolderHandle* folder = nullptr;

  static McpFile global(fs::path path) { return {std::move(path), nullptr}; }
  static McpFile inProject(const FolderHandle& cursor) { return {cursor.path() / kMcpJson, &cursor}; }

  AgentJsonFile read() const {
    return folder ? readAgentJsonFile(*folder, kMcpJson) : readAgentJsonFile(path);
  }
  std::expected<platform::agent_settings::Hold, std::string> lock(platform::agent_settings::MissingFolder missing) const {
    return folder ? platform::agent_settings::lock(*folder, kMcpJson) : platform::agent_settings::lock(path, missing);
  }
  std::expected<void, std::string> write(const Json& root, const std::optional<std::string>& previous) const {
    return folder ? writeJSONIfChanged(root, *folder, kMcpJson, previous) : writeJSONIfChanged(root, path, previous);
  }
};

// Under the file's lock (platform/agent_settings_lock.h).
std::expected<void, std::string> registerIn(const McpFile& file, bool keepEqualEntry) {
  // The lock is held across the read and the write, so the read-modify-write sees no other
  // holder's change in between.
  auto hold = file.lock(platform::agent_settings::MissingFolder::create);
  if (!hold) return std::unexpected(hold.error());
  try {
    AgentJsonFile read = file.read();
    if (auto refused = mergeRefusal(read)) return std::unexpected(*refused);
    Json root = read.object ? *read.object : Json::object();
    if (auto it = root.find("mcpServers"); it != root.end()) {
      if (auto refused = shapeRefusal(file.path, "\"mcpServers\"", &*it, JsonShape::object)) return std::unexpected(*refused);
    }
    Json servers = serversOf(root);
    const Json entry = serverEntry();
    // Only the project path passes true; the user's file is handed to writeJSONIfChanged even when
    // the entry already matches.
    if (keepEqualEntry) {
      auto it = servers.find(kMcpServerName);
      if (it != servers.end() && *it == entry) return {};
    }
    servers[std::string(kMcpServerName)] = entry;
    // The legacy name goes, so a file ends up holding only the current entry.
    servers.erase(std::string(kLegacyMcpServerName));
    root["mcpServers"] = std::move(servers);
    // The bytes that were read are passed along as the previous content.
    return file.write(root, read.bytes);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Our entries in the file, when it holds them: the object to write without them.
std::optional<Json> withoutOurEntries(const AgentJsonFile& read) {
  if (!read.object) return std::nullopt;
  Json root = *read.object;
  auto it = root.find("mcpServers");
  if (it == root.end() || !it->is_object()) return std::nullopt;
  Json servers = *it;
  // nullopt means there is nothing to remove, which unregisterIn uses to skip taking the lock at
  // all.
  if (!servers.contains(kMcpServerName) && !servers.contains(kLegacyMcpServerName)) return std::nullopt;
  servers.erase(std::string(kMcpServerName));
  servers.erase(std::string(kLegacyMcpServerName));
  root["mcpServers"] = std::move(servers);
  return root;
}

// Fails only when the file's lock cannot be taken, or a project's file is past its budget.
// The lock is taken only once the file is seen to hold our entries, so that a project's
// folder gets no lock file where nothing changes.
std::expected<void, std::string> unregisterIn(const McpFile& file) {
  try {
    AgentJsonFile peek = file.read();
    // Only a project's read error is reported; for the user's file a failed read yields no object,
    // and the call returns success.
    if (file.folder && peek.readError) return std::unexpected(*peek.readError);
    if (!withoutOurEntries(peek)) return {};
    auto hold = file.lock(platform::agent_settings::MissingFolder::skip);
    if (!hold) return std::unexpected(hold.error());
    // The file is read again under the lock, since it may have changed after the unlocked peek.
    AgentJsonFile read = file.read();
    if (auto root = withoutOurEntries(read)) (void)file.write(*root, read.bytes);
  } catch (...) {
  }
  // Reached after any exception as well, so removal reports success except in the two cases above.
  return {};
}

// ---- Health state ----

struct HealthState {
  std::mutex lock;
  std::optional<MCPHealthResult> cache;
  bool probeInFlight = false;
  // When set, this replaces the platform check; copied out by onMainThread before it is called.
  std::function<bool()> isMainThread;
  // nullopt means kProbeLimit.
  std::optional<std::chrono::milliseconds> probeLimit;
};

HealthState& health() {
  // A function-local static, so it is built on first use.
  static HealthState state;
  return state;
}

bool platformIsMainThread() {
#if defined(__APPLE__)
  return pthread_main_np() != 0;
#else
  // On Linux the main thread's thread id equals the process id.
  return ::gettid() == ::getpid();
#endif
}

// The shared background queue of utility priority: one worker thread, started on first use,
// running jobs in order. It is detached: a process may end while a probe runs.
class UtilityQueue {
 public:
  static UtilityQueue& shared() {
    static UtilityQueue* queue = new UtilityQueue();  // never destroyed: the worker outlives statics
    return *queue;
  }
  void submit(std::function<void()> job) {
    std::lock_guard g(mutex_);
    jobs_.push_back(std::move(job));
    // Checked and set under the mutex, so only one worker thread is ever started.
    if (!started_) {
      started_ = true;
      std::thread([this] { work(); }).detach();
    }
    ready_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(mutex_);
        // The predicate guards against spurious wakeups. The job then runs outside the lock, so
        // submit never waits for a probe.
        ready_.wait(g, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

void storeResult(MCPHealthResult result) {
  std::lock_guard g(health().lock);
  health().cache = std::move(result);
  // Clearing the flag lets the next stale read schedule another probe.
  health().probeInFlight = false;
}

// The last piece of the text, split at line breaks, that is not blank; trimmed.
std::string lastNonBlankLine(const std::string& text) {
  std::string last;
  std::size_t start = 0;
  // Using <= visits the piece after the last break. For "a\n  b  \r\n" the pieces are "a", "  b
  // ", "" and "", which gives "b".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    std::size_t b = piece.find_first_not_of(" \t");
    if (b != std::string::npos) {
      std::size_t e = piece.find_last_not_of(" \t");
      last = piece.substr(b, e - b + 1);
    }
    start = end + 1;
  }
  return last;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool onMainThread() {
  // The check is copied under the lock and called after it is released, so it runs without holding
  // the health mutex.
  std::function<bool()> check;
  {
    std::lock_guard g(health().lock);
    check = health().isMainThread;
  }
  return check ? check() : platformIsMainThread();
}

fs::path flarepostMcpScript() { return Paths::root() / "mcp_server.py"; }
fs::path cursorMcpJson() { return platform::files::homeDir() / ".cursor" / "mcp.json"; }

std::expected<void, std::string> writeMcpServerScript() {
  Paths::ensureDirs();
  const fs::path path = flarepostMcpScript();
  const std::string script = mcpServerScript(bundleCLIPath());
  // An identical script is left untouched, which also keeps its mtime and with it the cached
  // health result.
  if (auto existing = platform::files::read(path); existing && *existing == script) return {};
  if (auto written = platform::files::writeAtomic(path, script, 0755); !written) return written;
  std::error_code ec;
  // Applies 0755 again to the file now on disk; a failure here is ignored.
  fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
  return {};
}

std::expected<void, std::string> mergeCursorMcpJson() { return registerIn(McpFile::global(cursorMcpJson()), false); }

std::expected<void, std::string> installCursorMCP() {
  if (auto written = writeMcpServerScript(); !written) return written;
  // The script comes first, so the entry written next names a file that exists.
  if (auto merged = mergeCursorMcpJson(); !merged) return merged;
  // The cache is dropped so the next status read probes the script that was just written.
  invalidateCursorMCPHealth();
  return {};
}

std::expected<void, std::string> uninstallCursorMCP() {
  std::error_code ec;
  // The script's removal error is ignored; the entry is removed whether or not the file was there.
  fs::remove(flarepostMcpScript(), ec);
  return unregisterIn(McpFile::global(cursorMcpJson()));
}

IntegrationStatus cursorMCPStatus() {
  std::error_code ec;
  // Without a ~/.cursor folder the result is notDetected, whatever files exist.
  if (!fs::exists(platform::files::homeDir() / ".cursor", ec)) return IntegrationStatus::notDetected();
  AgentJsonFile read = readAgentJsonFile(cursorMcpJson());
  if (!read.object) return IntegrationStatus::notInstalled();
  auto servers = read.object->find("mcpServers");
  if (servers == read.object->end() || !servers->is_object()) return IntegrationStatus::notInstalled();
  const Json* entry = nullptr;
  bool current = false;
  // An object under the current name wins. The legacy name is looked at only when that is absent,
  // and it leaves current false, so it can only reach stale.
  if (auto it = servers->find(kMcpServerName); it != servers->end() && it->is_object()) {
    entry = &*it;
    current = true;
  } else if (auto legacy = servers->find(kLegacyMcpServerName); legacy != servers->end() && legacy->is_object()) {
    entry = &*legacy;
  }
  if (!entry) return IntegrationStatus::notInstalled();
  std::vector<std::string> args;
  if (auto it = entry->find("args"); it != entry->end() && it->is_array()) {
    for (const auto& a : *it) {
      // A single non-string argument empties the whole list, so the script path is not found and
      // the status is stale.
      if (!a.is_string()) {
        args.clear();
        break;
      }
      args.push_back(a.get<std::string>());
    }
  }
  const std::string script = flarepostMcpScript().string();
  bool namesScript = std::find(args.begin(), args.end(), script) != args.end();
  // Installed needs all three: the current name, the exact script path among the args, and the
  // script on disk.
  if (current && namesScript && fs::exists(script, ec)) return IntegrationStatus::installed();
  return IntegrationStatus::stale();
}

std::optional<fs::file_time_type> mcpScriptMtime() {
  std::error_code ec;
  auto t = fs::last_write_time(flarepostMcpScript(), ec);
  if (ec) return std::nullopt;
  return t;
}

MCPHealthResult probeCursorMCPHealthSync() {
  MCPHealthResult r;
  r.scriptMtime = mcpScriptMtime();
  auto finish = [&r](bool healthy, std::optional<std::string> message) {
    r.healthy = healthy;
    r.message = std::move(message);
    r.checkedAt = std::chrono::system_clock::now();
    return r;
  };
  const fs::path script = flarepostMcpScript();
  std::error_code ec;
  // A missing script is reported without launching anything.
  if (!fs::exists(script, ec)) return finish(false, "MCP server script is missing");

  platform::process::Options options;
  {
    std::lock_guard g(health().lock);
    options.timeout = health().probeLimit.value_or(kProbeLimit);
  }  // a server still waiting for input after this is taken as started
  // The interpreter is started through env, so python3 is looked up on the PATH.
  auto run = platform::process::run({platform::tools::path("env"), "python3", script.string()}, options);
  if (!run) return finish(false, "python3 not found (" + run.error() + ")");
  // A server still waiting for input at the limit counts as healthy.
  if (run->timedOut) return finish(true, std::nullopt);

  const std::string& err = run->err;
  const int status = run->signal != 0 ? run->signal : run->exitCode;
  // env exits with 127 when it cannot find the command.
  if (status == 127 || err.find("No such file or directory") != std::string::npos ||
      lowerAscii(err).find("command not found") != std::string::npos)
    return finish(false, "python3 not found");
  // Any of these words in standard error marks the server as failed, even with status 0; the
  // message is the last non-blank line. Status 1 with empty standard error gives "MCP server
  // exited (status 1)".
  if (err.find("Traceback") != std::string::npos || err.find("Error") != std::string::npos ||
      err.find("Exception") != std::string::npos || status != 0) {
    std::string last = lastNonBlankLine(err);
    return finish(false, last.empty() ? "MCP server exited (status " + std::to_string(status) + ")" : last);
  }
  return finish(true, std::nullopt);
}

void scheduleMCPHealthProbe() {
  {
    std::lock_guard g(health().lock);
    // The flag keeps at most one probe queued until storeResult or invalidateCursorMCPHealth
    // clears it.
    if (health().probeInFlight) return;
    health().probeInFlight = true;
  }
  UtilityQueue::shared().submit([] { storeResult(probeCursorMCPHealthSync()); });
}

void invalidateCursorMCPHealth() {
  std::lock_guard g(health().lock);
  health().cache.reset();
  // The flag is cleared too, so the next stale read schedules a probe of the new script.
  health().probeInFlight = false;
}

IntegrationStatus cursorMCPHealthStatus() {
  IntegrationStatus status = cursorMCPStatus();
  // Only an installed integration is probed; every other status is returned as it came.
  if (!(status == IntegrationStatus::installed())) return status;

  const auto mtime = mcpScriptMtime();
  std::optional<MCPHealthResult> copy;
  {
    std::lock_guard g(health().lock);
    copy = health().cache;
  }
  // The mtimes must match, and two nullopt values count as a match. The result must also be under
  // 60 seconds old.
  const bool fresh = copy && copy->scriptMtime == mtime &&
                     std::chrono::system_clock::now() - copy->checkedAt < kHealthFreshFor;
  MCPHealthResult result;
  if (fresh) {
    result = *copy;
  } else if (onMainThread()) {
    scheduleMCPHealthProbe();
    if (!copy) return IntegrationStatus::checking();
    result = *copy;  // possibly outdated while the probe runs
  } else {
    // An inline probe leaves probeInFlight as it was and overwrites the cache directly.
    result = probeCursorMCPHealthSync();
    std::lock_guard g(health().lock);
    health().cache = result;
  }
  if (result.healthy) return IntegrationStatus::installed();
  return IntegrationStatus::broken(result.message.value_or("MCP server failed to start"));
}

std::expected<void, std::string> ensureProjectVireoMcpJson(const fs::path& projectRoot) {
  // Nothing happens when the setting is off or Cursor is not detected; both cases count as
  // success.
  if (!Config::load().cursorMcpEnabled) return {};
  if (cursorMCPStatus() == IntegrationStatus::notDetected()) return {};
  if (auto written = writeMcpServerScript(); !written) return written;
  // A repository's link at ".cursor" or its "mcp.json" would lead the write out of the project.
  auto folder = FolderHandle::open(projectRoot, {".cursor"}, 0700);
  if (!folder) return std::unexpected(folder.error());
  if (auto entry = folder->entry(kMcpJson); entry && entry->kind == FolderHandle::Entry::Kind::link)
    return std::unexpected((folder->path() / kMcpJson).string() + " is a symbolic link; it was left unchanged");
  const McpFile file = McpFile::inProject(*folder);
  // Looked at first without the lock: a project's folder gets a lock file only where the
  // registration changes.
  AgentJsonFile peek = file.read();
  if (peek.readError) return std::unexpected(*peek.readError);
  // Already current: no lock is taken and nothing is written.
  if (holdsCurrentEntry(peek)) return {};
  // Passing true repeats the equality check under the lock, in case another process wrote the
  // entry after the peek.
  return registerIn(file, true);
}

std::expected<void, std::string> uninstallProjectVireoMcpJson(const fs::path& projectRoot) {
  // Behind a linked ".cursor" or "mcp.json" lies someone else's file: it is left alone.
  auto folder = FolderHandle::open(projectRoot, {".cursor"});
  // This open is given no folder mode, and a project it cannot open counts as having nothing to
  // remove.
  if (!folder) return {};
  // A missing file, a link or anything other than a regular file is left alone.
  if (auto entry = folder->entry(kMcpJson); !entry || entry->kind != FolderHandle::Entry::Kind::regular) return {};
  return unregisterIn(McpFile::inProject(*folder));
}

// nullopt restores kProbeLimit for the probes that follow.
void setMCPProbeLimit(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard g(health().lock);
  health().probeLimit = limit;
}

void setMainThreadCheck(std::function<bool()> check) {
  std::lock_guard g(health().lock);
  health().isMainThread = std::move(check);
}

}  // namespace flarepost::Installer
