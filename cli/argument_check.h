#pragma once
// What each command accepts after its command word, checked before the command does
// anything: an argument no command reads must not be dropped silently while the
// command acts (an "install ... --dry-run" that installs).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flarepost::cli {

struct ArgumentCheck {
  enum class Verdict { run, help, unknown };
  Verdict verdict = Verdict::run;
  std::string argument;  // the first unknown argument
};

// Reads `args` (the arguments after `command`) as the command itself reads them: the same
// options in the same order, so a value is taken whatever it looks like ("--title -h" is a
// title). "--help" or "-h" left over asks for the command's usage line. An option name in
// last position without its value is left to the command, which ignores it.
ArgumentCheck checkArguments(std::string_view command, const std::vector<std::string>& args);

// "usage: <command> ..." for a command of the dispatcher; nullopt for any other word.
std::optional<std::string_view> usageLine(std::string_view command);

}  // namespace flarepost::cli
