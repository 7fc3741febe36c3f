/*
 * Rewrites other programs' files through their links while keeping permission bits: followLinks
 * finds the final file, ownerMayWrite refuses one without the owner write bit, and
 * replaceKeepingMode writes atomically with the old mode.
 */
#include "platform/file_replace.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/files.h"

namespace platform::files {

namespace fs = std::filesystem;

fs::path followLinks(const fs::path& path) {
  fs::path current = path;
  // The same bound the kernel puts on link chains; a loop ends here too.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A non-link or an unreadable link ends the walk there; a dangling link thus yields its
    // target.
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return current;
    // Relative targets resolve from the link's folder: a/b pointing to c/d gives a/c/d.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

std::optional<mode_t> permissionBits(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<mode_t>(st.st_mode & 07777);
}

std::expected<void, std::string> ownerMayWrite(const fs::path& path) {
  fs::path target = followLinks(path);
  auto mode = permissionBits(target);
  // A missing file passes.
  if (!mode || (*mode & S_IWUSR)) return {};
  return std::unexpected(readOnlyRefusal(target, *mode));
}

std::string readOnlyRefusal(const fs::path& file, mode_t mode) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
  return file.string() + " is read-only (mode " + octal + "); it was left unchanged";
}

std::expected<void, std::string> replaceKeepingMode(const fs::path& path, std::string_view data, mode_t newFileMode) {
  fs::path target = followLinks(path);
  std::error_code ec;
  // Still a link after 40 hops means a loop or an overlong chain.
  if (fs::is_symlink(fs::symlink_status(target, ec))) return std::unexpected(std::string("too many levels of symbolic links"));
  if (auto writable = ownerMayWrite(target); !writable) return writable;
  // A missing file takes newFileMode.
  mode_t mode = permissionBits(target).value_or(newFileMode);
  return writeAtomic(target, data, mode);
}

}  // namespace platform::files
