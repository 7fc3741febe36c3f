#include "drover/src/data_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace vireo_drover::data_dir {

namespace fs = std::filesystem;

fs::path root() {
  fs::path base = platform::files::homeDir();
  if (base.empty()) base = platform::files::tempDir();
  return base / ".drover";
}

std::expected<void, std::string> ensure_private(const fs::path& folder) {
  constexpr mode_t kPrivate = 0700;
  if (!platform::files::createDirectories(folder, kPrivate))
    return std::unexpected("create " + folder.string() + ": " + std::strerror(errno));
  // Folders made earlier with the umask's wider mode. Only the data folder and what lies in
  // it: the home folder and anything above stay as the user keeps them.
  const fs::path top = root().lexically_normal();
  const fs::path inner = folder.lexically_normal();
  const auto [end_top, end_inner] = std::mismatch(top.begin(), top.end(), inner.begin(), inner.end());
  if (end_top != top.end()) return {};
  for (fs::path p = inner;; p = p.parent_path()) {
    platform::files::restrictOwnDirectory(p, kPrivate);
    if (p == top || !p.has_relative_path()) break;
  }
  return {};
}

void migrate_file(const fs::path& old_path, const fs::path& new_path) {
  if (!platform::files::exists(old_path) || platform::files::exists(new_path)) return;
  if (!ensure_private(new_path.parent_path())) return;
  std::rename(old_path.c_str(), new_path.c_str());
}

}  // namespace vireo_drover::data_dir
