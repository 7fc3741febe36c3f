#include "core/control/claude_live_process_locator.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/file_stat.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "tests/support/test_support.h"

namespace claude_live_process_locator_test {

using flarepost::ClaudeLiveProcessLocator;
using Candidate = ClaudeLiveProcessLocator::Candidate;
using Time = ClaudeLiveProcessLocator::Time;
namespace fs = std::filesystem;

// The local zone decides how ps start times read; tests fix it.
struct UtcZone {
  testsupport::ScopedEnv tz{"TZ", "UTC"};
  UtcZone() { ::tzset(); }
  ~UtcZone() { ::tzset(); }
};

Time at(std::int64_t seconds) { return Time(std::chrono::seconds(seconds)); }

std::string describe(const std::optional<ClaudeLiveProcessLocator::PsLine>& line) {
  if (!line) return "<none>";
  std::string start = line->startedAt ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                           line->startedAt->time_since_epoch()).count())
                                      : "-";
  return std::to_string(line->pid) + "|" + start + "|" + line->command;
}

TEST(ClaudeLiveProcessLocator, PsLinesAndStartTimes) {
  UtcZone utc;
  struct Case {
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"  4242 Mon Dec  1 09:05:03 2025 /usr/local/bin/claude --resume  x", "4242|1764579903|/usr/local/bin/claude --resume x"},
      {"17 Mon Dec 14 15:23:36 2026 claude", "17|1797261816|claude"},
      {"+17 Mon Dec 14 15:23:36 2026 claude", "17|1797261816|claude"},
      {"17 Xyz Dec 14 15:23:36 2026 claude", "17|-|claude"},          // start unreadable: kept without it
      {"17 Mon Dec 14 25:23:36 2026 claude", "17|-|claude"},
      {"17 Mon Dec 14 15:23:36 2026", "<none>"},                      // six pieces
      {"abc Mon Dec 14 15:23:36 2026 claude", "<none>"},
      {"12x Mon Dec 14 15:23:36 2026 claude", "<none>"},
      {"", "<none>"},
      {"   \n", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(describe(ClaudeLiveProcessLocator::parsePsLine(c.line)), c.expected);
  }
  EXPECT_EQ(ClaudeLiveProcessLocator::parsePsLstart("Mon Dec 1 09:05:03 2025"), at(1764579903));
  EXPECT_EQ(ClaudeLiveProcessLocator::parsePsLstart("Mon Dec 01 09:05:03 2025"), at(1764579903));
  EXPECT_EQ(ClaudeLiveProcessLocator::parsePsLstart("Mon Dec 1 09:05:03 2025 extra"), std::nullopt);
  EXPECT_EQ(ClaudeLiveProcessLocator::parsePsLstart(""), std::nullopt);
}

TEST(ClaudeLiveProcessLocator, ClaudeCommandsAndCmuxIds) {
  struct Case {
    std::string command;
    bool claude;
  };
  const std::vector<Case> commands{
      {"claude", true},
      {"  claude --resume abc ", true},
      {"CLAUDE --resume", true},  // the lower-cased command starts with "claude "
      {"/opt/homebrew/bin/claude --model x", true},
      {"/opt/homebrew/bin/Claude --model x", false},
      {"/Applications/Claude.app/Contents/MacOS/Claude", false},
      {"/usr/bin/claude-helper", false},
      {"claude --renderer", false},
      {"/x/claude Helper", false},
      {"node /usr/lib/node_modules/claude", false},
      {"vim /tmp/claude", false},
      {"claudette", false},
      {"", false},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ClaudeLiveProcessLocator::isClaudeCLICommand(c.command), c.claude);
  }

  using Cmux = ClaudeLiveProcessLocator::CmuxLocation;
  struct CmuxCase {
    std::string text;
    std::optional<Cmux> expected;
  };
  const std::vector<CmuxCase> texts{
      {"claude HOME=/h CMUX_SURFACE_ID=s-1 CMUX_WORKSPACE_ID=w-1", Cmux{"s-1", "w-1"}},
      {"claude\tCMUX_SURFACE_ID=s-1\nPATH=/bin", Cmux{"s-1", std::nullopt}},
      {"claude CMUX_WORKSPACE_ID=w-1", std::nullopt},
      {"claude CMUX_SURFACE_ID= CMUX_SURFACE_ID=s-2 CMUX_WORKSPACE_ID=w-1", std::nullopt},
      {"claude CMUX_SURFACE_ID=s-1 CMUX_WORKSPACE_ID=", Cmux{"s-1", std::nullopt}},
      {"claude XCMUX_SURFACE_ID=s-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClaudeLiveProcessLocator::cmuxLocation(std::string_view(c.text)), c.expected);
  }
}

TEST(ClaudeLiveProcessLocator, PickBest) {
  const Time birth = at(1'000'000);
  auto candidate = [](int pid, std::string cwd, std::optional<Time> started) {
    return Candidate{pid, std::move(cwd), std::nullopt, started};
  };
  using namespace std::chrono_literals;
  auto pick = [&](const std::vector<Candidate>& list, std::optional<std::string> cwd, std::optional<Time> b) {
    auto best = ClaudeLiveProcessLocator::pickBest(list, cwd, b, ClaudeLiveProcessLocator::maxBirthSkewSec);
    return best ? best->pid : 0;
  };
  EXPECT_EQ(pick({}, std::nullopt, birth), 0);
  // Two in one folder: told apart only by the birth of the session folder.
  std::vector<Candidate> twins{candidate(1, "/p", birth - 30s), candidate(2, "/p", birth - 200s)};
  EXPECT_EQ(pick(twins, "/p", std::nullopt), 0);
  EXPECT_EQ(pick(twins, "/p", birth), 1);
  EXPECT_EQ(pick({candidate(1, "/p", birth + 120s)}, std::nullopt, birth), 1);
  EXPECT_EQ(pick({candidate(1, "/p", birth - 120s)}, std::nullopt, birth), 1);
  EXPECT_EQ(pick({candidate(1, "/p", birth + 121s)}, std::nullopt, birth), 0);
  EXPECT_EQ(pick({candidate(1, "/p", std::nullopt)}, std::nullopt, birth), 0);
  EXPECT_EQ(pick({candidate(1, "/p", std::nullopt)}, std::nullopt, std::nullopt), 1);
  EXPECT_EQ(pick({candidate(1, "/p", std::nullopt), candidate(2, "/q", std::nullopt)}, std::nullopt, std::nullopt), 0);
  // Nearest first; equal distances keep the table's order.
  EXPECT_EQ(pick({candidate(1, "/p", birth - 90s), candidate(2, "/p", birth + 10s), candidate(3, "/p", birth - 10s)},
                 std::nullopt, birth),
            2);
  // The preferred folder, written with a trailing slash and a "." part.
  std::vector<Candidate> folders{candidate(1, "/work/a", std::nullopt), candidate(2, "/work/b", std::nullopt)};
  EXPECT_EQ(pick(folders, "/work/./b/", std::nullopt), 2);
  EXPECT_EQ(pick(folders, "/work/b/../a", std::nullopt), 1);
  EXPECT_EQ(pick(folders, "/work/c", std::nullopt), 0);
}

TEST(ClaudeLiveProcessLocator, SessionFolderBirth) {
  testsupport::TempDir home;
  testsupport::ScopedEnv defaultFolder("CLAUDE_CONFIG_DIR", std::nullopt);  // Claude Code's folder in `home`
  EXPECT_EQ(ClaudeLiveProcessLocator::sessionEnvURL("s-1", home.path()), home.path() / ".claude" / "session-env" / "s-1");
  EXPECT_EQ(ClaudeLiveProcessLocator::sessionEnvBirth("s-1", home.path()), std::nullopt);
  auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  fs::create_directories(ClaudeLiveProcessLocator::sessionEnvURL("s-1", home.path()).value());
  auto birth = ClaudeLiveProcessLocator::sessionEnvBirth("s-1", home.path());
  ASSERT_TRUE(birth.has_value());
  EXPECT_GE(*birth, before);
  EXPECT_LE(*birth, std::chrono::system_clock::now() + std::chrono::seconds(2));
}

TEST(ClaudeLiveProcessLocator, ToolsThatFailHangOrPrintNothingGiveNothing) {
  testsupport::TempDir bin;
  auto script = [&](const char* name, const std::string& body) {
    auto path = bin.write(name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  };
  const int self = static_cast<int>(::getpid());
  platform::tools::setPath("lsof", script("lsof-hangs", "exec sleep 10"));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ClaudeLiveProcessLocator::cwd(self), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  platform::tools::setPath("lsof", script("lsof-fails", "echo n/tmp; exit 1"));
  EXPECT_EQ(ClaudeLiveProcessLocator::cwd(self), std::nullopt);
  platform::tools::setPath("lsof", script("lsof-odd", "printf 'p1\\nn\\nfcwd\\nn/dev/null\\nn/dev/pts/7\\n'"));
  EXPECT_EQ(ClaudeLiveProcessLocator::cwd(self), "/dev/null");
  EXPECT_EQ(ClaudeLiveProcessLocator::controllingTty(self), "/dev/pts/7");
  platform::tools::setPath("lsof", script("lsof-notty", "printf 'p1\\nf0\\nn/dev/null\\n'"));
  EXPECT_EQ(ClaudeLiveProcessLocator::controllingTty(self), std::nullopt);
  platform::tools::setPath("ps", script("ps-empty", "exit 0"));
  EXPECT_TRUE(ClaudeLiveProcessLocator::listLiveClaudeCandidates().empty());
  EXPECT_EQ(ClaudeLiveProcessLocator::cmuxLocation(self), std::nullopt);
  platform::tools::reset();
}

// lsof has 0.8 s per call and a pane needs a moment to start its program: on a loaded
// machine a pass can miss a process, so each lookup gets a few passes.
template <class Lookup>
auto eventually(Lookup lookup) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto found = lookup();
  while (!found && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    found = lookup();
  }
  return found;
}

// A private tmux server whose panes run a fake "claude" (a link to sleep) in chosen folders.
struct RealTmux {
  // A server of its own per test: one that is shutting down refuses a new session.
  std::string name = "harrow-locator-" + std::to_string(::getpid()) + "-" + std::to_string(++count());
  static int& count() {
    static int n = 0;
    return n;
  }
  testsupport::ScopedEnv noTmux{"TMUX", std::nullopt};
  testsupport::TempDir dir;
  fs::path claude;

  RealTmux() {
    claude = dir / "bin" / "claude";
    fs::create_directories(claude.parent_path());
    fs::create_symlink("/bin/sleep", claude);
  }
  ~RealTmux() { tmux({"kill-server"}); }
  std::string tmux(std::vector<std::string> args) {
    std::vector<std::string> argv{platform::tools::path("tmux"), "-L", name, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::Options options;
    options.timeout = std::chrono::seconds(10);
    auto result = platform::process::run(argv, options);
    return result && result->ok() ? platform::text::trim(result->out) : "";
  }
  // Starts "claude 600" in folder and returns "pid tty".
  std::string start(const std::string& session, const fs::path& folder, std::vector<std::string> env) {
    std::vector<std::string> args{"new-session", "-d", "-s", session, "-x", "80", "-y", "20", "-c", folder.string()};
    for (auto& e : env) {
      args.push_back("-e");
      args.push_back(e);
    }
    args.push_back(claude.string());
    args.push_back("600");
    tmux(args);
    return tmux({"display-message", "-p", "-t", session, "#{pane_pid} #{pane_tty}"});
  }
};

TEST(ClaudeLiveProcessLocatorRealTmux, FindsTheProcessByFolderAndSessionBirth) {
  RealTmux tmux;
  testsupport::TempDir home;
  testsupport::ScopedEnv defaultFolder("CLAUDE_CONFIG_DIR", std::nullopt);  // Claude Code's folder in `home`
  const fs::path plain = fs::canonical(tmux.dir.path()) / "work" / "plain";
  const fs::path hidden = fs::canonical(tmux.dir.path()) / ".hidden" / "proj";
  fs::create_directories(plain);
  fs::create_directories(hidden);
  auto first = platform::text::split(tmux.start("a", plain, {"CMUX_SURFACE_ID=surface-1", "CMUX_WORKSPACE_ID=ws-9"}), ' ');
  auto second = platform::text::split(tmux.start("b", hidden, {"CMUX_WORKSPACE_ID=ws-only"}), ' ');
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  fs::create_directories(ClaudeLiveProcessLocator::sessionEnvURL("s-a", home.path()).value());
  fs::create_directories(ClaudeLiveProcessLocator::sessionEnvURL("s-b", home.path()).value());


  // The candidates include both panes, each with its folder and terminal.
  std::vector<Candidate> candidates;
  auto find = [&](const std::string& pid) {
    return std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) { return std::to_string(c.pid) == pid; });
  };
  eventually([&] {
    candidates = ClaudeLiveProcessLocator::listLiveClaudeCandidates();
    return find(first[0]) != candidates.end() && find(second[0]) != candidates.end();
  });
  ASSERT_NE(find(first[0]), candidates.end());
  EXPECT_EQ(find(first[0])->cwd, plain.string());
  EXPECT_EQ(find(first[0])->tty, first[1]);
  EXPECT_TRUE(find(first[0])->startedAt.has_value());

  // By working folder, given with a "." part and a trailing slash.
  auto target = eventually(
      [&] { return ClaudeLiveProcessLocator::resolve("s-a", plain.parent_path().string() + "/./plain/", std::nullopt, home.path()); });
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, (ClaudeLiveProcessLocator::Target{std::stoi(first[0]), first[1], plain.string(), "surface-1", "ws-9"}));

  // By the transcript's folder: the dash-encoded project path, "--" standing for "/.".
  std::string encoded;
  for (char ch : hidden.string()) encoded += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '-';
  ASSERT_NE(encoded.find("--hidden-proj"), std::string::npos);
  auto transcript = home.path() / ".claude" / "projects" / encoded / "s-b.jsonl";
  target = eventually([&] { return ClaudeLiveProcessLocator::resolve("s-b", std::nullopt, transcript.string(), home.path()); });
  ASSERT_TRUE(target.has_value());
  // A workspace id without a surface id gives neither.
  EXPECT_EQ(*target, (ClaudeLiveProcessLocator::Target{std::stoi(second[0]), second[1], hidden.string(), std::nullopt, std::nullopt}));

  // A folder no process runs in, and a session whose folder was born long before both.
  EXPECT_EQ(ClaudeLiveProcessLocator::resolve("s-a", (tmux.dir / "none").string(), std::nullopt, home.path()), std::nullopt);
  auto birth = ClaudeLiveProcessLocator::sessionEnvBirth("s-a", home.path());
  ASSERT_TRUE(birth.has_value());
  auto far = ClaudeLiveProcessLocator::pickBest(candidates, plain.string(), *birth - std::chrono::seconds(600), 120);
  EXPECT_EQ(far, std::nullopt);
}

}  // namespace claude_live_process_locator_test

namespace claude_live_process_locator_test {

// Field 22 of /proc/PID/stat, as Claude Code writes it into "procStart".
std::string procStart(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// ~/.claude/sessions/<pid>.json as Claude Code 2.1 writes it at start (fields it adds beyond
// these are kept from the captured record).
void writeRecord(const fs::path& home, const std::string& name, const std::string& pid, const std::string& session,
                 const std::string& start, const fs::path& cwd, std::int64_t updatedAt) {
  const fs::path folder = home / ".claude" / "sessions";
  fs::create_directories(folder);
  std::ofstream(folder / name) << "{\"pid\":" << pid << ",\"sessionId\":\"" << session << "\",\"cwd\":\"" << cwd.string()
                               << "\",\"startedAt\":1797277884152,\"procStart\":\"" << start
                               << "\",\"version\":\"2.1.346\",\"kind\":\"interactive\",\"entrypoint\":\"cli\","
                                  "\"status\":\"idle\",\"updatedAt\":"
                               << updatedAt << "}";
}

// Two Claude Code processes in one folder; the session folder of the first appears only
// with its first shell tool use, after the second started: its birth is nearer the second.
TEST(ClaudeLiveProcessLocatorRealTmux, TheSessionRecordNamesTheProcess) {
  RealTmux tmux;
  testsupport::TempDir home;
  testsupport::ScopedEnv defaultFolder("CLAUDE_CONFIG_DIR", std::nullopt);  // Claude Code's folder in `home`
  const fs::path proj = fs::canonical(tmux.dir.path()) / "proj";
  fs::create_directories(proj);
  auto first = platform::text::split(tmux.start("a", proj, {}), ' ');
  ASSERT_EQ(first.size(), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // ps shows whole seconds
  auto second = platform::text::split(tmux.start("b", proj, {}), ' ');
  ASSERT_EQ(second.size(), 2u);
  fs::create_directories(ClaudeLiveProcessLocator::sessionEnvURL("s-a", home.path()).value());

  const std::string startA = procStart(first[0]);
  const std::string startB = procStart(second[0]);
  ASSERT_FALSE(startA.empty());
  writeRecord(home.path(), first[0] + ".json", first[0], "s-a", startA, proj, 100);
  writeRecord(home.path(), second[0] + ".json", second[0], "s-b", startB, proj, 100);
  // Left behind by a killed process: a dead pid, newer than the live record.
  int dead = 0;
  {
    auto gone = platform::process::run({"/bin/sh", "-c", "echo $$"});
    ASSERT_TRUE(gone && gone->ok());
    dead = std::stoi(platform::text::trim(gone->out));
  }
  writeRecord(home.path(), std::to_string(dead) + ".json", std::to_string(dead), "s-a", "1", proj, 900);
  // A pid reused since: the second process's pid, another start time.
  writeRecord(home.path(), "7.json", second[0], "s-a", startB, proj, 950);  // its name and pid disagree
  fs::create_directories(home.path() / "other");
  writeRecord(home.path() / "other", "x.json", second[0], "s-a", startB, proj, 990);
  fs::create_symlink(home.path() / "other" / ".claude" / "sessions" / "x.json",
                     home.path() / ".claude" / "sessions" / (std::to_string(dead + 1) + ".json"));
  // The key file beside a record is never read, whatever it holds.
  writeRecord(home.path(), second[0] + ".0a1b2c.key", second[0], "s-a", startB, proj, 999);

  auto target = eventually([&] {
    auto t = ClaudeLiveProcessLocator::resolve("s-a", std::nullopt, std::nullopt, home.path());
    return t && t->tty ? t : std::nullopt;
  });
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(*target, (ClaudeLiveProcessLocator::Target{std::stoi(first[0]), first[1], proj.string(), std::nullopt, std::nullopt}));
  target = eventually([&] { return ClaudeLiveProcessLocator::resolve("s-b", proj.string(), std::nullopt, home.path()); });
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->pid, std::stoi(second[0]));

  // Only stale records: no process.
  const std::string reused = second[0];
  writeRecord(home.path(), reused + ".json", reused, "s-c", std::to_string(std::stoull(startB) + 1), proj, 100);
  EXPECT_EQ(ClaudeLiveProcessLocator::liveSessionRecord("s-c", home.path(), platform::ProcessTable::system()), std::nullopt);
  ASSERT_EQ(ClaudeLiveProcessLocator::sessionRecords("s-c", home.path()).size(), 1u);
  EXPECT_EQ(ClaudeLiveProcessLocator::resolve("s-c", proj.string(), std::nullopt, home.path()), std::nullopt);

  // The newest live record wins: after /clear both name the session (a resumed id).
  writeRecord(home.path(), first[0] + ".json", first[0], "s-d", startA, proj, 200);
  writeRecord(home.path(), reused + ".json", reused, "s-d", startB, proj, 300);
  auto record = ClaudeLiveProcessLocator::liveSessionRecord("s-d", home.path(), platform::ProcessTable::system());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, std::stoi(reused));
  EXPECT_EQ(record->procStart, startB);

  // The first process is killed: its record stays and is refused. The other process in the
  // folder started near the birth of the first one's session folder, yet runs another session.
  writeRecord(home.path(), first[0] + ".json", first[0], "s-a", startA, proj, 100);
  ASSERT_EQ(::kill(std::stoi(first[0]), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !platform::ProcessTable::system().startTime(std::stoi(first[0])); }));
  EXPECT_EQ(ClaudeLiveProcessLocator::resolve("s-a", proj.string(), std::nullopt, home.path()), std::nullopt);
  // A version that keeps no records: there the birth alone tells, and it names the other.
  fs::remove_all(home.path() / ".claude" / "sessions");
  target = eventually([&] { return ClaudeLiveProcessLocator::resolve("s-a", proj.string(), std::nullopt, home.path()); });
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->pid, std::stoi(second[0]));
}

}  // namespace claude_live_process_locator_test

namespace claude_live_process_locator_test {

using Unit = platform::ProcessTable::StartTimeUnit;

// Claude Code on macOS writes the start as `ps -o lstart` prints it in UTC; the reading
// must not lean on the local zone or the locale.
TEST(ClaudeLiveProcessLocator, UtcStartTexts) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;
  };
  const std::vector<Case> cases{
      {"Mon Aug 17 05:43:19 2026", 1786945399},
      {"Fri Aug  7 05:43:19 2026", 1786081399},  // a one-digit day padded as ps pads it
      {"Fri Aug 7 05:43:19 2026", 1786081399},
      {"Fri Aug 07 05:43:19 2026", 1786081399},
      {"Tue Feb 29 00:00:00 2028", 1835395200},
      {"Thu Dec 31 23:59:59 2026", 1798761599},
      {"Thu Jan  1 00:00:00 1970", 0},
      {"Sun Feb 29 00:00:00 2026", std::nullopt},  // no such day
      {"Mon Aug 17 24:00:00 2026", std::nullopt},
      {"Mon Aug 17 05:60:19 2026", std::nullopt},
      {"Mon Aug 17 05:43:60 2026", std::nullopt},
      {"Mon Aug 17 5:43:19 2026", std::nullopt},
      {"Mon Aug 0 05:43:19 2026", std::nullopt},
      {"Mon Aug 117 05:43:19 2026", std::nullopt},
      {"Mon Aug +7 05:43:19 2026", std::nullopt},
      {"Mon Aug 17 05:43:19 26", std::nullopt},
      {"mon aug 17 05:43:19 2026", std::nullopt},
      {"Monday Aug 17 05:43:19 2026", std::nullopt},
      {"Mon Agu 17 05:43:19 2026", std::nullopt},
      {"Mon Aug 17 05:43:19", std::nullopt},
      {"Mon Aug 17 05:43:19 2026 UTC", std::nullopt},
      {"Mon\tAug 17 05:43:19 2026", std::nullopt},
      {"1786945399", std::nullopt},
      {"", std::nullopt},
  };
  {
    testsupport::ScopedEnv tz{"TZ", "XYZ-5:30"};
    ::tzset();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      auto parsed = ClaudeLiveProcessLocator::parseUtcLstart(c.text);
      EXPECT_EQ(parsed, c.seconds ? std::optional<Time>(at(*c.seconds)) : std::nullopt);
    }
  }
  ::tzset();
}

TEST(ClaudeLiveProcessLocator, RecordStartAgainstTheTablesStart) {
  struct Case {
    std::string record;
    std::string table;
    Unit unit;
    bool match;
  };
  const std::vector<Case> cases{
      // Linux: the tick count, as text.
      {"600732", "600732", Unit::ticksSinceBoot, true},
      {"600732", "600733", Unit::ticksSinceBoot, false},
      {"0600732", "600732", Unit::ticksSinceBoot, false},
      {"Mon Aug 17 05:43:19 2026", "1786945399000000", Unit::ticksSinceBoot, false},
      // macOS: the table's microseconds since 1970 against the written second.
      {"Mon Aug 17 05:43:19 2026", "1786945399000000", Unit::microsecondsSince1970, true},
      {"Mon Aug 17 05:43:19 2026", "1786945399999999", Unit::microsecondsSince1970, true},
      {"Mon Aug 17 05:43:19 2026", "1786945398999999", Unit::microsecondsSince1970, false},
      {"Mon Aug 17 05:43:19 2026", "1786945400000000", Unit::microsecondsSince1970, false},
      {"Fri Aug  7 05:43:19 2026", "1786081399500000", Unit::microsecondsSince1970, true},
      {"Mon Aug 17 05:43:19 2026", "+1786945399000000", Unit::microsecondsSince1970, false},
      {"Mon Aug 17 05:43:19 2026", "", Unit::microsecondsSince1970, false},
      {"Mon Aug 17 05:43:19", "1786945399000000", Unit::microsecondsSince1970, false},
      // A decimal record is compared as text there too.
      {"1786945399000000", "1786945399000000", Unit::microsecondsSince1970, true},
      {"1786945399", "1786945399000000", Unit::microsecondsSince1970, false},
      {"", "", Unit::microsecondsSince1970, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record + " | " + c.table);
    EXPECT_EQ(ClaudeLiveProcessLocator::startsMatch(c.record, c.table, c.unit), c.match);
  }
}

// A process the stand-in table shows running since `start`.
platform::FixedProcessTable::Entry running(pid_t pid, std::string start) {
  platform::FixedProcessTable::Entry entry;
  entry.pid = pid;
  entry.startTime = std::move(start);
  return entry;
}

// Records as Claude Code writes them on macOS, read from a real HOME against a table that
// gives macOS's start times.
TEST(ClaudeLiveProcessLocator, MacRecordsMatchTheirProcessToTheSecond) {
  testsupport::TempDir home;
  testsupport::ScopedEnv defaultFolder("CLAUDE_CONFIG_DIR", std::nullopt);  // Claude Code's folder in `home`
  const fs::path proj = home / "proj";
  writeRecord(home.path(), "4242.json", "4242", "s-mac", "Mon Aug 17 05:43:19 2026", proj, 100);
  // A pid reused since: the table's process started a second later.
  writeRecord(home.path(), "4243.json", "4243", "s-mac", "Fri Aug  7 05:43:19 2026", proj, 900);
  platform::FixedProcessTable table({running(4242, "1786945399654321"), running(4243, "1786081400000000")});
  table.setStartTimeUnit(Unit::microsecondsSince1970);

  auto record = ClaudeLiveProcessLocator::liveSessionRecord("s-mac", home.path(), table);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, 4242);
  EXPECT_EQ(record->procStart, "Mon Aug 17 05:43:19 2026");
  EXPECT_EQ(ClaudeLiveProcessLocator::sessionRecords("s-mac", home.path(), table).size(), 2u);

  // The same start on a table counting ticks, as Linux's does, is not the process's.
  table.setStartTimeUnit(Unit::ticksSinceBoot);
  EXPECT_EQ(ClaudeLiveProcessLocator::liveSessionRecord("s-mac", home.path(), table), std::nullopt);
}

// Claude Code keeps its process records and session folders in the folder CLAUDE_CONFIG_DIR
// names, whatever home is given (the record is one it wrote there, put to a stand-in's pid).
// A value it reads from wherever it starts names no folder: nothing is read, nor guessed.
TEST(ClaudeLiveProcessLocator, RecordsAndSessionFoldersLieInTheFolderClaudeConfigDirNames) {
  testsupport::TempHome home;
  const fs::path config = home.home() / "claude-config";
  const std::string id = "c6a85bf3-f9d3-479a-be7c-2ac667251c11";
  auto captured = platform::json::parse(testsupport::fixtureText("claude-code/config-dir/sessions-record.json"));
  ASSERT_TRUE(captured.has_value());
  (*captured)["pid"] = 4242;
  home.write("claude-config/sessions/4242.json", platform::json::compact(*captured));
  fs::create_directories(config / "session-env" / id);
  // The default folder's record names the session too, for another process.
  writeRecord(home.home(), "4243.json", "4243", id, "99", "/Users/me/proj", 1797363999999);
  fs::create_directories(home.home() / ".claude" / "session-env" / id);
  const platform::FixedProcessTable table({running(4242, "62807"), running(4243, "99")});
  {
    testsupport::ScopedEnv variable("CLAUDE_CONFIG_DIR", config.string());
    const auto record = ClaudeLiveProcessLocator::liveSessionRecord(id, home.home(), table);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, (ClaudeLiveProcessLocator::SessionRecord{4242, id, "/Users/me/proj", "62807", 1797363946116}));
    EXPECT_EQ(ClaudeLiveProcessLocator::sessionRecords(id, home.home(), table).size(), 1u);
    EXPECT_TRUE(ClaudeLiveProcessLocator::keepsSessionRecords(home.home()));
    EXPECT_EQ(ClaudeLiveProcessLocator::sessionEnvURL(id, home.home()), config / "session-env" / id);
    EXPECT_TRUE(ClaudeLiveProcessLocator::sessionEnvBirth(id, home.home()).has_value());
  }
  testsupport::ScopedCurrentFolder here(home.home());
  for (const std::string& value : std::vector<std::string>{"claude-config", "~/claude-config", "~", " " + config.string()}) {
    SCOPED_TRACE(value);
    testsupport::ScopedEnv variable("CLAUDE_CONFIG_DIR", value);
    EXPECT_EQ(ClaudeLiveProcessLocator::liveSessionRecord(id, home.home(), table), std::nullopt);
    EXPECT_TRUE(ClaudeLiveProcessLocator::sessionRecords(id, home.home(), table).empty());
    EXPECT_FALSE(ClaudeLiveProcessLocator::keepsSessionRecords(home.home()));
    EXPECT_EQ(ClaudeLiveProcessLocator::sessionEnvURL(id, home.home()), std::nullopt);
    EXPECT_EQ(ClaudeLiveProcessLocator::sessionEnvBirth(id, home.home()), std::nullopt);
    EXPECT_EQ(ClaudeLiveProcessLocator::resolve(id, "/Users/me/proj", std::nullopt, home.home(), table), std::nullopt);
  }
}

// "1000000000.json" onwards: pids beyond any system's limit, so never running, and their
// names sort before any running pid's but 1, 10, 100 ...
std::string stalePid(int k) { return std::to_string(1'000'000'000 + k); }
bool sortsAfterStale(pid_t pid) {
  const std::string text = std::to_string(pid);
  return text.find_first_not_of('0', 1) != std::string::npos;
}

// Every killed or crashed Claude Code leaves its record behind: more of them than the
// scan reads must not hide the live one.
TEST(ClaudeLiveProcessLocator, StaleRecordsDoNotHideTheLiveOne) {
  testsupport::TempDir home;
  testsupport::ScopedEnv defaultFolder("CLAUDE_CONFIG_DIR", std::nullopt);  // Claude Code's folder in `home`
  const fs::path proj = fs::canonical(home.path());
  std::vector<platform::process::Child> children;
  for (int tries = 0; tries < 3 && (children.empty() || !sortsAfterStale(children.back().pid())); ++tries) {
    auto child = platform::process::Child::start({"/bin/sleep", "600"});
    ASSERT_TRUE(child.has_value()) << child.error();
    children.push_back(std::move(*child));
  }
  const pid_t live = children.back().pid();
  ASSERT_TRUE(sortsAfterStale(live));
  const std::string start = procStart(std::to_string(live));
  ASSERT_FALSE(start.empty());

  for (int k = 0; k < 1100; ++k) {
    // Some left by earlier runs of the same session, most by other sessions.
    const std::string session = k % 10 == 0 ? "s-live" : "s-gone-" + std::to_string(k);
    writeRecord(home.path(), stalePid(k) + ".json", stalePid(k), session, "4" + std::to_string(k), proj, 5000 + k);
  }
  writeRecord(home.path(), std::to_string(live) + ".json", std::to_string(live), "s-live", start, proj, 100);
  auto names = platform::files::sortedNames(home.path() / ".claude" / "sessions");
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->back(), std::to_string(live) + ".json");

  auto record = ClaudeLiveProcessLocator::liveSessionRecord("s-live", home.path(), platform::ProcessTable::system());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->pid, live);
  auto target = ClaudeLiveProcessLocator::resolve("s-live", std::nullopt, std::nullopt, home.path());
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->pid, live);

  // Records of running processes still bound the reads: with more of them than that
  // sorting first, the scan ends before the live one.
  platform::FixedProcessTable crowded;
  for (int k = 0; k < 1100; ++k) crowded.add(running(1'000'000'000 + k, "1"));
  crowded.add(running(live, start));
  EXPECT_EQ(ClaudeLiveProcessLocator::liveSessionRecord("s-live", home.path(), crowded), std::nullopt);
}

}  // namespace claude_live_process_locator_test
