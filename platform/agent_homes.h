#pragma once
// The folders Claude Code and Codex read their settings from. harrow's installer and the
// hook hub both install there, so both read the agents' variables through these.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::agent_homes {

// The variable's value trimmed of spaces and tabs: "~" alone is the home folder, a leading
// "~/" a path inside it, any other text that path. Unset or blank: `fallback` in the home
// folder. Worked out anew at each call; never fails, and the folder need not exist.
std::filesystem::path fromEnvironment(const char* variable, std::string_view fallback);

// $CLAUDE_CONFIG_DIR as Claude Code takes it: the value as written, neither trimmed nor
// "~"-expanded; unset or empty gives ".claude" in `home`. Claude Code resolves any other
// value against the folder it starts in, so a value that is not an absolute path names no
// one folder: the error says so, naming the variable and its value.
std::expected<std::filesystem::path, std::string> claudeConfigDir(const std::filesystem::path& home);
std::expected<std::filesystem::path, std::string> claudeConfigDir();  // in the user's home folder

std::filesystem::path codexHome();  // $CODEX_HOME, else ~/.codex

}  // namespace platform::agent_homes
