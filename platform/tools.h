#pragma once
// Fixed locations of the outside programs the system calls. Tests point a name
// at a fake executable; nothing else changes these paths.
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

}  // namespace platform::tools
