#pragma once
// Hook entries that make Cursor, Claude Code and Codex run `harrow-cli bridge`
// for their agent events: install (merge), uninstall, status. Foreign entries
// are always kept; our own (current and legacy forms) are recognised by marker
// texts in their commands.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/installer/agent_paths.h"
#include "core/installer/integration_status.h"
#include "platform/json.h"

namespace flarepost::Installer {

struct HookEvent {
  std::string_view name;
  int timeoutSeconds;
};

// In the order they are written.
const std::vector<std::string_view>& cursorHookEvents();  // 10 events, no time-outs
const std::vector<HookEvent>& claudeHookEvents();         // 13 events
const std::vector<HookEvent>& codexHookEvents();          // 7 events

// `<harrow-cli> bridge --source <source>[ --event <event>]`. The tool's path is
// bare when plain, in double quotes when its only special character is a space,
// and in POSIX single quotes otherwise.
std::string bridgeCommand(std::string_view source, std::optional<std::string_view> event = std::nullopt);
// True for a hook command of this program, current or legacy.
bool isOurCommand(std::string_view command);

// Installs fail when the agent's file exists but cannot be read, is no JSON object or is
// read-only (the error names it; nothing is written), when another installer holds its
// lock for the whole wait (platform/agent_settings_lock.h), and on writing. Codex's also fails
// when its config.toml cannot be made to turn hooks on (its hooks.json merged all the same).
// Claude Code's install and uninstall refuse a CLAUDE_CONFIG_DIR that names no single folder
// (agent_paths.h) and touch nothing then.
std::expected<void, std::string> installCursorHooks();
std::expected<void, std::string> installClaudeHooks();
std::expected<void, std::string> installCodexHooks();

// A file that cannot be read or parsed is left alone. They fail only when another
// installer held the file's lock for the whole wait (nothing removed; the error names it),
// and Claude Code's as its install does.
std::expected<void, std::string> uninstallCursorHooks();
std::expected<void, std::string> uninstallClaudeHooks();
std::expected<void, std::string> uninstallCodexHooks();  // the Codex feature flag stays

// Removes our groups from every project's .claude/settings.json found through claudeProjectsDir()
// (none when that is refused); a project's linked ".claude" or settings file is left alone.
void stripClaudeProjectHooks();
// Deletes the old adapter scripts (the folders stay).
void scrubLegacyAdapterScripts();

IntegrationStatus cursorHooksStatus();
// Broken, with the reason, while CLAUDE_CONFIG_DIR names no single folder.
IntegrationStatus claudeHooksStatus();
// Whether Claude Code's settings file says "disableAllHooks": true, so that Claude Code runs
// no hooks (ours neither) while the user's key stands.
bool claudeHooksDisabled();
IntegrationStatus codexHooksStatus();

// Internal steps, open for tests.
std::expected<void, std::string> mergeCursorHooksJson();
std::expected<void, std::string> mergeClaudeSettings(const std::filesystem::path& path);
std::expected<void, std::string> mergeCodexHooksJson();
// True when it changed the text (after saving the old bytes beside it), false when hooks
// were on already; the error names the file and says why the flag is not set.
std::expected<bool, std::string> enableCodexHooksInConfigToml();
// For a project's file: a link at `path` is left alone. Fails when a changed file cannot be
// written, or when the file is larger than any real one (the error names it).
std::expected<void, std::string> stripOurClaudeHooks(const std::filesystem::path& path);
std::vector<std::string> cursorCommandsFromHooksJson(const platform::json::Json& root);
std::vector<std::string> claudeCommandsFromSettingsJson(const platform::json::Json& root);

}  // namespace flarepost::Installer
