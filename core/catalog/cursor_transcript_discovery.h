#pragma once
// Recently changed Cursor agent transcripts (".cursor/projects"/PROJECT/
// "agent-transcripts"/ID/ID.jsonl in the home folder) and their project names. The
// decoded path of each project folder name is kept for the life of the process behind
// a lock of its own, never held while decoding or together with another lock.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

struct CursorTranscriptDiscovery {
  struct Session {
    std::string conversationId;
    std::string transcriptPath;
    std::optional<std::string> project;
    std::chrono::system_clock::time_point modifiedAt;
    bool operator==(const Session&) const = default;
  };

  // Look-back of the host's scans for pending questions.
  static constexpr double askQuestionScanWindowSec = 1800;

  // ".cursor/projects" in the home folder.
  static std::filesystem::path projectsRoot();

  // Transcripts modified at or after now − withinSec, newest first.
  static std::vector<Session> recentSessions(double withinSec, std::chrono::system_clock::time_point now =
                                                                   std::chrono::system_clock::now());

  // Decodes one folder name into a path (none when it cannot).
  using PathDecoder = std::function<std::optional<std::string>(std::string_view)>;
  // The last component of the folder's decoded path (decoded once per process, absence
  // included), else the last non-empty dash-separated piece of the name.
  static std::optional<std::string> projectName(std::string_view encodedDir, const PathDecoder& decoder = {});
};

}  // namespace flarepost
