/*
 * Checks that argv[0] names a regular file the user may execute, then hands the arguments to
 * platform::process::run with standard error merged into standard output and a time limit. Every
 * failure, whether a missing file, a run error, a timeout or any exception, becomes code -1 with a
 * message in out. The one-argument form passes kCommandTimeLimit.
 */
#include "core/installer/command_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/text.h"

namespace flarepost::Installer {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// A whole number of seconds prints in seconds, anything else in milliseconds: 30000 gives "30s",
// 1500 gives "1500ms".
std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv) {
  return runCommand(argv, std::chrono::duration_cast<std::chrono::milliseconds>(kCommandTimeLimit));
}

CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  try {
    std::string exe = argv.empty() ? std::string() : argv.front();
    if (exe.empty() || !isExecutableFile(exe)) return {-1, "executable not found: " + exe};
    std::vector<std::string> args(argv);
    // A bare name means the file in the current folder, never a PATH search.
    if (exe.find('/') == std::string::npos) args.front() = "./" + exe;

    platform::process::Options options;
    options.timeout = limit;
    options.mergeErrorIntoOutput = true;
    auto result = platform::process::run(args, options);
    if (!result) return {-1, result.error()};
    if (result->timedOut) return {-1, "process timed out after " + limitText(limit)};
    // A nonzero signal takes the place of the exit code, so the two share one range.
    int code = result->signal != 0 ? result->signal : result->exitCode;
    // Output that is not UTF-8 is dropped whole and reads as "", not cut at the bad byte.
    std::string out = platform::text::isValidUtf8(result->out) ? std::move(result->out) : std::string();
    return {code, std::move(out)};
  } catch (...) {
    return {-1, "cannot run command"};
  }
}

}  // namespace flarepost::Installer
