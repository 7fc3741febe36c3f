#pragma once
// The one spelling of a workspace folder that the Cursor control code and the
// open-agent stores compare and key by.
#include <string>
#include <string_view>

namespace flarepost::CursorCDPJumpClient {

// A leading tilde expanded, then white space and line breaks trimmed; empty stays empty.
// Otherwise absolute against the current folder, symbolic links resolved when something
// exists there, "." and ".." removed, no trailing slash. Every spelling of one existing
// folder gives the same text.
std::string normalizedAbsolutePath(std::string_view path);

}  // namespace flarepost::CursorCDPJumpClient
