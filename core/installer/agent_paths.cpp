#include "platform/json_full.h"
#include "core/installer/agent_paths.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace flarepost::Installer {

namespace fs = std::filesystem;

namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
  auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

fs::path home() { return platform::files::homeDir(); }

}  // namespace

fs::path codexHomeDir() {
  const char* raw = std::getenv("CODEX_HOME");
  std::string_view value = trimSpacesAndTabs(raw ? raw : "");
  if (value.empty()) return home() / ".codex";
  if (value == "~") return home();
  if (value.starts_with("~/")) return home() / value.substr(2);
  return fs::path(value);
}

fs::path codexHooksPath() { return codexHomeDir() / "hooks.json"; }
fs::path codexConfigTomlPath() { return codexHomeDir() / "config.toml"; }

fs::path hooksJson() { return home() / ".cursor" / "hooks.json"; }
fs::path claudeSettingsPath() { return home() / ".claude" / "settings.json"; }
fs::path cursorCliConfigPath() { return home() / ".cursor" / "cli-config.json"; }

fs::path legacyCursorHooksDir() { return home() / ".cursor" / "hooks" / "harrow-cli"; }
fs::path legacyClaudeHooksDir() { return home() / ".claude" / "hooks" / "harrow-cli"; }

}  // namespace flarepost::Installer
