/*
 * Tests the focus request path: make_context merges a JumpInput with a process table, a terminal
 * environment and an optional tmux pane lookup. describe_request turns the result into the log
 * line, and the exported vireo_drover_jump_session carries out the whole jump. The Export tests
 * run real tmux servers under a temporary TMUX_TMPDIR and point open and osascript at recording
 * scripts. Logs captures every log line, so tests assert exact info and warn texts. The codes seen
 * are 0 after a jump, 1 when the request names nothing, and 2 when a strategy fails with a "jump
 * failed: ..." warning.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "drover/include/vireo_drover.h"
#include "drover/src/log.h"
#include "drover/src/session_store.h"
#include "drover/src/terminal/focus_request.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "tests/drover/terminal/fake_tool.h"
#include "tests/support/test_support.h"

namespace focus_request_test {

using namespace vireo_drover;
using namespace vireo_drover::terminal;
using process_tree::ProcessTree;
using process_tree::TerminalEnv;
using terminal_fakes::FakeTool;
namespace fs = std::filesystem;

// Installs a log sink for its own lifetime and collects every line. The mutex lets the sink append
// while a test reads through all().
struct Logs {
  struct Line {
    log::Level level;
    std::string target, text;
  };
  Logs() {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view text) {
      std::lock_guard lock(m);
      lines.push_back({level, std::string(target), std::string(text)});
    });
  }
  // Clears the sink so later logging never calls into this destroyed object.
  ~Logs() { log::set_sink(nullptr); }
  // Returns a copy taken under the lock, so callers can iterate without holding it.
  std::vector<Line> all() {
    std::lock_guard lock(m);
    return lines;
  }
  std::mutex m;
  std::vector<Line> lines;
};

TEST(MakeContext, RequestWinsTtyFallsBack) {
  // Pid 42 has a padded tty, 43 a full /dev path, and 44 none.
  const ProcessTree tree{{42, {1, " ttys004 ", "claude"}}, {43, {1, "/dev/pts/9", "x"}}, {44, {1, {}, "y"}}};
  TerminalEnv env;
  env.term_program = "iTerm.app";
  env.tmux = "/tmp/tmux-501/default,1,0";
  env.iterm_session_id = "w0t0p0:ENV";
  env.kitty_window_id = "4";
  env.cf_bundle_identifier = "com.googlecode.iterm2";
  env.wezterm_pane = "8";
  env.cmux_surface_id = "sf";
  env.cmux_workspace_id = "ws";
  env.waveterm_blockid = "blk";
  env.waveterm_tabid = "tab";
  env.waveterm_jwt = "tok";
  env.zellij_pane_id = "terminal_2";
  env.zellij_session_name = "z";

  // A blank request tty counts as absent, so the table's " ttys004 " is trimmed and prefixed to
  // give "/dev/ttys004". Empty term_program and kitty_window_id count as present, so the
  // environment values for them are not used.
  JumpInput in;
  in.pid = 42;
  in.tty = "  \t";
  in.term_program = "";
  in.kitty_window_id = "";
  in.agent_type = "codex";
  in.terminal_app = "Ghostty";
  // The last argument is the tmux pane found by lookup. It is used only while the request has no
  // tmux_pane of its own.
  auto ctx = make_context(in, tree, env, std::string("main:1.2"));
  EXPECT_EQ(ctx.pid, 42u);
  EXPECT_EQ(ctx.tty, "/dev/ttys004");
  EXPECT_EQ(ctx.term_program, "");  // present though empty: the environment is not used
  EXPECT_EQ(ctx.kitty_window_id, "");
  EXPECT_EQ(ctx.term_bundle_id, "com.googlecode.iterm2");
  EXPECT_EQ(ctx.iterm_session_id, "w0t0p0:ENV");
  EXPECT_EQ(ctx.wezterm_pane, "8");
  EXPECT_EQ(ctx.tmux_pane, "main:1.2");
  EXPECT_EQ(ctx.tmux_env, "/tmp/tmux-501/default,1,0");
  EXPECT_EQ(ctx.cmux_surface_id, "sf");
  EXPECT_EQ(ctx.cmux_workspace_id, "ws");
  EXPECT_EQ(ctx.agent_type, "codex");
  EXPECT_EQ(ctx.terminal_app, "Ghostty");
  EXPECT_EQ(ctx.wave_block_id, "blk");
  EXPECT_EQ(ctx.wave_tab_id, "tab");
  EXPECT_EQ(ctx.wave_jwt, "tok");
  EXPECT_EQ(ctx.zellij_pane_id, "terminal_2");
  EXPECT_EQ(ctx.zellij_session_name, "z");
  EXPECT_EQ(ctx.cwd, std::nullopt);

  // Request texts win over every environment value and the pane lookup.
  in.tty = "ttys004";
  in.tmux_pane = "";
  in.tmux_env = "x";
  in.cmux_surface_id = "";
  in.iterm_session_id = "REQ";
  ctx = make_context(in, tree, env, std::string("main:1.2"));
  EXPECT_EQ(ctx.tty, "ttys004");
  EXPECT_EQ(ctx.tmux_pane, "");
  EXPECT_EQ(ctx.tmux_env, "x");
  EXPECT_EQ(ctx.cmux_surface_id, "");
  EXPECT_EQ(ctx.iterm_session_id, "REQ");

  // The table's terminal: "/dev/" added unless there; none without a row or a terminal.
  const std::pair<std::uint32_t, std::optional<std::string>> ttys[] = {
      {43, "/dev/pts/9"}, {44, std::nullopt}, {45, std::nullopt}, {0, std::nullopt}};
  for (const auto& [pid, want] : ttys) {
    JumpInput i;
    i.pid = pid;
    // Uses an empty environment and no pane lookup, so only the table can supply the tty.
    EXPECT_EQ(make_context(i, tree, {}, std::nullopt).tty, want) << pid;
  }
}

// Values are quoted with inner quotes escaped. Absent values print as none, and an empty string
// prints as "".
TEST(MakeContext, InfoLine) {
  JumpContext ctx;
  ctx.pid = 7;
  ctx.tty = "/dev/ttys004";
  ctx.tmux_pane = "a \"b\":1.0";
  ctx.term_program = "";
  EXPECT_EQ(describe_request(ctx), R"(jump: pid=7 tty="/dev/ttys004" cmux=none tmux="a \"b\":1.0" iterm=none term="")");
  // A lone 0xFF byte is not valid UTF-8 and is expected to come out as U+FFFD, whose UTF-8 bytes
  // are EF BF BD.
  ctx.iterm_session_id = std::string("\xff");
  EXPECT_EQ(describe_request(ctx).substr(describe_request(ctx).find("iterm=")), "iterm=\"\xEF\xBF\xBD\" term=\"\"");
}

// An isolated tmux server (TMUX_TMPDIR a temporary folder) with two windows; open and
// osascript are recording stand-ins.
struct Export : ::testing::Test {
  // dir is declared before tmux_tmpdir, which reads dir's path during construction.
  testsupport::TempDir dir;
  testsupport::ScopedEnv tmux_tmpdir{"TMUX_TMPDIR", dir.path().string()};
  // Unsetting TMUX keeps tmux commands from targeting a session the test itself may run inside.
  testsupport::ScopedEnv tmux_unset{"TMUX", std::nullopt};
  testsupport::TempDir fakes;
  FakeTool open{fakes / "open"};
  FakeTool osascript{fakes / "osascript"};
  Logs logs;

  Export() {
    platform::tools::setPath("open", open.path().string());
    platform::tools::setPath("osascript", osascript.path().string());
  }
  // Kills the isolated server and restores the binary roots and tool paths that tests may have
  // changed.
  ~Export() override {
    tmux({"kill-server"});
    jump::set_binary_roots({});
    platform::tools::reset();
  }

  // Any launch error or non-zero exit becomes "<failed>". Trailing newlines are stripped so
  // outputs compare as plain values.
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
  // Reports the focused window.pane of session "work", such as "0.0".
  std::string active() { return tmux({"display", "-p", "-t", "work", "#{window_index}.#{pane_index}"}); }
  std::string pane_pid(const std::string& target) { return tmux({"display", "-p", "-t", target, "#{pane_pid}"}); }

  // Window 1 runs sleep with TERM_PROGRAM=fromenv. Window 0 is selected, so a jump has to switch
  // to window 1.
  void start() {
    ASSERT_NE(tmux({"new-session", "-d", "-s", "work", "-x", "80", "-y", "24", "sleep 60"}), "<failed>");
    ASSERT_NE(tmux({"new-window", "-t", "work", "env TERM_PROGRAM=fromenv sleep 60"}), "<failed>");
    ASSERT_NE(tmux({"select-window", "-t", "work:0"}), "<failed>");
    ASSERT_EQ(active(), "0.0");
  }

  // Also checks that every line, at any level, was logged under the vireo_drover::ffi target.
  std::vector<std::string> texts(log::Level level) {
    std::vector<std::string> out;
    for (const auto& l : logs.all()) {
      EXPECT_EQ(l.target, "vireo_drover::ffi");
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
};

// The request gives only a pid. Its pane work:1.0 is found from the pid, its tty comes from the
// table, and its term comes from that process's environment.
TEST_F(Export, FocusesThePaneOfAProcess) {
  start();
  const std::string pid = pane_pid("work:1.0");
  // TERM_PROGRAM from env replaces the shell before the pane process reads it: wait for the exec.
  for (int i = 0; i < 500 && tmux({"display", "-p", "-t", "work:1.0", "#{pane_current_command}"}) != "sleep"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string tty = tmux({"display", "-p", "-t", "work:1.0", "#{pane_tty}"});
  EXPECT_EQ(vireo_drover_jump_session(("{\"pid\": " + pid + "}").c_str()), 0);
  EXPECT_EQ(active(), "1.0");
  auto info = texts(log::Level::info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0], "jump: pid=" + pid + " tty=\"" + tty + "\" cmux=none tmux=\"work:1.0\" iterm=none term=\"fromenv\"");
  EXPECT_TRUE(texts(log::Level::warn).empty());

  // A blank tty falls back to the table's terminal; an empty termProgram stays empty.
  ASSERT_NE(tmux({"select-window", "-t", "work:0"}), "<failed>");
  // A blank tty falls back to the table, as in make_context, while an empty termProgram is logged
  // as "" rather than read from the environment.
  EXPECT_EQ(vireo_drover_jump_session(("{\"pid\":" + pid + ",\"tty\":\"  \",\"termProgram\":\"\"}").c_str()), 0);
  EXPECT_EQ(active(), "1.0");
  info = texts(log::Level::info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[1], "jump: pid=" + pid + " tty=\"" + tty + "\" cmux=none tmux=\"work:1.0\" iterm=none term=\"\"");

  // The hub's own session record is a request as it stands.
  ASSERT_NE(tmux({"select-window", "-t", "work:0"}), "<failed>");
  // The pending permission and question add extra fields to the record's JSON. The jump still
  // succeeds, and the record's own tty is logged as given.
  auto record = SessionState::make("s-1", "codex", "proj", "/work", 5);
  record.pid = static_cast<std::uint32_t>(std::stoul(pid));
  record.tty = "ttys999";
  record.pending_permission = PendingPermission{"Bash", "tu-1", "run"};
  record.pending_question = PendingQuestion{"Which?", {"a", "b"}, {"x", "y"}, std::nullopt, true};
  std::string json;
  record.append_json(json);
  EXPECT_EQ(vireo_drover_jump_session(json.c_str()), 0) << json;
  EXPECT_EQ(active(), "1.0");
  info = texts(log::Level::info);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_NE(info[2].find(" tty=\"ttys999\" "), std::string::npos) << info[2];
}

// An agent on a tmux server of its own (the desktop application is inside none): its pane
// is looked up on the server its own TMUX names.
TEST_F(Export, FocusesAPaneOnTheAgentsOwnServer) {
  // There are three servers: one reached by -L, one by -S and one by its own TMUX_TMPDIR. None of
  // them is the fixture's server, so each pane can only be found through the TMUX variable in the
  // agent's environment.
  testsupport::TempDir other;
  struct Server {
    std::string name;
    std::vector<std::string> select;  // the tmux options that reach it
    bool ownTmpdir = false;           // TMUX_TMPDIR another folder
  };
  const std::vector<Server> servers = {
      {"-L", {"-L", "agent-label"}, false},
      {"-S", {"-S", (other / "agent.sock").string()}, false},
      {"TMUX_TMPDIR", {}, true},
  };
  for (const auto& server : servers) {
    platform::process::Options o;
    o.timeout = std::chrono::seconds(10);
    // Only the third server gets its own TMUX_TMPDIR. The other two use the fixture's folder, but
    // with -L or -S.
    if (server.ownTmpdir) o.env["TMUX_TMPDIR"] = (other / "tmpdir").string();
    fs::create_directories(other / "tmpdir");
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), server.select.begin(), server.select.end());
      args.insert(args.begin(), "/usr/bin/tmux");
      auto r = platform::process::run(args, o);
      return r && r->ok() ? platform::text::trim(r->out) : std::string("<failed>");
    };
    // Runs kill-server when the loop body ends, including when an ASSERT returns early.
    struct Kill {
      std::function<void()> f;
      ~Kill() { f(); }
    } kill{[&] { run({"kill-server"}); }};
    ASSERT_NE(run({"new-session", "-d", "-s", "agent", "-x", "80", "-y", "24", "sleep 60"}), "<failed>") << server.name;
    ASSERT_NE(run({"new-window", "-t", "agent", "sleep 60"}), "<failed>");
    ASSERT_NE(run({"select-window", "-t", "agent:0"}), "<failed>");
    const std::string pid = run({"display", "-p", "-t", "agent:1.0", "#{pane_pid}"});
    const auto pane = static_cast<pid_t>(std::atol(pid.c_str()));
    ASSERT_GT(pane, 0) << server.name << ": " << pid;
    // The agent's TMUX is read from its environment: wait until the pane's process is sleep
    // and that image's environment is in place. tmux's own #{pane_current_command} says
    // "sleep" sooner: while it cannot read the process's command it names the pane's command.
    const auto settled = [&] {
      // Reads the executable and environment straight from the system process table, which is
      // where the jump code finds the agent's TMUX.
      const auto& table = platform::ProcessTable::system();
      const auto exe = table.executablePath(pane);
      if (!exe || fs::path(*exe).filename() != "sleep") return false;
      const auto env = table.environment(pane);
      return env && ("\n" + *env).find("\nTMUX=") != std::string::npos;
    };
    // Polls for up to ten seconds.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !settled() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(settled()) << server.name;
    EXPECT_EQ(vireo_drover_jump_session(("{\"pid\": " + pid + "}").c_str()), 0) << server.name;
    EXPECT_EQ(run({"display", "-p", "-t", "agent", "#{window_index}.#{pane_index}"}), "1.0") << server.name;
    // The TMUX_TMPDIR server is expected to produce exactly one warning, and the other servers
    // none.
    EXPECT_EQ(texts(log::Level::warn).size(), server.name == "TMUX_TMPDIR" ? 1u : 0u) << server.name << ": " << ::testing::PrintToString(texts(log::Level::warn));
    if (server.name == "-S") {
      // A TMUX that names the socket through a link is not followed.
      fs::create_symlink(other / "agent.sock", other / "link.sock");
      ASSERT_NE(run({"select-window", "-t", "agent:0"}), "<failed>");
      const std::string request = "{\"pid\": " + pid + ", \"tmuxEnv\": \"" + (other / "link.sock").string() + ",1,0\"}";
      // A socket reached only through a link gives 2, and window 0 stays selected.
      EXPECT_EQ(vireo_drover_jump_session(request.c_str()), 2);
      EXPECT_EQ(run({"display", "-p", "-t", "agent", "#{window_index}.#{pane_index}"}), "0.0");
      EXPECT_EQ(texts(log::Level::warn), (std::vector<std::string>{"jump failed: Could not find tmux pane for agent"}));
    }
  }
}

// An empty request returns 1, logs the all-none info line, and brings no app forward.
TEST_F(Export, NothingNamed) {
  EXPECT_EQ(vireo_drover_jump_session("{}"), 1);
  EXPECT_EQ(texts(log::Level::info), (std::vector<std::string>{"jump: pid=0 tty=none cmux=none tmux=none iterm=none term=none"}));
  EXPECT_TRUE(texts(log::Level::warn).empty());
  EXPECT_TRUE(open.calls().empty());
  // A named pane on a server that does not exist still returns 0.
  EXPECT_EQ(vireo_drover_jump_session(R"({"tmuxPane":"nowhere:9.9","tmuxEnv":"/nonexistent,1,0"})"), 0);
}

// The binary roots are empty folders, so tmux cannot be found. The jump returns 2, yet the
// termProgram "ghostty" still brings Ghostty forward.
TEST_F(Export, NamedPaneWithoutTmuxFails) {
  jump::set_binary_roots({(fakes / "root").string(), (fakes / "home").string()});
  EXPECT_EQ(vireo_drover_jump_session(R"({"tmuxPane":"work:1.0","termProgram":"ghostty"})"), 2);
  EXPECT_EQ(texts(log::Level::warn), (std::vector<std::string>{"jump failed: tmux not found"}));
  EXPECT_EQ(open.calls().at(0).args, (std::vector<std::string>{"-a", "Ghostty"}));
}

// The real strategies behind the cascade: the editor window, and an iTerm2 script that fails.
TEST_F(Export, StrategiesThroughTheExport) {
  EXPECT_EQ(vireo_drover_jump_session(
                R"({"termBundleId":"com.microsoft.VSCode","agentType":"claude-code","cwd":"/w/my proj/"})"),
            0);
  ASSERT_EQ(open.calls().size(), 1u);
  EXPECT_EQ(open.calls()[0].args, (std::vector<std::string>{"-b", "com.microsoft.VSCode"}));
  ASSERT_EQ(osascript.calls().size(), 1u);
  const auto ide_args = osascript.calls()[0].args;
  EXPECT_NE(std::find(ide_args.begin(), ide_args.end(), "my proj"), ide_args.end()) << ::testing::PrintToString(ide_args);

  // osascript exits 1 with this standard error. The warning carries that text without its newline,
  // and the part of the session id after the colon is passed as an argument.
  osascript.answer(1, "", "execution error: iTerm got an error (-1728)\n");
  EXPECT_EQ(vireo_drover_jump_session(R"({"termProgram":"iTerm.app","itermSessionId":"w0t0p0:ABC-1"})"), 2);
  EXPECT_EQ(texts(log::Level::warn),
            (std::vector<std::string>{"jump failed: execution error: iTerm got an error (-1728)"}));
  const auto iterm_args = osascript.calls().back().args;
  EXPECT_NE(std::find(iterm_args.begin(), iterm_args.end(), "ABC-1"), iterm_args.end());
}

// Wave fails to connect: the failure is logged once, and the token appears in no record.
TEST_F(Export, FailedStrategyIsLoggedOnceWithoutTheToken) {
  // The payload names a socket that does not exist, so connecting to Wave fails.
  const std::string payload = "{\"sock\":\"" + (dir / "no-wave.sock").string() + "\",\"secret\":\"s3cr3t\"}";
  std::string b64 = platform::crypto::base64Encode(
      platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  // Converts to the base64url alphabet and drops the padding, giving a token shaped as
  // header.payload.signature.
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  const std::string token = "eyJhbGciOiJIUzI1NiJ9." + b64 + ".c2lnbmF0dXJl";

  platform::process::Options o;
  o.timeout = std::chrono::seconds(5);
  o.env = {{"TERM_PROGRAM", "WaveTerm"}, {"WAVETERM_JWT", token}, {"WAVETERM_BLOCKID", "blk"},
           {"WAVETERM_TABID", "tab"}};
  // The shell starts sleep in the background with the Wave variables set, then prints its pid.
  auto started = platform::process::run({"/bin/sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"}, o);
  ASSERT_TRUE(started && started->ok());
  const std::string pid = platform::text::trim(started->out);
  // The forked shell shows the variables before its exec and none during it: wait until
  // the process is sleep itself, with its environment in place.
  auto read = [&](const char* leaf) {
    // Reads a file under /proc, so this test depends on procfs.
    std::ifstream in("/proc/" + pid + "/" + leaf);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Polls for up to 1000 times 10 ms.
  for (int i = 0; i < 1000; ++i) {
    if (read("comm") == "sleep\n" && read("environ").find("WAVETERM_JWT") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The failed socket connection makes the jump return 2.
  EXPECT_EQ(vireo_drover_jump_session(("{\"pid\":" + pid + "}").c_str()), 2);
  ::kill(std::stoi(pid), SIGKILL);

  auto warn = texts(log::Level::warn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_TRUE(warn[0].starts_with("jump failed: connect Wave socket: ")) << warn[0];
  // Neither the encoded payload nor the secret inside it may appear in any log line.
  for (const auto& l : logs.all()) {
    EXPECT_EQ(l.text.find(b64), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("s3cr3t"), std::string::npos) << l.text;
  }
  // Wave is still brought forward with open -a even though the strategy failed.
  EXPECT_EQ(open.calls().at(0).args, (std::vector<std::string>{"-a", "Wave"}));
}

}  // namespace focus_request_test
