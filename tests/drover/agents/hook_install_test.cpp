#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "drover/include/vireo_drover.h"
#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "drover/src/hub.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "tests/drover/hub_test_client.h"
#include "tests/support/hub_home.h"
#include "tests/support/python_toml.h"
#include "tests/support/test_support.h"

namespace hook_install_test {

using namespace vireo_drover::agents;
using namespace vireo_drover::agents::profiles;
using platform::json::Json;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
namespace fs = std::filesystem;

struct FileStamp {
  ino_t inode = 0;
  timespec mtime{};
  mode_t mode = 0;
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && mode == o.mode;
  }
};
FileStamp stamp(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return {st.st_ino, st.st_mtim, static_cast<mode_t>(st.st_mode & 07777)};
}

Json read_json(const fs::path& p) { return Json::parse(testsupport::readFile(p)); }

struct Install : ::testing::Test, testsupport::HubHome {
  ScopedEnv copilot_home{"COPILOT_HOME", std::nullopt};

  std::string command(const std::string& label) const {
    return "/usr/bin/env DROVER_HOOK_SOCKET=/tmp/drover-test.sock DROVER_HOOK_PORT=17894 " +
           (home.home() / ".drover/bin/drover-bridge").string() + " --source " + label;
  }
  fs::path path_of(const std::string& id) const { return config_path_for(*profile_for_agent(id)).value(); }
  std::expected<void, std::string> install(const std::string& id) {
    return install_at(*profile_for_agent(id), path_of(id));
  }
  std::expected<void, std::string> uninstall(const std::string& id) {
    return uninstall_at(*profile_for_agent(id), path_of(id));
  }
};

TEST_F(Install, ClaudeCodeKeepsForeignContentModeAndLink) {
  Json seeded = Json::parse(testsupport::fixtureText("claude-code/permission-request/config/settings.json"));
  seeded["model"] = "opus";
  seeded["permissions"] = {{"allow", {"Bash(ls:*)"}}};
  seeded["hooks"]["PreToolUse"].push_back(Json::parse(
      R"({"matcher":"Bash","hooks":[{"type":"command","command":"/usr/bin/env DROVER_HOOK_PORT=1 /old/drover-bridge --source codex"}]})"));
  // The real file lives elsewhere; ~/.claude/settings.json links to it.
  auto real = home.write("dotfiles/claude.json", seeded.dump(4));
  ::chmod(real.c_str(), 0600);
  fs::create_directories(home.home() / ".claude");
  fs::create_symlink(real, home.home() / ".claude/settings.json");

  ASSERT_TRUE(install("claude-code"));
  EXPECT_TRUE(fs::is_symlink(home.home() / ".claude/settings.json"));
  EXPECT_EQ(stamp(real).mode, 0600u);
  const std::string text = testsupport::readFile(real);
  EXPECT_NE(text.back(), '\n');
  Json doc = Json::parse(text);
  EXPECT_EQ(doc["model"], "opus");
  EXPECT_EQ(doc["permissions"], seeded["permissions"]);
  EXPECT_EQ(doc["env"], seeded["env"]);
  // The capture script's group stays first, the old hub group (another label) is gone, ours is last.
  const Json& pre = doc["hooks"]["PreToolUse"];
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_EQ(pre[0], seeded["hooks"]["PreToolUse"][0]);
  EXPECT_EQ(pre[1], Json::parse(R"({"hooks":[{"command":")" + command("claude-code") +
                                R"(","type":"command"}],"matcher":"*"})"));
  EXPECT_EQ(doc["hooks"]["PermissionRequest"][1]["hooks"][0]["timeout"], 21600);
  EXPECT_FALSE(doc["hooks"]["Stop"][1].contains("matcher"));
  EXPECT_EQ(doc["hooks"]["Setup"], seeded["hooks"]["Setup"]);
  EXPECT_EQ(text, platform::json::pretty(doc));

  const FileStamp after_first = stamp(real);
  ASSERT_TRUE(install("claude-code"));
  EXPECT_EQ(stamp(real), after_first);

  ASSERT_TRUE(uninstall("claude-code"));
  Json removed = read_json(real);
  seeded["hooks"]["PreToolUse"].erase(1);
  EXPECT_EQ(removed, seeded);
}

TEST_F(Install, ReinstallLeavesEveryEntryInItsPlace) {
  // Codex ties a hook's trust to its place in the list ("hooks.json:pre_tool_use:1:0"): a
  // reinstall moves nothing, and a file whose entries are right already is not written.
  struct Shape {
    std::string id;
    std::function<Json(const std::string&)> entry;  // an entry running this command
  };
  const std::vector<Shape> shapes{
      {"codex",
       [](const std::string& c) {
         return Json{{"hooks", {{{"command", c}, {"timeout", 5}, {"type", "command"}}}}};
       }},
      {"pi", [](const std::string& c) { return Json{{"command", c}, {"type", "command"}}; }},
      {"copilot", [](const std::string& c) { return Json{{"bash", c + " --event preToolUse"}, {"type", "command"}}; }},
  };
  // "ours" is the current entry, "old" one of an earlier install (another port), the rest the user's.
  struct Case {
    std::string name;
    std::vector<std::string> before, after;
  };
  const std::vector<Case> cases{
      {"user's hook after ours", {"mine", "ours", "later"}, {"mine", "ours", "later"}},
      {"earlier entry replaced where it stands", {"mine", "old", "later"}, {"mine", "ours", "later"}},
      {"only the first of several stays", {"old", "mine", "ours", "old"}, {"ours", "mine"}},
  };
  for (const auto& shape : shapes) {
    const bool copilot = shape.id == "copilot";
    const std::string event = copilot ? "preToolUse" : "PreToolUse";
    auto entry = [&](const std::string& what) {
      if (what == "ours") return shape.entry(command(shape.id));
      if (what == "old") {
        std::string c = command(shape.id);
        c.replace(c.find("17894"), 5, "17000");
        return shape.entry(c);
      }
      return copilot ? Json{{"bash", "echo " + what}, {"type", "command"}}
                     : shape.entry("echo " + what);
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(shape.id + ": " + c.name);
      Json list = Json::array();
      for (const auto& w : c.before) list.push_back(entry(w));
      Json doc = {{"hooks", {{event, list}}}, {"version", 1}};
      ASSERT_TRUE(hook_manager::write_json_config(path_of(shape.id), doc));
      ASSERT_TRUE(install(shape.id));
      Json want = Json::array();
      for (const auto& w : c.after) want.push_back(entry(w));
      EXPECT_EQ(read_json(path_of(shape.id))["hooks"][event], want);

      const std::string bytes = testsupport::readFile(path_of(shape.id));
      const FileStamp s = stamp(path_of(shape.id));
      ASSERT_TRUE(install(shape.id));
      EXPECT_EQ(stamp(path_of(shape.id)), s);
      EXPECT_EQ(testsupport::readFile(path_of(shape.id)), bytes);
    }
  }
  // A new entry still goes at the end (at the front for Copilot CLI).
  home.write(".codex/hooks.json", R"({"hooks":{"Stop":[{"hooks":[{"command":"echo mine","type":"command"}]}]}})");
  ASSERT_TRUE(install("codex"));
  EXPECT_EQ(read_json(path_of("codex"))["hooks"]["Stop"][1]["hooks"][0]["command"], command("codex"));
}

// A user's hooks added by hand to the hub's matcher group stay, in their order: install
// and uninstall take out or replace only the hub's own hook, and a group left with none goes.
TEST_F(Install, MatcherGroupsLoseOnlyTheHubsHooks) {
  struct Case {
    std::string name;
    std::string groups;  // PreToolUse before; HUB stands for an earlier hub command
    std::vector<std::string> installed, uninstalled;  // each group: matcher and commands
  };
  const std::vector<Case> cases{
      {"a user's hook after the hub's",
       R"([{"matcher":"*","hooks":[{"command":"HUB","type":"command"},{"command":"mine","type":"command"}]}])",
       {"* ours mine"},
       {"* mine"}},
      {"a user's hook before it, beside another tool's group",
       R"([{"matcher":"Bash","hooks":[{"command":"lint"}]},
           {"matcher":"*","hooks":[{"command":"mine"},{"command":"HUB"},{"command":"after"}]}])",
       {"Bash lint", "* mine ours after"},
       {"Bash lint", "* mine after"}},
      {"the hub's hook in a group of another matcher: out of it, a group of its own at the end",
       R"([{"matcher":"Bash","hooks":[{"command":"HUB"},{"command":"lint"}]}])",
       {"Bash lint", "* ours"},
       {"Bash lint"}},
      {"a group of the hub's alone with another matcher is replaced where it stands",
       R"([{"matcher":"Bash","hooks":[{"command":"HUB"}]},{"matcher":"*","hooks":[{"command":"mine"}]}])",
       {"* ours", "* mine"},
       {"* mine"}},
  };
  std::string earlier = command("claude-code");
  earlier.replace(earlier.find("17894"), 5, "17000");
  auto layout = [&](const Json& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) {
      std::string line = g.value("matcher", "-");
      for (const auto& h : g["hooks"]) {
        const std::string c = h.value("command", "?");
        line += " " + (c == command("claude-code") ? "ours" : c == earlier ? "HUB" : c);
      }
      out.push_back(line);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string groups = c.groups;
    for (std::size_t at; (at = groups.find("HUB")) != std::string::npos;) groups.replace(at, 3, earlier);
    home.write(".claude/settings.json", R"({"hooks":{"PreToolUse":)" + groups + "}}");
    ASSERT_TRUE(install("claude-code"));
    EXPECT_EQ(layout(read_json(path_of("claude-code"))["hooks"]["PreToolUse"]), c.installed);
    const FileStamp s = stamp(path_of("claude-code"));
    ASSERT_TRUE(install("claude-code"));
    EXPECT_EQ(stamp(path_of("claude-code")), s);
    ASSERT_TRUE(uninstall("claude-code"));
    EXPECT_EQ(layout(read_json(path_of("claude-code"))["hooks"]["PreToolUse"]), c.uninstalled);
  }
}

TEST_F(Install, SharedFileKeepsEachProfilesEntries) {
  ASSERT_TRUE(install("qoder"));
  ASSERT_TRUE(install("qoder-cli"));
  Json doc = read_json(path_of("qoder"));
  ASSERT_EQ(doc["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(doc["hooks"]["Stop"][0]["hooks"][0]["command"], command("qoder"));
  EXPECT_EQ(doc["hooks"]["Stop"][1], Json::parse(R"({"command":")" + command("qoder-cli") + R"(","type":"command"})"));
  ASSERT_TRUE(install("qoder"));  // again: the flat entry stays
  EXPECT_EQ(read_json(path_of("qoder"))["hooks"]["Stop"].size(), 2u);

  ASSERT_TRUE(uninstall("qoder"));
  doc = read_json(path_of("qoder"));
  EXPECT_EQ(doc["hooks"]["Stop"].size(), 1u);
  EXPECT_EQ(doc["hooks"]["Stop"][0]["command"], command("qoder-cli"));
  EXPECT_FALSE(doc["hooks"].contains("SessionStart"));
  ASSERT_TRUE(uninstall("qoder-cli"));
  EXPECT_EQ(read_json(path_of("qoder")), Json::parse(R"({"hooks":{}})"));
}

TEST_F(Install, CodexAndGeminiFixtures) {
  home.write(".codex/hooks.json", testsupport::fixtureText("codex/permission-request/config/hooks.json"));
  ASSERT_TRUE(install("codex"));
  Json codex = read_json(path_of("codex"));
  for (const auto& [event, groups] : codex["hooks"].items()) {
    const Json& last = groups.back();
    if (last["hooks"][0]["command"] != command("codex")) continue;
    EXPECT_FALSE(last.contains("matcher")) << event;
    // Codex clamps a longer SessionEnd hook to 3 s and warns about it at every start.
    EXPECT_EQ(last["hooks"][0]["timeout"], event == "PermissionRequest" ? 21600 : event == "SessionEnd" ? 3 : 5)
        << event;
  }
  EXPECT_EQ(codex["hooks"]["Interrupt"].size(), 1u);
  EXPECT_EQ(codex["hooks"]["SessionEnd"].size(), 2u);

  home.write(".gemini/settings.json", testsupport::fixtureText("gemini-cli/shell-confirmation/config/settings.json"));
  ASSERT_TRUE(install("gemini"));
  Json gemini = read_json(path_of("gemini"));
  EXPECT_EQ(gemini["hooksConfig"], Json::parse(R"({"enabled":true})"));
  EXPECT_EQ(gemini["hooks"]["BeforeTool"][1]["hooks"][0]["timeout"], 21600000);
  EXPECT_EQ(gemini["hooks"]["BeforeTool"][1]["matcher"], "*");
  EXPECT_EQ(gemini["hooks"]["BeforeTool"][0]["hooks"][0]["name"], "capture-BeforeTool");
  EXPECT_EQ(gemini["security"]["auth"]["selectedType"], "gemini-api-key");
  EXPECT_FALSE(gemini["security"].contains("permissions"));

  // Install turns hooks on; uninstall puts back what the user had, also after a second install,
  // unless the user has changed the switch since.
  struct Case {
    std::string before, after;
    bool user_changes = false;
  };
  const std::vector<Case> cases{
      {R"({"security":"managed"})", R"({"hooks":{},"security":"managed"})"},
      {R"({"hooksConfig":{"enabled":false,"x":1}})", R"({"hooks":{},"hooksConfig":{"enabled":false,"x":1}})"},
      {R"({"hooksConfig":{}})", R"({"hooks":{},"hooksConfig":{}})"},
      {R"({"hooksConfig":{"enabled":true}})", R"({"hooks":{},"hooksConfig":{"enabled":true}})"},
      {R"({"hooksConfig":{"enabled":false}})", R"({"hooks":{},"hooksConfig":{"enabled":"mine"}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    home.write(".gemini/settings.json", c.before);
    ASSERT_TRUE(install("gemini"));
    EXPECT_EQ(read_json(path_of("gemini"))["hooksConfig"]["enabled"], true);
    ASSERT_TRUE(install("gemini"));
    if (c.user_changes) {
      Json doc = read_json(path_of("gemini"));
      doc["hooksConfig"]["enabled"] = "mine";
      home.write(".gemini/settings.json", doc.dump());
    }
    ASSERT_TRUE(uninstall("gemini"));
    EXPECT_EQ(read_json(path_of("gemini")), Json::parse(c.after));
    fs::remove(path_of("gemini"));
  }
}

TEST_F(Install, MalformedFilesFailUntouched) {
  struct Case {
    std::string id, rel, content, message_part;
  };
  const std::vector<Case> cases{
      {"claude-code", ".claude/settings.json", "{\n  // mine\n  \"model\": \"opus\"\n}", "line 2"},
      {"claude-code", ".claude/settings.json", "{\"model\": \"opus\",}", "parse error"},
      {"pi", ".pi/hooks.json", "[{\"hooks\": {}}]", "JSON object"},
      {"cursor", ".cursor/settings.json", "\"text\"", "JSON object"},
      {"droid", ".factory/settings.json", "{\"big\": 123456789012345678901234567890}", "64 bits"},
      {"stepfun", ".stepfun/settings.json", "{\"r\": 1e999}", "1e999"},
      {"kimi", ".kimi/config.toml", "model = \"k2\"\nname = \"caf\xe9\"\n", "line 2, column 12"},
      {"kimi", ".kimi/config.toml", std::string("model = \"k2\"\n# a") + '\0' + "\n",
       " holds a NUL byte at line 2, column 4 (byte 16); it was left unchanged"},
      {"deepseek", ".deepseek/config.toml", "doc = \"\"\"\nnever closed\n", "unclosed"},
      {"kimi", ".kimi/config.toml", "[features\nhooks = true\n", ": line 1 holds a table header that is not well formed"},
      {"kimi", ".kimi/config.toml", "\xEF\xBB\xBF[features\nhooks = true\n",
       ": line 1 holds a table header that is not well formed"},
      {"kimi", ".kimi/config.toml", "model = \"k2\n", ": line 1 holds a string that is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + ": " + c.content);
    auto path = home.write(c.rel, c.content);
    for (bool installing : {true, false}) {
      auto r = installing ? install(c.id) : uninstall(c.id);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(path.string()), std::string::npos) << r.error();
      EXPECT_NE(r.error().find(c.message_part), std::string::npos) << r.error();
      EXPECT_EQ(testsupport::readFile(path), c.content);
    }
    fs::remove(path);
  }
  // A path that cannot be read as a file.
  fs::create_directories(home.home() / ".qwen/settings.json");
  EXPECT_FALSE(install("qwen"));
  EXPECT_FALSE(uninstall("qwen"));
}

// Claude Code reads a settings file of nothing but ASCII white space, or of nothing at all, as
// an empty object and writes into it: the hub installs into it, and its removal finds nothing
// to take and leaves it as it is. Codex reads such a hooks.json as no JSON, and so does the
// hub; so does Claude Code a lone byte order mark.
TEST_F(Install, BlankSettingsAreAnEmptyObjectWhereClaudeCodeReadsThemSo) {
  struct Case {
    std::string id, rel, content;
    bool empty_object;
  };
  const std::vector<Case> cases{
      {"claude-code", ".claude/settings.json", "", true},
      {"claude-code", ".claude/settings.json", " \n\t\r\n\v\f ", true},
      {"claude-code", ".claude/settings.json", "\xEF\xBB\xBF", false},
      {"codex", ".codex/hooks.json", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + ": \"" + c.content + "\"");
    const fs::path path = home.write(c.rel, c.content);
    EXPECT_EQ(vireo_drover_uninstall_hooks(c.id.c_str()), c.empty_object ? 0 : -2);
    EXPECT_EQ(testsupport::readFile(path), c.content);
    ASSERT_EQ(vireo_drover_install_hooks(c.id.c_str()), c.empty_object ? 0 : -2);
    if (!c.empty_object) {
      EXPECT_EQ(testsupport::readFile(path), c.content);
      continue;
    }
    const Json doc = read_json(path);
    ASSERT_EQ(doc.size(), 1u) << doc;
    for (const auto& [event, groups] : doc["hooks"].items()) {
      ASSERT_EQ(groups.size(), 1u) << event;
      EXPECT_EQ(groups[0]["hooks"][0]["command"], command("claude-code")) << event;
    }
    EXPECT_FALSE(doc["hooks"].empty());
    ASSERT_EQ(vireo_drover_uninstall_hooks(c.id.c_str()), 0);
    EXPECT_EQ(read_json(path), Json::parse(R"({"hooks":{}})"));
    fs::remove(path);
  }
}

// A "hooks" value, or an event's value, of another shape than the agent reads is the user's:
// the install fails naming the file and the key, the file as it was; the uninstall keeps it.
TEST_F(Install, ForeignHooksValuesFailTheInstallAndSurviveTheUninstall) {
  int agents = 0;
  for (const auto& profile : all_profiles()) {
    if (profile.format != HookFormat::NestedJson && profile.format != HookFormat::FlatJson &&
        profile.format != HookFormat::CopilotJson)
      continue;
    ++agents;
    const std::string event = profile.events[1].name;
    const std::string at_event = "\"hooks\".\"" + event + "\"";
    struct Case {
      Json hooks;
      std::string key, held, wanted;
    };
    const std::vector<Case> cases{
        {"my-hooks.sh", "\"hooks\"", "a string", "an object"},
        {7, "\"hooks\"", "a number", "an object"},
        {true, "\"hooks\"", "true or false", "an object"},
        {Json::array({{{"command", "guard.sh"}}}), "\"hooks\"", "a list", "an object"},
        {{{event, "my-stop.sh"}}, at_event, "a string", "a list"},
        {{{event, {{"command", "guard.sh"}, {"matcher", "Bash"}}}}, at_event, "an object", "a list"},
        {{{event, 3}}, at_event, "a number", "a list"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(profile.id + ": " + c.hooks.dump());
      const std::string text = Json{{"hooks", c.hooks}, {"model", "mine"}}.dump(4);
      const fs::path file = home.write(profile.config_path, text);
      const FileStamp before = stamp(file);
      auto r = install(profile.id);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), file.string() + ": " + c.key + " holds " + c.held + " where " + c.wanted +
                               " belongs; it was left unchanged");
      EXPECT_EQ(testsupport::readFile(file), text);
      EXPECT_EQ(stamp(file), before);
      ASSERT_TRUE(uninstall(profile.id));
      EXPECT_EQ(read_json(file)["hooks"], c.hooks);
      fs::remove(file);
    }
  }
  EXPECT_EQ(agents, 15);

  // Values the user put in since the install: the uninstall takes the hub's entries and
  // leaves these; the install names the first such event of the agent's own order.
  ASSERT_TRUE(install("claude-code"));
  Json doc = read_json(path_of("claude-code"));
  const Json mine = Json::parse(R"({"PreToolUse": {"command": "guard.sh", "matcher": "Bash"}, "Stop": "my-stop.sh"})");
  doc["hooks"].update(mine);
  ASSERT_TRUE(hook_manager::write_json_config(path_of("claude-code"), doc));
  auto r = install("claude-code");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path_of("claude-code").string() +
                           R"(: "hooks"."PreToolUse" holds an object where a list belongs; it was left unchanged)");
  ASSERT_TRUE(uninstall("claude-code"));
  EXPECT_EQ(read_json(path_of("claude-code")), Json({{"hooks", mine}}));
}

// The selections file lies in ~/.drover/hooks: whoever may write that folder chooses the
// events an install writes. A folder an earlier run left open is narrowed by the next install.
TEST_F(Install, HooksFolderLeftOpenIsNarrowedBeforeTheSelectionsAreRead) {
  const fs::path data = home.home() / ".drover";
  for (const mode_t earlier : {0777, 0775, 0733}) {
    SCOPED_TRACE(earlier);
    home.write(".drover/hooks/event-selections.json", R"({"pi": ["Stop"]})");
    for (const fs::path& folder : {data, data / "hooks"}) ::chmod(folder.c_str(), earlier);
    ASSERT_TRUE(install("pi"));
    EXPECT_EQ(stamp(data / "hooks").mode, 0700u);
    EXPECT_EQ(stamp(data).mode, 0700u);
    // The user's own selection still holds.
    Json hooks = read_json(path_of("pi"))["hooks"];
    EXPECT_EQ(hooks.size(), 1u) << hooks;
    EXPECT_TRUE(hooks.contains("Stop"));
  }
  // Made afresh, whatever the umask.
  fs::remove_all(data);
  const mode_t saved = ::umask(0);
  auto r = install("pi");
  ::umask(saved);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(stamp(data / "hooks").mode, 0700u);
}

// Gemini CLI shows its own confirmation prompt (a shell command to approve, or its ask_user
// question) with a Notification hook: the installed command, run as the agent runs it with
// the captured payloads, brings the session to the waiting phase in a hosted hub.
TEST_F(Install, GeminiPromptReachesTheHubThroughTheInstalledNotificationHook) {
  TempDir run_dir;
  const fs::path socket_path = run_dir / "hub.sock";
  ScopedEnv hub_socket("DROVER_HOOK_SOCKET", socket_path.string());
  ScopedEnv hub_port("DROVER_HOOK_PORT", "1");
  app.write("bin/drover-bridge", testsupport::readFile(HARROW_BIN_DROVER_BRIDGE));
  vireo_drover::HubConfig config;
  config.default_socket_path = socket_path.string();
  config.default_port = 0;
  vireo_drover::Hub hub(config);
  hubtest::Recorder recorder;
  ASSERT_EQ(hub.start(std::nullopt, 0, recorder.callback()), vireo_drover::StartResult::started);

  home.write(".gemini/settings.json", testsupport::fixtureText("gemini-cli/shell-confirmation/config/settings.json"));
  ASSERT_TRUE(install("gemini"));
  const Json hooks = read_json(path_of("gemini"))["hooks"];
  auto installed = [&](const std::string& event) {
    for (const auto& group : hooks[event]) {
      const std::string command = group["hooks"][0]["command"];
      if (hook_manager::is_bridge_command(command)) {
        EXPECT_EQ(group["matcher"], "*") << event;
        return command;
      }
    }
    ADD_FAILURE() << "no hub hook for " << event << " in " << hooks.dump();
    return std::string("false");
  };
  const std::string before_agent = installed("BeforeAgent"), notification = installed("Notification");
  ASSERT_FALSE(HasFailure());
  // The capture script's Notification group stays first.
  EXPECT_EQ(hooks["Notification"][0]["hooks"][0]["name"], "capture-Notification");

  struct Case {
    std::string run, session, phase;
  };
  const std::vector<Case> cases{
      {"shell-confirmation", "fb1c8e7b-8039-4876-b863-d90f646f217a", "waiting_approval"},
      {"ask-user", "e1e8fa8b-5fcb-4206-ade8-2d36f78f3cae", "waiting_input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    auto hook = [&](const std::string& command, const std::string& file) {
      platform::process::Options o;
      o.input = testsupport::fixtureText("gemini-cli/" + c.run + "/hooks/" + file);
      o.timeout = std::chrono::seconds(20);
      auto r = platform::process::run({"/bin/sh", "-c", command}, o);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->exitCode, 0) << r->err;
      EXPECT_EQ(r->out, "");
    };
    hook(before_agent, "002-BeforeAgent.json");
    EXPECT_EQ(recorder.waitSession(c.session, [](const Json& s) { return hubtest::phaseIs(s, "processing"); })["agentType"],
              "gemini");
    hook(notification, "008-Notification.json");
    EXPECT_TRUE(recorder.waitSession(c.session, [&](const Json& s) { return hubtest::phaseIs(s, c.phase.c_str()); })
                    .is_object());
  }
}

TEST_F(Install, MissingBridgeStopsBeforeAnyFile) {
  fs::remove(app / "bin/drover-bridge");
  auto settings = home.write(".claude/settings.json", "not json at all");
  auto r = install("claude-code");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Bridge binary not found. Searched: ")) << r.error();
  EXPECT_EQ(testsupport::readFile(settings), "not json at all");
  EXPECT_FALSE(install("kimi"));
  EXPECT_FALSE(fs::exists(path_of("kimi")));
}

TEST_F(Install, FlatCopilotCursorAndKiro) {
  // Flat: removal drops the lists it emptied; a list the user kept empty stays (also one
  // of the hub's events, which holds the hub's entry while installed). The file follows the flat
  // "hooks" → event → [{"command"}] shape of the profile table (as in Factory's droid settings).
  const std::string pi_before = R"({"hooks":{"Notification":[],"Stop":[{"command":"say done"}],"Other":[]},"x":1})";
  home.write(".pi/hooks.json", pi_before);
  ASSERT_TRUE(install("pi"));
  Json pi = read_json(path_of("pi"));
  EXPECT_EQ(pi["hooks"]["Stop"][1], Json::parse(R"({"command":")" + command("pi") + R"(","type":"command"})"));
  EXPECT_EQ(pi["hooks"]["Notification"].size(), 1u);
  EXPECT_EQ(pi["hooks"]["Other"], Json::array());
  ASSERT_TRUE(install("pi"));
  ASSERT_TRUE(uninstall("pi"));
  EXPECT_EQ(read_json(path_of("pi")), Json::parse(pi_before));
  // Without such a list, the hub's own lists go again.
  home.write(".pi/hooks.json", R"({"x":1})");
  ASSERT_TRUE(install("pi"));
  ASSERT_TRUE(uninstall("pi"));
  EXPECT_EQ(read_json(path_of("pi")), Json::parse(R"({"hooks":{},"x":1})"));

  // Copilot CLI: the hub's own file in its hooks folder, hub entry first, "bash" and the event
  // (GitHub's Copilot CLI hooks reference: {"version": 1, "hooks": {event: [{"type", "bash", "timeoutSec"}]}}).
  ScopedEnv copilot("COPILOT_HOME", (home.home() / "cp").string());
  EXPECT_EQ(path_of("copilot"), home.home() / "cp/hooks/drover.json");
  ASSERT_TRUE(install("copilot"));
  Json cp = read_json(path_of("copilot"));
  EXPECT_EQ(cp["version"], 1);
  EXPECT_EQ(cp["hooks"].size(), 13u);
  EXPECT_EQ(cp["hooks"]["sessionStart"][0],
            Json::parse(R"({"bash":")" + command("copilot") + R"( --event sessionStart","type":"command"})"));
  ASSERT_TRUE(uninstall("copilot"));
  EXPECT_FALSE(fs::exists(path_of("copilot")));
  ASSERT_TRUE(install("copilot"));
  cp = read_json(path_of("copilot"));
  cp["hooks"]["sessionStart"].push_back(Json::parse(R"({"type":"command","bash":"echo mine"})"));
  hook_manager::write_json_config(path_of("copilot"), cp);
  ASSERT_TRUE(install("copilot"));
  EXPECT_EQ(read_json(path_of("copilot"))["hooks"]["sessionStart"][1]["bash"], "echo mine");
  ASSERT_TRUE(uninstall("copilot"));
  EXPECT_EQ(read_json(path_of("copilot")),
            Json::parse(R"({"hooks":{"sessionStart":[{"type":"command","bash":"echo mine"}]},"version":1})"));

  // Cursor: one key; removal rewrites the file even without it.
  home.write(".cursor/settings.json", "{\"b\": 1,\n \"a\": 2}\n");
  ASSERT_TRUE(install("cursor"));
  EXPECT_EQ(read_json(path_of("cursor"))["droverHooks"],
            Json::parse(R"({"command":")" + command("cursor") + R"(","enabled":true})"));
  ASSERT_TRUE(uninstall("cursor"));
  EXPECT_EQ(testsupport::readFile(path_of("cursor")), "{\n  \"a\": 2,\n  \"b\": 1\n}");

  // Kiro: the whole file, a custom agent definition as Kiro's agent-configuration reference
  // describes ("name", "description", "hooks"); removed only when it carries the hub's marker.
  ASSERT_TRUE(install("kiro"));
  Json kiro = read_json(path_of("kiro"));
  EXPECT_EQ(kiro["_drover"], "Drover managed integration: kiro");
  EXPECT_EQ(kiro["name"], "drover");
  EXPECT_EQ(kiro["hooks"]["stop"], Json::parse(R"({"command":")" + command("kiro") + R"(","timeout_ms":10000})"));
  ASSERT_TRUE(install("kiro"));  // its own file it replaces
  ASSERT_TRUE(uninstall("kiro"));
  EXPECT_FALSE(fs::exists(path_of("kiro")));
  // A user's own agent of that name (or a file that is not even JSON) is never replaced.
  for (const std::string mine : {R"({"name":"drover","description":"my own"})", "{ not json"}) {
    SCOPED_TRACE(mine);
    home.write(".kiro/agents/drover.json", mine);
    auto r = install("kiro");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(path_of("kiro").string()), std::string::npos) << r.error();
    EXPECT_EQ(testsupport::readFile(path_of("kiro")), mine);
    (void)uninstall("kiro");
    EXPECT_EQ(testsupport::readFile(path_of("kiro")), mine);
  }

  // Nothing there: uninstall creates nothing.
  for (const char* id : {"codex", "codebuddy", "antigravity", "deepseek"}) {
    ASSERT_TRUE(uninstall(id));
    EXPECT_FALSE(fs::exists(path_of(id))) << id;
  }
}

TEST_F(Install, TomlRoundsKeepForeignTablesByteForByte) {
  // Kimi CLI's config.toml with "[[hooks]]" tables of event, matcher, command and timeout.
  const std::string original =
      "# Kimi settings\n"
      "default_model = \"k2\"\n"
      "\n"
      "[[hooks]]\n"
      "event = \"PreToolUse\"  # audit\n"
      "matcher = 'Bash|Write'\n"
      "command = \"C:\\\\audit \\\"$TOOL\\\"\"\n"
      "note = \"kept\"\n"
      "\n"
      "[[hooks]]\n"
      "event = \"Stop\"\n"
      "command = \"\"\"\n"
      "notify-send [done]\n"
      "  [hooks]\"\"\"\n"
      "timeout = 9\n";
  auto path = home.write(".kimi/config.toml", original);
  auto before = home.write("copies/before.toml", original);
  fs::path installed_copy;
  for (int round = 0; round < 5; ++round) {
    { auto rr = install("kimi"); ASSERT_TRUE(rr) << rr.error(); }
    const std::string installed = testsupport::readFile(path);
    EXPECT_TRUE(installed.starts_with(original)) << installed;
    if (round == 0) installed_copy = home.write("copies/installed.toml", installed);
    const FileStamp s = stamp(path);
    { auto rr = install("kimi"); ASSERT_TRUE(rr) << rr.error(); }
    EXPECT_EQ(stamp(path), s);
    ASSERT_TRUE(uninstall("kimi"));
    EXPECT_EQ(testsupport::readFile(path), original);
  }
  auto parsed = testsupport::tomlAsJson({before, installed_copy, path});
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[2], parsed[0]);
  ASSERT_EQ(parsed[1]["hooks"].size(), 15u);
  EXPECT_EQ(parsed[1]["hooks"][0], parsed[0]["hooks"][0]);
  EXPECT_EQ(parsed[1]["hooks"][1], parsed[0]["hooks"][1]);
  EXPECT_EQ(parsed[0]["hooks"][0]["command"], "C:\\audit \"$TOOL\"");
  EXPECT_EQ(parsed[0]["hooks"][1]["command"], "notify-send [done]\n  [hooks]");
  EXPECT_EQ(parsed[1]["hooks"][3]["command"], command("kimi"));
  EXPECT_EQ(parsed[1]["hooks"][3]["matcher"], "");
  EXPECT_EQ(parsed[1]["default_model"], "k2");
}

TEST_F(Install, TomlConflictAndLegacyBlock) {
  std::string text;
  for (int i = 1; i <= 11; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  text += "[hooks]\nStop = []\n";
  auto path = home.write(".kimi/config.toml", text);
  auto r = install("kimi");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot install kimi hooks: existing `[hooks]` at " + path.string() +
                           ":12 conflicts with the [[hooks]] array-of-tables form required by Drover. Remove or "
                           "rename it manually, then try again.");
  EXPECT_EQ(testsupport::readFile(path), text);

  home.write(".deepseek/config.toml",
             "a = 1\n# [DROVER-START]\n[hooks]\nx = 1\n# [DROVER-END]\n\n# Drover managed integration: deepseek\n");
  ASSERT_TRUE(install("deepseek"));
  ASSERT_TRUE(uninstall("deepseek"));
  EXPECT_EQ(testsupport::readFile(path_of("deepseek")), "a = 1\n");
}

}  // namespace hook_install_test
