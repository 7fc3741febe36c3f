/*
 * Tests the table of agent hook profiles and the helpers built on it. It covers lookup by id or
 * alias, per-event matchers and timeouts, resolution of paths under the home folder, and the
 * selection file that narrows a profile's events. It also covers the checks that decide whether a
 * command, JSON hook entry, file or plugin folder belongs to a profile. Most tests loop over a
 * case table under SCOPED_TRACE, so a failure names its case. The selection tests run in a
 * temporary home with the selection-path variable unset.
 */
#include "drover/src/agents/profiles.h"

#include <gtest/gtest.h>

#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace profiles_test {

using namespace vireo_drover::agents;
using namespace vireo_drover::agents::profiles;
using platform::json::Json;
using testsupport::ScopedEnv;
using testsupport::TempHome;
namespace fs = std::filesystem;

// Keeps table order, so comparing these lists checks order as well as membership.
std::vector<std::string> names(const std::vector<HookEventSpec>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// Returns the first event with exactly this name; throwing rather than returning a fallback makes
// a missing event fail the running test.
const HookEventSpec& event(const HookProfile& p, std::string_view name) {
  for (const auto& e : p.events)
    if (e.name == name) return e;
  throw std::runtime_error("no event " + std::string(name));
}

TEST(ProfileTable, LookupByAcceptedIds) {
  // `asked` is the id passed to the lookup; `id` is the canonical id expected back, or nullopt
  // when the lookup must fail; `events` is the expected event count.
  struct Case {
    std::string asked;
    std::optional<std::string> id;
    std::string label;
    std::string path;
    HookFormat format;
    std::size_t events;
  };
  // Aliases resolve to one profile: "codybuddycn" and "codebuddycn" both give id "codebuddycn"
  // with label "codybuddycn", and "factory-droid" gives "droid". The last four cases show matching
  // is exact, so a changed case, an underscore, a trailing space or an empty string all find
  // nothing.
  const std::vector<Case> cases{
      {"claude-code", "claude-code", "claude-code", ".claude/settings.json", HookFormat::NestedJson, 14},
      {"codex", "codex", "codex", ".codex/hooks.json", HookFormat::NestedJson, 10},
      {"qwen", "qwen", "qwen", ".qwen/settings.json", HookFormat::NestedJson, 12},
      {"qoder", "qoder", "qoder", ".qoder/settings.json", HookFormat::NestedJson, 12},
      {"gemini", "gemini", "gemini", ".gemini/settings.json", HookFormat::NestedJson, 7},
      {"codebuddy", "codebuddy", "codebuddy", ".codebuddy/settings.json", HookFormat::FlatJson, 4},
      {"codebuddycn", "codebuddycn", "codybuddycn", ".codybuddycn/settings.json", HookFormat::FlatJson, 5},
      {"codybuddycn", "codebuddycn", "codybuddycn", ".codybuddycn/settings.json", HookFormat::FlatJson, 5},
      {"pi", "pi", "pi", ".pi/hooks.json", HookFormat::FlatJson, 4},
      {"droid", "droid", "droid", ".factory/settings.json", HookFormat::FlatJson, 4},
      {"factory-droid", "droid", "droid", ".factory/settings.json", HookFormat::FlatJson, 4},
      {"stepfun", "stepfun", "stepfun", ".stepfun/settings.json", HookFormat::FlatJson, 4},
      {"qoder-cli", "qoder-cli", "qoder-cli", ".qoder/settings.json", HookFormat::FlatJson, 4},
      {"workbuddy", "workbuddy", "workbuddy", ".workbuddy/hooks.json", HookFormat::FlatJson, 4},
      {"cursor-cli", "cursor-cli", "cursor-cli", ".cursor/settings.json", HookFormat::FlatJson, 4},
      {"antigravity", "antigravity", "antigravity", ".antigravity/settings.json", HookFormat::FlatJson, 4},
      {"copilot", "copilot", "copilot", ".copilot/hooks/drover.json", HookFormat::CopilotJson, 13},
      {"cursor", "cursor", "cursor", ".cursor/settings.json", HookFormat::CursorSettings, 0},
      {"kiro", "kiro", "kiro", ".kiro/agents/drover.json", HookFormat::KiroAgent, 5},
      {"cline", "cline", "cline", "Documents/Cline/Hooks", HookFormat::ClineScripts, 8},
      {"opencode", "opencode", "opencode", ".config/opencode/plugins/drover.js", HookFormat::OpenCodePlugin, 16},
      {"hermes", "hermes", "hermes", ".hermes/plugins/drover", HookFormat::HermesPlugin, 8},
      {"kimi", "kimi", "kimi", ".kimi/config.toml", HookFormat::TomlHooks, 13},
      {"deepseek", "deepseek", "deepseek", ".deepseek/config.toml", HookFormat::TomlHooks, 13},
      {"Claude-Code", std::nullopt, "", "", HookFormat::NestedJson, 0},
      {"claude_code", std::nullopt, "", "", HookFormat::NestedJson, 0},
      {"claude-code ", std::nullopt, "", "", HookFormat::NestedJson, 0},
      {"", std::nullopt, "", "", HookFormat::NestedJson, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto p = profile_for_agent(c.asked);
    // ASSERT rather than EXPECT, because the lines after it dereference `p`.
    ASSERT_EQ(p.has_value(), c.id.has_value());
    if (!p) continue;
    EXPECT_EQ(p->id, *c.id);
    EXPECT_EQ(p->source_label, c.label);
    EXPECT_EQ(p->config_path, c.path);
    EXPECT_EQ(p->format, c.format);
    EXPECT_EQ(p->events.size(), c.events);
    // Only the opencode profile carries a second, plugin config path.
    EXPECT_EQ(p->plugin_config_path.has_value(), c.asked == "opencode");
  }
  // The 28 cases reach 22 distinct ids, one per profile; aliases add no entries.
  EXPECT_EQ(all_profiles().size(), 22u);
  EXPECT_EQ(profile_for_agent("opencode")->plugin_config_path, ".config/opencode/opencode.json");
}

TEST(ProfileTable, MatchersAndTimeouts) {
  struct Case {
    std::string agent, event;
    std::optional<std::string> matcher;
    std::optional<std::uint64_t> timeout;
  };
  // An empty-string matcher (kimi, deepseek) differs from an absent one, and both are checked.
  // Timeouts differ per agent, e.g. 21600 on the permission events but 10000 for kiro's
  // agentSpawn.
  const std::vector<Case> cases{
      {"claude-code", "UserPromptSubmit", std::nullopt, std::nullopt},
      {"claude-code", "PermissionRequest", "*", 21600},
      {"claude-code", "PreToolUse", "*", std::nullopt},
      {"codex", "PermissionRequest", std::nullopt, 21600},
      {"codex", "Stop", std::nullopt, 5},
      {"codex", "SessionEnd", std::nullopt, 3},
      {"qwen", "PermissionRequest", "*", 21600},
      {"qoder", "PermissionRequest", "*", std::nullopt},
      {"gemini", "BeforeTool", "*", 21600},
      {"gemini", "SessionStart", "*", std::nullopt},
      {"gemini", "Notification", "*", std::nullopt},
      {"kiro", "agentSpawn", std::nullopt, 10000},
      {"cline", "TaskCancel", std::nullopt, 5},
      {"kimi", "UserPromptSubmit", std::nullopt, std::nullopt},
      {"kimi", "PreToolUse", "", std::nullopt},
      {"deepseek", "Stop", std::nullopt, std::nullopt},
      {"deepseek", "StopFailure", "", std::nullopt},
      {"copilot", "userPromptSubmitted", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + c.event);
    const HookProfile profile = *profile_for_agent(c.agent);
    const auto& e = event(profile, c.event);
    EXPECT_EQ(e.matcher, c.matcher);
    EXPECT_EQ(e.timeout, c.timeout);
  }
  // Five events in table order, one more than the other flat-JSON profiles carry.
  EXPECT_EQ(names(profile_for_agent("codebuddycn")->events),
            (std::vector<std::string>{"SessionStart", "PreToolUse", "PostToolUse", "Notification", "Stop"}));
  const HookProfile codex = *profile_for_agent("codex");
  // Every codex event has a timeout and none has a matcher.
  for (const auto& e : codex.events) EXPECT_TRUE(e.timeout && !e.matcher) << e.name;
}

TEST(ProfileTable, HomePathsIgnoreEmptySegments) {
  TempHome home;
  const fs::path plain = home.home() / ".claude" / "settings.json";
  // Leading, doubled and trailing slashes are all dropped, so each spelling joins the home folder
  // to the same two segments.
  for (const char* rel : {".claude/settings.json", "/.claude/settings.json", ".claude//settings.json",
                          ".claude/settings.json/", "//.claude///settings.json//"})
    EXPECT_EQ(resolve_home_path(rel), plain) << rel;
}

struct SelectionsFixture : ::testing::Test {
  TempHome home;
  // Unset so that the default location under the temporary home is the one read.
  ScopedEnv unset{"DROVER_HOOK_SELECTIONS_PATH", std::nullopt};
  fs::path file() const { return home.home() / ".drover/hooks/event-selections.json"; }
  // The older location, which hook_selection_path moves to file() when file() is missing.
  fs::path legacy() const { return home.home() / ".drover/hook-event-selections.json"; }
};

// A selection can only narrow the event list: input that is invalid or keeps no known name falls
// back to every event of the agent.
TEST_F(SelectionsFixture, NarrowsButNeverEmpties) {
  const std::vector<std::string> all_codex = names(profile_for_agent("codex")->events);
  struct Case {
    std::string what;
    std::optional<std::string> file;
    std::string agent;
    std::vector<std::string> expected;  // empty: every event of the agent
  };
  // Duplicates and unknown names drop out, and order follows the table. "stop" is unknown because
  // names match case-sensitively. One bad value anywhere, even in another agent's list, discards
  // the whole file. A top-level array or trailing text counts as malformed. Entries are keyed by
  // the canonical id, and cursor, having no events, stays empty.
  const std::vector<Case> cases{
      {"no file", std::nullopt, "codex", {}},
      {"repeat and unknown", R"({"codex":["Stop","Bogus","Stop"]})", "codex", {"Stop"}},
      {"order follows the table", R"({"codex":["Stop","SessionStart"]})", "codex", {"SessionStart", "Stop"}},
      {"empty list", R"({"codex":[]})", "codex", {}},
      {"unknown names only", R"({"codex":["Nope","stop"]})", "codex", {}},
      {"a number in another agent's list", R"({"codex":["Stop"],"qwen":["Stop",3]})", "codex", {}},
      {"top-level array", R"([{"codex":["Stop"]}])", "codex", {}},
      {"trailing text", R"({"codex":["Stop"]} x)", "codex", {}},
      {"malformed", R"({"codex":["Stop"])", "codex", {}},
      {"other agent only", R"({"qwen":["Stop"]})", "codex", {}},
      {"alias id is canonical", R"({"codebuddycn":["Stop"]})", "codybuddycn", {"Stop"}},
      {"no events whatever the file says", R"({"cursor":["Stop"]})", "cursor", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before every case so that one case's file never shows through in the next, e.g. the
    // "no file" case.
    std::filesystem::remove(file());
    if (c.file) home.write(".drover/hooks/event-selections.json", *c.file);
    auto profile = *profile_for_agent(c.agent);
    auto effective = effective_events(profile);
    // An empty expectation means the full table list, checked against the profile's own events.
    EXPECT_EQ(names(effective), c.expected.empty() ? names(profile.events) : c.expected);
  }
  home.write(".drover/hooks/event-selections.json", R"({"codex":["Stop","Bogus","Stop"]})");
  auto only = effective_events(*profile_for_agent("codex"));
  ASSERT_EQ(only.size(), 1u);
  // The selected event keeps its table timeout, 5 for codex's Stop.
  EXPECT_EQ(only[0].timeout, 5u);
  // Compact JSON of the effective names; for cursor, with no events, it is "[]".
  EXPECT_EQ(enabled_event_names_json(*profile_for_agent("codex")), R"(["Stop"])");
  EXPECT_EQ(selected_event_name_set(*profile_for_agent("cursor")).size(), 0u);
  EXPECT_EQ(enabled_event_names_json(*profile_for_agent("cursor")), "[]");
  EXPECT_EQ(names(effective_events(*profile_for_agent("codex"))).size(), 1u);
  // Taken before any selection file existed, so it holds all 10 codex events.
  EXPECT_EQ(all_codex.size(), 10u);
}

TEST_F(SelectionsFixture, LocationAndLegacyMove) {
  // Set but empty: nothing read, nothing moved.
  home.write(".drover/hook-event-selections.json", R"({"codex":["Stop"]})");
  {
    // Set but empty yields an empty path: no file is read, the legacy file is neither read nor
    // moved, and all 10 events stay.
    ScopedEnv empty("DROVER_HOOK_SELECTIONS_PATH", "");
    EXPECT_EQ(hook_selection_path(), fs::path());
    EXPECT_EQ(effective_events(*profile_for_agent("codex")).size(), 10u);
    EXPECT_TRUE(fs::exists(legacy()));
    EXPECT_FALSE(fs::exists(file()));
  }
  // Set to a file: taken verbatim.
  {
    auto custom = home.write("elsewhere/sel.json", R"({"codex":["Notification"]})");
    // A set path is used as given, even outside ~/.drover; the legacy file stays put.
    ScopedEnv set("DROVER_HOOK_SELECTIONS_PATH", custom.string());
    EXPECT_EQ(names(effective_events(*profile_for_agent("codex"))), std::vector<std::string>{"Notification"});
    EXPECT_TRUE(fs::exists(legacy()));
  }
  // A present new file wins and the legacy one stays.
  home.write(".drover/hooks/event-selections.json", R"({"codex":["SessionEnd"]})");
  // With both files present, the new one is read: SessionEnd, not the legacy Stop.
  EXPECT_EQ(names(effective_events(*profile_for_agent("codex"))), std::vector<std::string>{"SessionEnd"});
  EXPECT_TRUE(fs::exists(legacy()));
  // Without the new file the legacy one moves there, once.
  fs::remove(file());
  // The whole hooks folder goes too, so the move must create it.
  fs::remove_all(home.home() / ".drover/hooks");
  // The call itself performs the move, which is why the legacy file is gone right after it.
  EXPECT_EQ(hook_selection_path(), file());
  EXPECT_FALSE(fs::exists(legacy()));
  // The moved legacy content, {"codex":["Stop"]}, is what is now read.
  EXPECT_EQ(names(effective_events(*profile_for_agent("codex"))), std::vector<std::string>{"Stop"});
}

TEST(Ownership, SourceLabelInCommands) {
  struct Case {
    std::string command, label;
    bool matches;
  };
  // A match needs the label as the whole value of --source. The value may follow after spaces,
  // tabs or '=', and the value or the whole flag may be quoted. A missing value, a value placed
  // before the flag, a longer or shorter label, or a flag glued to its value all fail. qoder and
  // qoder-cli never match each other.
  const std::vector<Case> cases{
      {"/usr/bin/env A=1 /h/.drover/bin/drover-bridge --source cline", "cline", true},
      {"drover-bridge --source 'cline'", "cline", true},
      {"drover-bridge --source \"cline\" --event X", "cline", true},
      {"drover-bridge --source=cline", "cline", true},
      {"drover-bridge '--source=cline'", "cline", true},
      {"drover-bridge --source='cline'", "cline", true},
      {"drover-bridge\t--source   cline\n", "cline", true},
      {"drover-bridge --source", "cline", false},
      {"drover-bridge cline --source", "cline", false},
      {"drover-bridge --source clinex", "cline", false},
      {"drover-bridge --source cli", "cline", false},
      {"drover-bridge --source=", "cline", false},
      {"drover-bridge --sourcecline", "cline", false},
      {"drover-bridge --source qoder-cli", "qoder", false},
      {"drover-bridge --source qoder", "qoder-cli", false},
  };
  for (const auto& c : cases) EXPECT_EQ(command_source_matches(c.command, c.label), c.matches) << c.command;
}

TEST(Ownership, JsonEntriesPerProfile) {
  const Json qoder_group = Json::parse(R"({"matcher":"*","hooks":[{"type":"command",
      "command":"/usr/bin/env DROVER_HOOK_PORT=1 /h/.drover/bin/drover-bridge --source qoder"}]})");
  const Json qoder_cli_flat =
      Json::parse(R"({"type":"command","command":"/h/.drover/bin/drover-bridge --source qoder-cli"})");
  const Json foreign = Json::parse(R"({"matcher":"Bash","hooks":[{"type":"command","command":"~/bin/audit.sh"}]})");
  const Json other_label = Json::parse(R"({"hooks":[{"command":"/x/drover-bridge --source codex"}]})");
  const Json old_marker = Json::parse(R"({"command":"echo 'Drover managed integration: claude-code'"})");

  auto qoder = *profile_for_agent("qoder");
  auto qoder_cli = *profile_for_agent("qoder-cli");
  auto claude = *profile_for_agent("claude-code");
  // The same command, grouped under a matcher or flat, belongs only to the profile whose label it
  // names.
  EXPECT_TRUE(json_hook_contains_profile(qoder_group, qoder));
  EXPECT_FALSE(json_hook_contains_profile(qoder_group, qoder_cli));
  EXPECT_TRUE(json_hook_contains_profile(qoder_cli_flat, qoder_cli));
  EXPECT_FALSE(json_hook_contains_profile(qoder_cli_flat, qoder));
  EXPECT_FALSE(json_hook_contains_profile(foreign, claude));
  // In Claude Code's file every hub-made entry is the profile's own, whatever its label.
  EXPECT_TRUE(json_hook_contains_profile(other_label, claude));
  // The old echo marker line still counts as a Claude Code entry.
  EXPECT_TRUE(json_hook_contains_profile(old_marker, claude));
  // Only Claude Code's file accepts other labels; qoder does not.
  EXPECT_FALSE(json_hook_contains_profile(other_label, qoder));

  // A whole tree: arrays, groups, event maps; non-array members and non-text commands pass.
  const Json tree = Json::parse(R"({"hooks":{
      "Stop":[{"hooks":[{"command":"a DROVER_HOOK_SOCKET=x"},{"command":"plain"}]}],
      "Odd":{"command":"/h/.drover/bin/x"},
      "Pre":[{"command":"/h/.drover/bin/x"},{"command":7}]},
      "command":"drover-bridge top"})");
  std::vector<std::string> found;
  // Collects "a DROVER_HOOK_SOCKET=x", "/h/.drover/bin/x" from Pre and the top "drover-bridge
  // top". It skips "plain", which carries none of those markers, the numeric command and the
  // non-array "Odd" member.
  collect_json_drover_commands(tree, found);
  EXPECT_EQ(found, (std::vector<std::string>{"drover-bridge top", "/h/.drover/bin/x", "a DROVER_HOOK_SOCKET=x"}));
  found.clear();
  // A bare string element is no command object, so only the object from Pre is collected.
  collect_json_drover_commands(Json::array({tree["hooks"]["Pre"][0], "drover-bridge"}), found);
  EXPECT_EQ(found, std::vector<std::string>{"/h/.drover/bin/x"});
}

TEST(Ownership, MarkerInFilesAndPluginFolders) {
  testsupport::TempDir dir;
  auto hermes = *profile_for_agent("hermes");
  auto kiro = *profile_for_agent("kiro");
  EXPECT_EQ(marker_text(kiro), "Drover managed integration: kiro");
  // The marker is "Drover managed integration: " followed by the id; a file counts only when it
  // carries that profile's marker.
  auto file = dir.write("agent.json", R"({"description":"Drover managed integration: kiro"})");
  EXPECT_TRUE(contains_marker(file, kiro));
  EXPECT_FALSE(contains_marker(file, hermes));
  // A missing path is simply false, not an error.
  EXPECT_FALSE(contains_marker(dir / "missing.json", kiro));

  dir.write("a/plugin.yaml", "name: drover\n# Drover managed integration: hermes\n");
  EXPECT_TRUE(contains_marker(dir / "a", hermes));
  dir.write("b/plugin.yaml", "name: other\n");
  dir.write("b/__init__.py", "# Drover managed integration: hermes\n");
  // In a plugin folder any file can carry the marker: here __init__.py does, while plugin.yaml
  // does not.
  EXPECT_TRUE(contains_marker(dir / "b", hermes));
  dir.write("c/__init__.py", "# someone else's plugin\n");
  EXPECT_FALSE(contains_marker(dir / "c", hermes));
}

}  // namespace profiles_test
