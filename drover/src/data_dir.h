#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace vireo_drover::data_dir {

// The hub's data folder: .drover in the home folder (the temporary folder when unknown).
std::filesystem::path root();

// Creates folder (root() or a folder inside it) with its missing parents, 0700 each, and
// narrows to 0700 every folder of ours from root() down to it: every agent's hook runs the
// bridge from here, so no one else may replace it. The error is a message naming the folder.
std::expected<void, std::string> ensure_private(const std::filesystem::path& folder);

// Moves old_path to new_path when the old one exists and the new one does not, creating
// new_path's folder first (as ensure_private). Failures are ignored.
void migrate_file(const std::filesystem::path& old_path, const std::filesystem::path& new_path);

}  // namespace vireo_drover::data_dir
