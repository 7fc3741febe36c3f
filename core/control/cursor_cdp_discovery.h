#pragma once
// Finding the DevTools endpoints of the running Cursor processes.
#include <string>
#include <vector>

#include "core/control/cursor_cdp_route_cache.h"

namespace flarepost::CursorCDPJumpClient {

// The command line of every process of our own user, from `ps` (through platform::tools).
// Other accounts' processes are left out: they must not be able to name a debugging port
// that would receive our prompts. Empty when ps cannot run, fails or prints non-UTF-8.
std::vector<std::string> cursorProcessCommands();
// The command part of the lines of `ps -o uid=,command=` output whose user id is ours.
std::vector<std::string> ownUserCommands(const std::vector<std::string>& lines);

// The DevTools endpoints ("http://127.0.0.1:<port>") named by Cursor command lines, in
// discovery order without duplicates: explicit debugging ports first, else inspector
// ports, else the port file ".harrow/cursor_cdp_port" in the home directory.
std::vector<std::string> debugEndpoints(const std::vector<std::string>& commands);

// Command lines and endpoints, reused for three seconds through the route cache.
DiscoverySnapshot discoverySnapshot();

}  // namespace flarepost::CursorCDPJumpClient
