#pragma once
// The commands of harrow-cli other than `bridge`. Each takes the arguments after its
// command word and returns the exit status.
#include <optional>
#include <string_view>

#include "cli/args.h"

namespace flarepost::cli {

int modeCommand(Args& args);
int confirmCommand(Args& args);
int statusCommand(Args& args);
int pairCommand(Args& args);
int caffeinateCommand(Args& args);
int installCommand(Args& args);
int uninstallCommand(Args& args);
int pairWindowCommand(Args& args);
int logCommand(Args& args);

// The text of a --timeout value: a number that is finite and not negative, at most a week;
// anything else gives the default of 120 seconds.
double confirmTimeout(const std::optional<std::string>& text);
// "-n": a whole decimal number with an optional sign, else 50.
long long logLineCount(const std::optional<std::string>& text);

// Receive time-out of the command-line queries and mode updates.
inline constexpr double kQueryTimeoutSec = 2;
inline constexpr double kDefaultConfirmTimeoutSec = 120;
inline constexpr double kMaxConfirmTimeoutSec = 604'800;

}  // namespace flarepost::cli
