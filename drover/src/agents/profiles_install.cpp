// Writing and removing the hub's hook entries in the agents' JSON and TOML configurations.
#include <cerrno>
#include <cstring>
#include <set>
#include <unistd.h>

#include "drover/src/agents/generated_hooks.h"
#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "drover/src/agents/toml_hooks.h"
#include "drover/src/log.h"
#include "platform/agent_settings_lock.h"
#include "platform/agent_settings_shape.h"
#include "platform/files.h"
#include "platform/hook_groups.h"
#include "platform/regular_file.h"
#include "platform/json_full.h"
#include "platform/json_memo.h"
#include "platform/toml_lines.h"

namespace vireo_drover::agents::profiles {

namespace fs = std::filesystem;
using platform::json::Json;
using Result = std::expected<void, std::string>;

namespace {

constexpr std::string_view kCursorKey = "droverHooks";
constexpr std::string_view kLogTarget = "vireo_drover::agents";

// Gemini CLI counts hook time-outs in milliseconds.
std::uint64_t written_timeout(const HookProfile& profile, std::uint64_t seconds) {
  return profile.id == "gemini" ? seconds * 1000 : seconds;
}

bool install_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && install_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && install_is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The configuration as an object; anything else cannot take the hub's keys.
std::expected<Json, std::string> read_object(const fs::path& path,
                                             platform::agent_settings::BlankFile blank =
                                                 platform::agent_settings::BlankFile::notJson) {
  auto doc = hook_manager::read_json_config(path, blank);
  if (!doc) return doc;
  if (!doc->is_object())
    return std::unexpected(path.string() + " does not hold a JSON object at the top level; it was left unchanged");
  return doc;
}

// A value of another shape than the agent reads, where the install would write, is the
// user's and cannot be merged: the step fails rather than replace it, in harrow's words.
std::optional<std::string> hooks_shape_refusal(const fs::path& path, const Json& doc,
                                               const std::vector<HookEventSpec>& events) {
  std::vector<std::string> names;
  for (const auto& event : events) names.push_back(event.name);
  return platform::agent_settings::hooksShapeRefusal(path, doc, names);
}

// What an install changed that its uninstall puts back, kept in the hub's data folder:
// event lists the user kept empty (the install puts the hub's entry into them) and
// Gemini's hooksConfig.enabled before the install turned it on.
fs::path install_memory() { return resolve_home_path(".drover/hooks/install-memory.json"); }
std::string empty_lists_key(const fs::path& path) { return path.string() + " empty lists"; }
std::string gemini_enabled_key(const fs::path& path) { return path.string() + " hooksConfig.enabled"; }

// The profile's events whose lists are present and empty: the user's, not the hub's.
std::set<std::string> empty_event_lists(const Json& doc, const HookProfile& profile) {
  std::set<std::string> out;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return out;
  for (const auto& event : effective_events(profile)) {
    auto it = hooks->find(event.name);
    if (it != hooks->end() && it->is_array() && it->empty()) out.insert(event.name);
  }
  return out;
}

// Names still remembered after an uninstall: lists that another entry keeps non-empty.
std::set<std::string> still_filled(const Json& doc, const std::set<std::string>& remembered) {
  std::set<std::string> out;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return out;
  for (const auto& name : remembered) {
    auto it = hooks->find(name);
    if (it != hooks->end() && it->is_array() && !it->empty()) out.insert(name);
  }
  return out;
}

// harrow's installer writes the same content in its own form ("/" as "\/"): a file that
// already holds what is wanted stays as it stands, so that neither side rewrites the other's
// file at every install.
Result write_if_changed(const fs::path& path, const Json& doc, const Json& read) {
  if (doc == read && platform::files::exists(path)) return {};
  return hook_manager::write_json_config(path, doc);
}

Result write_and_remember(const fs::path& path, const Json& doc, const Json& read,
                          const std::set<std::string>& empty_lists) {
  if (auto ok = write_if_changed(path, doc, read); !ok) return ok;
  (void)platform::json_memo::addNames(install_memory(), empty_lists_key(path), empty_lists);
  return {};
}

Json& hooks_object(Json& doc) {
  auto& hooks = doc["hooks"];
  if (!hooks.is_object()) hooks = Json::object();
  return hooks;
}

// A matcher group of the nested format: its "hooks" list holds the commands.
bool is_group(const Json& element) {
  if (!element.is_object()) return false;
  auto hooks = element.find("hooks");
  return hooks != element.end() && hooks->is_array();
}

bool same_matcher(const Json& a, const Json& b) {
  auto x = a.find("matcher"), y = b.find("matcher");
  if (x == a.end() || y == b.end()) return x == a.end() && y == b.end();
  return *x == *y;
}

// Takes the profile's hooks out of a matcher group, whose other hooks (a user's, added to the
// hub's group) keep their order; `*replacement`, when set, takes the first one's place.
platform::agent_settings::TakenHooks take_profile_hooks(Json& group, const HookProfile& profile,
                                                        std::optional<Json>* replacement = nullptr) {
  return platform::agent_settings::takeHooks(
      group, [&](const Json& hook) { return json_hook_contains_profile(hook, profile); }, replacement);
}

// Puts the hub's entry for one event where the profile's first earlier entry stands, so
// that a reinstall moves nothing (Codex ties a hook's trust to its place in the list);
// further entries of the profile go. In a matcher group only the hub's hook is replaced, and
// a group left without hooks goes. Without an earlier one it goes at the front or the end.
void place_entry(Json& hooks, const std::string& name, const HookProfile& profile, Json entry, bool at_front) {
  auto& list = hooks[name];
  if (!list.is_array()) list = Json::array();
  const bool nested = is_group(entry) && entry["hooks"].size() == 1;
  Json kept = Json::array();
  bool placed = false;
  for (auto& e : list) {
    if (is_group(e)) {
      std::optional<Json> hook;
      if (nested && !placed && same_matcher(e, entry)) hook = entry["hooks"][0];
      const bool offered = hook.has_value();
      const bool emptied = take_profile_hooks(e, profile, &hook).emptied;
      if (offered && !hook) placed = true;
      if (!emptied) {
        kept.push_back(std::move(e));
      } else if (nested && !placed) {
        // A group of the hub's hooks alone is replaced where it stands, whatever its matcher.
        kept.push_back(entry);
        placed = true;
      }
    } else if (!json_hook_contains_profile(e, profile)) {
      kept.push_back(std::move(e));
    } else if (!placed) {
      kept.push_back(entry);
      placed = true;
    }
  }
  if (!placed) {
    if (at_front) kept.insert(kept.begin(), std::move(entry));
    else kept.push_back(std::move(entry));
  }
  list = std::move(kept);
}

std::set<std::string> event_names(const std::vector<HookEventSpec>& events) {
  std::set<std::string> out;
  for (const auto& e : events) out.insert(e.name);
  return out;
}

Json nested_group(const HookProfile& profile, const HookEventSpec& event, std::string_view command) {
  Json inner = {{"command", command}, {"type", "command"}};
  if (event.timeout) inner["timeout"] = written_timeout(profile, *event.timeout);
  Json group = {{"hooks", Json::array({inner})}};
  if (event.matcher) group["matcher"] = *event.matcher;
  return group;
}

Result install_flat(const HookProfile& profile, const fs::path& path, const std::string& command) {
  const bool copilot = profile.format == HookFormat::CopilotJson;
  auto doc = read_object(path);
  if (!doc) return std::unexpected(doc.error());
  const Json read = *doc;
  const auto empty_lists = empty_event_lists(*doc, profile);
  const auto events = effective_events(profile);
  if (auto refused = hooks_shape_refusal(path, *doc, events)) return std::unexpected(*refused);
  auto& hooks = hooks_object(*doc);
  strip_json_hooks_for_profile(*doc, profile, {}, event_names(events));
  for (const auto& event : events)
    place_entry(hooks, event.name, profile, flat_json_hook_entry(copilot, event, command), copilot);
  if (copilot && !doc->contains("version")) (*doc)["version"] = 1;
  return write_and_remember(path, *doc, read, empty_lists);
}

Result install_cursor(const fs::path& path, const std::string& command) {
  auto doc = read_object(path);
  if (!doc) return std::unexpected(doc.error());
  const Json read = *doc;
  (*doc)[kCursorKey] = Json{{"command", command}, {"enabled", true}};
  return write_if_changed(path, *doc, read);
}

// A Kiro agent file the hub wrote carries the marker under "_drover".
bool is_hub_kiro_agent(const Json& doc) {
  auto mark = doc.find("_drover");
  return mark != doc.end() && mark->is_string() &&
         mark->get_ref<const std::string&>().find(kMarkerPrefix) != std::string::npos;
}

Result install_kiro(const HookProfile& profile, const fs::path& path, const std::string& command) {
  // The whole file is the hub's: a user's own agent of the same name is never replaced.
  Json read = Json::object();
  if (platform::files::exists(path)) {
    auto doc = read_object(path);
    if (!doc) return std::unexpected(doc.error());
    if (!is_hub_kiro_agent(*doc))
      return std::unexpected(path.string() + " is an agent the hub did not write; it was left unchanged");
    read = std::move(*doc);
  }
  Json hooks = Json::object();
  for (const auto& event : effective_events(profile))
    hooks[event.name] = Json{{"command", command}, {"timeout_ms", event.timeout.value_or(10000)}};
  Json doc = {{"_drover", marker_text(profile)},
              {"description", "Drover status monitor hooks"},
              {"hooks", std::move(hooks)},
              {"name", "drover"}};
  return write_if_changed(path, doc, read);
}

// The file as text: empty when missing; an error when unreadable, not UTF-8 or holding a NUL.
std::expected<std::optional<std::string>, std::string> read_toml(const fs::path& path) {
  auto text = platform::files::readOrErrno(path);
  if (!text) {
    if (text.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected("cannot read " + path.string() + ": " + platform::files::readErrorText(text.error()));
  }
  if (auto why = platform::toml::unreadableBytes(*text))
    return std::unexpected(path.string() + " " + *why + "; it was left unchanged");
  return std::optional<std::string>(std::move(*text));
}

Result write_toml_if_changed(const fs::path& path, const std::string& old_text, const std::string& new_text) {
  if (new_text == old_text) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("create " + path.parent_path().string() + ": " + ec.message());
  return hook_manager::atomic_write(path, new_text);
}

// Why a TOML file must not be rewritten: the agent cannot read it, and the scan cannot
// tell its tables apart. Empty when it can be.
std::string unreadable_toml_message(const fs::path& path, std::string_view text) {
  const auto doc = platform::toml::scan(text);
  if (doc.unterminated) return path.string() + " ends inside an unclosed string or array; it was left unchanged";
  if (doc.unclosedLine)
    return path.string() + ": line " + std::to_string(*doc.unclosedLine + 1) +
           " holds a string that is not closed; it was left unchanged";
  if (doc.brokenHeaderLine)
    return path.string() + ": line " + std::to_string(*doc.brokenHeaderLine + 1) +
           " holds a table header that is not well formed; it was left unchanged";
  return {};
}

Result install_toml(const HookProfile& profile, const fs::path& path) {
  auto read = read_toml(path);
  if (!read) return std::unexpected(read.error());
  const std::string original = read->value_or("");
  const std::string cleaned = strip_legacy_sentinel_block(original);
  // First: in a file the scan cannot follow, a key's table is unknown.
  if (auto why = unreadable_toml_message(path, cleaned); !why.empty()) return std::unexpected(why);
  if (auto conflict = toml_hooks::detect_conflicting_hooks_key(cleaned)) {
    return std::unexpected("Cannot install " + profile.id + " hooks: existing `" + conflict->key + "` at " +
                           path.string() + ":" + std::to_string(conflict->line) +
                           " conflicts with the [[hooks]] array-of-tables form required by Drover. Remove or "
                           "rename it manually, then try again.");
  }
  auto command = managed_bridge_command_labeled(profile);
  if (!command) return std::unexpected(command.error());
  std::vector<toml_hooks::TomlHookEntry> entries;
  for (const auto& e : effective_events(profile)) entries.push_back({e.name, e.matcher, *command, e.timeout});
  auto result = toml_hooks::rebuild(toml_hooks::parse_segments(cleaned), entries, marker_text(profile));
  return write_toml_if_changed(path, original, result);
}

Result uninstall_toml(const HookProfile& profile, const fs::path& path) {
  if (!platform::files::exists(path)) return {};
  auto read = read_toml(path);
  if (!read) return std::unexpected(read.error());
  const std::string original = read->value_or("");
  const std::string cleaned = strip_legacy_sentinel_block(original);
  if (auto why = unreadable_toml_message(path, cleaned); !why.empty()) return std::unexpected(why);
  auto result = toml_hooks::rebuild(toml_hooks::parse_segments(cleaned), {}, marker_text(profile));
  return write_toml_if_changed(path, original, result);
}

Result remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("delete " + path.string() + ": " + std::strerror(errno));
  return {};
}

// Gemini CLI: hooksConfig.enabled goes back to what it was before the install turned it
// on, unless the user has changed it since.
void restore_gemini_enabled(Json& doc, const fs::path& path) {
  auto before = platform::json_memo::get(install_memory(), gemini_enabled_key(path));
  if (!before || !before->is_object()) return;
  auto config = doc.find("hooksConfig");
  if (config == doc.end() || !config->is_object()) return;
  auto enabled = config->find("enabled");
  if (enabled == config->end() || *enabled != true) return;
  if (auto was = before->find("enabled"); was != before->end()) *enabled = *was;
  else config->erase(enabled);
  if (before->value("hadConfig", true) == false && config->empty()) doc.erase(config);
}

// Claude Code takes its blank settings file for an empty object and writes into it.
platform::agent_settings::BlankFile blank_file(const HookProfile& profile) {
  return profile.id == "claude-code" ? platform::agent_settings::BlankFile::emptyObject
                                     : platform::agent_settings::BlankFile::notJson;
}

Result uninstall_json(const HookProfile& profile, const fs::path& path) {
  if (!platform::files::exists(path)) return {};
  auto doc = read_object(path, blank_file(profile));
  if (!doc) return std::unexpected(doc.error());
  const Json read = *doc;
  const auto remembered = platform::json_memo::names(install_memory(), empty_lists_key(path));
  switch (profile.format) {
    case HookFormat::CursorSettings:
      doc->erase(std::string(kCursorKey));
      break;
    case HookFormat::KiroAgent: {
      // Only a file the hub wrote: a user's own agent of the same name stays.
      if (!is_hub_kiro_agent(*doc)) return {};
      return remove_file(path);
    }
    case HookFormat::CopilotJson: {
      strip_json_hooks_for_profile(*doc, profile, remembered);
      // The hub's own file goes once nothing but the hub's entries was in it.
      Json rest = *doc;
      rest.erase("version");
      if (rest.size() == 1 && rest["hooks"].is_object() && rest["hooks"].empty()) return remove_file(path);
      break;
    }
    default:
      strip_json_hooks_for_profile(*doc, profile, remembered);
      if (profile.id == "gemini") restore_gemini_enabled(*doc, path);
  }
  if (auto ok = write_if_changed(path, *doc, read); !ok) return ok;
  if (!remembered.empty())
    (void)platform::json_memo::setNames(install_memory(), empty_lists_key(path), still_filled(*doc, remembered));
  if (profile.id == "gemini")
    (void)platform::json_memo::update(install_memory(), gemini_enabled_key(path),
                                      [](const std::optional<Json>&) { return std::optional<Json>(); });
  return {};
}

}  // namespace

Json flat_json_hook_entry(bool copilot, const HookEventSpec& event, std::string_view command) {
  if (copilot) {
    Json entry = {{"bash", std::string(command) + " --event " + hook_manager::shell_quote(event.name)},
                  {"type", "command"}};
    if (event.timeout) entry["timeoutSec"] = *event.timeout;
    return entry;
  }
  Json entry = {{"command", command}, {"type", "command"}};
  if (event.timeout) entry["timeout"] = *event.timeout;
  return entry;
}

void strip_json_hooks_for_profile(Json& document, const HookProfile& profile,
                                  const std::set<std::string>& kept_empty, const std::set<std::string>& skipped) {
  if (!document.is_object()) return;
  auto hooks = document.find("hooks");
  if (hooks == document.end() || !hooks->is_object()) return;
  for (auto it = hooks->begin(); it != hooks->end();) {
    if (!it->is_array() || it->empty() || skipped.contains(it.key())) {
      ++it;
      continue;
    }
    Json kept = Json::array();
    for (auto& e : *it) {
      if (is_group(e)) {
        if (!take_profile_hooks(e, profile).emptied) kept.push_back(std::move(e));
      } else if (!json_hook_contains_profile(e, profile)) {
        kept.push_back(std::move(e));
      }
    }
    // Only a list the hub emptied goes: an empty one of the user's stays.
    if (kept.empty() && !kept_empty.contains(it.key())) {
      it = hooks->erase(it);
      continue;
    }
    *it = std::move(kept);
    ++it;
  }
}

std::expected<Json, std::string> update_nested_json_hooks(const HookProfile& profile, const fs::path& path,
                                                          std::string_view command) {
  auto doc = read_object(path, blank_file(profile));
  if (!doc) return doc;
  const Json read = *doc;
  const auto empty_lists = empty_event_lists(*doc, profile);
  const auto events = effective_events(profile);
  if (auto refused = hooks_shape_refusal(path, *doc, events)) return std::unexpected(*refused);
  auto& hooks = hooks_object(*doc);
  strip_json_hooks_for_profile(*doc, profile, {}, event_names(events));
  for (const auto& event : events)
    place_entry(hooks, event.name, profile, nested_group(profile, event, command), false);
  std::optional<Json> gemini_before;
  if (profile.id == "gemini") {
    // Gemini CLI runs no hooks unless they are enabled.
    auto& config = (*doc)["hooksConfig"];
    const bool had_config = !config.is_null();
    if (config.is_null()) config = Json::object();
    if (config.is_object() && config.value("enabled", Json()) != true) {
      gemini_before = Json{{"hadConfig", had_config}};
      if (auto was = config.find("enabled"); was != config.end()) (*gemini_before)["enabled"] = *was;
      config["enabled"] = true;
    }
  }
  if (auto ok = write_and_remember(path, *doc, read, empty_lists); !ok) return std::unexpected(ok.error());
  if (gemini_before) {
    // The first install's memory stands: later ones find the hub's own "true".
    (void)platform::json_memo::update(install_memory(), gemini_enabled_key(path),
                                      [&](const std::optional<Json>& old) { return old ? old : gemini_before; });
  }
  return doc;
}

std::string strip_legacy_sentinel_block(std::string_view text) {
  // Sentinels are comment lines: the same words inside a user's multi-line string are text.
  const auto doc = platform::toml::scan(text);
  auto sentinel = [&](const platform::toml::Line& line, std::string_view which) {
    return line.kind == platform::toml::LineKind::comment && trim(line.body) == which;
  };
  bool any = false;
  for (const auto& line : doc.lines)
    any = any || sentinel(line, "# [DROVER-START]") || sentinel(line, "# [DROVER-END]");
  if (!any) return std::string(text);
  std::string out;
  bool inside = false;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const auto& line = doc.lines[i];
    if (sentinel(line, "# [DROVER-START]")) {
      inside = true;
      continue;
    }
    if (sentinel(line, "# [DROVER-END]")) {
      inside = false;
      continue;
    }
    // A final line feed starts no further line.
    if (inside || (i + 1 == doc.lines.size() && line.text().empty())) continue;
    out += line.text();
    out += '\n';
  }
  return out;
}

// Whether the profile's hooks are merged into one settings file (the others write files of
// their own): harrow's installer edits some of these as well, and both hold the file's lock.
bool merges_into_settings_file(HookFormat format) {
  return format != HookFormat::ClineScripts && format != HookFormat::HermesPlugin &&
         format != HookFormat::OpenCodePlugin;
}

// Claude Code locks each save of its settings with a folder beside the file; no other agent
// is known to use that name, and one that used it otherwise would be shut out by our folder.
platform::agent_settings::AgentLock agent_lock(const HookProfile& profile) {
  return profile.id == "claude-code" ? platform::agent_settings::AgentLock::directory
                                     : platform::agent_settings::AgentLock::none;
}

std::expected<void, std::string> install_at(const HookProfile& profile, const fs::path& path) {
  if (auto bridge = hook_manager::ensure_bridge_binary(); !bridge) return std::unexpected(bridge.error());
  platform::agent_settings::Hold hold;
  if (merges_into_settings_file(profile.format)) {
    auto taken =
        platform::agent_settings::lock(path, platform::agent_settings::MissingFolder::create, agent_lock(profile));
    if (!taken) return std::unexpected(taken.error());
    hold = std::move(*taken);
  }
  switch (profile.format) {
    case HookFormat::NestedJson: {
      auto command = managed_bridge_command_labeled(profile);
      if (!command) return std::unexpected(command.error());
      auto doc = update_nested_json_hooks(profile, path, *command);
      if (!doc) return std::unexpected(doc.error());
      // The user's key stays theirs; the host should still hear why no hook will run.
      if (auto off = doc->find("disableAllHooks"); profile.id == "claude-code" && off != doc->end() && *off == true)
        log::warn(kLogTarget, path.string() + " says \"disableAllHooks\": true: Claude Code runs no hooks, the hub's "
                                             "neither, while it stands");
      return {};
    }
    case HookFormat::FlatJson:
    case HookFormat::CopilotJson:
    case HookFormat::CursorSettings:
    case HookFormat::KiroAgent: {
      auto command = managed_bridge_command_labeled(profile);
      if (!command) return std::unexpected(command.error());
      if (profile.format == HookFormat::CursorSettings) return install_cursor(path, *command);
      if (profile.format == HookFormat::KiroAgent) return install_kiro(profile, path, *command);
      return install_flat(profile, path, *command);
    }
    case HookFormat::TomlHooks:
      return install_toml(profile, path);
    case HookFormat::ClineScripts:
      return generated_hooks::install_cline(profile, path);
    case HookFormat::HermesPlugin:
      return generated_hooks::install_hermes(profile, path);
    case HookFormat::OpenCodePlugin:
      return generated_hooks::install_opencode(profile, path);
  }
  return std::unexpected("hooks for " + profile.id + " cannot be installed by this build");
}

std::expected<void, std::string> uninstall_at(const HookProfile& profile, const fs::path& path) {
  platform::agent_settings::Hold hold;
  if (merges_into_settings_file(profile.format)) {
    auto taken =
        platform::agent_settings::lock(path, platform::agent_settings::MissingFolder::skip, agent_lock(profile));
    if (!taken) return std::unexpected(taken.error());
    hold = std::move(*taken);
  }
  switch (profile.format) {
    case HookFormat::NestedJson:
    case HookFormat::FlatJson:
    case HookFormat::CopilotJson:
    case HookFormat::CursorSettings:
    case HookFormat::KiroAgent:
      return uninstall_json(profile, path);
    case HookFormat::TomlHooks:
      return uninstall_toml(profile, path);
    case HookFormat::ClineScripts:
      return generated_hooks::uninstall_cline(profile, path);
    case HookFormat::HermesPlugin:
      return generated_hooks::uninstall_hermes(profile, path);
    case HookFormat::OpenCodePlugin:
      return generated_hooks::uninstall_opencode(profile, path);
  }
  return std::unexpected("hooks for " + profile.id + " cannot be removed by this build");
}

}  // namespace vireo_drover::agents::profiles
