#pragma once
// AppleScript through `osascript` (platform/tools.h, so tests stand a fake in). Only
// constant script text is ever compiled: outside values travel as arguments, which the
// script reads as `item k of argv` in its `on run argv` handler. Where the tool is
// absent (Linux), running fails as for any program that cannot start.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace platform::applescript {

// Runs `script` (sent on standard input) with `args` after a lone "-", so that no
// value can be read as an option. Fails only when osascript cannot be started; the
// child is killed after `timeout`.
std::expected<process::Result, std::string> run(std::string_view script, const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout);

}  // namespace platform::applescript
