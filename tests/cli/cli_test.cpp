// harrow-cli as a user, a script or an agent runs it: the real executable, a temporary
// HOME and data root, and the test daemon standing in for the desktop application.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/foundation/encoded_path_decoder.h"
#include "core/foundation/paths.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "tests/support/python_toml.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

namespace cli_test {

namespace fs = std::filesystem;
using platform::json::Json;
using testsupport::DaemonAnswer;
using testsupport::DaemonHome;
using testsupport::TestDaemon;

// Outcome of one run: its exit status, or 128 plus the signal number when a signal ended it, and
// everything it wrote to standard output and standard error. The status stays -1, with both texts
// empty, when the program could not be started at all.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Per-run settings for harrow(); each helper below sets one field over these defaults, so a test
// that needs two fields at once fills a RunOptions by hand.
struct RunOptions {
  // Text fed to the program's standard input; left empty, no input text is given.
  std::optional<std::string> input;
  std::optional<std::string> cwd;
  // Environment changes for the child: harrow() maps a name to nullopt to keep a variable out of
  // the run, and callers give a value to set one, as with HOME or CODEX_HOME.
  std::map<std::string, std::optional<std::string>> env;
  // The executable to run, by default the built harrow-cli; asProgram swaps in another path, such
  // as a symlink with another name, to see what the usage screen calls itself.
  std::string program = HARROW_BIN_HARROW_CLI;
  // Run as "nobody" when the tests run as root, who may write where the user may not.
  bool unprivileged = false;
};

RunOptions withInput(std::string input) {
  RunOptions o;
  o.input = std::move(input);
  return o;
}
// Sets the working folder and, if given, environment changes in one call.
RunOptions inFolder(const fs::path& cwd, std::map<std::string, std::optional<std::string>> env = {}) {
  RunOptions o;
  o.cwd = cwd.string();
  o.env = std::move(env);
  return o;
}
RunOptions asProgram(const fs::path& program) {
  RunOptions o;
  o.program = program.string();
  return o;
}
RunOptions unprivileged() {
  RunOptions o;
  o.unprivileged = true;
  return o;
}

// Runs the program with args and returns what it did. When unprivileged is asked for and the tests
// run as root, setpriv starts it as uid and gid 65534 with no extra groups; otherwise the flag
// changes nothing. Each run has a 60-second limit. A start failure is recorded as a test failure
// and the default CliRun comes back, so later checks fail on status -1 instead of crashing.
CliRun harrow(const std::vector<std::string>& args, RunOptions o = RunOptions()) {
  std::vector<std::string> argv{o.program};
  // setpriv takes its own options first and then the program, so the arguments appended next still
  // reach harrow-cli.
  if (o.unprivileged && ::geteuid() == 0)
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", o.program};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::Options options;
  options.input = std::move(o.input);
  options.cwd = std::move(o.cwd);
  options.env = std::move(o.env);
  // The host context reads these; a developer's terminal must not leak into the requests.
  for (const char* v : {"CMUX_SURFACE_ID", "CMUX_WORKSPACE_ID", "CMUX_SOCKET_PATH", "TERM_PROGRAM"})
    options.env.emplace(v, std::nullopt);
  options.timeout = std::chrono::seconds(60);
  auto r = platform::process::run(argv, options);
  if (!r) {
    ADD_FAILURE() << "cannot start harrow-cli: " << r.error();
    return {};
  }
  // A run ended by a signal reports 128 plus its number, as a shell does: SIGTERM, 15, gives 143.
  return {r->signal ? 128 + r->signal : r->exitCode, r->out, r->err};
}

// "$SOCK" in an expected text stands for the request socket of `home`.
std::string withSocket(std::string text, const DaemonHome& home) {
  // Each pass replaces the first "$SOCK" left, five characters, with the socket path; the loop
  // ends when none remain.
  for (std::size_t at; (at = text.find("$SOCK")) != std::string::npos;) text.replace(at, 5, home.socketPath().string());
  return text;
}

// Joins the lines, each followed by a newline, so the result matches printed output line for line;
// an empty list gives an empty string.
std::string lines(std::initializer_list<std::string> ls) {
  std::string s;
  for (const auto& l : ls) s += l + "\n";
  return s;
}

// ---- Usage screen and start ---------------------------------------------------------------

const char* const kUsage =
    "harrow-cli — mirror Cursor agent state to your phone via LAN.\n"
    "\n"
    "Commands:\n"
    "  harrow-cli mode <name>                          set traffic-light mode (busy/thinking/success/error/off…)\n"
    "  harrow-cli confirm --title T [--detail D]       ask the phone for a decision (blocking)\n"
    "                   [--option O ...] [--default O] [--timeout N]\n"
    "  harrow-cli bridge --source <cursor|claude|codex>  hook entry point — invoked by agents\n"
    "                   [--event NAME] [--timeout SEC]  via their hook config; reads stdin JSON,\n"
    "                                                   mirrors mode for non-blocking events,\n"
    "                                                   blocks for PermissionRequest/Notification\n"
    "                                                   (writes hook response on stdout)\n"
    "  harrow-cli status [--json]                      show daemon state\n"
    "  harrow-cli pair --code 123456 [--address h:p]   save pairing code\n"
    "  harrow-cli caffeinate on|off|status             toggle \"keep Mac awake while busy\"\n"
    "  harrow-cli install autostart                    install login-time LaunchAgent\n"
    "  harrow-cli install hooks [cursor|claude|codex|all]   merge agent hooks (default: cursor)\n"
    "                                               • cursor → ~/.cursor/hooks.json (Cursor IDE + Cursor CLI)\n"
    "                                               • claude → $CLAUDE_CONFIG_DIR/settings.json, else ~/.claude/settings.json (Claude Code)\n"
    "                                               • codex  → $CODEX_HOME/hooks.json + config.toml (Codex)\n"
    "                                               • all    → install for every supported agent\n"
    "  harrow-cli install mcp [cursor]                 register the Harrow MCP server with Cursor\n"
    "                                               (exposes ask_user — routes AskQuestion-style multiple\n"
    "                                                choice prompts to the paired phone)\n"
    "  harrow-cli install all                          autostart + hooks + MCP for every supported agent\n"
    "  harrow-cli uninstall autostart                  remove LaunchAgent\n"
    "  harrow-cli log [-n 200] [-f]                    tail the daemon log\n"
    "  harrow-cli version\n";

// Usage errors print the full usage text on standard output, not standard error, with status 2.
// Command words are matched exactly: "Version" and "--Help" are unknown although "version" and
// "--help" are known.
TEST(Cli, NoCommandOrAnUnknownOnePrintsTheUsageScreenWithStatus2) {
  DaemonHome home;
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Version"}, {"--Help"}}) {
    CliRun r = harrow(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  // The program name is the last component of the path it was started by.
  fs::create_symlink(HARROW_BIN_HARROW_CLI, home.home() / "vireo");
  // Started through a symlink named vireo, only the first usage line is compared here; the
  // usageText check that follows covers the rest of the text.
  CliRun named = harrow({}, asProgram(home.home() / "vireo"));
  EXPECT_EQ(named.out.substr(0, named.out.find('\n')), "vireo — mirror Cursor agent state to your phone via LAN.");
  // usageText takes the program name and leaves off the final newline. The lambda rebuilds kUsage
  // with every "harrow-cli" replaced by "x": it copies the text before each match, adds "x", and
  // drops the match's ten characters, so the two texts must agree byte for byte apart from the
  // name.
  EXPECT_EQ(flarepost::cli::usageText("x") + "\n", [] {
    std::string s = kUsage;
    std::string out;
    for (std::size_t at = 0; (at = s.find("harrow-cli")) != std::string::npos;) {
      out += s.substr(0, at) + "x";
      s.erase(0, at + 10);
    }
    return out + s;
  }());
}

// The same usage text printed on request is an answer, status 0, where an unknown command gets
// status 2.
TEST(Cli, AskedForTheUsageScreenIsAnAnswerWithStatus0) {
  DaemonHome home;
  for (const char* word : {"--help", "-h", "help"}) {
    SCOPED_TRACE(word);
    CliRun r = harrow({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

// All three spellings print the same version line, "vireo 1.0.0", with nothing on standard error.
TEST(Cli, VersionWords) {
  DaemonHome home;
  for (const char* word : {"version", "-v", "--version"}) {
    CliRun r = harrow({word});
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, "vireo 1.0.0\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

// The bridge is given 200,000 bytes that are not JSON while no application listens, and must still
// exit 0.
TEST(Cli, BridgeTakesItsInputAndExitsZero) {
  DaemonHome home;
  CliRun r = harrow({"bridge", "--source", "cursor"}, withInput(std::string(200'000, 'x')));
  EXPECT_EQ(r.status, 0);
}

// ---- Arguments a command does not know ------------------------------------------------------

TEST(Cli, AnUnknownArgumentIsRefusedBeforeTheCommandActs) {
  // One refused command line and the argument its error must quote.
  struct Case {
    std::vector<std::string> args;
    std::string unknown;
  };
  // Misspelled options, extra positional words and an empty string are refused alike, for every
  // command that takes arguments.
  const std::vector<Case> cases = {
      {{"install", "hooks", "claude", "--dry-run"}, "--dry-run"},
      {{"install", "autostart", "now"}, "now"},
      {{"install", "--dry-run", "hooks"}, "--dry-run"},
      {{"uninstall", "autostart", "-y"}, "-y"},
      {{"confirm", "--titel", "Deploy?"}, "--titel"},
      {{"confirm", "--title", "Deploy?", "extra"}, "extra"},
      {{"status", "--jsn"}, "--jsn"},
      {{"mode", "busy", "--topik", "t"}, "--topik"},
      {{"mode", "busy", "thinking"}, "thinking"},
      {{"pair", "--code", "123456", "--adress", "h:1"}, "--adress"},
      {{"caffeinate", "on", "now"}, "now"},
      {{"pair-window", "--force"}, "--force"},
      {{"log", "--lines", "5"}, "--lines"},
      {{"version", "--short"}, "--short"},
      {{"mode", "busy", ""}, ""},
  };
  // Each case gets a fresh home and daemon, so a refusal is proven by nothing happening: status 2,
  // no standard output, an error naming the command and the quoted word, no connection to the
  // daemon, and none of the agent folders, the Library folder or h/config.json created.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.unknown);
    DaemonHome home;
    TestDaemon daemon(home.socketPath());
    CliRun r = harrow(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The word is quoted as given, so the empty argument shows as "".
    EXPECT_EQ(r.err, c.args.front() + ": unknown argument \"" + c.unknown + "\"\n");
    EXPECT_EQ(daemon.connections(), 0u);
    for (const char* f : {".claude", ".cursor", ".codex", "Library", "h/config.json"}) EXPECT_FALSE(fs::exists(home.home() / f)) << f;
  }

  // The hook entry point fails with 1: agents read 2 as "block this step".
  DaemonHome home;
  TestDaemon daemon(home.socketPath());
  // The bridge refuses the same way, with "{}" on standard input, but its status is 1 and the
  // daemon is never contacted.
  CliRun bridge = harrow({"bridge", "--source", "claude", "--evnt", "Stop"}, withInput("{}"));
  EXPECT_EQ(bridge.status, 1);
  EXPECT_EQ(bridge.out, "");
  EXPECT_EQ(bridge.err, "bridge: unknown argument \"--evnt\"\n");
  EXPECT_EQ(daemon.connections(), 0u);
}

TEST(Cli, HelpAfterACommandPrintsItsUsageLineAndDoesNothing) {
  // Pairs of a command line holding a help word, anywhere after the command, and the single usage
  // line it must print.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"install", "hooks", "claude", "--help"}, "usage: install autostart|hooks [cursor|claude|codex|all]|mcp [cursor]|all"},
      {{"install", "-h"}, "usage: install autostart|hooks [cursor|claude|codex|all]|mcp [cursor]|all"},
      {{"uninstall", "autostart", "--help"}, "usage: uninstall autostart"},
      {{"confirm", "--help"},
       "usage: confirm [--title T] [--detail D] [--option O ...] [--default O] [--timeout N] [--id ID] "
       "[--conversation ID] [--project NAME] [--topic TEXT] [--allow-multiple] [--source NAME] [--cwd DIR]"},
      {{"status", "--json", "-h"}, "usage: status [--json]"},
      {{"mode", "--help"}, "usage: mode <name> [--conversation ID] [--project NAME] [--topic TEXT]"},
      {{"pair", "--code", "123456", "--help"}, "usage: pair --code 123456 [--address host:port] [--device-name NAME]"},
      {{"caffeinate", "-h"}, "usage: caffeinate on|off|status"},
      {{"pair-window", "--help"}, "usage: pair-window"},
      {{"log", "-f", "--help"}, "usage: log [-n 50] [-f|--follow]"},
      {{"version", "--help"}, "usage: version"},
      {{"-v", "-h"}, "usage: version"},
  };
  // The log file exists and a daemon listens in every case, so a command that went on past the
  // help word could succeed; only the checks that the usage line alone appears, the daemon had no
  // connection and no file was made show that it stopped.
  for (const auto& [args, usage] : cases) {
    SCOPED_TRACE(args.front());
    DaemonHome home;
    fs::create_directories(home.dataRoot() / "logs");
    std::ofstream(home.dataRoot() / "logs/daemon.log") << "x\n";
    TestDaemon daemon(home.socketPath());
    CliRun r = harrow(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(daemon.connections(), 0u);
    for (const char* f : {".claude", ".cursor", ".codex", "Library", "h/config.json"}) EXPECT_FALSE(fs::exists(home.home() / f)) << f;
  }
  // A value is taken whatever it looks like: this title is "-h", and the question is asked.
  DaemonHome home;
  // The daemon's reply chooses "approve", which confirm prints as its answer.
  TestDaemon daemon(home.socketPath(), DaemonAnswer::reply(R"({"ok":true,"via":"user","choice":"approve"})"));
  CliRun asked = harrow({"confirm", "--title", "-h"});
  EXPECT_EQ(asked.status, 0);
  EXPECT_EQ(asked.out, "approve\n");
  ASSERT_EQ(daemon.requests().size(), 1u);
  // The request carried "-h" as its title, so "-h" after --title was read as the value and not as
  // a help request.
  EXPECT_EQ((*platform::json::parse(daemon.requests()[0]))["title"], "-h");
}

// A terminal's standard input never ends: the help must not wait for it.
TEST(Cli, BridgeHelpDoesNotReadStandardInput) {
  DaemonHome home;
  TestDaemon daemon(home.socketPath());
  // The child starts with no input given; reads go on for as long as data comes, up to 30 seconds
  // each.
  auto child = platform::process::Child::start({HARROW_BIN_HARROW_CLI, "bridge", "--help"});
  ASSERT_TRUE(child.has_value()) << child.error();
  std::string out;
  while (child->read(out, std::chrono::seconds(30)) == platform::process::Child::ReadStatus::data) {
  }
  // wait gives no value if the child has not exited within 30 seconds, which the assertion reports
  // as a bridge still waiting for input.
  auto exit = child->wait(std::chrono::seconds(30));
  ASSERT_TRUE(exit.has_value()) << "the bridge still waits for its input";
  EXPECT_EQ(exit->exitCode, 0);
  // The bridge's usage line goes to standard output with status 0, like every other command's
  // help.
  EXPECT_EQ(out,
            "usage: bridge --source <cursor|claude|codex> [--event NAME] [--timeout SEC]  (hook entry point: the "
            "event's JSON on standard input)\n");
  EXPECT_EQ(daemon.connections(), 0u);
}

// Every hook line the installer writes runs as the agent runs it, through the argument check.
TEST(Cli, EveryInstalledHookLinePassesTheArgumentCheck) {
  // Hooks for every agent are installed before the daemon starts, so each connection counted later
  // comes from running an installed hook line.
  DaemonHome home;
  ASSERT_EQ(harrow({"install", "hooks", "all"}).status, 0);
  TestDaemon daemon(home.socketPath());
  // The set keeps each distinct command line once, however many events share it.
  std::map<std::string, std::set<std::string>> commands;  // agent folder -> hook lines
  for (const char* agent : {".cursor", ".claude", ".codex"}) {
    for (const auto& entry : fs::recursive_directory_iterator(home.home() / agent)) {
      // Only JSON files are searched; the TOML config in .codex holds no hook lines.
      if (entry.path().extension() != ".json") continue;
      auto root = platform::json::parse(testsupport::readFile(entry.path()));
      ASSERT_TRUE(root.has_value()) << entry.path();
      // A depth-first walk with an explicit stack of pointers into root, which outlives the loop;
      // every object holding a string "command" contributes that string, however deep it sits.
      std::vector<const Json*> stack{&*root};
      while (!stack.empty()) {
        const Json* j = stack.back();
        stack.pop_back();
        if (j->is_object() && j->contains("command") && (*j)["command"].is_string())
          commands[agent].insert((*j)["command"].get<std::string>());
        // is_structured is true for objects and arrays; iterating an object visits its values, so
        // nested lists and objects are all walked.
        if (j->is_structured())
          for (const auto& child : *j) stack.push_back(&child);
      }
    }
  }
  // Three keys mean each agent folder yielded at least one hook line.
  ASSERT_EQ(commands.size(), 3u);
  for (const auto& [agent, lines] : commands) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      EXPECT_NE(line.find(" bridge --source "), std::string::npos);
      platform::process::Options o;
      o.input = "{}";
      o.timeout = std::chrono::seconds(60);
      // Each line runs through /bin/sh as an agent runs it, with "{}" as the event, and must exit
      // 0 with nothing on standard error.
      auto r = platform::process::run({"/bin/sh", "-c", line}, o);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->exitCode, 0);
      EXPECT_EQ(r->err, "");
    }
  }
  // One mirrored event per line that is not answered on the spot.
  EXPECT_GT(daemon.connections(), 0u);
}

// ---- Failures name the path and the cause ----------------------------------------------------

TEST(Cli, AFolderTheUserMayNotWriteIsNamedWithTheCause) {
  // Each refused write must name the folder that could not be written and the system's reason,
  // with status 1 and nothing on standard output.
  DaemonHome home;
  const fs::path h = home.home();
  // The home belongs to root and only root may write it; the commands run as another user.
  fs::remove_all(home.dataRoot());
  fs::create_directories(h / ".claude");
  std::ofstream(h / ".claude/settings.json") << "{}";
  // As root the files are root's, and 0755 leaves the write right with root alone while the
  // commands run as uid 65534.
  for (const fs::path& p : {h, h / ".claude"}) fs::permissions(p, fs::perms(0755));
  if (::geteuid() != 0) {
    // Without root the files above are the user's own: take the write right away instead.
    for (const fs::path& p : {h, h / ".claude"}) fs::permissions(p, fs::perms(0555));
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // When the lock file's folder cannot be made, the message gives the open failure first and the
  // failed creation in parentheses; the LaunchAgents folder is reported the same way, through its
  // missing Library parent.
  const std::vector<Case> cases = {
      {{"pair", "--code", "123456"},
       "save failed: cannot open the lock file " + (home.dataRoot() / "config.json.lock").string() +
           ": No such file or directory (" + home.dataRoot().string() + " cannot be created: Permission denied)\n"},
      {{"install", "hooks", "claude"},
       "Claude Code hooks install failed: cannot create a file in " + (h / ".claude").string() +
           ": Permission denied\n"},
      {{"install", "autostart"},
       "LaunchAgent install failed: cannot create a file in " + (h / "Library/LaunchAgents").string() +
           ": No such file or directory (" + (h / "Library").string() + " cannot be created: Permission denied)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    CliRun r = harrow(c.args, unprivileged());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The write right comes back, which removing the folders' contents afterwards needs.
  for (const fs::path& p : {h, h / ".claude"}) fs::permissions(p, fs::perms(0755));
}

// Writes to /dev/full fail with "No space left on device"; each command must notice the failed
// output and exit 1 with that reason.
TEST(Cli, OutputThatCannotBeWrittenIsAFailure) {
  DaemonHome home;
  TestDaemon daemon(home.socketPath(), DaemonAnswer::reply(R"({"ok":true,"pid":1})"));
  // Covered: text the program prints alone, text built from a daemon reply, and help text.
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"status"}, {"status", "--help"}}) {
    SCOPED_TRACE(args.front());
    // The shell's own name is "sh", so "$@" holds harrow-cli and its arguments, and exec runs them
    // with standard output already on /dev/full.
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh", HARROW_BIN_HARROW_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::process::run(argv);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exitCode, 1);
    EXPECT_EQ(r->err, "cannot write to standard output: No space left on device\n");
  }
}

// ---- mode ----------------------------------------------------------------------------------

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> reply;  // nullopt: no daemon at all
  int status;
  std::string request;  // empty: nothing may be sent
  // Expected standard error, with "$SOCK" for the socket path.
  std::string err;
};

// mode sends and moves on: a refusal or a missing application still exits 0, with the reason on
// standard error when there is one. Only a missing name, or an option before the name, is a usage
// error, status 2, with nothing sent.
TEST(Cli, ModeSendsOneRequestAndShrugsOffFailures) {
  const std::vector<ModeCase> cases = {
      {"plain", {"mode", "busy"}, "{\"ok\":true}", 0, R"({"mode":"busy","op":"mode"})", ""},
      {"all fields",
       {"mode", "thinking", "--topic", "t x", "--conversation", "c1", "--project", "p"},
       "{\"ok\":true}", 0,
       R"({"conversationId":"c1","mode":"thinking","op":"mode","project":"p","topic":"t x"})", ""},
      {"refused", {"mode", "red"}, R"({"ok":false,"error":"bad mode"})", 0, R"({"mode":"red","op":"mode"})",
       "bad mode\n"},
      {"refused without a reason", {"mode", "red"}, R"({"ok":false})", 0, R"({"mode":"red","op":"mode"})", ""},
      {"no application", {"mode", "busy"}, std::nullopt, 0, "",
       "mode: the desktop application is not running (no socket at $SOCK)\n"},
      {"missing name", {"mode"}, "{\"ok\":true}", 2, "",
       "usage: mode <name> [--conversation ID] [--project NAME] [--topic TEXT]\n"},
      {"option first", {"mode", "--project", "p", "busy"}, "{\"ok\":true}", 2, "",
       "usage: mode <name> [--conversation ID] [--project NAME] [--topic TEXT]\n"},
  };
  // Requests are compared as exact text, so field order and spacing count: the expected lines list
  // their keys alphabetically, "conversationId" before "mode" before "op".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHome home;
    std::optional<TestDaemon> daemon;
    if (c.reply) daemon.emplace(home.socketPath(), DaemonAnswer::reply(*c.reply));
    CliRun r = harrow(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, withSocket(c.err, home));
    // A daemon is present in the usage cases too, and must have received nothing there.
    if (daemon) {
      EXPECT_EQ(daemon->requests(), c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request});
    }
  }
}

// ---- confirm -------------------------------------------------------------------------------

TEST(Cli, ConfirmRequestLine) {
  // Every option confirm takes, in one request. --source is sent as "host", and
  // "confirmLampMode":"yellow" is sent though no option set it.
  DaemonHome home;
  TestDaemon daemon(home.socketPath(), DaemonAnswer::reply(R"({"ok":true,"via":"user","choice":"B"})"));
  const std::string cwd = (home.home() / "proj").string();
  CliRun r = harrow({"confirm", "--title", "Deploy?", "--detail", "to prod", "--option", "A", "--option", "B",
                     "--default", "A", "--timeout", "30", "--id", "ID-1", "--conversation", "c1", "--project", "p",
                     "--topic", "t", "--allow-multiple", "--source", "cursor", "--cwd", cwd});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "B\n");
  Json expected = {{"op", "confirm"},          {"id", "ID-1"},        {"title", "Deploy?"},
                   {"detail", "to prod"},      {"options", {"A", "B"}}, {"defaultOption", "A"},
                   {"timeout", 30},            {"allowMultiple", true}, {"conversationId", "c1"},
                   {"project", "p"},           {"topic", "t"},        {"cwd", cwd},
                   {"host", "cursor"},         {"confirmLampMode", "yellow"}};
  // compact(expected) gives the exact text the daemon must have received, so the comparison
  // follows the serializer's key order, not the order written above.
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{platform::json::compact(expected)});
}

// The time-out sent with confirm: absent, unparsable, non-finite, negative or partly numeric
// values fall back to 120; finite values above 604800 are cut to 604800, so "1e308" gives 604800
// while "inf" gives 120.
TEST(Cli, ConfirmDefaultsAndTimeOutValues) {
  struct Case {
    std::vector<std::string> args;
    double timeout;
  };
  const std::vector<Case> cases = {
      {{}, 120},
      {{"--timeout", "45.5"}, 45.5},
      {{"--timeout", "nan"}, 120},
      {{"--timeout", "inf"}, 120},
      {{"--timeout", "-20"}, 120},
      {{"--timeout", "abc"}, 120},
      {{"--timeout", "12abc"}, 120},
      {{"--timeout", "1e308"}, 604800},
      {{"--timeout", "604801"}, 604800},
      {{"--timeout"}, 120},  // an option without a value is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.back());
    DaemonHome home;
    TestDaemon daemon(home.socketPath(), DaemonAnswer::reply(R"({"ok":true,"via":"user"})"));
    // No title or options are passed, so the checks below also pin the defaults confirm fills in.
    std::vector<std::string> args{"confirm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = harrow(args, inFolder(home.home()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "deny\n");  // no choice in the reply: the default, the last option
    ASSERT_EQ(daemon.requests().size(), 1u);
    Json sent = *platform::json::parse(daemon.requests()[0]);
    EXPECT_EQ(sent["timeout"].get<double>(), c.timeout);
    EXPECT_EQ(sent["title"], "Cursor needs your decision");
    EXPECT_EQ(sent["options"], Json({"approve", "deny"}));
    EXPECT_EQ(sent["defaultOption"], "deny");
    EXPECT_EQ(sent["allowMultiple"], false);
    // The id is generated when none is passed, and is 36 characters long.
    EXPECT_EQ(sent["id"].get<std::string>().size(), 36u);
    EXPECT_FALSE(sent.contains("detail"));
  }
}

// Exit 0 only when ok is true and the answer came via "user" or "local"; a time-out, a missing or
// unknown via, ok false, unreadable text or no application all exit 124. The answer printed is the
// reply's choice when it has one, else the default, here the last option "B"; a non-empty
// "choices" list is printed joined by ", ", and an empty one falls back to "choice".
TEST(Cli, ConfirmCountsOnlyAPersonsAnswer) {
  struct Case {
    std::optional<std::string> reply;  // nullopt: no application
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"via":"user","choice":"A"})", 0, "A\n"},
      {R"({"ok":true,"via":"local","choice":"A"})", 0, "A\n"},
      {R"({"ok":true,"via":"timeout","choice":"A"})", 124, "A\n"},
      {R"({"ok":true,"choice":"A"})", 124, "A\n"},
      {R"({"ok":false,"via":"user","choice":"A"})", 124, "A\n"},
      {R"({"ok":false,"via":"local"})", 124, "B\n"},
      {R"({"ok":true,"via":"other"})", 124, "B\n"},
      {R"({"ok":true,"via":"user","choice":"A","choices":["A","C"]})", 0, "A, C\n"},
      {R"({"ok":true,"via":"user","choice":"A","choices":[]})", 0, "A\n"},
      {"not json", 124, "B\n"},
      {std::nullopt, 124, "B\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("no application"));
    DaemonHome home;
    std::optional<TestDaemon> daemon;
    if (c.reply) daemon.emplace(home.socketPath(), DaemonAnswer::reply(*c.reply));
    CliRun r = harrow({"confirm", "--option", "A", "--option", "B"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

// A daemon that closes without replying counts as no answer: status 124 and the default "deny".
TEST(Cli, ConfirmGivesUpWhenTheApplicationClosesSilently) {
  DaemonHome home;
  TestDaemon daemon(home.socketPath(), DaemonAnswer::silentClose());
  // "--title" takes "--detail" as its value, so no detail is sent; "--timeout 0" follows as an
  // option of its own.
  CliRun r = harrow({"confirm", "--title", "--detail", "--timeout", "0"});
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(r.out, "deny\n");
  ASSERT_EQ(daemon.requests().size(), 1u);
  Json sent = *platform::json::parse(daemon.requests()[0]);
  EXPECT_EQ(sent["title"], "--detail");  // a value is taken whatever it looks like
  EXPECT_FALSE(sent.contains("detail"));
}

// ---- status --------------------------------------------------------------------------------

TEST(Cli, StatusReport) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<DaemonAnswer> answer;  // nullopt: no application
    int status;
    std::string out;  // "$SOCK" stands for the socket path
    std::string err = "";
  };
  // A reply carrying every field the plain report shows.
  const std::string full =
      R"({"ok":true,"pid":4242,"version":"1.0.0","uptimeSec":93.9,"connected":true,"address":"10.0.0.2:7000",)"
      R"("clientName":"me@mac","pairingCodeSet":true,"currentMode":"yellow","caffeinateWhileBusy":true,)"
      R"("caffeinateActive":false,"lastError":"relay down","reconnectAttempts":3,"pendingConfirms":1})";
  // Fields missing from the reply print placeholders on the app line (pid 0, v?) and leave their
  // own lines out, while connected, paired and caffeinate always appear. Uptime prints in whole
  // seconds, truncated, 93.9 giving 93s, and is left out when too large to count. A refusal or
  // missing application prints on standard output with status 1; a silent or unreadable reply is
  // an "error:" on standard error, except with --json, which prints an object with sorted keys,
  // indented two spaces.
  const std::vector<Case> cases = {
      {"running, every field", {"status"}, DaemonAnswer::reply(full), 0,
       lines({"app          : running (pid 4242, v1.0.0)", "socket       : $SOCK", "uptime       : 93s",
              "connected    : YES", "address      : 10.0.0.2:7000", "client       : me@mac", "paired       : YES",
              "mode         : yellow", "caffeinate   : while-busy=ON, active=no", "last error   : relay down",
              "reconnects   : 3", "pending conf.: 1"})},
      {"running, bare reply", {"status"}, DaemonAnswer::reply(R"({"ok":true,"lastError":""})"), 0,
       lines({"app          : running (pid 0, v?)", "socket       : $SOCK", "connected    : no", "paired       : no",
              "caffeinate   : while-busy=off, active=no"})},
      {"uptime beyond a whole-second count", {"status"},
       DaemonAnswer::reply(R"({"ok":true,"pid":1,"version":"2","uptimeSec":1e300})"), 0,
       lines({"app          : running (pid 1, v2)", "socket       : $SOCK", "connected    : no", "paired       : no",
              "caffeinate   : while-busy=off, active=no"})},
      {"refused", {"status"}, DaemonAnswer::reply(R"({"ok":false,"error":"starting"})"), 1,
       "app: NOT running (starting)\n"},
      {"refused without a reason", {"status"}, DaemonAnswer::reply(R"({"ok":false})"), 1, "app: NOT running (?)\n"},
      {"no application", {"status"}, std::nullopt, 1, "app: NOT running (no socket at $SOCK)\n"},
      {"no application, json", {"status", "--json"}, std::nullopt, 1,
       "{\n  \"error\": \"no socket at $SOCK\",\n  \"ok\": false\n}\n"},
      {"silent application, json", {"status", "--json"}, DaemonAnswer::silentClose(), 1,
       "{\n  \"error\": \"the desktop application at $SOCK gave no reply\",\n  \"ok\": false\n}\n"},
      {"silent application", {"status"}, DaemonAnswer::silentClose(), 1, "",
       "error: the desktop application at $SOCK gave no reply\n"},
      {"unreadable reply", {"status"}, DaemonAnswer::reply("{\"ok\":tru}"), 1, "",
       "error: the desktop application at $SOCK sent a reply that cannot be read: parse error at line 1, column 10: "
       "syntax error while parsing value - invalid literal; last read: '\"ok\":tru}'\n"},
      {"reply of the wrong shape", {"status"}, DaemonAnswer::reply("{\"ok\":\"yes\"}"), 1, "",
       "error: the desktop application at $SOCK sent a reply that cannot be read: $.ok: expected a boolean\n"},
      {"json", {"status", "--json"}, DaemonAnswer::reply(R"({"pid":7,"ok":true,"connected":false})"), 0,
       "{\n  \"connected\": false,\n  \"ok\": true,\n  \"pid\": 7\n}\n"},
      {"json, refused", {"status", "--json"}, DaemonAnswer::reply(R"({"ok":false,"error":"x"})"), 1,
       "{\n  \"error\": \"x\",\n  \"ok\": false\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonHome home;
    std::optional<TestDaemon> daemon;
    if (c.answer) daemon.emplace(home.socketPath(), *c.answer);
    CliRun r = harrow(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, withSocket(c.out, home));
    EXPECT_EQ(r.err, withSocket(c.err, home));
    if (daemon) {
      // Each case, even an unreadable reply, sent exactly one status request.
      EXPECT_EQ(daemon->requests(), std::vector<std::string>{R"({"op":"status"})"});
    }
  }
}

// The note line appears only once hooks for the "codex" agent are installed, as the last line of
// the plain report, and never in --json output.
TEST(Cli, StatusNotesThatCodexReviewsItsHooksWhileTheyAreInstalled) {
  DaemonHome home;
  TestDaemon daemon(home.socketPath(), DaemonAnswer::reply(R"({"ok":true})"));
  const std::string note = "note         : Codex asks once to review these hooks\n";
  // Before the install the report has no note.
  EXPECT_EQ(harrow({"status"}).out.find(note), std::string::npos);
  ASSERT_EQ(harrow({"install", "hooks", "codex"}).status, 0);
  CliRun r = harrow({"status"});
  EXPECT_TRUE(r.out.ends_with(note)) << r.out;
  EXPECT_EQ(harrow({"status", "--json"}).out.find("note"), std::string::npos);
}

// The README quotes what a user without the desktop application sees; it must be what status prints.
TEST(Cli, TheReadmeQuotesStatusWithoutTheApplication) {
  const std::string readme = testsupport::readFile(testsupport::fixture("../../README.md"));
  // Finds the first place the text begins, the text itself starting with a backtick, and returns
  // what lies between that backtick and the next; an empty string means the README lacks the
  // quote.
  auto quoted = [&](std::string_view start) {
    const auto at = readme.find(start);
    if (at == std::string::npos) return std::string();
    return readme.substr(at + 1, readme.find('`', at + 1) - at - 1);
  };
  const std::string notRunning = quoted("`app: NOT running");
  const std::string note = quoted("`note ");
  ASSERT_FALSE(notRunning.empty());
  ASSERT_FALSE(note.empty());

  // TempHome offers no socket path of its own, so the daemon's socket is named by hand below.
  testsupport::TempHome home;
  ASSERT_EQ(harrow({"install", "hooks", "codex"}).status, 0);
  CliRun r = harrow({"status"});
  // Without an application status fails with 1, even with hooks installed.
  EXPECT_EQ(r.status, 1);
  std::string want = notRunning;
  // The README writes the home as "~"; the temporary home takes its place in the expected text.
  want.replace(want.find('~'), 1, home.home().string());
  EXPECT_EQ(r.out, want + "\n");  // no note line without the application
  EXPECT_EQ(r.err, "");

  // Once a daemon answers on the data root's run/daemon.sock, the note the README quotes ends the
  // report.
  TestDaemon daemon(home.dataRoot() / "run/daemon.sock", DaemonAnswer::reply(R"({"ok":true})"));
  EXPECT_TRUE(harrow({"status"}).out.ends_with(note + "\n"));
}

// ---- pair ----------------------------------------------------------------------------------

TEST(Cli, PairRejectsBadCodesAndWritesNothing) {
  // A missing code, or --code with no value, gives the usage line; anything but exactly six ASCII
  // digits gives the digits message: five or seven digits, a letter, a sign or full-width digits.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"pair"}, "usage: pair --code 123456 [--address host:port]\n"},
      {{"pair", "--code"}, "usage: pair --code 123456 [--address host:port]\n"},
      {{"pair", "--code", "12345"}, "pairing code must be exactly 6 digits\n"},
      {{"pair", "--code", "12345a"}, "pairing code must be exactly 6 digits\n"},
      {{"pair", "--code", "+12345"}, "pairing code must be exactly 6 digits\n"},
      {{"pair", "--code", "1234567"}, "pairing code must be exactly 6 digits\n"},
      {{"pair", "--code", "１２３４５６"}, "pairing code must be exactly 6 digits\n"},
  };
  // A refused code is status 2, writes no settings file and never contacts the daemon.
  for (const auto& [args, err] : cases) {
    SCOPED_TRACE(args.back());
    DaemonHome home;
    TestDaemon daemon(home.socketPath());
    CliRun r = harrow(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    EXPECT_FALSE(fs::exists(home.dataRoot() / "config.json"));
    EXPECT_EQ(daemon.connections(), 0u);
  }
}

TEST(Cli, PairStoresTheSettingsPrivatelyAndAsksForAReload) {
  DaemonHome home;
  TestDaemon daemon(home.socketPath());
  // Options come in any order; the code keeps its leading zero because it is stored as text.
  CliRun r = harrow({"pair", "--address", "192.168.1.5:7000", "--code", "012345", "--device-name", "Pixel"});
  EXPECT_EQ(r.status, 0);
  const fs::path config = home.dataRoot() / "config.json";
  EXPECT_EQ(r.out, "saved → " + config.string() + "\n");
  EXPECT_EQ(r.err, "");
  Json saved = *platform::json::parse(testsupport::readFile(config));
  EXPECT_EQ(saved["pairing_code"], "012345");
  EXPECT_EQ(saved["address"], "192.168.1.5:7000");
  // The given address is also stored as the last one seen.
  EXPECT_EQ(saved["last_seen_address"], "192.168.1.5:7000");
  EXPECT_EQ(saved["device_name"], "Pixel");
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // Only the owner may read or write the settings file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // After saving, pair asks the application to reload, in one request.
  EXPECT_EQ(daemon.requests(), std::vector<std::string>{R"({"op":"reload"})"});

  // Pairing again keeps what it was not told to change; no application is needed.
  daemon.setFallback(DaemonAnswer::silentClose());
  CliRun again = harrow({"pair", "--code", "999999"});
  EXPECT_EQ(again.status, 0);
  saved = *platform::json::parse(testsupport::readFile(config));
  EXPECT_EQ(saved["pairing_code"], "999999");
  // The address from the first pairing stays because the second gave none.
  EXPECT_EQ(saved["address"], "192.168.1.5:7000");
}

TEST(Cli, AFailedSaveLeavesTheSettingsFileAsItWas) {
  DaemonHome home;
  ASSERT_EQ(harrow({"pair", "--code", "111111"}).status, 0);
  const fs::path config = home.dataRoot() / "config.json";
  const std::string before = testsupport::readFile(config);
  // A file-size limit makes the new settings file fail to write, even for root.
  platform::process::Options o;
  o.env = {{"CMUX_SURFACE_ID", std::nullopt}};
  auto r = platform::process::run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$@\"", "sh",
                                   HARROW_BIN_HARROW_CLI, "pair", "--code", "222222", "--device-name",
                                   std::string(4000, 'n')},
                                  o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 1);
  EXPECT_TRUE(r->err.starts_with("save failed: ")) << r->err;
  EXPECT_EQ(r->out, "");
  // The settings from the first pairing remain byte for byte.
  EXPECT_EQ(testsupport::readFile(config), before);
}

// ---- caffeinate, pair-window ----------------------------------------------------------------

TEST(Cli, Caffeinate) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> reply;
    int status;
    std::string request;
    std::string out;
    std::string err;
  };
  // A reply with ok false that still carries the state fields.
  const std::string on = R"({"ok":false,"caffeinateWhileBusy":true,"caffeinateActive":true})";
  // Words are read without regard to case; "disable" and "0" turn the setting off; "status" sends
  // a request with no "enabled" field. The state line comes from the reply's fields even when ok
  // is false. An unknown word or no word is status 2 and sends nothing; no application is status 1
  // with an "error:" line.
  const std::vector<Case> cases = {
      {{"caffeinate", "ON"}, on, 0, R"({"enabled":true,"op":"caffeinate"})", "caffeinate while-busy = ON; active = YES\n", ""},
      {{"caffeinate", "disable"}, "{\"ok\":true}", 0, R"({"enabled":false,"op":"caffeinate"})",
       "caffeinate while-busy = off; active = no\n", ""},
      {{"caffeinate", "0"}, "{\"ok\":true}", 0, R"({"enabled":false,"op":"caffeinate"})",
       "caffeinate while-busy = off; active = no\n", ""},
      {{"caffeinate", "Status"}, on, 0, R"({"op":"caffeinate"})", "caffeinate while-busy = ON; active = YES\n", ""},
      {{"caffeinate", "Maybe"}, on, 2, "", "", "unknown: Maybe\n"},
      {{"caffeinate"}, on, 2, "", "", "usage: caffeinate on|off|status\n"},
      {{"caffeinate", "on"}, std::nullopt, 1, "", "", "error: the desktop application is not running (no socket at $SOCK)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    DaemonHome home;
    std::optional<TestDaemon> daemon;
    if (c.reply) daemon.emplace(home.socketPath(), DaemonAnswer::reply(*c.reply));
    CliRun r = harrow(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, withSocket(c.err, home));
    if (daemon) {
      EXPECT_EQ(daemon->requests(), c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request});
    }
  }
}

TEST(Cli, PairWindow) {
  struct Case {
    std::optional<std::string> reply;
    int status;
    std::string err;
  };
  // pair-window prints nothing on success; a refusal prints the reply's error or a fixed message,
  // with status 1.
  const std::vector<Case> cases = {
      {"{\"ok\":true}", 0, ""},
      {R"({"ok":false,"error":"no window"})", 1, "no window\n"},
      {R"({"ok":false})", 1, "open pair-window failed\n"},
      {std::nullopt, 1, "pair-window: the desktop application is not running (no socket at $SOCK)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("none"));
    DaemonHome home;
    std::optional<TestDaemon> daemon;
    if (c.reply) daemon.emplace(home.socketPath(), DaemonAnswer::reply(*c.reply));
    CliRun r = harrow({"pair-window"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, withSocket(c.err, home));
    if (daemon) {
      // Each case with a daemon sent exactly one openPairWindow request.
      EXPECT_EQ(daemon->requests(), std::vector<std::string>{R"({"op":"openPairWindow"})"});
    }
  }
}

// ---- install, uninstall --------------------------------------------------------------------

TEST(Cli, InstallHooksAllMergesEveryAgentAndSaysWhere) {
  DaemonHome home;
  const std::string cli = HARROW_BIN_HARROW_CLI;  // the tool itself lies beside the running executable
  const fs::path h = home.home();
  CliRun r = harrow({"install", "hooks", "all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Each agent's step reports the file it merged into and the command path; the "codex" step also
  // reports config.toml and that the hooks need accepting before they run.
  EXPECT_EQ(r.out, lines({"✓ Cursor hooks merged into " + (h / ".cursor/hooks.json").string(),
                          "  each event runs: " + cli + " bridge --source cursor --event <name>",
                          "✓ Claude Code hooks merged into " + (h / ".claude/settings.json").string(),
                          "  CLI path baked in:  " + cli,
                          "✓ Codex hooks merged into " + (h / ".codex/hooks.json").string(),
                          "  config.toml flag set: " + (h / ".codex/config.toml").string(),
                          "  CLI path baked in:  " + cli,
                          "  → Codex asks once to review these hooks (\"Hooks need review\"): accept them there, "
                          "or they stay off."}));
  for (const char* f : {".cursor/hooks.json", ".claude/settings.json", ".codex/hooks.json", ".codex/config.toml"}) {
    EXPECT_TRUE(fs::exists(h / f)) << f;
  }
  // settings.json holds the bridge command for the claude source.
  EXPECT_NE(testsupport::readFile(h / ".claude/settings.json").find("harrow-cli bridge --source claude"), std::string::npos);
  EXPECT_NE(testsupport::readFile(h / ".codex/config.toml").find("hooks = true"), std::string::npos);
  // Codex's trust entries are the user's to give.
  EXPECT_EQ(testsupport::readFile(h / ".codex/config.toml").find("trust"), std::string::npos);

  // "both" is all three as well; the default agent is Cursor alone.
  DaemonHome other;
  EXPECT_EQ(harrow({"install", "hooks", "both"}).status, 0);
  EXPECT_TRUE(fs::exists(other.home() / ".codex/hooks.json"));
  DaemonHome third;
  // hooks with no agent word installs for the "cursor" agent alone.
  CliRun cursorOnly = harrow({"install", "hooks"});
  EXPECT_EQ(cursorOnly.status, 0);
  EXPECT_TRUE(fs::exists(third.home() / ".cursor/hooks.json"));
  EXPECT_FALSE(fs::exists(third.home() / ".claude"));
}

// Claude Code keeps a projects entry for every folder it ran in: HOME itself, the dotfiles
// repository that ~/.claude links into, the real folder behind a linked HOME. The clean-up of
// projects' settings after the merge never takes the user's own settings file for a
// project's: our hooks stay where they were merged, beside the user's own.
TEST(Cli, InstallClaudeHooksKeepsThemWhereClaudeCodeRanInHome) {
  // The user's own Stop hook, which must stay first in its list after each install.
  const std::string own = R"({"hooks":{"Stop":[{"matcher":"Bash","hooks":[{"type":"command","command":"say done"}]}]}})";
  for (const std::string shape : {"home", "dotfiles", "linked home"}) {
    SCOPED_TRACE(shape);
    DaemonHome home;
    fs::path runHome = home.home();  // HOME as harrow-cli is given it
    fs::path ranIn = home.home();    // the folder Claude Code ran in, as it records it
    // "dotfiles": ~/.claude is a symlink into a dotfiles folder where the run was recorded.
    // "linked home": HOME is a symlink and the run was recorded at the real folder behind it.
    if (shape == "dotfiles") {
      fs::create_directories(home.home() / "dotfiles/.claude");
      fs::create_directory_symlink(home.home() / "dotfiles/.claude", home.home() / ".claude");
      ranIn = home.home() / "dotfiles";
    } else if (shape == "linked home") {
      fs::create_directories(home.home() / "real");
      fs::create_directory_symlink(home.home() / "real", home.home() / "link");
      runHome = home.home() / "link";
      ranIn = home.home() / "real";
    }
    const fs::path settings = runHome / ".claude/settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << own;
    std::string entry;
    // The projects entry name joins each component of the recorded folder's path, encoded by
    // encodeSegment, each behind a "-".
    for (const auto& part : ranIn.relative_path()) entry += "-" + flarepost::EncodedPathDecoder::encodeSegment(part.string());
    fs::create_directories(runHome / ".claude/projects" / entry);

    // A second install must leave the same result, so repeating it adds no duplicate groups.
    for (int round = 0; round < 2; ++round) {
      CliRun r = harrow({"install", "hooks", "claude"}, inFolder(home.home(), {{"HOME", runHome.string()}}));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("✓ Claude Code hooks merged into " + settings.string() + "\n")) << r.out;
      const Json hooks = platform::json::parse(testsupport::readFile(settings)).value_or(Json())["hooks"];
      std::size_t ours = 0;
      for (const auto& [event, groups] : hooks.items()) {
        for (const auto& group : groups) {
          // A group is counted as ours when its first hook's command ends with the bridge call for
          // the claude source; each round must leave 13 such groups.
          if (group["hooks"][0]["command"].get<std::string>().ends_with(" bridge --source claude")) ++ours;
        }
      }
      EXPECT_EQ(ours, 13u);
      // The user's own Stop group is still first and unchanged.
      EXPECT_EQ(hooks["Stop"][0], Json::parse(own)["hooks"]["Stop"][0]);
    }
  }
}

// Claude Code takes a settings.json of nothing but ASCII white space, or of nothing at all,
// for an empty object and writes into it at its first start: so does the install, and a
// project's such file, with nothing of ours in it, is left as it is.
TEST(Cli, InstallClaudeHooksIntoABlankSettingsFile) {
  // The third blank holds carriage return, tab, vertical tab and form feed, all counted as ASCII
  // white space here.
  for (const std::string blank : {"", "\n", "  \r\n\t\v\f"}) {
    SCOPED_TRACE("\"" + blank + "\"");
    DaemonHome home;
    const fs::path settings = home.home() / ".claude/settings.json";
    const fs::path project = home.home() / "work/app";
    std::string entry;
    for (const auto& part : project.relative_path()) entry += "-" + flarepost::EncodedPathDecoder::encodeSegment(part.string());
    fs::create_directories(home.home() / ".claude/projects" / entry);
    fs::create_directories(project / ".claude");
    // The user's settings and the project's settings get the same blank text.
    std::ofstream(settings) << blank;
    std::ofstream(project / ".claude/settings.json") << blank;
    ASSERT_TRUE(fs::is_regular_file(settings));

    CliRun r = harrow({"install", "hooks", "claude"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("✓ Claude Code hooks merged into " + settings.string() + "\n")) << r.out;
    const Json hooks = platform::json::parse(testsupport::readFile(settings)).value_or(Json())["hooks"];
    std::size_t ours = 0;
    for (const auto& [event, groups] : hooks.items())
      ours += groups.size() == 1 && groups[0]["hooks"][0]["command"].get<std::string>().ends_with(" bridge --source claude");
    EXPECT_EQ(ours, 13u);
    // The project's blank file has none of our hooks, so it is kept byte for byte, and no backup
    // or other file appears beside it.
    EXPECT_EQ(testsupport::readFile(project / ".claude/settings.json"), blank);
    for (const auto& e : fs::directory_iterator(project / ".claude"))
      EXPECT_EQ(e.path().filename(), "settings.json") << e.path();
  }
}

// A regular file named .claude makes the "claude" step fail after the "cursor" step has succeeded.
TEST(Cli, InstallStopsAtTheFirstFailure) {
  DaemonHome home;
  std::ofstream(home.home() / ".claude") << "a file where a folder belongs";
  CliRun r = harrow({"install", "hooks", "all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("✓ Cursor hooks merged into ")) << r.out;
  // Nothing about the failing step reaches standard output.
  EXPECT_EQ(r.out.find("Claude"), std::string::npos);
  EXPECT_TRUE(r.err.starts_with("Claude Code hooks install failed: ")) << r.err;
  // The agents left without hooks are named, the failing one included.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
  EXPECT_TRUE(r.err.ends_with("\nhooks not installed for: Claude Code, Codex\n")) << r.err;
  // The "codex" step never ran: its folder does not exist.
  EXPECT_FALSE(fs::exists(home.home() / ".codex"));
}

// An agent's file the step cannot read as a file, or whose values it cannot merge
// without losing the user's, fails that step, names the file, and stays as it was.
TEST(Cli, InstallRefusesFilesItCannotMergeAndLeavesThemAlone) {
  // Marker content: make a FIFO at the path instead of writing a file.
  const std::string fifo = "<fifo>";
  struct Case {
    std::vector<std::string> args;
    std::string rel, content, problem;
  };
  // The FIFO cases cover every file an install reads; the TOML cases name the line of an unclosed
  // string or a broken table header; the JSON cases name the key path and the kind of value found
  // where a list or object belongs.
  const std::vector<Case> cases = {
      {{"install", "hooks", "claude"}, ".claude/settings.json", fifo, "not a regular file"},
      {{"install", "hooks", "cursor"}, ".cursor/hooks.json", fifo, "not a regular file"},
      {{"install", "hooks", "codex"}, ".codex/hooks.json", fifo, "not a regular file"},
      {{"install", "hooks", "codex"}, ".codex/config.toml", fifo, "not a regular file"},
      {{"install", "mcp"}, ".cursor/mcp.json", fifo, "not a regular file"},
      {{"install", "hooks", "codex"}, ".codex/config.toml", "model = \"o3\n[features]\n",
       "line 1 holds a string that is not closed"},
      {{"install", "hooks", "codex"}, ".codex/config.toml", "[features]\nname = 'x\nhooks = false\n",
       "line 2 holds a string that is not closed"},
      {{"install", "hooks", "codex"}, ".codex/config.toml", "[features\nhooks = true\n",
       "line 1 holds a table header that is not well formed"},
      {{"install", "hooks", "all"}, ".codex/config.toml", "model = \"o3\"\n[features\nhooks = true\n",
       "line 2 holds a table header that is not well formed"},
      {{"install", "hooks", "claude"}, ".claude/settings.json", R"({"hooks": {"Notification": "mine"}})",
       R"("hooks"."Notification" holds a string where a list belongs; it was left unchanged)"},
      {{"install", "hooks", "claude"}, ".claude/settings.json", R"({"hooks": ["mine"]})",
       R"("hooks" holds a list where an object belongs; it was left unchanged)"},
      {{"install", "hooks", "cursor"}, ".cursor/hooks.json", R"({"version": 1, "hooks": {"stop": {"command": "x"}}})",
       R"("hooks"."stop" holds an object where a list belongs)"},
      {{"install", "hooks", "codex"}, ".codex/hooks.json", R"({"hooks": true})",
       R"("hooks" holds true or false where an object belongs)"},
      {{"install", "mcp"}, ".cursor/mcp.json", R"({"mcpServers": ["mine"]})",
       R"("mcpServers" holds a list where an object belongs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel + ": " + c.content);
    DaemonHome home;
    const fs::path file = home.home() / c.rel;
    fs::create_directories(file.parent_path());
    if (c.content == fifo) ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    else std::ofstream(file) << c.content;
    // A read that waits on the FIFO is ended by the run's time-out, by a signal.
    CliRun r = harrow(c.args);
    EXPECT_EQ(r.status, 1);
    // The error names the full path, then the problem; the text around it is not compared.
    EXPECT_NE(r.err.find(file.string() + ": " + c.problem), std::string::npos) << r.err;
    if (c.content == fifo) EXPECT_TRUE(fs::is_fifo(file));
    else EXPECT_EQ(testsupport::readFile(file), c.content);
    // No ".bak." file is left beside the refused file, so nothing was backed up either.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".bak."), std::string::npos) << e.path();
  }
}

TEST(Cli, InstallMcpRegistersTheServerAndEnablesIt) {
  DaemonHome home;
  const fs::path script = home.dataRoot() / "mcp_server.py";
  const fs::path mcpJson = home.home() / ".cursor/mcp.json";
  CliRun r = harrow({"install", "mcp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, lines({"✓ Cursor MCP server installed (cursorMcpEnabled=true)", "  script: " + script.string(),
                          "  registered in: " + mcpJson.string() + " (under mcpServers.vireo)",
                          "  tool exposed: ask_user(question, options[])",
                          "  → Cursor watches mcp.json; the new tool should appear within a few seconds.",
                          "  → To disable later: Harrow → Integrations → toggle MCP off (or set "
                          "cursor_mcp_enabled=false)."}));
  Json registered = *platform::json::parse(testsupport::readFile(mcpJson));
  // The server is registered under "vireo", started by python3 with the script as its only
  // argument.
  EXPECT_EQ(registered["mcpServers"]["vireo"], Json({{"command", "python3"}, {"args", {script.string()}}}));
  EXPECT_TRUE(testsupport::readFile(script).starts_with("#!/usr/bin/env python3\n"));
  // Everyone may run the script: its mode is 0755.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
  Json config = *platform::json::parse(testsupport::readFile(home.dataRoot() / "config.json"));
  // The install also turns cursor_mcp_enabled on in the settings file.
  EXPECT_EQ(config["cursor_mcp_enabled"], true);
}

TEST(Cli, InstallAndUninstallUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Missing words give the usage line; an unknown agent, MCP host or action is named in the error;
  // all are status 2.
  const std::vector<Case> cases = {
      // What "install --help" prints: every word the command takes.
      {{"install"}, "usage: install autostart|hooks [cursor|claude|codex|all]|mcp [cursor]|all\n"},
      {{"install", "hooks", "gemini"}, "unknown agent: gemini (want cursor|claude|codex|all)\n"},
      {{"install", "mcp", "vscode"}, "unknown MCP host: vscode (want cursor)\n"},
      {{"install", "everything"}, "unknown: everything\n"},
      {{"uninstall"}, "usage: uninstall autostart\n"},
      {{"uninstall", "hooks"}, "unknown: hooks\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    DaemonHome home;
    CliRun r = harrow(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The h/run folder under the home stays empty and no .cursor folder appears, so a usage error
    // changes nothing.
    EXPECT_TRUE(fs::is_empty(home.home() / "h" / "run"));
    EXPECT_FALSE(fs::exists(home.home() / ".cursor"));
  }
}

// Without launchctl (Linux) nothing is loaded: the install says so and fails, also
// within `install all`, which stops there.
TEST(Cli, AutostartThatLaunchdDidNotLoadFails) {
  DaemonHome home;
  const fs::path plist = home.home() / "Library/LaunchAgents/com.harrow.app.plist";
  const std::string launchctl = platform::tools::path("launchctl");
  // The test needs a host with no launchctl at the tools path.
  ASSERT_FALSE(fs::exists(launchctl));
  // The error lists both attempts, bootstrap and then kickstart, each with why it failed.
  const std::string err = "LaunchAgent install failed: launchd did not load " + plist.string() +
                          " (launchctl bootstrap: executable not found: " + launchctl +
                          "; kickstart: executable not found: " + launchctl + ")\n";
  for (const char* action : {"autostart", "all"}) {
    SCOPED_TRACE(action);
    CliRun r = harrow({"install", action});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    // The plist is written before loading is tried, and a failed load leaves it in place.
    EXPECT_TRUE(fs::exists(plist));
  }
  // install all stopped at its autostart step: no hooks were merged.
  EXPECT_FALSE(fs::exists(home.home() / ".cursor"));
  // uninstall removes the plist without launchd, with status 0.
  CliRun u = harrow({"uninstall", "autostart"});
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.out, "✓ LaunchAgent uninstalled\n");
  EXPECT_FALSE(fs::exists(plist));
}

// The same command with launchctl pointed at a stand-in that loads the agent.
TEST(Cli, AutostartLoadedByLaunchdSucceeds) {
  DaemonHome home;
  testsupport::TempDir tools;
  // One line per launchctl call, holding its first argument.
  const fs::path calls = tools / "calls";
  const fs::path fake = tools.write("launchctl", "#!/bin/sh\necho \"$1\" >> '" + calls.string() + "'\n");
  ::chmod(fake.c_str(), 0755);
  // The tool path is set in this process, so the command runs in-process through cli::run, where
  // HOME is the one DaemonHome gives.
  platform::tools::setPath("launchctl", fake.string());
  ::testing::internal::CaptureStdout();
  // run takes the whole argument list, program path first, and returns the exit status.
  EXPECT_EQ(flarepost::cli::run({HARROW_BIN_HARROW_CLI, "install", "autostart"}), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The tool table is restored before the checks, whatever their outcome.
  platform::tools::reset();
  const fs::path plist = home.home() / "Library/LaunchAgents/com.harrow.app.plist";
  EXPECT_TRUE(out.starts_with("✓ LaunchAgent installed at " + plist.string() + "\n")) << out;
  EXPECT_TRUE(fs::exists(plist));
  // bootout is called before bootstrap, and kickstart is not called when bootstrap succeeds.
  EXPECT_EQ(testsupport::readFile(calls), "bootout\nbootstrap\n");
}

// Agents' files that a merge must not replace, seeded from the real agents' files: the
// step fails naming the file and why, the file keeps every byte, and no backup appears.
TEST(Cli, InstallHooksLeavesFilesItCannotMergeUntouched) {
  const std::string claude = testsupport::fixtureText("claude-code/permission-request/config/settings.json");
  const std::string codexHooks = testsupport::fixtureText("codex/permission-request/config/hooks.json");
  const std::string codexToml = testsupport::fixtureText("codex/permission-request/config/config.toml");
  // A hand edit: the user's model and deny rules, then a trailing comma.
  const std::string edited = "{\n  \"model\": \"opus\",\n  \"permissions\": {\"deny\": [\"Bash(rm:*)\"]},\n" +
                             claude.substr(2, claude.size() - 4) + ",\n}\n";
  // The file to seed with its content and mode, the error expected after the file's path, and an
  // optional second file that must also stay unchanged.
  struct Case {
    std::string what, agent, rel, content;
    mode_t mode;
    std::string err;  // after the file's path
    std::string rel2 = {}, content2 = {};
  };
  // The JSON parser's message prefix; the cases append the line and column it reports.
  const std::string position = " is not valid JSON: [json.exception.parse_error.101] parse error at line ";
  const std::vector<Case> cases{
      {"trailing comma", "claude", ".claude/settings.json", edited, 0644,
       position + std::to_string(std::count(edited.begin(), edited.end(), '\n')) + ", column 1"},
      {"comment", "cursor", ".cursor/hooks.json", "{\n  // mine\n  \"version\": 1\n}", 0644, position + "2, column 3"},
      {"trailing comma", "codex", ".codex/hooks.json", codexHooks.substr(0, codexHooks.size() - 2) + ",}", 0644,
       position},
      {"read-only", "claude", ".claude/settings.json", claude, 0444, " is read-only (mode 0444)"},
      {"read-only config.toml", "codex", ".codex/config.toml", "model = \"o3\"\n", 0444, " is read-only (mode 0444)",
       ".codex/hooks.json", codexHooks},
      {"features of another kind", "codex", ".codex/config.toml", "features = \"web_search_request\"\n", 0644,
       ": line 1 sets features to a value that is not a table; it was left unchanged"},
      {"hooks set to another value", "codex", ".codex/config.toml",
       platform::text::replaceAll(codexToml, "[features]\nhooks = true", "[features]\nhooks = \"on\""), 0644,
       ": line 19 sets hooks to \"on\"", ".codex/hooks.json", codexHooks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + ": " + c.what);
    DaemonHome home;
    const fs::path file = home.home() / c.rel;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << c.content;
    ::chmod(file.c_str(), c.mode);
    if (!c.rel2.empty()) std::ofstream(home.home() / c.rel2) << c.content2;
    CliRun r = harrow({"install", "hooks", c.agent});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The display name each agent word's error begins with.
    const std::string name = c.agent == "claude" ? "Claude Code" : c.agent == "codex" ? "Codex" : "Cursor";
    EXPECT_TRUE(r.err.starts_with(name + " hooks install failed: " + file.string() + c.err)) << r.err;
    EXPECT_EQ(testsupport::readFile(file), c.content);
    if (!c.rel2.empty()) {
      EXPECT_EQ(testsupport::readFile(home.home() / c.rel2), c.content2);
    }
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      EXPECT_EQ(e.path().string().find(".bak."), std::string::npos) << e.path();
    }
    // A config.toml refusal with no hooks.json seeded must leave hooks.json unwritten, so
    // config.toml is checked before hooks.json is created.
    if (c.rel == ".codex/config.toml" && c.rel2.empty()) {
      EXPECT_FALSE(fs::exists(home.home() / ".codex/hooks.json"));
    }
  }
}

// "config.toml flag set" is said only when the flag is set; the change is backed up.
TEST(Cli, InstallCodexHooksSetsTheFlagInTheRealConfig) {
  DaemonHome home;
  const std::string real = testsupport::fixtureText("codex/permission-request/config/config.toml");
  // off is the fixture with its hooks line removed from [features]; the install must rebuild the
  // fixture byte for byte, which puts hooks = true right after the header.
  const std::string off = platform::text::replaceAll(real, "[features]\nhooks = true\n", "[features]\n");
  const fs::path toml = home.home() / ".codex/config.toml";
  fs::create_directories(toml.parent_path());
  std::ofstream(toml) << off;
  CliRun r = harrow({"install", "hooks", "codex"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  config.toml flag set: " + toml.string() + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::readFile(toml), real);
  int backups = 0;
  // Exactly one backup, named config.toml.bak. plus a suffix, holding the file as it was before
  // the install.
  for (const auto& e : fs::directory_iterator(toml.parent_path())) {
    if (e.path().filename().string().starts_with("config.toml.bak.")) {
      ++backups;
      EXPECT_EQ(testsupport::readFile(e.path()), off);
    }
  }
  EXPECT_EQ(backups, 1);
}

// Codex keeps its features as a [features] table, an inline table or dotted keys; the
// flag goes in the form the file uses, so that Codex reads it (one features table, no
// duplicate key), and every other byte stays.
TEST(Cli, InstallCodexHooksTurnsHooksOnInTheFormTheFileUses) {
  struct Case {
    std::string what, before, after;
    bool toml10 = true;  // python's reader knows TOML 1.0 only; Codex reads 1.1 too
  };
  // head ends at "features", so each case continues it as an inline table or as dotted keys.
  const std::string head = "model = \"gpt-5.1-codex\"\nfeatures";
  // The flag goes after the last entry of an inline table, before a trailing comment; on a new
  // dotted line after the last features line; or as the first line of a [features] table. An
  // existing hooks = false is flipped in place, its comment kept.
  const std::vector<Case> cases{
      {"inline table", head + " = { plugins = false }\n\n[tui]\nnotifications = true\n",
       head + " = { plugins = false, hooks = true }\n\n[tui]\nnotifications = true\n"},
      {"inline table with hooks off", head + " = { hooks = false, plugins = false }\n",
       head + " = { hooks = true, plugins = false }\n"},
      {"inline table over lines", head + " = {\n  plugins = false, # mine\n}\n",
       head + " = {\n  plugins = false, hooks = true, # mine\n}\n", false},
      {"dotted keys", head + ".plugins = false\nfeatures.web_search_request = true\n\n[tui]\nx = 1\n",
       head + ".plugins = false\nfeatures.web_search_request = true\nfeatures.hooks = true\n\n[tui]\nx = 1\n"},
      {"dotted keys with hooks off", head + ".hooks = false\nfeatures.plugins = false\n",
       head + ".hooks = true\nfeatures.plugins = false\n"},
      {"table with hooks off", "[features]\nplugins = false\nhooks = false # off\n",
       "[features]\nplugins = false\nhooks = true # off\n"},
      {"table", "[features]\nplugins = false\n", "[features]\nhooks = true\nplugins = false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonHome home;
    // Codex reads its files where CODEX_HOME says, not in ~/.codex.
    const fs::path codexHome = home.home() / "codex-home";
    const fs::path toml = codexHome / "config.toml";
    fs::create_directories(codexHome);
    std::ofstream(toml) << c.before;
    RunOptions o;
    o.env["CODEX_HOME"] = codexHome.string();
    CliRun r = harrow({"install", "hooks", "codex"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  config.toml flag set: " + toml.string() + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::readFile(toml), c.after);
    // No ~/.codex folder is created when CODEX_HOME is set.
    EXPECT_FALSE(fs::exists(home.home() / ".codex"));

    // Read back as Codex would: the user's values all there, hooks on beside them.
    if (!c.toml10) continue;
    const fs::path before = home.home() / "before.toml";
    std::ofstream(before) << c.before;
    // One JSON value per file, in order: the original first, the installed file second.
    auto parsed = testsupport::tomlAsJson({before, toml});
    ASSERT_EQ(parsed.size(), 2u);
    Json want = parsed[0];
    // The expected result is the original values with features.hooks set true and nothing else
    // changed.
    want["features"]["hooks"] = true;
    EXPECT_EQ(parsed[1], want);
  }
}

// Codex skips a byte-order mark that begins config.toml: the features on the line after it
// are the user's, the flag goes in their form, the mark stays first and a second install
// changes nothing.
TEST(Cli, InstallCodexHooksReadsPastAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string what, before, after;
    bool codexHome = true;  // in $CODEX_HOME, else in ~/.codex
  };
  // A file with no features of its own gets a blank line and a new [features] table at its end,
  // with no final newline; CRLF line ends are kept.
  const std::vector<Case> cases{
      {"inline table", "features = { plugins = false }\nmodel = \"o3\"\n",
       "features = { plugins = false, hooks = true }\nmodel = \"o3\"\n"},
      {"table", "[features]\nplugins = false\n", "[features]\nhooks = true\nplugins = false\n", false},
      {"table with hooks off", "[features]\r\nplugins = false\r\nhooks = false\r\n",
       "[features]\r\nplugins = false\r\nhooks = true\r\n"},
      {"dotted keys", "features.plugins = false\n[tui]\nx = 1\n",
       "features.plugins = false\nfeatures.hooks = true\n[tui]\nx = 1\n"},
      {"plain key", "model = \"o3\"\n", "model = \"o3\"\n\n[features]\nhooks = true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonHome home;
    // Two cases use ~/.codex without CODEX_HOME, so both locations are read past the mark.
    const fs::path codexHome = c.codexHome ? home.home() / "codex-home" : home.home() / ".codex";
    const fs::path toml = codexHome / "config.toml";
    fs::create_directories(codexHome);
    std::ofstream(toml) << bom + c.before;
    RunOptions o;
    if (c.codexHome) o.env["CODEX_HOME"] = codexHome.string();
    CliRun r = harrow({"install", "hooks", "codex"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n  config.toml flag set: " + toml.string() + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::readFile(toml), bom + c.after);
    // A second install must leave the file as the first one left it.
    r = harrow({"install", "hooks", "codex"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readFile(toml), bom + c.after);

    // python's reader refuses the mark that Codex skips: what follows it reads as the
    // user's values with hooks on beside them.
    const fs::path before = home.home() / "before.toml";
    const fs::path after = home.home() / "after.toml";
    std::ofstream(before) << c.before;
    // The copy for python drops the mark's three bytes.
    std::ofstream(after) << testsupport::readFile(toml).substr(bom.size());
    auto parsed = testsupport::tomlAsJson({before, after});
    ASSERT_EQ(parsed.size(), 2u);
    Json want = parsed[0];
    want["features"]["hooks"] = true;
    EXPECT_EQ(parsed[1], want);
  }
}

// Codex refuses a config.toml that is not UTF-8 text or holds a NUL byte before it reads a
// key; such a file is refused here too, named with the reason, and nothing is written.
TEST(Cli, InstallCodexHooksRefusesAConfigCodexCannotRead) {
  struct Case {
    std::string args, content, why;
  };
  // Built by concatenation: a NUL inside a string literal would end the text when it becomes a
  // std::string.
  const std::string nul = std::string("model = \"o") + '\0' + "3\"\n";
  const std::vector<Case> cases{
      {"codex", "model = \"o\xff" "3\"\n", " is not UTF-8 text: invalid byte at line 1, column 11 (byte 10)"},
      {"codex", nul, " holds a NUL byte at line 1, column 11 (byte 10)"},
      {"all", "[features]\nplugins = false\nname = \"caf\xe9\"\n",
       " is not UTF-8 text: invalid byte at line 3, column 12 (byte 38)"},
      {"all", nul, " holds a NUL byte at line 1, column 11 (byte 10)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + ": " + c.why);
    DaemonHome home;
    const fs::path toml = home.home() / ".codex/config.toml";
    fs::create_directories(toml.parent_path());
    std::ofstream(toml) << c.content;
    CliRun r = harrow({"install", "hooks", c.args});
    EXPECT_EQ(r.status, 1);
    const std::string failed = "Codex hooks install failed: " + toml.string() + c.why + "; it was left unchanged\n";
    // With "all" the other agents succeed, and the summary names only the failed one.
    EXPECT_EQ(r.err, c.args == "all" ? failed + "hooks not installed for: Codex\n" : failed);
    EXPECT_EQ(r.out.find("config.toml flag set"), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::readFile(toml), c.content);
    // The folder still holds config.toml alone: no backup and no hooks.json.
    EXPECT_EQ(std::distance(fs::directory_iterator(toml.parent_path()), fs::directory_iterator()), 1);
  }
}

// ---- log -----------------------------------------------------------------------------------

std::string numberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

std::string lastLines(int total, int n) {
  std::string s;
  for (int i = total - n + 1; i <= total; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Cli, LogShowsTheTailOfTheDaemonLog) {
  DaemonHome home;
  const fs::path log = home.dataRoot() / "logs/daemon.log";
  // With no log the status is 1 and the missing path is named.
  CliRun missing = harrow({"log"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "no log at " + log.string() + "\n");

  fs::create_directories(log.parent_path());
  std::ofstream(log) << numberedLines(80);
  // "+3" gives the last three lines, as "3" does; a count that is not a whole number falls back to
  // the default of 50.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"log", "-n", "3"}, lastLines(80, 3)},
      {{"log", "-n", "+3"}, lastLines(80, 3)},
      {{"log"}, lastLines(80, 50)},
      {{"log", "-n", "abc"}, lastLines(80, 50)},
      {{"log", "-n", "3x"}, lastLines(80, 50)},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args.back());
    CliRun r = harrow(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, LogPathBeginningWithADashIsNotTakenForAnOption) {
  DaemonHome home;
  fs::create_directories(home.home() / "-root/logs");
  std::ofstream(home.home() / "-root/logs/daemon.log") << numberedLines(5);
  // HARROW_HOME is the relative "-root" and the run starts in the home, so the data root's name
  // begins with a dash; the output shows the log was still read.
  CliRun r = harrow({"log", "-n", "2"}, inFolder(home.home(), {{"HARROW_HOME", "-root"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lastLines(5, 2));
  EXPECT_EQ(r.err, "");
}

// tail itself is swapped out in-process: the table of outside tools belongs to the process.
TEST(Cli, LogReportsATailThatCannotStartOrDiesBySignal) {
  DaemonHome home;
  fs::create_directories(home.dataRoot() / "logs");
  std::ofstream(home.dataRoot() / "logs/daemon.log") << "x\n";
  // Resets the tool table when the test ends, however it ends, so no later test runs with a
  // replaced tail.
  struct Restore {
    ~Restore() { platform::tools::reset(); }
  } restore;

  const std::string absent = (home.home() / "no-tail").string();
  platform::tools::setPath("tail", absent);
  testing::internal::CaptureStderr();
  // Runs in-process, where the swapped tail path applies; a tail that cannot start gives status 1
  // and names the path and the system's reason.
  int status = flarepost::cli::run({"harrow-cli", "log"});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "log: cannot run " + absent + ": No such file or directory\n");

  const fs::path killer = home.home() / "killer";
  // A tail that kills itself with SIGTERM makes log return 128 plus that signal's number.
  std::ofstream(killer) << "#!/bin/sh\nkill -TERM $$\n";
  fs::permissions(killer, fs::perms(0755));
  platform::tools::setPath("tail", killer.string());
  EXPECT_EQ(flarepost::cli::run({"harrow-cli", "log"}), 128 + SIGTERM);

  // Following: "-f" first; "--" always stands before the log path.
  const fs::path recorder = home.home() / "recorder";
  const fs::path seen = home.home() / "seen";
  // The recorder writes every argument followed by "|" to seen, replacing it on each call.
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << seen.string() << "'\n";
  fs::permissions(recorder, fs::perms(0755));
  platform::tools::setPath("tail", recorder.string());
  const std::string log = (home.dataRoot() / "logs/daemon.log").string();
  // Both spellings reach tail as "-f", before "-n" and the count.
  for (const char* follow : {"-f", "--follow"}) {
    EXPECT_EQ(flarepost::cli::run({"harrow-cli", "log", follow, "-n", "7"}), 0);
    EXPECT_EQ(testsupport::readFile(seen), "-f|-n|7|--|" + log + "|");
  }
  // With no options tail gets the default count of 50.
  EXPECT_EQ(flarepost::cli::run({"harrow-cli", "log"}), 0);
  EXPECT_EQ(testsupport::readFile(seen), "-n|50|--|" + log + "|");

  const fs::path failing = home.home() / "failing";
  std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
  fs::permissions(failing, fs::perms(0755));
  platform::tools::setPath("tail", failing.string());
  // tail's own exit status, 3, is passed through.
  EXPECT_EQ(flarepost::cli::run({"harrow-cli", "log"}), 3);
}

TEST(Cli, AnEmptyArgumentListNamesTheProgramVireo) {
  testing::internal::CaptureStdout();
  // An argument list without even a program name counts as no command: status 2, and the usage
  // text names the program "vireo".
  int status = flarepost::cli::run({});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, flarepost::cli::usageText("vireo") + "\n");
}

}  // namespace cli_test
