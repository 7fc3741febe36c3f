// harrow's installer and the hub merging into one agent settings file at the same moment:
// every read-merge-write holds the file's lock, so neither loses the other's entries.
#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <latch>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "drover/include/vireo_drover.h"
#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "platform/agent_settings_lock.h"
#include "platform/json_full.h"
#include "platform/locked_update.h"
#include "platform/process.h"
#include "platform/text.h"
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

  auto hold = platform::agent_settings::lock(file, platform::agent_settings::MissingFolder::skip);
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
  *hold = platform::agent_settings::Hold();
  EXPECT_TRUE(profiles::uninstall_at(*profiles::profile_for_agent("claude-code"), file));
  EXPECT_TRUE(commandsIn(file).empty());
}

// A removal where the agent's folder is missing creates neither the folder nor a lock file.
TEST_F(SettingsLock, RemovalWithoutTheAgentsFolderCreatesNothing) {
  for (const char* id : {"claude-code", "kimi", "cursor-cli"}) {
    SCOPED_TRACE(id);
    const auto profile = *profiles::profile_for_agent(id);
    ASSERT_TRUE(profiles::uninstall_at(profile, profiles::config_path_for(profile).value()));
    EXPECT_FALSE(fs::exists(profiles::config_path_for(profile).value().parent_path()));
  }
}

// harrow-cli's own install of Claude Code's hooks, its error output in `out`.
auto installClaudeHooks(std::chrono::seconds timeout = std::chrono::seconds(60)) {
  platform::process::Options options;
  options.timeout = timeout;
  options.mergeErrorIntoOutput = true;
  return platform::process::run({HARROW_BIN_HARROW_CLI, "install", "hooks", "claude"}, options);
}

// Claude Code locks its settings file around each save with a folder of this name.
fs::path agentLockOf(const fs::path& file) { return fs::path(file.string() + ".lock"); }

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Dates a folder `age` back from now (ahead for a negative age), as a folder made then and
// never touched since.
void setFolderTime(const fs::path& folder, std::chrono::nanoseconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::chrono::system_clock::time_point folderTime(const fs::path& folder) {
  struct stat st {};
  EXPECT_EQ(::lstat(folder.c_str(), &st), 0);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// `text` in an ICU pattern, matched as it is.
std::string literal(const std::string& text) { return "\\Q" + text + "\\E"; }

// Whether the ICU pattern `pattern` matches all of `text`.
bool matches(const std::string& pattern, const std::string& text) {
  return platform::text::Regex::fixed(pattern).fullMatch(text);
}

// Counts the opens of one name in a folder, as inotify reports them: an installer opens
// its lock file first thing, before it waits for any lock.
class OpenWatch {
 public:
  OpenWatch(const fs::path& folder, std::string name)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // True once `count` opens were seen; false as soon as `goOn` says that none will come.
  bool await(int count, const std::function<bool()>& goOn) {
    while (seen_ < count) {
      if (!goOn()) return false;
      pollfd p{fd_, POLLIN, 0};
      (void)::poll(&p, 1, 100);  // goOn is asked again at least this often
      alignas(inotify_event) char buf[4096];
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        for (char* at = buf; at < buf + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (event->len > 0 && name_ == event->name) ++seen_;
          at += sizeof(inotify_event) + event->len;
        }
      }
    }
    return true;
  }

 private:
  int fd_;
  std::string name_;
  int seen_ = 0;
};

// Stands in for Claude Code saving its settings: it makes its lock folder, reads the file,
// holds the folder until told to go on, then writes the file with one key of its own and
// removes the folder.
constexpr const char* kAgentSave =
    "import json, os, sys\n"
    "f = sys.argv[1]\n"
    "os.mkdir(f + '.lock')\n"
    "doc = json.load(open(f))\n"
    "print('held', flush=True)\n"
    "sys.stdin.readline()\n"
    "doc['savedByTheAgent'] = True\n"
    "json.dump(doc, open(f + '.agent-tmp', 'w'), indent=2)\n"
    "os.rename(f + '.agent-tmp', f)\n"
    "os.rmdir(f + '.lock')\n";

// harrow-cli and the hub install Claude Code's hooks while Claude Code holds its lock on
// the file: both wait for it and then take it in turn, so that Claude Code's save and both
// installs all land, and no lock of that name is left behind.
TEST_F(SettingsLock, BothInstallersWaitForClaudeCodesOwnLockAndKeepItsSave) {
  const fs::path file = home.write(".claude/settings.json", R"({"model": "opus"})");
  auto agent = platform::process::Child::start({"/usr/bin/python3", "-c", kAgentSave, file.string()});
  ASSERT_TRUE(agent) << agent.error();
  std::string said;
  while (said.find("held\n") == std::string::npos &&
         agent->read(said, 60s) == platform::process::Child::ReadStatus::data) {
  }
  ASSERT_EQ(said, "held\n");

  // Each installer opens our lock file first thing; once both have, one holds it and waits
  // for Claude Code's folder while the other waits for it. They are started one at a time,
  // as inotify folds two like events that are not read in between into one.
  OpenWatch opens(file.parent_path(), platform::agent_settings::lockFileName("settings.json"));
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  auto cli = platform::process::Child::start({HARROW_BIN_HARROW_CLI, "install", "hooks", "claude"});
  ASSERT_TRUE(cli) << cli.error();
  const bool cliWaiting = opens.await(1, [&] { return cli->running() && std::chrono::steady_clock::now() < giveUp; });
  // The hub waits in this process: a loaded machine must not run out its wait. harrow-cli's
  // is its own 10 s, which runs only while the hub starts and Claude Code saves.
  platform::agent_settings::setLockWaitForTesting(60s);
  std::atomic<bool> hubDone{false};
  int32_t hubResult = -9;
  std::thread hub([&] {
    hubResult = vireo_drover_install_hooks("claude-code");
    hubDone = true;
  });
  const bool bothWaiting = cliWaiting && opens.await(2, [&] {
    return cli->running() && !hubDone && std::chrono::steady_clock::now() < giveUp;
  });
  EXPECT_TRUE(bothWaiting);
  EXPECT_EQ(testsupport::readFile(file), R"({"model": "opus"})");

  ASSERT_TRUE(agent->write("go\n", std::chrono::steady_clock::now() + 60s));
  auto agentExit = agent->wait(60s);
  ASSERT_TRUE(agentExit);
  EXPECT_EQ(agentExit->exitCode, 0);
  auto cliExit = cli->wait(60s, /*drainOutput=*/true);
  hub.join();
  ASSERT_TRUE(cliExit);
  EXPECT_EQ(cliExit->exitCode, 0);
  EXPECT_EQ(hubResult, 0);

  const auto commands = commandsIn(file);
  EXPECT_TRUE(hasCommand(commands, "bridge --source claude")) << "harrow-cli's entries lost";
  EXPECT_TRUE(hasCommand(commands, "drover-bridge --source claude-code")) << "the hub's entries lost";
  auto doc = platform::json::parse(testsupport::readFile(file));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value("savedByTheAgent", false), true) << "Claude Code's save lost";
  EXPECT_EQ(doc->value("model", ""), "opus");
  EXPECT_FALSE(present(agentLockOf(file)));
}

// What stands at Claude Code's lock name before a step: only the empty file that earlier
// versions of our lock left goes, at an install or a removal by either installer; what
// anyone else put there stays, and the step goes on.
TEST_F(SettingsLock, EarlierLockFileGoesAtInstallAndRemovalAndNothingElseDoes) {
  const fs::path file = home.home() / ".claude/settings.json";
  const fs::path lock = agentLockOf(file);
  struct Shape {
    std::string name;
    std::function<void()> make;
    bool goes;
  };
  const std::vector<Shape> shapes{
      {"empty file", [&] { home.write(".claude/settings.json.lock", ""); }, true},
      {"file with bytes", [&] { home.write(".claude/settings.json.lock", "12345\n"); }, false},
      {"link to an empty file",
       [&] { fs::create_symlink(home.write("elsewhere/empty", ""), lock); }, false},
  };
  struct Step {
    std::string name;
    std::function<bool()> run;
  };
  const std::vector<Step> steps{
      {"harrow-cli install",
       [] {
         auto r = installClaudeHooks();
         return r && r->ok();
       }},
      {"hub install", [] { return vireo_drover_install_hooks("claude-code") == 0; }},
      {"hub removal", [] { return vireo_drover_uninstall_hooks("claude-code") == 0; }},
  };
  for (const auto& shape : shapes) {
    for (const auto& step : steps) {
      SCOPED_TRACE(shape.name + ", " + step.name);
      home.write(".claude/settings.json", R"({"model": "opus"})");
      shape.make();
      ASSERT_TRUE(step.run());
      EXPECT_EQ(present(lock), !shape.goes);
      if (!shape.goes) {
        EXPECT_FALSE(fs::is_directory(fs::symlink_status(lock)));
        fs::remove(lock);
      }
    }
  }
}

// A lock folder that stays young for the whole wait (its time lies ahead, as after the
// clock was set back): each step fails within the wait, naming the folder and its age and
// the file, which keeps its bytes; the folder is not ours to remove.
TEST_F(SettingsLock, ClaudeCodesLockFolderThatStaysYoungFailsTheStepNamingIt) {
  const fs::path file = home.write(".claude/settings.json", R"({"model": "opus"})");
  const fs::path folder = agentLockOf(file);
  fs::create_directory(folder);
  setFolderTime(folder, std::chrono::hours(-1));
  auto named = [&](std::chrono::milliseconds wait) {
    return literal(file.string() + ": the lock folder " + folder.string() + " (dated ") + "3[56][0-9][0-9]" +
           literal(" s ahead) stayed for " + std::to_string(wait.count()) + " ms; it was left unchanged");
  };

  platform::agent_settings::setLockWaitForTesting(50ms);
  const auto profile = *profiles::profile_for_agent("claude-code");
  for (bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "hub removal" : "hub install");
    auto done = removal ? profiles::uninstall_at(profile, file) : profiles::install_at(profile, file);
    ASSERT_FALSE(done);
    EXPECT_TRUE(matches(named(50ms), done.error())) << done.error();
    EXPECT_EQ(removal ? vireo_drover_uninstall_hooks("claude-code") : vireo_drover_install_hooks("claude-code"), -2);
  }
  platform::agent_settings::setLockWaitForTesting(std::nullopt);

  // harrow-cli's whole wait.
  auto cli = installClaudeHooks(120s);
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_FALSE(cli->timedOut);
  EXPECT_NE(cli->exitCode, 0);
  const std::string failed = literal("Claude Code hooks install failed: ");
  EXPECT_TRUE(matches(failed + named(platform::agent_settings::kLockWait) + "\\n", cli->out)) << cli->out;

  EXPECT_EQ(testsupport::readFile(file), R"({"model": "opus"})");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
}

// A lock folder that nobody holds, left by a Claude Code save or an install of ours that was
// killed: once older than Claude Code's own stale time, each installer takes it over at
// once, as Claude Code does, and removes it after its write.
TEST_F(SettingsLock, StaleClaudeCodeLockFolderIsTakenOverByBothInstallers) {
  const fs::path file = home.home() / ".claude/settings.json";
  struct Step {
    std::string name;
    std::function<bool()> run;
    bool installs;
  };
  const std::vector<Step> steps{
      {"harrow-cli install",
       [] {
         auto r = installClaudeHooks();
         return r && r->ok();
       },
       true},
      {"hub install", [] { return vireo_drover_install_hooks("claude-code") == 0; }, true},
      {"hub removal", [] { return vireo_drover_uninstall_hooks("claude-code") == 0; }, false},
  };
  for (auto age : {std::chrono::seconds(2 * 3600), std::chrono::seconds(11)}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name + ", folder " + std::to_string(age.count()) + " s old");
      home.write(".claude/settings.json", R"({"model": "opus"})");
      if (!step.installs) {
        ASSERT_EQ(vireo_drover_install_hooks("claude-code"), 0);
      }
      fs::create_directory(agentLockOf(file));
      setFolderTime(agentLockOf(file), age);
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(step.run());
      // Well within the wait of 10 s that a folder held by someone gets.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      EXPECT_FALSE(present(agentLockOf(file)));
      const auto commands = commandsIn(file);
      EXPECT_EQ(hasCommand(commands, "bridge --source claude"), step.installs);
      EXPECT_EQ(platform::json::parse(testsupport::readFile(file))->value("model", ""), "opus");
    }
  }
}

// A stale folder that cannot be removed (something was put into it) stays as it is: the step
// fails at once, naming the folder and its age.
TEST_F(SettingsLock, StaleLockFolderThatCannotGoFailsTheStepNamingIt) {
  const fs::path file = home.write(".claude/settings.json", R"({"model": "opus"})");
  const fs::path folder = agentLockOf(file);
  home.write(".claude/settings.json.lock/note", "");
  setFolderTime(folder, std::chrono::hours(2));
  auto done = profiles::install_at(*profiles::profile_for_agent("claude-code"), file);
  ASSERT_FALSE(done);
  EXPECT_TRUE(matches(literal(file.string() + ": the lock folder " + folder.string() + " (made ") + "72[0-9][0-9]" +
                          literal(" s ago) could not be removed: Directory not empty; it was left unchanged"),
                      done.error()))
      << done.error();
  EXPECT_EQ(vireo_drover_install_hooks("claude-code"), -2);
  EXPECT_TRUE(present(folder / "note"));
  EXPECT_EQ(testsupport::readFile(file), R"({"model": "opus"})");
}

// A young folder is waited for: the hub's short wait runs out and names the folder and its
// age; harrow-cli's wait outlasts it, and harrow-cli takes it over only once it is older
// than Claude Code's stale time.
TEST_F(SettingsLock, YoungClaudeCodeLockFolderIsWaitedFor) {
  const fs::path file = home.write(".claude/settings.json", R"({"model": "opus"})");
  const fs::path folder = agentLockOf(file);
  fs::create_directory(folder);
  setFolderTime(folder, 1s);

  platform::agent_settings::setLockWaitForTesting(200ms);
  auto done = profiles::install_at(*profiles::profile_for_agent("claude-code"), file);
  ASSERT_FALSE(done);
  EXPECT_TRUE(matches(literal(file.string() + ": the lock folder " + folder.string() + " (made ") + "[0-9]+" +
                          literal(" s ago) stayed for 200 ms; it was left unchanged"),
                      done.error()))
      << done.error();
  EXPECT_EQ(vireo_drover_install_hooks("claude-code"), -2);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
  EXPECT_EQ(testsupport::readFile(file), R"({"model": "opus"})");
  platform::agent_settings::setLockWaitForTesting(std::nullopt);

  const auto madeAt = folderTime(folder);
  auto cli = installClaudeHooks(120s);
  const auto finished = std::chrono::system_clock::now();
  ASSERT_TRUE(cli) << cli.error();
  EXPECT_TRUE(cli->ok()) << cli->out;
  EXPECT_GE(finished - madeAt, platform::agent_settings::kAgentFolderStale);
  EXPECT_FALSE(present(folder));
  EXPECT_TRUE(hasCommand(commandsIn(file), "bridge --source claude"));
}

// Holds the lock of our install memory, which harrow-cli's install of a settings file with
// an empty event list takes after its write, while it still holds Claude Code's lock folder.
class InstallMemoryLock {
 public:
  explicit InstallMemoryLock(const fs::path& dataRoot)
      : path_(platform::files::lockPathFor(dataRoot / "hook_install_memory.json")) {
    fs::create_directories(dataRoot);
    fs::permissions(dataRoot, fs::perms::owner_all, fs::perm_options::replace);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~InstallMemoryLock() { ::close(fd_); }
  InstallMemoryLock(const InstallMemoryLock&) = delete;
  InstallMemoryLock& operator=(const InstallMemoryLock&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// harrow-cli ended by a signal while it holds Claude Code's lock folder: SIGTERM, SIGHUP and
// SIGINT still end it, and it removes the folder first; SIGKILL leaves the folder, which
// blocks only until it is older than Claude Code's stale time and is then taken over.
TEST_F(SettingsLock, InstallerEndedWhileHoldingTheLockFolder) {
  const fs::path file = home.home() / ".claude/settings.json";
  const fs::path folder = agentLockOf(file);
  for (int signal : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    home.write(".claude/settings.json", R"({"hooks": {"Stop": []}, "model": "opus"})");
    fs::remove_all(home.dataRoot());
    {
      InstallMemoryLock memory(home.dataRoot());
      OpenWatch opens(home.dataRoot(), memory.path().filename().string());
      auto cli = platform::process::Child::start({HARROW_BIN_HARROW_CLI, "install", "hooks", "claude"});
      ASSERT_TRUE(cli) << cli.error();
      const auto giveUp = std::chrono::steady_clock::now() + 60s;
      ASSERT_TRUE(opens.await(1, [&] { return cli->running() && std::chrono::steady_clock::now() < giveUp; }));
      ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder))) << "harrow-cli holds the folder";
      ASSERT_EQ(::kill(cli->pid(), signal), 0);
      auto exit = cli->wait(60s);
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->signal, signal);
    }
    if (signal != SIGKILL) {
      EXPECT_FALSE(present(folder));
      continue;
    }
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    platform::agent_settings::setLockWaitForTesting(50ms);
    EXPECT_EQ(vireo_drover_install_hooks("claude-code"), -2);
    platform::agent_settings::setLockWaitForTesting(std::nullopt);
    setFolderTime(folder, 11s);
    auto cli = installClaudeHooks();
    ASSERT_TRUE(cli && cli->ok());
    EXPECT_FALSE(present(folder));
    EXPECT_TRUE(hasCommand(commandsIn(file), "bridge --source claude"));
  }
}

}  // namespace settings_lock_test
