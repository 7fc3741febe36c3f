#pragma once
// Line edits of Codex's "config.toml" that leave every other line as it was.
// There is no TOML library here: a small scanner follows strings, multi-line
// strings and arrays so that table headers and keys are told apart from text
// that merely looks like them.
#include <optional>
#include <string>
#include <string_view>

namespace flarepost::Installer {

// The text with "hooks = true" in the [features] table. nullopt when nothing
// is to be written: hooks are already on, or the edit would leave invalid TOML
// (a second [features] table, a second hooks key, an unterminated string).
std::optional<std::string> tomlWithHooksFeature(std::string_view text);

// The text with a top-level `model = "<id>"`: the first top-level model line is
// replaced, else the line goes before the first table header (or first of all).
// nullopt when the id cannot be written (a line break, or not UTF-8).
std::optional<std::string> tomlWithTopLevelModel(std::string_view text, std::string_view modelId);

// The text as a TOML basic string, quotes included; nullopt for a line break or bytes that are not UTF-8.
std::optional<std::string> tomlBasicString(std::string_view text);

}  // namespace flarepost::Installer
