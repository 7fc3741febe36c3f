#pragma once
// One file's kind, size and times, as the catalog's scans need them, and sorted folder
// listings, so that the file system's listing order never decides a tie.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::files {

struct FileStat {
  enum class Kind { regular, directory, other };
  Kind kind = Kind::other;
  std::uint64_t size = 0;              // bytes
  double modifiedSec = 0;              // seconds since 1970
  std::optional<double> createdSec;    // absent where the file system keeps no birth time
};

// Follows a final symbolic link unless told not to (a link is then `other`); nullopt
// when the path cannot be examined.
std::optional<FileStat> statFile(const std::filesystem::path& path, bool followLinks = true);

// The names in a folder ("." and ".." left out), sorted by their bytes; nullopt when
// the folder cannot be listed.
std::optional<std::vector<std::string>> sortedNames(const std::filesystem::path& folder);

}  // namespace platform::files
