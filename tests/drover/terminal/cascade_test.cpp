/*
 * Tests the cascade that brings an agent's terminal forward. It checks the pure lookup tables,
 * then drives jump_to_terminal_with_context with a Recorder of strategy lambdas and with recording
 * fake tools. Fakes for open, osascript and lsof are set by tool path, and fakes for cmux, zellij
 * and tmux sit under a temporary binary root. The cases show the order of steps: cmux, then
 * zellij, then a named tmux pane or tmux ancestry, then a per-terminal strategy, a native app
 * bundle, or activation by name. Two fixtures go further and use a real tmux server on a private
 * socket and a real pty found through lsof.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <thread>

#include "drover/src/terminal/cascade.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "tests/drover/terminal/fake_tool.h"
#include "tests/support/test_support.h"

namespace cascade_test {

using namespace vireo_drover::terminal;
using namespace vireo_drover::terminal::jump;
using process_tree::ProcessTree;
using terminal_fakes::FakeTool;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Gives the quoted value, or "none" when the Text holds nothing, so unset and empty fields read
// differently in recorded calls and failure messages.
std::string shown(const Text& t) { return t ? "\"" + *t + "\"" : "none"; }

// Strategies that record their name and arguments and answer as the test set.
struct Recorder {
  // One formatted entry per strategy call, in call order; tests compare the whole vector, so an
  // extra or missing strategy call fails.
  std::vector<std::string> calls;
  // Every strategy returns this value; it is read each time a lambda runs, so a test can set a
  // failure and check that it comes back unchanged.
  JumpResult answer = JumpResult::focused();

  Strategies strategies() {
    // Captures this, so the Recorder must outlive any Strategies it hands out; the fixture member
    // does.
    auto rec = [this](std::string call) {
      calls.push_back(std::move(call));
      return answer;
    };
    Strategies s;
    // Each lambda writes its name and arguments, e.g. ide("com.microsoft.VSCode","/w"), which
    // shows both which strategy ran and which context fields it got.
    s.via_tmux_pid = [rec](std::uint32_t pid) { return rec("tmux_pid(" + std::to_string(pid) + ")"); };
    s.ide_window = [rec](const Text& b, const Text& c) { return rec("ide(" + shown(b) + "," + shown(c) + ")"); };
    s.iterm_by_session = [rec](const Text& id) { return rec("iterm_session(" + shown(id) + ")"); };
    s.iterm_by_tty_or_cwd = [rec](const Text& t, const Text& c) {
      return rec("iterm_tty(" + shown(t) + "," + shown(c) + ")");
    };
    s.ghostty = [rec](const Text& c, const Text& t, const Text& a) {
      return rec("ghostty(" + shown(c) + "," + shown(t) + "," + shown(a) + ")");
    };
    s.terminal_app = [rec](const Text& t, const Text& c) { return rec("terminal(" + shown(t) + "," + shown(c) + ")"); };
    s.wezterm = [rec](const Text& p, const Text& t, const Text& c) {
      return rec("wezterm(" + shown(p) + "," + shown(t) + "," + shown(c) + ")");
    };
    s.kaku = [rec](const Text& p, const Text& t, const Text& c) {
      return rec("kaku(" + shown(p) + "," + shown(t) + "," + shown(c) + ")");
    };
    s.kitty = [rec](const Text& w, const Text& c) { return rec("kitty(" + shown(w) + "," + shown(c) + ")"); };
    s.warp = [rec](const Text& c) { return rec("warp(" + shown(c) + ")"); };
    s.wave = [rec](const Text& b, const Text& t, const Text& j) {
      return rec("wave(" + shown(b) + "," + shown(t) + "," + shown(j) + ")");
    };
    return s;
  }
};

// Recording stand-ins for open and osascript, and for cmux, zellij and tmux where the
// cascade looks for them.
struct Cascade : ::testing::Test {
  // Declared before the fakes so it exists when their paths are built from it, and is destroyed
  // after them.
  testsupport::TempDir dir;
  FakeTool open{dir / "open"};
  FakeTool osascript{dir / "osascript"};
  FakeTool lsof{dir / "lsof"};
  // These three fakes are not registered by tool path; the cascade finds them only through the
  // binary roots set below.
  FakeTool cmux{dir / "root/usr/local/bin/cmux"};
  FakeTool zellij{dir / "root/usr/local/bin/zellij"};
  FakeTool tmux{dir / "root/usr/bin/tmux"};
  Recorder rec;

  Cascade() {
    platform::tools::setPath("open", open.path().string());
    platform::tools::setPath("osascript", osascript.path().string());
    platform::tools::setPath("lsof", lsof.path().string());
    set_binary_roots({(dir / "root").string(), (dir / "home").string()});
    // lsof exits 1 by default, so tty lookups find nothing unless a test sets output.
    lsof.answer(1);
  }
  // Clears the process-wide roots and tool paths so the next test starts from defaults.
  ~Cascade() override {
    set_binary_roots({});
    platform::tools::reset();
  }

  // Builds fresh strategies on every call; the default empty tree means no process ancestry is
  // known.
  JumpResult run(const JumpContext& ctx, const ProcessTree& tree = {}) {
    return jump_to_terminal_with_context(ctx, tree, rec.strategies());
  }
  // Argument lists of every recorded call, oldest first; the fakes keep calls across runs.
  static std::vector<Args> args_of(const FakeTool& tool) {
    std::vector<Args> out;
    for (auto& c : tool.calls()) out.push_back(c.args);
    return out;
  }
};

// Names are matched without regard to case ("GHOSTTY" to "Ghostty") and aliases fold together
// ("Wez", "wezterm-gui"); a name with no entry, like "foot", and the empty string come back
// unchanged.
TEST(CascadeTables, NormalizedAppName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Wave Terminal", "Wave"},  {"Terminal", "Terminal"}, {"Apple Terminal", "Terminal"},
      {"iTerm.app", "iTerm2"},    {"wezterm-gui", "WezTerm"}, {"Wez", "WezTerm"},
      {"GHOSTTY", "Ghostty"},     {"kitty", "kitty"},       {"kaku", "Kaku"},
      {"cmux", "cmux"},           {"WarpTerminal", "Warp"}, {"alacritty", "Alacritty"},
      {"Hyper", "Hyper"},         {"foot", "foot"},         {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalized_app_name(in), want) << in;
}

// The bundle id is compared without regard to case, but the agent type must match exactly, and an
// empty or absent agent type never matches.
TEST(CascadeTables, NativeBundleAndEditorLike) {
  JumpContext ctx;
  EXPECT_FALSE(native_bundle_matches_context(ctx, "com.openai.codex"));  // no agent type
  ctx.agent_type = "codex";
  EXPECT_TRUE(native_bundle_matches_context(ctx, "com.openai.codex"));
  EXPECT_TRUE(native_bundle_matches_context(ctx, "COM.OpenAI.Codex"));
  EXPECT_FALSE(native_bundle_matches_context(ctx, ""));
  EXPECT_FALSE(native_bundle_matches_context(ctx, "com.qoder.ide"));
  ctx.agent_type = "qoder-cli";
  EXPECT_TRUE(native_bundle_matches_context(ctx, "com.qoder.ide"));
  ctx.agent_type = "Qoder";  // agent types compare exactly
  EXPECT_FALSE(native_bundle_matches_context(ctx, "com.qoder.ide"));
  ctx.agent_type = "";
  EXPECT_FALSE(native_bundle_matches_context(ctx, "com.factory.app"));

  // Case does not matter ("COM.FACTORY.APP"), but sharing a prefix is not enough:
  // "com.qoder.ide.helper" counts, "com.qoder.ide.other" does not.
  for (std::string_view id : {"com.microsoft.VSCode", "com.vscodium", "dev.zed.Zed", "com.jetbrains.goland",
                              "com.apple.dt.Xcode", "com.panic.Nova", "com.google.android.studio",
                              "com.google.antigravity", "com.qoder.ide.helper", "COM.FACTORY.APP",
                              "com.todesktop.230313mzl4w4u92", "com.exafunction.windsurf"})
    EXPECT_TRUE(is_editor_like_bundle(id)) << id;
  for (std::string_view id : {"com.googlecode.iterm2", "com.qoder.ide.other", "com.openai.codex", "", "co.zeit.hyper"})
    EXPECT_FALSE(is_editor_like_bundle(id)) << id;
}

TEST_F(Cascade, OuterTerminalApp) {
  auto ctx_with = [](Text bundle, Text program, Text app, Text tty = std::nullopt) {
    JumpContext c;
    c.term_bundle_id = std::move(bundle);
    c.term_program = std::move(program);
    c.terminal_app = std::move(app);
    c.tty = std::move(tty);
    return c;
  };
  // Precedence: a known bundle wins over TERM_PROGRAM, an unknown bundle falls to TERM_PROGRAM,
  // then terminal_app; "tmux", "Terminal.app" and "bash" name no terminal.
  const std::pair<JumpContext, Text> cases[] = {
      {ctx_with("com.googlecode.iterm2", "vscode", {}), "iTerm2"},  // the bundle goes first
      {ctx_with("com.apple.Terminal", {}, {}), "Terminal"},
      {ctx_with("com.mitchellh.ghostty", {}, {}), "Ghostty"},
      {ctx_with("com.github.wez.wezterm", {}, {}), "WezTerm"},
      {ctx_with("net.kovidgoyal.kitty", {}, {}), "kitty"},
      {ctx_with("dev.warp.Warp-Stable", {}, {}), "Warp"},
      {ctx_with("dev.commandline.waveterm", {}, {}), "Wave"},
      {ctx_with("com.microsoft.VSCodeInsiders", {}, {}), "Code"},
      {ctx_with("com.todesktop.230313mzl4w4u92", {}, {}), "Cursor"},
      {ctx_with("dev.zed.Zed", {}, {}), "zed"},
      {ctx_with("co.zeit.hyper", "ghostty", {}), "Ghostty"},  // no name for the bundle: TERM_PROGRAM
      {ctx_with({}, "iTerm.app", {}), "iTerm2"},
      {ctx_with({}, "Apple_Terminal", {}), "Terminal"},
      {ctx_with({}, "terminal", {}), "Terminal"},
      {ctx_with({}, "Terminal.app", {}), std::nullopt},
      {ctx_with({}, "WarpTerminal", {}), "Warp"},
      {ctx_with({}, "WaveTerm", {}), "Wave"},
      {ctx_with({}, "tmux", {}), std::nullopt},
      {ctx_with({}, "", "Wave Terminal"), "Wave"},
      {ctx_with({}, {}, "Hyper"), "Hyper"},
      {ctx_with({}, {}, "bash"), std::nullopt},
  };
  for (const auto& [ctx, want] : cases)
    EXPECT_EQ(outer_terminal_app(ctx, {}), want) << shown(ctx.term_bundle_id) << shown(ctx.term_program);

  // The nearest terminal process's command comes unchanged, before the named app.
  const ProcessTree tree{{300, {200, "ttys001", "-zsh"}}, {200, {100, "ttys001", "/usr/bin/login"}},
                         {100, {1, {}, "/Applications/Ghostty.app/Contents/MacOS/ghostty"}}};
  JumpContext ctx = ctx_with({}, "tmux", "kitty");
  ctx.pid = 300;
  EXPECT_EQ(outer_terminal_app(ctx, tree), "/Applications/Ghostty.app/Contents/MacOS/ghostty");
  EXPECT_TRUE(lsof.calls().empty());

  // Last: the holders of the tty, whatever lsof says.
  lsof.answer(0,
              "COMMAND   PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
              "zsh      4242 me      0u   CHR   16,4   0t1234  917 /dev/ttys004\n"
              "iTerm2   4100 me     12u   CHR   16,4   0t1234  917 /dev/ttys004\n");
  EXPECT_EQ(outer_terminal_app(ctx_with({}, {}, "bash", "s004"), {}), "iTerm2");
  ASSERT_EQ(lsof.calls().size(), 1u);
  EXPECT_EQ(lsof.calls()[0].args, (Args{"/dev/ttys004"}));
  // A non-zero lsof exit gives none even though the output names a terminal.
  lsof.answer(1, "iTerm2 1 me\n");
  EXPECT_EQ(outer_terminal_app(ctx_with({}, {}, {}, "/dev/ttys004"), {}), std::nullopt);
  // Unreadable output and a missing lsof binary both give none instead of an error.
  lsof.answer(0, "\xff\xfe garbage\n\n   \nzsh 1\n");
  EXPECT_EQ(find_terminal_app_for_tty("ttys004"), std::nullopt);
  platform::tools::setPath("lsof", (dir / "missing").string());
  EXPECT_EQ(find_terminal_app_for_tty("ttys004"), std::nullopt);
}

// A cmux surface wins over the tmux and zellij panes also set: the app is opened by bundle, then
// the panel is focused, and no other step runs.
TEST_F(Cascade, CmuxGoesFirst) {
  JumpContext ctx;
  ctx.cmux_surface_id = "surface-1";
  ctx.cmux_workspace_id = "ws-2";
  ctx.tmux_pane = "work:1.0";
  ctx.zellij_pane_id = "3";
  EXPECT_EQ(run(ctx), JumpResult::focused());
  EXPECT_EQ(args_of(open), (std::vector<Args>{{"-b", "com.cmuxterm.app"}}));
  EXPECT_EQ(args_of(cmux), (std::vector<Args>{{"focus-panel", "--panel", "surface-1", "--workspace", "ws-2"}}));
  EXPECT_TRUE(tmux.calls().empty());
  EXPECT_TRUE(zellij.calls().empty());

  // No bundle: activation by name; an empty workspace is left out; a failing cmux is ignored.
  FakeTool open2{dir / "open2"};
  platform::tools::setPath("open", open2.path().string());
  open2.answer(1, "", "Unable to find application");
  cmux.answer(3, "", "boom");
  ctx.cmux_workspace_id = "";
  EXPECT_EQ(run(ctx), JumpResult::focused());
  EXPECT_EQ(args_of(open2), (std::vector<Args>{{"-b", "com.cmuxterm.app"}, {"-a", "cmux"}}));
  EXPECT_EQ(args_of(cmux).back(), (Args{"focus-panel", "--panel", "surface-1"}));

  // No cmux at all still counts as focused.
  fs::remove(cmux.path());
  EXPECT_EQ(run(ctx), JumpResult::focused());
  EXPECT_EQ(cmux.calls().size(), 2u);
  EXPECT_TRUE(rec.calls.empty());
}

// An empty surface id skips cmux entirely; the three tmux calls are the named-pane step's
// switch-client, select-window and select-pane.
TEST_F(Cascade, EmptyCmuxSurfaceFallsThrough) {
  JumpContext ctx;
  ctx.cmux_surface_id = "";
  ctx.cmux_workspace_id = "ws";
  ctx.tmux_pane = "work:1.0";
  EXPECT_EQ(run(ctx), JumpResult::focused());
  EXPECT_TRUE(cmux.calls().empty());
  EXPECT_EQ(tmux.calls().size(), 3u);
}

TEST_F(Cascade, ZellijTab) {
  struct Case {
    std::string pane_id;
    std::optional<std::string> session;
    std::string listing;
    int list_code;
    std::vector<Args> want;
  };
  // Without a session name the list command is exactly these four arguments.
  const Args list{"action", "list-panes", "--json", "--tab"};
  // Each expected tab is tab_position plus one from the first entry with the pane's id: for 7 that
  // is the first entry, 4 giving "5"; for 3 it is 9 giving "10".
  const std::string array = R"([{"id":7,"tab_position":4,"is_plugin":true},{"id":3,"tab_position":9},)"
                            R"({"id":7,"tab_position":2},{"id":7,"tab_position":0}])";
  // Object values are taken in key order, so "a" (position 0) comes before "b" and gives tab "1".
  const std::string object = R"({"b":{"id":7,"tab_position":5},"a":{"id":7,"tab_position":0}})";
  // Session "dev" is put before both commands; a string id, a fractional position or a missing
  // position gives no go-to-tab, as do bad JSON and a failed listing. A plugin_ id, an empty or
  // non-numeric suffix, or an overflowing id gives no zellij call at all.
  const Case cases[] = {
      {"terminal_7", "dev", array, 0,
       {{"--session", "dev", "action", "list-panes", "--json", "--tab"}, {"--session", "dev", "action", "go-to-tab", "5"}}},
      {"7", "", object, 0, {list, {"action", "go-to-tab", "1"}}},  // keys in order; empty session left out
      {"3", std::nullopt, array, 0, {list, {"action", "go-to-tab", "10"}}},
      {"7", std::nullopt, R"([{"id":"7","tab_position":1},{"id":7,"tab_position":1.5},{"id":7}])", 0, {list}},
      {"7", std::nullopt, "not json", 0, {list}},
      {"7", std::nullopt, array, 1, {list}},
      {"plugin_3", std::nullopt, array, 0, {}},
      {"terminal_", std::nullopt, array, 0, {}},
      {"terminal_x", std::nullopt, array, 0, {}},
      {"99999999999999999999", std::nullopt, array, 0, {}},
  };
  // Skips the calls from earlier cases, since the fake keeps every call.
  int seen = 0;
  for (const auto& c : cases) {
    JumpContext ctx;
    ctx.zellij_pane_id = c.pane_id;
    ctx.zellij_session_name = c.session;
    ctx.tmux_pane = "work:1.0";
    ctx.term_program = "ghostty";
    zellij.answer(c.list_code, c.listing);
    EXPECT_EQ(run(ctx), JumpResult::focused()) << c.pane_id;
    auto all = args_of(zellij);
    std::vector<Args> got(all.begin() + seen, all.end());
    seen = static_cast<int>(all.size());
    EXPECT_EQ(got, c.want) << c.pane_id << " " << c.listing;
  }
  // Whatever zellij did, the outer terminal was activated and tmux was not used.
  EXPECT_EQ(open.calls().size(), std::size(cases));
  EXPECT_EQ(open.calls()[0].args, (Args{"-a", "Ghostty"}));
  EXPECT_TRUE(tmux.calls().empty());

  // Without a zellij binary the result is still focused and no strategy is called.
  fs::remove(zellij.path());
  JumpContext ctx;
  ctx.zellij_pane_id = "7";
  EXPECT_EQ(run(ctx), JumpResult::focused());
  EXPECT_TRUE(rec.calls.empty());
}

// The session name with a space is passed as one argument; the tmux commands fail with exit 1 but
// all three still run, and the result is focused.
TEST_F(Cascade, NamedTmuxPane) {
  JumpContext ctx;
  ctx.tmux_pane = "my session:2.1";
  ctx.term_program = "iTerm.app";
  tmux.answer(1, "", "no current client");
  EXPECT_EQ(run(ctx), JumpResult::focused());
  EXPECT_EQ(args_of(tmux), (std::vector<Args>{{"switch-client", "-t", "my session:2.1"},
                                              {"select-window", "-t", "my session:2.1"},
                                              {"select-pane", "-t", "my session:2.1"}}));
  EXPECT_EQ(args_of(open), (std::vector<Args>{{"-a", "iTerm2"}}));

  // Without tmux: failed, and the terminal is still brought forward.
  fs::remove(tmux.path());
  EXPECT_EQ(run(ctx), JumpResult::failed("tmux not found"));
  EXPECT_EQ(open.calls().size(), 2u);
  EXPECT_TRUE(rec.calls.empty());
}

// An empty tmux_pane with a tmux process among the ancestors hands the agent pid to the
// tmux-by-pid strategy; its failure is returned, foot is activated by the last part of its path,
// and the tmux binary is never run.
TEST_F(Cascade, TmuxAncestry) {
  const ProcessTree tree{{500, {400, "pts/1", "/usr/bin/bash"}}, {400, {300, {}, "/usr/local/bin/tmux"}},
                         {300, {1, {}, "/usr/bin/foot"}}};
  JumpContext ctx;
  ctx.pid = 500;
  ctx.tmux_pane = "";
  rec.answer = JumpResult::failed("Could not find tmux pane for agent");
  EXPECT_EQ(run(ctx, tree), JumpResult::failed("Could not find tmux pane for agent"));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"tmux_pid(500)"}));
  EXPECT_EQ(args_of(open), (std::vector<Args>{{"-a", "foot"}}));
  EXPECT_TRUE(tmux.calls().empty());
}

// With no terminal name to find, a native app may be opened by bundle: a bundle in the table opens
// only if it matches exactly and fits the agent, otherwise the agent type picks a bundle. Open's
// exit code then decides between focused and not_found.
TEST_F(Cascade, NoOuterTerminal) {
  struct Case {
    Text bundle, agent;
    int open_code;
    JumpResult want;
    std::vector<Args> opened;
  };
  const Case cases[] = {
      {"com.openai.codex", "codex", 0, JumpResult::focused(), {{"-b", "com.openai.codex"}}},
      {"com.openai.codex", "codex", 1, JumpResult::not_found(), {{"-b", "com.openai.codex"}}},
      {"com.openai.codex", "claude-code", 0, JumpResult::not_found(), {}},
      {"COM.OPENAI.CODEX", "codex", 0, JumpResult::not_found(), {}},  // the table is matched exactly
      {"com.tencent.codebuddy.cn", "codybuddycn", 0, JumpResult::focused(), {{"-b", "com.tencent.codebuddy.cn"}}},
      {"com.example.other", "cursor", 0, JumpResult::not_found(), {}},
      {"co.zeit.hyper", "cursor", 0, JumpResult::focused(), {{"-b", "com.todesktop.230313mzl4w4u92"}}},
      {"co.zeit.hyper", "codex", 0, JumpResult::not_found(), {}},
      {"CO.ZEIT.HYPER", "droid", 0, JumpResult::focused(), {{"-b", "com.factory.app"}}},
      {std::nullopt, "qoder", 1, JumpResult::not_found(), {{"-b", "com.qoder.ide"}}},
      {std::nullopt, "codybuddycn", 0, JumpResult::focused(), {{"-b", "com.tencent.codebuddy.cn"}}},
      {std::nullopt, "claude-code", 0, JumpResult::not_found(), {}},
      {std::nullopt, std::nullopt, 0, JumpResult::not_found(), {}},
  };
  // Counts open calls from earlier cases so each case sees only its own.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    JumpContext ctx;
    ctx.term_bundle_id = c.bundle;
    ctx.agent_type = c.agent;
    ctx.cwd = "/w";
    open.answer(c.open_code, "", "LSOpen failed");
    EXPECT_EQ(run(ctx), c.want) << shown(c.bundle) << shown(c.agent);
    auto all = args_of(open);
    EXPECT_EQ(std::vector<Args>(all.begin() + static_cast<long>(seen), all.end()), c.opened) << shown(c.bundle);
    seen = all.size();
  }
  EXPECT_TRUE(rec.calls.empty());
}

TEST_F(Cascade, StrategyByOuterTerminal) {
  struct Case {
    JumpContext ctx;
    std::string want;
  };
  // Starts from cwd, tty and agent type, then lets each case set the fields that pick the
  // terminal.
  auto make = [](auto&& fill) {
    JumpContext c;
    c.cwd = "/w";
    c.tty = "ttys004";
    c.agent_type = "claude-code";
    fill(c);
    return c;
  };
  // An editor bundle goes to the IDE strategy; iTerm2 uses the session id when one is present and
  // falls back to tty and cwd when it is empty; Kaku without a pane and Wave found only by app
  // name get none for the ids.
  const Case cases[] = {
      {make([](JumpContext& c) { c.term_bundle_id = "com.microsoft.VSCode"; }), "ide(\"com.microsoft.VSCode\",\"/w\")"},
      {make([](JumpContext& c) {
         c.term_bundle_id = "com.googlecode.iterm2";
         c.iterm_session_id = "w0t1p0:AB";
       }),
       "iterm_session(\"w0t1p0:AB\")"},
      {make([](JumpContext& c) {
         c.term_program = "iTerm.app";
         c.iterm_session_id = "";
       }),
       "iterm_tty(\"ttys004\",\"/w\")"},
      {make([](JumpContext& c) { c.term_program = "ghostty"; }), "ghostty(\"/w\",\"ttys004\",\"claude-code\")"},
      {make([](JumpContext& c) { c.term_program = "Apple_Terminal"; }), "terminal(\"ttys004\",\"/w\")"},
      {make([](JumpContext& c) {
         c.term_program = "WezTerm";
         c.wezterm_pane = "12";
       }),
       "wezterm(\"12\",\"ttys004\",\"/w\")"},
      {make([](JumpContext& c) {
         c.term_program = "WaveTerm";
         c.wave_block_id = "b";
         c.wave_tab_id = "t";
       }),
       "wave(\"b\",\"t\",none)"},
      {make([](JumpContext& c) {
         c.term_bundle_id = "net.kovidgoyal.kitty";
         c.kitty_window_id = "3";
       }),
       "kitty(\"3\",\"/w\")"},
      {make([](JumpContext& c) { c.terminal_app = "Kaku"; }), "kaku(none,\"ttys004\",\"/w\")"},
      {make([](JumpContext& c) { c.term_program = "WarpTerminal"; }), "warp(\"/w\")"},
      {make([](JumpContext& c) { c.terminal_app = "Wave Terminal"; }), "wave(none,none,none)"},
  };
  for (const auto& c : cases) {
    rec.calls.clear();
    EXPECT_EQ(run(c.ctx), JumpResult::focused());
    EXPECT_EQ(rec.calls, (std::vector<std::string>{c.want}));
  }
  // A successful strategy never leads to activation by name.
  EXPECT_TRUE(open.calls().empty());

  // A strategy's failure comes back unchanged.
  rec.answer = JumpResult::failed("iTerm2 script failed");
  EXPECT_EQ(run(cases[1].ctx), JumpResult::failed("iTerm2 script failed"));
}

TEST_F(Cascade, ActivationByName) {
  // The Cursor editor running its own agent is not an editor window to raise.
  JumpContext ctx;
  ctx.term_bundle_id = "com.todesktop.230313mzl4w4u92";
  ctx.agent_type = "cursor-cli";
  EXPECT_EQ(run(ctx), JumpResult::focused());
  EXPECT_EQ(args_of(open), (std::vector<Args>{{"-a", "Cursor"}}));

  // A full executable path from the process table is activated by its last component.
  const ProcessTree tree{{300, {200, "pts/1", "/usr/bin/bash"}}, {200, {1, {}, "/opt/term/bin/foot"}}};
  JumpContext agent;
  agent.pid = 300;
  EXPECT_EQ(run(agent, tree), JumpResult::focused());
  EXPECT_EQ(args_of(open).back(), (Args{"-a", "foot"}));

  // When open fails, osascript is tried with the app name as an argument, and its stderr goes into
  // the failure text.
  open.answer(1, "", "Unable to find application named 'foot'");
  osascript.answer(1, "", "execution error: foot got an error");
  EXPECT_EQ(run(agent, tree), JumpResult::failed("Could not activate foot: execution error: foot got an error"));
  EXPECT_EQ(osascript.calls().back().args, (Args{"-", "foot"}));
  EXPECT_TRUE(rec.calls.empty());
}

// A tmux server on a socket of its own; the named-pane step reaches it through TMUX.
struct NamedPaneOnSocket : Cascade {
  // The private socket lives in the fixture's temp dir, apart from any user server.
  fs::path sock = dir / "tmux.sock";
  testsupport::TempDir tmpdir;
  // With TMUX_TMPDIR pointed at an empty dir and TMUX unset, a tmux call without a usable TMUX
  // value reaches no server here.
  testsupport::ScopedEnv tmux_tmpdir{"TMUX_TMPDIR", tmpdir.path().string()};
  testsupport::ScopedEnv tmux_unset{"TMUX", std::nullopt};

  NamedPaneOnSocket() {
    // Swaps the fake for a link to the real tmux so the cascade's commands act on a real server.
    fs::remove(dir / "root/usr/bin/tmux");
    fs::create_symlink("/usr/bin/tmux", dir / "root/usr/bin/tmux");
  }
  // Stops the server at teardown; if it never started, the failure is ignored.
  ~NamedPaneOnSocket() override { tmux({"kill-server"}); }

  // Runs the real tmux against the private socket with a 10 s limit; any failure gives "<failed>",
  // and trailing newlines are removed so results compare directly.
  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock.string()});
    platform::process::Options o;
    o.timeout = std::chrono::seconds(10);
    auto r = platform::process::run(args, o);
    if (!r || !r->ok()) return "<failed>";
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string active() { return tmux({"display", "-p", "-t", "work", "#{window_index}.#{pane_index}"}); }

  // Window 0 is created with the session and window 1 becomes active, so a jump to work:0.0 shows
  // as "0.0" only if its commands reached this server.
  void start() {
    ASSERT_NE(tmux({"new-session", "-d", "-s", "work", "-x", "80", "-y", "24", "sleep 60"}), "<failed>");
    ASSERT_NE(tmux({"new-window", "-t", "work", "sleep 60"}), "<failed>");
    ASSERT_EQ(active(), "1.0");
  }
  // TMUX holds the socket path followed by comma-separated fields; tests pass several paths here.
  JumpContext ctx(std::string env) {
    JumpContext c;
    c.tmux_pane = "work:0.0";
    c.tmux_env = std::move(env);
    return c;
  }
};

TEST_F(NamedPaneOnSocket, OurSocketIsUsed) {
  start();
  // A socket path followed by two fields is accepted, and the jump really moves the server to
  // window 0.
  EXPECT_TRUE(tmux_env_usable(sock.string() + ",123,0"));
  EXPECT_EQ(run(ctx(sock.string() + ",123,0")), JumpResult::focused());
  EXPECT_EQ(active(), "0.0");
}

TEST_F(NamedPaneOnSocket, OtherPathsAreNotUsed) {
  start();
  const fs::path file = dir.write("plain", "x");
  const fs::path link = dir / "link.sock";
  fs::create_symlink(sock, link);
  // A regular file, a symlink to the real socket, a bare missing path and an empty path are all
  // refused; the run still reports focused, but the server's window stays "1.0".
  const std::string cases[] = {file.string() + ",1,0", link.string() + ",1,0", (dir / "missing").string(), ",1,0"};
  for (const auto& env : cases) {
    EXPECT_FALSE(tmux_env_usable(env)) << env;
    EXPECT_EQ(run(ctx(env)), JumpResult::focused()) << env;
    EXPECT_EQ(active(), "1.0") << env;  // TMUX removed: the commands went to no server
  }
  // Another user's socket.
  ASSERT_EQ(::chown(sock.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(tmux_env_usable(sock.string() + ",1,0"));
  EXPECT_EQ(run(ctx(sock.string() + ",1,0")), JumpResult::focused());
  ASSERT_EQ(::chown(sock.c_str(), 0, 0), 0);
  EXPECT_EQ(active(), "1.0");
}

TEST(CascadeLsof, FindsTheTerminalHoldingAPty) {
  testsupport::TempDir dir;
  // Opens a real pty pair; the slave path becomes the tty to look up.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string pts = ::ptsname(master);
  const fs::path foot = dir / "foot";
  // A copy of sleep named foot makes the holding process's command name "foot".
  fs::copy_file("/bin/sleep", foot);
  fs::permissions(foot, fs::perms::owner_all);
  platform::process::Options o;
  o.timeout = std::chrono::seconds(5);
  auto started = platform::process::run(
      {"/bin/sh", "-c", "\"$0\" 30 <\"$1\" >/dev/null 2>&1 & echo $!", foot.string(), pts}, o);
  ASSERT_TRUE(started && started->ok());
  const pid_t held = std::stoi(started->out);
  // Wait (bounded) until the copy runs with the device open.
  for (int i = 0; i < 500; ++i) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(held) + "/fd/0", ec) == pts) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A full device path is accepted, and the holder's command name is returned; the process and
  // master are closed afterwards.
  EXPECT_EQ(find_terminal_app_for_tty(pts), "foot");
  ::kill(held, SIGKILL);
  ::close(master);
}

}  // namespace cascade_test
