#include "drover/src/data_dir.h"

#include <cstdio>

#include "platform/files.h"

namespace vireo_drover::data_dir {

void migrate_file(const std::filesystem::path& old_path, const std::filesystem::path& new_path) {
  if (!platform::files::exists(old_path) || platform::files::exists(new_path)) return;
  std::error_code ec;
  // Default folder mode (0777 less the umask), as the user's own tools create them.
  std::filesystem::create_directories(new_path.parent_path(), ec);
  if (ec) return;
  std::rename(old_path.c_str(), new_path.c_str());
}

}  // namespace vireo_drover::data_dir
