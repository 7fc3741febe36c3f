#pragma once
// The installer's one way to run a child process: an executable path and its
// arguments (no shell), standard output and standard error together, bounded in time.
#include <chrono>
#include <string>
#include <vector>

namespace flarepost::Installer {

struct CommandResult {
  int code = -1;    // the child's termination status; -1 when it did not start or ran out of time
  std::string out;  // what it wrote, or the runner's own message
  bool operator==(const CommandResult&) const = default;
};

inline constexpr std::chrono::seconds kCommandTimeLimit{30};

// Runs argv[0] with the other elements as its arguments. A path that names no
// executable file gives (-1, "executable not found: <path>") without starting
// anything; a child still running at the limit is killed and gives
// (-1, "process timed out after 30s"); output that is not UTF-8 reads as "".
// Never throws; safe on several threads at once.
CommandResult runCommand(const std::vector<std::string>& argv);
// The same with another limit (tests).
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace flarepost::Installer
