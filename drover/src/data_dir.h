#pragma once
#include <filesystem>

namespace vireo_drover::data_dir {

// Moves old_path to new_path when the old one exists and the new one does not,
// creating new_path's folders first. Failures are ignored.
void migrate_file(const std::filesystem::path& old_path, const std::filesystem::path& new_path);

}  // namespace vireo_drover::data_dir
