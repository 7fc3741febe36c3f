// harrow's installer and the hub merging into one agent settings file at the same moment:
// every read-merge-write holds the file's lock, so neither loses the other's entries.
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "drover/include/vireo_drover.h"
#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "platform/agent_settings_lock.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "tests/support/hub_home.h"
#include "tests/support/test_support.h"

namespace settings_lock_test {

using namespace std::chrono_literals;
using namespace vireo_drover::agents;
using platform::json::Json;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
namespace fs = std::filesystem;

void collectCommands(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const auto& e : value) collectCommands(e, out);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "command" && member.is_string()) out.push_back(member.get<std::string>());
      else collectCommands(member, out);
    }
  }
}

std::vector<std::string> commandsIn(const fs::path& file) {
  std::vector<std::string> out;
  auto doc = platform::json::parse(testsupport::readFile(file));
  if (doc) collectCommands(*doc, out);
  return out;
}

bool hasCommand(const std::vector<std::string>& commands, std::string_view needle) {
  for (const auto& c : commands)
    if (c.find(needle) != std::string::npos) return true;
  return false;
}

// Foreign settings of some size: a merge takes long enough that two of them overlap.
std::string foreignSettings() {
  Json allow = Json::array();
  for (int i = 0; i < 4000; ++i) allow.push_back("Bash(tool-" + std::to_string(i) + ":*)");
  return Json{{"model", "opus"}, {"permissions", {{"allow", allow}}}}.dump(2);
}

struct SettingsLock : ::testing::Test, testsupport::HubHome {
  ~SettingsLock() override { platform::agent_settings::setLockWaitForTesting(std::nullopt); }
};

// Whether a backup of `file` is there or being written: harrow's installer saves the old
// bytes after its read and before its write.
bool hasBackup(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".bak.";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

void removeBackups(const fs::path& file) {
  const std::string prefix = file.filename().string() + ".bak.";
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  for (const auto& p : found) fs::remove(p);
}

// The real `harrow-cli install hooks <agent>` and the hub's install of the same agent at
// once. The hub installs as soon as harrow-cli's backup shows, so that without the lock
// one of the two writes lands over bytes read before the other's.
TEST_F(SettingsLock, HarrowCliAndHubInstallingAtOnceKeepBothSets) {
  struct Case {
    std::string cli_agent, hub_agent, file, harrow_marker;
  };
  const std::vector<Case> cases{
      {"claude", "claude-code", ".claude/settings.json", "bridge --source claude"},
      {"codex", "codex", ".codex/hooks.json", "bridge --source codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli_agent);
    const fs::path file = home.home() / c.file;
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      home.write(c.file, foreignSettings());
      removeBackups(file);
      auto cli = platform::process::Child::start({HARROW_BIN_HARROW_CLI, "install", "hooks", c.cli_agent});
      ASSERT_TRUE(cli) << cli.error();
      while (!hasBackup(file) && cli->running()) std::this_thread::yield();
      ASSERT_EQ(vireo_drover_install_hooks(c.hub_agent.c_str()), 0);
      auto exit = cli->wait(60s, /*drainOutput=*/true);
      ASSERT_TRUE(exit);
      ASSERT_EQ(exit->exitCode, 0);
      const auto commands = commandsIn(file);
      ASSERT_TRUE(hasCommand(commands, c.harrow_marker)) << "harrow-cli's entries lost";
      ASSERT_TRUE(hasCommand(commands, "drover-bridge --source " + c.hub_agent)) << "the hub's entries lost";
      ASSERT_NE(testsupport::readFile(file).find("tool-3999"), std::string::npos);
    }
  }
}

// Two threads of one host install two agents that share a file; each holds its own hold of
// the lock, so they exclude each other as two processes would.
TEST_F(SettingsLock, TwoThreadsInstallingAgentsOfOneFileKeepBoth) {
  struct Case {
    std::string first, second, file;
  };
  const std::vector<Case> cases{
      {"cursor", "cursor-cli", ".cursor/settings.json"},
      {"qoder", "qoder-cli", ".qoder/settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " + " + c.second);
    const fs::path file = home.home() / c.file;
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      home.write(c.file, foreignSettings());
      std::latch start(2);
      int32_t results[2] = {-9, -9};
      auto install = [&](int i, const std::string& id) {
        start.arrive_and_wait();
        results[i] = vireo_drover_install_hooks(id.c_str());
      };
      std::thread a(install, 0, c.first), b(install, 1, c.second);
      a.join();
      b.join();
      ASSERT_EQ(results[0], 0);
      ASSERT_EQ(results[1], 0);
      const auto commands = commandsIn(file);
      for (const auto& id : {c.first, c.second}) {
        bool found = false;
        for (const auto& command : commands) found = found || profiles::command_source_matches(command, id);
        ASSERT_TRUE(found) << id << " lost";
      }
    }
  }
}

// A lock held past the wait fails the step with the file's name, for an install and a
// removal, and the file keeps its bytes.
TEST_F(SettingsLock, HeldLockFailsTheStepNamingTheFile) {
  platform::agent_settings::setLockWaitForTesting(50ms);
  const fs::path file = home.home() / ".claude/settings.json";
  ASSERT_TRUE(profiles::install_at(*profiles::profile_for_agent("claude-code"), file));
  const std::string before = testsupport::readFile(file);

  auto hold = platform::files::FileLock::take(file, 1s);
  ASSERT_TRUE(hold);
  for (bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "uninstall" : "install");
    const auto profile = *profiles::profile_for_agent("claude-code");
    auto done = removal ? profiles::uninstall_at(profile, file) : profiles::install_at(profile, file);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(file.string() + ": another installer held its lock")) << done.error();
    EXPECT_EQ(testsupport::readFile(file), before);
    EXPECT_EQ(removal ? vireo_drover_uninstall_hooks("claude-code") : vireo_drover_install_hooks("claude-code"), -2);
  }
  *hold = platform::files::FileLock();
  EXPECT_TRUE(profiles::uninstall_at(*profiles::profile_for_agent("claude-code"), file));
  EXPECT_TRUE(commandsIn(file).empty());
}

// A removal where the agent's folder is missing creates neither the folder nor a lock file.
TEST_F(SettingsLock, RemovalWithoutTheAgentsFolderCreatesNothing) {
  for (const char* id : {"claude-code", "kimi", "cursor-cli"}) {
    SCOPED_TRACE(id);
    const auto profile = *profiles::profile_for_agent(id);
    ASSERT_TRUE(profiles::uninstall_at(profile, profiles::config_path_for(profile)));
    EXPECT_FALSE(fs::exists(profiles::config_path_for(profile).parent_path()));
  }
}

}  // namespace settings_lock_test
