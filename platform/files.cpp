#include "platform/files.h"

#include "platform/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace fs = std::filesystem;

int openRegularFile(const fs::path& path, struct stat* st) { return openRegularFileAt(AT_FDCWD, path.c_str(), 0, st); }

int openRegularFileAt(int dirFd, const char* name, int flags, struct stat* st) {
  // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer. It changes
  // nothing for the regular file kept.
  const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return -1;
  struct stat own {};
  if (!st) st = &own;
  int err = 0;
  if (::fstat(fd, st) != 0)
    err = errno;
  else if (!S_ISREG(st->st_mode))
    err = S_ISDIR(st->st_mode) ? EISDIR : kNotRegularFile;
  if (err == 0) return fd;
  ::close(fd);
  errno = err;
  return -1;
}

std::string readErrorText(int err) { return err == kNotRegularFile ? "not a regular file" : std::strerror(err); }

std::optional<std::string> read(const fs::path& path) {
  // Plain calls, no streams: hooks read many small files, and each stream sets up a locale.
  struct stat st {};
  const int fd = openRegularFile(path, &st);
  if (fd < 0) return std::nullopt;
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error leaves what was read, as a stream would
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, int> readOpenFile(int fd, const struct stat& st, std::size_t budget) {
  std::string out;
  // One allocation for a file of known size: growing in steps copies a large file several
  // times. The size is only a hint: within the budget, the read decides.
  if (st.st_size > 0) out.reserve(std::min(static_cast<std::size_t>(st.st_size), budget));
  char buf[65536];
  for (;;) {
    // Whole buffers: a /proc file may refuse a read of an odd size (pagemap's entries are 8 bytes).
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (budget != kNoBudget && out.size() > budget) {
      ::close(fd);
      return std::unexpected(kOverBudget);
    }
  }
  ::close(fd);
  return out;
}

std::expected<std::string, int> readOrErrno(const fs::path& path, std::size_t budget) {
  struct stat st {};
  const int fd = openRegularFile(path, &st);
  if (fd < 0) return std::unexpected(errno);
  return readOpenFile(fd, st, budget);
}

std::string overBudgetText(std::size_t budget) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string size = budget % kMiB == 0 ? std::to_string(budget / kMiB) + " MiB" : std::to_string(budget) + " bytes";
  return "larger than " + size + ", more than such a file holds";
}

namespace {
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

std::string missingFolderCause(const fs::path& folder) {
  if (folder.empty() || platform::files::exists(folder)) return {};
  fs::path missing = folder;
  for (fs::path parent = missing.parent_path(); !parent.empty() && parent != missing && !platform::files::exists(parent);
       parent = missing.parent_path()) {
    missing = parent;
  }
  fs::path parent = missing.parent_path();
  if (parent.empty()) parent = ".";
  if (!platform::files::isDirectory(parent)) return missing.string() + " cannot be created: " + parent.string() + " is not a folder";
  if (::access(parent.c_str(), W_OK | X_OK) != 0)
    return missing.string() + " cannot be created: " + std::strerror(errno);
  return {};
}

std::expected<void, std::string> writeAtomic(const fs::path& path, std::string_view data, mode_t mode,
                                             Durability durability) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  // Close-on-exec: a child started meanwhile by another thread must not hold the file.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    std::string msg = "cannot create a file in " + dir.string() + ": " + std::strerror(err);
    if (err == ENOENT) {
      if (std::string cause = missingFolderCause(dir); !cause.empty()) msg += " (" + cause + ")";
    }
    return std::unexpected(msg);
  }
  if (auto filled = fillTemporary(fd, tmpl, data, mode, durability == Durability::synced); !filled) {
    ::unlink(tmpl.c_str());
    return filled;
  }
#ifdef RENAME_EXCHANGE
  // A rename over an existing file makes ext4 start writing the new data out at once,
  // which costs milliseconds; swapping the two names is as atomic and leaves that to the
  // usual write-back, which is all a cache asks for.
  if (struct stat st {}; durability == Durability::cache && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         ::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmpl.c_str());  // now the old file
    return {};
  }
#endif
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    std::string msg = errnoText("cannot rename " + tmpl + " to " + path.string());
    ::unlink(tmpl.c_str());
    return std::unexpected(msg);
  }
  if (durability == Durability::cache) return {};
  // The rename lives in the folder: without this a crash can bring back the old file.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return std::unexpected(errnoText("cannot open the folder " + dir.string()));
  auto synced = syncFolder(dirFd, dir);
  ::close(dirFd);
  return synced;
}

std::expected<void, std::string> fillTemporary(int fd, const std::string& tmpName, std::string_view data, mode_t mode,
                                               bool sync) {
  auto fail = [&](const std::string& what) {
    std::string msg = errnoText(what);
    ::close(fd);
    return std::unexpected(msg);
  };
  // The final mode is in place before the first byte, so a secret never sits readable.
  if (fchmod(fd, mode) != 0) return fail("cannot set the mode of " + tmpName);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write " + tmpName);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync && fsync(fd) != 0) return fail("cannot sync " + tmpName);
  if (::close(fd) != 0) return std::unexpected(errnoText("cannot write " + tmpName));
  return {};
}

std::expected<void, std::string> syncFolder(int dirFd, const fs::path& dir) {
  int rc;
  do {
    rc = ::fsync(dirFd);
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot sync a folder; the file itself is in place either way.
  if (rc != 0 && errno != EINVAL && errno != EROFS) return std::unexpected(errnoText("cannot sync the folder " + dir.string()));
  return {};
}

fs::path homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return fs::path("/");
}

fs::path tempDir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return fs::path(t);
  return fs::path("/tmp");
}

std::string expandTilde(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  auto slash = path.find('/');
  std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
  if (user.empty()) return homeDir().string() + rest;
  const passwd* pw = getpwnam(std::string(user).c_str());
  if (!pw || !pw->pw_dir) return std::string(path);
  return std::string(pw->pw_dir) + rest;
}

bool exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool createDirectories(const fs::path& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path && !createDirectories(parent, mode)) return false;
  if (::mkdir(path.c_str(), mode) == 0) {
    // mkdir's mode passes through the umask; set the asked mode outright.
    ::chmod(path.c_str(), mode);
  } else if (errno != EEXIST) {
    return false;
  }
  return fs::is_directory(path, ec);
}

bool restrictOwnDirectory(const fs::path& path, mode_t mode) {
  // Opened without following a link, then checked and changed through the descriptor,
  // so a folder swapped for a link meanwhile is never the one changed.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            ((st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0);
  ::close(fd);
  return ok;
}

}  // namespace platform::files
