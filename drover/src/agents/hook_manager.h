#pragma once
// Hook command texts and the hub's private copy of the bridge executable.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drover/src/hook_endpoint.h"
#include "platform/agent_settings_shape.h"

namespace vireo_drover::agents::hook_manager {

// Unchanged when every character is an ASCII letter, digit or one of "-./:=_";
// "''" for the empty text; otherwise single-quoted with ' written as '\''.
std::string shell_quote(std::string_view text);

// DROVER_HOOK_SOCKET=<quoted path> and DROVER_HOOK_PORT=<port>.
std::vector<std::string> endpoint_env_assignments(const hook_endpoint::Endpoint& endpoint = hook_endpoint::current());
// "/usr/bin/env", the two assignments, the quoted bridge path, each argument quoted; a bridge
// path holding "=" is started through /bin/sh -c 'exec "$0" "$@"' so that env cannot read it
// as an assignment.
std::vector<std::string> bridge_command_parts(const std::filesystem::path& bridge,
                                              const std::vector<std::string>& args,
                                              const hook_endpoint::Endpoint& endpoint = hook_endpoint::current());

// The parts joined with spaces: the text of a hook entry's command.
std::string bridge_command(const std::filesystem::path& bridge, const std::vector<std::string>& args,
                           const hook_endpoint::Endpoint& endpoint = hook_endpoint::current());
// Whether command is exactly what bridge_command writes for some endpoint, a bridge named
// drover-bridge and the arguments "--source" and a label: a command the hub wrote.
bool is_bridge_command(std::string_view command);

// .drover/bin/drover-bridge in the home folder (the temporary folder when unknown).
std::filesystem::path raw_bridge_binary_path();
// The location above, holding an executable copy of the shipped bridge; the error is a message.
std::expected<std::filesystem::path, std::string> ensure_bridge_binary();
// Where a shipped copy may lie, beside the running executable; each place twice in a row.
std::vector<std::filesystem::path> bridge_source_candidates();
std::optional<std::filesystem::path> find_source_bridge();

// A JSON configuration: an empty object when nothing is at path; otherwise the whole file,
// which must be JSON whose numbers survive a rewrite, or blank where the agent reads that as
// an empty object (`blank`). Errors name the file and the position.
std::expected<nlohmann::json, std::string> read_json_config(
    const std::filesystem::path& path,
    platform::agent_settings::BlankFile blank = platform::agent_settings::BlankFile::notJson);
// Two-space indentation, sorted keys, raw UTF-8, no final line feed.
std::string json_config_text(const nlohmann::json& value);
// Creates the folder, then stores json_config_text through atomic_write.
std::expected<void, std::string> write_json_config(const std::filesystem::path& path, const nlohmann::json& value);
// Replaces the file that path names (links followed, mode kept) through a unique temporary
// sibling and a rename; nothing is written when the file already holds these bytes.
std::expected<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// The running executable's path (tests replace it; nullopt restores the real one).
std::optional<std::filesystem::path> running_executable();
void set_running_executable_for_testing(std::optional<std::filesystem::path> path);

}  // namespace vireo_drover::agents::hook_manager
