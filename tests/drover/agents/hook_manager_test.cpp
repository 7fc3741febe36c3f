/*
 * Tests the hook manager and profile code that install a bridge program under the user's data
 * folder and build the shell command an agent's hook runs to reach the hub. ShippedBridge points
 * the manager's idea of the running executable at a temporary app bundle, so candidate search and
 * copying touch only test files; its destructor clears that override, so each test holds one for
 * as long as it calls the manager. Tests cover shell quoting, the exact command text and its
 * recognition, running that command through /bin/sh against a live Hub, candidate order, folder
 * permissions under varied umasks, and replacing the installed copy.
 */
#include "drover/src/agents/hook_manager.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "drover/src/agents/profiles.h"
#include "drover/src/hub.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace hook_manager_test {

using namespace vireo_drover;
using namespace vireo_drover::agents;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
namespace fs = std::filesystem;

// Keeps only permission and special bits (07777), so checks like 0700 ignore the file-type bits; a
// failed stat is not checked and leaves st zeroed, reading as mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}
// Used to tell whether ensure_bridge_binary wrote the file anew: a new file gets a new inode,
// while a file left alone keeps its old one.
ino_t inode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// Points the running executable at a stand-in inside a temporary application folder.
struct ShippedBridge {
  TempDir app;
  fs::path exe = app.path() / "Contents" / "MacOS" / "app";
  ShippedBridge() {
    // An empty file is enough; only the path has to exist.
    app.write("Contents/MacOS/app", "");
    hook_manager::set_running_executable_for_testing(exe);
  }
  ~ShippedBridge() { hook_manager::set_running_executable_for_testing(std::nullopt); }
  // Writes the bridge at the Resources candidate and returns its path.
  fs::path ship(std::string_view content) const { return app.write("Contents/Resources/drover-bridge", content); }
};

TEST(ShellQuote, SafeSetOrSingleQuotes) {
  // Characters in the safe set (letters, digits, - _ . : / =) stay bare; anything else, including
  // empty, non-ASCII, +, @, $ and newline, gets single quotes, and an embedded quote becomes '\''
  // (close, escaped quote, reopen).
  const std::vector<std::pair<std::string, std::string>> cases{
      {"abc", "abc"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"caf\u00e9", "'caf\u00e9'"},
      {"/usr/bin/env", "/usr/bin/env"},
      {"A-Z_0.9:x=y", "A-Z_0.9:x=y"},
      {"a+b", "'a+b'"},
      {"a@b", "'a@b'"},
      {"$(x)", "'$(x)'"},
      {"a\nb", "'a\nb'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(hook_manager::shell_quote(in), out) << in;
}

TEST(BridgeCommand, ExactFormForAProfile) {
  TempHome home;
  ShippedBridge shipped;
  shipped.ship("#!/bin/sh\n");
  auto claude = *profiles::profile_for_agent("claude-code");
  // With socket and port absent, the defaults come from the uid: 501 gives /tmp/drover-501.sock
  // and port 17894, as the expected text shows.
  const auto endpoint = hook_endpoint::from_values(std::nullopt, std::nullopt, 501);
  auto command = profiles::managed_bridge_command_labeled(claude, endpoint);
  ASSERT_TRUE(command) << command.error();
  const std::string bridge = (home.home() / ".drover/bin/drover-bridge").string();
  EXPECT_EQ(*command, "/usr/bin/env DROVER_HOOK_SOCKET=/tmp/drover-501.sock DROVER_HOOK_PORT=17894 " + bridge +
                          " --source claude-code");

  auto cn = *profiles::profile_for_agent("codebuddycn");
  // The leading space and the quote force quoting of the socket, while "+8080" comes out as 8080
  // both in the command and in the env JSON.
  auto odd = hook_endpoint::from_values(" /tmp/it's.sock", "+8080", 501);
  EXPECT_EQ(*profiles::managed_bridge_command_labeled(cn, odd),
            "/usr/bin/env DROVER_HOOK_SOCKET=' /tmp/it'\\''s.sock' DROVER_HOOK_PORT=8080 " + bridge +
                " --source codybuddycn");
  // The JSON form carries the raw socket text without shell quoting, and its keys appear in sorted
  // order.
  EXPECT_EQ(profiles::bridge_env_json_labeled(odd),
            R"({"DROVER_HOOK_PORT":"8080","DROVER_HOOK_SOCKET":" /tmp/it's.sock"})");
  auto args = profiles::bridge_args_json(cn);
  ASSERT_TRUE(args);
  // The args JSON keeps the bridge path and the flags as separate array elements, so no quoting
  // applies.
  EXPECT_EQ(*args, platform::json::compact(platform::json::Json::array({bridge, "--source", "codybuddycn"})));
}

TEST(BridgeCommand, HomeWithASpaceIsQuotedAndTheCommandRuns) {
  TempDir base;
  fs::create_directories(base / "my home");
  ScopedEnv home("HOME", (base / "my home").string());
  ShippedBridge shipped;
  // The stand-in prints its arguments and endpoint, so the shell's reading of the command shows.
  shipped.ship("#!/bin/sh\nprintf '%s|' \"$DROVER_HOOK_SOCKET\" \"$DROVER_HOOK_PORT\" \"$@\"\n");
  auto kimi = *profiles::profile_for_agent("kimi");
  auto command = profiles::managed_bridge_command_labeled(kimi, hook_endpoint::from_values("/tmp/a b.sock", "1", 0));
  ASSERT_TRUE(command);
  const std::string bridge = (base / "my home/.drover/bin/drover-bridge").string();
  // The whole bridge path is single-quoted because the home folder's name holds a space.
  EXPECT_NE(command->find("'" + bridge + "'"), std::string::npos) << *command;
  auto run = platform::process::run({"/bin/sh", "-c", *command});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "/tmp/a b.sock|1|--source|kimi|");
}

// env reads any operand holding "=" as an assignment, quoted or not: the installed command
// must still start the bridge when the home folder's path holds one.
TEST(BridgeCommand, HomeWithAnEqualsSignStillRunsTheInstalledBridge) {
  TempDir base;
  const fs::path home_dir = base / "a=b";
  fs::create_directories(home_dir);
  ScopedEnv home("HOME", home_dir.string());
  // Removes any selections-path override for the length of this test.
  ScopedEnv selections("DROVER_HOOK_SELECTIONS_PATH", std::nullopt);
  const fs::path socket = base / "hub.sock";
  ScopedEnv socket_env("DROVER_HOOK_SOCKET", socket.string());
  ScopedEnv port_env("DROVER_HOOK_PORT", "1");
  ShippedBridge shipped;
  // Ships the real bridge program, so the installed command actually reaches the hub over the
  // socket.
  shipped.ship(testsupport::readFile(HARROW_BIN_DROVER_BRIDGE));

  HubConfig config;
  config.default_socket_path = socket.string();
  config.default_port = 0;
  Hub hub(config);
  ASSERT_EQ(hub.start(std::nullopt, 0, nullptr), StartResult::started);

  auto claude = *profiles::profile_for_agent("claude-code");
  // Installing writes the agent's settings; the last Stop hook entry holds the command the agent
  // would run.
  ASSERT_TRUE(profiles::install_at(claude, profiles::config_path_for(claude).value()));
  const auto settings = platform::json::Json::parse(testsupport::readFile(home_dir / ".claude/settings.json"));
  const std::string command = settings["hooks"]["Stop"].back()["hooks"][0]["command"].get<std::string>();
  EXPECT_NE(command.find((home_dir / ".drover/bin/drover-bridge").string()), std::string::npos) << command;

  platform::process::Options options;
  options.input = testsupport::fixtureText("claude-code/permission-request/hooks/008-Stop.json");
  options.timeout = std::chrono::seconds(20);
  auto run = platform::process::run({"/bin/sh", "-c", command}, options);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 0) << run->err;
  bool seen = false;
  // The hub handles the event on its own schedule, so this polls up to 1000 times at 10 ms (about
  // 10 s) for the fixture's session id.
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = hub.snapshot_sessions().find("5ff30716-21b8-4b47-a703-423c2f58d42b") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << run->err;
}

// What the hub wrote, and only that, is recognised as its command again.
TEST(BridgeCommand, RecognisesExactlyWhatItWrites) {
  const hook_endpoint::Endpoint plain{"/tmp/drover-501.sock", 17894};
  const hook_endpoint::Endpoint odd{" /tmp/it's.sock", 8080};
  // Bridge paths with a space, an equals sign and a quote each take a different route through
  // quoting.
  for (const fs::path bridge : {"/h/.drover/bin/drover-bridge", "/h/my home/.drover/bin/drover-bridge",
                                "/h/a=b/.drover/bin/drover-bridge", "/h/it's/drover-bridge"}) {
    for (const auto& endpoint : {plain, odd}) {
      const std::string command = hook_manager::bridge_command(bridge, {"--source", "kimi"}, endpoint);
      EXPECT_TRUE(hook_manager::is_bridge_command(command)) << command;
    }
  }
  const std::string ours = hook_manager::bridge_command("/h/.drover/bin/drover-bridge", {"--source", "kimi"}, plain);
  // Near-misses: extra flags, trailing or leading spaces, a wrapper script, a bare name, another
  // file name, port 0, another flag, needless quotes and a doubled space; each must be rejected,
  // so recognition is held to the exact form the builder writes.
  for (const std::string& other : {
           ours + " --verbose",
           ours + " ",
           "  " + ours,
           std::string("~/bin/notify-after-drover-bridge.sh"),
           std::string("drover-bridge --source kimi"),
           std::string("/usr/bin/env DROVER_HOOK_SOCKET=/s DROVER_HOOK_PORT=1 /h/drover-bridge2 --source kimi"),
           std::string("/usr/bin/env DROVER_HOOK_SOCKET=/s DROVER_HOOK_PORT=0 /h/drover-bridge --source kimi"),
           std::string("/usr/bin/env DROVER_HOOK_SOCKET=/s DROVER_HOOK_PORT=1 /h/drover-bridge --event kimi"),
           std::string("/usr/bin/env DROVER_HOOK_SOCKET=/s DROVER_HOOK_PORT=1 '/h/drover-bridge' --source kimi"),
           std::string("/usr/bin/env DROVER_HOOK_SOCKET=/s DROVER_HOOK_PORT=1  /h/drover-bridge --source kimi"),
       })
    EXPECT_FALSE(hook_manager::is_bridge_command(other)) << other;
}

TEST(BridgeBinary, CandidatesAndMissingCopy) {
  TempHome home;
  ShippedBridge shipped;
  const fs::path c = shipped.app.path() / "Contents";
  // Order matters: the folder beside the executable (MacOS) is searched before Resources.
  const std::vector<fs::path> expected{
      c / "MacOS/drover-bridge",        c / "MacOS/drover-bridge",
      c / "Resources/drover-bridge",    c / "Resources/drover-bridge",
      c / "Resources/drover-bridge",    c / "Resources/drover-bridge",
  };
  EXPECT_EQ(hook_manager::bridge_source_candidates(), expected);
  // Nothing has been shipped yet, so no candidate exists.
  EXPECT_EQ(hook_manager::find_source_bridge(), std::nullopt);

  auto missing = hook_manager::ensure_bridge_binary();
  ASSERT_FALSE(missing);
  std::string want = "Bridge binary not found. Searched: ";
  // The error names every candidate, joined by ", ".
  for (std::size_t i = 0; i < expected.size(); ++i) want += (i ? ", " : "") + expected[i].string();
  EXPECT_EQ(missing.error(), want);
  // The bin folder is created even when no bridge is found.
  EXPECT_TRUE(fs::is_directory(home.home() / ".drover/bin"));

  // Beside the executable comes first.
  shipped.app.write("Contents/MacOS/drover-bridge", "x");
  shipped.ship("y");
  // With both copies present, the one in MacOS wins.
  EXPECT_EQ(hook_manager::find_source_bridge(), c / "MacOS/drover-bridge");

  // "/prog" has "/" as its parent, so both candidates become /drover-bridge.
  hook_manager::set_running_executable_for_testing(fs::path("/prog"));
  EXPECT_EQ(hook_manager::bridge_source_candidates(),
            (std::vector<fs::path>{"/drover-bridge", "/drover-bridge"}));
}

TEST(BridgeBinary, DataFoldersArePrivateWhateverTheUmask) {
  // Every agent's hook runs the bridge from ~/.drover/bin: no one else may replace it.
  struct Case {
    std::string name;
    mode_t umask;
    std::optional<mode_t> earlier;  // folders made before, with this mode
  };
  // Permissive umasks and folders left open by an earlier run; in each case the folders must end
  // up at 0700.
  const std::vector<Case> cases{
      {"group-writable umask", 002, std::nullopt},
      {"no umask", 000, std::nullopt},
      {"earlier folders open to everyone", 022, 0777},
      {"earlier folders open to the group", 022, 0775},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ShippedBridge shipped;
    shipped.ship("bridge");
    ScopedEnv no_selections("DROVER_HOOK_SELECTIONS_PATH", std::nullopt);
    const fs::path data = home.home() / ".drover";
    if (c.earlier) {
      fs::create_directories(data / "bin");
      for (const fs::path& folder : {data, data / "bin"}) ::chmod(folder.c_str(), *c.earlier);
    }
    const mode_t home_mode = mode_of(home.home());
    // The umask covers both calls that create folders and is restored before any assertion, so a
    // failing case does not leak it into later tests.
    const mode_t saved = ::umask(c.umask);
    auto bridge = hook_manager::ensure_bridge_binary();
    // A legacy selections file moves into a folder of its own.
    std::ofstream(data / "hook-event-selections.json") << "{}";
    const fs::path selections = profiles::hook_selection_path();
    ::umask(saved);
    ASSERT_TRUE(bridge) << bridge.error();
    EXPECT_EQ(selections, data / "hooks/event-selections.json");
    EXPECT_TRUE(fs::exists(selections));
    for (const fs::path& folder : {data, data / "bin", data / "hooks"})
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    // Tightening stops at the data folder; the home folder keeps its mode.
    EXPECT_EQ(mode_of(home.home()), home_mode);
  }
  // A data folder that is a link to the user's own place is left as it is.
  TempHome home;
  ShippedBridge shipped;
  shipped.ship("bridge");
  TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0755);
  // When the data folder is a symlink, its target keeps 0755, but a bin folder created inside it
  // still gets 0700.
  fs::create_directory_symlink(elsewhere.path(), home.home() / ".drover");
  ASSERT_TRUE(hook_manager::ensure_bridge_binary());
  EXPECT_EQ(mode_of(elsewhere.path()), 0755u);
  EXPECT_EQ(mode_of(elsewhere.path() / "bin"), 0700u);
}

TEST(BridgeBinary, OlderCopyKeptEqualCopyLeftAlone) {
  TempHome home;
  ShippedBridge shipped;
  const fs::path target = hook_manager::raw_bridge_binary_path();
  EXPECT_EQ(target, home.home() / ".drover/bin/drover-bridge");

  // No shipped copy: what is there stays and becomes executable.
  home.write(".drover/bin/drover-bridge", "old");
  ::chmod(target.c_str(), 0600);
  // With no shipped copy, the existing file is kept as it is and only its mode is raised to 0755.
  auto kept = hook_manager::ensure_bridge_binary();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, target);
  EXPECT_EQ(testsupport::readFile(target), "old");
  EXPECT_EQ(mode_of(target), 0755u);

  // An equal shipped copy is not written again.
  shipped.ship("old");
  // An unchanged inode shows the equal copy was not rewritten.
  const ino_t before = inode_of(target);
  ASSERT_TRUE(hook_manager::ensure_bridge_binary());
  EXPECT_EQ(inode_of(target), before);
}

TEST(BridgeBinary, DifferentCopyReplacesARunningOne) {
  TempHome home;
  ShippedBridge shipped;
  const fs::path target = hook_manager::raw_bridge_binary_path();
  fs::create_directories(target.parent_path());
  // /bin/sleep is copied to the target and started, so the installed file is in use while it is
  // replaced.
  fs::copy_file("/bin/sleep", target);
  pid_t pid = 0;
  const char* argv[] = {target.c_str(), "30", nullptr};
  ASSERT_EQ(::posix_spawn(&pid, target.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);

  const std::string fresh = testsupport::readFile("/bin/true");
  shipped.ship(fresh);
  auto replaced = hook_manager::ensure_bridge_binary();
  EXPECT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(testsupport::readFile(target), fresh);
  EXPECT_EQ(mode_of(target), 0755u);
  // WNOHANG returns 0 while the child is still alive, so replacing the file did not stop the
  // running copy.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the running copy was disturbed";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The new copy, /bin/true, runs from the target path and exits with 0.
  auto run = platform::process::run({target.string()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitCode, 0);
}

}  // namespace hook_manager_test
