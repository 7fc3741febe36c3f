/*
 * Turns the process's argument list into one command run. The program name is the last component
 * of the path. The first remaining word chooses the command, and the argument check then decides
 * whether the rest is a help request, an unknown argument or something to run. Every command
 * except the bridge goes through checkedOutput, so a failed flush or a standard-output error turns
 * a zero status into 1. The bridge returns its own status without that wrapper. The usage screen
 * is built as one string and printed with whatever status the caller asks for.
 */
#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/argument_check.h"
#include "cli/args.h"
#include "cli/bridge_runner.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "core/foundation/version.h"

namespace flarepost::cli {

namespace {

// Keeps only the text after the last slash, so "/usr/local/bin/tool" gives "tool" and a bare
// "tool" is returned unchanged; an empty list falls back to a fixed name.
std::string programNameOf(const std::vector<std::string>& argv) {
  if (argv.empty()) return "vireo";
  const std::string& path = argv.front();
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Passes the given status through, so one helper serves both an asked-for help (0) and a usage
// error (2).
int printUsage(const std::string& programName, int status) {
  print(usageText(programName));
  return status;
}

}  // namespace

// The lambda ends every line with a line feed; the last entry is appended without one, which is
// why the result has no final line feed. Continuation lines carry no program name so they line up
// under the option columns.
std::string usageText(std::string_view programName) {
  const std::string p(programName);
  const std::string indent = "  " + p;
  std::string s;
  auto line = [&s](std::string_view l) {
    s += l;
    s += '\n';
  };
  line(p + " — mirror Cursor agent state to your phone via LAN.");
  line("");
  line("Commands:");
  line(indent + " mode <name>                          set traffic-light mode (busy/thinking/success/error/off…)");
  line(indent + " confirm --title T [--detail D]       ask the phone for a decision (blocking)");
  line("                   [--option O ...] [--default O] [--timeout N]");
  line(indent + " bridge --source <cursor|claude|codex>  hook entry point — invoked by agents");
  line("                   [--event NAME] [--timeout SEC]  via their hook config; reads stdin JSON,");
  line("                                                   mirrors mode for non-blocking events,");
  line("                                                   blocks for PermissionRequest/Notification");
  line("                                                   (writes hook response on stdout)");
  line(indent + " status [--json]                      show daemon state");
  line(indent + " pair --code 123456 [--address h:p]   save pairing code");
  line(indent + " caffeinate on|off|status             toggle \"keep Mac awake while busy\"");
  line(indent + " install autostart                    install login-time LaunchAgent");
  line(indent + " install hooks [cursor|claude|codex|all]   merge agent hooks (default: cursor)");
  line("                                               • cursor → ~/.cursor/hooks.json (Cursor IDE + Cursor CLI)");
  line("                                               • claude → $CLAUDE_CONFIG_DIR/settings.json, else ~/.claude/settings.json (Claude Code)");
  line("                                               • codex  → $CODEX_HOME/hooks.json + config.toml (Codex)");
  line("                                               • all    → install for every supported agent");
  line(indent + " install mcp [cursor]                 register the Harrow MCP server with Cursor");
  line("                                               (exposes ask_user — routes AskQuestion-style multiple");
  line("                                                choice prompts to the paired phone)");
  line(indent + " install all                          autostart + hooks + MCP for every supported agent");
  line(indent + " uninstall autostart                  remove LaunchAgent");
  line(indent + " log [-n 200] [-f]                    tail the daemon log");
  s += indent + " version";
  return s;
}

namespace {

// Matches the command word exactly. The version words are answered here without reaching a command
// function. Any unlisted word gives the usage screen with status 2; "bridge" never gets here
// because run handles it first.
int dispatch(const std::string& command, Args& args, const std::string& programName) {
  if (command == "version" || command == "-v" || command == "--version") {
    print("vireo " + std::string(VireoVersion::value));
    return 0;
  }
  if (command == "mode") return modeCommand(args);
  if (command == "confirm") return confirmCommand(args);
  if (command == "status") return statusCommand(args);
  if (command == "pair") return pairCommand(args);
  if (command == "caffeinate") return caffeinateCommand(args);
  if (command == "install") return installCommand(args);
  if (command == "uninstall") return uninstallCommand(args);
  if (command == "pair-window") return pairWindowCommand(args);
  if (command == "log") return logCommand(args);
  return printUsage(programName, 2);
}

// Output that did not reach its reader is a failure, whatever the command thought.
int checkedOutput(int status) {
  // Cleared first so a value left by an earlier call is not reported as the cause of this flush's
  // failure.
  errno = 0;
  const bool flushFailed = std::fflush(stdout) != 0;
  // Saved at once, before ferror and the string building below can change errno.
  const int err = errno;
  // Both checks are needed: an earlier write may have set the stream's error flag even when this
  // flush succeeds.
  if (!flushFailed && !std::ferror(stdout)) return status;
  std::string reason = "cannot write to standard output";
  if (err != 0) reason += std::string(": ") + std::strerror(err);
  eprint(reason);
  // A nonzero status the command already chose is kept, so 124 stays 124; only a success becomes
  // 1.
  return status == 0 ? 1 : status;
}

}  // namespace

int run(std::vector<std::string> argv) {
  const std::string programName = programNameOf(argv);
  // Drops the program's own path, so the command word and its arguments start at the front.
  Args args(argv.empty() ? std::vector<std::string>{} : std::vector<std::string>(argv.begin() + 1, argv.end()));
  if (args.empty()) return checkedOutput(printUsage(programName, 2));
  // takeFront removes the command word, leaving only that command's own arguments in args.
  const std::string command = args.takeFront();
  // Asked for, the usage screen is an answer, not a usage error.
  if (command == "--help" || command == "-h" || command == "help") return checkedOutput(printUsage(programName, 0));

  // Runs before dispatch, so an unknown argument is refused before any command talks to the
  // application.
  const ArgumentCheck check = checkArguments(command, args.items());
  if (check.verdict == ArgumentCheck::Verdict::help) {
    // The help verdict prints only this command's one usage line, not the whole screen.
    print(*usageLine(command));
    return checkedOutput(0);
  }
  if (check.verdict == ArgumentCheck::Verdict::unknown) {
    eprint(command + ": unknown argument \"" + check.argument + "\"");
    // An agent reads 2 from a hook as "block this step"; a hook line it cannot run is a plain failure.
    return command == "bridge" ? 1 : 2;
  }
  // The bridge writes its one response itself and always ends with 0.
  if (command == "bridge") return BridgeRunner::run(args.items());
  return checkedOutput(dispatch(command, args, programName));
}

}  // namespace flarepost::cli
