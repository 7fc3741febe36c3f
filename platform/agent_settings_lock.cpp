#include "platform/agent_settings_lock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"

namespace platform::agent_settings {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<std::chrono::milliseconds::rep> lockWait{kLockWait.count()};

std::string leftUnchanged(const fs::path& file, const std::string& why) {
  return file.string() + ": " + why + "; it was left unchanged";
}

// A folder that takes no new entry holds no lock for anyone to take: the step goes on as it
// did before there was a lock, and fails or not on its own terms (a write there fails
// naming the folder; a file with nothing to change is left alone).
bool takesNoNewEntry(int at, const char* folder) {
  return ::faccessat(at, folder, W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS);
}

// What became of the agent's lock folder.
enum class AgentFolder { taken, none, timedOut, failed };

// Makes the agent's lock folder `name` in `folder` as the agent does, waiting until
// `deadline` while the agent's own stands; `made` gets what was made, `err` the errno of a failure.
AgentFolder makeAgentFolder(int folder, const std::string& name, Clock::time_point deadline, struct stat& made,
                            int& err) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::mkdirat(folder, name.c_str(), 0700) == 0) {
      if (::fstatat(folder, name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0) return AgentFolder::taken;
      err = errno;
      (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
      return AgentFolder::failed;
    }
    err = errno;
    if (err == EINTR) continue;
    if (err == EACCES || err == EROFS) return AgentFolder::none;
    if (err != EEXIST) return AgentFolder::failed;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
      if (err == ENOENT) continue;  // released meanwhile
      return AgentFolder::failed;
    }
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
      // The lock file an earlier version of ours left in the agent's way.
      if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      err = errno;
      return AgentFolder::failed;
    }
    // Anything but a folder is no lock of the agent's and not ours to remove: the agent
    // cannot lock past it either, and our own lock still keeps installers apart.
    if (!S_ISDIR(st.st_mode)) return AgentFolder::none;
    const auto now = Clock::now();
    if (now >= deadline) return AgentFolder::timedOut;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(2'000));
  }
}

}  // namespace

std::string lockFileName(std::string_view fileName) {
  std::string name = ".";
  name += fileName;
  name += ".harrow-lock";
  return name;
}

Hold::Hold(Hold&& other) noexcept
    : ours_(std::move(other.ours_)),
      folder_(std::exchange(other.folder_, -1)),
      agentFolder_(std::move(other.agentFolder_)),
      device_(other.device_),
      inode_(other.inode_) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    releaseAgentFolder();
    ours_ = std::move(other.ours_);
    folder_ = std::exchange(other.folder_, -1);
    agentFolder_ = std::move(other.agentFolder_);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

// ours_ goes after this body: the agent's folder is released first.
Hold::~Hold() { releaseAgentFolder(); }

void Hold::releaseAgentFolder() {
  if (folder_ < 0) return;
  // Only the folder we made: the agent may treat one held too long as stale and make its own.
  struct stat st {};
  if (::fstatat(folder_, agentFolder_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
      st.st_dev == device_ && st.st_ino == inode_)
    (void)::unlinkat(folder_, agentFolder_.c_str(), AT_REMOVEDIR);
  ::close(folder_);
  folder_ = -1;
}

void setLockWaitForTesting(std::optional<std::chrono::milliseconds> wait) {
  lockWait = wait.value_or(kLockWait).count();
}

std::expected<Hold, std::string> lockAt(int folder, std::string_view name, const fs::path& file, AgentLock agent) {
  const std::chrono::milliseconds wait(lockWait.load());
  const auto deadline = Clock::now() + wait;
  auto heldFor = [&](const std::string& who, const fs::path& lock) {
    return std::unexpected(
        leftUnchanged(file, who + " held its lock " + lock.string() + " for " + std::to_string(wait.count()) + " ms"));
  };
  const std::string ours = lockFileName(name);
  const fs::path oursPath = file.parent_path() / ours;
  auto taken = files::FileLock::takeAt(folder, ours, oursPath, wait);
  if (!taken) {
    if (taken.error().kind == files::LockedUpdateFailure::lockFailed && takesNoNewEntry(folder, ".")) return Hold();
    if (taken.error().kind == files::LockedUpdateFailure::timedOut) return heldFor("another installer", oursPath);
    return std::unexpected(leftUnchanged(file, taken.error().message));
  }
  Hold hold;
  hold.ours_ = std::move(*taken);
  if (agent == AgentLock::none) return hold;

  std::string agentFolder(name);
  agentFolder += ".lock";
  const fs::path agentPath = file.parent_path() / agentFolder;
  // Our own descriptor first, so that a folder once made is always ours to remove.
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  int err = errno;
  struct stat made {};
  const AgentFolder result = own < 0 ? AgentFolder::failed : makeAgentFolder(own, agentFolder, deadline, made, err);
  if (result == AgentFolder::taken) {
    hold.folder_ = own;
    hold.agentFolder_ = std::move(agentFolder);
    hold.device_ = made.st_dev;
    hold.inode_ = made.st_ino;
    return hold;
  }
  if (own >= 0) ::close(own);
  if (result == AgentFolder::none) return hold;
  if (result == AgentFolder::timedOut) return heldFor("its agent", agentPath);
  return std::unexpected(leftUnchanged(file, "cannot make the lock " + agentPath.string() + ": " + std::strerror(err)));
}

std::expected<Hold, std::string> lock(const fs::path& file, MissingFolder missing, AgentLock agent) {
  const fs::path folder = file.parent_path();
  if (!folder.empty() && !files::isDirectory(folder)) {
    if (missing == MissingFolder::skip) return Hold();
    if (!files::createDirectories(folder, 0700))
      return std::unexpected(leftUnchanged(file, "cannot create folder " + folder.string()));
  }
  // The folder as the agent reaches it: a link on the way is followed, as its own lock's path is.
  const char* at = folder.empty() ? "." : folder.c_str();
  const int fd = ::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (takesNoNewEntry(AT_FDCWD, at)) return Hold();
    return std::unexpected(leftUnchanged(file, "cannot open " + folder.string() + ": " + std::strerror(err)));
  }
  auto hold = lockAt(fd, file.filename().string(), file, agent);
  ::close(fd);
  return hold;
}

std::expected<Hold, std::string> lock(const files::FolderHandle& folder, std::string_view file, AgentLock agent) {
  return lockAt(folder.descriptor(), file, folder.path() / std::string(file), agent);
}

}  // namespace platform::agent_settings
