#include "platform/locked_update.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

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
std::expected<void, LockedUpdateError> lockWithin(int fd, const fs::path& lockPath, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(failure(LockedUpdateFailure::lockFailed, "cannot lock " + lockPath.string(), errno));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return std::unexpected(LockedUpdateError{LockedUpdateFailure::timedOut, "timed out waiting for the lock"});
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::microseconds(2'000));
  }
}

// Opens and locks the lock file `name` in the folder `dirFd` (AT_FDCWD: a path), shown as `lockPath`.
std::expected<int, LockedUpdateError> takeLockAt(int dirFd, const char* name, const fs::path& lockPath,
                                                 std::chrono::milliseconds wait) {
  // O_NOFOLLOW: a planted link must not make us create or lock a file elsewhere.
  const int fd = ::openat(dirFd, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    const int err = errno;
    LockedUpdateError e = failure(LockedUpdateFailure::lockFailed, "cannot open the lock file " + lockPath.string(), err);
    // "No such file or directory" alone hides why the folder is not there.
    if (err == ENOENT) {
      if (std::string cause = missingFolderCause(lockPath.parent_path()); !cause.empty()) e.message += " (" + cause + ")";
    }
    return std::unexpected(std::move(e));
  }
  if (auto locked = lockWithin(fd, lockPath, wait); !locked) {
    ::close(fd);
    return std::unexpected(locked.error());
  }
  return fd;
}

// Opens and locks the lock file of `path`.
std::expected<int, LockedUpdateError> takeLock(const fs::path& path, std::chrono::milliseconds wait) {
  const fs::path lockPath = lockPathFor(path);
  return takeLockAt(AT_FDCWD, lockPath.c_str(), lockPath, wait);
}

// The newest `keep` non-empty lines of `current` and `line`, each ended by a line feed.
std::string keptLines(const std::optional<std::string>& current, std::string_view line, std::size_t keep) {
  std::vector<std::string_view> lines;
  if (current) {
    std::string_view rest(*current);
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view l = rest.substr(0, nl);
      if (!l.empty()) lines.push_back(l);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  lines.push_back(line);
  const std::size_t from = lines.size() > keep ? lines.size() - keep : 0;
  std::size_t bytes = 0;
  for (std::size_t i = from; i < lines.size(); ++i) bytes += lines[i].size() + 1;
  std::string out;
  out.reserve(bytes);
  for (std::size_t i = from; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What a scan of a log finds: whether it has the shape appendLineLocked leaves (non-empty
// lines, each ended by a line feed), and its line count.
struct LogShape {
  bool plain = true;
  std::size_t lines = 0;
};

LogShape scanLog(int fd, off_t size, std::vector<char>& buf) {
  LogShape shape;
  off_t at = 0;
  char previous = '\n';
  while (at < size) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {false, 0};
    for (const char* p = buf.data(); p < buf.data() + n;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(buf.data() + n - p)));
      if (!nl) {
        previous = buf[static_cast<std::size_t>(n) - 1];
        break;
      }
      // An empty line: a line feed at the start or right after another.
      if (nl == p && (p != buf.data() || previous == '\n')) shape.plain = false;
      ++shape.lines;
      previous = '\n';
      p = nl + 1;
    }
    at += n;
  }
  if (previous != '\n') shape.plain = false;  // a last line without its line feed
  return shape;
}

// The offset just past the `count`-th line feed.
std::optional<off_t> afterLines(int fd, std::size_t count, std::vector<char>& buf) {
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    for (const char* p = buf.data(); p < buf.data() + n;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(buf.data() + n - p)));
      if (!nl) break;
      if (--count == 0) return at + (nl + 1 - buf.data());
      p = nl + 1;
    }
    at += n;
  }
}

// Copies `from`'s bytes from `offset` to its end onto `to`.
bool copyTail(int from, off_t offset, off_t size, int to, std::vector<char>& buf) {
#ifdef __linux__
  // In the kernel: the log's bytes never pass through this process.
  off_t in = offset;
  while (in < size) {
    const ssize_t n = ::copy_file_range(from, &in, to, nullptr, static_cast<std::size_t>(size - in), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  if (in == size) return true;
  offset = in;  // the rest the plain way (a file system without the call)
#endif
  while (offset < size) {
    const ssize_t n = ::pread(from, buf.data(), std::min<std::size_t>(buf.size(), static_cast<std::size_t>(size - offset)), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !writeAll(to, std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
    offset += n;
  }
  return true;
}

// Puts the finished temporary file in place of `path`. Swapping the two names keeps the
// step atomic without the data flush ext4 starts when a rename replaces a file.
bool putInPlace(const std::string& temporary, const fs::path& path) {
#ifdef RENAME_EXCHANGE
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(temporary.c_str());  // now the old log
    return true;
  }
#endif
  return ::rename(temporary.c_str(), path.c_str()) == 0;
}

// Writes the newest lines of the full log at `fd` (of `size` bytes, `lines` lines) and `line`.
bool rewriteFull(int fd, off_t size, std::size_t lines, const fs::path& path, mode_t mode, std::string_view line,
                 std::size_t keep, std::vector<char>& buf) {
  auto from = afterLines(fd, lines + 1 - keep, buf);
  if (!from) return false;
  std::string temporary = path.string() + ".tmp-XXXXXX";
  const int out = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (out < 0) return false;
  std::string ending(line);
  ending += '\n';
  const bool written = ::fchmod(out, mode) == 0 && copyTail(fd, *from, size, out, buf) && writeAll(out, ending);
  if (::close(out) != 0 || !written || !putInPlace(temporary, path)) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::expected<void, LockedUpdateError> appendLineLocked(const fs::path& path, mode_t mode,
                                                        std::chrono::milliseconds wait, std::string_view line,
                                                        std::size_t keepLines) {
  auto lockFd = takeLock(path, wait);
  if (!lockFd) return std::unexpected(lockFd.error());
  LockFd lock(*lockFd);

  std::string ending(line);
  ending += '\n';
  // O_NOFOLLOW: a link is replaced by the rewrite below, never written through.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (auto written = writeAtomic(path, ending, mode, Durability::cache); !written)
      return std::unexpected(LockedUpdateError{LockedUpdateFailure::writeFailed, written.error()});
    return {};
  }
  if (fd >= 0) {
    LockFd file(fd);
    struct stat st {};
    // Only our own single-named file with the wanted mode may simply grow: anything else
    // is replaced as a whole below, as a rewrite would.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) == mode) {
      std::vector<char> buf(64 * 1024);
      const LogShape shape = scanLog(fd, st.st_size, buf);
      if (shape.plain && shape.lines < keepLines) {
        if (writeAll(fd, ending)) return {};
        // A partial line must not stay behind.
        const int err = errno;
        (void)::ftruncate(fd, st.st_size);
        return std::unexpected(failure(LockedUpdateFailure::writeFailed, "append " + path.string(), err));
      }
      if (shape.plain && rewriteFull(fd, st.st_size, shape.lines, path, mode, line, keepLines, buf)) return {};
    }
  }
  // Any other shape: read, keep the newest lines, write the whole file atomically.
  std::optional<std::string> current;
  if (auto bytes = readOrErrno(path)) {
    current = std::move(*bytes);
  } else if (bytes.error() != ENOENT) {
    return std::unexpected(failure(LockedUpdateFailure::readFailed, "read " + path.string(), bytes.error()));
  }
  if (auto written = writeAtomic(path, keptLines(current, line, keepLines), mode, Durability::cache); !written)
    return std::unexpected(LockedUpdateError{LockedUpdateFailure::writeFailed, written.error()});
  return {};
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileLock, LockedUpdateError> FileLock::take(const fs::path& path, std::chrono::milliseconds wait) {
  auto fd = takeLock(path, wait);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd);
}

std::expected<FileLock, LockedUpdateError> FileLock::takeAt(int dirFd, const std::string& name, const fs::path& shownAs,
                                                            std::chrono::milliseconds wait) {
  auto fd = takeLockAt(dirFd, name.c_str(), shownAs, wait);
  if (!fd) return std::unexpected(fd.error());
  return FileLock(*fd);
}

fs::path lockPathFor(const fs::path& path) {
  fs::path lock = path;
  lock += ".lock";
  return lock;
}

std::expected<bool, LockedUpdateError> updateLocked(const fs::path& path, mode_t mode, std::chrono::milliseconds wait,
                                                    const LockedChange& change, Durability durability) {
  auto lockFd = takeLock(path, wait);
  if (!lockFd) return std::unexpected(lockFd.error());
  LockFd lock(*lockFd);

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
