#include "platform/agent_settings_lock.h"

#include "platform/files.h"

namespace platform::agent_settings {

namespace fs = std::filesystem;

std::expected<files::FileLock, std::string> lock(const fs::path& file, MissingFolder missing) {
  const fs::path folder = file.parent_path();
  if (!folder.empty() && !files::isDirectory(folder)) {
    if (missing == MissingFolder::skip) return files::FileLock();
    if (!files::createDirectories(folder, 0700))
      return std::unexpected(file.string() + ": cannot create folder " + folder.string() + "; it was left unchanged");
  }
  auto hold = files::FileLock::take(file, kLockWait);
  if (hold) return std::move(*hold);
  if (hold.error().kind == files::LockedUpdateFailure::timedOut)
    return std::unexpected(file.string() + ": another installer held its lock " + files::lockPathFor(file).string() +
                           " for " + std::to_string(kLockWait.count() / 1000) + " s; it was left unchanged");
  return std::unexpected(file.string() + ": " + hold.error().message + "; it was left unchanged");
}

}  // namespace platform::agent_settings
