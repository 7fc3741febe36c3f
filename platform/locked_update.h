#pragma once
// Read-change-write of a file that several processes share. Plain atomic writes
// keep the file whole but lose updates when two processes read the same old
// bytes; this runs the whole read -> change -> atomic write while holding an
// exclusive flock on a sibling "<file>.lock" (mode 0600, never removed, so every
// process locks the same inode).
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/files.h"

namespace platform::files {

enum class LockedUpdateFailure {
  timedOut,     // another process held the lock for the whole wait
  lockFailed,   // the lock file could not be opened or locked
  readFailed,   // the file exists but could not be read
  writeFailed,  // the atomic write failed; the file is unchanged
};

struct LockedUpdateError {
  LockedUpdateFailure kind;
  std::string message;
};

// Given the file's current bytes (nullopt when there is no such file), returns the
// bytes to write, or nullopt to leave the file as it is.
using LockedChange = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

// Waits at most `wait` for the lock, then runs `change` and writes its answer
// atomically with `mode`. True when bytes were written, false when `change`
// declined. The lock is released on every path, an exception from `change` included.
// `durability` is writeAtomic's (files nothing reads back may skip the syncs).
std::expected<bool, LockedUpdateError> updateLocked(const std::filesystem::path& path, mode_t mode,
                                                    std::chrono::milliseconds wait, const LockedChange& change,
                                                    Durability durability = Durability::synced);

// Adds `line` (no line feed in it) as the newest line of a log that keeps its newest
// `keepLines` non-empty lines, under updateLocked's lock. The file ends as a rewrite
// of those lines with `mode` would leave it, but a log with room grows by one appended
// line and a full one is copied by the kernel from its second line on, so a hook moves
// about one line instead of the whole log. No syncs: for logs nothing reads back.
std::expected<void, LockedUpdateError> appendLineLocked(const std::filesystem::path& path, mode_t mode,
                                                        std::chrono::milliseconds wait, std::string_view line,
                                                        std::size_t keepLines);

// The sibling lock file that updateLocked uses for `path`.
std::filesystem::path lockPathFor(const std::filesystem::path& path);

// A hold of updateLocked's lock for `path`, for a read-change-write that writes the file
// its own way (backups, links written through). Each hold opens the lock file anew, so
// holds exclude each other across threads of one process as across processes.
// Released when destroyed; an empty hold (default) holds nothing.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits at most `wait`; the lock file's folder must exist.
  static std::expected<FileLock, LockedUpdateError> take(const std::filesystem::path& path,
                                                         std::chrono::milliseconds wait);
  // The lock file `name` inside the open folder `dirFd` (made there, never through a link),
  // `shownAs` in failure texts.
  static std::expected<FileLock, LockedUpdateError> takeAt(int dirFd, const std::string& name,
                                                           const std::filesystem::path& shownAs,
                                                           std::chrono::milliseconds wait);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::files
