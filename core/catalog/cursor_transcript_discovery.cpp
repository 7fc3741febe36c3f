/*
 * Finds Cursor agent transcripts changed within a look-back window and gives each one a project
 * name. recentSessions lists the project folders under projectsRoot and skips hidden and some
 * fixed names. For each conversation ID it stats ID.jsonl and keeps the files modified at or after
 * the cutoff, newest first. projectName first tries decodedPath, whose process-wide cache keeps
 * each result under its own mutex, a failed decode included. The decode runs with the mutex
 * released, so two threads can decode the same name at once, and the later insert_or_assign wins.
 */
#include "core/catalog/cursor_transcript_discovery.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "core/catalog/session_scan.h"
#include "core/foundation/encoded_path_decoder.h"
#include "platform/file_stat.h"
#include "platform/files.h"

namespace flarepost {

namespace fs = std::filesystem;

namespace {

// The transparent std::less<> lets find take the string_view directly, without building a
// std::string key.
struct DecodedPathCache {
  std::mutex lock;
  std::map<std::string, std::optional<std::string>, std::less<>> paths;
};

DecodedPathCache& decodedPathCache() {
  static DecodedPathCache cache;
  return cache;
}

// The key is the folder name alone, so whichever decoder answered first serves every later call
// for that name. A cached nullopt is returned at once and never retried.
std::optional<std::string> decodedPath(std::string_view encodedDir, const CursorTranscriptDiscovery::PathDecoder& decoder) {
  DecodedPathCache& cache = decodedPathCache();
  {
    std::lock_guard guard(cache.lock);
    auto it = cache.paths.find(encodedDir);
    if (it != cache.paths.end()) return it->second;
  }
  // Decoding walks the file system from "/": never under the lock.
  std::optional<std::string> path = decoder ? decoder(encodedDir) : EncodedPathDecoder::decode(encodedDir);
  std::lock_guard guard(cache.lock);
  cache.paths.insert_or_assign(std::string(encodedDir), path);
  return path;
}

}  // namespace

fs::path CursorTranscriptDiscovery::projectsRoot() { return platform::files::homeDir() / ".cursor" / "projects"; }

std::optional<std::string> CursorTranscriptDiscovery::projectName(std::string_view encodedDir,
                                                                  const PathDecoder& decoder) {
  // An exception from decoding falls through to the dash split, the same as a nullopt result.
  try {
    if (auto path = decodedPath(encodedDir, decoder)) return SessionScan::lastPathComponent(*path);
  } catch (...) {
  }
  // Keeps the last non-empty piece between dashes. For "Users-me-my-app-" the pieces are "Users",
  // "me", "my", "app" and "", so the result is "app". For "" or "---" every piece is empty and the
  // result is nullopt. Looping while from <= size also visits the piece after the final dash.
  std::optional<std::string> last;
  std::size_t from = 0;
  while (from <= encodedDir.size()) {
    std::size_t dash = encodedDir.find('-', from);
    if (dash == std::string_view::npos) dash = encodedDir.size();
    if (dash > from) last = std::string(encodedDir.substr(from, dash - from));
    from = dash + 1;
  }
  return last;
}

std::vector<CursorTranscriptDiscovery::Session> CursorTranscriptDiscovery::recentSessions(
    double withinSec, std::chrono::system_clock::time_point now) {
  std::vector<Session> found;
  try {
    const fs::path root = projectsRoot();
    auto projects = platform::files::sortedNames(root);
    if (!projects) return found;
    // Seconds since 1970. A negative withinSec moves the cutoff into the future, which keeps
    // nothing current.
    const double cutoff = SessionScan::secondsOf(now) - withinSec;
    for (const auto& project : *projects) {
      if (project.empty() || project.starts_with(".") || project.starts_with("var-folders-") ||
          project == "agent-tools")
        continue;
      const fs::path transcripts = root / project / "agent-transcripts";
      auto conversations = platform::files::sortedNames(transcripts);
      if (!conversations) continue;
      // Named once per project, and only for projects whose agent-transcripts folder could be
      // listed.
      const auto name = projectName(project);
      for (const auto& id : *conversations) {
        if (id == "subagents") continue;
        const fs::path path = transcripts / id / (id + ".jsonl");
        auto st = platform::files::statFile(path);
        // Written as !(>=) so that a NaN modification time is dropped as well.
        if (!st || !(st->modifiedSec >= cutoff)) continue;
        found.push_back({id, path.string(), name, SessionScan::timePoint(st->modifiedSec)});
      }
    }
  } catch (...) {
    // Any exception discards every session found so far, not only the failing project's.
    return {};
  }
  // The sort is stable, so sessions with equal times keep their listing order: project name first,
  // then conversation ID.
  std::stable_sort(found.begin(), found.end(),
                   [](const Session& a, const Session& b) { return a.modifiedAt > b.modifiedAt; });
  return found;
}

}  // namespace flarepost
