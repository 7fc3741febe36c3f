/*
 * Turns a tool name into an executable path: an override set through setPath wins, then a fixed
 * table of default locations, then "/usr/bin/" followed by the name. The overrides live in one
 * process-wide map guarded by a mutex, so every function here can be called from several threads.
 * The defaults table is built once and only read afterwards.
 */
#include "platform/tools.h"

#include <map>
#include <mutex>

namespace platform::tools {

namespace {

// Where macOS keeps each tool; the same paths hold on Debian where the tool exists.
const std::map<std::string, std::string, std::less<>>& defaults() {
  // std::less<> lets find take a string_view without building a std::string first.
  static const std::map<std::string, std::string, std::less<>> table{
      {"launchctl", "/bin/launchctl"}, {"osascript", "/usr/bin/osascript"}, {"sqlite3", "/usr/bin/sqlite3"},
      {"tail", "/usr/bin/tail"},       {"ps", "/bin/ps"},                   {"lsof", "/usr/sbin/lsof"},
      {"open", "/usr/bin/open"},       {"security", "/usr/bin/security"},   {"which", "/usr/bin/which"},
      {"pgrep", "/usr/bin/pgrep"},     {"env", "/usr/bin/env"},             {"tmux", "/usr/bin/tmux"},
  };
  return table;
}

std::mutex& lock() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::string, std::less<>>& overrides() {
  static std::map<std::string, std::string, std::less<>> table;
  return table;
}

}  // namespace

std::string path(std::string_view name) {
  {
    // The lock covers only the override lookup. The defaults table is never changed, so it needs
    // none; "grep" with no override gives "/usr/bin/grep".
    std::lock_guard g(lock());
    if (auto it = overrides().find(name); it != overrides().end()) return it->second;
  }
  if (auto it = defaults().find(name); it != defaults().end()) return it->second;
  return "/usr/bin/" + std::string(name);
}

void setPath(std::string_view name, std::string p) {
  std::lock_guard g(lock());
  // An empty path removes the override, and path falls back to the default again.
  if (p.empty()) overrides().erase(std::string(name));
  else overrides()[std::string(name)] = std::move(p);
}

std::optional<std::string> overridden(std::string_view name) {
  std::lock_guard g(lock());
  if (auto it = overrides().find(name); it != overrides().end()) return it->second;
  return std::nullopt;
}

void reset() {
  std::lock_guard g(lock());
  overrides().clear();
}

}  // namespace platform::tools
