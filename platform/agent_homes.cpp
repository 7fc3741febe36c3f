#include "platform/agent_homes.h"

#include <cstdlib>

#include "platform/files.h"

namespace platform::agent_homes {

namespace fs = std::filesystem;

namespace {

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
  if (value.starts_with("~/")) return home / value.substr(2);
  return fs::path(value);
}

fs::path claudeConfigDir() { return fromEnvironment("CLAUDE_CONFIG_DIR", ".claude"); }
fs::path codexHome() { return fromEnvironment("CODEX_HOME", ".codex"); }

}  // namespace platform::agent_homes
