#pragma once
// The model that Codex, Claude Code and Cursor use by default, set in each
// agent's own configuration file; everything else in the file is kept. Each edit holds the
// file's lock (platform/agent_settings_lock.h); one that cannot take it returns false.
#include <string_view>

namespace flarepost::Installer {

// Top-level `model = "<id>"` in the Codex config.toml (created when missing).
// True when the text changed (the write itself may still have failed); false
// when it did not, or when the id holds a line break.
bool setCodexDefaultModel(std::string_view modelId);

// "model" in Claude Code's settings.json (agent_paths.h). A bare id keeps the old value's
// "@..." suffix or its "provider/" prefix. False when the file is missing or not a JSON
// object (it is never created), or CLAUDE_CONFIG_DIR names no single folder; true once a
// write was attempted.
bool setClaudeDefaultModel(std::string_view modelId);

// "model.modelId", "model.displayModelId", "selectedModel.modelId" (where those
// objects exist) and "hasChangedDefaultModel" in ~/.cursor/cli-config.json.
// Results as for Claude Code.
bool setCursorDefaultModel(std::string_view modelId);

}  // namespace flarepost::Installer
