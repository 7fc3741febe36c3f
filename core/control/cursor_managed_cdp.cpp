/*
 * Takes a `ps` listing of this user's processes, keeps Cursor main-process lines and calls them
 * ready when Jump::debugEndpoints finds an endpoint among them. Every fresh reading goes through
 * store(), so stateSync, polls, launches and quits all refresh the shared cache. state() only
 * reads the cache and hands a stale reading to one detached thread. A restart quits through
 * AppleScript and polls until Cursor is gone. It then relaunches with `open` and the fixed port,
 * polls until ready, resets the route cache before quitting and after the wait, and reopens an
 * agents session.
 */
#include "core/control/cursor_managed_cdp.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/control/cursor_cdp_agents.h"
#include "core/control/cursor_cdp_discovery.h"
#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_route_cache.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tools.h"

namespace flarepost::CursorManagedCDP {

namespace {

namespace Jump = CursorCDPJumpClient;

constexpr std::string_view kMainProcessMarker = "/Applications/Cursor.app/Contents/MacOS/Cursor";
// Dropped even when the line also holds the main path, so crash reporters never count as Cursor
// itself.
constexpr std::string_view kCrashHandlerMarker = "chrome_crashpad_handler";
constexpr double kReadingTimeout = 1.5;
constexpr double kStaleAfter = 2.0;
constexpr double kPollPause = 0.25;
constexpr double kRelaunchPause = 0.6;
// Floor on a restart's budget: asking for 3 s still allows 5 s to quit and another 5 s to become
// ready.
constexpr double kMinRestartTimeout = 5.0;
// Caps only the quit wait: a 60 s restart waits at most 20 s for the quit, then up to 60 s for the
// relaunch.
constexpr double kMaxQuitWait = 20.0;
constexpr double kRestoreTimeout = 12.0;

// One process-wide record behind one mutex; `at` dates `state`, and `refreshInFlight` keeps
// background refreshes to one at a time.
struct Cache {
  std::mutex lock;
  State state = State::cursorNotRunning;
  std::optional<Jump::PacedTime> at;  // none: the distant past
  bool refreshInFlight = false;
  std::chrono::milliseconds toolLimit{30000};
};

Cache& cache() {
  static Cache c;
  return c;
}

void store(State s) {
  auto now = Jump::pacedNow();
  std::lock_guard g(cache().lock);
  cache().state = s;
  cache().at = now;
}

std::chrono::milliseconds toolLimit() {
  std::lock_guard g(cache().lock);
  return cache().toolLimit;
}

// The flag is set under the lock, which is released before the thread starts. The thread runs `ps`
// unlocked and clears the flag only after stateSync has stored its result.
void refreshAsync() {
  {
    std::lock_guard g(cache().lock);
    if (cache().refreshInFlight) return;
    cache().refreshInFlight = true;
  }
  std::thread([] {
    stateSync(kReadingTimeout);
    std::lock_guard g(cache().lock);
    cache().refreshInFlight = false;
  }).detach();
}

State poll() {
  State s = state(cursorCommands(kReadingTimeout));
  store(s);
  return s;
}

// Polls until `wanted` or the deadline (at least one poll); true when it came.
bool pollUntil(State wanted, Jump::PacedTime deadline) {
  // The deadline is checked only after a poll and a pause, so the wait can overrun it by one pause
  // plus one `ps` run.
  while (true) {
    if (poll() == wanted) return true;
    Jump::pacedSleep(kPollPause);
    if (Jump::pacedNow() >= deadline) return false;
  }
}

}  // namespace

namespace TimedProcess {

std::optional<std::vector<std::string>> lines(const std::string& executable, const std::vector<std::string>& arguments,
                                              double timeoutSec) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::process::Options options;
  // Clamped to [0.001, 86400] s and rounded up to whole milliseconds: 1.5 gives 1500 ms, 0.0015
  // gives 2 ms, and 0 or a negative gives 1 ms.
  options.timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::clamp(timeoutSec, 0.001, 86400.0) * 1000.0 + 0.999));
  auto result = platform::process::run(argv, options);
  if (!result || result->timedOut || result->exitCode != 0) return std::nullopt;
  // One invalid byte rejects the whole output, not just its line.
  if (!platform::text::isValidUtf8(result->out)) return std::nullopt;
  std::vector<std::string> out;
  for (auto& line : platform::text::split(result->out, '\n')) {
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace TimedProcess

std::vector<std::string> cursorCommands(double timeoutSec) {
  // "uid=,command=" prints both columns without a header line; a failed listing yields no lines,
  // which state() reads as Cursor not running.
  auto listed = TimedProcess::lines(platform::tools::path("ps"), {"-axo", "uid=,command="}, timeoutSec);
  if (!listed) return {};
  std::vector<std::string> out;
  for (auto& line : Jump::ownUserCommands(*listed)) {
    if (platform::text::contains(line, kMainProcessMarker) && !platform::text::contains(line, kCrashHandlerMarker)) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

State state(const std::vector<std::string>& commands) {
  if (commands.empty()) return State::cursorNotRunning;
  if (Jump::debugEndpoints(commands).empty()) return State::requiresRestart;
  return State::ready;
}

State stateSync(double timeoutSec) {
  State s = state(cursorCommands(timeoutSec));
  store(s);
  return s;
}

State state() {
  State s;
  std::optional<Jump::PacedTime> at;
  {
    std::lock_guard g(cache().lock);
    s = cache().state;
    at = cache().at;
  }
  // Returns at once even when stale; before any reading `at` is none, so the first call returns
  // cursorNotRunning and starts a refresh.
  if (!at || std::chrono::duration<double>(Jump::pacedNow() - *at).count() > kStaleAfter) refreshAsync();
  return s;
}

bool launchCursorWithManagedCDP() {
  platform::process::Options options;
  options.captureOutput = false;
  options.timeout = toolLimit();
  // Success means `open` exited cleanly, not that Cursor is up; restart confirms that by polling.
  auto result = platform::process::run(
      {platform::tools::path("open"), "-a", "Cursor", "--args", "--remote-debugging-port=" + std::to_string(port)},
      options);
  return result && result->ok();
}

bool launchCursorIfAbsent() {
  // False when Cursor already runs, with or without the port; a failed `ps` reads as not running
  // and leads to a launch.
  if (stateSync(kReadingTimeout) != State::cursorNotRunning) return false;
  return launchCursorWithManagedCDP();
}

bool quitCursor() {
  platform::process::Options options;
  options.timeout = toolLimit();
  auto result = platform::process::run({platform::tools::path("osascript"), "-e", "tell application \"Cursor\" to quit"},
                                       options);
  if (result && result->ok()) return true;
  // A quit that never ended (a dialog, an Automation prompt) did not quit.
  if (result && result->timedOut) return false;
  // Any other failure, such as a non-zero exit, still counts as a quit when a fresh reading finds
  // no Cursor process.
  return stateSync(kReadingTimeout) == State::cursorNotRunning;
}

RestartResult restartWithManagedCDP(double timeoutSec, const std::optional<std::string>& restoreComposerId) {
  std::optional<std::string> restore;
  if (restoreComposerId) {
    std::string trimmed = platform::text::trim(*restoreComposerId);
    if (!trimmed.empty()) restore = trimmed;
  }
  if (!restore) restore = Jump::persistedSelectedAgent();

  State initial = stateSync(kReadingTimeout);
  if (initial == State::ready) return RestartResult::ready;
  const double total = std::max(timeoutSec, kMinRestartTimeout);

  // The restore's outcome is ignored; reaching here always reports ready.
  auto finish = [&]() {
    if (restore) Jump::restoreAgentsSession(*restore, kRestoreTimeout);
    return RestartResult::ready;
  };

  Jump::resetRouteCache();
  if (initial == State::requiresRestart) {
    if (!quitCursor()) return RestartResult::quitFailed;
    // A timed-out wait gets one more reading, so a quit that ends during the last pause is not a
    // failure.
    if (!pollUntil(State::cursorNotRunning, Jump::pacedDeadline(std::min(total, kMaxQuitWait))) &&
        stateSync(kReadingTimeout) != State::cursorNotRunning) {
      return RestartResult::quitFailed;
    }
    Jump::pacedSleep(kRelaunchPause);
  }
  if (!launchCursorWithManagedCDP()) return RestartResult::launchFailed;
  if (pollUntil(State::ready, Jump::pacedDeadline(total))) {
    Jump::resetRouteCache();
    return finish();
  }
  State last = stateSync(kReadingTimeout);
  Jump::resetRouteCache();
  if (last != State::ready) return RestartResult::timedOut;
  return finish();
}

bool shouldHoldConfirmSubmit(bool questionStyle, const std::optional<std::string>& host, State s) {
  // Only question-style submits are held, only while Cursor runs without the port, and only for
  // host "cursor" or "vscode" in any letter case.
  if (!questionStyle || s != State::requiresRestart) return false;
  std::string tag = platform::text::lower(host.value_or(""));
  return tag == "cursor" || tag == "vscode";
}

bool shouldHoldConfirmSubmit(bool questionStyle, const std::optional<std::string>& host) {
  return shouldHoldConfirmSubmit(questionStyle, host, state());
}

bool refreshInFlight() {
  std::lock_guard g(cache().lock);
  return cache().refreshInFlight;
}

// Leaves refreshInFlight and toolLimit alone; clearing `at` makes the next state() start a
// refresh.
void resetCache() {
  std::lock_guard g(cache().lock);
  cache().state = State::cursorNotRunning;
  cache().at.reset();
}

void setToolTimeLimit(std::chrono::milliseconds limit) {
  std::lock_guard g(cache().lock);
  cache().toolLimit = limit;
}

}  // namespace flarepost::CursorManagedCDP
