#include "core/installer/agent_integrations.h"

#include "core/foundation/config.h"
#include "core/installer/agent_hooks.h"
#include "core/installer/cursor_mcp.h"
#include "core/installer/cursor_user_rule.h"
#include "core/installer/global_rules_publisher.h"

namespace flarepost::Installer {

namespace {

using Kind = IntegrationStatus::Kind;

bool needsInstall(const IntegrationStatus& s) { return s.kind == Kind::notInstalled || s.kind == Kind::stale; }
bool isPresent(const IntegrationStatus& s) { return s.kind == Kind::installed || s.kind == Kind::stale; }

}  // namespace

std::vector<std::string> autoInstallDetectedHooks(bool skipIfDisabled, bool bypassCursorMcpAndRule) {
  std::vector<std::string> done;
  scrubLegacyAdapterScripts();
  stripClaudeProjectHooks();
  if (skipIfDisabled) return done;

  if (needsInstall(cursorHooksStatus()) && installCursorHooks()) done.push_back("cursor");

  if (!bypassCursorMcpAndRule) {
    // Settings that cannot be read are not the defaults: neither register nor remove.
    if (auto config = Config::tryLoad()) {
      const IntegrationStatus mcp = cursorMCPStatus();
      if (config->cursorMcpEnabled && needsInstall(mcp)) {
        if (writeMcpServerScript() && mergeCursorMcpJson()) {
          invalidateCursorMCPHealth();
          done.push_back("cursor-mcp");
        }
      } else if (!config->cursorMcpEnabled && isPresent(mcp) && uninstallCursorMCP()) {
        done.push_back("cursor-mcp-removed");
      }
    }
  }

  if (needsInstall(claudeHooksStatus()) && installClaudeHooks()) done.push_back("claude");

  // Merges hooks.json, then sets the feature flag; config.toml is checked first, so a
  // failed step writes neither file.
  if (needsInstall(codexHooksStatus()) && installCodexHooks()) done.push_back("codex");
  return done;
}

std::vector<std::string> uninstallAllAgentIntegrations() {
  std::vector<std::string> done;
  // A removal that could not take its file's lock did not happen: its id stays out.
  if (isPresent(cursorHooksStatus()) && uninstallCursorHooks()) done.push_back("cursor");
  if (isPresent(cursorMCPStatus()) && uninstallCursorMCP()) done.push_back("cursor-mcp");
  // Read on any thread: the main-thread shortcut would never see the block to remove.
  if (isPresent(cursorUserRuleStatus(/*readOnMainThread=*/true))) {
    uninstallCursorUserRule();
    done.push_back("cursor-userrule");
  }
  if (isPresent(claudeHooksStatus()) && uninstallClaudeHooks()) done.push_back("claude");
  if (isPresent(codexHooksStatus()) && uninstallCodexHooks()) done.push_back("codex");
  uninstallGlobalRules({GlobalRulesTarget::claudeCode, GlobalRulesTarget::codex, GlobalRulesTarget::cursor});
  GlobalRulesLifecycleCoordinator::cleanupLegacyArtifacts();
  return done;
}

}  // namespace flarepost::Installer
