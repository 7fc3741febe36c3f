#pragma once
// Where Cursor, Claude Code and Codex keep the files the installer edits.
#include <expected>
#include <filesystem>
#include <string>

namespace flarepost::Installer {

// $CODEX_HOME trimmed of spaces and tabs ("~" and "~/..." inside the home folder),
// else ~/.codex. Never fails.
std::filesystem::path codexHomeDir();
std::filesystem::path codexHooksPath();       // hooks.json in the Codex home
std::filesystem::path codexConfigTomlPath();  // config.toml in the Codex home

// Claude Code's folder: $CLAUDE_CONFIG_DIR as Claude Code takes it, else ~/.claude. A value
// that is not an absolute path names no single folder: the error says why, and nothing of
// Claude Code's may then be written or read.
std::expected<std::filesystem::path, std::string> claudeConfigDir();
std::expected<std::filesystem::path, std::string> claudeSettingsPath();  // settings.json there
std::expected<std::filesystem::path, std::string> claudeProjectsDir();   // projects there

std::filesystem::path hooksJson();           // ~/.cursor/hooks.json
std::filesystem::path cursorCliConfigPath(); // ~/.cursor/cli-config.json

// Folders of the old adapter scripts.
std::filesystem::path legacyCursorHooksDir();  // ~/.cursor/hooks/harrow-cli
std::filesystem::path legacyClaudeHooksDir();  // ~/.claude/hooks/harrow-cli
inline std::filesystem::path hooksDir() { return legacyCursorHooksDir(); }
inline std::filesystem::path claudeHooksDir() { return legacyClaudeHooksDir(); }

}  // namespace flarepost::Installer
