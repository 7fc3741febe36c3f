#include "platform/locked_update.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "platform/files.h"

namespace platform::files {

namespace fs = std::filesystem;

namespace {

LockedUpdateError failure(LockedUpdateFailure kind, std::string what, int err) {
  return {kind, std::move(what) + ": " + std::strerror(err)};
}

// Closing the descriptor releases the flock.
class LockFd {
 public:
  explicit LockFd(int fd) : fd_(fd) {}
  ~LockFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockFd(const LockFd&) = delete;
  LockFd& operator=(const LockFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// flock has no timed form: poll the non-blocking try with a growing pause. The pause
// stays short: a waiter that sleeps long loses every race to the processes that keep
// taking the lock, and starves past its deadline.
std::expected<void, LockedUpdateError> lockWithin(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(failure(LockedUpdateFailure::lockFailed, "flock", errno));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return std::unexpected(LockedUpdateError{LockedUpdateFailure::timedOut, "timed out waiting for the lock"});
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::microseconds(2'000));
  }
}

}  // namespace

fs::path lockPathFor(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

std::expected<bool, LockedUpdateError> updateLocked(const fs::path& path, mode_t mode, std::chrono::milliseconds wait,
                                                    const LockedChange& change, Durability durability) {
  const fs::path lockPath = lockPathFor(path);
  // O_NOFOLLOW: a planted link must not make us create or lock a file elsewhere.
  LockFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(failure(LockedUpdateFailure::lockFailed, "open " + lockPath.string(), errno));
  if (auto locked = lockWithin(lock.get(), wait); !locked) return std::unexpected(locked.error());

  std::optional<std::string> current;
  if (auto bytes = readOrErrno(path)) {
    current = std::move(*bytes);
  } else if (bytes.error() != ENOENT) {
    return std::unexpected(failure(LockedUpdateFailure::readFailed, "read " + path.string(), bytes.error()));
  }

  std::optional<std::string> next = change(current);
  if (!next) return false;
  if (auto written = writeAtomic(path, *next, mode, durability); !written)
    return std::unexpected(LockedUpdateError{LockedUpdateFailure::writeFailed, written.error()});
  return true;
}

}  // namespace platform::files
