#pragma once
// harrow's installer and the hook hub both merge entries into agents' settings files
// (Claude Code's settings.json, Codex's hooks.json and config.toml, Cursor's files ...).
// Every read-merge-write of such a file, by either of them, holds this one lock for the
// file, so that two installers at once never write back over each other's entries.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/folder_handle.h"
#include "platform/locked_update.h"

namespace platform::agent_settings {

// A merge takes milliseconds; the wait only has to outlast a few of them.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// What a missing folder means: an install creates it (0700) to put the file there; a
// removal has no file to change, so it holds nothing.
enum class MissingFolder { create, skip };

// The hold of `file`'s lock (files::lockPathFor) within kLockWait. The error names the
// file and says that it was left unchanged. In a folder where no lock file can be made
// (no write right, a read-only file system) the hold is empty.
std::expected<files::FileLock, std::string> lock(const std::filesystem::path& file, MissingFolder missing);

// The name of the lock file beside an agent's file named `file`, for the lock taken
// through the file's open folder.
std::string lockFileName(std::string_view file);

// lock() for `file` inside a project's open folder: the lock file is made and taken there
// by name, so a folder swapped for a link after the folder was opened leads nowhere else.
std::expected<files::FileLock, std::string> lock(const files::FolderHandle& folder, std::string_view file);

// Tests shorten the wait so that a held lock runs out quickly; nullopt restores kLockWait.
void setLockWaitForTesting(std::optional<std::chrono::milliseconds> wait);

// Runs `step` (returning a std::expected with a std::string error) while holding `file`'s lock.
template <class Step>
auto locked(const std::filesystem::path& file, MissingFolder missing, Step&& step) -> decltype(step()) {
  auto hold = lock(file, missing);
  if (!hold) return std::unexpected(std::move(hold.error()));
  return std::forward<Step>(step)();
}

}  // namespace platform::agent_settings
