#pragma once
// Whether Cursor runs with a DevTools port, a cached reading of it for frequent
// questions, and starting or restarting Cursor with the fixed port.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace flarepost::CursorManagedCDP {

inline constexpr int port = 9223;

enum class State { ready, cursorNotRunning, requiresRestart };
enum class RestartResult { ready, quitFailed, launchFailed, timedOut };

// The cached state; starts one background refresh when the reading is older than
// 2 seconds (never two at once). Never waits for a child process.
State state();
// A fresh reading, bounded by timeoutSec for the process listing; updates the cache.
State stateSync(double timeoutSec);
// Our own user's Cursor main-process command lines (crash handlers excluded).
std::vector<std::string> cursorCommands(double timeoutSec);
// No lines: not running; lines but no DevTools endpoint: requires a restart; else ready.
State state(const std::vector<std::string>& commands);

bool launchCursorIfAbsent();
bool launchCursorWithManagedCDP();
bool quitCursor();
RestartResult restartWithManagedCDP(double timeoutSec, const std::optional<std::string>& restoreComposerId);

bool shouldHoldConfirmSubmit(bool questionStyle, const std::optional<std::string>& host);
bool shouldHoldConfirmSubmit(bool questionStyle, const std::optional<std::string>& host, State state);

// Tests: whether a background refresh runs, the cache back to its start, and the bound
// on `open` and `osascript` (30 s by default).
bool refreshInFlight();
void resetCache();
void setToolTimeLimit(std::chrono::milliseconds limit);

namespace TimedProcess {
// The child's non-empty output lines; none when it cannot start, outlives
// max(timeoutSec, 0.001) seconds (it is then killed and reaped), exits non-zero or
// prints text that is not UTF-8. Standard error is not kept.
std::optional<std::vector<std::string>> lines(const std::string& executable, const std::vector<std::string>& arguments,
                                              double timeoutSec);
}  // namespace TimedProcess

}  // namespace flarepost::CursorManagedCDP
