/*
 * Tests the process-tree code behind the terminal jump. It covers terminal-name matching, parsing
 * a ps listing into a pid-keyed ProcessTree, building the tree from a process table or live from
 * /proc, walking parent links to find tmux or a terminal, and reading terminal-related environment
 * variables from a process and its ancestors. The live tests start real children with posix_spawn,
 * each in its own process group through Spawned. Chain links shells so that each level can change
 * its environment before starting the next. Tests poll /proc until children have exec'd before
 * reading, since a table read earlier could catch a process between two programs.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "drover/src/terminal/process_tree.h"
#include "drover/src/terminal/registry.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "tests/support/test_support.h"

// Needed only to pass the test's own environment to the zombie child below.
extern char** environ;

namespace process_tree_test {

using namespace vireo_drover::terminal::process_tree;
using vireo_drover::terminal::registry::is_terminal;
namespace fs = std::filesystem;

// Matches are whole words with case ignored: a digit beside kitty blocks the match while an
// underscore does not, and st matches alone or as a path's last part but not inside test.
TEST(IsTerminal, WholeWordsIgnoringCase) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/Applications/iTerm.app/Contents/MacOS/iTerm2", true},
      {"wezterm-gui", true},
      {"-zsh", false},
      {"test", false},
      {"st", true},
      {"/usr/bin/st", true},
      {"TERMINAL", true},
      {"/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal", true},
      {"Code Helper (Plugin)", true},
      {"codex", false},
      {"/usr/bin/tmux", false},
      {"zellij", true},
      {"Wave Terminal", true},
      {"kitty2", false},
      {"2kitty", false},
      {"_kitty", true},
      {"", false},
      {"/opt/foot", true},
      {"footprint", false},
      {"Windows Terminal.exe", true},
  };
  for (auto [name, want] : cases) EXPECT_EQ(is_terminal(name), want) << name;
}

TEST(ParsePsListing, MacOsRows) {
  const std::string listing =
      "  PID  PPID TTY      COMM\n"
      "    1     0 ??       /sbin/launchd\n"
      "  412     1 ??       /Applications/iTerm.app/Contents/MacOS/iTerm2\n"
      "  900   412 ttys003  -zsh\r\n"
      "  901   900 ttys003  /Applications/Visual Studio Code.app/Contents/MacOS/Electron\n"
      "  +12  +900 ttys003  node\n"
      "  abc   900 ttys003  bad\n"
      "  903  -900 ttys003  bad\n"
      "  904   900 ttys003\n"
      "\n"
      " 4294967296 1 ?? too-big\n"
      "  900   1   ttys009   replaced   twice\n";
  auto tree = parse_ps_listing(listing);
  // The second row for 900 replaces the first one entirely, parent and tty included.
  ProcessTree want{
      {1, {0, std::nullopt, "/sbin/launchd"}},
      {412, {1, std::nullopt, "/Applications/iTerm.app/Contents/MacOS/iTerm2"}},
      {900, {1, "ttys009", "replaced twice"}},
      {901, {900, "ttys003", "/Applications/Visual Studio Code.app/Contents/MacOS/Electron"}},
      {12, {900, "ttys003", "node"}},
  };
  EXPECT_EQ(tree, want);
  EXPECT_TRUE(parse_ps_listing("").empty());
  // Unparseable bytes give an empty tree rather than an error.
  EXPECT_TRUE(parse_ps_listing("\xff\xfe garbage\n").empty());
}

TEST(BuildTree, FromAProcessTable) {
  auto entry = [](pid_t pid, std::optional<pid_t> parent, std::optional<std::string> tty,
                  std::optional<std::string> command) {
    platform::FixedProcessTable::Entry e;
    e.pid = pid;
    e.parentPid = parent;
    e.terminal = std::move(tty);
    e.command = std::move(command);
    return e;
  };
  // The entry for 12 has no parent and is dropped, a missing terminal stays nullopt, and 13's
  // missing command becomes an empty string.
  platform::FixedProcessTable table({
      entry(10, 1, "pts/2", "/usr/bin/foot"),
      entry(11, 10, std::nullopt, "/bin/bash"),
      entry(12, std::nullopt, std::nullopt, "gone"),
      entry(13, 11, std::nullopt, std::nullopt),
  });
  ProcessTree want{
      {10, {1, "pts/2", "/usr/bin/foot"}},
      {11, {10, std::nullopt, "/bin/bash"}},
      {13, {11, std::nullopt, ""}},
  };
  EXPECT_EQ(build_tree(table), want);
}

TEST(BuildTree, LiveTableHoldsThisProcess) {
  auto tree = build_tree();
  auto self = tree.find(static_cast<std::uint32_t>(getpid()));
  ASSERT_NE(self, tree.end());
  EXPECT_EQ(self->second.ppid, static_cast<std::uint32_t>(getppid()));
  // The live table gives this process its full executable path, as /proc/self/exe resolves it.
  EXPECT_EQ(self->second.comm, fs::read_symlink("/proc/self/exe").string());
}

// The live table reads /proc its own way; its rows must be those of the system table, also
// for a process on a terminal and for one whose executable is gone (its short name, which
// here holds blanks and parentheses).
TEST(BuildTree, LiveTableRowsMatchTheSystemTable) {
  testsupport::TempDir dir;
  // Blanks and a closing parenthesis in the name test a stat reader that stops at the first
  // parenthesis.
  const fs::path odd = dir / "a) (b c";
  fs::copy_file("/bin/true", odd);
  pid_t zombie = 0;
  std::string odd_path = odd.string();
  char* zombie_argv[] = {odd_path.data(), nullptr};
  // The child is not reaped until the end, so once /bin/true exits it stays a zombie whose
  // executable link is gone.
  ASSERT_EQ(posix_spawn(&zombie, odd_path.c_str(), nullptr, nullptr, zombie_argv, environ), 0);
  auto state_of = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The name in stat is enclosed in parentheses and may itself hold ')', so the state letter is
    // two characters after the last one; a short or missing file gives '?'.
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  for (int i = 0; i < 500 && state_of(zombie) != 'Z'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state_of(zombie), 'Z');

  // A private tmux server on a socket in the temp dir, so the test never shares a server with
  // anything else.
  const std::string socket = (dir / "tmux").string();
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socket});
    platform::process::Options o;
    o.timeout = std::chrono::seconds(10);
    auto r = platform::process::run(args, o);
    // Any failure yields empty output, which the pane check turns into pid 0 and an assertion
    // failure.
    return r && r->ok() ? r->out : std::string();
  };
  tmux({"new-session", "-d", "-x", "80", "-y", "24", "sleep 30"});
  const std::string pane_text = tmux({"display", "-p", "#{pane_pid}"});
  const auto pane = static_cast<std::uint32_t>(std::stoul(pane_text.empty() ? "0" : pane_text));
  ASSERT_NE(pane, 0u);
  // The pane's shell execs sleep: read both tables only once it has, or they may straddle the exec.
  const auto pane_exe = [&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pane) + "/exe", ec).filename().string();
  };
  for (int i = 0; i < 500 && pane_exe() != "sleep"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pane_exe(), "sleep");

  const auto live = build_tree();
  // Both tables are read back to back while the pane and the zombie still exist, before the server
  // is killed and the zombie reaped.
  const auto system = build_tree(platform::ProcessTable::system());
  tmux({"kill-server"});
  waitpid(zombie, nullptr, 0);

  for (std::uint32_t pid : {static_cast<std::uint32_t>(getpid()), static_cast<std::uint32_t>(zombie), pane}) {
    ASSERT_TRUE(live.contains(pid)) << pid;
    ASSERT_TRUE(system.contains(pid)) << pid;
    EXPECT_EQ(live.at(pid), system.at(pid)) << pid;
  }
  // For the zombie the command falls back to the short name from stat, blanks and parentheses
  // intact.
  EXPECT_EQ(live.at(static_cast<std::uint32_t>(zombie)).comm, "a) (b c");
  EXPECT_TRUE(live.at(pane).tty && live.at(pane).tty->starts_with("pts/"));
}

TEST(Walks, TmuxAndTerminalAncestry) {
  const ProcessTree tree{
      {50, {40, "ttys1", "node"}},
      {40, {30, "ttys1", "-zsh"}},
      {30, {20, std::nullopt, "/usr/local/bin/tmux"}},
      {20, {10, std::nullopt, "/Applications/Ghostty.app/Contents/MacOS/ghostty"}},
      {10, {1, std::nullopt, "/Applications/kitty.app/Contents/MacOS/kitty"}},
      {1, {0, std::nullopt, "tmux kitty"}},
  };
  // The walk from 50 meets tmux at 30, two steps up.
  EXPECT_TRUE(is_in_tmux(50, tree));
  EXPECT_FALSE(is_in_tmux(20, tree));  // process 1 is never walked through
  EXPECT_FALSE(is_in_tmux(50, {}));
  EXPECT_FALSE(is_in_tmux(99, tree));
  // The nearest terminal wins: Ghostty at 20 comes before kitty at 10, and the starting process
  // itself counts, as the call for 10 shows.
  EXPECT_EQ(find_terminal_app_name(50, tree), "/Applications/Ghostty.app/Contents/MacOS/ghostty");
  EXPECT_EQ(find_terminal_app_name(10, tree), "/Applications/kitty.app/Contents/MacOS/kitty");
  EXPECT_EQ(find_terminal_app_name(1, tree), std::nullopt);
  EXPECT_EQ(find_terminal_app_name(50, {}), std::nullopt);
  EXPECT_EQ(find_terminal_app_name(40, {{40, {30, {}, "-zsh"}}}), std::nullopt);  // parent missing

  // Twenty processes at most, which also ends a loop in the parent links.
  ProcessTree chain;
  for (std::uint32_t p = 100; p < 125; ++p) chain[p] = {p + 1, std::nullopt, "sh"};
  // Counting 100 itself, 119 is the twentieth process, so tmux there is seen; at 120, the
  // twenty-first, it is not.
  chain[119].comm = "tmux";
  EXPECT_TRUE(is_in_tmux(100, chain));
  chain[119].comm = "sh";
  chain[120].comm = "tmux";
  EXPECT_FALSE(is_in_tmux(100, chain));
  chain[120].comm = "xterm";
  EXPECT_EQ(find_terminal_app_name(100, chain), std::nullopt);
  // Two processes naming each other as parent; only the step limit ends these walks.
  const ProcessTree loop{{7, {8, {}, "sh"}}, {8, {7, {}, "sh"}}};
  EXPECT_FALSE(is_in_tmux(7, loop));
  EXPECT_EQ(find_terminal_app_name(7, loop), std::nullopt);
}

// Children started with an exact environment, killed (with their process group) at the end.
class Spawned {
 public:
  // argv[0] must be a path because posix_spawn does no PATH search, and the child gets exactly env
  // with nothing inherited. Process group 0 makes the child lead a new group, so the destructor's
  // kill of the negative pid reaches whatever it started too.
  Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // A failed spawn leaves pid -1, which makes the destructor do nothing.
    if (posix_spawn(&pid_, a[0], nullptr, &attr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
  }
  ~Spawned() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits (bounded) until a file holds `lines` lines; returns them.
std::vector<std::uint32_t> await_pids(const fs::path& file, std::size_t lines) {
  // Rereads the whole file each try, 500 tries 10 ms apart; on timeout the empty result makes
  // callers' size checks fail.
  for (int i = 0; i < 500; ++i) {
    std::vector<std::uint32_t> pids;
    std::ifstream in(file);
    for (std::uint32_t p; in >> p;) pids.push_back(p);
    if (pids.size() >= lines) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// A chain of shells, each started by the previous one after it changed the environment
// with `steps[k]` (shell commands), the last one replaced by `leaf` sleeping.
struct Chain {
  testsupport::TempDir dir;
  std::unique_ptr<Spawned> top;
  std::vector<std::uint32_t> pids;  // outermost first, the leaf last

  Chain(const std::vector<std::string>& top_env, const std::vector<std::string>& steps, const fs::path& leaf,
        const std::vector<std::string>& shells = {}) {
    const fs::path pid_file = dir / "pids";
    const std::size_t levels = steps.size() + 1;
    for (std::size_t k = 0; k < levels; ++k) {
      // Each level appends its pid before starting the next, so the file lists levels outermost
      // first. With steps {A, B} there are three scripts: level0 runs A then level1, level1 runs B
      // then level2, and level2 execs the leaf.
      std::string script = "echo $$ >> '" + pid_file.string() + "'\n";
      if (k + 1 < levels) {
        const std::string shell = k < shells.size() && !shells[k].empty() ? shells[k] : "/bin/sh";
        // The trailing true keeps the starting command from being the script's last line, so the
        // shell cannot be replaced by it and each level stays its own process.
        script += steps[k] + "\n" + shell + " '" + (dir / ("level" + std::to_string(k + 1))).string() + "'\ntrue\n";
      } else {
        script += "exec '" + leaf.string() + "' 30\n";
      }
      dir.write("level" + std::to_string(k), script);
    }
    top = std::make_unique<Spawned>(std::vector<std::string>{"/bin/sh", (dir / "level0").string()}, top_env);
    pids = await_pids(pid_file, levels);
    // The leaf replaced its shell: wait until it runs the sleeping program.
    for (int i = 0; i < 500 && !pids.empty(); ++i) {
      std::error_code ec;
      // The leaf is a private copy, so its path identifies it once the exec has happened.
      if (fs::read_symlink("/proc/" + std::to_string(pids.back()) + "/exe", ec) == leaf) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The live table, cut off above the chain so that no walk reaches the test process.
  ProcessTree tree() const {
    ProcessTree t = build_tree();
    // Process 1 is never walked through, so this stops every walk at the chain's top instead of
    // climbing into the test runner's environment.
    t[pids.front()].ppid = 1;
    return t;
  }
};

// A copy gives the program a name of the test's choosing, which the tree shows as its command;
// owner_all makes it executable.
fs::path copy_of(const fs::path& program, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

TEST(TerminalEnv, NearestProcessWinsAndEmptyValuesStay) {
  testsupport::TempDir bin;
  const fs::path sleep = copy_of("/bin/sleep", bin / "agent");
  // Level0 gets this environment, level1 adds the middle session id and KITTY_WINDOW_ID=7, and the
  // leaf sets TERM_PROGRAM, empties TMUX, sets the pane and drops the session id.
  Chain chain({"TERM_PROGRAM=outer", "TMUX=/tmp/outer,1,0", "ITERM_SESSION_ID=outer", "PATH=/usr/bin:/bin"},
              {"export ITERM_SESSION_ID=middle KITTY_WINDOW_ID=7",
               "export TERM_PROGRAM=agent TMUX= WEZTERM_PANE=3; unset ITERM_SESSION_ID"},
              sleep);
  ASSERT_EQ(chain.pids.size(), 3u);
  const auto tree = chain.tree();
  auto env = read_terminal_env(chain.pids.back(), tree);
  EXPECT_EQ(env.term_program, "agent");          // the agent's own value over its parent's
  EXPECT_EQ(env.tmux, "");                       // set to nothing near the agent: farther values unused
  EXPECT_EQ(env.iterm_session_id, "middle");     // from the nearest process that holds it
  EXPECT_EQ(env.kitty_window_id, "7");
  EXPECT_EQ(env.wezterm_pane, "3");
  EXPECT_EQ(env.waveterm_jwt, std::nullopt);
  EXPECT_EQ(env.cmux_surface_id, std::nullopt);

  // Without a table only the agent's own environment is read.
  auto own = read_terminal_env(chain.pids.back(), {});
  EXPECT_EQ(own.term_program, "agent");
  EXPECT_EQ(own.iterm_session_id, std::nullopt);
  EXPECT_EQ(own.tmux, "");
  // The top shell still holds its original TERM_PROGRAM.
  EXPECT_EQ(read_terminal_env(chain.pids.front(), {}).term_program, "outer");
}

TEST(TerminalEnv, WalkStopsAtTheTerminalAfterReadingIt) {
  testsupport::TempDir bin;
  const fs::path sleep = copy_of("/bin/sleep", bin / "agent");
  const fs::path foot = copy_of("/bin/sh", bin / "foot");  // a shell named like a terminal
  // level0 (sh) holds WAVETERM_TABID and removes it before starting the terminal,
  // which gets CMUX_SURFACE_ID; the shell below it sets TERM_PROGRAM.
  Chain chain({"WAVETERM_TABID=beyond", "ZELLIJ_SESSION_NAME=beyond", "PATH=/usr/bin:/bin"},
              {"unset WAVETERM_TABID; export CMUX_SURFACE_ID=surface", "export TERM_PROGRAM=shell"}, sleep,
              {foot.string()});
  ASSERT_EQ(chain.pids.size(), 3u);
  const auto tree = chain.tree();
  // The walk stops only because this command path is one is_terminal accepts.
  ASSERT_EQ(tree.at(chain.pids[1]).comm, foot.string());
  auto env = read_terminal_env(chain.pids.back(), tree);
  EXPECT_EQ(env.term_program, "shell");
  EXPECT_EQ(env.cmux_surface_id, "surface");
  EXPECT_EQ(env.zellij_session_name, "beyond");  // the terminal's own environment is read
  EXPECT_EQ(env.waveterm_tabid, std::nullopt);   // only its parent held it
  EXPECT_EQ(find_terminal_app_name(chain.pids.back(), tree), foot.string());
}

// 21 independent sleeps linked by a made-up table: level k's parent is level k+1 and level 20's
// parent is 1. From level 0 twenty processes reach level 19, so its TERM_PROGRAM is read and level
// 20's TMUX is not.
TEST(TerminalEnv, TwentyProcessesAtMostAndNeverProcessOne) {
  testsupport::TempDir bin;
  const fs::path sleep = copy_of("/bin/sleep", bin / "agent");
  // Independent processes linked into a chain by a made-up table: level 19 and 20.
  std::vector<std::unique_ptr<Spawned>> procs;
  for (int level = 0; level < 21; ++level) {
    std::vector<std::string> env{"LEVEL=" + std::to_string(level)};
    if (level == 19) env.push_back("TERM_PROGRAM=level19");
    if (level == 20) env.push_back("TMUX=level20");
    procs.push_back(std::make_unique<Spawned>(std::vector<std::string>{sleep.string(), "30"}, env));
    ASSERT_GT(procs.back()->pid(), 0);
  }
  // A spawned child's environment block appears a little after the spawn returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& p : procs) {
    // read_proc_environ gives nullopt until the child's block exists; the shared five-second
    // deadline bounds all waits together.
    while (!read_proc_environ(static_cast<std::uint32_t>(p->pid())) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ProcessTree tree;
  for (int level = 0; level < 21; ++level) {
    const auto pid = static_cast<std::uint32_t>(procs[level]->pid());
    const auto parent = level + 1 < 21 ? static_cast<std::uint32_t>(procs[level + 1]->pid()) : 1u;
    tree[pid] = {parent, std::nullopt, sleep.string()};
  }
  // Process 1 is present in the table, but the walk still never reads it.
  tree[1] = {0, std::nullopt, "init"};
  auto env = read_terminal_env(static_cast<std::uint32_t>(procs[0]->pid()), tree);
  EXPECT_EQ(env.term_program, "level19");
  EXPECT_EQ(env.tmux, std::nullopt);

  EXPECT_EQ(read_terminal_env(0, tree), TerminalEnv{});
  EXPECT_EQ(read_terminal_env(1, tree), TerminalEnv{});
  // Pid 0 and the largest pid have no /proc entry, so both give nullopt.
  EXPECT_EQ(read_proc_environ(0), std::nullopt);
  EXPECT_EQ(read_proc_environ(0xFFFFFFFFu), std::nullopt);
}

TEST(ReadProcEnviron, LinesOfTheProcessEnvironment) {
  testsupport::TempDir bin;
  const fs::path sleep = copy_of("/bin/sleep", bin / "agent");
  // Entries are returned one per line in block order, each ending in a newline. Entries without
  // '=' and the empty one are dropped, as is the one holding the 0xff byte; values keep later '='
  // signs and their spaces.
  Spawned child({sleep.string(), "30"}, {"A=1", "EMPTY=", "NOEQUALS", "", "B=x=y", "BAD=\xff", "C= spaced "});
  ASSERT_GT(child.pid(), 0);
  std::optional<std::string> text;
  for (int i = 0; i < 500; ++i) {
    text = read_proc_environ(static_cast<std::uint32_t>(child.pid()));
    // The block can appear after the spawn returns, so polling continues until the last entry
    // shows up.
    if (text && text->find("C=") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(text, "A=1\nEMPTY=\nB=x=y\nC= spaced \n");
}

}  // namespace process_tree_test
