#pragma once
// File helpers: whole-file reads, atomic whole-file writes, well-known folders.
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
// for callers that must tell a missing file from one that cannot be read.
std::expected<std::string, int> readOrErrno(const std::filesystem::path& path);

// Writes data to a unique temporary sibling created with `mode` before any byte
// is written, fsyncs it and renames it over path. Any failure (a failed rename
// included) leaves path untouched and returns the reason.
// Caches that may be lost on a power failure (readers treat a damaged file as
// missing) pass Durability::cache to skip the fsync, which costs milliseconds.
enum class Durability { synced, cache };
std::expected<void, std::string> writeAtomic(const std::filesystem::path& path, std::string_view data,
                                             mode_t mode = 0644, Durability durability = Durability::synced);

// $HOME, else the password database's home of the real user.
std::filesystem::path homeDir();
// $TMPDIR, else /tmp.
std::filesystem::path tempDir();
// Expands a leading "~" or "~user".
std::string expandTilde(std::string_view path);

bool exists(const std::filesystem::path& path);  // no exception, does not follow a final link's absence
bool isDirectory(const std::filesystem::path& path);
// Creates the folder and missing parents, then sets `mode` on the folders it created.
bool createDirectories(const std::filesystem::path& path, mode_t mode = 0755);

}  // namespace platform::files
