#pragma once
// The text of the ask-the-user MCP server script (Python 3, standard library only)
// that the installer writes to mcp_server.py in the data root.
#include <string>
#include <string_view>

namespace flarepost::Installer {

// Starts with the "#!/usr/bin/env python3" line.
extern const std::string_view kMcpServerScript;

// The script as the installer writes it: kMcpServerScript with an absolute `cliPath`
// recorded as data (a JSON string on a comment line) that the script tries before its
// fixed locations and the search path. A path that is not absolute is not recorded.
std::string mcpServerScript(std::string_view cliPath);

}  // namespace flarepost::Installer
