#pragma once
// Building POSIX shell command lines from untrusted parts.
#include <string>
#include <string_view>

namespace platform::shell {

// One word as a POSIX shell reads it back: unchanged when every byte is in
// [A-Za-z0-9_./:@%+=,-], else enclosed in single quotes with each ' written
// as '\''. The empty word is ''.
std::string quote(std::string_view word);

}  // namespace platform::shell
