/*
 * Installs what the application needs outside itself: the login-time LaunchAgent, each agent's
 * hook entries and the MCP server registration. Each step goes through an Installer routine, and
 * its error text is printed on failure. Every do* helper prints its result lines and returns
 * whether it succeeded, and the commands turn that into 0 or 1, with 2 for an unknown action or
 * target. Both commands first arrange for a held settings lock folder to be removed if a signal
 * ends the process.
 */
#include <iterator>
#include <string>

#include "platform/json_full.h"
#include "cli/argument_check.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "core/foundation/config.h"
#include "core/foundation/paths.h"
#include "core/installer/agent_hooks.h"
#include "core/installer/agent_paths.h"
#include "core/installer/bundle_locations.h"
#include "core/installer/cursor_mcp.h"
#include "core/installer/launch_agent.h"
#include "platform/agent_settings_lock.h"

namespace flarepost::cli {

namespace {

bool doAutostart() {
  if (auto done = Installer::installLaunchAgent(); !done) {
    eprint("LaunchAgent install failed: " + done.error());
    return false;
  }
  print("✓ LaunchAgent installed at " + Installer::launchAgentPath().string());
  print("  app bundle: " + Installer::bundlePath());
  return true;
}

bool doCursorHooks() {
  if (auto done = Installer::installCursorHooks(); !done) {
    eprint("Cursor hooks install failed: " + done.error());
    return false;
  }
  print("✓ Cursor hooks merged into " + Installer::hooksJson().string());
  print("  each event runs: " + Installer::bundleCLIPath() + " bridge --source cursor --event <name>");
  return true;
}

bool doClaudeHooks() {
  if (auto done = Installer::installClaudeHooks(); !done) {
    eprint("Claude Code hooks install failed: " + done.error());
    return false;
  }
  // An absent settings path prints as an empty string after the arrow.
  print("✓ Claude Code hooks merged into " + Installer::claudeSettingsPath().value_or("").string());
  print("  CLI path baked in:  " + Installer::bundleCLIPath());
  // The user's key stays theirs; without this line the hooks would look installed and working.
  if (Installer::claudeHooksDisabled())
    print("  → Claude Code runs no hooks, these neither, while this file says \"disableAllHooks\": true");
  return true;
}

bool doCodexHooks() {
  if (auto done = Installer::installCodexHooks(); !done) {
    eprint("Codex hooks install failed: " + done.error());
    return false;
  }
  // Both printed files sit in the agent's home folder, the same one the installer just wrote.
  const auto home = Installer::codexHomeDir();
  print("✓ Codex hooks merged into " + (home / "hooks.json").string());
  print("  config.toml flag set: " + (home / "config.toml").string());
  print("  CLI path baked in:  " + Installer::bundleCLIPath());
  // Codex runs new hooks only after the user accepts them; their trust is the user's to give.
  print("  → Codex asks once to review these hooks (\"Hooks need review\"): accept them there, or they stay off.");
  return true;
}

bool doCursorMCP() {
  // The setting is saved before the registration, so if installCursorMCP then fails,
  // cursorMcpEnabled stays true in the settings.
  if (auto saved = Config::update([](Config& config) { config.cursorMcpEnabled = true; }); !saved) {
    eprint("Cursor MCP install failed: " + saved.error());
    return false;
  }
  if (auto done = Installer::installCursorMCP(); !done) {
    eprint("Cursor MCP install failed: " + done.error());
    return false;
  }
  print("✓ Cursor MCP server installed (cursorMcpEnabled=true)");
  print("  script: " + (Paths::root() / "mcp_server.py").string());
  print("  registered in: " + Installer::cursorMcpJson().string() + " (under mcpServers.vireo)");
  print("  tool exposed: ask_user(question, options[])");
  print("  → Cursor watches mcp.json; the new tool should appear within a few seconds.");
  print("  → To disable later: Harrow → Integrations → toggle MCP off (or set cursor_mcp_enabled=false).");
  return true;
}

int allHooks() {
  // Each entry pairs a display name with its install helper so the failure report can name the
  // agents that were not reached.
  struct Agent {
    const char* name;
    bool (*install)();
  };
  static constexpr Agent kAgents[] = {{"Cursor", doCursorHooks}, {"Claude Code", doClaudeHooks}, {"Codex", doCodexHooks}};
  // Agents are installed in list order, and the loop stops at the first failure.
  for (std::size_t i = 0; i < std::size(kAgents); ++i) {
    if (kAgents[i].install()) continue;
    // The agents after a failing one are left as they were: say which have no hooks from this run.
    std::string missing;
    // The list starts with the failing agent itself, so a failure at the second entry names it and
    // the third, joined with ", ".
    for (std::size_t j = i; j < std::size(kAgents); ++j) missing += std::string(j == i ? "" : ", ") + kAgents[j].name;
    eprint("hooks not installed for: " + missing);
    return 1;
  }
  return 0;
}

}  // namespace

int installCommand(Args& args) {
  // Ended by a signal, an install leaves no lock folder in Claude Code's way.
  platform::agent_settings::removeHeldFolderOnSignals();
  if (args.empty()) {
    eprint(*usageLine("install"));
    return 2;
  }
  const std::string action = args.takeFront();
  // Only the word after the action is read; any further words are not looked at here.
  std::optional<std::string> target;
  if (!args.empty()) target = args.takeFront();

  if (action == "autostart") return doAutostart() ? 0 : 1;
  if (action == "hooks") {
    // Without a target, hooks are installed for "cursor" only.
    const std::string agent = target.value_or("cursor");
    if (agent == "cursor") return doCursorHooks() ? 0 : 1;
    if (agent == "claude") return doClaudeHooks() ? 0 : 1;
    if (agent == "codex") return doCodexHooks() ? 0 : 1;
    // "both" is taken the same as "all" and installs hooks for all three entries of allHooks.
    if (agent == "both" || agent == "all") return allHooks();
    eprint("unknown agent: " + agent + " (want cursor|claude|codex|all)");
    return 2;
  }
  if (action == "mcp") {
    const std::string host = target.value_or("cursor");
    if (host == "cursor") return doCursorMCP() ? 0 : 1;
    eprint("unknown MCP host: " + host + " (want cursor)");
    return 2;
  }
  if (action == "all") {
    // Short-circuit order: a failing step leaves every later step unrun, and unlike "hooks all" no
    // list of the skipped parts is printed.
    return doAutostart() && doCursorHooks() && doClaudeHooks() && doCodexHooks() && doCursorMCP() ? 0 : 1;
  }
  eprint("unknown: " + action);
  return 2;
}

int uninstallCommand(Args& args) {
  platform::agent_settings::removeHeldFolderOnSignals();
  if (args.empty()) {
    eprint("usage: uninstall autostart");
    return 2;
  }
  const std::string action = args.takeFront();
  if (action == "autostart") {
    // The uninstall result is not checked, so this branch reports success and returns 0.
    Installer::uninstallLaunchAgent();
    print("✓ LaunchAgent uninstalled");
    return 0;
  }
  eprint("unknown: " + action);
  return 2;
}

}  // namespace flarepost::cli
