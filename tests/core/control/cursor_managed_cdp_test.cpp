/*
 * Tests the managed remote-debugging support for Cursor by replacing the ps, open and osascript
 * tools with shell scripts that read and write one shared state file. FakeCursor writes those
 * scripts into a temporary directory, registers them through platform::tools::setPath and clears
 * the state and route caches. FakePacing replaces the jump client's clock and sleep, so polling
 * waits advance a counter instead of real time. Each test builds a FakeCursor first, drives
 * CursorManagedCDP, then checks the result and how often each tool shows up in the shared log.
 * Destruction waits for any background refresh before restoring tool paths, the time limit and the
 * cache.
 */
#include "core/control/cursor_managed_cdp.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_route_cache.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "tests/support/test_support.h"

namespace cursor_managed_cdp_test {

using namespace flarepost;
using flarepost::CursorManagedCDP::RestartResult;
using flarepost::CursorManagedCDP::State;

// Fake ps, open and osascript sharing one state file: "absent", "running" (no port),
// "ready" (with the port) or "crash" (only the crash handler is left). Each tool
// appends its arguments to a log; mode files choose how open and osascript behave.
struct FakeCursor {
  testsupport::TempDir dir;
  testsupport::TempHome home;

  explicit FakeCursor(const std::string& state) {
    setState(state);
    // Defaults: a launch brings Cursor up with the port and a quit empties the state; cases
    // override these with setMode.
    setMode("open", "ready");
    setMode("osascript", "quits");
    // Lines carry the current uid so they count as this account's processes, while the last echoed
    // line uses uid + 1 with port 9555 and must be ignored.
    const std::string uid = std::to_string(::getuid());
    const std::string main = "/Applications/Cursor.app/Contents/MacOS/Cursor";
    // Each run logs "ps", optionally sleeps for the seconds in ps-delay, then prints one Cursor
    // line for the state plus a shell line that is not Cursor; "crash" prints only the crash
    // handler, whose arguments contain the main binary path.
    tool("ps", "echo ps >> " + q("log") + "\n"
               "[ -f " + q("ps-delay") + " ] && sleep \"$(cat " + q("ps-delay") + ")\"\n"
               "case \"$(cat " + q("state") + ")\" in\n"
               "  running) echo '" + uid + " " + main + "' ;;\n"
               "  ready) echo '" + uid + " " + main + " --remote-debugging-port=9223' ;;\n"
               "  crash) echo '" + uid + " /Applications/Cursor.app/Contents/Frameworks/Helpers/chrome_crashpad_handler --annotation=exe=" + main + "' ;;\n"
               "esac\n"
               "echo '" + uid + " /bin/zsh -l'\n"
               "echo '" + std::to_string(::getuid() + 1) + " " + main + " --remote-debugging-port=9555'\n");
    // "ready" and "noport" set the state to ready or running, while "fails" exits 1 and leaves the
    // state unchanged.
    tool("open", "echo \"open $*\" >> " + q("log") + "\n"
                 "case \"$(cat " + q("open-mode") + ")\" in\n"
                 "  ready) echo ready > " + q("state") + " ;;\n"
                 "  noport) echo running > " + q("state") + " ;;\n"
                 "  fails) exit 1 ;;\n"
                 "esac\n");
    // "fails-but-gone" removes Cursor yet exits 1, "ignored" exits 0 with Cursor still up, and
    // "hangs" replaces the shell with a 30 s sleep so only a time limit ends it.
    tool("osascript", "echo \"osascript $*\" >> " + q("log") + "\n"
                      "case \"$(cat " + q("osascript-mode") + ")\" in\n"
                      "  quits) echo absent > " + q("state") + " ;;\n"
                      "  fails-but-gone) echo absent > " + q("state") + "; exit 1 ;;\n"
                      "  fails) exit 1 ;;\n"
                      "  ignored) exit 0 ;;\n"
                      "  hangs) exec sleep 30 ;;\n"
                      "esac\n");
    // Cleared per fixture so a state or route cached by an earlier case cannot answer this one.
    CursorManagedCDP::resetCache();
    CursorCDPJumpClient::resetRouteCache();
  }
  ~FakeCursor() {
    // Waits up to 5 s (500 × 10 ms), because a background refresh may still be running the fake ps
    // when the tools are reset.
    for (int i = 0; i < 500 && CursorManagedCDP::refreshInFlight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    platform::tools::reset();
    // LaunchAndQuit lowers the limit to 300 ms, so the 30 s limit is restored for later tests.
    CursorManagedCDP::setToolTimeLimit(std::chrono::seconds(30));
    CursorManagedCDP::resetCache();
  }
  // Wraps the fixture path in single quotes for use inside the generated scripts.
  std::string q(const std::string& name) const { return "'" + (dir / name).string() + "'"; }
  void tool(const std::string& name, const std::string& body) {
    // Scripts live under bin/ with a /bin/sh shebang and mode 0755 so they can run directly.
    auto path = dir.write("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    platform::tools::setPath(name, path.string());
  }
  void setState(const std::string& s) { dir.write("state", s + "\n"); }
  void setMode(const std::string& tool, const std::string& mode) { dir.write(tool + "-mode", mode + "\n"); }
  std::string state() const { return platform::text::trim(testsupport::readFile(dir / "state")); }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    // A missing log reads as empty, and blank lines are dropped, so a fixture that never ran a
    // tool yields an empty list.
    for (auto& line : platform::text::split(platform::files::read(dir / "log").value_or(""), '\n')) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  // Counts by prefix, so "open" matches "open -a Cursor --args ..." and "ps" matches each listing.
  int count(const std::string& prefix) const {
    auto lines = log();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
};

// A clock that only moves when something sleeps.
struct FakePacing {
  // Held by shared_ptr so the lambdas installed in the jump client keep their own reference to the
  // counter.
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);
  FakePacing() {
    auto base = std::chrono::steady_clock::now();
    // now() is base plus the accumulated offset, and each sleep adds its duration in microseconds,
    // so a 0.25 s poll moves the clock by 250000.
    CursorCDPJumpClient::setPacing(CursorCDPJumpClient::Pacing{
        [base, m = micros] { return base + std::chrono::microseconds(m->load()); },
        [m = micros](std::chrono::duration<double> d) { m->fetch_add(static_cast<std::int64_t>(d.count() * 1e6)); }});
  }
  ~FakePacing() { CursorCDPJumpClient::setPacing({}); }
  double seconds() const { return static_cast<double>(micros->load()) / 1e6; }
};

TEST(CursorManagedCdp, StateFromTheProcessListing) {
  struct Case {
    std::string fakeState;
    State expected;
    std::size_t lines;
  };
  // "crash" lists no Cursor process, so it counts as not running; "running" lists one without the
  // port, so it needs a restart.
  const std::vector<Case> cases{
      {"absent", State::cursorNotRunning, 0},
      {"crash", State::cursorNotRunning, 0},
      {"running", State::requiresRestart, 1},
      {"ready", State::ready, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fakeState);
    FakeCursor cursor(c.fakeState);
    // Another account's Cursor with a port never counts.
    EXPECT_EQ(CursorManagedCDP::cursorCommands(1.5).size(), c.lines);
    EXPECT_EQ(CursorManagedCDP::stateSync(1.5), c.expected);
  }
  // An empty listing passed in directly also means not running.
  EXPECT_EQ(CursorManagedCDP::state(std::vector<std::string>{}), State::cursorNotRunning);
}

TEST(CursorManagedCdp, CachedReadsStartOneRefreshAtATime) {
  FakeCursor cursor("ready");
  // A 0.3 s delay keeps the first refresh in flight while the next reads happen.
  cursor.dir.write("ps-delay", "0.3\n");
  // With nothing cached yet, the read answers cursorNotRunning and starts a background refresh.
  EXPECT_EQ(CursorManagedCDP::state(), State::cursorNotRunning);
  EXPECT_TRUE(CursorManagedCDP::refreshInFlight());
  // A second read during the refresh answers the same and starts no new refresh, which the single
  // ps run below confirms.
  EXPECT_EQ(CursorManagedCDP::state(), State::cursorNotRunning);
  // The cached state is not requiresRestart, so the hold stays off even for a Cursor host.
  EXPECT_FALSE(CursorManagedCDP::shouldHoldConfirmSubmit(true, "cursor"));
  for (int i = 0; i < 500 && CursorManagedCDP::refreshInFlight(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cursor.count("ps"), 1);
  EXPECT_EQ(CursorManagedCDP::state(), State::ready);
  EXPECT_FALSE(CursorManagedCDP::refreshInFlight());  // fresh: no new refresh
  EXPECT_EQ(cursor.count("ps"), 1);
}

TEST(CursorManagedCdp, ShouldHoldConfirmSubmit) {
  struct Case {
    bool questionStyle;
    std::optional<std::string> host;
    State state;
    bool expected;
  };
  // In these cases the hold is on only for a question-style prompt, a host of "VSCode" or
  // "cursor", and requiresRestart.
  const std::vector<Case> cases{
      {true, "VSCode", State::requiresRestart, true},
      {true, "cursor", State::requiresRestart, true},
      {true, "claude", State::requiresRestart, false},
      {true, std::nullopt, State::requiresRestart, false},
      {true, "cursor", State::ready, false},
      {true, "cursor", State::cursorNotRunning, false},
      {false, "cursor", State::requiresRestart, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CursorManagedCDP::shouldHoldConfirmSubmit(c.questionStyle, c.host, c.state), c.expected)
        << c.host.value_or("<none>");
  }
}

TEST(CursorManagedCdp, LaunchAndQuit) {
  {
    FakeCursor cursor("absent");
    // The launch passes the managed port 9223, which the fake open turns into the "ready" state.
    EXPECT_TRUE(CursorManagedCDP::launchCursorIfAbsent());
    EXPECT_EQ(cursor.log().back(), "open -a Cursor --args --remote-debugging-port=9223");
    // Cursor is now listed, so no second open is run.
    EXPECT_FALSE(CursorManagedCDP::launchCursorIfAbsent());  // now running
    EXPECT_EQ(cursor.count("open"), 1);
    EXPECT_TRUE(CursorManagedCDP::quitCursor());
    EXPECT_EQ(cursor.log().back(), "osascript -e tell application \"Cursor\" to quit");
  }
  {
    FakeCursor cursor("running");
    // osascript exits 1 but Cursor disappears, and quitCursor still reports success.
    cursor.setMode("osascript", "fails-but-gone");
    EXPECT_TRUE(CursorManagedCDP::quitCursor());
    cursor.setState("running");
    cursor.setMode("osascript", "fails");
    EXPECT_FALSE(CursorManagedCDP::quitCursor());
    // With a hung osascript and a 300 ms limit, the quit must fail well within 5 s.
    cursor.setMode("osascript", "hangs");
    CursorManagedCDP::setToolTimeLimit(std::chrono::milliseconds(300));
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(CursorManagedCDP::quitCursor());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    cursor.setMode("open", "fails");
    EXPECT_FALSE(CursorManagedCDP::launchCursorWithManagedCDP());
  }
  {
    FakeCursor cursor("absent");
    // Missing tools make the launch fail, yet the quit succeeds because Cursor was never running.
    platform::tools::setPath("open", "/nonexistent/open");
    platform::tools::setPath("osascript", "/nonexistent/osascript");
    EXPECT_FALSE(CursorManagedCDP::launchCursorWithManagedCDP());
    EXPECT_TRUE(CursorManagedCDP::quitCursor());  // not running afterwards
  }
}

TEST(CursorManagedCdp, RestartPaths) {
  struct Case {
    const char* name;
    std::string initial;
    std::string openMode;
    std::string osascriptMode;
    double timeout;
    RestartResult expected;
    int psRuns;     // listings in all: the first reading, the polls, a final reading
    int opens;
    int quits;
  };
  const std::vector<Case> cases{
      {"already ready", "ready", "ready", "quits", 10, RestartResult::ready, 1, 0, 0},
      {"from not running", "absent", "ready", "quits", 10, RestartResult::ready, 2, 1, 0},
      {"from requires restart", "running", "ready", "quits", 10, RestartResult::ready, 3, 1, 1},
      {"quit fails while Cursor stays", "running", "ready", "fails", 10, RestartResult::quitFailed, 2, 0, 1},
      {"launch fails", "absent", "fails", "quits", 10, RestartResult::launchFailed, 1, 1, 0},
      // No port ever: T = max(0, 5) s of 0.25 s polls, then a final reading.
      {"no port within five seconds", "absent", "noport", "quits", 0, RestartResult::timedOut, 1 + 20 + 1, 1, 0},
      {"no port within T", "absent", "noport", "quits", 7, RestartResult::timedOut, 1 + 28 + 1, 1, 0},
      // Cursor ignores the quit: min(T, 20) s of polls, then a final reading.
      {"quit wait of five seconds", "running", "ready", "ignored", 0, RestartResult::quitFailed, 1 + 20 + 1, 0, 1},
      {"quit wait capped at twenty seconds", "running", "ready", "ignored", 60, RestartResult::quitFailed, 1 + 80 + 1, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCursor cursor(c.initial);
    FakePacing pacing;
    cursor.setMode("open", c.openMode);
    cursor.setMode("osascript", c.osascriptMode);
    // A remembered route lets the final check tell whether the restart cleared the cache.
    CursorCDPJumpClient::routeCache().remember("c1", CursorCDPJumpClient::Surface::agents, "ws://127.0.0.1:1/p");
    // A blank id falls back to Cursor's selected conversation (one more listing), which
    // this fake Cursor has none of, so nothing is restored.
    EXPECT_EQ(CursorManagedCDP::restartWithManagedCDP(c.timeout, std::optional<std::string>("  ")), c.expected);
    EXPECT_EQ(cursor.count("open"), c.opens);
    EXPECT_EQ(cursor.count("osascript"), c.quits);
    // Exact listing counts are compared for failures and for the case that needed no relaunch; the
    // + 1 is the extra listing from the blank id's fallback.
    if (c.expected != RestartResult::ready || c.initial == "ready") {
      EXPECT_EQ(cursor.count("ps"), c.psRuns + 1);
    }
    // The route cache survives only when nothing was done.
    EXPECT_EQ(CursorCDPJumpClient::preferredSurface("c1").has_value(), c.initial == "ready");
  }
}

TEST(CursorManagedCdp, RestartRestoresTheGivenConversationOnlyAfterARelaunch) {
  FakeCursor cursor("ready");
  FakePacing pacing;
  // Cursor is already ready, so nothing is relaunched, no restore runs and the fake clock never
  // moves.
  EXPECT_EQ(CursorManagedCDP::restartWithManagedCDP(0, "c1"), RestartResult::ready);
  EXPECT_EQ(cursor.count("ps"), 1);  // no restore attempt lists processes
  EXPECT_EQ(pacing.seconds(), 0.0);

  cursor.setState("absent");
  // After a relaunch the padded id " c1 " is restored, and the retries advance the fake clock.
  EXPECT_EQ(CursorManagedCDP::restartWithManagedCDP(0, " c1 "), RestartResult::ready);
  // The restore kept trying for its 12 s (each attempt lists the processes).
  EXPECT_GE(pacing.seconds(), 12.0);
  EXPECT_GT(cursor.count("ps"), 3);
}

TEST(CursorManagedCdp, TimedProcessLines) {
  testsupport::TempDir dir;
  auto script = [&](const std::string& name, const std::string& body) {
    auto p = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p.string();
  };
  using Lines = std::vector<std::string>;
  // Blank lines are dropped and stderr is not part of the result.
  EXPECT_EQ(CursorManagedCDP::TimedProcess::lines(script("ok", "printf 'a\\n\\nb\\n'; echo err >&2"), {}, 5),
            (Lines{"a", "b"}));
  // Each argument reaches the script as its own argv entry, so "x y" keeps its space.
  EXPECT_EQ(CursorManagedCDP::TimedProcess::lines(script("args", "printf '%s\\n' \"$@\""), {"x y", "z"}, 5),
            (Lines{"x y", "z"}));
  // A non-zero exit gives nullopt even when output was printed; the next two cases show the same
  // for output that is not valid text and for a missing tool.
  EXPECT_EQ(CursorManagedCDP::TimedProcess::lines(script("fails", "echo out; exit 3"), {}, 5), std::nullopt);
  EXPECT_EQ(CursorManagedCDP::TimedProcess::lines(script("binary", "printf 'ok\\377\\n'"), {}, 5), std::nullopt);
  EXPECT_EQ(CursorManagedCDP::TimedProcess::lines("/nonexistent/tool", {}, 5), std::nullopt);

  // The slow script records its pid and then sleeps, so the test can check the process after the
  // 0.2 s limit.
  auto pidFile = dir / "pid";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(CursorManagedCDP::TimedProcess::lines(script("slow", "echo $$ > '" + pidFile.string() + "'; exec sleep 30"), {}, 0.2),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  auto pid = std::stoi(testsupport::readFile(pidFile));
  // kill with signal 0 failing shows the timed-out process no longer exists.
  EXPECT_EQ(::kill(pid, 0), -1);  // stopped and reaped
  // A limit of zero gives the late line no chance to arrive.
  EXPECT_EQ(CursorManagedCDP::TimedProcess::lines(script("zero", "sleep 0.2; echo late"), {}, 0), std::nullopt);
}

}  // namespace cursor_managed_cdp_test
