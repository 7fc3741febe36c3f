#pragma once
// A folder held open by descriptor and reached from a trusted base one name at a time
// without following a symbolic link, with file operations on names inside it that never
// go through a link. For writing into a user's project, whose links a repository may
// have planted to point anywhere.
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::files {

class FolderHandle {
 public:
  // `base` is opened as named (a link there is the caller's choice); each of `names` below
  // it must be a real folder, never a link. A missing one is made with `createMode` when
  // given (that mode exactly), else the call fails. Failure texts name the path and why.
  static std::expected<FolderHandle, std::string> open(const std::filesystem::path& base,
                                                       std::initializer_list<std::string_view> names,
                                                       std::optional<mode_t> createMode = std::nullopt);

  // `base`/names.../`file` when each of `names` is a real folder and `file` a regular file,
  // none of them a link: a path that a write by path may take without leaving `base`.
  static std::optional<std::filesystem::path> regularFileWithin(const std::filesystem::path& base,
                                                                 std::initializer_list<std::string_view> names,
                                                                 std::string_view file);

  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  const std::filesystem::path& path() const { return path_; }

  // What `name` itself is (a link is not followed); nullopt when there is no such name.
  struct Entry {
    enum class Kind { regular, directory, link, other };
    Kind kind = Kind::other;
    mode_t permissions = 0;  // 07777
  };
  std::optional<Entry> entry(std::string_view name) const;

  // The whole of a regular file `name`, or the errno: ENOENT when missing, ELOOP for a
  // link, EISDIR for a folder, kNotRegularFile (regular_file.h) for anything else.
  std::expected<std::string, int> read(std::string_view name) const;

  // writeAtomic's contract inside this folder: the temporary sibling is made here and
  // renamed over `name`, so a link there is replaced, never written through.
  std::expected<void, std::string> writeAtomic(std::string_view name, std::string_view data, mode_t mode) const;

  // Replaces a regular file keeping its permission bits (a new one gets `newFileMode`).
  // Fails, leaving it as it is, when `name` is a link or not a regular file, or when its
  // owner made it read-only (as ownerMayWrite in file_replace.h).
  std::expected<void, std::string> replaceKeepingMode(std::string_view name, std::string_view data,
                                                      mode_t newFileMode = 0644) const;

  // Removes `name` when it is no folder (a link goes, its target stays); true when it is gone.
  bool remove(std::string_view name) const;

 private:
  FolderHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace platform::files
