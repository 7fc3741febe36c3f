/*
 * Tests the installer step that registers an MCP server in the user's and a project's
 * .cursor/mcp.json, writes the server script into the data root, and reports status and health.
 * Home wraps a TempHome with helpers for the paths, the expected entry and the backups. The
 * install, merge and uninstall tests check that other servers and keys survive, that unchanged
 * files keep their times, that a malformed file stays untouched, and that the harrow-cli entry
 * gives way to vireo. The health tests run the script with python3 under MainThread, which fakes
 * the main-thread check, lifts the probe limit and clears the cached health afterwards.
 */
#include "core/installer/cursor_mcp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/foundation/config.h"
#include "core/installer/mcp_server_script.h"
#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace cursor_mcp_test {

namespace fs = std::filesystem;
using flarepost::Config;
using platform::json::Json;
using namespace flarepost::Installer;
using testsupport::readFile;

struct Home {
  testsupport::TempHome home;
  fs::path mcpJson() const { return home.home() / ".cursor/mcp.json"; }
  fs::path script() const { return home.dataRoot() / "mcp_server.py"; }
  // The exact entry install writes: command python3 with the absolute script path as the only
  // argument; any other path or an extra argument reads as stale.
  Json entry() const { return Json{{"command", "python3"}, {"args", {script().string()}}}; }
  void writeMcp(const Json& j) const { home.write(".cursor/mcp.json", j.dump()); }
  Json mcp() const { return *platform::json::parse(readFile(mcpJson())); }
  // Collects the files in folder whose name contains ".bak.", the backups made before mcp.json is
  // rewritten.
  std::vector<fs::path> backups(const fs::path& folder) const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().find(".bak.") != std::string::npos) found.push_back(e.path());
    return found;
  }
};

fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

TEST(CursorMcp, InstallWritesTheScriptAndTheEntryAndASecondInstallWritesNothing) {
  Home h;
  fs::create_directories(h.home.home() / ".cursor");
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::notInstalled());
  ASSERT_TRUE(installCursorMCP().has_value());
  EXPECT_EQ(readFile(h.script()), std::string(kMcpServerScript));
  // The first install leaves the script executable with mode 0755.
  EXPECT_EQ(fs::status(h.script()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(h.mcp(), Json({{"mcpServers", {{"vireo", h.entry()}}}}));
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::installed());

  // Back-date both files: a second install must leave their times alone.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(h.script(), old);
  fs::last_write_time(h.mcpJson(), old);
  // The mode is lowered too, and the check below shows a second install keeps 0700 rather than
  // setting 0755 again.
  fs::permissions(h.script(), fs::perms(0700));
  ASSERT_TRUE(installCursorMCP().has_value());
  EXPECT_EQ(mtime(h.script()), old);
  EXPECT_EQ(mtime(h.mcpJson()), old);
  EXPECT_EQ(fs::status(h.script()).permissions() & fs::perms::all, fs::perms(0700));
  // With nothing to change, no backup is made either.
  EXPECT_TRUE(h.backups(h.home.home() / ".cursor").empty());
}

TEST(CursorMcp, LegacyEntriesOtherPathsAndMissingScriptsAreStale) {
  Home h;
  const Json other = {{"command", "node"}, {"args", {"x.js"}}};
  // A harrow-cli entry is stale even when it points at the right script; install replaces it with
  // vireo, keeps the other server and the unrelated "keep" key, and makes one backup first.
  h.writeMcp({{"mcpServers", {{"harrow-cli", h.entry()}, {"other", other}}}, {"keep", 1}});
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::stale());
  ASSERT_TRUE(installCursorMCP().has_value());
  EXPECT_EQ(h.mcp(), Json({{"mcpServers", {{"vireo", h.entry()}, {"other", other}}}, {"keep", 1}}));
  EXPECT_EQ(h.backups(h.home.home() / ".cursor").size(), 1u);

  // A vireo entry with another script path, with an extra argument, or whose script file is gone
  // all read as stale.
  h.writeMcp({{"mcpServers", {{"vireo", {{"command", "python3"}, {"args", {"/elsewhere/mcp_server.py"}}}}}}});
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::stale());
  h.writeMcp({{"mcpServers", {{"vireo", {{"command", "python3"}, {"args", {h.script().string(), 3}}}}}}});
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::stale());
  h.writeMcp({{"mcpServers", {{"vireo", h.entry()}}}});
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::installed());
  fs::remove(h.script());
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::stale());

  // Text that is not JSON, or JSON of the wrong shape, reads as not installed rather than stale.
  for (const std::string bad : {"not json", "[1]", R"({"mcpServers":[]})", R"({"mcpServers":{"vireo":"x"}})"}) {
    h.home.write(".cursor/mcp.json", bad);
    EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::notInstalled()) << bad;
  }
  // A malformed file (the user's other servers may be in it) fails the step untouched.
  const fs::path mcp = h.home.write(".cursor/mcp.json", "{\"mcpServers\": {\"mine\": {}},}");
  // Backups from the earlier install are cleared so the check below sees only what this merge
  // made.
  for (const auto& b : h.backups(h.home.home() / ".cursor")) fs::remove(b);
  auto merged = mergeCursorMcpJson();
  ASSERT_FALSE(merged);
  // The error begins with the file's path, so the user can tell which file to repair.
  EXPECT_TRUE(merged.error().starts_with(mcp.string() + " is not valid JSON: ")) << merged.error();
  EXPECT_EQ(readFile(mcp), "{\"mcpServers\": {\"mine\": {}},}");
  EXPECT_TRUE(h.backups(h.home.home() / ".cursor").empty());
}

TEST(CursorMcp, NoCursorFolderIsNotDetected) {
  Home h;
  // Without a .cursor folder in the home both status and health report notDetected.
  EXPECT_EQ(cursorMCPStatus(), IntegrationStatus::notDetected());
  EXPECT_EQ(cursorMCPHealthStatus(), IntegrationStatus::notDetected());
  Config c = Config::load();
  c.cursorMcpEnabled = true;
  ASSERT_TRUE(c.save().has_value());
  const fs::path project = h.home.home() / "proj";
  fs::create_directories(project);
  // Even with cursorMcpEnabled set, project registration succeeds but writes neither the project
  // folder nor the script.
  ASSERT_TRUE(ensureProjectVireoMcpJson(project).has_value());
  EXPECT_FALSE(fs::exists(project / ".cursor"));
  EXPECT_FALSE(fs::exists(h.script()));
}

TEST(CursorMcp, ProjectRegistration) {
  Home h;
  fs::create_directories(h.home.home() / ".cursor");
  const fs::path project = h.home.home() / "proj";
  fs::create_directories(project);
  const fs::path file = project / ".cursor/mcp.json";

  // Not enabled in the settings: nothing at all is written.
  ASSERT_TRUE(ensureProjectVireoMcpJson(project).has_value());
  EXPECT_FALSE(fs::exists(project / ".cursor"));
  EXPECT_FALSE(fs::exists(h.script()));

  Config c = Config::load();
  c.cursorMcpEnabled = true;
  ASSERT_TRUE(c.save().has_value());
  // Once enabled, the project file gets the vireo entry and the shared script is written.
  ASSERT_TRUE(ensureProjectVireoMcpJson(project).has_value());
  EXPECT_EQ(*platform::json::parse(readFile(file)), Json({{"mcpServers", {{"vireo", h.entry()}}}}));
  EXPECT_TRUE(fs::exists(h.script()));

  // An equal entry is left alone, legacy neighbour included.
  const std::string kept = Json({{"mcpServers", {{"vireo", h.entry()}, {"harrow-cli", {{"command", "x"}}}}}}).dump();
  h.home.write("proj/.cursor/mcp.json", kept);
  ASSERT_TRUE(ensureProjectVireoMcpJson(project).has_value());
  EXPECT_EQ(readFile(file), kept);

  // Only the vireo entry goes, leaving an empty mcpServers object, and the shared script stays.
  uninstallProjectVireoMcpJson(project);
  EXPECT_EQ(*platform::json::parse(readFile(file)), Json({{"mcpServers", Json::object()}}));
  EXPECT_TRUE(fs::exists(h.script()));
}

TEST(CursorMcp, Uninstall) {
  Home h;
  fs::create_directories(h.home.home() / ".cursor");
  const std::string onlyOthers = Json({{"mcpServers", {{"other", {{"command", "x"}}}}}}).dump();
  h.home.write(".cursor/mcp.json", onlyOthers);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(h.mcpJson(), old);
  // A file holding none of our entries is not rewritten, so its back-dated time stays.
  uninstallCursorMCP();
  EXPECT_EQ(mtime(h.mcpJson()), old);

  ASSERT_TRUE(installCursorMCP().has_value());
  Json withLegacy = h.mcp();
  // A harrow-cli entry is added beside vireo; uninstall must remove both, as well as the script.
  withLegacy["mcpServers"]["harrow-cli"] = h.entry();
  h.writeMcp(withLegacy);
  uninstallCursorMCP();
  EXPECT_FALSE(fs::exists(h.script()));
  EXPECT_EQ(h.mcp(), Json({{"mcpServers", {{"other", {{"command", "x"}}}}}}));
}

// ---- Health -----------------------------------------------------------------------------

// The folder for a python3 that is the Debian interpreter scripts/setup installs, ahead of
// any version manager's shim on PATH (a shell script tree that takes seconds per start).
std::string pathWithSystemPython(const testsupport::TempDir& bin) {
  // Returns PATH unchanged when /usr/bin/python3 is not executable; otherwise links it into bin
  // and puts bin first.
  const char* old = std::getenv("PATH");
  std::string path = old ? old : "";
  if (::access("/usr/bin/python3", X_OK) != 0) return path;
  fs::create_symlink("/usr/bin/python3", bin / "python3");
  return bin.path().string() + ":" + path;
}

// Also gives the interpreter time to start on a busy machine: only a script that ends
// by itself is probed here.
struct MainThread {
  // Declared before path so it is built first: members are initialised in declaration order, and
  // pathWithSystemPython links into this folder.
  testsupport::TempDir bin;
  testsupport::ScopedEnv path{"PATH", pathWithSystemPython(bin)};
  explicit MainThread(bool onMain) {
    // The check answers onMain on every call, standing in for the real thread test.
    setMainThreadCheck([onMain] { return onMain; });
    setMCPProbeLimit(std::chrono::seconds(60));
  }
  // Clears both overrides and the cached health so the next test probes afresh.
  ~MainThread() {
    setMainThreadCheck({});
    setMCPProbeLimit(std::nullopt);
    invalidateCursorMCPHealth();
  }
};

TEST(CursorMcp, HealthOfTheRealScriptAndOfBrokenOnes) {
  Home h;
  fs::create_directories(h.home.home() / ".cursor");
  MainThread worker(false);
  // Before install the probe reports the missing script.
  EXPECT_EQ(probeCursorMCPHealthSync().message, "MCP server script is missing");
  ASSERT_TRUE(installCursorMCP().has_value());

  MCPHealthResult ok = probeCursorMCPHealthSync();
  EXPECT_TRUE(ok.healthy) << ok.message.value_or("");
  // The result records the script's time, which later tells a cached result apart from a changed
  // script.
  EXPECT_EQ(ok.scriptMtime, mcpScriptMtime());
  EXPECT_EQ(cursorMCPHealthStatus(), IntegrationStatus::installed());

  struct Case {
    std::string script;
    std::string reason;
  };
  // Each script fails in its own way; the reason is the exception line, the exit status, or the
  // stderr text with its blank lines trimmed.
  const std::vector<Case> cases = {
      {"import sys\nraise ValueError('boom at start')\n", "ValueError: boom at start"},
      {"import sys\nsys.exit(3)\n", "MCP server exited (status 3)"},
      {"import sys\nsys.stderr.write('Error: no config\\n\\n  \\n')\n", "Error: no config"},
  };
  for (const auto& c : cases) {
    h.home.write(".harrow/mcp_server.py", c.script);
    // A new script date makes the cached result stale at once.
    fs::last_write_time(h.script(), fs::last_write_time(h.script()) + std::chrono::seconds(5));
    // Off the main thread the status call probes at once, so the new reason shows on the first
    // call.
    EXPECT_EQ(cursorMCPHealthStatus(), IntegrationStatus::broken(c.reason)) << c.script;
  }
}

TEST(CursorMcp, HealthWithoutPython) {
  Home h;
  fs::create_directories(h.home.home() / ".cursor");
  ASSERT_TRUE(installCursorMCP().has_value());
  MainThread worker(false);
  // PATH names a folder that does not exist, so no python3 can be found.
  testsupport::ScopedEnv path("PATH", (h.home.home() / "empty-bin").string());
  EXPECT_EQ(cursorMCPHealthStatus(), IntegrationStatus::broken("python3 not found"));
}

TEST(CursorMcp, OnTheMainThreadTheProbeRunsInTheBackground) {
  Home h;
  fs::create_directories(h.home.home() / ".cursor");
  ASSERT_TRUE(installCursorMCP().has_value());
  // Claiming the main thread makes the status call return checking at once while the probe runs in
  // the background.
  MainThread main(true);
  EXPECT_EQ(cursorMCPHealthStatus(), IntegrationStatus::checking());
  IntegrationStatus status = IntegrationStatus::checking();
  // Polls up to 3000 times at 20ms, about 60 seconds, the probe limit MainThread sets.
  for (int i = 0; i < 3000 && status == IntegrationStatus::checking(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = cursorMCPHealthStatus();
  }
  EXPECT_EQ(status, IntegrationStatus::installed());

  // A changed script: the outdated result serves while a new probe runs.
  h.home.write(".harrow/mcp_server.py", "raise SystemExit(4)\n");
  fs::last_write_time(h.script(), fs::last_write_time(h.script()) + std::chrono::seconds(5));
  // Right after the change the earlier healthy result is still returned while the new probe runs.
  EXPECT_EQ(cursorMCPHealthStatus(), IntegrationStatus::installed());
  for (int i = 0; i < 3000 && status == IntegrationStatus::installed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = cursorMCPHealthStatus();
  }
  EXPECT_EQ(status, IntegrationStatus::broken("MCP server exited (status 4)"));
}

}  // namespace cursor_mcp_test
