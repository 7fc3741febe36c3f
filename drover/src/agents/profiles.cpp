/*
 * Holds the fixed table of agent hook profiles: each row has a config location, a file format, and
 * events with an optional matcher and timeout. It also holds the helpers installers use around
 * that table. Paths are resolved against the home folder, with overrides for a few profiles. A
 * stored per-agent selection narrows each profile's events. Other helpers give the bridge command,
 * its argument list and its environment as text. They also recognise hub-written hooks in existing
 * configs by substring, by --source label or by a marker string in a file.
 */
#include "drover/src/agents/profiles.h"

#include <cctype>

#include "drover/src/agents/hook_manager.h"
#include "drover/src/data_dir.h"
#include "drover/src/env_text.h"
#include "platform/agent_homes.h"
#include "platform/files.h"
#include "platform/json_full.h"

namespace vireo_drover::agents::profiles {

namespace fs = std::filesystem;
using platform::json::Json;

namespace {

// ev leaves matcher and timeout absent, any uses the matcher "*" and empty_matcher uses the empty
// string: three distinct settings.
HookEventSpec ev(std::string name) { return {std::move(name), std::nullopt, std::nullopt}; }
HookEventSpec any(std::string name) { return {std::move(name), "*", std::nullopt}; }
HookEventSpec empty_matcher(std::string name) { return {std::move(name), "", std::nullopt}; }
HookEventSpec timed(std::string name, std::uint64_t t, std::optional<std::string> matcher = std::nullopt) {
  return {std::move(name), std::move(matcher), t};
}

std::vector<HookEventSpec> set_c() {
  return {ev("UserPromptSubmit"),   any("PreToolUse"),        any("PostToolUse"),
          any("PostToolUseFailure"), timed("PermissionRequest", 21600, "*"), any("PermissionDenied"),
          any("Notification"),       ev("Stop"),               ev("SubagentStart"),
          ev("SubagentStop"),        ev("SessionStart"),       ev("SessionEnd"),
          ev("PreCompact"),          ev("PostCompact")};
}
// Codex allows a SessionEnd hook at most 3 s, and warns about a longer one at every start.
std::vector<HookEventSpec> set_x() {
  return {timed("SessionStart", 5),       timed("UserPromptSubmit", 5),     timed("PreToolUse", 5),
          timed("PostToolUse", 5),        timed("PostToolUseFailure", 5),   timed("PermissionRequest", 21600),
          timed("PermissionDenied", 5),   timed("Notification", 5),         timed("Stop", 5),
          timed("SessionEnd", 3)};
}
// The flag only decides whether PermissionRequest gets the 21600 timeout; the qwen row passes true
// and qoder passes false.
std::vector<HookEventSpec> set_q(bool permission_timeout) {
  return {ev("UserPromptSubmit"),
          any("PreToolUse"),
          any("PostToolUse"),
          any("PostToolUseFailure"),
          permission_timeout ? timed("PermissionRequest", 21600, "*") : any("PermissionRequest"),
          any("Notification"),
          ev("Stop"),
          ev("SessionStart"),
          ev("SessionEnd"),
          ev("PreCompact"),
          ev("SubagentStart"),
          ev("SubagentStop")};
}
std::vector<HookEventSpec> set_g() {
  // Notification brings Gemini CLI's own confirmation prompt, which no other event shows.
  return {any("SessionStart"), any("SessionEnd"),  timed("BeforeTool", 21600, "*"), any("AfterTool"),
          any("BeforeAgent"),  any("AfterAgent"),  any("Notification")};
}
// named gives names only, with no matcher or timeout; timed_all gives every name the same timeout.
std::vector<HookEventSpec> named(std::initializer_list<const char*> names) {
  std::vector<HookEventSpec> out;
  for (const char* n : names) out.push_back(ev(n));
  return out;
}
std::vector<HookEventSpec> timed_all(std::initializer_list<const char*> names, std::uint64_t t) {
  std::vector<HookEventSpec> out;
  for (const char* n : names) out.push_back(timed(n, t));
  return out;
}
// Shared by seven flat-JSON rows: pi, droid, stepfun, qoder-cli, workbuddy, cursor-cli and
// antigravity.
std::vector<HookEventSpec> set_f() { return named({"PreToolUse", "PostToolUse", "Notification", "Stop"}); }
// Uses the empty-string matcher where the nested sets use "*"; both TOML rows share this list.
std::vector<HookEventSpec> set_t() {
  return {ev("UserPromptSubmit"),          empty_matcher("PreToolUse"),    empty_matcher("PostToolUse"),
          empty_matcher("PostToolUseFailure"), empty_matcher("Notification"), ev("Stop"),
          empty_matcher("StopFailure"),    ev("SessionStart"),             ev("SessionEnd"),
          empty_matcher("SubagentStart"),  empty_matcher("SubagentStop"),  empty_matcher("PreCompact"),
          empty_matcher("PostCompact")};
}

HookProfile row(std::string id, std::string path, HookFormat format, std::vector<HookEventSpec> events,
                std::string label = {}) {
  HookProfile p;
  // The label is taken before id is moved on the next line; swapping the two lines would read a
  // moved-from string.
  p.source_label = label.empty() ? id : std::move(label);
  p.id = std::move(id);
  p.config_path = std::move(path);
  p.format = format;
  p.events = std::move(events);
  return p;
}

std::vector<HookProfile> build_table() {
  using F = HookFormat;
  std::vector<HookProfile> t;
  // Each id appears once. qoder and qoder-cli share .qoder/settings.json, and cursor and
  // cursor-cli share .cursor/settings.json, each pair with different formats.
  t.push_back(row("claude-code", ".claude/settings.json", F::NestedJson, set_c()));
  t.push_back(row("codex", ".codex/hooks.json", F::NestedJson, set_x()));
  t.push_back(row("qwen", ".qwen/settings.json", F::NestedJson, set_q(true)));
  t.push_back(row("qoder", ".qoder/settings.json", F::NestedJson, set_q(false)));
  t.push_back(row("gemini", ".gemini/settings.json", F::NestedJson, set_g()));
  t.push_back(row("codebuddy", ".codebuddy/settings.json", F::FlatJson,
                  named({"PreToolUse", "PostToolUse", "SessionStart", "SessionEnd"})));
  // The only row whose source_label differs from its id; its commands carry --source codybuddycn,
  // and profile_for_agent maps that spelling back to this row.
  t.push_back(row("codebuddycn", ".codybuddycn/settings.json", F::FlatJson,
                  named({"SessionStart", "PreToolUse", "PostToolUse", "Notification", "Stop"}), "codybuddycn"));
  t.push_back(row("pi", ".pi/hooks.json", F::FlatJson, set_f()));
  t.push_back(row("droid", ".factory/settings.json", F::FlatJson, set_f()));
  t.push_back(row("stepfun", ".stepfun/settings.json", F::FlatJson, set_f()));
  t.push_back(row("qoder-cli", ".qoder/settings.json", F::FlatJson, set_f()));
  t.push_back(row("workbuddy", ".workbuddy/hooks.json", F::FlatJson, set_f()));
  t.push_back(row("cursor-cli", ".cursor/settings.json", F::FlatJson, set_f()));
  t.push_back(row("antigravity", ".antigravity/settings.json", F::FlatJson, set_f()));
  // Copilot CLI reads every file in its user hooks folder; the hub keeps its own there.
  t.push_back(row("copilot", ".copilot/hooks/drover.json", F::CopilotJson,
                  named({"agentStop", "errorOccurred", "notification", "permissionRequest", "postToolUseFailure",
                         "preCompact", "preToolUse", "sessionStart", "sessionEnd", "subagentStart", "subagentStop",
                         "userPromptSubmitted", "postToolUse"})));
  // This row has no events, so selected_event_name_set and effective_events give nothing for it.
  t.push_back(row("cursor", ".cursor/settings.json", F::CursorSettings, {}));
  t.push_back(row("kiro", ".kiro/agents/drover.json", F::KiroAgent,
                  timed_all({"agentSpawn", "userPromptSubmit", "preToolUse", "postToolUse", "stop"}, 10000)));
  t.push_back(row("cline", "Documents/Cline/Hooks", F::ClineScripts,
                  timed_all({"UserPromptSubmit", "PreToolUse", "PostToolUse", "TaskStart", "TaskResume",
                             "TaskCancel", "TaskComplete", "PreCompact"},
                            5)));
  HookProfile opencode = row("opencode", ".config/opencode/plugins/drover.js", F::OpenCodePlugin,
                             named({"SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                    "PostToolUseFailure", "PermissionRequest", "Stop", "SubagentStart",
                                    "SubagentStop", "ShellExecutionStart", "ShellExecutionEnd", "Error",
                                    "TokenUsage", "AgentThought", "Notification"}));
  // row() has no parameter for this field, so it is set after construction.
  opencode.plugin_config_path = ".config/opencode/opencode.json";
  t.push_back(std::move(opencode));
  t.push_back(row("hermes", ".hermes/plugins/drover", F::HermesPlugin,
                  named({"SessionStart", "SessionEnd", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                         "PostToolUseFailure", "Notification", "Stop"})));
  t.push_back(row("kimi", ".kimi/config.toml", F::TomlHooks, set_t()));
  t.push_back(row("deepseek", ".deepseek/config.toml", F::TomlHooks, set_t()));
  return t;
}

// The same six characters isspace matches in the C locale, without depending on the current
// locale.
bool profile_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Strips every leading and trailing quote of either kind on its own, not as matched pairs: '"x'
// becomes x, and a token of quotes only becomes empty.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

}  // namespace

const std::vector<HookProfile>& all_profiles() {
  // Built once on the first call and kept for the program's lifetime; every later call returns the
  // same reference.
  static const std::vector<HookProfile> table = build_table();
  return table;
}

// Returns a copy of the row, so callers may change it without touching the table.
std::optional<HookProfile> profile_for_agent(std::string_view agent_id) {
  // Aliases name the canonical row.
  if (agent_id == "codybuddycn") agent_id = "codebuddycn";
  else if (agent_id == "factory-droid") agent_id = "droid";
  for (const auto& p : all_profiles())
    if (p.id == agent_id) return p;
  return std::nullopt;
}

// Appends each non-empty piece between slashes. So "a//b/" gives <home>/a/b, a leading slash never
// makes the result absolute, and empty text gives the home folder itself.
fs::path resolve_home_path(std::string_view relative) {
  fs::path base = platform::files::homeDir();
  // With no known home folder, every path lands under the temporary folder instead.
  if (base.empty()) base = platform::files::tempDir();
  std::size_t i = 0;
  // The <= lets the piece after the last slash be added; i then passes size and the loop ends.
  while (i <= relative.size()) {
    std::size_t slash = relative.find('/', i);
    if (slash == std::string_view::npos) slash = relative.size();
    if (slash > i) base /= std::string(relative.substr(i, slash - i));
    i = slash + 1;
  }
  return base;
}

fs::path hook_selection_path() {
  // The environment override is used as given, skipping both the private-folder setup and the
  // migration below.
  if (const char* v = std::getenv("DROVER_HOOK_SELECTIONS_PATH")) return fs::path(v);
  fs::path target = resolve_home_path(".drover/hooks/event-selections.json");
  // Whoever may write this folder chooses the events the next install writes.
  (void)data_dir::ensure_private(target.parent_path());
  // The older path is handed to migrate_file on every call, after the target's folder is prepared.
  data_dir::migrate_file(resolve_home_path(".drover/hook-event-selections.json"), target);
  return target;
}

std::map<std::string, std::vector<std::string>> load_stored_hook_selections() {
  fs::path path = hook_selection_path();
  // An empty DROVER_HOOK_SELECTIONS_PATH gives an empty path, which means no stored selections.
  if (path.empty()) return {};
  auto text = platform::files::read(path);
  if (!text) return {};
  auto parsed = platform::json::parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  std::map<std::string, std::vector<std::string>> out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    // One malformed entry discards the whole file, so every agent falls back to all its events.
    if (!it.value().is_array()) return {};
    std::vector<std::string> names;
    for (const auto& n : it.value()) {
      if (!n.is_string()) return {};
      names.push_back(n.get<std::string>());
    }
    out.emplace(it.key(), std::move(names));
  }
  return out;
}

std::set<std::string> selected_event_name_set(const HookProfile& profile) {
  if (profile.events.empty()) return {};
  std::set<std::string> all;
  for (const auto& e : profile.events) all.insert(e.name);
  auto stored = load_stored_hook_selections();
  // Example: stored ["Stop", "Bogus"] for this id keeps {Stop}. Stored ["Bogus"] keeps nothing, so
  // all events are used, just as when the id has no entry.
  if (auto it = stored.find(profile.id); it != stored.end()) {
    std::set<std::string> kept;
    for (const auto& n : it->second)
      if (all.contains(n)) kept.insert(n);
    if (!kept.empty()) return kept;
  }
  return all;
}

std::vector<HookEventSpec> effective_events(const HookProfile& profile) {
  auto selected = selected_event_name_set(profile);
  std::vector<HookEventSpec> out;
  // Keeps the table's order and each event's matcher and timeout; the stored list only decides
  // which events stay.
  for (const auto& e : profile.events)
    if (selected.contains(e.name)) out.push_back(e);
  return out;
}

std::expected<fs::path, std::string> config_path_for(const HookProfile& profile) {
  // Where the agent reads, as harrow's installer takes it: a file elsewhere runs nothing.
  const fs::path file = fs::path(profile.config_path).filename();
  if (profile.id == "claude-code") {
    auto folder = platform::agent_homes::claudeConfigDir();
    // For claude-code a failed folder lookup is an error, not a fallback to the home-folder path.
    if (!folder) return std::unexpected(folder.error() + "; nothing was written");
    return *folder / file;
  }
  if (profile.id == "codex") return platform::agent_homes::codexHome() / file;
  if (profile.format == HookFormat::CopilotJson) {
    // A usable COPILOT_HOME, tilde expanded, gives <COPILOT_HOME>/hooks/drover.json; otherwise the
    // home-relative .copilot/hooks/drover.json is used.
    if (auto home = env_text::usable("COPILOT_HOME"))
      return fs::path(platform::files::expandTilde(*home)) / "hooks" / file;
  }
  return resolve_home_path(profile.config_path);
}

std::string enabled_event_names_json(const HookProfile& profile) {
  Json names = Json::array();
  // Lists the effective events, so a stored selection shows here; the cursor row gives [].
  for (const auto& e : effective_events(profile)) names.push_back(e.name);
  return platform::json::compact(names);
}

// Example: for codex this is the prefix, a colon, a space and codex.
std::string marker_text(const HookProfile& profile) { return std::string(kMarkerPrefix) + ": " + profile.id; }

// A loose test: any command holding one of these substrings counts as the hub's, whatever its
// label.
bool is_drover_command(std::string_view command) {
  for (std::string_view needle : {std::string_view("drover-bridge"), std::string_view("/.drover/"),
                                  std::string_view("DROVER_"), kMarkerPrefix})
    if (command.find(needle) != std::string_view::npos) return true;
  return false;
}

// Example: with label codex, the forms --source codex, --source 'codex' and --source="codex" all
// match, but --source codexx does not.
bool command_source_matches(std::string_view command, std::string_view label) {
  constexpr std::string_view kFlag = "--source";
  bool previous_is_flag = false;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && profile_is_space(command[i])) ++i;
    std::size_t start = i;
    while (i < command.size() && !profile_is_space(command[i])) ++i;
    // start equals i only when the rest is whitespace, so the scan ends here.
    if (start == i) break;
    std::string_view token = strip_quotes(command.substr(start, i - start));
    if (previous_is_flag && token == label) return true;
    // In the --source= form the value is stripped again, since the outer strip only touched the
    // ends of the whole token. Example: --source='codex' strips to --source='codex, then 'codex
    // strips to codex.
    if (token.size() > kFlag.size() && token.starts_with(kFlag) && token[kFlag.size()] == '=' &&
        strip_quotes(token.substr(kFlag.size() + 1)) == label)
      return true;
    // Only the token right after --source is compared; any other token clears the flag.
    previous_is_flag = token == kFlag;
  }
  return false;
}

// Walks arrays, the command and bash strings, and hooks given either as an array or as an object
// of arrays; other keys are not searched.
void collect_json_drover_commands(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& e : value) collect_json_drover_commands(e, out);
    return;
  }
  if (!value.is_object()) return;
  // Copilot CLI names the command "bash".
  for (const char* key : {"command", "bash"}) {
    if (auto it = value.find(key); it != value.end() && it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      if (is_drover_command(text)) out.push_back(text);
    }
  }
  auto hooks = value.find("hooks");
  if (hooks == value.end()) return;
  if (hooks->is_array()) {
    for (const auto& e : *hooks) collect_json_drover_commands(e, out);
  } else if (hooks->is_object()) {
    for (const auto& [_, member] : hooks->items())
      if (member.is_array())
        for (const auto& e : member) collect_json_drover_commands(e, out);
  }
}

bool json_hook_contains_profile(const Json& entry, const HookProfile& profile) {
  std::vector<std::string> commands;
  collect_json_drover_commands(entry, commands);
  for (const auto& c : commands)
    if (profile.id == "claude-code" || command_source_matches(c, profile.source_label)) return true;
  return false;
}

bool contains_marker(const fs::path& path, const HookProfile& profile) {
  const std::string marker = marker_text(profile);
  auto holds = [&](const fs::path& p) {
    auto text = platform::files::read(p);
    return text && text->find(marker) != std::string::npos;
  };
  // A folder is read as a plugin folder: plugin.yaml is checked first, then __init__.py; an
  // unreadable file counts as having no marker.
  if (platform::files::isDirectory(path)) {
    fs::path manifest = path / "plugin.yaml";
    if (holds(manifest)) return true;
    return holds(path / "__init__.py");
  }
  return holds(path);
}

std::expected<std::string, std::string> managed_bridge_command_labeled(const HookProfile& profile,
                                                                       const hook_endpoint::Endpoint& endpoint) {
  // May copy the bridge into place before the command is built, so it can fail with that step's
  // message.
  auto bridge = hook_manager::ensure_bridge_binary();
  if (!bridge) return std::unexpected(bridge.error());
  // The arguments --source and the label give the shape is_bridge_command recognises.
  return hook_manager::bridge_command(*bridge, {"--source", profile.source_label}, endpoint);
}

std::expected<std::string, std::string> bridge_args_json(const HookProfile& profile) {
  auto bridge = hook_manager::ensure_bridge_binary();
  if (!bridge) return std::unexpected(bridge.error());
  // A JSON array keeps the path and the label as separate items, so no shell quoting is applied.
  return platform::json::compact(Json::array({bridge->string(), "--source", profile.source_label}));
}

std::string bridge_env_json_labeled(const hook_endpoint::Endpoint& endpoint) {
  Json env = Json::object();
  // The port is stored as a JSON string, since environment values are text.
  env["DROVER_HOOK_PORT"] = std::to_string(endpoint.port);
  env["DROVER_HOOK_SOCKET"] = endpoint.socket_path;
  return platform::json::compact(env);
}

}  // namespace vireo_drover::agents::profiles
