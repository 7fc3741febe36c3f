/*
 * Resolves Cursor's user data folder: a non-empty environment override, tilde expanded, else the
 * platform default under the home folder.
 */
#include "platform/cursor_user_data.h"

#include <cstdlib>

#include "platform/files.h"

namespace platform {

std::filesystem::path cursorUserDataDir() {
  // An empty value falls through to the default.
  if (const char* dir = std::getenv("SABLE_CURSOR_USER_DATA_DIR"); dir && *dir) {
    return std::filesystem::path(files::expandTilde(dir));
  }
  return cursorDefaultUserDataDir();
}

std::filesystem::path cursorDefaultUserDataDir() {
#if defined(__APPLE__)
  return files::homeDir() / "Library" / "Application Support" / "Cursor";
#else
  return files::homeDir() / ".config" / "Cursor";
#endif
}

}  // namespace platform
