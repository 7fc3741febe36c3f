#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "drover/src/terminal/jump.h"
#include "drover/src/terminal/tmux.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "tests/drover/terminal/fake_tool.h"
#include "tests/support/test_support.h"

namespace tmux_test {

using namespace vireo_drover::terminal;
using tmux::TmuxTarget;
using terminal_fakes::FakeTool;
namespace fs = std::filesystem;
using process_tree::ProcessTree;

TEST(TmuxTarget, ParseAndText) {
  const std::pair<std::string_view, std::optional<TmuxTarget>> cases[] = {
      {"main:2.1", TmuxTarget{"main", "2", "1"}},
      {"a:b", std::nullopt},
      {"nocolon.1", std::nullopt},
      {"s:1.2.3", TmuxTarget{"s", "1", "2.3"}},
      {"s:a:b.c", TmuxTarget{"s", "a:b", "c"}},
      {":.", TmuxTarget{"", "", ""}},
      {"my session:x.y", TmuxTarget{"my session", "x", "y"}},
      {"s.1:2", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(TmuxTarget::parse(text), want) << text;
  EXPECT_EQ((TmuxTarget{"main", "2", "1"}).to_string(), "main:2.1");
}

TEST(PaneInListing, AncestryAgainstPaneLines) {
  // 500 <- 501 <- ... <- 560: process 500 + k has parent 500 + k + 1.
  ProcessTree tree;
  for (std::uint32_t p = 500; p < 560; ++p) tree[p] = {p + 1, std::nullopt, "sh"};
  auto pane = [&](std::string_view listing, std::uint32_t pid) { return tmux::pane_in_listing(listing, pid, tree); };

  EXPECT_EQ(pane("work:1.0 502\n", 500), (TmuxTarget{"work", "1", "0"}));  // the parent's parent
  EXPECT_EQ(pane("work:1.0 500", 500), (TmuxTarget{"work", "1", "0"}));    // the agent itself
  // Both are ancestors: the first listed wins, not the nearest.
  EXPECT_EQ(pane("far:1.0 520\nnear:2.0 501\n", 500), (TmuxTarget{"far", "1", "0"}));
  // 50 comparisons: the 49th ancestor matches, the 50th does not.
  EXPECT_EQ(pane("s:0.0 549\n", 500), (TmuxTarget{"s", "0", "0"}));
  EXPECT_EQ(pane("s:0.0 550\n", 500), std::nullopt);
  // Malformed lines are skipped; "+" is allowed; CR before LF is dropped.
  EXPECT_EQ(pane("nospace\nmy session:1.0 501\nx:1.0 -501\nx:1.0 501x\nok:3.4 +501\r\n", 500),
            (TmuxTarget{"ok", "3", "4"}));
  // A matching line whose address does not parse gives no pane.
  EXPECT_EQ(pane("bad 501\nok:1.1 501\n", 500), std::nullopt);
  // Without a table only the agent itself is compared.
  EXPECT_EQ(tmux::pane_in_listing("w:1.0 501\n", 500, {}), std::nullopt);
  EXPECT_EQ(tmux::pane_in_listing("w:1.0 500\n", 500, {}), (TmuxTarget{"w", "1", "0"}));
  // The walk stops at 1 and at ids missing from the table.
  const ProcessTree to_init{{9, {1, {}, "sh"}}, {1, {0, {}, "init"}}};
  EXPECT_EQ(tmux::pane_in_listing("w:1.0 0\n", 9, to_init), std::nullopt);
  EXPECT_EQ(tmux::pane_in_listing("w:1.0 1\n", 9, to_init), (TmuxTarget{"w", "1", "0"}));
}

// An isolated tmux server: TMUX_TMPDIR a fresh folder, TMUX unset; the code under test
// finds the same server through the inherited environment.
struct RealTmux : ::testing::Test {
  testsupport::TempDir dir;
  testsupport::ScopedEnv tmux_tmpdir{"TMUX_TMPDIR", dir.path().string()};
  testsupport::ScopedEnv tmux_unset{"TMUX", std::nullopt};
  testsupport::TempDir fakes;
  FakeTool open{fakes / "open"};
  FakeTool osascript{fakes / "osascript"};

  RealTmux() {
    platform::tools::setPath("open", open.path().string());
    platform::tools::setPath("osascript", osascript.path().string());
  }
  ~RealTmux() override {
    tmux({"kill-server"});
    platform::tools::reset();
  }

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/tmux");
    platform::process::Options o;
    o.timeout = std::chrono::seconds(10);
    auto r = platform::process::run(args, o);
    if (!r || !r->ok()) return "<failed>";
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::uint32_t pane_pid(const std::string& target) {
    return static_cast<std::uint32_t>(std::stoul(tmux({"display", "-p", "-t", target, "#{pane_pid}"})));
  }

  std::string active() { return tmux({"display", "-p", "-t", "work", "#{window_index}.#{pane_index}"}); }

  // Waits (bounded) for a file that a pane writes.
  std::uint32_t read_pid_file(const fs::path& file) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(file);
      std::uint32_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
};

TEST_F(RealTmux, FindsAndSelectsThePaneOfAProcessAndItsGrandchild) {
  // Window 0: pane 0 runs a shell whose child's child sleeps; pane 1 is split off it.
  // Window 1 is created last and is active.
  dir.write("child.sh", "/bin/sh '" + (dir / "grandchild.sh").string() + "'\ntrue\n");
  dir.write("grandchild.sh", "echo $$ > '" + (dir / "grandchild.pid").string() + "'\nexec sleep 60\n");
  ASSERT_NE(tmux({"new-session", "-d", "-s", "work", "-x", "80", "-y", "24",
                  "/bin/sh '" + (dir / "child.sh").string() + "'; true"}),
            "<failed>");
  ASSERT_NE(tmux({"split-window", "-t", "work:0", "sleep 60"}), "<failed>");
  ASSERT_NE(tmux({"new-window", "-t", "work", "sleep 60"}), "<failed>");
  ASSERT_EQ(active(), "1.0");

  const std::uint32_t agent = read_pid_file(dir / "grandchild.pid");
  ASSERT_GT(agent, 0u);
  EXPECT_EQ(tmux::find_pane_for_pid(agent), (TmuxTarget{"work", "0", "0"}));
  EXPECT_EQ(tmux::find_pane_for_pid(pane_pid("work:0.1")), (TmuxTarget{"work", "0", "1"}));
  EXPECT_EQ(tmux::find_pane_for_pid(static_cast<std::uint32_t>(getpid())), std::nullopt);

  EXPECT_EQ(jump::jump_via_tmux_pid(agent), JumpResult::focused());
  EXPECT_EQ(active(), "0.0");
  EXPECT_EQ(jump::jump_via_tmux_pid(pane_pid("work:1.0")), JumpResult::focused());
  EXPECT_EQ(active(), "1.0");
  // No terminal application hosts the detached server: nothing is activated.
  EXPECT_TRUE(open.calls().empty());
}

TEST_F(RealTmux, NoServer) {
  EXPECT_EQ(tmux::find_pane_for_pid(static_cast<std::uint32_t>(getpid())), std::nullopt);
  EXPECT_EQ(jump::jump_via_tmux_pid(static_cast<std::uint32_t>(getpid())),
            JumpResult::failed("Could not find tmux pane for agent"));
}

TEST_F(RealTmux, SwitchErrors) {
  ASSERT_NE(tmux({"new-session", "-d", "-s", "work", "sleep 60"}), "<failed>");
  EXPECT_EQ(tmux::switch_to_pane({"work", "7", "0"}).error(), "Failed to select tmux window work:7");
  EXPECT_EQ(tmux::switch_to_pane({"work", "0", "5"}).error(), "Failed to select tmux pane work:0.5");
  EXPECT_TRUE(tmux::switch_to_pane({"work", "0", "0"}).has_value());

  // The pane list still names a window that has gone.
  fakes.write("tmux",
              "#!/bin/sh\nif [ \"$1\" = list-panes ]; then echo \"work:7.0 $PPID\"; exit 0; fi\n"
              "exec /usr/bin/tmux \"$@\"\n");
  fs::permissions(fakes / "tmux", fs::perms::owner_all);
  platform::tools::setPath("tmux", (fakes / "tmux").string());
  EXPECT_EQ(tmux::find_tmux_path(), (fakes / "tmux").string());
  EXPECT_EQ(jump::jump_via_tmux_pid(static_cast<std::uint32_t>(getpid())),
            JumpResult::failed("Failed to switch tmux pane: Failed to select tmux window work:7"));

  // A stand-in path that does not exist hides tmux.
  platform::tools::setPath("tmux", (fakes / "missing").string());
  EXPECT_EQ(tmux::find_tmux_path(), std::nullopt);
  EXPECT_EQ(tmux::switch_to_pane({"work", "0", "0"}).error(), "tmux not found");
  EXPECT_EQ(tmux::find_pane_for_pid(static_cast<std::uint32_t>(getpid())), std::nullopt);
}

TEST_F(RealTmux, ActivatesTheTerminalThatHostsTheAgent) {
  // The pane list is a stand-in naming the test process's pane; the test's own ancestry
  // ends in no known terminal here, so its parent is reported through a fake listing
  // whose walk starts at a copy of sleep named like a terminal.
  ASSERT_NE(tmux({"new-session", "-d", "-s", "work", "sleep 60"}), "<failed>");
  const fs::path foot = fakes / "term/foot";
  fs::create_directories(foot.parent_path());
  fs::copy_file("/bin/sleep", foot);
  fs::permissions(foot, fs::perms::owner_all);
  // foot runs as a child of a shell whose pane line is listed: agent = foot itself.
  fakes.write("tmux",
              "#!/bin/sh\nif [ \"$1\" = list-panes ]; then echo \"work:0.0 $(cat '" + (fakes / "foot.pid").string() +
                  "')\"; exit 0; fi\nexec /usr/bin/tmux \"$@\"\n");
  fs::permissions(fakes / "tmux", fs::perms::owner_all);
  platform::tools::setPath("tmux", (fakes / "tmux").string());
  platform::process::Options o;
  o.timeout = std::chrono::seconds(5);
  // Start foot in the background through a shell that records its pid.
  ASSERT_TRUE(platform::process::run({"/bin/sh", "-c", "'" + foot.string() + "' 30 >/dev/null 2>&1 & echo $! > '" +
                                                           (fakes / "foot.pid").string() + "'"},
                                     o));
  const std::uint32_t agent = read_pid_file(fakes / "foot.pid");
  ASSERT_GT(agent, 0u);
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(agent) + "/exe", ec) == foot) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  open.answer(0);
  EXPECT_EQ(jump::jump_via_tmux_pid(agent), JumpResult::focused());
  ASSERT_EQ(open.calls().size(), 1u);
  EXPECT_EQ(open.calls()[0].args, (std::vector<std::string>{"-a", "foot"}));
  // A failed activation is not reported.
  open.answer(1);
  osascript.answer(1, "", "no");
  EXPECT_EQ(jump::jump_via_tmux_pid(agent), JumpResult::focused());
  ::kill(static_cast<pid_t>(agent), SIGKILL);
}

}  // namespace tmux_test
