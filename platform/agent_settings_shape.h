#pragma once
// harrow's installer and the hook hub merge their entries into the same agents' settings
// files. A value of another JSON type where a merge would write is the user's: both refuse
// it, in the same words, rather than replace it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace platform::agent_settings {

// Why a merge must not write where `value` stands: it holds another JSON type than the
// wanted one, so replacing it would lose what the user put there. Names the file and
// `key` (as the message shows it); nullopt for an absent or null value, or one of the shape.
enum class JsonShape { object, list };
std::optional<std::string> shapeRefusal(const std::filesystem::path& file, std::string_view key,
                                        const json::Json* value, JsonShape wanted);

// The refusal for a "hooks" of `root` that is no object, or for one of `events` in it that
// holds no list; nullopt when the merge may write.
std::optional<std::string> hooksShapeRefusal(const std::filesystem::path& file, const json::Json& root,
                                             const std::vector<std::string>& events);

// How an agent reads a settings file of nothing but ASCII white space, or of nothing at all:
// Claude Code as an empty object, into which it then writes; Codex as no JSON, and so do we
// for every other agent.
enum class BlankFile { notJson, emptyObject };
// Whether `bytes` make such a file (space, tab, line feed, carriage return, vertical tab,
// form feed; a byte order mark or other Unicode space is no blank to Claude Code).
bool isBlank(std::string_view bytes);

}  // namespace platform::agent_settings
