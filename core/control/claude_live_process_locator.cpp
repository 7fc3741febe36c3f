/*
 * Finds the process ID, terminal, working folder and cmux ids of the live Claude Code process that
 * runs a given session. resolve first reads sessions/<pid>.json records through runningRecords.
 * That step keeps only records whose pid the process table shows, parses them, and orders them by
 * updatedAt. startsMatch then checks that each record's start matches the table's start for that
 * pid. When no record matches but the sessions folder exists, nothing is returned. Otherwise
 * candidates come from a `ps` listing filtered to claude commands with an lsof-reported folder,
 * and pickBest narrows them by the preferred folder and the session-env folder's birth. Every
 * external tool runs through runCapturingStdout with a time-out, and each found target is enriched
 * with cmux ids from `ps eww`.
 */
#include "core/control/claude_live_process_locator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/control/cursor_workspace_match.h"
#include "core/foundation/encoded_path_decoder.h"
#include "platform/agent_homes.h"
#include "platform/file_stat.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tools.h"

#if defined(__APPLE__)
#include <xlocale.h>
#endif

namespace flarepost {

namespace {

using Time = ClaudeLiveProcessLocator::Time;

// The whole process table gets more time than the per-process lsof and ps queries below.
constexpr double kPsTableTimeout = 2.0;
constexpr double kPerProcessTimeout = 0.8;
// Floor applied to every time-out in runCapturingStdout, so a zero or negative time-out still
// waits 200 ms.
constexpr double kMinimumWait = 0.2;

// Standard output of a tool run directly, within its time-out (the child is killed and
// reaped when it runs out); none when it fails, exits non-zero or prints non-UTF-8.
std::optional<std::string> runCapturingStdout(const std::string& executable, const std::vector<std::string>& arguments,
                                              double timeoutSec) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::process::Options options;
  // Seconds become whole milliseconds rounded up: 0.8 gives 800 ms, and 0.05 is first raised to
  // the 0.2 floor, giving 200 ms.
  options.timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(std::max(timeoutSec, kMinimumWait) * 1000)));
  auto result = platform::process::run(argv, options);
  if (!result || !result->ok()) return std::nullopt;
  if (!platform::text::isValidUtf8(result->out)) return std::nullopt;
  return std::move(result->out);
}

// Dropping empty pieces means a trailing line feed or blank lines add no entries.
std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto& line : platform::text::split(text, '\n')) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// The "n" field lines of `lsof -Fn` output, the first that passes `accept`.
template <class Accept>
std::optional<std::string> lsofName(int pid, const char* descriptor, Accept accept) {
  // -a joins the -p and -d selections so only that pid's named descriptor is listed, and -Fn
  // prints field lines whose first letter names the field.
  auto out = runCapturingStdout(platform::tools::path("lsof"),
                                {"-a", "-p", std::to_string(pid), "-d", descriptor, "-Fn"}, kPerProcessTimeout);
  if (!out) return std::nullopt;
  for (const auto& line : nonEmptyLines(*out)) {
    // A name line needs at least one character after 'n'; the value is returned without that
    // letter.
    if (line.size() > 1 && line.front() == 'n' && accept(std::string_view(line).substr(1))) return line.substr(1);
  }
  return std::nullopt;
}

std::vector<std::string> spaceSeparated(std::string_view text) {
  std::vector<std::string> pieces;
  for (auto& piece : platform::text::split(text, ' ')) {
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::optional<int> decimal(std::string_view text) {
  // from_chars rejects a leading '+', so it is removed first; the whole remaining text must be
  // consumed, so "12a", "" and out-of-range values give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The value of NAME= in whitespace-separated text: the first piece with that prefix decides.
std::optional<std::string> variable(std::string_view text, std::string_view name) {
  // With name CMUX_SURFACE_ID, the piece "CMUX_SURFACE_ID=abc" gives "abc", while a bare
  // "CMUX_SURFACE_ID=" gives none without looking at later pieces.
  const std::string prefix = std::string(name) + "=";
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view piece = text.substr(start, i - start);
    if (piece.starts_with(prefix)) {
      if (piece.size() == prefix.size()) return std::nullopt;
      return std::string(piece.substr(prefix.size()));
    }
  }
  return std::nullopt;
}

std::optional<Time> parseWith(const std::string& text, const char* format) {
  // Created once and kept for the life of the process, so day and month names parse in English
  // whatever locale the user runs; a failed creation makes every parse return none.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (cLocale == static_cast<locale_t>(0)) return std::nullopt;
  std::tm tm{};
  const char* end = ::strptime_l(text.c_str(), format, &tm, cLocale);
  // The whole text must be consumed by the format; trailing characters reject it.
  if (!end || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;  // the local zone decides
  // mktime reads the fields as local time; -1 is its error value.
  std::time_t seconds = std::mktime(&tm);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

std::optional<Time> birthOf(const std::filesystem::path& path) {
#if defined(__APPLE__)
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A zero birth time is treated as unknown, and the modification time stands in.
  auto stamp = st.st_birthtimespec.tv_sec > 0 ? st.st_birthtimespec : st.st_mtimespec;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
#else
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) return std::nullopt;
  if (!(stx.stx_mask & (STATX_BTIME | STATX_MTIME))) return std::nullopt;
  // The birth time is used when the filesystem reports it, else the modification time; the check
  // above already returned none when neither came back.
  const auto& ts = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
#endif
}

// Absolute distance in seconds, so the argument order does not matter.
double secondsBetween(Time a, Time b) { return std::abs(std::chrono::duration<double>(a - b).count()); }

// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Records read per call, so that a folder flooded with files costs little. Only records
// whose pid runs count: every killed or crashed process leaves one behind.
constexpr std::size_t kMaxRecords = 1024;
// Record names whose pid is looked up in the process table per call: far more than
// crashes leave, yet a bound on a folder flooded with names.
constexpr std::size_t kMaxPidsLooked = 64 * 1024;

// The whole of a regular file of at most kMaxRecordBytes; never follows a link or waits on a pipe.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& path) {
  // O_NOFOLLOW makes a symlink fail to open, and O_NONBLOCK keeps a FIFO from blocking the open;
  // fstat then rejects anything that is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::size_t>(st.st_size) <= kMaxRecordBytes) {
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // Only reaching end of file sets the result; a read error or an oversized file leaves it
      // none.
      if (n == 0) {
        out = std::move(data);
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
      // The file may have grown since fstat, so the byte limit is checked again while reading.
      if (data.size() > kMaxRecordBytes) break;
    }
  }
  ::close(fd);
  return out;
}

// "<pid>.json" with a positive decimal pid; the "<pid>.<hash>.key" files beside them never match.
// Decimal digits only (no sign, no blank), as a number.
std::optional<std::int64_t> digitsValue(std::string_view text) {
  // The first character must be a digit, which rejects signs and blanks; from_chars then rejects
  // int64 overflow and trailing text, so "123" gives 123 and "12x" gives none.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> recordPid(const std::string& name) {
  constexpr std::string_view kSuffix = ".json";
  // ".json" alone is rejected because the name must be longer than the suffix.
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits(name.data(), name.size() - kSuffix.size());
  // A leading zero rejects "0.json" and "012.json"; a name like "12.5.json" fails because "12.5"
  // is not all digits.
  auto pid = digits.front() == '0' ? std::nullopt : digitsValue(digits);
  // Values beyond int range are rejected rather than truncated.
  if (!pid || *pid > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*pid);
}

std::optional<ClaudeLiveProcessLocator::SessionRecord> parseRecord(std::string_view text, int filePid) {
  auto json = platform::json::parse(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto pid = platform::json::getInt(*json, "pid");
  auto session = platform::json::getString(*json, "sessionId");
  // The pid inside must equal the one in the file name, and the session id must be non-empty.
  if (!pid || *pid != filePid || !session || session->empty()) return std::nullopt;
  // Claude Code writes the start time as text; a number is read as its decimal digits.
  std::string procStart;
  if (auto text = platform::json::getString(*json, "procStart")) procStart = *text;
  else if (auto number = platform::json::getInt(*json, "procStart"); number && *number >= 0) procStart = std::to_string(*number);
  if (procStart.empty()) return std::nullopt;
  ClaudeLiveProcessLocator::SessionRecord record;
  record.pid = filePid;
  record.sessionId = std::move(*session);
  record.cwd = platform::json::getString(*json, "cwd");
  record.procStart = std::move(procStart);
  // A fractional value is truncated; a missing one stays 0, so such records sort after dated ones.
  if (auto updated = platform::json::getNumber(*json, "updatedAt")) record.updatedAt = static_cast<std::int64_t>(*updated);
  return record;
}

// A record together with the start the process table gives its pid now.
struct RunningRecord {
  ClaudeLiveProcessLocator::SessionRecord record;
  std::string tableStart;
};

// The records naming the session whose pid runs, the most recently updated first.
std::vector<RunningRecord> runningRecords(const std::string& sessionId, const std::filesystem::path& home,
                                          const platform::ProcessTable& table) {
  std::vector<RunningRecord> records;
  const auto claude = platform::agent_homes::claudeConfigDir(home);
  if (!claude) return records;
  const auto folder = *claude / "sessions";
  auto names = platform::files::sortedNames(folder);
  if (!names) return records;
  std::size_t looked = 0;
  std::size_t read = 0;
  // Names arrive sorted, which fixes the order of records with equal updatedAt.
  for (const auto& name : *names) {
    auto pid = recordPid(name);
    if (!pid) continue;
    // Only names that parse as pids count toward this cap.
    if (++looked > kMaxPidsLooked) break;
    auto start = table.startTime(*pid);
    // A pid absent from the table is skipped before its file is opened, so stale records cost a
    // table lookup, not a read.
    if (!start) continue;
    // Counted before the read, so failed reads also use the budget.
    if (++read > kMaxRecords) break;
    auto text = readSmallRegularFile(folder / name);
    if (!text) continue;
    auto record = parseRecord(*text, *pid);
    if (record && record->sessionId == sessionId) records.push_back({std::move(*record), std::move(*start)});
  }
  // Stable sort, newest updatedAt first; ties keep name order.
  std::stable_sort(records.begin(), records.end(), [](const RunningRecord& a, const RunningRecord& b) {
    return a.record.updatedAt > b.record.updatedAt;
  });
  return records;
}

// "HH:MM:SS" within a day.
std::optional<std::chrono::seconds> clockTime(std::string_view text) {
  // Exactly eight characters with colons in place: "05:43:19" gives 5*3600 + 43*60 + 19 = 20599
  // seconds.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    const char hi = text[static_cast<std::size_t>(i) * 3];
    const char lo = text[static_cast<std::size_t>(i) * 3 + 1];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return std::nullopt;
    parts[i] = (hi - '0') * 10 + (lo - '0');
  }
  // Hours above 23 and minutes or seconds above 59 are rejected, including a leap second
  // "23:59:60".
  if (parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return std::chrono::hours(parts[0]) + std::chrono::minutes(parts[1]) + std::chrono::seconds(parts[2]);
}

// The index of text in names, or none.
template <std::size_t N>
std::optional<unsigned> indexIn(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<unsigned>(i);
  }
  return std::nullopt;
}

}  // namespace

bool ClaudeLiveProcessLocator::keepsSessionRecords(const std::filesystem::path& home) {
  const auto claude = platform::agent_homes::claudeConfigDir(home);
  if (!claude) return false;
  auto folder = platform::files::statFile(*claude / "sessions");
  // A plain file named sessions does not count; only a directory does.
  return folder && folder->kind == platform::files::FileStat::Kind::directory;
}

std::optional<std::filesystem::path> ClaudeLiveProcessLocator::sessionEnvURL(const std::string& sessionId,
                                                                             const std::filesystem::path& home) {
  auto claude = platform::agent_homes::claudeConfigDir(home);
  if (!claude) return std::nullopt;
  // The path is built without checking that it exists.
  return *claude / "session-env" / sessionId;
}

std::optional<Time> ClaudeLiveProcessLocator::sessionEnvBirth(const std::string& sessionId, const std::filesystem::path& home) {
  const auto folder = sessionEnvURL(sessionId, home);
  if (!folder) return std::nullopt;
  return birthOf(*folder);
}

std::vector<ClaudeLiveProcessLocator::SessionRecord> ClaudeLiveProcessLocator::sessionRecords(
    const std::string& sessionId, const std::filesystem::path& home, const platform::ProcessTable& table) {
  std::vector<SessionRecord> records;
  for (auto& running : runningRecords(sessionId, home, table)) records.push_back(std::move(running.record));
  return records;
}

std::optional<ClaudeLiveProcessLocator::SessionRecord> ClaudeLiveProcessLocator::liveSessionRecord(
    const std::string& sessionId, const std::filesystem::path& home, const platform::ProcessTable& table) {
  // The unit is read once and used for every record.
  const auto unit = table.startTimeUnit();
  for (auto& running : runningRecords(sessionId, home, table)) {
    // Records come newest first, so the most recently updated record whose start matches wins.
    if (startsMatch(running.record.procStart, running.tableStart, unit)) return std::move(running.record);
  }
  return std::nullopt;
}

bool ClaudeLiveProcessLocator::startsMatch(std::string_view recordStart, std::string_view tableStart,
                                           platform::ProcessTable::StartTimeUnit unit) {
  // An empty record start never matches, even against an empty table start.
  if (recordStart.empty()) return false;
  if (recordStart == tableStart) return true;
  // Only a table counting microseconds since 1970 is compared by date; any other unit needs exact
  // text equality.
  if (unit != platform::ProcessTable::StartTimeUnit::microsecondsSince1970) return false;
  // Claude Code on macOS writes the start as `ps -o lstart` shows it in UTC: whole seconds.
  auto written = parseUtcLstart(recordStart);
  auto micros = digitsValue(tableStart);
  if (!written || !micros) return false;
  // Integer division drops the sub-second part: a table start of "1700000000250000" becomes
  // 1700000000, matching a record that parses to that second.
  return std::chrono::duration_cast<std::chrono::seconds>(written->time_since_epoch()).count() == *micros / 1'000'000;
}

std::optional<Time> ClaudeLiveProcessLocator::parseUtcLstart(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Runs of blanks count as one: ps pads a one-digit day with a space.
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // Only spaces separate pieces; a tab stays inside a piece and makes the count or a field fail.
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    pieces.push_back(text.substr(start, i - start));
  }
  // Exactly five pieces are needed, and the weekday must be a known name, though it is not checked
  // against the date.
  if (pieces.size() != 5 || !indexIn(pieces[0], kDays)) return std::nullopt;
  auto month = indexIn(pieces[1], kMonths);
  // The day has at most two digits, so "017" is rejected; the year below must have exactly four.
  auto day = pieces[2].size() <= 2 ? digitsValue(pieces[2]) : std::nullopt;
  auto time = clockTime(pieces[3]);
  auto year = pieces[4].size() == 4 ? digitsValue(pieces[4]) : std::nullopt;
  if (!month || !day || !time || !year) return std::nullopt;
  // The month index is zero-based, hence the +1.
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)), std::chrono::month(*month + 1),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // ok() rejects impossible dates such as Feb 30 or day 0.
  if (!date.ok()) return std::nullopt;
  // sys_days counts days in UTC, so no time zone enters.
  return Time(std::chrono::sys_days(date) + *time);
}

std::optional<ClaudeLiveProcessLocator::Target> ClaudeLiveProcessLocator::resolve(
    const std::string& sessionId, const std::optional<std::string>& cwd, const std::optional<std::string>& transcriptPath,
    const std::filesystem::path& home, const platform::ProcessTable& table) {
  // Claude Code keeps its records in a folder relative to wherever it started: none of
  // them can be read, and a process found without them might run another session.
  if (!platform::agent_homes::claudeConfigDir(home)) return std::nullopt;
  // Claude Code's own record names the process; the session folder appears only at the
  // session's first shell tool use, so its birth says little about which process it is.
  if (auto record = liveSessionRecord(sessionId, home, table)) {
    // The working folder lsof reports now is preferred; the record's cwd is used only when lsof
    // gives none.
    auto dir = ClaudeLiveProcessLocator::cwd(record->pid);
    return withCmux(Target{record->pid, controllingTty(record->pid), dir ? dir : record->cwd, std::nullopt, std::nullopt});
  }
  // A version that keeps records writes one for every process it runs: none that matches
  // means the session's process is gone, and any other process in its folder runs
  // another session.
  if (keepsSessionRecords(home)) return std::nullopt;
  // An explicit cwd takes precedence over anything derived from the transcript path.
  std::optional<std::string> preferred;
  if (cwd) {
    preferred = *cwd;
  } else if (transcriptPath) {
    std::string folder = std::filesystem::path(*transcriptPath).parent_path().filename().string();
    // Only a parent folder name starting with '-' and longer than one character is decoded; any
    // other name gives no preference.
    if (folder.size() > 1 && folder.front() == '-') preferred = EncodedPathDecoder::decode(folder);
  }
  // With no birth time, pickBest decides by the folder alone.
  auto birth = sessionEnvBirth(sessionId, home);
  auto best = pickBest(listLiveClaudeCandidates(), preferred, birth, maxBirthSkewSec);
  if (!best) return std::nullopt;
  return withCmux(Target{best->pid, best->tty, best->cwd, std::nullopt, std::nullopt});
}

ClaudeLiveProcessLocator::Target ClaudeLiveProcessLocator::withCmux(Target target) {
  // Ids are set only when the process environment carries a surface id; the workspace id may still
  // be none.
  if (auto cmux = cmuxLocation(target.pid)) {
    target.cmuxSurfaceId = cmux->surfaceId;
    target.cmuxWorkspaceId = cmux->workspaceId;
  }
  return target;
}

std::vector<ClaudeLiveProcessLocator::Candidate> ClaudeLiveProcessLocator::listLiveClaudeCandidates() {
  std::vector<Candidate> candidates;
  // The trailing '=' gives every column an empty header, so ps prints no header line; a failed ps
  // yields no candidates.
  auto table = runCapturingStdout(platform::tools::path("ps"), {"-ax", "-o", "pid=,lstart=,command="}, kPsTableTimeout);
  if (!table) return candidates;
  for (const auto& line : nonEmptyLines(*table)) {
    auto parsed = parsePsLine(line);
    if (!parsed || !isClaudeCLICommand(parsed->command)) continue;
    auto dir = cwd(parsed->pid);
    // Processes whose folder lsof cannot report are dropped, which keeps Candidate::cwd non-empty.
    if (!dir || dir->empty()) continue;
    candidates.push_back(Candidate{parsed->pid, *dir, controllingTty(parsed->pid), parsed->startedAt});
  }
  return candidates;
}

std::optional<ClaudeLiveProcessLocator::Candidate> ClaudeLiveProcessLocator::pickBest(
    const std::vector<Candidate>& candidates, const std::optional<std::string>& preferredCwd,
    const std::optional<Time>& sessionEnvBirth, double maxSkew) {
  if (candidates.empty()) return std::nullopt;
  std::vector<Candidate> left = candidates;
  if (preferredCwd) {
    // Both sides go through the same normalization before comparing.
    const std::string wanted = CursorWorkspaceMatch::normalize(*preferredCwd);
    std::erase_if(left, [&](const Candidate& c) { return CursorWorkspaceMatch::normalize(c.cwd) != wanted; });
    // A preferred folder that no candidate shares gives none rather than a process elsewhere.
    if (left.empty()) return std::nullopt;
  }
  if (sessionEnvBirth) {
    std::erase_if(left, [&](const Candidate& c) {
      // Candidates without a start time cannot be measured and are dropped when a birth time is
      // known.
      return !c.startedAt || secondsBetween(*c.startedAt, *sessionEnvBirth) > maxSkew;
    });
    if (left.empty()) return std::nullopt;
    // The closest start wins: with starts 10 s and 30 s from the birth, the first wins, and equal
    // distances keep table order.
    std::stable_sort(left.begin(), left.end(), [&](const Candidate& a, const Candidate& b) {
      return secondsBetween(*a.startedAt, *sessionEnvBirth) < secondsBetween(*b.startedAt, *sessionEnvBirth);
    });
    return left.front();
  }
  // Without a birth time, two candidates in the same folder cannot be told apart, so only a sole
  // one is returned.
  if (left.size() == 1) return left.front();
  return std::nullopt;
}

std::optional<ClaudeLiveProcessLocator::PsLine> ClaudeLiveProcessLocator::parsePsLine(std::string_view line) {
  std::string trimmed = platform::text::trim(line);
  if (trimmed.empty()) return std::nullopt;
  auto pieces = spaceSeparated(trimmed);
  // Seven pieces are the minimum: the pid, five lstart words and at least one command word; empty
  // pieces from a space-padded day are already dropped.
  if (pieces.size() < 7) return std::nullopt;
  auto pid = decimal(pieces[0]);
  if (!pid) return std::nullopt;
  std::vector<std::string> start(pieces.begin() + 1, pieces.begin() + 6);
  // The command is rejoined with single spaces, so runs of spaces inside it collapse.
  std::vector<std::string> command(pieces.begin() + 6, pieces.end());
  // An unparseable start still gives a line, with startedAt none.
  return PsLine{*pid, parsePsLstart(platform::text::join(start, " ")), platform::text::join(command, " ")};
}

std::optional<Time> ClaudeLiveProcessLocator::parsePsLstart(std::string_view text) {
  const std::string value(text);
  // The %e form is tried first, then %d; text neither accepts leaves the start none.
  if (auto t = parseWith(value, "%a %b %e %H:%M:%S %Y")) return t;
  return parseWith(value, "%a %b %d %H:%M:%S %Y");
}

bool ClaudeLiveProcessLocator::isClaudeCLICommand(std::string_view command) {
  const std::string trimmed = platform::text::trim(command);
  if (trimmed.empty()) return false;
  const std::string lowered = platform::text::lower(trimmed);
  // "helper" or "renderer" anywhere in the command, in any case, rejects it.
  if (lowered.find("helper") != std::string::npos || lowered.find("renderer") != std::string::npos) return false;
  // The bare command "claude" or "claude" followed by arguments is accepted in any letter case.
  if (lowered == "claude" || lowered.starts_with("claude ")) return true;
  std::string_view first(trimmed);
  first = first.substr(0, first.find(' '));
  auto slash = first.rfind('/');
  // Otherwise the file name of the first word must be exactly "claude": "/usr/local/bin/claude
  // --resume" is accepted, but "node /x/claude" is not, since its first word is "node".
  return (slash == std::string_view::npos ? first : first.substr(slash + 1)) == "claude";
}

std::optional<ClaudeLiveProcessLocator::CmuxLocation> ClaudeLiveProcessLocator::cmuxLocation(std::string_view processText) {
  auto surface = variable(processText, "CMUX_SURFACE_ID");
  if (!surface) return std::nullopt;
  // The workspace id is looked up in the same text and may be absent.
  return CmuxLocation{*surface, variable(processText, "CMUX_WORKSPACE_ID")};
}

std::optional<std::string> ClaudeLiveProcessLocator::cwd(int pid) {
  // Any name is accepted for the cwd descriptor.
  return lsofName(pid, "cwd", [](std::string_view) { return true; });
}

std::optional<std::string> ClaudeLiveProcessLocator::controllingTty(int pid) {
  // macOS names terminals /dev/ttysNNN; Linux pseudo-terminals are /dev/pts/N.
  return lsofName(pid, "0", [](std::string_view name) { return name.starts_with("/dev/tty") || name.starts_with("/dev/pts/"); });
}

std::optional<ClaudeLiveProcessLocator::CmuxLocation> ClaudeLiveProcessLocator::cmuxLocation(int pid) {
  // With eww, ps prints the command line followed by the environment at unlimited width, so the
  // variables cmuxLocation looks for appear in the text.
  auto text = runCapturingStdout(platform::tools::path("ps"), {"eww", "-p", std::to_string(pid), "-o", "command="},
                                 kPerProcessTimeout);
  if (!text || text->empty()) return std::nullopt;
  return cmuxLocation(std::string_view(*text));
}

}  // namespace flarepost
