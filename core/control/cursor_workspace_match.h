#pragma once
// Whether a path and a workspace root belong together: equal, or one inside the
// other at a separator. Links are not followed.
#include <string>
#include <string_view>
#include <vector>

namespace flarepost {

struct CursorWorkspaceMatch {
  // Tilde expanded, made absolute against the current folder, standardised, no trailing "/".
  static std::string normalize(std::string_view path);
  static bool path(std::string_view path, std::string_view matchesWorkspaceRoot);
  static bool pathMatchesAnyRoot(std::string_view path, const std::vector<std::string>& roots);
};

}  // namespace flarepost
