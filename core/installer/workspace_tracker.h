#pragma once
// The trackers of project folders that the Cursor workspace steps keep in the data
// root: {"paths": [...]} pretty-printed, in the order added. Several hook processes
// update one tracker at once, so every change runs under the locked update helper.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flarepost::workspacetracker {

// The list; none when the file is missing, not JSON, not an object or "paths" is not a list of texts.
std::optional<std::vector<std::string>> load(const std::filesystem::path& file);
// Appends the path when it is not listed yet (an unreadable tracker counts as empty).
// False when the update failed.
bool add(const std::filesystem::path& file, const std::string& path);
// Drops every entry equal to the path and writes the list (also when nothing went).
bool remove(const std::filesystem::path& file, const std::string& path);
// Replaces the whole list.
bool save(const std::filesystem::path& file, const std::vector<std::string>& paths);

}  // namespace flarepost::workspacetracker
