#pragma once
// The text of the ask-the-user MCP server script (Python 3, standard library only)
// that the installer writes to mcp_server.py in the data root.
#include <string_view>

namespace flarepost::Installer {

// Starts with the "#!/usr/bin/env python3" line.
extern const std::string_view kMcpServerScript;

}  // namespace flarepost::Installer
