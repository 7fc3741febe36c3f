#include "core/catalog/codex_transcript_discovery.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/installer/agent_paths.h"
#include "platform/file_stat.h"

namespace flarepost {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "rollout-";
constexpr std::string_view kSuffix = ".jsonl";

bool isRolloutName(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits ending the text.
std::optional<std::string_view> trailingUUID(std::string_view s) {
  constexpr std::size_t kLen = 36;
  if (s.size() < kLen) return std::nullopt;
  std::string_view tail = s.substr(s.size() - kLen);
  for (std::size_t i = 0; i < kLen; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? tail[i] != '-' : !isHex(tail[i])) return std::nullopt;
  }
  return tail;
}

struct Entry {
  std::string name;
  bool folder = false;  // a real folder, not a link to one
  bool wanted = false;
};

// The entries of the folder at `fd` (which this takes over) that `wanted` accepts, and
// every sub-folder; hidden entries skipped, greatest (newest) name first, so the file
// system's order never decides. Plain names and file types from the listing itself: a
// scan over tens of thousands of rollouts must not build a path object per entry.
std::vector<Entry> listing(int fd, const std::function<bool(std::string_view)>& wanted) {
  std::vector<Entry> entries;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return entries;
  }
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name(d->d_name);
    if (name.starts_with('.')) continue;
    bool folder = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    const bool want = wanted(name);
    if (folder || want) entries.push_back({std::string(name), folder, want});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name > b.name; });
  return entries;
}

// Visits the entries below the folder `path` (open at `fd`) whose names `wanted`
// accepts, in listing order, descending into each sub-folder where it sorts. `visit`
// gets the entry's path and name and returns false to stop the walk.
bool walkFd(int fd, const std::string& path, const std::function<bool(std::string_view)>& wanted,
            const std::function<bool(const std::string&, std::string_view)>& visit) {
  for (const Entry& e : listing(fd, wanted)) {
    const std::string child = path + "/" + e.name;
    if (e.wanted && !visit(child, e.name)) return false;
    if (!e.folder) continue;
    const int sub = ::open(child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0 && !walkFd(sub, child, wanted, visit)) return false;
  }
  return true;
}

// The same below `root`, whose entries are given as absolute paths.
void walk(const fs::path& root, const std::function<bool(std::string_view)>& wanted,
          const std::function<bool(const std::string&, std::string_view)>& visit) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(root, ec);
  if (ec) return;
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walkFd(fd, absolute.string(), wanted, visit);
}

}  // namespace

fs::path CodexTranscriptDiscovery::sessionsRoot() { return Installer::codexHomeDir() / "sessions"; }
fs::path CodexTranscriptDiscovery::archivedRoot() { return Installer::codexHomeDir() / "archived_sessions"; }

std::optional<std::string> CodexTranscriptDiscovery::sessionId(std::string_view fileName) {
  if (!isRolloutName(fileName)) return std::nullopt;
  std::string_view stem = fileName.substr(kPrefix.size(), fileName.size() - kPrefix.size() - kSuffix.size());
  if (auto uuid = trailingUUID(stem)) return std::string(*uuid);
  auto dash = stem.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == stem.size()) return std::nullopt;
  return std::string(stem.substr(dash + 1));
}

std::optional<std::string> CodexTranscriptDiscovery::discoverSessionFile(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::optional<std::string> containing;
  std::optional<std::string> exact;
  for (const fs::path& root : {sessionsRoot(), archivedRoot()}) {
    walk(
        root, [&](std::string_view name) { return isRolloutName(name) && name.find(id) != std::string_view::npos; },
        [&](const std::string& path, std::string_view name) {
          // A name that merely contains the id can belong to another conversation.
          if (sessionId(name) == id) {
            exact = path;
            return false;
          }
          if (!containing) containing = path;
          return true;
        });
    if (exact) return exact;
  }
  return containing;
}

std::vector<CodexTranscriptDiscovery::Session> CodexTranscriptDiscovery::recentSessions(
    double withinSec, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (std::isnan(withinSec)) return {};
  // Spans beyond any file date keep everything (or nothing) instead of overflowing.
  constexpr double kHugeSpan = 1e11;
  system_clock::time_point cutoff;
  if (withinSec >= kHugeSpan) cutoff = system_clock::time_point::min();
  else if (withinSec <= -kHugeSpan) cutoff = system_clock::time_point::max();
  else cutoff = now - duration_cast<system_clock::duration>(duration<double>(withinSec));
  std::vector<Session> found;
  for (const fs::path& root : {sessionsRoot(), archivedRoot()}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) continue;
    walk(root, [](std::string_view name) { return sessionId(name).has_value(); },
         [&](const std::string& path, std::string_view name) {
      auto id = sessionId(name);
      if (!id) return true;
      auto st = platform::files::statFile(path);
      if (!st) return true;
      // Converted here: the session scanner would bring the JSON line reader into harrow-cli.
      auto at = system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(st->modifiedSec)));
      if (at < cutoff) return true;
      found.push_back({*id, path, at});
      return true;
    });
  }
  std::stable_sort(found.begin(), found.end(), [](const Session& a, const Session& b) { return a.modifiedAt > b.modifiedAt; });
  return found;
}

}  // namespace flarepost
