#pragma once
// Child processes from an argument vector (never a shell string).
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::process {

struct Options {
  std::optional<std::string> input;                  // written to standard input, then closed;
                                                     // without it standard input is /dev/null
  std::optional<std::chrono::milliseconds> timeout;  // the child is killed (SIGKILL) when it runs out
  std::optional<std::string> cwd;
  // Environment: the parent's, with these set (a nullopt value removes the variable).
  std::map<std::string, std::optional<std::string>> env;
  bool clearEnv = false;  // start from an empty environment instead of the parent's
  bool captureOutput = true;  // false: the child shares our stdout and stderr
  bool mergeErrorIntoOutput = false;  // with captureOutput: one pipe for both, all of it in `out`
};

struct Result {
  int exitCode = -1;       // exit status when the child exited normally, else -1
  int signal = 0;          // the signal that ended it, else 0
  bool timedOut = false;
  std::string out;         // captured standard output
  std::string err;         // captured standard error
  bool ok() const { return exitCode == 0 && !timedOut; }
};

// Runs argv[0] (a path, or a name looked up in our PATH) and waits for it. Output is
// collected until the child exits (not until every grandchild lets go of the pipes).
// Fails only when the child cannot be started; the message names the reason.
// Safe to call from several threads; none of our descriptors reach the child.
std::expected<Result, std::string> run(const std::vector<std::string>& argv, const Options& options = {});

}  // namespace platform::process
