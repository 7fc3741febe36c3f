#pragma once
// Opening paths that other programs name (hook payloads, agents' settings): only a
// regular file is read, and the open never waits. files::read and files::readOrErrno
// open through here (readOrErrno then fails with the errno below, or EISDIR).
#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace platform::files {

// The errno given for a path that names a FIFO, socket or device: reading one could
// wait for ever or never end. A folder gives EISDIR.
#if defined(__APPLE__)
inline constexpr int kNotRegularFile = EFTYPE;
#else
inline constexpr int kNotRegularFile = ENOTSUP;
#endif

// Opens path read-only, close-on-exec, without waiting for a FIFO's writer, and keeps
// the descriptor only when it names a regular file (a final link followed). -1 with
// errno set otherwise. `st`, when given, receives the open file's attributes.
int openRegularFile(const std::filesystem::path& path, struct stat* st = nullptr);
// openRegularFile for `name` inside the open folder `dirFd`, with `flags` added
// (O_NOFOLLOW: a link there gives ELOOP).
int openRegularFileAt(int dirFd, const char* name, int flags, struct stat* st = nullptr);
// A read with a byte budget stops at most one buffer (64 KiB) past it: a file the size does
// not tell (a /proc file is regular, of size 0, and may not end) never fills memory.
// kOverBudget is its errno.
inline constexpr std::size_t kNoBudget = static_cast<std::size_t>(-1);
inline constexpr int kOverBudget = EFBIG;
// "larger than <budget>, more than such a file holds", for a failure text after the file's name.
std::string overBudgetText(std::size_t budget);

// The whole of a file opened by either, `st` its attributes, or the errno of a failed
// read (kOverBudget past `budget` bytes); closes `fd`.
std::expected<std::string, int> readOpenFile(int fd, const struct stat& st, std::size_t budget = kNoBudget);

// strerror, with "not a regular file" for kNotRegularFile.
std::string readErrorText(int err);

}  // namespace platform::files
