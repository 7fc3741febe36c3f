#include "core/installer/agent_hooks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/foundation/config.h"
#include "core/foundation/encoded_path_decoder.h"
#include "core/installer/agent_integrations.h"
#include "core/installer/bundle_locations.h"
#include "core/installer/cursor_mcp.h"
#include "core/installer/cursor_workspace_rules_sync.h"
#include "core/installer/default_models.h"
#include "core/installer/json_file_writer.h"
#include "platform/agent_homes.h"
#include "platform/agent_settings_lock.h"
#include "platform/regular_file.h"
#include "platform/json_full.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace flarepost::Installer {
namespace agent_hooks_test {

namespace fs = std::filesystem;
using platform::agent_settings::MissingFolder;
using platform::json::Json;
using testsupport::readFile;

// The lock names beside an agent's settings file: our own lock file, and the folder that
// Claude Code makes around each of its saves.
std::vector<fs::path> lockNamesBeside(const fs::path& file) {
  return {file.parent_path() / platform::agent_settings::lockFileName(file.filename().string()),
          fs::path(file.string() + ".lock")};
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

Json readJson(const fs::path& p) { return platform::json::parse(readFile(p)).value_or(Json()); }

std::vector<fs::path> backupsOf(const fs::path& file) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    if (e.path().filename().string().starts_with(file.filename().string() + ".bak.")) out.push_back(e.path());
  }
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The name Claude Code gives its projects entry for `folder`.
std::string projectsEntry(const fs::path& folder) {
  std::string encoded;
  for (const auto& part : folder.relative_path()) encoded += "-" + EncodedPathDecoder::encodeSegment(part.string());
  return encoded;
}

// A temporary home with harrow-cli installed in an application bundle.
class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override { useCLI(home_.home() / "Applications" / "Harrow.app" / "Contents" / "Helpers" / "harrow-cli"); }
  void TearDown() override { setBundleExecutablePath(std::nullopt); }

  void useCLI(const fs::path& cli) {
    home_.write(fs::relative(cli, home_.home()).string(), "#!/bin/sh\n");
    setBundleExecutablePath(cli.string());
    cli_ = cli.string();
  }

  std::string cli_;
  testsupport::TempHome home_;
};

TEST_F(HooksTest, CursorInstallCreatesTheFileWithTenEvents) {
  fs::path file = home_.home() / ".cursor" / "hooks.json";
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::notDetected());
  ASSERT_TRUE(installCursorHooks());

  Json j = readJson(file);
  EXPECT_EQ(j["version"], 1);
  ASSERT_EQ(j["hooks"].size(), 10u);
  for (auto event : cursorHookEvents()) {
    const Json& entries = j["hooks"][std::string(event)];
    ASSERT_EQ(entries.size(), 1u) << event;
    EXPECT_EQ(entries[0], (Json{{"command", cli_ + " bridge --source cursor --event " + std::string(event)}}));
  }
  std::string text = readFile(file);
  EXPECT_NE(text.find("\\/Applications\\/Harrow.app"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(backupsOf(file).empty());
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::installed());
}

TEST_F(HooksTest, CursorMergeKeepsForeignEntriesAndReplacesLegacyOnes) {
  fs::path file = home_.write(".cursor/hooks.json", R"({"version": 1, "extra": {"keep": [1, 2]}, "hooks": {
    "beforeShellExecution": [{"command": "./guard.sh"},
                             {"command": "/Users/me/.cursor/hooks/harrow-cli/agent-light.sh"},
                             {"note": "no command"}],
    "customEvent": [{"command": "harrow-cli bridge --source cursor --event customEvent"}, {"command": "x"}],
    "afterFileEdit": [{"command": "fmt"}, 7]
  }})");
  std::string before = readFile(file);
  home_.write(".cursor/hooks/harrow-cli/agent-light.sh", "#!/bin/sh\n");
  home_.write(".cursor/hooks/harrow-cli/confirm-shell.sh", "#!/bin/sh\n");
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::stale());

  ASSERT_TRUE(installCursorHooks());
  Json j = readJson(file);
  auto ours = [&](std::string_view e) {
    return Json{{"command", cli_ + " bridge --source cursor --event " + std::string(e)}};
  };
  EXPECT_EQ(j["extra"], (Json{{"keep", {1, 2}}}));
  EXPECT_EQ(j["hooks"]["beforeShellExecution"],
            (Json::array({Json{{"command", "./guard.sh"}}, Json{{"note", "no command"}}, ours("beforeShellExecution")})));
  // Not one of our events: left exactly as it was, our legacy entry too.
  EXPECT_EQ(j["hooks"]["customEvent"].size(), 2u);
  EXPECT_EQ(j["hooks"]["stop"], Json::array({ours("stop")}));
  // A list holding something that is no object keeps all of it; ours joins the end.
  EXPECT_EQ(j["hooks"]["afterFileEdit"], Json::array({Json{{"command", "fmt"}}, 7, ours("afterFileEdit")}));
  EXPECT_FALSE(fs::exists(home_.home() / ".cursor/hooks/harrow-cli/agent-light.sh"));
  EXPECT_FALSE(fs::exists(home_.home() / ".cursor/hooks/harrow-cli/confirm-shell.sh"));
  EXPECT_TRUE(fs::is_directory(home_.home() / ".cursor/hooks/harrow-cli"));
  // customEvent still holds an old-style command of ours whose path is not the current one.
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::stale());
  auto backups = backupsOf(file);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(readFile(backups[0]), before);

  uninstallCursorHooks();
  j = readJson(file);
  EXPECT_EQ(j["hooks"]["beforeShellExecution"],
            (Json::array({Json{{"command", "./guard.sh"}}, Json{{"note", "no command"}}})));
  EXPECT_EQ(j["hooks"]["customEvent"], Json::array({Json{{"command", "x"}}}));
  EXPECT_FALSE(j["hooks"].contains("stop"));
  EXPECT_FALSE(j["hooks"].contains("preToolUse"));
  EXPECT_EQ(j["hooks"]["afterFileEdit"], Json::array({Json{{"command", "fmt"}}, 7}));
  EXPECT_EQ(j["extra"], (Json{{"keep", {1, 2}}}));
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::notInstalled());
}

TEST_F(HooksTest, CursorUninstallWithoutHooksAddsAnEmptyObject) {
  fs::path file = home_.write(".cursor/hooks.json", R"({"version": 1})");
  uninstallCursorHooks();
  EXPECT_EQ(readFile(file), "{\n  \"hooks\": {},\n  \"version\": 1\n}");
  ASSERT_EQ(backupsOf(file).size(), 1u);
  EXPECT_EQ(readFile(backupsOf(file)[0]), R"({"version": 1})");
  uninstallCursorHooks();
  EXPECT_EQ(backupsOf(file).size(), 1u);
}

TEST_F(HooksTest, SecondInstallWritesNothing) {
  // Right entries in another layout ("/" unescaped, compact, as another tool writes them):
  // what the install wants already, so the file stays as it stands, without a backup.
  Json hooks = Json::object();
  for (auto e : cursorHookEvents())
    hooks[std::string(e)] = Json::array({Json{{"command", cli_ + " bridge --source cursor --event " + std::string(e)}}});
  const std::string compact = platform::json::compact(Json{{"hooks", hooks}, {"version", 1}});
  ASSERT_EQ(compact.find("\\/"), std::string::npos);
  fs::path file = home_.write(".cursor/hooks.json", compact);
  auto stamp = fs::last_write_time(file);

  ASSERT_TRUE(installCursorHooks());
  ASSERT_TRUE(installCursorHooks());
  ASSERT_TRUE(installClaudeHooks());
  ASSERT_TRUE(installClaudeHooks());
  EXPECT_EQ(readFile(file), compact);
  EXPECT_EQ(fs::last_write_time(file), stamp);
  EXPECT_TRUE(backupsOf(file).empty());
  EXPECT_TRUE(backupsOf(home_.home() / ".claude/settings.json").empty());
}

// Hand-edited files often hold a trailing comma or a comment. Such a file keeps the
// user's model and permissions: the merge fails naming the file and the parse position,
// and writes nothing, no backup either.
TEST_F(HooksTest, MalformedFileFailsTheMergeAndIsNeverReplaced) {
  struct Case {
    std::string rel;
    std::string content;
    std::expected<void, std::string> (*install)();
    std::string where;
  };
  const std::string settings = R"x({"model": "opus", "permissions": {"deny": ["Bash(rm:*)"]},})x";
  const std::vector<Case> cases{
      {".claude/settings.json", settings, installClaudeHooks, "line 1, column 59"},
      {".claude/settings.json", "{\n  // mine\n  \"model\": \"opus\"\n}", installClaudeHooks, "line 2, column 3"},
      {".cursor/hooks.json", "{\"version\": 1, \"hooks\": {},}", installCursorHooks, "line 1, column 28"},
      {".cursor/hooks.json", "[1, 2]", installCursorHooks, "does not hold a JSON object"},
      {".codex/hooks.json", "{\"hooks\": {\"Stop\": [],},}", installCodexHooks, "line 1, column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + ": " + c.content);
    fs::path file = home_.write(c.rel, c.content);
    auto r = c.install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(file.string() + " ")) << r.error();
    EXPECT_NE(r.error().find(c.where), std::string::npos) << r.error();
    EXPECT_EQ(readFile(file), c.content);
    EXPECT_TRUE(backupsOf(file).empty());
    uninstallClaudeHooks();
    uninstallCursorHooks();
    uninstallCodexHooks();
    EXPECT_EQ(readFile(file), c.content);
    fs::remove(file);
  }
  EXPECT_FALSE(fs::exists(home_.home() / ".codex/config.toml"));
}

// Hooks of a shape the agent does not read hold nothing of ours: install refuses them,
// uninstall leaves them, and neither replaces the user's value.
TEST_F(HooksTest, HooksOfAnotherShapeAreNeverReplaced) {
  struct Case {
    std::string rel, content;
    std::expected<void, std::string> (*install)();
    std::expected<void, std::string> (*uninstall)();
  };
  const std::vector<Case> cases{
      {".claude/settings.json", R"({"hooks":["mine"]})", installClaudeHooks, uninstallClaudeHooks},
      {".claude/settings.json", R"({"hooks":{"Stop":"mine"}})", installClaudeHooks, uninstallClaudeHooks},
      {".cursor/hooks.json", R"({"hooks":"mine","version":1})", installCursorHooks, uninstallCursorHooks},
      {".codex/hooks.json", R"({"hooks":5})", installCodexHooks, uninstallCodexHooks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + ": " + c.content);
    fs::path file = home_.write(c.rel, c.content);
    auto r = c.install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(file.string() + ": \"hooks\"")) << r.error();
    EXPECT_EQ(readFile(file), c.content);
    EXPECT_TRUE(backupsOf(file).empty());
    c.uninstall();
    EXPECT_EQ(readJson(file), Json::parse(c.content));
    for (const auto& backup : backupsOf(file)) fs::remove(backup);
    fs::remove(file);
  }
}

// A file its owner made read-only is left alone, whoever runs the install (root may write
// anything, so the mode decides); the step says which file and why.
TEST_F(HooksTest, ReadOnlyFilesAreLeftAlone) {
  struct Case {
    std::string rel;
    std::string content;
    std::expected<void, std::string> (*install)();
  };
  const std::vector<Case> cases{
      {".claude/settings.json", R"({"model":"opus"})", installClaudeHooks},
      {".cursor/hooks.json", R"({"version":1})", installCursorHooks},
      {".codex/hooks.json", R"({"hooks":{}})", installCodexHooks},
      {".codex/config.toml", "model = \"o3\"\n", installCodexHooks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    fs::path file = home_.write(c.rel, c.content);
    ::chmod(file.c_str(), 0444);
    auto r = c.install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), file.string() + " is read-only (mode 0444); it was left unchanged");
    EXPECT_EQ(readFile(file), c.content);
    EXPECT_EQ(modeOf(file), 0444u);
    EXPECT_TRUE(backupsOf(file).empty());
    fs::remove(file);
  }
  // Nothing was written for Codex: its config.toml is checked before its hooks.json.
  EXPECT_FALSE(fs::exists(home_.home() / ".codex/hooks.json"));
  // A read-only config.toml that already turns hooks on needs no write.
  fs::path toml = home_.write(".codex/config.toml", "[features]\nhooks = true\n");
  ::chmod(toml.c_str(), 0444);
  EXPECT_TRUE(installCodexHooks());
}

// Where the flag cannot be set in the form the file keeps its features (features or hooks
// of another kind), the step fails, says why, and writes neither file.
TEST_F(HooksTest, CodexFlagThatCannotBeSetFailsTheStep) {
  struct Case {
    std::string toml, problem;
  };
  const std::vector<Case> cases{
      {"model = \"o3\"\nfeatures = \"web_search_request\"\n", "line 2 sets features to a value that is not a table"},
      {"[features]\nhooks = \"on\"\n", "line 2 sets hooks to \"on\""},
      {"[[features]]\nx = 1\n", "line 1 makes features an array of tables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    fs::path toml = home_.write(".codex/config.toml", c.toml);
    auto r = installCodexHooks();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), toml.string() + ": " + c.problem + "; it was left unchanged");
    EXPECT_EQ(readFile(toml), c.toml);
    EXPECT_FALSE(fs::exists(home_.home() / ".codex/hooks.json"));
    EXPECT_TRUE(backupsOf(toml).empty());
  }
  // A change is backed up as the JSON files are.
  fs::path toml = home_.write(".codex/config.toml", "model = \"o3\"\n");
  ASSERT_TRUE(installCodexHooks());
  EXPECT_EQ(readFile(toml), "model = \"o3\"\n\n[features]\nhooks = true");
  auto backups = backupsOf(toml);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(readFile(backups[0]), "model = \"o3\"\n");
}

// A list the user keeps empty holds our entry while installed and is empty again after.
TEST_F(HooksTest, EmptyListsOfTheUserSurviveInstallAndUninstall) {
  struct Case {
    std::string rel, event, content;
    std::expected<void, std::string> (*install)();
    std::expected<void, std::string> (*uninstall)();
  };
  const std::vector<Case> cases{
      {".claude/settings.json", "Stop", R"({"hooks":{"Stop":[]},"model":"opus"})", installClaudeHooks,
       uninstallClaudeHooks},
      {".cursor/hooks.json", "stop", R"({"hooks":{"stop":[]},"version":1})", installCursorHooks, uninstallCursorHooks},
      {".codex/hooks.json", "Stop", R"({"hooks":{"Stop":[]}})", installCodexHooks, uninstallCodexHooks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    fs::path file = home_.write(c.rel, c.content);
    ASSERT_TRUE(c.install());
    EXPECT_EQ(readJson(file)["hooks"][c.event].size(), 1u);
    ASSERT_TRUE(c.install());
    c.uninstall();
    EXPECT_EQ(readJson(file), Json::parse(c.content));
    // Remembered once: a later install and uninstall without the empty list drop ours again.
    fs::remove(file);
    ASSERT_TRUE(c.install());
    c.uninstall();
    EXPECT_FALSE(readJson(file)["hooks"].contains(c.event));
    fs::remove(file);
  }
}

TEST_F(HooksTest, ClaudeMergeIntoARealSettingsFile) {
  std::string original = testsupport::fixtureText("claude-code/permission-request/config/settings.json");
  fs::path file = home_.write(".claude/settings.json", original);
  Json before = readJson(file);
  EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::notInstalled());

  ASSERT_TRUE(installClaudeHooks());
  Json j = readJson(file);
  EXPECT_EQ(j["env"], before["env"]);
  for (const auto& event : claudeHookEvents()) {
    std::string name(event.name);
    const Json& groups = j["hooks"][name];
    ASSERT_EQ(groups.size(), 2u) << name;
    EXPECT_EQ(groups[0], before["hooks"][name][0]) << name;
    EXPECT_EQ(groups[1], (Json{{"matcher", "*"},
                               {"hooks", Json::array({Json{{"type", "command"},
                                                           {"command", cli_ + " bridge --source claude"},
                                                           {"timeout", event.timeoutSeconds}}})}}))
        << name;
  }
  EXPECT_EQ(j["hooks"]["PermissionRequest"][1]["hooks"][0]["timeout"], 86400);
  EXPECT_EQ(j["hooks"]["Notification"][1]["hooks"][0]["timeout"], 86400);
  EXPECT_EQ(j["hooks"]["Stop"][1]["hooks"][0]["timeout"], 5);
  EXPECT_EQ(j["hooks"]["PostToolBatch"], before["hooks"]["PostToolBatch"]);
  EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::installed());
  ASSERT_EQ(backupsOf(file).size(), 1u);
  EXPECT_EQ(readFile(backupsOf(file)[0]), original);

  uninstallClaudeHooks();
  EXPECT_EQ(readJson(file), before);
  EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::notInstalled());
}

// Users add hooks by hand, also into our group: install and uninstall take out or replace
// only our own hooks, wherever in a group they stand; every other hook keeps its group and
// its order, and a group left with none goes.
TEST_F(HooksTest, ClaudeGroupsLoseOnlyOurHooks) {
  const std::string old = "/old/harrow-cli bridge --source claude";
  const std::string ours = cli_ + " bridge --source claude";
  struct Case {
    std::string name;
    std::string groups;  // the PreToolUse list before
    // Each group's matcher and commands after install and after uninstall.
    std::vector<std::string> installed, uninstalled;
  };
  const std::vector<Case> cases{
      {"a user's hook after ours in our group",
       R"([{"matcher":"*","hooks":[{"type":"command","command":"OLD","timeout":5},{"type":"command","command":"mine"}]}])",
       {"* OURS mine"},
       {"* mine"}},
      {"a user's hook before ours, beside foreign groups",
       R"([{"matcher":"Bash","hooks":[{"type":"command","command":"lint"}]},
           {"matcher":"*","hooks":[{"type":"command","command":"mine"},{"type":"command","command":"OLD"}]},
           {"matcher":"*","hooks":[]}])",
       {"Bash lint", "* mine OURS", "*"},
       {"Bash lint", "* mine", "*"}},
      {"ours in two groups: the first keeps it, the second loses it",
       R"([{"matcher":"*","hooks":[{"type":"command","command":"OLD"},{"type":"command","command":"second"}]},
           {"matcher":"*","hooks":[{"type":"command","command":"first"},{"type":"command","command":"OLD"}]}])",
       {"* OURS second", "* first"},
       {"* second", "* first"}},
      {"ours in a group of another matcher: out of it, into a group of ours at the end",
       R"([{"matcher":"Bash","hooks":[{"type":"command","command":"OLD"},{"type":"command","command":"lint"}]}])",
       {"Bash lint", "* OURS"},
       {"Bash lint"}},
      {"a group of ours alone with another matcher is replaced where it stands",
       R"([{"matcher":"Bash","hooks":[{"type":"command","command":"OLD"}]},{"matcher":"*","hooks":[{"type":"command","command":"mine"}]}])",
       {"* OURS", "* mine"},
       {"* mine"}},
      {"something that is no hook stays",
       R"([{"matcher":"*","hooks":[{"type":"command","command":"OLD"},7]}])",
       {"* OURS 7"},
       {"* 7"}},
  };
  // "matcher command command ..." per group, with our commands named.
  auto layout = [&](const Json& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) {
      std::string line = g.value("matcher", "-");
      for (const auto& h : g["hooks"]) {
        std::string c = h.is_object() ? h.value("command", "?") : h.dump();
        line += " " + (c == ours ? "OURS" : c == old ? "OLD" : c);
      }
      out.push_back(line);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string groups = c.groups;
    for (std::size_t at; (at = groups.find("OLD")) != std::string::npos;) groups.replace(at, 3, old);
    const fs::path file =
        home_.write(".claude/settings.json", R"({"model":"opus","hooks":{"PreToolUse":)" + groups + "}}");
    ASSERT_TRUE(installClaudeHooks());
    EXPECT_EQ(layout(readJson(file)["hooks"]["PreToolUse"]), c.installed);
    EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::installed());
    const std::string installed = readFile(file);
    ASSERT_TRUE(installClaudeHooks());
    EXPECT_EQ(readFile(file), installed);

    uninstallClaudeHooks();
    EXPECT_EQ(layout(readJson(file)["hooks"]["PreToolUse"]), c.uninstalled);
    EXPECT_EQ(readJson(file)["model"], "opus");
    EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::notInstalled());
    for (const auto& backup : backupsOf(file)) fs::remove(backup);

    // A project's settings file loses ours the same way.
    const fs::path project = home_.write("work/app/.claude/settings.json", R"({"hooks":{"PreToolUse":)" + groups + "}}");
    ASSERT_TRUE(stripOurClaudeHooks(project));
    EXPECT_EQ(layout(readJson(project)["hooks"]["PreToolUse"]), c.uninstalled);
  }
}

TEST_F(HooksTest, ClaudeProjectSettingsLoseOurGroups) {
  fs::path project = home_.home() / "work" / "my app";
  fs::path projectSettings = project / ".claude" / "settings.json";
  std::string projectText = R"J({"hooks": {"Stop": [
      {"matcher": "*", "hooks": [{"type": "command", "command": "harrow-cli bridge --source claude"}]},
      {"matcher": "*", "hooks": [{"type": "command", "command": "say done"}]}],
    "SessionEnd": [{"matcher": "*", "hooks": [{"type": "command", "command": "vireo bridge --source claude"}]}]},
    "permissions": {"allow": ["Bash(ls)"]}})J";
  home_.write(fs::relative(projectSettings, home_.home()).string(), projectText);
  std::string encoded;
  for (const auto& part : project.relative_path()) encoded += "-" + EncodedPathDecoder::encodeSegment(part.string());
  fs::create_directories(home_.home() / ".claude" / "projects" / encoded);
  fs::create_directories(home_.home() / ".claude" / "projects" / "-");
  // A project without our groups is not rewritten.
  fs::path other = home_.home() / "work" / "plain";
  std::string plain = R"({"hooks":{"Stop":[{"hooks":[{"command":"x"}]}]}})";
  home_.write("work/plain/.claude/settings.json", plain);
  std::string otherEncoded;
  for (const auto& part : other.relative_path()) otherEncoded += "-" + EncodedPathDecoder::encodeSegment(part.string());
  fs::create_directories(home_.home() / ".claude" / "projects" / otherEncoded);

  ASSERT_TRUE(installClaudeHooks());
  Json j = readJson(projectSettings);
  EXPECT_EQ(j["hooks"], (Json{{"Stop", Json::array({Json{{"matcher", "*"},
                                                        {"hooks", Json::array({Json{{"type", "command"},
                                                                                    {"command", "say done"}}})}}})}}));
  EXPECT_EQ(j["permissions"]["allow"][0], "Bash(ls)");
  EXPECT_EQ(backupsOf(projectSettings).size(), 1u);
  EXPECT_EQ(readFile(home_.home() / "work/plain/.claude/settings.json"), plain);
}

// A project's ".claude", ".cursor" or settings file that links out of the project leads no
// removal of ours there: the targets keep their bytes and get no lock file.
TEST_F(HooksTest, ProjectFilesBehindLinksAreLeftAlone) {
  const fs::path home = home_.home();
  const std::string hooks = R"({"hooks":{"Stop":[{"hooks":[{"command":"harrow-cli bridge --source claude","type":"command"}]}]}})";
  const std::string servers = R"({"mcpServers":{"vireo":{"command":"x"}}})";
  const fs::path claudeFolder = home_.write("outside/claude/settings.json", hooks);
  const fs::path claudeFile = home_.write("outside/file/settings.json", hooks);
  const fs::path cursorFolder = home_.write("outside/cursor/mcp.json", servers);
  const fs::path cursorFile = home_.write("outside/file/mcp.json", servers);
  fs::create_directories(home / "work/a");
  fs::create_directory_symlink(claudeFolder.parent_path(), home / "work/a/.claude");
  fs::create_directory_symlink(cursorFolder.parent_path(), home / "work/a/.cursor");
  fs::create_directories(home / "work/b/.claude");
  fs::create_directories(home / "work/b/.cursor");
  fs::create_symlink(claudeFile, home / "work/b/.claude/settings.json");
  fs::create_symlink(cursorFile, home / "work/b/.cursor/mcp.json");
  for (const char* name : {"a", "b"}) {
    std::string encoded;
    for (const auto& part : (home / "work" / name).relative_path())
      encoded += "-" + EncodedPathDecoder::encodeSegment(part.string());
    fs::create_directories(home / ".claude" / "projects" / encoded);
    ASSERT_TRUE(uninstallProjectVireoMcpJson(home / "work" / name));
  }
  stripClaudeProjectHooks();
  for (const auto& [file, text] : std::vector<std::pair<fs::path, std::string>>{
           {claudeFolder, hooks}, {claudeFile, hooks}, {cursorFolder, servers}, {cursorFile, servers}}) {
    EXPECT_EQ(readFile(file), text) << file;
    EXPECT_TRUE(backupsOf(file).empty()) << file;
    for (const auto& lock : lockNamesBeside(file)) EXPECT_FALSE(present(lock)) << lock;
  }
}

TEST_F(HooksTest, CodexMergeIntoRealFiles) {
  std::string hooksText = testsupport::fixtureText("codex/permission-request/config/hooks.json");
  std::string toml = testsupport::fixtureText("codex/permission-request/config/config.toml");
  fs::path hooksFile = home_.write(".codex/hooks.json", hooksText);
  fs::path tomlFile = home_.write(".codex/config.toml", toml);
  Json before = readJson(hooksFile);

  ASSERT_TRUE(installCodexHooks());
  Json j = readJson(hooksFile);
  for (const auto& event : codexHookEvents()) {
    std::string name(event.name);
    const Json& groups = j["hooks"][name];
    ASSERT_FALSE(groups.empty()) << name;
    EXPECT_EQ(groups.back()["hooks"][0]["command"], cli_ + " bridge --source codex") << name;
    EXPECT_EQ(groups.back()["hooks"][0]["timeout"], event.timeoutSeconds) << name;
    if (before["hooks"].contains(name)) {
      EXPECT_EQ(groups.size(), before["hooks"][name].size() + 1) << name;
      EXPECT_EQ(groups[0], before["hooks"][name][0]) << name;
    }
  }
  EXPECT_EQ(j["hooks"]["PreModelRequest"], before["hooks"]["PreModelRequest"]);
  EXPECT_EQ(readFile(tomlFile), toml);  // hooks were already on
  EXPECT_EQ(codexHooksStatus(), IntegrationStatus::installed());

  uninstallCodexHooks();
  EXPECT_EQ(readJson(hooksFile), before);
  EXPECT_EQ(readFile(tomlFile), toml);
  EXPECT_EQ(codexHooksStatus(), IntegrationStatus::notInstalled());
}

TEST_F(HooksTest, CodexInstallTurnsTheFeatureOnInItsHome) {
  testsupport::ScopedEnv codexHome("CODEX_HOME", "  ~/agents/codex\t");
  fs::path dir = home_.home() / "agents" / "codex";
  EXPECT_EQ(codexHooksStatus(), IntegrationStatus::notDetected());
  ASSERT_TRUE(installCodexHooks());
  EXPECT_EQ(readFile(dir / "config.toml"), "\n[features]\nhooks = true");
  EXPECT_EQ(readJson(dir / "hooks.json")["hooks"].size(), 7u);
  EXPECT_EQ(codexHooksStatus(), IntegrationStatus::installed());

  home_.write("agents/codex/config.toml", "[features]\nhooks = false # later\n");
  EXPECT_EQ(enableCodexHooksInConfigToml(), true);
  EXPECT_EQ(readFile(dir / "config.toml"), "[features]\nhooks = true # later\n");
  EXPECT_EQ(enableCodexHooksInConfigToml(), false);
  uninstallCodexHooks();
  EXPECT_EQ(readFile(dir / "config.toml"), "[features]\nhooks = true # later\n");
}

TEST_F(HooksTest, StatusComparesWithTheCurrentToolPath) {
  fs::create_directories(home_.home() / ".cursor");
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::notInstalled());
  home_.write(".cursor/hooks.json", R"({"hooks": {"stop": [{"command": "other-tool"}]}})");
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::notInstalled());
  home_.write(".cursor/hooks.json",
              R"({"hooks": {"stop": [{"command": "/Users/me/.cursor/hooks/harrow-cli/agent-light.sh"}]}})");
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::stale());
  home_.write(".cursor/hooks.json", R"({"hooks": {"stop": [{"command": "/moved/harrow-cli bridge --source cursor"}]}})");
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::stale());

  // Without any copy on disk the bare name stands for the tool.
  setBundleExecutablePath((home_.home() / "nowhere" / "harrow-cli").string());
  ASSERT_EQ(bundleCLIPath(), "harrow-cli");
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::installed());
}

TEST_F(HooksTest, ToolPathsWithShellSpecialCharacters) {
  struct Case {
    const char* folder;
    const char* quotedPrefix;  // how the path starts in the command
  };
  const Case cases[] = {
      {"Harrow Beta.app", "\""},  // only a space: double quotes, as before
      {"Harrow$(touch x).app", "'"},
      {"it's mine", "'"},
      {"a b;c", "'"},
  };
  for (const auto& c : cases) {
    fs::path cli = home_.home() / "Apps" / c.folder / "harrow-cli";
    useCLI(cli);
    std::string command = bridgeCommand("claude");
    EXPECT_TRUE(command.starts_with(c.quotedPrefix)) << command;
    EXPECT_TRUE(isOurCommand(command)) << command;
    ASSERT_TRUE(installClaudeHooks()) << c.folder;
    EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::installed()) << c.folder;
    // Re-installing finds its own groups instead of adding more.
    ASSERT_TRUE(installClaudeHooks());
    EXPECT_EQ(readJson(home_.home() / ".claude/settings.json")["hooks"]["Stop"].size(), 1u) << c.folder;
  }
  useCLI(home_.home() / "Apps" / "Harrow Beta.app" / "harrow-cli");
  EXPECT_EQ(bridgeCommand("cursor", "stop"),
            "\"" + (home_.home() / "Apps/Harrow Beta.app/harrow-cli").string() + "\" bridge --source cursor --event stop");
  useCLI(home_.home() / "Apps" / "it's" / "harrow-cli");
  EXPECT_EQ(bridgeCommand("codex"),
            "'" + home_.home().string() + "/Apps/it'\\''s/harrow-cli' bridge --source codex");
}

TEST(HookCommands, Ownership) {
  struct Case {
    const char* command;
    bool ours;
  };
  const Case cases[] = {
      {"", false},
      {"/usr/local/bin/harrow-cli bridge --source claude", true},
      {"vireo bridge --source cursor", true},
      {"bash /Users/me/.claude/hooks/harrow-cli/confirm-shell.sh", true},
      {"/Users/me/.cursor/hooks/harrow-cli/agent-light.sh stop", true},
      {"/Applications/Harrow.app/Contents/Helpers/harrow-cli", true},
      {"/Applications/Old.app/Contents/Helpers/vireo", true},
      {"/Applications/Vireo Link.app/Contents/Helpers/x --y", true},
      {"/Applications/Vireo.app/Contents/Helpers/run", true},
      {"/Applications/Harrow.app/Contents/Helpers/other arg", true},
      {"\"/Apps/Harrow Beta/harrow-cli\" bridge --source codex", true},
      {"Harrow-CLI bridge", false},
      {"harrow-cli status", false},
      {"/Applications/Harrow.app/Contents/Helpers/harrow-cli --help", true},
      {"/Applications/Other.app/Contents/Helpers/harrow-cli --help", false},
      {"python3 hook.py", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOurCommand(c.command), c.ours) << c.command;
}

TEST(CodexHome, FromTheEnvironment) {
  testsupport::TempHome home;
  struct Case {
    std::optional<std::string> value;
    fs::path expected;  // "DEFAULT" for the agent's folder in the home folder
  };
  const Case cases[] = {
      {std::nullopt, "DEFAULT"},
      {"", "DEFAULT"},
      {"  \t ", "DEFAULT"},
      {"~", home.home()},
      {"  ~/x/agent  ", home.home() / "x/agent"},
      {"\t/opt/agent\t", "/opt/agent"},
      {"~other", "~other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testsupport::ScopedEnv env("CODEX_HOME", c.value);
    const fs::path expected = c.expected == "DEFAULT" ? home.home() / ".codex" : c.expected;
    EXPECT_EQ(codexHomeDir(), expected);
    EXPECT_EQ(codexHooksPath(), expected / "hooks.json");
    EXPECT_EQ(codexConfigTomlPath(), expected / "config.toml");
  }
}

// Claude Code takes its variable as written: an empty one is no value, and any value but an
// absolute path is a folder below wherever it starts ("~/cc" too, and " /x"), which names
// no single folder for us.
TEST(ClaudeConfigDir, TakenAsClaudeCodeTakesIt) {
  testsupport::TempHome home;
  struct Case {
    std::optional<std::string> value;
    std::optional<fs::path> expected;  // none: refused
  };
  const Case cases[] = {
      {std::nullopt, home.home() / ".claude"},
      {"", home.home() / ".claude"},
      {"/opt/agent", "/opt/agent"},
      {"/opt/agent ", "/opt/agent "},  // a folder whose name ends in a space
      {"/opt/../agent/", "/opt/../agent/"},
      {"~", std::nullopt},
      {"~/cc", std::nullopt},
      {"  ~/x/agent  ", std::nullopt},
      {" /abs", std::nullopt},
      {"\t/opt/agent", std::nullopt},
      {"rel/cc", std::nullopt},
      {"./cc", std::nullopt},
      {"  \t ", std::nullopt},
      {"~other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testsupport::ScopedEnv env("CLAUDE_CONFIG_DIR", c.value);
    if (c.expected) {
      EXPECT_EQ(claudeConfigDir(), *c.expected);
      EXPECT_EQ(claudeSettingsPath(), *c.expected / "settings.json");
      EXPECT_EQ(claudeProjectsDir(), *c.expected / "projects");
      EXPECT_EQ(platform::agent_homes::claudeConfigDir("/elsewhere"),
                c.value && !c.value->empty() ? *c.expected : fs::path("/elsewhere/.claude"));
      continue;
    }
    const std::string why = "CLAUDE_CONFIG_DIR is " + Json(*c.value).dump() +
                            ", not an absolute path: Claude Code takes it from whatever folder it starts in, "
                            "so it names no single folder";
    EXPECT_EQ(claudeConfigDir(), std::unexpected(why));
    EXPECT_EQ(claudeSettingsPath(), std::unexpected(why));
    EXPECT_EQ(claudeProjectsDir(), std::unexpected(why));
    EXPECT_EQ(platform::agent_homes::claudeConfigDir("/elsewhere"), std::unexpected(why));
  }
}

TEST_F(HooksTest, RewrittenFilesKeepTheirModeAndLinks) {
  fs::path real = home_.write("dotfiles/claude-settings.json", R"({"apiKeyHelper": "secret"})");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(home_.home() / ".claude");
  fs::path link = home_.home() / ".claude" / "settings.json";
  fs::create_symlink("../dotfiles/claude-settings.json", link);

  ASSERT_TRUE(installClaudeHooks());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readJson(real)["apiKeyHelper"], "secret");
  EXPECT_EQ(readJson(real)["hooks"].size(), 13u);
  EXPECT_EQ(modeOf(real), 0600u);
  auto backups = backupsOf(link);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(modeOf(backups[0]), 0600u);

  fs::path toml = home_.write(".codex/config.toml", "x = 1\n");
  ::chmod(toml.c_str(), 0640);
  ASSERT_TRUE(installCodexHooks());
  EXPECT_EQ(modeOf(toml), 0640u);
}

// A settings file that exists but cannot be read may hold keys and permissions: the
// step fails and nothing is written, no backup either.
TEST_F(HooksTest, AnUnreadableFileFailsTheStepAndIsNeverReplaced) {
  auto unreadable = [&](const fs::path& file) {
    fs::create_directories(file.parent_path());
    if (::geteuid() == 0) {
      fs::create_symlink(file.filename(), file);  // a link to itself: no read gets through
    } else {
      home_.write(fs::relative(file, home_.home()).string(), R"({"apiKey":"secret"})");
      ::chmod(file.c_str(), 0);
    }
  };
  auto untouched = [&](const fs::path& file) {
    EXPECT_TRUE(fs::is_symlink(file) || modeOf(file) == 0) << file;
    EXPECT_TRUE(backupsOf(file).empty()) << file;
  };

  const fs::path claude = home_.home() / ".claude/settings.json";
  unreadable(claude);
  EXPECT_FALSE(installClaudeHooks());
  uninstallClaudeHooks();
  untouched(claude);

  const fs::path cursor = home_.home() / ".cursor/hooks.json";
  unreadable(cursor);
  EXPECT_FALSE(installCursorHooks());
  uninstallCursorHooks();
  untouched(cursor);

  // Codex: an unreadable config.toml stops the step before hooks.json is written.
  const fs::path toml = home_.home() / ".codex/config.toml";
  unreadable(toml);
  EXPECT_FALSE(installCodexHooks());
  EXPECT_FALSE(enableCodexHooksInConfigToml());
  EXPECT_FALSE(fs::exists(home_.home() / ".codex/hooks.json"));
  untouched(toml);
}

// Codex keys the user's trust by a group's position: an update leaves our group where it
// stands. A foreign empty list survives uninstall, and a file that held only our hooks is
// left without an empty "hooks".
TEST_F(HooksTest, CodexUpdateKeepsOurPlaceAndUninstallLeavesNoEmptyHooks) {
  const std::string old = "/old/place/harrow-cli bridge --source codex";
  Json oldGroup = {{"matcher", "*"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", old}, {"timeout", 5}}})}};
  Json foreign = {{"matcher", "*"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", "audit"}}})}};
  fs::path file = home_.write(".codex/hooks.json",
                              platform::json::compact(Json{{"hooks",
                                                            {{"Stop", Json::array({oldGroup, foreign})},
                                                             {"PreCompact", Json::array()}}}}));
  ASSERT_TRUE(installCodexHooks());
  Json j = readJson(file);
  ASSERT_EQ(j["hooks"]["Stop"].size(), 2u);
  EXPECT_EQ(j["hooks"]["Stop"][0]["hooks"][0]["command"], cli_ + " bridge --source codex");
  EXPECT_EQ(j["hooks"]["Stop"][1], foreign);
  EXPECT_EQ(j["hooks"]["SessionEnd"][0]["hooks"][0]["timeout"], 3);
  EXPECT_EQ(describe(codexHooksStatus()),
            "installed (Codex runs these hooks only after you review and trust them in Codex)");

  uninstallCodexHooks();
  j = readJson(file);
  EXPECT_EQ(j["hooks"]["Stop"], Json::array({foreign}));
  EXPECT_EQ(j["hooks"]["PreCompact"], Json::array());

  // Nothing of the user's: no empty "hooks" object is left behind.
  fs::path alone = home_.write(".codex/hooks.json", "{}");
  fs::remove(alone);
  ASSERT_TRUE(installCodexHooks());
  uninstallCodexHooks();
  EXPECT_EQ(readFile(alone), "{}");
}

// Install and uninstall within one second: each write keeps its own backup, and the
// user's original bytes are never overwritten by the installed text.
TEST_F(HooksTest, BackupsWithinOneSecondNeverOverwriteEachOther) {
  const std::string original = R"x({"model":"opus","permissions":{"allow":["Bash(ls)"]}})x";
  fs::path file = home_.write(".claude/settings.json", original);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(installClaudeHooks());
    uninstallClaudeHooks();
  }
  auto backups = backupsOf(file);
  ASSERT_EQ(backups.size(), 6u);
  int originals = 0;
  for (const auto& b : backups) originals += readFile(b) == original;
  EXPECT_GE(originals, 1);
  std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
    return fs::last_write_time(a) < fs::last_write_time(b);
  });
  EXPECT_EQ(readFile(backups.front()), original);

  EXPECT_EQ(freshBackupPath(file, 7), fs::path(file.string() + ".bak.7"));
  home_.write(".claude/settings.json.bak.7", "x");
  home_.write(".claude/settings.json.bak.7.1", "x");
  EXPECT_EQ(freshBackupPath(file, 7), fs::path(file.string() + ".bak.7.2"));
}

TEST_F(HooksTest, InstallFailsWhenTheFileCannotBeWritten) {
  // A file where the folder should be.
  home_.write(".cursor", "not a folder");
  auto result = installCursorHooks();
  EXPECT_FALSE(result);
}

// The hub merges into the same files: while another installer holds a file's lock past
// the wait, every edit of it fails naming the file and leaves its bytes, never passing
// for done.
TEST_F(HooksTest, HeldLockFailsEveryEditOfTheFileNamingIt) {
  struct ShortWait {
    ShortWait() { platform::agent_settings::setLockWaitForTesting(std::chrono::milliseconds(50)); }
    ~ShortWait() { platform::agent_settings::setLockWaitForTesting(std::nullopt); }
  } shortWait;
  home_.write(".codex/config.toml", "model = \"o3\"\n");
  ASSERT_TRUE(installClaudeHooks());
  ASSERT_TRUE(installCursorHooks());
  ASSERT_TRUE(installCodexHooks());
  ASSERT_TRUE(writeMcpServerScript());
  const fs::path claude = home_.home() / ".claude/settings.json", cursor = home_.home() / ".cursor/hooks.json",
                 codex = home_.home() / ".codex/hooks.json", toml = home_.home() / ".codex/config.toml",
                 mcp = home_.home() / ".cursor/mcp.json";
  const fs::path project = home_.home() / "work/app", projectMcp = project / ".cursor/mcp.json",
                 projectClaude = project / ".claude/settings.json";
  Config config = Config::load();
  config.cursorMcpEnabled = true;
  ASSERT_TRUE(config.save().has_value());
  struct Case {
    std::string name;
    fs::path file;
    std::optional<std::string> seed;  // the file's bytes before the step, when not the installed ones
    std::function<std::expected<void, std::string>()> step;
  };
  const std::vector<Case> cases{
      {"install claude", claude, std::nullopt, installClaudeHooks},
      {"uninstall claude", claude, std::nullopt, uninstallClaudeHooks},
      {"install cursor", cursor, std::nullopt, installCursorHooks},
      {"uninstall cursor", cursor, std::nullopt, uninstallCursorHooks},
      {"install codex", codex, std::nullopt, installCodexHooks},
      {"uninstall codex", codex, std::nullopt, uninstallCodexHooks},
      {"codex feature flag", toml, "model = \"o3\"\n",
       []() -> std::expected<void, std::string> {
         auto on = enableCodexHooksInConfigToml();
         if (!on) return std::unexpected(on.error());
         return {};
       }},
      {"register mcp", mcp, "{}", mergeCursorMcpJson},
      {"unregister mcp", mcp, std::nullopt, uninstallCursorMCP},
      // A project's files are locked through its opened folder, under the same lock.
      {"register project mcp", projectMcp, "{}", [&] { return ensureProjectVireoMcpJson(project); }},
      {"unregister project mcp", projectMcp, R"({"mcpServers":{"vireo":{}}})",
       [&] { return uninstallProjectVireoMcpJson(project); }},
      {"strip project claude", projectClaude,
       R"({"hooks":{"Stop":[{"hooks":[{"command":"harrow-cli bridge --source claude","type":"command"}]}]}})",
       [&] { return stripOurClaudeHooks(projectClaude); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mergeCursorMcpJson());
    if (c.seed) home_.write(fs::relative(c.file, home_.home()).string(), *c.seed);
    auto hold = platform::agent_settings::lock(c.file, MissingFolder::skip);
    ASSERT_TRUE(hold);
    const std::string before = readFile(c.file);
    auto done = c.step();
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.file.string() + ": another installer held its lock")) << done.error();
    EXPECT_EQ(readFile(c.file), before);
  }

  auto hold = platform::agent_settings::lock(claude, MissingFolder::skip);
  ASSERT_TRUE(hold);
  EXPECT_FALSE(setClaudeDefaultModel("sonnet"));
  const auto removed = uninstallAllAgentIntegrations();
  EXPECT_EQ(std::count(removed.begin(), removed.end(), "claude"), 0);
  EXPECT_EQ(std::count(removed.begin(), removed.end(), "cursor"), 1);
  EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::installed());
}

// Every edit of a Claude Code settings file also takes Claude Code's own lock, the folder
// it makes beside the file around each save: while that folder stands past the wait the
// edit fails naming the file and leaves its bytes; once it is gone the edit goes through,
// and an empty file of that name (the lock file of earlier versions) goes with it.
TEST_F(HooksTest, EditsOfClaudeCodesFilesWaitForItsLockFolder) {
  struct ShortWait {
    ShortWait() { platform::agent_settings::setLockWaitForTesting(std::chrono::milliseconds(50)); }
    ~ShortWait() { platform::agent_settings::setLockWaitForTesting(std::nullopt); }
  } shortWait;
  const fs::path user = home_.home() / ".claude/settings.json";
  const fs::path project = home_.home() / "work/app/.claude/settings.json";
  const std::string ourGroup =
      R"({"hooks":{"Stop":[{"hooks":[{"command":"harrow-cli bridge --source claude","type":"command"}]}]}})";
  struct Case {
    std::string name;
    fs::path file;
    std::string seed;
    std::function<bool()> step;
  };
  const std::vector<Case> cases{
      {"install", user, R"({"model":"opus"})", [] { return installClaudeHooks().has_value(); }},
      {"uninstall", user, ourGroup, [] { return uninstallClaudeHooks().has_value(); }},
      {"default model", user, R"({"model":"opus"})", [] { return setClaudeDefaultModel("sonnet"); }},
      {"project strip", project, ourGroup, [&] { return stripOurClaudeHooks(project).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = fs::relative(c.file, home_.home()).string();
    const fs::path folder(c.file.string() + ".lock");
    home_.write(rel, c.seed);
    fs::create_directory(folder);
    EXPECT_FALSE(c.step());
    EXPECT_EQ(readFile(c.file), c.seed);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    if (c.name == "install") {
      auto done = installClaudeHooks();
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().starts_with(c.file.string() + ": the lock folder " + folder.string() + " (made "))
          << done.error();
    }

    fs::remove(folder);
    home_.write(rel + ".lock", "");
    EXPECT_TRUE(c.step());
    EXPECT_NE(readFile(c.file), c.seed);
    EXPECT_FALSE(present(folder));
  }
}

// Claude Code records HOME as a project when it runs there. The automatic installation's
// clean-up of projects' settings then must not take our hooks out of the user's own file.
TEST_F(HooksTest, TheAutomaticInstallLeavesOurHooksWhereClaudeCodeRanInHome) {
  const std::string own = R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"say done"}]}]}})";
  const fs::path settings = home_.write(".claude/settings.json", own);
  fs::create_directories(home_.home() / ".claude/projects" / projectsEntry(home_.home()));
  ASSERT_TRUE(installClaudeHooks());
  ASSERT_EQ(claudeHooksStatus(), IntegrationStatus::installed());
  const std::string installed = readFile(settings);

  EXPECT_EQ(autoInstallDetectedHooks(false, true), std::vector<std::string>{});
  EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::installed());
  EXPECT_EQ(readFile(settings), installed);
  EXPECT_EQ(readJson(settings)["hooks"]["Stop"][0]["hooks"][0]["command"], "say done");
}

// What a repository hands us may be a link to a file that never ends (/proc/self/pagemap is
// regular, of size 0, and runs to hundreds of GiB) or a sparse file of any size. Each step
// reads a project's file only up to its kind's budget, says so naming the file, and leaves the
// project as it was. Each runs in a child whose address space has room for the budget only.
TEST_F(HooksTest, ProjectFilesAreNeverReadPastTheirBudget) {
  const fs::path pagemap = "/proc/self/pagemap";
  if (!fs::exists(pagemap)) GTEST_SKIP() << "no " << pagemap;
  const fs::path home = home_.home();
  fs::create_directories(home / ".cursor");
  Config config = Config::load();
  config.cursorMcpEnabled = true;
  ASSERT_TRUE(config.save().has_value());
  auto sparse = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file).close();
    fs::resize_file(file, std::size_t{256} << 20);
  };
  // A tracked project whose ".gitignore" and rules file now lead to the endless file ...
  const fs::path linked = home / "work/linked";
  fs::create_directories(linked);
  ASSERT_TRUE(CursorWorkspaceRulesSync::writeProjectRules(linked.string(), "Be brief."));
  for (const fs::path& file : {linked / ".gitignore", linked / ".cursor/rules/sable.mdc"}) {
    fs::remove(file);
    fs::create_symlink(pagemap, file);
  }
  // ... and one whose files are huge.
  const fs::path huge = home / "work/huge";
  for (const char* rel : {".gitignore", ".cursor/mcp.json", ".claude/settings.json"}) sparse(huge / rel);

  const std::string over = " is larger than 4 MiB, more than such a file holds; ";
  auto failure = [](const std::expected<void, std::string>& r) { return r ? std::string("no failure") : r.error(); };
  struct Case {
    const char* name;
    std::function<std::string()> step;  // what the step gave
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rules status", [] { return CursorWorkspaceRulesSync::status("Be brief.") == GlobalRuleSyncState::drifted ? "drifted" : "other"; },
       "drifted"},
      {"gitignore block", [&] { return CursorWorkspaceRulesSync::gitignoreBlockPresent(linked.string()) ? "present" : "absent"; },
       "absent"},
      {"rules sync", [&] { return failure(CursorWorkspaceRulesSync::writeProjectRules(huge.string(), "Be brief.")); },
       (huge / ".gitignore").string() + over + "the project was left unchanged"},
      {"legacy clean-up", [&] { LegacyCursorWorkspaceRulesCleanup::cleanupProject(huge.string()); return std::string(); }, ""},
      {"MCP registration", [&] { return failure(ensureProjectVireoMcpJson(huge)); },
       (huge / ".cursor/mcp.json").string() + over + "it was left unchanged"},
      {"MCP removal", [&] { return failure(uninstallProjectVireoMcpJson(huge)); },
       (huge / ".cursor/mcp.json").string() + over + "it was left unchanged"},
      {"Claude Code strip", [&] { return failure(stripOurClaudeHooks(huge / ".claude/settings.json")); },
       (huge / ".claude/settings.json").string() + over + "it was left unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          testsupport::limitAddressSpace(std::size_t{64} << 20);
          const long before = testsupport::peakResidentKiB();
          const std::string got = c.step();
          const long grew = testsupport::peakResidentKiB() - before;
          std::fprintf(stderr, "gave \"%s\", peak memory grew by %ld KiB\n", got.c_str(), grew);
          std::_Exit(got == c.expected && grew < 48 * 1024 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  for (const fs::path& file : {linked / ".gitignore", linked / ".cursor/rules/sable.mdc"}) EXPECT_TRUE(fs::is_symlink(file));
  for (const char* folder : {"", ".cursor", ".claude"}) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(huge / folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::map<std::string, std::vector<std::string>> expected = {
        {"", {".claude", ".cursor", ".gitignore"}}, {".cursor", {"mcp.json"}}, {".claude", {"settings.json"}}};
    EXPECT_EQ(names, expected.at(folder)) << folder;
  }
  for (const char* rel : {".gitignore", ".cursor/mcp.json", ".claude/settings.json"})
    EXPECT_EQ(fs::file_size(huge / rel), std::size_t{256} << 20) << rel;
}

// A second process (or a repository's script) may swap a project's ".cursor" or ".claude"
// for a link to a folder outside between our check of the folder and its use. Every step after
// the check goes through the folder as it was opened: the outside folder gets no write, no
// backup and no lock file, however the swaps fall.
TEST_F(HooksTest, ProjectFoldersSwappedForLinksMeanwhileLeadNowhere) {
  const fs::path home = home_.home();
  fs::create_directories(home / ".cursor");
  Config config = Config::load();
  config.cursorMcpEnabled = true;
  ASSERT_TRUE(config.save().has_value());
  const fs::path project = home / "work/app";
  const fs::path outside = home / "outside";
  const std::string servers = R"({"mcpServers":{"other":{"command":"x"},"vireo":{"command":"old"}}})";
  const std::string hooks =
      R"({"hooks":{"Stop":[{"hooks":[{"command":"harrow-cli bridge --source claude","type":"command"}]}]}})";
  home_.write("outside/mcp.json", servers);
  home_.write("outside/settings.json", hooks);
  fs::create_directories(project / ".cursor");
  fs::create_directories(project / ".claude");
  fs::create_directory_symlink(outside, project / ".cursor-swap");
  fs::create_directory_symlink(outside, project / ".claude-swap");
  fs::create_directories(home / ".claude/projects" / projectsEntry(project));
  auto listing = [&] {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& e : fs::directory_iterator(outside))
      out[e.path().filename().string()] = {readFile(e.path()), fs::last_write_time(e.path())};
    return out;
  };
  const auto before = listing();

  // Each exchange swaps the two names in one step: the project's name always stands.
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const int dir = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (!done.load()) {
      for (const char* name : {".cursor", ".claude"}) {
        const std::string swap = std::string(name) + "-swap";
        ::renameat2(dir, name, dir, swap.c_str(), RENAME_EXCHANGE);
      }
    }
    ::close(dir);
  });
  for (int i = 0; i < 300; ++i) {
    (void)ensureProjectVireoMcpJson(project);
    (void)uninstallProjectVireoMcpJson(project);
    stripClaudeProjectHooks();
  }
  done = true;
  swapper.join();
  EXPECT_EQ(listing(), before);
}

// Claude Code reads a settings file of nothing but ASCII white space, or of nothing at all, as
// an empty object and writes into it. The install merges into the user's such file, keeping
// its bytes in the backup as any file's; the uninstall, and the clean-up of a project's such
// file, find nothing of ours and leave it as it is, with no backup and no lock file. A lone
// byte order mark is malformed to Claude Code, and a blank hooks.json to Codex.
TEST_F(HooksTest, BlankClaudeSettingsAreAnEmptyObject) {
  const fs::path user = home_.home() / ".claude/settings.json";
  const fs::path project = home_.home() / "work/app/.claude/settings.json";
  fs::create_directories(home_.home() / ".claude/projects" / projectsEntry(project.parent_path().parent_path()));
  for (const std::string blank : {"", "\n", " \t\r\n\v\f"}) {
    SCOPED_TRACE("\"" + blank + "\"");
    home_.write("work/app/.claude/settings.json", blank);
    home_.write(".claude/settings.json", blank);
    ASSERT_TRUE(uninstallClaudeHooks());
    EXPECT_EQ(readFile(user), blank);
    EXPECT_TRUE(backupsOf(user).empty());

    ASSERT_TRUE(installClaudeHooks());
    const Json hooks = readJson(user)["hooks"];
    std::size_t ours = 0;
    for (const auto& [event, groups] : hooks.items())
      ours += groups.size() == 1 && isOurCommand(groups[0]["hooks"][0].value("command", ""));
    EXPECT_EQ(ours, claudeHookEvents().size());
    const auto backups = backupsOf(user);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(readFile(backups[0]), blank);
    fs::remove(backups[0]);

    ASSERT_TRUE(stripOurClaudeHooks(project));
    EXPECT_EQ(readFile(project), blank);
    EXPECT_TRUE(backupsOf(project).empty());
    for (const auto& lock : lockNamesBeside(project)) EXPECT_FALSE(present(lock)) << lock;
  }
  for (const auto& [rel, content, install] :
       std::vector<std::tuple<std::string, std::string, std::expected<void, std::string> (*)()>>{
           {".claude/settings.json", "\xEF\xBB\xBF", installClaudeHooks}, {".codex/hooks.json", "", installCodexHooks}}) {
    const fs::path file = home_.write(rel, content);
    auto r = install();
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(r.error().starts_with(file.string() + " is not valid JSON")) << r.error();
    EXPECT_EQ(readFile(file), content);
  }
}

// A project's settings file with nothing of ours to change gets no lock file beside it.
TEST_F(HooksTest, ProjectFilesWithNothingToChangeGetNoLockFile) {
  const fs::path project = home_.home() / "work/app";
  const fs::path claude = home_.write("work/app/.claude/settings.json", R"({"hooks":{"Stop":[]}})");
  const fs::path mcp = home_.write("work/app/.cursor/mcp.json", R"({"mcpServers":{"other":{}}})");
  ASSERT_TRUE(stripOurClaudeHooks(claude));
  ASSERT_TRUE(uninstallProjectVireoMcpJson(project));
  for (const auto& lock : lockNamesBeside(claude)) EXPECT_FALSE(present(lock)) << lock;
  for (const auto& lock : lockNamesBeside(mcp)) EXPECT_FALSE(present(lock)) << lock;

  home_.write("work/app/.claude/settings.json",
              R"({"hooks":{"Stop":[{"hooks":[{"command":"harrow-cli bridge --source claude","type":"command"}]}]}})");
  ASSERT_TRUE(stripOurClaudeHooks(claude));
  EXPECT_EQ(readJson(claude), Json::parse(R"({"hooks":{}})"));
}

}  // namespace agent_hooks_test
}  // namespace flarepost::Installer
