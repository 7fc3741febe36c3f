#pragma once
// Text that is typed into a terminal or an agent's chat must not act as
// terminal input of its own: no escape sequences, no control characters.
#include <string>
#include <string_view>

namespace platform::text {

// Removes escape sequences introduced by ESC or a C1 control (CSI, OSC, DCS, SOS,
// PM, APC with their strings, and the short escapes), turns each run of line
// breaks or tabs (CR, LF, VT, FF, NEL, TAB) into one space, and removes every other
// control character (C0, DEL, C1). Invalid UTF-8 becomes U+FFFD.
std::string stripTerminalControls(std::string_view s);

}  // namespace platform::text
