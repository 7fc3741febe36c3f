/*
 * Keeps a JSON list of paths, changing it through platform::files::updateLocked with a 3-second
 * lock wait and mode 0644. Every change is a callback that gets the current list and returns
 * either the new list to write or nullopt to leave the file alone. Parsing is strict, so one
 * non-string entry makes the whole list unreadable; update then starts from an empty list.
 */
#include "core/installer/workspace_tracker.h"

#include <algorithm>
#include <chrono>

#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/locked_update.h"

namespace flarepost::workspacetracker {

namespace {

using Json = platform::json::Json;
constexpr std::chrono::milliseconds kLockWait{3000};

// All or nothing: a single non-string element rejects the whole list rather than skipping that
// entry.
std::optional<std::vector<std::string>> parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Json doc = platform::json::parse(*text).value_or(Json());
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("paths");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    paths.push_back(e.get<std::string>());
  }
  return paths;
}

std::string render(const std::vector<std::string>& paths) { return Json{{"paths", paths}}.dump(2); }

bool update(const std::filesystem::path& file,
            const std::function<std::optional<std::vector<std::string>>(std::vector<std::string>)>& change) {
  auto result = platform::files::updateLocked(
      file, 0644, kLockWait, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        // An unreadable or corrupt tracker becomes an empty list here, so the next change replaces
        // its content.
        auto next = change(parse(current).value_or(std::vector<std::string>{}));
        if (!next) return std::nullopt;
        return render(*next);
      });
  return result.has_value();
}

}  // namespace

std::optional<std::vector<std::string>> load(const std::filesystem::path& file) {
  return parse(platform::files::read(file));
}

bool add(const std::filesystem::path& file, const std::string& path) {
  return update(file, [&](std::vector<std::string> paths) -> std::optional<std::vector<std::string>> {
    // An already listed path returns nullopt, so duplicates are never written and the file is not
    // rewritten.
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return std::nullopt;
    paths.push_back(path);
    return paths;
  });
}

bool remove(const std::filesystem::path& file, const std::string& path) {
  return update(file, [&](std::vector<std::string> paths) -> std::optional<std::vector<std::string>> {
    // Always returns the list, so the file is rewritten even when the path was not there.
    std::erase(paths, path);
    return paths;
  });
}

bool save(const std::filesystem::path& file, const std::vector<std::string>& paths) {
  auto result = platform::files::updateLocked(
      file, 0644, kLockWait, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        // A tracker that already says this is left untouched (deactivation runs on every Cursor event).
        if (parse(current) == paths) return std::nullopt;
        // Reached when parse failed or the lists differ in content or order.
        return render(paths);
      });
  return result.has_value();
}

}  // namespace flarepost::workspacetracker
