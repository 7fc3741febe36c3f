#include "platform/agent_settings_lock.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/files.h"

namespace platform::agent_settings {

namespace fs = std::filesystem;

namespace {

std::atomic<std::chrono::milliseconds::rep> lockWait{kLockWait.count()};

}  // namespace

void setLockWaitForTesting(std::optional<std::chrono::milliseconds> wait) {
  lockWait = wait.value_or(kLockWait).count();
}

std::expected<files::FileLock, std::string> lock(const fs::path& file, MissingFolder missing) {
  const fs::path folder = file.parent_path();
  if (!folder.empty() && !files::isDirectory(folder)) {
    if (missing == MissingFolder::skip) return files::FileLock();
    if (!files::createDirectories(folder, 0700))
      return std::unexpected(file.string() + ": cannot create folder " + folder.string() + "; it was left unchanged");
  }
  const std::chrono::milliseconds wait(lockWait.load());
  auto hold = files::FileLock::take(file, wait);
  if (hold) return std::move(*hold);
  // A folder that takes no new file holds no lock file for anyone to take: the step goes on
  // as it did before there was a lock, and fails or not on its own terms (a write there
  // fails naming the folder; a file with nothing to change is left alone).
  if (hold.error().kind == files::LockedUpdateFailure::lockFailed && !folder.empty() &&
      ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
    return files::FileLock();
  if (hold.error().kind == files::LockedUpdateFailure::timedOut)
    return std::unexpected(file.string() + ": another installer held its lock " + files::lockPathFor(file).string() +
                           " for " + std::to_string(wait.count()) + " ms; it was left unchanged");
  return std::unexpected(file.string() + ": " + hold.error().message + "; it was left unchanged");
}

}  // namespace platform::agent_settings
