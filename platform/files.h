#pragma once
// File helpers: whole-file reads, atomic whole-file writes, well-known folders.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::files {

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& path);
// The whole file, or the errno of the failure (ENOENT when there is no such file),
// for callers that must tell a missing file from one that cannot be read. With a
// budget, a file past it fails with kOverBudget (regular_file.h), read no further.
std::expected<std::string, int> readOrErrno(const std::filesystem::path& path,
                                            std::size_t budget = static_cast<std::size_t>(-1));

// Writes data to a unique temporary sibling created with `mode` before any byte
// is written, fsyncs it, renames it over path and fsyncs the folder so the rename
// survives a crash. Any failure before the rename leaves path untouched and returns
// the reason; a failed folder sync is reported although the new file is in place.
// Caches that may be lost on a power failure (readers treat a damaged file as
// missing) pass Durability::cache to skip both syncs, which cost milliseconds.
// Failure texts name the file or folder and the cause.
enum class Durability { synced, cache };
std::expected<void, std::string> writeAtomic(const std::filesystem::path& path, std::string_view data,
                                             mode_t mode = 0644, Durability durability = Durability::synced);
// writeAtomic's steps for a temporary file made elsewhere (folder_handle.h), open as `fd`
// and named `tmpName` in failure texts: its mode, every byte, an fsync when `sync`, the
// close. `fd` is closed whatever happens; on failure the caller removes the file.
std::expected<void, std::string> fillTemporary(int fd, const std::string& tmpName, std::string_view data, mode_t mode,
                                               bool sync);
// After a rename into the open folder `dirFd`: its fsync, so that a crash cannot bring the
// old file back. A file system that cannot sync a folder is no failure.
std::expected<void, std::string> syncFolder(int dirFd, const std::filesystem::path& dir);

// $HOME, else the password database's home of the real user.
std::filesystem::path homeDir();
// $TMPDIR, else /tmp.
std::filesystem::path tempDir();
// Expands a leading "~" or "~user".
std::string expandTilde(std::string_view path);

// For a folder that is missing because it could not be made: "<first missing folder>
// cannot be created: <reason>" (its parent is no folder, or does not let this user write).
// Empty when the folder exists or nothing stands in the way of making it.
std::string missingFolderCause(const std::filesystem::path& folder);

bool exists(const std::filesystem::path& path);  // no exception, does not follow a final link's absence
bool isDirectory(const std::filesystem::path& path);
// Creates the folder and missing parents, then sets `mode` on the folders it created.
bool createDirectories(const std::filesystem::path& path, mode_t mode = 0755);
// Sets `mode` on an existing folder when it belongs to the effective user and is no
// symbolic link (someone else's folder, or one a link points to, is left alone).
// True when the folder has `mode` afterwards.
bool restrictOwnDirectory(const std::filesystem::path& path, mode_t mode);

}  // namespace platform::files
