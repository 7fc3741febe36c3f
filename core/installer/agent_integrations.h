#pragma once
// One-call steps over the integrations of Cursor, Claude Code and Codex: bring the
// hooks and the MCP registration of every present agent up to date, or remove every
// integration again. Neither fails: a failed step only leaves its id out.
#include <string>
#include <vector>

namespace flarepost::Installer {

// Ids in the order they can appear: "cursor", "cursor-mcp", "cursor-mcp-removed",
// "claude", "codex". Settings that cannot be read skip the MCP step.
std::vector<std::string> autoInstallDetectedHooks(bool skipIfDisabled, bool bypassCursorMcpAndRule);
// "cursor", "cursor-mcp", "cursor-userrule", "claude", "codex" for what was installed or
// stale and is removed now; the published global rules and the legacy artefacts go in every case.
std::vector<std::string> uninstallAllAgentIntegrations();

}  // namespace flarepost::Installer
