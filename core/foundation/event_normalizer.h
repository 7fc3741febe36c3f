#pragma once
// One vocabulary for the hook events of Cursor, Claude Code and Codex, with the lamp
// mode and activity text of each event. Pure functions; names compare exactly.
#include <optional>
#include <string>
#include <string_view>

namespace flarepost {

struct EventNormalizer {
  // The canonical name of a raw event name; names without an alias come back unchanged.
  static std::string normalize(std::string_view raw);
  // "green" when the turn is over, "red" while a decision is awaited, else "yellow".
  // The raw name is not consulted.
  static std::string lampMode(std::string_view canonical, std::string_view raw);
  // The short activity text, or none. A non-empty tool name is put in unchanged.
  static std::optional<std::string> activity(std::string_view canonical, std::string_view raw,
                                             const std::optional<std::string>& toolName);
};

}  // namespace flarepost
