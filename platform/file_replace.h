#pragma once
// Rewriting files that belong to other programs: the file keeps its permission
// bits (they often guard keys), and a symbolic link keeps pointing at the file
// it names, which is the one rewritten.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::files {

// The file that `path` finally names after following symbolic links in its last
// component (relative targets taken from the link's folder). `path` itself when it
// is no link; a dangling link gives its (missing) target.
std::filesystem::path followLinks(const std::filesystem::path& path);

// Permission bits (07777) of the file that `path` names, links followed; nullopt when missing.
std::optional<mode_t> permissionBits(const std::filesystem::path& path);

// Fails (naming the file and its mode) when the file that `path` names exists without
// its owner's write bit: its owner made it read-only. Judged by the mode, since the
// atomic rename would replace it anyway and root may write anything.
std::expected<void, std::string> ownerMayWrite(const std::filesystem::path& path);
// ownerMayWrite's failure text for `file` with permission bits `mode`.
std::string readOnlyRefusal(const std::filesystem::path& file, mode_t mode);

// Atomically replaces the file that `path` names (links followed) with `data`,
// keeping its permission bits; a new file gets `newFileMode`. A read-only file
// (see ownerMayWrite) is left as it is and the call fails.
std::expected<void, std::string> replaceKeepingMode(const std::filesystem::path& path, std::string_view data,
                                                    mode_t newFileMode = 0644);

}  // namespace platform::files
