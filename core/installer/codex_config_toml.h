#pragma once
// Line edits of Codex's "config.toml" that leave every other line as it was.
// There is no TOML library here: a small scanner follows strings, multi-line
// strings and arrays so that table headers and keys are told apart from text
// that merely looks like them.
#include <optional>
#include <string>
#include <string_view>

namespace flarepost::Installer {

// Turning hooks on among Codex's features, in the form the file keeps them: a [features]
// table, an inline `features = { ... }` or top-level dotted `features.x` keys.
struct HooksFeatureEdit {
  std::optional<std::string> text;  // the edited text; nullopt when nothing is to be written
  bool on = false;                  // hooks are on: already, or once `text` is written
  std::string problem;              // when not on: why the line cannot be written here
};
// Declines (on = false) where the edit would leave invalid TOML or change what the user
// wrote: features or hooks of another kind, an unterminated string, bytes Codex cannot read.
HooksFeatureEdit hooksFeatureEdit(std::string_view text);
// hooksFeatureEdit's text.
std::optional<std::string> tomlWithHooksFeature(std::string_view text);

// The text with a top-level `model = "<id>"`: the first top-level model line is
// replaced, else the line goes before the first table header (or first of all, after a
// byte-order mark that begins the file).
// nullopt when the id cannot be written (a line break, or not UTF-8).
std::optional<std::string> tomlWithTopLevelModel(std::string_view text, std::string_view modelId);

// The text as a TOML basic string, quotes included; nullopt for a line break or bytes that are not UTF-8.
std::optional<std::string> tomlBasicString(std::string_view text);

}  // namespace flarepost::Installer
