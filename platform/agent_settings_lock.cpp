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

// A folder that takes no new file (no write right, a read-only file system) holds no lock
// file for anyone to take: the step goes on as it did before there was a lock, and fails or
// not on its own terms (a write there fails naming the folder; a file with nothing to change
// is left alone).
bool takesNoFile(int dirFd, const char* folder) {
  return ::faccessat(dirFd, folder, W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS);
}

std::string lockRefusal(const fs::path& file, const fs::path& lockFile, const files::LockedUpdateError& error,
                        std::chrono::milliseconds wait) {
  if (error.kind == files::LockedUpdateFailure::timedOut)
    return file.string() + ": another installer held its lock " + lockFile.string() + " for " +
           std::to_string(wait.count()) + " ms; it was left unchanged";
  return file.string() + ": " + error.message + "; it was left unchanged";
}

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
  if (hold.error().kind == files::LockedUpdateFailure::lockFailed && !folder.empty() &&
      takesNoFile(AT_FDCWD, folder.c_str()))
    return files::FileLock();
  return std::unexpected(lockRefusal(file, files::lockPathFor(file), hold.error(), wait));
}

std::string lockFileName(std::string_view file) { return std::string(file) + ".lock"; }

std::expected<files::FileLock, std::string> lock(const files::FolderHandle& folder, std::string_view file) {
  const fs::path shown = folder.path() / std::string(file);
  const std::string name = lockFileName(file);
  const std::chrono::milliseconds wait(lockWait.load());
  auto hold = files::FileLock::takeAt(folder.descriptor(), name, folder.path() / name, wait);
  if (hold) return std::move(*hold);
  if (hold.error().kind == files::LockedUpdateFailure::lockFailed && takesNoFile(folder.descriptor(), "."))
    return files::FileLock();
  return std::unexpected(lockRefusal(shown, folder.path() / name, hold.error(), wait));
}

}  // namespace platform::agent_settings
