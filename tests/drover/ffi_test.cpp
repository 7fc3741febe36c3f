/*
 * Exercises the hub's C interface from C++ through gtest. Scenarios that start the hub run inside
 * EXPECT_EXIT children, because a started hub lasts for the whole process; their exit codes report
 * which check failed. The HookEntries fixture points the hook manager at a fake executable under a
 * temporary HOME, so hook installs and uninstalls act only on throwaway files. Logs captures every
 * log line so the tests can check the messages that failures leave. The JumpInput tests cover the
 * strict jump-input parser and the error codes of the jump export.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "drover/include/vireo_drover.h"
#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "drover/src/log.h"
#include "drover/src/terminal/jump_input.h"
#include "platform/json_full.h"
#include "platform/text.h"
#include "tests/drover/hub_test_client.h"
#include "tests/support/test_support.h"

namespace ffi_test {

using namespace vireo_drover;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
namespace fs = std::filesystem;

// Replaces the log sink with one that stores each line under the mutex. The destructor clears the
// sink so that later logging never reaches a destroyed fixture, and all() returns a copy so
// callers can read it while logging goes on.
struct Logs {
  Logs() {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view text) {
      std::lock_guard lock(m);
      lines.push_back({level, std::string(target), std::string(text)});
    });
  }
  ~Logs() { log::set_sink(nullptr); }
  struct Line {
    log::Level level;
    std::string target, text;
  };
  std::vector<Line> all() {
    std::lock_guard lock(m);
    return lines;
  }
  std::mutex m;
  std::vector<Line> lines;
};

// A loopback port nobody listens on: tests run in parallel processes, none may share one.
std::uint16_t unused_port() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // port is closed before it is returned, so it is only known to be free at that moment.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::mutex g_snapshots_mutex;
std::vector<std::string> g_snapshots;
// Snapshot callback for the started hub. It appends under a mutex because the start scenario reads
// g_snapshots while a delivery may still be running on a worker.
void record(const char* s) {
  std::lock_guard lock(g_snapshots_mutex);
  g_snapshots.emplace_back(s);
}

// Each start scenario runs in a child process of its own: a started hub stays for the
// process's life. The exit code names the first check that failed.
int start_scenario(const fs::path& dir) {
  const std::string live = (dir / "live.sock").string();
  // Before any start, every resolve and clear call returns -1, and the snapshot is an empty
  // session list.
  if (vireo_drover_resolve_permission(nullptr, nullptr) != -1) return 10;
  if (vireo_drover_resolve_question("s", "{}") != -1) return 11;
  if (vireo_drover_clear_ask_user_question("s") != -1) return 12;
  char* before = vireo_drover_snapshot_sessions();
  if (std::string(before) != "{\"sessions\":[]}") return 13;
  vireo_drover_free_string(before);

  // A socket another live server holds: -2, and the next call starts from the beginning.
  int holder = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, live.c_str(), sizeof(addr.sun_path) - 1);
  // Returns 14 if the test cannot bind or listen itself, so that this setup failure is not
  // mistaken for a hub result.
  if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(holder, 1) != 0) return 14;
  if (vireo_drover_start_hook_server(live.c_str(), unused_port(), record) != -2) return 15;
  if (vireo_drover_resolve_permission("k", nullptr) != -1) return 16;

  const std::string path = (dir / "hub.sock").string();
  // This is the first start that succeeds. Every later start in this process returns 0 without
  // starting anything new, even with null arguments, as the next call shows.
  if (vireo_drover_start_hook_server(path.c_str(), unused_port(), record) != 0) return 17;
  if (vireo_drover_start_hook_server(nullptr, 0, nullptr) != 0) return 18;
  // Once the hub has started, a null key or a key that is not UTF-8 ("\xff") gives -2. A
  // well-formed key that has nothing pending gives -3.
  if (vireo_drover_resolve_permission(nullptr, nullptr) != -2) return 19;
  if (vireo_drover_resolve_permission("\xff", "{}") != -2) return 20;
  if (vireo_drover_resolve_plan("nobody", "{}") != -3) return 21;
  if (vireo_drover_clear_ask_user_question(nullptr) != -2) return 22;

  // Clearing an unknown id still hands a snapshot to the callback before it returns.
  std::size_t seen;
  {
    // Takes the count before the clear, so the wait below notices only the snapshot that the clear
    // delivers.
    std::lock_guard lock(g_snapshots_mutex);
    seen = g_snapshots.size();
  }
  if (vireo_drover_clear_ask_user_question("unknown-id") != 0) return 23;
  // Called back at once, or by a delivery already running on a worker.
  for (int i = 0;; ++i) {
    {
      std::lock_guard lock(g_snapshots_mutex);
      if (g_snapshots.size() > seen) break;
    }
    // Gives up after 500 polls of 10 ms, about 5 s.
    if (i == 500) return 24;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // A decision that is not JSON reaches the held request as null.
  auto client = hubtest::Client::unix(path);
  if (!client.connected()) return 25;
  // The client holds a PermissionRequest for s1. Resolve keeps returning nonzero until the hub has
  // registered it, so the loop retries for up to about 5 s.
  client.sendLine({{"session_id", "s1"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}});
  for (int i = 0; i < 500 && vireo_drover_resolve_permission("s1", "not json") != 0; ++i) ::usleep(10000);
  if (client.readLine() != "null\n") return 26;
  return 0;
}

TEST(CInterface, StartAndCodesInAProcessOfItsOwn) {
  TempDir dir;
  // EXPECT_EXIT runs the scenario in a child process. _exit ends the child at once with the
  // scenario's code, and 0 means that every check passed.
  EXPECT_EXIT(::_exit(start_scenario(dir.path())), ::testing::ExitedWithCode(0), "");
}

TEST(CInterface, NullCallbackMeansNone) {
  TempDir dir;
  // A null callback is accepted at start. The probe is still answered with kAllow, and clearing a
  // question works with no callback to call.
  auto scenario = [&] {
    const std::string path = (dir / "n.sock").string();
    if (vireo_drover_start_hook_server(path.c_str(), unused_port(), nullptr) != 0) return 1;
    auto client = hubtest::Client::unix(path);
    client.sendLine(hubtest::probe());
    if (client.readLine() != hubtest::kAllow) return 2;
    return vireo_drover_clear_ask_user_question("x") == 0 ? 0 : 3;
  };
  EXPECT_EXIT(::_exit(scenario()), ::testing::ExitedWithCode(0), "");
}

// A temporary HOME and a shipped bridge beside a stand-in executable.
struct HookEntries : ::testing::Test {
  TempHome home;
  TempDir app;
  Logs logs;
  HookEntries() {
    // The fake app gets an empty binary with drover-bridge beside it. The hook manager is told
    // that bin/app is the running executable, and the destructor resets this so that no later test
    // uses it.
    app.write("bin/app", "");
    app.write("bin/drover-bridge", "#!/bin/sh\n");
    agents::hook_manager::set_running_executable_for_testing(app / "bin/app");
  }
  ~HookEntries() override { agents::hook_manager::set_running_executable_for_testing(std::nullopt); }
};

TEST_F(HookEntries, NeedNoStart) {

  // A null id and an invalid UTF-8 id ("\xc3" is a lead byte with no continuation) give -1, and an
  // unknown id gives -3. None of these failures creates the agents' directories.
  EXPECT_EQ(vireo_drover_install_hooks(nullptr), -1);
  EXPECT_EQ(vireo_drover_install_hooks("\xc3"), -1);
  EXPECT_EQ(vireo_drover_install_hooks("no-such-agent"), -3);
  EXPECT_EQ(vireo_drover_uninstall_hooks("no-such-agent"), -3);
  EXPECT_FALSE(fs::exists(home.home() / ".drover"));
  EXPECT_FALSE(fs::exists(home.home() / ".claude"));

  EXPECT_EQ(vireo_drover_install_hooks("codex"), 0);
  EXPECT_TRUE(fs::exists(home.home() / ".codex/hooks.json"));
  EXPECT_EQ(vireo_drover_uninstall_hooks("codex"), 0);
  // A settings file that is not valid JSON makes the Claude Code install fail with -2 instead of
  // replacing the file.
  home.write(".claude/settings.json", "{ not json");
  EXPECT_EQ(vireo_drover_install_hooks("claude-code"), -2);

  auto lines = logs.all();
  // Exactly two lines are logged: the error for the unknown install and the Claude Code failure.
  // The -1 cases, the unknown uninstall and the codex round trip log nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "install_hooks: unknown agent id no-such-agent");
  EXPECT_EQ(lines[0].target, "vireo_drover::ffi");
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_TRUE(lines[1].text.starts_with("install_hooks(claude-code) failed: ")) << lines[1].text;
}

// Through the C interface as the application calls it: an install and an uninstall give
// the user's files back (Gemini's switch, an empty list of the user's, every byte of a TOML
// file outside the hub's block), and a read-only file is left alone and named.
TEST_F(HookEntries, GiveTheUsersFilesBack) {

  const std::string gemini = testsupport::fixtureText("gemini-cli/shell-confirmation/config/settings.json");
  // The fixture's hooks switch is turned off. ASSERT_NE makes sure the replacement matched, since
  // otherwise the Gemini case would not test that the switch comes back.
  const std::string gemini_off = platform::text::replaceAll(gemini, "\"hooksConfig\": {\n    \"enabled\": true",
                                                            "\"hooksConfig\": {\n    \"enabled\": false");
  ASSERT_NE(gemini_off, gemini);
  // Kimi's TOML is compared byte for byte after the uninstall, including a first line that
  // imitates a managed-block header and the trailing blank lines. The JSON cases are compared as
  // parsed values, so their formatting may change.
  const std::string kimi = "# Drover managed integration: kimi, set up by hand last year\nmodel = \"k2\"\n\n\n";
  const std::string pi = R"({"hooks":{"Stop":[]},"x":1})";
  struct Case {
    std::string id, rel, content;
  };
  for (const Case& c : std::vector<Case>{{"gemini", ".gemini/settings.json", gemini_off},
                                         {"kimi", ".kimi/config.toml", kimi},
                                         {"pi", ".pi/hooks.json", pi}}) {
    SCOPED_TRACE(c.id);
    const fs::path file = home.write(c.rel, c.content);
    ASSERT_EQ(vireo_drover_install_hooks(c.id.c_str()), 0);
    EXPECT_NE(testsupport::readFile(file), c.content);
    ASSERT_EQ(vireo_drover_uninstall_hooks(c.id.c_str()), 0);
    if (c.id == "kimi") EXPECT_EQ(testsupport::readFile(file), c.content);
    else EXPECT_EQ(platform::json::Json::parse(testsupport::readFile(file)), platform::json::Json::parse(c.content));
  }

  for (const Case& c : std::vector<Case>{{"claude-code", ".claude/settings.json", R"({"model":"opus"})"},
                                         {"deepseek", ".deepseek/config.toml", "model = \"v4\"\n"}}) {
    const fs::path file = home.write(c.rel, c.content);
    ::chmod(file.c_str(), 0444);
    EXPECT_EQ(vireo_drover_install_hooks(c.id.c_str()), -2);
    EXPECT_EQ(testsupport::readFile(file), c.content);
    auto lines = logs.all();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "install_hooks(" + c.id + ") failed: " + file.string() +
                                     " is read-only (mode 0444); it was left unchanged");
  }
}

// OpenCode's "plugin" of another shape than a list is the user's: the install fails naming
// the file and the key, the file as it was, and the uninstall keeps it; null counts as absent.
TEST_F(HookEntries, AForeignOpenCodePluginValueIsRefusedAndKept) {
  using platform::json::Json;
  const fs::path list = home.home() / ".config/opencode/opencode.json";
  struct Case {
    Json plugin;
    std::string held;
  };
  // Each non-list shape of "plugin" is written together with a sibling key. The install must fail
  // with -2 and log what the key holds, and the uninstall must return 0 and leave the text
  // identical.
  for (const Case& c : std::vector<Case>{{"my-plugin", "a string"},
                                         {{{"name", "my-plugin"}}, "an object"},
                                         {7, "a number"},
                                         {false, "true or false"}}) {
    SCOPED_TRACE(c.plugin.dump());
    const std::string text = Json{{"plugin", c.plugin}, {"theme", "x"}}.dump(2);
    home.write(".config/opencode/opencode.json", text);
    EXPECT_EQ(vireo_drover_install_hooks("opencode"), -2);
    EXPECT_EQ(testsupport::readFile(list), text);
    auto lines = logs.all();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "install_hooks(opencode) failed: " + list.string() + ": \"plugin\" holds " + c.held +
                                     " where a list belongs; it was left unchanged");
    EXPECT_EQ(vireo_drover_uninstall_hooks("opencode"), 0);
    EXPECT_EQ(testsupport::readFile(list), text);
  }

  // A null "plugin" is treated as absent, so the install replaces it with a one-item list holding
  // the file URL of the hub's plugin.
  home.write(".config/opencode/opencode.json", R"({"plugin": null, "theme": "x"})");
  ASSERT_EQ(vireo_drover_install_hooks("opencode"), 0);
  const std::string item = "file://" + (home.home() / ".config/opencode/plugins/drover.js").string();
  EXPECT_EQ(Json::parse(testsupport::readFile(list)), (Json{{"plugin", {item}}, {"theme", "x"}}));
}

// A FIFO in place of an agent's settings file fails that agent's install at once and
// names the file, which stays a FIFO; every agent whose hooks live in a settings file.
TEST_F(HookEntries, AFifoInPlaceOfTheSettingsFileFailsTheInstall) {
  using agents::HookFormat;
  int checked = 0;
  for (const auto& profile : agents::profiles::all_profiles()) {
    // Scripts, plugins and Kiro's agent file are the hub's own files, written without a read.
    const HookFormat f = profile.format;
    if (f == HookFormat::ClineScripts || f == HookFormat::OpenCodePlugin || f == HookFormat::HermesPlugin ||
        f == HookFormat::KiroAgent)
      continue;
    SCOPED_TRACE(profile.id);
    const fs::path file = agents::profiles::config_path_for(profile).value();
    fs::create_directories(file.parent_path());
    // mkfifo puts a named pipe where the profile's settings file belongs. After the install, the
    // path must still be a FIFO and the logged line must name the file and say it is not a regular
    // file.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(vireo_drover_install_hooks(profile.id.c_str()), -2);
    EXPECT_TRUE(fs::is_fifo(file));
    auto lines = logs.all();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().text.find(file.string()), std::string::npos) << lines.back().text;
    EXPECT_NE(lines.back().text.find("not a regular file"), std::string::npos) << lines.back().text;
    fs::remove(file);
    ++checked;
  }
  // Requiring more than five checked profiles keeps the skip list from quietly reducing the loop
  // to almost nothing.
  EXPECT_GT(checked, 5);
}

TEST(JumpInput, StrictReading) {
  using terminal::parse_jump_input;
  // deep127 is an object holding 126 nested arrays, which is 127 levels. deep128 drops the five
  // characters {"x": and the closing brace, then adds one more array around the rest, which gives
  // 128 levels, one past what the parser accepts.
  std::string deep127, deep128;
  for (int i = 0; i < 126; ++i) deep127 += "[";
  for (int i = 0; i < 126; ++i) deep127 += "]";
  deep127 = "{\"x\":" + deep127 + "}";
  deep128 = "{\"x\":[" + deep127.substr(5, deep127.size() - 6) + "]}";
  struct Case {
    std::string text;
    bool ok;
  };
  // These cases pin the parser down. pid must be a non-negative integer that fits in 32 bits:
  // 4294967295 passes and 4294967296 fails. Duplicate keys fail. tty must be a string or null.
  // Unknown nested keys are ignored. Any trailing text fails. The array form is accepted, but not
  // with 15 elements. A lone surrogate escape fails.
  const std::vector<Case> cases{
      {"{}", true},
      {" {\"pid\": 42, \"tty\": null}\n", true},
      {"{\"pid\": 4294967295}", true},
      {"{\"pid\": 4294967296}", false},
      {"{\"pid\": -1}", false},
      {"{\"pid\": null}", false},
      {"{\"pid\": 1.5}", false},
      {"{\"pid\": \"1\"}", false},
      {"{\"pid\": 1, \"pid\": 2}", false},
      {"{\"tty\": \"a\", \"tty\": \"b\"}", false},
      {"{\"tty\": 5}", false},
      {"{\"unknown\": {\"a\": [1, {\"b\": null}]}, \"id\": 7}", true},
      {"{} x", false},
      {"{}}", false},
      {"[]", true},
      {"[7, \"/w\", null, \"iTerm.app\"]", true},
      {"[1,null,null,null,null,null,null,null,null,null,null,null,null,null,null]", false},
      {"\"text\"", false},
      {"", false},
      {"{\"cwd\": \"\\ud800\"}", false},
      {deep127, true},
      {deep128, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_jump_input(c.text).has_value(), c.ok) << c.text.substr(0, 80);

  // In the full object, keys that the parser does not map are accepted, and termBundleId is
  // absent, so it comes back as nullopt.
  auto full = parse_jump_input(R"({"id":"s","phase":"waiting_approval","pid":7,"cwd":"/w","tty":"ttys004",
      "termProgram":"","agentType":"codex","pendingPermission":{"toolName":"Bash"},"updatedAtMs":5,
      "cmuxSurfaceId":"sf","tmuxPane":"main:1.2","itermSessionId":"w0t0p0:\u00e9"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->pid, 7u);
  EXPECT_EQ(full->cwd, "/w");
  EXPECT_EQ(full->tty, "ttys004");
  EXPECT_EQ(full->term_program, "");
  EXPECT_EQ(full->agent_type, "codex");
  EXPECT_EQ(full->tmux_pane, "main:1.2");
  EXPECT_EQ(full->iterm_session_id, "w0t0p0:\u00e9");
  EXPECT_EQ(full->term_bundle_id, std::nullopt);
  // The array form is positional: the first element is pid and the fourth is term_program.
  auto array = parse_jump_input(R"([7, "/w", null, "iTerm.app"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->pid, 7u);
  EXPECT_EQ(array->term_program, "iTerm.app");
}

TEST(JumpInput, ExportCodesAndLogs) {
  Logs logs;
  // A null argument and invalid UTF-8 give -1 and log nothing. A duplicate key gives -2 with one
  // warning that names the key. "{}" parses, and the call returns 1.
  EXPECT_EQ(vireo_drover_jump_session(nullptr), -1);
  EXPECT_EQ(vireo_drover_jump_session("{\"cwd\":\"\xff\"}"), -1);
  EXPECT_TRUE(logs.all().empty());
  EXPECT_EQ(vireo_drover_jump_session("{\"pid\":1,\"pid\":2}"), -2);
  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_TRUE(lines[0].text.starts_with("jump: bad input json: duplicate key \"pid\"")) << lines[0].text;
  EXPECT_EQ(vireo_drover_jump_session("{}"), 1);
}

}  // namespace ffi_test
