#include "core/installer/agent_hooks.h"

#include <array>
#include <functional>
#include <set>

#include "core/foundation/encoded_path_decoder.h"
#include "core/foundation/paths.h"
#include "core/installer/bundle_locations.h"
#include "core/installer/codex_config_toml.h"
#include "core/installer/json_file_writer.h"
#include "platform/agent_settings_lock.h"
#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/folder_handle.h"
#include "platform/hook_groups.h"
#include "platform/shell.h"
#include "platform/toml_lines.h"
#include "platform/json_full.h"
#include "platform/json_memo.h"

namespace flarepost::Installer {

namespace fs = std::filesystem;
using platform::json::Json;
using platform::agent_settings::AgentLock;
using platform::agent_settings::MissingFolder;

namespace {

constexpr int kQuick = 5;
constexpr int kBlocking = 86400;  // the agent waits for the phone's answer
// Codex allows a SessionEnd hook at most 3 s and warns at every start about a longer one.
constexpr int kCodexSessionEnd = 3;

constexpr std::array<std::string_view, 2> kLegacyScripts{"agent-light.sh", "confirm-shell.sh"};

bool isShellPlain(char c) {
  return platform::shell::quote(std::string_view(&c, 1)).size() == 1;
}

// How the tool's path goes into a command that the agent hands to its shell.
std::string quotedCLIPath(const std::string& path) {
  bool plain = true, onlySpaces = true;
  for (char c : path) {
    if (isShellPlain(c)) continue;
    plain = false;
    if (c != ' ') onlySpaces = false;
  }
  if (plain && !path.empty()) return path;
  if (onlySpaces && !path.empty()) return "\"" + path + "\"";
  return platform::shell::quote(path);
}

bool isOurEntry(const Json& entry) {
  auto it = entry.find("command");
  return it != entry.end() && it->is_string() && isOurCommand(it->get_ref<const std::string&>());
}

// Event lists the user keeps empty: our entry goes into them at install, so the uninstall
// learns from this memory (in our data root) that the emptied list was there before us.
fs::path installMemory() { return Paths::root() / "hook_install_memory.json"; }
std::string emptyListsKey(const fs::path& file) { return file.string() + " empty lists"; }

bool isEmptyList(const Json& hooks, std::string_view event) {
  auto it = hooks.find(event);
  return it != hooks.end() && it->is_array() && it->empty();
}

void rememberEmptyLists(const fs::path& file, const std::set<std::string>& events) {
  (void)platform::json_memo::addNames(installMemory(), emptyListsKey(file), events);
}

std::set<std::string> rememberedEmptyLists(const fs::path& file) {
  return platform::json_memo::names(installMemory(), emptyListsKey(file));
}

// After an uninstall: a remembered list that still holds other entries (the user's, added
// since) is remembered on, for the uninstall that empties it.
void forgetEmptyLists(const fs::path& file, const std::set<std::string>& remembered, const Json& hooks) {
  if (remembered.empty()) return;
  std::set<std::string> still;
  for (const auto& name : remembered) {
    auto it = hooks.find(name);
    if (it != hooks.end() && it->is_array() && !it->empty()) still.insert(name);
  }
  (void)platform::json_memo::setNames(installMemory(), emptyListsKey(file), still);
}

Json hooksObject(const Json& root) {
  auto it = root.find("hooks");
  return it != root.end() && it->is_object() ? *it : Json::object();
}

// "hooks" of another shape than an object holds nothing of ours, and is not ours to replace.
bool holdsForeignHooks(const Json& root) {
  auto it = root.find("hooks");
  return it != root.end() && !it->is_null() && !it->is_object();
}

// A value of another shape than the agent reads, where the merge would write, is the
// user's and cannot be merged: the step fails rather than replace it.
template <class Events, class NameOf>
std::optional<std::string> hooksShapeRefusal(const fs::path& path, const Json& root, const Events& events,
                                             NameOf nameOf) {
  std::vector<std::string> names;
  for (const auto& event : events) names.emplace_back(nameOf(event));
  return platform::agent_settings::hooksShapeRefusal(path, root, names);
}

Json ourGroup(const Json& hook) { return Json{{"matcher", "*"}, {"hooks", Json::array({hook})}}; }

// The group in which our hook runs for every tool: the matcher we write.
bool hasOurMatcher(const Json& group) {
  auto it = group.find("matcher");
  return it != group.end() && *it == "*";
}

// A matcher group's hooks without ours; `*replacement`, when set, takes the first one's place.
platform::agent_settings::TakenHooks takeOurHooks(Json& group, std::optional<Json>* replacement = nullptr) {
  return platform::agent_settings::takeHooks(
      group, [](const Json& hook) { return hook.is_object() && isOurEntry(hook); }, replacement);
}

// A user may add hooks of their own to our group: only our hook is taken out or replaced,
// the others keep their order, and a group left with none goes. Our hook stays where it
// stands (Codex keys the user's trust by its position); without one, a group of ours goes last.
Json mergedGroups(const Json* groups, const Json& hook) {
  Json out = Json::array();
  std::optional<Json> pending = hook;
  if (groups && groups->is_array()) {
    // Every foreign element stays as it is, also one that is no object.
    for (Json group : *groups) {
      const bool into = group.is_object() && hasOurMatcher(group);
      if (!takeOurHooks(group, into ? &pending : nullptr).emptied) {
        out.push_back(std::move(group));
      } else if (pending) {
        // A group of our hooks alone is replaced where it stands, whatever its matcher.
        out.push_back(ourGroup(*pending));
        pending.reset();
      }
    }
  }
  if (pending) out.push_back(ourGroup(*pending));
  return out;
}

std::expected<void, std::string> mergeGroups(const fs::path& path, std::string_view source,
                                             const std::vector<HookEvent>& events, AgentLock agentLock,
                                             BlankFile blank) {
  auto hold = platform::agent_settings::lock(path, MissingFolder::create, agentLock);
  if (!hold) return std::unexpected(hold.error());
  AgentJsonFile file = readAgentJsonFile(path, blank);
  if (auto refused = mergeRefusal(file)) return std::unexpected(*refused);
  Json root = file.object ? *file.object : Json::object();
  if (auto refused = hooksShapeRefusal(path, root, events, [](const HookEvent& e) { return e.name; }))
    return std::unexpected(*refused);
  Json hooks = hooksObject(root);
  const std::string command = bridgeCommand(source);
  std::set<std::string> emptyLists;
  for (const auto& event : events) {
    if (isEmptyList(hooks, event.name)) emptyLists.emplace(event.name);
    const Json hook{{"type", "command"}, {"command", command}, {"timeout", event.timeoutSeconds}};
    auto it = hooks.find(event.name);
    hooks[std::string(event.name)] = mergedGroups(it != hooks.end() ? &*it : nullptr, hook);
  }
  root["hooks"] = std::move(hooks);
  auto written = writeJSONIfChanged(root, path, file.bytes);
  if (written) rememberEmptyLists(path, emptyLists);
  return written;
}

// What one element of an event's list lost: how many entries of ours, and whether the
// element goes with them.
struct Taken {
  std::size_t removed = 0;
  bool drop = false;
};

// Takes our entries out of every list under "hooks"; a list that we emptied goes unless it
// is one of `keptEmpty` (empty before our install), a list that was empty already is the
// user's and stays. Returns how many entries went.
std::size_t removeFromLists(Json& hooks, const std::function<Taken(Json&)>& take,
                            const std::set<std::string>& keptEmpty) {
  std::size_t removed = 0;
  for (auto it = hooks.begin(); it != hooks.end();) {
    if (!it->is_array()) {
      ++it;
      continue;
    }
    Json kept = Json::array();
    std::size_t here = 0;
    for (Json entry : *it) {
      const Taken taken = take(entry);
      here += taken.removed;
      if (!taken.drop) kept.push_back(std::move(entry));
    }
    removed += here;
    if (here > 0 && kept.empty() && !keptEmpty.contains(it.key())) {
      it = hooks.erase(it);
    } else {
      *it = std::move(kept);
      ++it;
    }
  }
  return removed;
}

// Drops the elements that `ours` accepts.
std::size_t removeOurs(Json& hooks, const std::function<bool(const Json&)>& ours,
                       const std::set<std::string>& keptEmpty = {}) {
  return removeFromLists(
      hooks, [&](Json& entry) { return entry.is_object() && ours(entry) ? Taken{1, true} : Taken{}; }, keptEmpty);
}

// Takes our hooks out of the matcher groups; a group left with none goes.
std::size_t removeOurHooks(Json& hooks, const std::set<std::string>& keptEmpty) {
  return removeFromLists(
      hooks,
      [](Json& group) {
        const auto taken = takeOurHooks(group);
        return Taken{taken.count, taken.emptied};
      },
      keptEmpty);
}

// Codex: a file that held nothing of the user's is left without an empty "hooks".
enum class EmptyHooks { keep, dropWhenAlone };

std::expected<void, std::string> uninstallGroups(const fs::path& path, EmptyHooks emptyHooks, AgentLock agentLock) {
  auto hold = platform::agent_settings::lock(path, MissingFolder::skip, agentLock);
  if (!hold) return std::unexpected(hold.error());
  try {
    AgentJsonFile file = readAgentJsonFile(path);
    if (!file.object || holdsForeignHooks(*file.object)) return {};
    Json root = *file.object;
    Json hooks = hooksObject(root);
    const std::set<std::string> remembered = rememberedEmptyLists(path);
    const std::size_t removed = removeOurHooks(hooks, remembered);
    const Json after = hooks;
    if (emptyHooks == EmptyHooks::dropWhenAlone && removed > 0 && hooks.empty() && root.size() == 1 &&
        root.contains("hooks")) {
      root.erase("hooks");
    } else {
      root["hooks"] = std::move(hooks);
    }
    if (writeJSONIfChanged(root, path, file.bytes)) forgetEmptyLists(path, remembered, after);
  } catch (...) {
  }
  return {};
}

void deleteLegacyScripts(const fs::path& folder) {
  for (auto name : kLegacyScripts) {
    std::error_code ec;
    fs::remove(folder / name, ec);
  }
}

IntegrationStatus hookStatus(const fs::path& agentHome, const fs::path& file,
                             std::vector<std::string> (*commands)(const Json&), std::string_view installedNote = {}) {
  try {
    std::error_code ec;
    if (!fs::exists(agentHome, ec)) return IntegrationStatus::notDetected();
    AgentJsonFile read = readAgentJsonFile(file);
    if (!read.object) return IntegrationStatus::notInstalled();
    std::vector<std::string> ours;
    for (auto& c : commands(*read.object)) {
      if (isOurCommand(c)) ours.push_back(std::move(c));
    }
    if (ours.empty()) return IntegrationStatus::notInstalled();
    const std::string cli = bundleCLIPath();
    const std::string written = quotedCLIPath(cli);
    for (const auto& c : ours) {
      if (c.find(cli) == std::string::npos && c.find(written) == std::string::npos) return IntegrationStatus::stale();
    }
    IntegrationStatus installed = IntegrationStatus::installed();
    installed.note = std::string(installedNote);
    return installed;
  } catch (const std::exception& e) {
    // A check that could not finish is no answer "not installed".
    return IntegrationStatus::broken(e.what());
  }
}

// Codex runs a new or changed hook only after the user has reviewed it in Codex; we
// write no trust entries for the user.
constexpr std::string_view kCodexReviewNote = "Codex runs these hooks only after you review and trust them in Codex";

std::expected<void, std::string> guarded(const std::function<std::expected<void, std::string>()>& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

const std::vector<std::string_view>& cursorHookEvents() {
  static const std::vector<std::string_view> events{
      "beforeSubmitPrompt", "beforeShellExecution", "beforeReadFile", "beforeMCPExecution", "afterShellExecution",
      "afterFileEdit",      "afterMCPExecution",    "afterAgentResponse", "preToolUse",     "stop"};
  return events;
}

const std::vector<HookEvent>& claudeHookEvents() {
  static const std::vector<HookEvent> events{
      {"UserPromptSubmit", kQuick}, {"PreToolUse", kQuick},       {"PostToolUse", kQuick},
      {"PostToolUseFailure", kQuick}, {"PermissionRequest", kBlocking}, {"Notification", kBlocking},
      {"Stop", kQuick},             {"StopFailure", kQuick},      {"SubagentStart", kQuick},
      {"SubagentStop", kQuick},     {"SessionStart", kQuick},     {"SessionEnd", kQuick},
      {"PreCompact", kQuick}};
  return events;
}

const std::vector<HookEvent>& codexHookEvents() {
  static const std::vector<HookEvent> events{
      {"SessionStart", kQuick}, {"SessionEnd", kCodexSessionEnd}, {"UserPromptSubmit", kQuick}, {"PreToolUse", kQuick},
      {"PostToolUse", kQuick},  {"PermissionRequest", kBlocking}, {"Stop", kQuick}};
  return events;
}

std::string bridgeCommand(std::string_view source, std::optional<std::string_view> event) {
  std::string command = quotedCLIPath(bundleCLIPath()) + " bridge --source " + std::string(source);
  if (event) command += " --event " + std::string(*event);
  return command;
}

bool isOurCommand(std::string_view command) {
  if (command.empty()) return false;
  static constexpr std::array<std::string_view, 9> kContains{
      "harrow-cli bridge", "vireo bridge",
      // The tool's path in quotes, as written when it holds a space or another special character.
      "harrow-cli\" bridge", "harrow-cli' bridge",
      "/harrow-cli/agent-light.sh", "/harrow-cli/confirm-shell.sh", "/Vireo Link.app/Contents/Helpers/",
      "/Vireo.app/Contents/Helpers/", "/Harrow.app/Contents/Helpers/"};
  for (auto marker : kContains) {
    if (command.find(marker) != std::string_view::npos) return true;
  }
  return command.ends_with("/Contents/Helpers/harrow-cli") || command.ends_with("/Contents/Helpers/vireo");
}

std::expected<void, std::string> mergeCursorHooksJson() {
  return guarded([]() -> std::expected<void, std::string> {
    fs::path path = hooksJson();
    auto hold = platform::agent_settings::lock(path, MissingFolder::create);
    if (!hold) return std::unexpected(hold.error());
    AgentJsonFile file = readAgentJsonFile(path);
    if (auto refused = mergeRefusal(file)) return std::unexpected(*refused);
    Json root = file.object ? *file.object : Json{{"version", 1}, {"hooks", Json::object()}};
    if (auto refused = hooksShapeRefusal(path, root, cursorHookEvents(), [](std::string_view e) { return e; }))
      return std::unexpected(*refused);
    Json hooks = hooksObject(root);
    std::set<std::string> emptyLists;
    for (auto event : cursorHookEvents()) {
      if (isEmptyList(hooks, event)) emptyLists.emplace(event);
      Json entries = Json::array();
      auto it = hooks.find(event);
      // Every foreign element stays as it is, also one that is no object.
      if (it != hooks.end() && it->is_array()) {
        for (const auto& entry : *it) {
          if (!entry.is_object() || !isOurEntry(entry)) entries.push_back(entry);
        }
      }
      entries.push_back(Json{{"command", bridgeCommand("cursor", event)}});
      hooks[std::string(event)] = std::move(entries);
    }
    root["hooks"] = std::move(hooks);
    if (!root.contains("version")) root["version"] = 1;
    auto written = writeJSONIfChanged(root, path, file.bytes);
    if (written) rememberEmptyLists(path, emptyLists);
    return written;
  });
}

std::expected<void, std::string> mergeClaudeSettings(const fs::path& path) {
  return guarded(
      [&] { return mergeGroups(path, "claude", claudeHookEvents(), AgentLock::directory, BlankFile::emptyObject); });
}

std::expected<void, std::string> mergeCodexHooksJson() {
  return guarded(
      [] { return mergeGroups(codexHooksPath(), "codex", codexHookEvents(), AgentLock::none, BlankFile::notJson); });
}

std::expected<bool, std::string> enableCodexHooksInConfigToml() {
  fs::path path;
  try {
    platform::files::createDirectories(codexHomeDir());
    path = codexConfigTomlPath();
    auto hold = platform::agent_settings::lock(path, MissingFolder::create);
    if (!hold) return std::unexpected(hold.error());
    // A file that exists but cannot be read is never replaced by one holding the feature alone.
    auto read = readAgentTextFile(path);
    if (!read) return std::unexpected(read.error());
    HooksFeatureEdit edit = hooksFeatureEdit(*read);
    if (!edit.on) return std::unexpected(path.string() + ": " + edit.problem);
    if (!edit.text) return false;
    std::optional<std::string> previous;
    if (platform::files::exists(path)) previous = *read;
    if (auto written = replaceWithBackup(path, *edit.text, previous); !written)
      return std::unexpected(written.error());
    return true;
  } catch (const std::exception& e) {
    return std::unexpected(path.string() + ": " + e.what());
  }
}

std::expected<void, std::string> installCursorHooks() {
  deleteLegacyScripts(legacyCursorHooksDir());
  return mergeCursorHooksJson();
}

std::expected<void, std::string> installClaudeHooks() {
  // Refused before anything is touched: hooks put anywhere else would never run.
  const auto settings = claudeSettingsPath();
  if (!settings) return std::unexpected(settings.error() + "; nothing was written");
  deleteLegacyScripts(legacyClaudeHooksDir());
  if (auto merged = mergeClaudeSettings(*settings); !merged) return merged;
  stripClaudeProjectHooks();
  return {};
}

std::expected<void, std::string> installCodexHooks() {
  // Both files are checked before either is written, so a step that fails writes nothing.
  const fs::path toml = codexConfigTomlPath();
  auto text = readAgentTextFile(toml);
  if (!text) return std::unexpected(text.error());
  // Codex reads nothing of such a file, and the hub refuses it in the same words.
  if (auto why = platform::toml::unreadableBytes(*text))
    return std::unexpected(toml.string() + " " + *why + "; it was left unchanged");
  HooksFeatureEdit edit = hooksFeatureEdit(*text);
  // Hooks merged without the flag might never run, while the user believed them on. No
  // advice on where to add it: a second features table or key would break the file.
  if (!edit.on) return std::unexpected(toml.string() + ": " + edit.problem + "; it was left unchanged");
  if (edit.text) {
    if (auto writable = platform::files::ownerMayWrite(toml); !writable) return writable;
  }
  if (auto merged = mergeCodexHooksJson(); !merged) return merged;
  if (auto flag = enableCodexHooksInConfigToml(); !flag) return std::unexpected(flag.error());
  return {};
}

std::expected<void, std::string> uninstallCursorHooks() {
  const fs::path path = hooksJson();
  auto hold = platform::agent_settings::lock(path, MissingFolder::skip);
  if (!hold) return std::unexpected(hold.error());
  try {
    AgentJsonFile file = readAgentJsonFile(path);
    if (!file.object) return {};
    Json root = *file.object;
    if (holdsForeignHooks(root)) return {};
    Json hooks = hooksObject(root);
    const std::set<std::string> remembered = rememberedEmptyLists(path);
    removeOurs(hooks, isOurEntry, remembered);
    const Json after = hooks;
    root["hooks"] = std::move(hooks);
    if (writeJSONIfChanged(root, path, file.bytes)) forgetEmptyLists(path, remembered, after);
  } catch (...) {
  }
  return {};
}

std::expected<void, std::string> uninstallClaudeHooks() {
  const auto settings = claudeSettingsPath();
  if (!settings) return std::unexpected(settings.error() + "; nothing was written");
  auto removed = uninstallGroups(*settings, EmptyHooks::keep, AgentLock::directory);
  stripClaudeProjectHooks();
  return removed;
}

std::expected<void, std::string> uninstallCodexHooks() {
  return uninstallGroups(codexHooksPath(), EmptyHooks::dropWhenAlone, AgentLock::none);
}

namespace {

// The file's object without our hooks, when it holds any.
std::optional<Json> withoutOurHooks(const AgentJsonFile& file) {
  if (!file.object) return std::nullopt;
  Json root = *file.object;
  Json hooks = hooksObject(root);
  if (removeOurHooks(hooks, {}) == 0) return std::nullopt;
  root["hooks"] = std::move(hooks);
  return root;
}

using platform::files::FolderHandle;

constexpr std::string_view kSettingsJson = "settings.json";

// Every step on `name` in a project's opened ".claude" folder is taken there by name, so a
// folder swapped for a link after the check leads nowhere else.
std::expected<void, std::string> stripOurClaudeHooksIn(const FolderHandle& folder, std::string_view name) {
  if (auto entry = folder.entry(name); !entry || entry->kind != FolderHandle::Entry::Kind::regular) return {};
  // Looked at first without its lock: the lock file is left beside it only when there is
  // something of ours to take out.
  AgentJsonFile peek = readAgentJsonFile(folder, name);
  if (peek.readError) return std::unexpected(*peek.readError);
  if (!withoutOurHooks(peek)) return {};
  auto hold = platform::agent_settings::lock(folder, name, AgentLock::directory);
  if (!hold) return std::unexpected(hold.error());
  AgentJsonFile file = readAgentJsonFile(folder, name);
  auto root = withoutOurHooks(file);
  if (!root) return {};
  return writeJSONIfChanged(*root, folder, name, file.bytes);
}

}  // namespace

std::expected<void, std::string> stripOurClaudeHooks(const fs::path& path) {
  return guarded([&]() -> std::expected<void, std::string> {
    auto folder = FolderHandle::open(path.parent_path(), {});
    if (!folder) return {};
    return stripOurClaudeHooksIn(*folder, path.filename().string());
  });
}

void stripClaudeProjectHooks() {
  try {
    // A Claude Code folder we cannot name has no projects we could find.
    const auto folder = claudeConfigDir();
    if (!folder) return;
    const fs::path projects = *folder / "projects";
    if (!platform::files::isDirectory(projects)) return;
    // Claude Code keeps an entry for every folder it ran in: HOME itself, or the dotfiles
    // repository that ~/.claude links into. Neither HOME nor the user's own settings file,
    // whatever path leads there, is a project's.
    const auto home = platform::files::fileIdOf(platform::files::homeDir());
    const auto own = platform::files::fileIdOf(*folder / "settings.json");
    for (const auto& name : EncodedPathDecoder::listFolder(projects)) {
      if (name.size() <= 1 || name.front() != '-') continue;
      auto decoded = EncodedPathDecoder::decode(name);
      if (!decoded) continue;
      auto project = FolderHandle::open(*decoded, {});
      if (!project || (home && project->id() == home)) continue;
      // Nothing of a project's is reached through a link: its target lies outside the project.
      auto claude = project->openBelow({".claude"});
      if (!claude) continue;
      if (auto entry = claude->entry(kSettingsJson); !entry || (own && entry->id == *own)) continue;
      (void)stripOurClaudeHooksIn(*claude, kSettingsJson);
    }
  } catch (...) {
  }
}

void scrubLegacyAdapterScripts() {
  deleteLegacyScripts(legacyCursorHooksDir());
  deleteLegacyScripts(legacyClaudeHooksDir());
}

std::vector<std::string> cursorCommandsFromHooksJson(const Json& root) {
  std::vector<std::string> out;
  const Json* hooks = platform::json::getObject(root, "hooks");
  if (!hooks) return out;
  for (const auto& entries : *hooks) {
    if (!entries.is_array()) continue;
    for (const auto& entry : entries) {
      if (auto c = platform::json::getString(entry, "command")) out.push_back(std::move(*c));
    }
  }
  return out;
}

std::vector<std::string> claudeCommandsFromSettingsJson(const Json& root) {
  std::vector<std::string> out;
  const Json* hooks = platform::json::getObject(root, "hooks");
  if (!hooks) return out;
  for (const auto& groups : *hooks) {
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      const Json* inner = platform::json::getArray(group, "hooks");
      if (!inner) continue;
      for (const auto& hook : *inner) {
        if (auto c = platform::json::getString(hook, "command")) out.push_back(std::move(*c));
      }
    }
  }
  return out;
}

IntegrationStatus cursorHooksStatus() {
  return hookStatus(platform::files::homeDir() / ".cursor", hooksJson(), cursorCommandsFromHooksJson);
}

IntegrationStatus claudeHooksStatus() {
  const auto folder = claudeConfigDir();
  if (!folder) return IntegrationStatus::broken(folder.error());
  return hookStatus(*folder, *folder / "settings.json", claudeCommandsFromSettingsJson);
}

bool claudeHooksDisabled() {
  const auto settings = claudeSettingsPath();
  if (!settings) return false;
  AgentJsonFile file = readAgentJsonFile(*settings);
  if (!file.object) return false;
  auto it = file.object->find("disableAllHooks");
  return it != file.object->end() && *it == true;
}

IntegrationStatus codexHooksStatus() {
  return hookStatus(codexHomeDir(), codexHooksPath(), claudeCommandsFromSettingsJson, kCodexReviewNote);
}

}  // namespace flarepost::Installer
