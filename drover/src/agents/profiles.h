#pragma once
// The agents the hub serves: where each keeps its hook configuration, in which
// format, which events it registers, and how the hub recognises its own entries.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drover/src/hook_endpoint.h"

namespace vireo_drover::agents {

struct HookEventSpec {
  std::string name;
  // The empty matcher is written out as such; an absent one is left out.
  std::optional<std::string> matcher;
  // Seconds, except milliseconds in the KiroAgent format.
  std::optional<std::uint64_t> timeout;
  bool operator==(const HookEventSpec&) const = default;
};

enum class HookFormat {
  NestedJson,
  FlatJson,
  CopilotJson,
  CursorSettings,
  KiroAgent,
  ClineScripts,
  OpenCodePlugin,
  HermesPlugin,
  TomlHooks,
};

struct HookProfile {
  std::string id;
  std::string config_path;  // relative to the home folder, "/"-separated
  std::string source_label;
  HookFormat format = HookFormat::NestedJson;
  std::vector<HookEventSpec> events;
  std::optional<std::string> plugin_config_path;
  bool operator==(const HookProfile&) const = default;
};

namespace profiles {

inline constexpr std::string_view kMarkerPrefix = "Drover managed integration";

// Exact, case-sensitive match on the accepted ids; the result carries the canonical id.
std::optional<HookProfile> profile_for_agent(std::string_view agent_id);
// Every profile, in table order.
const std::vector<HookProfile>& all_profiles();

// The home folder (the temporary folder when unknown) joined with each non-empty segment.
std::filesystem::path resolve_home_path(std::string_view relative);

// DROVER_HOOK_SELECTIONS_PATH verbatim when set (even empty); else the default location,
// after moving a legacy selections file there.
std::filesystem::path hook_selection_path();
// Agent id to event names; empty on any problem with the file.
std::map<std::string, std::vector<std::string>> load_stored_hook_selections();
std::set<std::string> selected_event_name_set(const HookProfile& profile);
std::vector<HookEventSpec> effective_events(const HookProfile& profile);
// The absolute configuration path: resolve_home_path of config_path, except for Claude Code
// and Codex, whose files lie in $CLAUDE_CONFIG_DIR and $CODEX_HOME when those are set
// (platform/agent_homes.h), and Copilot, whose user hooks folder is $COPILOT_HOME/hooks then.
// Fails, saying why, for Claude Code while CLAUDE_CONFIG_DIR is not an absolute path.
std::expected<std::filesystem::path, std::string> config_path_for(const HookProfile& profile);

// Compact JSON array of the effective event names, in table order.
std::string enabled_event_names_json(const HookProfile& profile);

// "Drover managed integration: " + id.
std::string marker_text(const HookProfile& profile);
// A command the hub wrote, for whichever agent.
bool is_drover_command(std::string_view command);
// True when "--source" names label, as the next token or as "--source=label".
bool command_source_matches(std::string_view command, std::string_view label);
// Appends every hub-made "command" text found in a flat entry, a matcher group or a hook tree.
void collect_json_drover_commands(const nlohmann::json& value, std::vector<std::string>& out);
bool json_hook_contains_profile(const nlohmann::json& entry, const HookProfile& profile);
// Whether the file (or a plugin folder's plugin.yaml, else __init__.py) holds the marker.
bool contains_marker(const std::filesystem::path& path, const HookProfile& profile);

// The hook command for the profile: the bridge run through /usr/bin/env with the endpoint.
std::expected<std::string, std::string> managed_bridge_command_labeled(
    const HookProfile& profile, const hook_endpoint::Endpoint& endpoint = hook_endpoint::current());
// ["<bridge path>","--source","<label>"], unquoted, for plugins that start the bridge without a shell.
std::expected<std::string, std::string> bridge_args_json(const HookProfile& profile);
// {"DROVER_HOOK_PORT":"<port>","DROVER_HOOK_SOCKET":"<path>"}.
std::string bridge_env_json_labeled(const hook_endpoint::Endpoint& endpoint = hook_endpoint::current());

// The Cline hook script for one event: the payload goes to the bridge in the background and
// the script answers {"cancel":false} at once.
std::expected<std::string, std::string> executable_hook_script(const HookProfile& profile,
                                                               std::string_view event_name);
// ("plugin.yaml", text) and ("__init__.py", text) of the Hermes plugin.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> hermes_plugin_files(
    const HookProfile& profile);
// The OpenCode plugin module.
std::expected<std::string, std::string> opencode_plugin_source(const HookProfile& profile);
// Creates the parent folder and writes opencode_plugin_source there; a file of the same name
// without the marker is left alone and reported.
std::expected<void, std::string> write_plugin_file(const HookProfile& profile, const std::filesystem::path& plugin_path);
// Adds ("file://" + plugin path) to, or removes it and the bare path from, the "plugin" list.
std::expected<void, std::string> set_plugin_enabled(const std::filesystem::path& list_path,
                                                    const std::filesystem::path& plugin_path, bool enabled);

// Writes the profile's hook entries into the configuration at path, replacing earlier ones;
// every other byte or value stays. Errors name the file.
std::expected<void, std::string> install_at(const HookProfile& profile, const std::filesystem::path& path);
// Takes the profile's entries out again; a missing file is left missing.
std::expected<void, std::string> uninstall_at(const HookProfile& profile, const std::filesystem::path& path);

// The NestedJson steps of install_at; returns the document written.
std::expected<nlohmann::json, std::string> update_nested_json_hooks(const HookProfile& profile,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view command);
// One FlatJson entry, or (copilot) one entry of Copilot CLI's hooks file.
nlohmann::json flat_json_hook_entry(bool copilot, const HookEventSpec& event, std::string_view command);
// Removes the profile's entries from the "hooks" object, and each list that this emptied
// unless it is named in kept_empty; lists that were empty already stay, and so do the
// lists named in skipped, untouched.
void strip_json_hooks_for_profile(nlohmann::json& document, const HookProfile& profile,
                                  const std::set<std::string>& kept_empty = {},
                                  const std::set<std::string>& skipped = {});
// The text without blocks between "# [DROVER-START]" and "# [DROVER-END]" lines
// (an unclosed block runs to the end); unchanged when it has no such line.
std::string strip_legacy_sentinel_block(std::string_view text);

}  // namespace profiles
}  // namespace vireo_drover::agents
