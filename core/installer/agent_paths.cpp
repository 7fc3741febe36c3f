/*
 * Builds the three agents' file and folder paths from the home folder and the platform's
 * agent-home lookups. Claude Code's paths pass any refusal of claudeConfigDir through unchanged,
 * so callers must check each one before using it.
 */
#include "core/installer/agent_paths.h"

#include "platform/agent_homes.h"
#include "platform/files.h"

namespace flarepost::Installer {

namespace fs = std::filesystem;

namespace {

fs::path home() { return platform::files::homeDir(); }

}  // namespace

fs::path codexHomeDir() { return platform::agent_homes::codexHome(); }
fs::path codexHooksPath() { return codexHomeDir() / "hooks.json"; }
fs::path codexConfigTomlPath() { return codexHomeDir() / "config.toml"; }

std::expected<fs::path, std::string> claudeConfigDir() { return platform::agent_homes::claudeConfigDir(); }
std::expected<fs::path, std::string> claudeSettingsPath() {
  auto dir = claudeConfigDir();
  // Returning dir itself forwards the refusal message, since both sides share the expected type.
  if (!dir) return dir;
  return *dir / "settings.json";
}
std::expected<fs::path, std::string> claudeProjectsDir() {
  auto dir = claudeConfigDir();
  if (!dir) return dir;
  return *dir / "projects";
}

// Cursor's paths always sit under the home folder; no variable moves them.
fs::path hooksJson() { return home() / ".cursor" / "hooks.json"; }
fs::path cursorCliConfigPath() { return home() / ".cursor" / "cli-config.json"; }

// Old versions wrote the scripts here whatever the variables said.
fs::path legacyCursorHooksDir() { return home() / ".cursor" / "hooks" / "harrow-cli"; }
fs::path legacyClaudeHooksDir() { return home() / ".claude" / "hooks" / "harrow-cli"; }

}  // namespace flarepost::Installer
