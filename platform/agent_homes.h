#pragma once
// The folders Claude Code and Codex read their settings from. harrow's installer and the
// hook hub both install there, so both read the agents' variables through these.
#include <filesystem>
#include <string_view>

namespace platform::agent_homes {

// The variable's value trimmed of spaces and tabs: "~" alone is the home folder, a leading
// "~/" a path inside it, any other text that path. Unset or blank: `fallback` in the home
// folder. Worked out anew at each call; never fails, and the folder need not exist.
std::filesystem::path fromEnvironment(const char* variable, std::string_view fallback);

std::filesystem::path claudeConfigDir();  // $CLAUDE_CONFIG_DIR, else ~/.claude
std::filesystem::path codexHome();        // $CODEX_HOME, else ~/.codex

}  // namespace platform::agent_homes
