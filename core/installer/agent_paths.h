#pragma once
// Where Cursor, Claude Code and Codex keep the files the installer edits.
#include <filesystem>

namespace flarepost::Installer {

// $CODEX_HOME trimmed of spaces and tabs ("~" and "~/..." inside the home folder),
// else ~/.codex. Never fails.
std::filesystem::path codexHomeDir();
std::filesystem::path codexHooksPath();       // hooks.json in the Codex home
std::filesystem::path codexConfigTomlPath();  // config.toml in the Codex home

// Claude Code's folder: $CLAUDE_CONFIG_DIR read as $CODEX_HOME is, else ~/.claude.
std::filesystem::path claudeConfigDir();
std::filesystem::path claudeSettingsPath();  // settings.json in Claude Code's folder
std::filesystem::path claudeProjectsDir();   // projects in Claude Code's folder

std::filesystem::path hooksJson();           // ~/.cursor/hooks.json
std::filesystem::path cursorCliConfigPath(); // ~/.cursor/cli-config.json

// Folders of the old adapter scripts.
std::filesystem::path legacyCursorHooksDir();  // ~/.cursor/hooks/harrow-cli
std::filesystem::path legacyClaudeHooksDir();  // ~/.claude/hooks/harrow-cli
inline std::filesystem::path hooksDir() { return legacyCursorHooksDir(); }
inline std::filesystem::path claudeHooksDir() { return legacyClaudeHooksDir(); }

}  // namespace flarepost::Installer
