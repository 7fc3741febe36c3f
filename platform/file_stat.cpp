/*
 * Reads a file's kind, size and times, through stat or lstat on macOS and statx on Linux, and
 * lists folders sorted; failures give nullopt.
 */
#include "platform/file_stat.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace platform::files {

namespace {

// Joins a timespec into fractional seconds: 5 s and 250000000 ns give 5.25.
double seconds(long long sec, long long nsec) { return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9; }

FileStat::Kind kindOf(unsigned mode) {
  if (S_ISREG(mode)) return FileStat::Kind::regular;
  if (S_ISDIR(mode)) return FileStat::Kind::directory;
  // Links not followed, devices, FIFOs and sockets land here.
  return FileStat::Kind::other;
}

}  // namespace

std::optional<FileStat> statFile(const std::filesystem::path& path, bool followLinks) {
  FileStat out;
#if defined(__APPLE__)
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  out.kind = kindOf(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.modifiedSec = seconds(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
  out.createdSec = seconds(st.st_birthtimespec.tv_sec, st.st_birthtimespec.tv_nsec);
#else
  struct statx sx {};
  // AT_STATX_SYNC_AS_STAT behaves as stat does; birth time is requested but may not come back.
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT | (followLinks ? 0 : AT_SYMLINK_NOFOLLOW), STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  // A result lacking the modification time counts as failure.
  if (!(sx.stx_mask & STATX_MTIME)) return std::nullopt;
  out.kind = kindOf(sx.stx_mode);
  out.size = sx.stx_size;
  out.modifiedSec = seconds(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // createdSec stays absent when the file system reports no birth time.
  if (sx.stx_mask & STATX_BTIME) out.createdSec = seconds(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
#endif
  return out;
}

std::optional<std::vector<std::string>> sortedNames(const std::filesystem::path& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // std::sort on strings compares bytes, so readdir's order never decides.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform::files
