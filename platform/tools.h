#pragma once
// Fixed locations of the outside programs the system calls. Tests point a name
// at a fake executable; nothing else changes these paths.
#include <optional>
#include <string>
#include <string_view>

namespace platform::tools {

// The path for a tool name such as "launchctl", "osascript", "sqlite3", "tail", "ps", "lsof",
// "open", "security", "which", "pgrep", "env", "tmux". Unknown names return "/usr/bin/" + name.
std::string path(std::string_view name);
// Replaces the path of one tool (tests). An empty path restores the default.
void setPath(std::string_view name, std::string path);
// Restores every default.
void reset();
// The path a test put in place of the tool, if any. For tools that are otherwise found
// by a search (tmux): a test can stand in a fake, or hide the tool behind a missing path.
std::optional<std::string> overridden(std::string_view name);

}  // namespace platform::tools
