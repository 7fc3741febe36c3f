#pragma once
// Finds the live Claude Code process that runs a session, from outside. Claude Code keeps
// a record per running process, sessions/<pid>.json in its folder (.claude in the home
// folder given, or the one CLAUDE_CONFIG_DIR names), naming the session it shows and the
// process's start time; a record whose process still lives with that start time decides,
// and where the records are kept no other process is taken. Claude Code writes the start
// as the tick count of /proc/PID/stat on Linux, and on macOS as `ps -o lstart` prints it in
// UTC. Older versions keep none: there the process table, the open files of each candidate,
// and the birth of the session's folder under session-env tell processes in the same
// folder apart. A CLAUDE_CONFIG_DIR that is not an absolute path names no folder to read:
// then nothing is found.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_table.h"

namespace flarepost {

struct ClaudeLiveProcessLocator {
  using Time = std::chrono::system_clock::time_point;

  // The largest accepted distance between a process's start and the session folder's birth.
  static constexpr double maxBirthSkewSec = 120;

  struct Target {
    int pid = 0;
    std::optional<std::string> tty;
    std::optional<std::string> cwd;
    std::optional<std::string> cmuxSurfaceId;
    std::optional<std::string> cmuxWorkspaceId;
    bool operator==(const Target&) const = default;
  };
  struct CmuxLocation {
    std::string surfaceId;
    std::optional<std::string> workspaceId;
    bool operator==(const CmuxLocation&) const = default;
  };
  struct Candidate {
    int pid = 0;
    std::string cwd;  // never empty
    std::optional<std::string> tty;
    std::optional<Time> startedAt;
    bool operator==(const Candidate&) const = default;
  };
  struct PsLine {
    int pid = 0;
    std::optional<Time> startedAt;
    std::string command;
    bool operator==(const PsLine&) const = default;
  };

  // One sessions/<pid>.json as Claude Code writes it at start (and rewrites
  // after /clear): the process, the session it shows now, its folder and start time.
  struct SessionRecord {
    int pid = 0;
    std::string sessionId;
    std::optional<std::string> cwd;
    std::string procStart;   // the process's start as Claude Code writes it (see startsMatch)
    std::int64_t updatedAt = 0;  // milliseconds since 1970; 0 when missing
    bool operator==(const SessionRecord&) const = default;
  };

  // The process running the session, or none when no single process can be told apart.
  // The preferred folder is `cwd`, else the folder a transcript's dash-encoded parent names.
  static std::optional<Target> resolve(const std::string& sessionId, const std::optional<std::string>& cwd,
                                       const std::optional<std::string>& transcriptPath, const std::filesystem::path& home,
                                       const platform::ProcessTable& table = platform::ProcessTable::system());

  // The records naming the session whose pid runs now, the most recently updated first.
  // Only regular files named <pid>.json are read, each within a byte budget, and only for
  // pids the table shows: a folder full of records left by dead processes costs no reads.
  // Unreadable ones are skipped.
  static std::vector<SessionRecord> sessionRecords(const std::string& sessionId, const std::filesystem::path& home,
                                                   const platform::ProcessTable& table = platform::ProcessTable::system());
  // The first of those whose process started when the record says: a record left by a
  // killed process, or a pid reused since, does not match.
  static std::optional<SessionRecord> liveSessionRecord(const std::string& sessionId, const std::filesystem::path& home,
                                                        const platform::ProcessTable& table);
  // Whether a record's procStart names the process whose start the table gives as
  // tableStart. Decimal text must equal it. Where the table counts microseconds since
  // 1970, a date text (see parseUtcLstart) matches the same second.
  static bool startsMatch(std::string_view recordStart, std::string_view tableStart,
                          platform::ProcessTable::StartTimeUnit unit);
  // "Mon Aug 17 05:43:19 2026" (the day may be padded with a space) read in UTC, whatever
  // the locale and the local zone; none for any other text.
  static std::optional<Time> parseUtcLstart(std::string_view text);
  // Whether this Claude Code keeps those records (its sessions folder exists): then they
  // alone name the process, and the birth of the session folder is not consulted.
  static bool keepsSessionRecords(const std::filesystem::path& home);
  // session-env/<id> in Claude Code's folder; none when CLAUDE_CONFIG_DIR names no folder.
  static std::optional<std::filesystem::path> sessionEnvURL(const std::string& sessionId,
                                                            const std::filesystem::path& home);
  // Creation time of the session folder, else its modification time.
  static std::optional<Time> sessionEnvBirth(const std::string& sessionId, const std::filesystem::path& home);

  // Claude Code processes whose working folder lsof reports, in process-table order.
  static std::vector<Candidate> listLiveClaudeCandidates();
  static std::optional<Candidate> pickBest(const std::vector<Candidate>& candidates,
                                           const std::optional<std::string>& preferredCwd,
                                           const std::optional<Time>& sessionEnvBirth, double maxBirthSkewSec);

  // "pid lstart(5 words) command" as `ps -o pid=,lstart=,command=` prints it.
  static std::optional<PsLine> parsePsLine(std::string_view line);
  // "Mon Dec  1 09:05:03 2025" in the C locale and the local time zone.
  static std::optional<Time> parsePsLstart(std::string_view text);
  static bool isClaudeCLICommand(std::string_view command);
  // cmux ids from a command line followed by its environment; none without a surface id.
  static std::optional<CmuxLocation> cmuxLocation(std::string_view processText);

  // Per process, through lsof and ps; none when the tool fails or says nothing usable.
  static std::optional<std::string> cwd(int pid);
  static std::optional<std::string> controllingTty(int pid);
  static std::optional<CmuxLocation> cmuxLocation(int pid);

 private:
  static Target withCmux(Target target);
};

}  // namespace flarepost
