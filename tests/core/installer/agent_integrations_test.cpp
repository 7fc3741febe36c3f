/*
 * Tests the agent-integration installer against a temporary home. autoInstallDetectedHooks runs
 * the Cursor hooks, Cursor MCP, Claude and Codex steps for agents whose folders exist, and returns
 * the ids of the steps that changed something. uninstallAllAgentIntegrations removes them and
 * reports what it found. The fixture points the bundle executable at a fake harrow-cli and turns
 * cursorMcpEnabled on, so each test starts with all three agents present. A separate test drives
 * AgentInstallDetector through a search path, two application folders and CODEX_HOME.
 */
#include "core/installer/agent_integrations.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "core/foundation/config.h"
#include "core/foundation/encoded_path_decoder.h"
#include "core/foundation/paths.h"
#include "core/installer/agent_hooks.h"
#include "core/installer/agent_install_detector.h"
#include "core/installer/agent_paths.h"
#include "core/installer/bundle_locations.h"
#include "core/installer/cursor_mcp.h"
#include "core/installer/cursor_user_rule.h"
#include "core/installer/managed_rules_block.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace flarepost::Installer {
namespace agent_integrations_test {

namespace fs = std::filesystem;
using testsupport::readFile;
using Ids = std::vector<std::string>;

// A temporary home holding the three agents' folders, harrow-cli in an application bundle.
class Integrations : public ::testing::Test {
 protected:
  // Installs record the CLI path under ~/Applications/Harrow.app. The main-thread check reports
  // false by default; the user-rule test switches it to true only around the removal it exercises.
  void SetUp() override {
    const fs::path cli = home_.home() / "Applications" / "Harrow.app" / "Contents" / "Helpers" / "harrow-cli";
    // write takes a path relative to the temporary home, hence fs::relative.
    home_.write(fs::relative(cli, home_.home()).string(), "#!/bin/sh\n");
    setBundleExecutablePath(cli.string());
    for (const char* folder : {".cursor", ".claude", ".codex"}) fs::create_directories(home_.home() / folder);
    setMainThreadCheck([] { return false; });
    // Enabling MCP makes the first auto-install include "cursor-mcp". ASSERT stops the test if the
    // config cannot be written.
    ASSERT_TRUE(Config::update([](Config& c) { c.cursorMcpEnabled = true; }));
  }
  // Both settings are process-wide, so they are reset here to keep later tests from inheriting
  // them.
  void TearDown() override {
    setBundleExecutablePath(std::nullopt);
    setMainThreadCheck({});
  }

  // Every file the steps write, with its modification time.
  std::map<fs::path, fs::file_time_type> written() const {
    // The error_code overload returns file_time_type::min() for a missing file instead of
    // throwing. Comparing two maps therefore catches both rewrites and newly created files.
    std::map<fs::path, fs::file_time_type> out;
    for (const fs::path& p : {hooksJson(), claudeSettingsPath().value(), codexHooksPath(), codexConfigTomlPath(),
                              cursorMcpJson(), flarepostMcpScript()}) {
      std::error_code ec;
      out[p] = fs::last_write_time(p, ec);
    }
    return out;
  }

  testsupport::TempHome home_;
  // Holds SABLE_CURSOR_USER_DATA_DIR at no value for as long as the fixture lives.
  testsupport::ScopedEnv cursorDir_{"SABLE_CURSOR_USER_DATA_DIR", std::nullopt};
};

TEST_F(Integrations, InstallsWhatIsMissingOnceInOrder) {
  // With both flags false every step runs, and ids come back in a fixed order: Cursor hooks, MCP,
  // Claude, Codex.
  EXPECT_EQ(autoInstallDetectedHooks(false, false), (Ids{"cursor", "cursor-mcp", "claude", "codex"}));
  EXPECT_EQ(cursorHooksStatus().kind, IntegrationStatus::Kind::installed);
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::installed());
  EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::installed());
  EXPECT_EQ(codexHooksStatus().kind, IntegrationStatus::Kind::installed);
  // The Codex step also enables hooks in config.toml, not only in hooks.json.
  EXPECT_NE(readFile(codexConfigTomlPath()).find("hooks = true"), std::string::npos);

  const auto before = written();
  // Everything is already current, so a second run reports nothing and leaves every modification
  // time unchanged.
  EXPECT_EQ(autoInstallDetectedHooks(false, false), Ids{});
  EXPECT_EQ(written(), before);
}

TEST_F(Integrations, AgentsWithoutTheirFoldersAreLeftAlone) {
  fs::remove_all(home_.home() / ".claude");
  fs::remove_all(home_.home() / ".codex");
  // Setting the second flag drops the MCP step, leaving only "cursor". Agents with no folder get
  // none created.
  EXPECT_EQ(autoInstallDetectedHooks(false, true), Ids{"cursor"});
  EXPECT_FALSE(fs::exists(home_.home() / ".claude"));
  EXPECT_FALSE(fs::exists(codexHomeDir()));
}

TEST_F(Integrations, SkipIfDisabledOnlyCleansUp) {
  // Old hook scripts placed in both agents' harrow-cli hook folders.
  for (const char* folder : {".cursor/hooks/harrow-cli", ".claude/hooks/harrow-cli"})
    for (const char* script : {"agent-light.sh", "confirm-shell.sh"}) home_.write(std::string(folder) + "/" + script, "#!/bin/sh\n");
  const fs::path project = home_.home() / "work" / "app";
  home_.write("work/app/.claude/settings.json",
              R"({"hooks":{"Stop":[{"matcher":"*","hooks":[{"type":"command","command":"harrow-cli bridge --source claude"}]}]}})");
  std::string encoded;
  // The folder under ~/.claude/projects, named from the encoded segments of work/app, is how the
  // cleanup reaches that project's settings.json and its harrow-cli hook.
  for (const auto& part : project.relative_path()) encoded += "-" + EncodedPathDecoder::encodeSegment(part.string());
  fs::create_directories(home_.home() / ".claude" / "projects" / encoded);

  // With the first flag set, nothing is installed or reported. The cleanup still empties the
  // script folders without deleting them, strips the project hook and creates none of the global
  // files.
  EXPECT_EQ(autoInstallDetectedHooks(true, false), Ids{});
  for (const char* folder : {".cursor/hooks/harrow-cli", ".claude/hooks/harrow-cli"}) {
    EXPECT_TRUE(fs::is_directory(home_.home() / folder));
    EXPECT_TRUE(fs::is_empty(home_.home() / folder));
  }
  EXPECT_EQ(readFile(project / ".claude/settings.json").find("harrow-cli"), std::string::npos);
  EXPECT_FALSE(fs::exists(hooksJson()));
  EXPECT_FALSE(fs::exists(claudeSettingsPath().value()));
  EXPECT_FALSE(fs::exists(cursorMcpJson()));
}

TEST_F(Integrations, McpStepFollowsTheSettings) {
  // Bypassed: no MCP step at all.
  EXPECT_EQ(autoInstallDetectedHooks(false, true), (Ids{"cursor", "claude", "codex"}));
  EXPECT_FALSE(fs::exists(cursorMcpJson()));

  // Settings that cannot be read: neither registered nor removed.
  fs::remove(Paths::configFile());
  // A directory at the config path makes the settings unreadable. The MCP step then neither
  // registers nor removes anything: the manual install below survives the next run.
  fs::create_directories(Paths::configFile());
  EXPECT_EQ(autoInstallDetectedHooks(false, false), Ids{});
  EXPECT_FALSE(fs::exists(cursorMcpJson()));
  ASSERT_TRUE(installCursorMCP());
  EXPECT_EQ(autoInstallDetectedHooks(false, false), Ids{});
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::installed());

  // Switched off: the registration and the script go, once.
  fs::remove(Paths::configFile());
  // Config::update writes a fresh file with MCP off. The next run reports "cursor-mcp-removed" and
  // deletes the script, and the run after that has nothing left to do.
  ASSERT_TRUE(Config::update([](Config& c) { c.cursorMcpEnabled = false; }));
  EXPECT_EQ(autoInstallDetectedHooks(false, false), Ids{"cursor-mcp-removed"});
  EXPECT_FALSE(fs::exists(flarepostMcpScript()));
  EXPECT_EQ(autoInstallDetectedHooks(false, false), Ids{});
}

// Moving the bundle leaves installed hooks pointing at the old CLI, so the status becomes stale
// and auto-install redoes "cursor" first.
TEST_F(Integrations, StaleCursorHooksAreReplaced) {
  ASSERT_TRUE(installCursorHooks());
  const fs::path moved = home_.home() / "Other" / "Harrow.app" / "Contents" / "Helpers" / "harrow-cli";
  home_.write(fs::relative(moved, home_.home()).string(), "#!/bin/sh\n");
  setBundleExecutablePath(moved.string());
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::stale());
  const Ids result = autoInstallDetectedHooks(false, true);
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.front(), "cursor");
  EXPECT_EQ(cursorHooksStatus(), IntegrationStatus::installed());
}

TEST_F(Integrations, UnwritableCodexHooksLeaveConfigTomlAlone) {
  home_.write(".codex/config.toml", "model = \"o3\"\n");
  // A non-empty folder where hooks.json belongs makes that write fail. Codex is then left out of
  // the result, and config.toml keeps both its text and its time.
  fs::create_directories(codexHooksPath() / "x");  // a folder where hooks.json belongs
  const auto mtime = fs::last_write_time(codexConfigTomlPath());
  EXPECT_EQ(autoInstallDetectedHooks(false, true), (Ids{"cursor", "claude"}));
  EXPECT_EQ(readFile(codexConfigTomlPath()), "model = \"o3\"\n");
  EXPECT_EQ(fs::last_write_time(codexConfigTomlPath()), mtime);
}

// Removal reports only the steps that were installed, here "claude". It strips the managed rules
// block from both rule files regardless: "Mine\n\n" plus the block becomes "Mine\n", and a file
// holding only the block is deleted.
TEST_F(Integrations, RemovalReportsWhatWasThereAndAlwaysRemovesTheRules) {
  ASSERT_TRUE(installClaudeHooks());
  const std::string block = std::string(globalRulesBeginMarker) + "\nR\n" + std::string(globalRulesEndMarker) + "\n";
  home_.write(".claude/CLAUDE.md", "Mine\n\n" + block);
  home_.write(".codex/AGENTS.md", block);
  EXPECT_EQ(uninstallAllAgentIntegrations(), Ids{"claude"});
  EXPECT_EQ(claudeHooksStatus(), IntegrationStatus::notInstalled());
  EXPECT_EQ(readFile(home_.home() / ".claude/CLAUDE.md"), "Mine\n");
  EXPECT_FALSE(fs::exists(codexHomeDir() / "AGENTS.md"));
}

TEST_F(Integrations, RemovalOfEverythingReadsTheUserRuleOnTheMainThread) {
  // All four install steps first. makeItemTable gives Cursor's state database the table the user
  // rule is written to.
  ASSERT_TRUE(autoInstallDetectedHooks(false, false).size() == 4);
  testsupport::makeItemTable(cursorStateDBPath());
  ASSERT_TRUE(installCursorUserRule());
  // The main-thread check is true only during this removal, which lists "cursor-userrule" right
  // after the MCP step. A second removal finds nothing.
  setMainThreadCheck([] { return true; });
  EXPECT_EQ(uninstallAllAgentIntegrations(), (Ids{"cursor", "cursor-mcp", "cursor-userrule", "claude", "codex"}));
  setMainThreadCheck([] { return false; });
  EXPECT_EQ(cursorUserRuleStatus(), IntegrationStatus::notInstalled());
  EXPECT_EQ(uninstallAllAgentIntegrations(), Ids{});
}

TEST(AgentInstallDetector, Detection) {
  testsupport::TempHome home;
  const fs::path apps = home.home() / "SystemApplications";
  fs::create_directories(apps);
  // The search path starts empty; the second field is the system applications folder.
  AgentInstallDetector::Environment env{"", apps};
  EXPECT_EQ(AgentInstallDetector::installedProviders(env), Ids{});

  // A command on the given search path, not a plain file of that name.
  home.write("bin/claude", "#!/bin/sh\n");
  home.write("plain/codex", "not executable");
  fs::permissions(home.home() / "bin/claude", fs::perms::owner_all);
  // The empty entries from "::" are skipped. plain/codex has no execute permission, so codex is
  // not reported even though its folder is searched first.
  env.pathEnv = "::" + (home.home() / "plain").string() + ":" + (home.home() / "bin").string();
  EXPECT_EQ(AgentInstallDetector::installedProviders(env), Ids{"claude"});
  EXPECT_EQ(AgentInstallDetector::which("claude", env), home.home() / "bin/claude");
  EXPECT_FALSE(AgentInstallDetector::which("codex", env));

  // Applications in ~/Applications or the system folder; the Codex home through CODEX_HOME.
  fs::create_directories(home.home() / "Applications" / "Cursor.app");
  fs::create_directories(apps / "Sorrel CN.app");
  fs::create_directories(home.home() / "agents" / "codex");
  // "~" in CODEX_HOME resolves against the home, and the existing folder counts Codex as
  // installed. Providers come back in a fixed order, "Sorrel CN.app" counts as sorrel, and
  // isInstalled ignores case.
  testsupport::ScopedEnv codexHome("CODEX_HOME", "~/agents/codex");
  EXPECT_EQ(AgentInstallDetector::installedProviders(env), (Ids{"claude", "cursor", "codex", "sorrel"}));
  EXPECT_TRUE(AgentInstallDetector::isInstalled("CURSOR", env));
  EXPECT_TRUE(AgentInstallDetector::isInstalled("Sorrel", env));
  EXPECT_FALSE(AgentInstallDetector::isInstalled("gemini", env));

  // The Claude folder and app are the other ways in.
  env.pathEnv = "";
  fs::create_directories(home.home() / ".claude");
  EXPECT_TRUE(AgentInstallDetector::isInstalled("claude", env));
  fs::remove_all(home.home() / ".claude");
  fs::create_directories(apps / "Claude.app");
  EXPECT_TRUE(AgentInstallDetector::isInstalled("claude", env));
}

}  // namespace agent_integrations_test
}  // namespace flarepost::Installer
