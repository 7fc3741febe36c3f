/*
 * Runs AppleScript through osascript, with the script text on standard input and outside values as
 * arguments.
 */
#include "platform/applescript.h"

#include "platform/tools.h"

namespace platform::applescript {

std::expected<process::Result, std::string> run(std::string_view script, const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) {
  // The arguments follow the lone "-", so none of them is read as an option.
  std::vector<std::string> argv{tools::path("osascript"), "-"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  options.input = std::string(script);
  options.timeout = timeout;
  return process::run(argv, options);
}

}  // namespace platform::applescript
