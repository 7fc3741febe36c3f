#pragma once
// Where Cursor keeps its user data. Every reader of Cursor's state databases and
// workspace storage asks this one function.
#include <filesystem>

namespace platform {

// SABLE_CURSOR_USER_DATA_DIR when set and not empty (a leading tilde expanded);
// else "Library/Application Support/Cursor" under HOME on macOS and
// ".config/Cursor" under HOME elsewhere. Creates nothing.
std::filesystem::path cursorUserDataDir();
// The same without the variable: where Cursor itself keeps its data for this user.
std::filesystem::path cursorDefaultUserDataDir();

}  // namespace platform
