/*
 * Sets the default model in the settings files of Codex, Claude Code and Cursor. Each edit takes
 * the agent settings lock before reading, so the read, the edit and the write happen under one
 * hold. Codex's TOML is edited as text to get a top-level model line. Claude Code's and Cursor's
 * JSON are read as objects, a few keys are changed, and the whole object is written back through
 * writeJSON. Any exception becomes false.
 */
#include "core/installer/default_models.h"

#include "core/installer/agent_paths.h"
#include "core/installer/codex_config_toml.h"
#include "core/installer/json_file_writer.h"
#include "platform/agent_settings_lock.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/json_full.h"

namespace flarepost::Installer {

namespace fs = std::filesystem;
using platform::json::Json;
using platform::agent_settings::AgentLock;
using platform::agent_settings::MissingFolder;

namespace {

// Serialises and writes; false only when serialising fails.
bool writeJSON(const Json& root, const fs::path& path) {
  std::string text;
  try {
    text = installerJSONText(root);
  } catch (...) {
    return false;
  }
  (void)platform::files::replaceKeepingMode(path, text);
  return true;
}

// Keeps the old value's routing around a bare id. With old "us/opus@v1" and id "sonnet", the '@'
// is checked first and gives "sonnet@v1", so the "us/" prefix is dropped. With old "us/opus" the
// result is "us/sonnet". An id that already holds '/' or '@' is used as given.
std::string claudeModelValue(const std::string& id, const std::string& old) {
  if (id.find_first_of("/@") != std::string::npos) return id;
  if (auto at = old.find('@'); at != std::string::npos) return id + old.substr(at);
  if (auto slash = old.find('/'); slash != std::string::npos) return old.substr(0, slash + 1) + id;
  return id;
}

}  // namespace

bool setCodexDefaultModel(std::string_view modelId) {
  try {
    platform::files::createDirectories(codexHomeDir());
    fs::path path = codexConfigTomlPath();
    // The lock harrow's installer and the hub hold for every edit of an agent's settings.
    auto hold = platform::agent_settings::lock(path, MissingFolder::create);
    if (!hold) return false;
    // A file that exists but cannot be read is never replaced by one holding the model alone.
    auto read = readAgentTextFile(path);
    if (!read) return false;
    const std::string& text = *read;
    auto edited = tomlWithTopLevelModel(text, modelId);
    // An edit that leaves the text unchanged also returns false, so a model that is already set
    // reports false. No value means the edit was refused.
    if (!edited || *edited == text) return false;
    (void)platform::files::replaceKeepingMode(path, *edited);
    return true;
  } catch (...) {
    return false;
  }
}

bool setClaudeDefaultModel(std::string_view modelId) {
  try {
    const auto settings = claudeSettingsPath();
    if (!settings) return false;
    const fs::path& path = *settings;
    // Unlike Codex, the folder is not created, and a failed hold returns false before anything is
    // read.
    auto hold = platform::agent_settings::lock(path, MissingFolder::skip, AgentLock::directory);
    if (!hold) return false;
    AgentJsonFile file = readAgentJsonFile(path);
    if (!file.object) return false;
    Json root = *file.object;
    std::string old = platform::json::getString(root, "model").value_or("");
    root["model"] = claudeModelValue(std::string(modelId), old);
    return writeJSON(root, path);
  } catch (...) {
    return false;
  }
}

bool setCursorDefaultModel(std::string_view modelId) {
  try {
    fs::path path = cursorCliConfigPath();
    auto hold = platform::agent_settings::lock(path, MissingFolder::skip);
    if (!hold) return false;
    AgentJsonFile file = readAgentJsonFile(path);
    if (!file.object) return false;
    Json root = *file.object;
    std::string id(modelId);
    // Only objects that already exist are updated; a "model" that is a string, or absent, is left
    // alone. hasChangedDefaultModel is set in every case.
    if (auto it = root.find("model"); it != root.end() && it->is_object()) {
      (*it)["modelId"] = id;
      (*it)["displayModelId"] = id;
    }
    if (auto it = root.find("selectedModel"); it != root.end() && it->is_object()) (*it)["modelId"] = id;
    root["hasChangedDefaultModel"] = true;
    return writeJSON(root, path);
  } catch (...) {
    return false;
  }
}

}  // namespace flarepost::Installer
