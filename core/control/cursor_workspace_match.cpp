/*
 * Both arguments go through normalize before any comparison, and pathMatchesAnyRoot only repeats
 * path over a list of roots.
 */
#include "core/control/cursor_workspace_match.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/path_text.h"

namespace flarepost {

std::string CursorWorkspaceMatch::normalize(std::string_view raw) {
  std::string path = platform::files::expandTilde(raw);
  // An empty input stays empty, and path then reports no match.
  if (path.empty()) return path;
  if (path.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // Without a current folder a relative path cannot be placed, so the result is empty and never
    // matches.
    if (ec) return {};
    path = cwd.string() + "/" + path;
  }
  path = platform::pathtext::standardize(path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool CursorWorkspaceMatch::path(std::string_view rawPath, std::string_view rawRoot) {
  const std::string p = normalize(rawPath);
  const std::string root = normalize(rawRoot);
  if (p.empty() || root.empty()) return false;
  // The appended "/" stops "/a/bc" from counting as inside "/a/b". The test runs both ways, so a
  // root lying inside the path also matches.
  return p == root || p.starts_with(root + "/") || root.starts_with(p + "/");
}

bool CursorWorkspaceMatch::pathMatchesAnyRoot(std::string_view p, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (path(p, root)) return true;
  }
  return false;
}

}  // namespace flarepost
