#pragma once
// A folder held open by descriptor and reached from a trusted base one name at a time
// without following a symbolic link, with file operations on names inside it that never
// go through a link. For writing into a user's project, whose links a repository may
// have planted to point anywhere.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::files {

// Which file a name leads to: two names of one file, whatever links lead there, give equal ids.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
// The id of the file `path` names, links followed; nullopt when it cannot be examined.
std::optional<FileId> fileIdOf(const std::filesystem::path& path);

// A file a user's project holds (.gitignore, a rules file, mcp.json, settings.json) is never
// read past this: a repository may link one to a file that never ends, and no real one of
// those kinds comes near it.
inline constexpr std::size_t kProjectFileBudget = 4 * 1024 * 1024;

class FolderHandle {
 public:
  // `base` is opened as named (a link there is the caller's choice); each of `names` below
  // it must be a real folder, never a link. A missing one is made with `createMode` when
  // given (that mode exactly), else the call fails. Failure texts name the path and why.
  static std::expected<FolderHandle, std::string> open(const std::filesystem::path& base,
                                                       std::initializer_list<std::string_view> names,
                                                       std::optional<mode_t> createMode = std::nullopt);

  // open's walk from this folder on: each of `names` a real folder inside it.
  std::expected<FolderHandle, std::string> openBelow(std::initializer_list<std::string_view> names,
                                                     std::optional<mode_t> createMode = std::nullopt) const;

  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  const std::filesystem::path& path() const { return path_; }
  // The open folder, for other platform layers that act on names inside it (a lock file).
  int descriptor() const { return fd_; }
  // The folder's own id; nullopt when it cannot be examined.
  std::optional<FileId> id() const;

  // What `name` itself is (a link is not followed); nullopt when there is no such name.
  struct Entry {
    enum class Kind { regular, directory, link, other };
    Kind kind = Kind::other;
    mode_t permissions = 0;  // 07777
    FileId id;               // of the name itself: a link's own, not its target's
  };
  std::optional<Entry> entry(std::string_view name) const;

  // The whole of a regular file `name`, or the errno: ENOENT when missing, ELOOP for a
  // link, EISDIR for a folder, kNotRegularFile (regular_file.h) for anything else, and
  // kOverBudget past `budget` bytes (readOrErrno's budget).
  std::expected<std::string, int> read(std::string_view name,
                                       std::size_t budget = static_cast<std::size_t>(-1)) const;

  // writeAtomic's contract inside this folder: the temporary sibling is made here and
  // renamed over `name`, so a link there is replaced, never written through.
  std::expected<void, std::string> writeAtomic(std::string_view name, std::string_view data, mode_t mode) const;

  // Replaces a regular file keeping its permission bits (a new one gets `newFileMode`).
  // Fails, leaving it as it is, when `name` is a link or not a regular file, or when its
  // owner made it read-only (as ownerMayWrite in file_replace.h).
  std::expected<void, std::string> replaceKeepingMode(std::string_view name, std::string_view data,
                                                      mode_t newFileMode = 0644) const;
  // The mode that replaceKeepingMode would give `name`, or why it would refuse.
  std::expected<mode_t, std::string> replaceableMode(std::string_view name, mode_t newFileMode = 0644) const;

  // Removes `name` when it is no folder (a link goes, its target stays); true when it is gone.
  bool remove(std::string_view name) const;

 private:
  FolderHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace platform::files
