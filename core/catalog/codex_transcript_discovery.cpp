#include "core/catalog/codex_transcript_discovery.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <sys/stat.h>

#include "core/installer/agent_paths.h"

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

// Visits every entry below root, skipping hidden ones. Each listing is sorted by name,
// newest (greatest) first, so the file system's order never decides. `visit` returns
// false to stop the walk.
bool walk(const fs::path& root, const std::function<bool(const fs::directory_entry&)>& visit) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) continue;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() > b.path().filename(); });
  for (const auto& e : entries) {
    if (!visit(e)) return false;
    std::error_code typeEc;
    if (e.is_directory(typeEc) && !e.is_symlink(typeEc)) {
      if (!walk(e.path(), visit)) return false;
    }
  }
  return true;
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
    walk(root, [&](const fs::directory_entry& e) {
      const std::string name = e.path().filename().string();
      if (!isRolloutName(name) || name.find(id) == std::string::npos) return true;
      // A name that merely contains the id can belong to another conversation.
      if (sessionId(name) == id) {
        exact = fs::absolute(e.path()).string();
        return false;
      }
      if (!containing) containing = fs::absolute(e.path()).string();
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
    walk(root, [&](const fs::directory_entry& e) {
      auto id = sessionId(e.path().filename().string());
      if (!id) return true;
      struct stat st;
      if (::stat(e.path().c_str(), &st) != 0) return true;
      auto at = system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                              nanoseconds(st.st_mtim.tv_nsec)));
      if (at < cutoff) return true;
      found.push_back({*id, fs::absolute(e.path()).string(), at});
      return true;
    });
  }
  std::stable_sort(found.begin(), found.end(), [](const Session& a, const Session& b) { return a.modifiedAt > b.modifiedAt; });
  return found;
}

}  // namespace flarepost
