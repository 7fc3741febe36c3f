/*
 * Turns any spelling of a workspace folder into one absolute text: tilde expanded, trimmed, joined
 * to the current folder when relative, and resolved through symbolic links only when something
 * exists there.
 */
#include "core/control/cursor_cdp_paths.h"

#include <filesystem>
#include <system_error>

#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/text.h"

namespace flarepost::CursorCDPJumpClient {

namespace fs = std::filesystem;

std::string normalizedAbsolutePath(std::string_view path) {
  const std::string trimmed = platform::text::trim(platform::files::expandTilde(path));
  if (trimmed.empty()) return {};
  fs::path absolute(trimmed);
  std::error_code ec;
  if (!absolute.is_absolute()) {
    const fs::path cwd = fs::current_path(ec);
    if (ec) return {};
    absolute = cwd / absolute;
  }
  // A missing path, or a failed canonical, keeps the joined form, which standardize still cleans;
  // only a failing current_path yields empty.
  if (fs::exists(absolute, ec)) {
    fs::path resolved = fs::canonical(absolute, ec);
    if (!ec) absolute = std::move(resolved);
  }
  return platform::pathtext::standardize(absolute.string());
}

}  // namespace flarepost::CursorCDPJumpClient
