#pragma once
// The ask-the-user MCP server: its script in the data root, its registration in
// Cursor's MCP files (global and per project), and a health check that starts the
// script in the background and keeps the outcome for a minute.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/installer/integration_status.h"

namespace flarepost::Installer {

// The server name of our entry in "mcpServers", and the older one removed wherever we write.
inline constexpr std::string_view kMcpServerName = "vireo";
inline constexpr std::string_view kLegacyMcpServerName = "harrow-cli";

std::filesystem::path flarepostMcpScript();  // mcp_server.py in the data root
std::filesystem::path cursorMcpJson();       // ~/.cursor/mcp.json

// Writes the script, registers it globally, clears the health cache.
std::expected<void, std::string> installCursorMCP();
// Deletes the script and our entries from ~/.cursor/mcp.json; fails only when another
// installer held the file's lock for the whole wait (the error names it).
std::expected<void, std::string> uninstallCursorMCP();
// From the registration alone; starts no process.
IntegrationStatus cursorMCPStatus();
// The registration refined by the cached health probe (see below).
IntegrationStatus cursorMCPHealthStatus();
void invalidateCursorMCPHealth();
// Registers the server in <projectRoot>/.cursor/mcp.json when the settings enable it.
std::expected<void, std::string> ensureProjectVireoMcpJson(const std::filesystem::path& projectRoot);
// Removes our entries from <projectRoot>/.cursor/mcp.json, never through a link; fails as
// uninstallCursorMCP.
std::expected<void, std::string> uninstallProjectVireoMcpJson(const std::filesystem::path& projectRoot);

// ---- Steps, open for the automatic installation and for tests ----

// No write (and no mode change) when the file already holds the script's bytes.
std::expected<void, std::string> writeMcpServerScript();
std::expected<void, std::string> mergeCursorMcpJson();
std::optional<std::filesystem::file_time_type> mcpScriptMtime();

struct MCPHealthResult {
  bool healthy = false;
  std::optional<std::string> message;  // the reason when not healthy
  std::optional<std::filesystem::file_time_type> scriptMtime;
  std::chrono::system_clock::time_point checkedAt;
  bool operator==(const MCPHealthResult&) const = default;
};

// Starts the script with an empty input and judges its first 1.8 seconds. Never fails.
MCPHealthResult probeCursorMCPHealthSync();
// Runs one probe on the background worker unless one is already queued or running.
void scheduleMCPHealthProbe();

// How long the probe lets the script run before taking it as started (1.8 s). Tests on a
// loaded machine, where the interpreter alone can take longer to start, lengthen it;
// nullopt restores the default.
void setMCPProbeLimit(std::optional<std::chrono::milliseconds> limit);

// Whether the caller runs on the main thread, where a status query must not wait for a
// process or a database. Tests replace it; an empty function restores the platform's test.
void setMainThreadCheck(std::function<bool()> check);
bool onMainThread();

}  // namespace flarepost::Installer
