/*
 * Resolves the settings folders of Claude Code and Codex from their environment variables, falling
 * back to a folder in the home folder.
 */
#include "platform/agent_homes.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/json_full.h"

namespace platform::agent_homes {

namespace fs = std::filesystem;

namespace {

// Trims spaces and tabs only: " \tx\t" gives "x", and a text of blanks gives an empty view.
std::string_view trimSpacesAndTabs(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

}  // namespace

fs::path fromEnvironment(const char* variable, std::string_view fallback) {
  const char* raw = std::getenv(variable);
  std::string_view value = trimSpacesAndTabs(raw ? raw : "");
  const fs::path home = files::homeDir();
  if (value.empty()) return home / fallback;
  if (value == "~") return home;
  // Only "~" and "~/" are expanded: "~/work" becomes work in the home folder, while "~user" or
  // "a/~" stays as written.
  if (value.starts_with("~/")) return home / value.substr(2);
  return fs::path(value);
}

std::expected<fs::path, std::string> claudeConfigDir(const fs::path& home) {
  const char* raw = std::getenv("CLAUDE_CONFIG_DIR");
  const std::string_view value = raw ? raw : "";
  if (value.empty()) return home / ".claude";
  // Spaces are not trimmed: " /x" is not absolute and is refused.
  if (fs::path(value).is_absolute()) return fs::path(value);
  // Quoted as JSON, so that spaces at either end and control characters show.
  return std::unexpected("CLAUDE_CONFIG_DIR is " + json::compact(json::Json(std::string(value))) +
                         ", not an absolute path: Claude Code takes it from whatever folder it starts in, so it "
                         "names no single folder");
}

std::expected<fs::path, std::string> claudeConfigDir() { return claudeConfigDir(files::homeDir()); }

fs::path codexHome() { return fromEnvironment("CODEX_HOME", ".codex"); }

}  // namespace platform::agent_homes
