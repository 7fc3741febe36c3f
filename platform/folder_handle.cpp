/*
 * Opens a chain of folders from a base path one name at a time with openat and O_NOFOLLOW, holding
 * only the deepest level's descriptor, then acts on single names inside it through the *at system
 * calls. Because every operation is relative to that held descriptor and takes one plain name, no
 * link on the way down or at the final name is followed. writeAtomic creates an exclusive
 * temporary sibling, hands it to fillTemporary, renames it over the name and syncs the folder.
 * replaceKeepingMode asks replaceableMode for the mode first and then writes. A handle owns its
 * descriptor: moves transfer it, copies are deleted.
 */
#include "platform/folder_handle.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_replace.h"
#include "platform/files.h"
#include "platform/regular_file.h"

namespace platform::files {

namespace fs = std::filesystem;

namespace {

// One name inside a folder: a path of several names would let a link in the middle lead out.
bool isPlainName(std::string_view name) {
  // "." and ".." would name this folder or its parent, and a NUL would cut the C string short, so
  // "a\0b" would act on "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Why `name` in the folder `fd` could not be opened as a folder, in words.
std::string whyNoFolder(int fd, const std::string& name, const fs::path& path, int err) {
  struct stat st {};
  // Looks at the name itself, link not followed, so that a link or a non-folder gets its own
  // words; when that lookup fails too, the open's errno is reported.
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return path.string() + " is a symbolic link; nothing is written through it";
    if (!S_ISDIR(st.st_mode)) return path.string() + " is not a folder";
  }
  return errnoText(path.string(), err);
}

int openFolderAt(int fd, const std::string& name) {
  // O_NOFOLLOW makes a final link fail instead of being followed, O_DIRECTORY makes anything but a
  // folder fail, and O_CLOEXEC keeps the descriptor out of child processes.
  return ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A temporary name no one else picks at the same moment; O_EXCL settles any clash.
std::string temporaryName(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  // The pid tells processes apart, the counter tells calls in this process apart, and the low 24
  // bits of the clock separate runs that reuse a pid: "a.json" with pid 412 and counter 0 gives
  // "a.json.tmp-412-0-" and hex digits.
  const auto ticks = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u-%llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                ticks & 0xffffffULL);
  return std::string(name) + suffix;
}

}  // namespace

std::expected<FolderHandle, std::string> FolderHandle::open(const fs::path& base,
                                                            std::initializer_list<std::string_view> names,
                                                            std::optional<mode_t> createMode) {
  // The base is opened as named, links followed. This handle is closed when the call returns,
  // because openBelow works on a duplicate of its descriptor.
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoText(base.string(), errno));
  return FolderHandle(fd, base).openBelow(names, createMode);
}

std::expected<FolderHandle, std::string> FolderHandle::openBelow(std::initializer_list<std::string_view> names,
                                                                 std::optional<mode_t> createMode) const {
  // A duplicate lets the result own its descriptor while this handle stays open; with no names the
  // result is a second handle on this same folder.
  const int own = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(errnoText(path_.string(), errno));
  FolderHandle held(own, path_);
  for (std::string_view view : names) {
    const std::string name(view);
    const fs::path path = held.path_ / name;
    if (!isPlainName(name)) return std::unexpected(path.string() + " is no single name");
    int sub = openFolderAt(held.fd_, name);
    bool made = false;
    // Only ENOENT with a createMode makes the folder. EEXIST from mkdirat (made in between by
    // someone else) is accepted, and the open is tried again.
    if (sub < 0 && errno == ENOENT && createMode) {
      if (::mkdirat(held.fd_, name.c_str(), *createMode) != 0 && errno != EEXIST)
        return std::unexpected(errnoText("cannot create " + path.string(), errno));
      made = true;
      sub = openFolderAt(held.fd_, name);
    }
    if (sub < 0) return std::unexpected(whyNoFolder(held.fd_, name, path, errno));
    // mkdir's mode passes through the umask; set the asked one through the descriptor.
    if (made) (void)::fchmod(sub, *createMode);
    // The assignment closes the previous level's descriptor, so only the deepest folder stays
    // open.
    held = FolderHandle(sub, path);
  }
  return held;
}

std::optional<FileId> fileIdOf(const fs::path& path) {
  struct stat st {};
  // stat follows links, unlike entry, so a link and its target give the same id here.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> FolderHandle::id() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // -1 marks the moved-from handle so its destructor does not close the descriptor a second time.
  other.fd_ = -1;
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  // Without this guard a self-move would close the descriptor and then keep it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FolderHandle::Entry> FolderHandle::entry(std::string_view name) const {
  if (!isPlainName(name)) return std::nullopt;
  struct stat st {};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  Entry e;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  e.permissions = static_cast<mode_t>(st.st_mode & 07777);
  e.id = FileId{st.st_dev, st.st_ino};
  // Sockets, pipes and devices keep the default Kind::other.
  if (S_ISREG(st.st_mode)) e.kind = Entry::Kind::regular;
  else if (S_ISDIR(st.st_mode)) e.kind = Entry::Kind::directory;
  else if (S_ISLNK(st.st_mode)) e.kind = Entry::Kind::link;
  return e;
}

std::expected<std::string, int> FolderHandle::read(std::string_view name, std::size_t budget) const {
  if (!isPlainName(name)) return std::unexpected(EINVAL);
  struct stat st {};
  // The descriptor opened here, with the stat filled at open, goes to readOpenFile, so the file
  // that was checked is the file that is read.
  const int fd = openRegularFileAt(fd_, std::string(name).c_str(), O_NOFOLLOW, &st);
  if (fd < 0) return std::unexpected(errno);
  return readOpenFile(fd, st, budget);
}

std::expected<void, std::string> FolderHandle::writeAtomic(std::string_view name, std::string_view data,
                                                           mode_t mode) const {
  const fs::path target = path_ / std::string(name);
  if (!isPlainName(name)) return std::unexpected(target.string() + " is no single name");
  std::string tmp;
  int fd = -1;
  // Up to 100 names are tried. EEXIST means a clash and a new name is tried; any other error stops
  // at once. The temporary starts at 0600, and fillTemporary gives it the final mode.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temporaryName(name);
    fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  // After 100 clashes errno is still EEXIST, and that becomes the reason.
  if (fd < 0) return std::unexpected(errnoText("cannot create a file in " + path_.string(), errno));
  const fs::path tmpPath = path_ / tmp;
  // fillTemporary closes the descriptor in every case; on failure the temporary is unlinked, and
  // the target is untouched.
  if (auto filled = fillTemporary(fd, tmpPath.string(), data, mode, true); !filled) {
    ::unlinkat(fd_, tmp.c_str(), 0);
    return filled;
  }
  // Renaming within one folder descriptor replaces the name in one step; a link standing at the
  // name is replaced, not followed.
  if (::renameat(fd_, tmp.c_str(), fd_, std::string(name).c_str()) != 0) {
    std::string msg = errnoText("cannot rename " + tmpPath.string() + " to " + target.string(), errno);
    ::unlinkat(fd_, tmp.c_str(), 0);
    return std::unexpected(msg);
  }
  // A failed folder sync is reported even though the new content is already in place.
  return syncFolder(fd_, path_);
}

std::expected<mode_t, std::string> FolderHandle::replaceableMode(std::string_view name, mode_t newFileMode) const {
  const fs::path target = path_ / std::string(name);
  auto e = entry(name);
  // A name that cannot be examined counts as new and gets newFileMode.
  if (!e) return newFileMode;
  if (e->kind == Entry::Kind::link) return std::unexpected(target.string() + " is a symbolic link; it was left unchanged");
  if (e->kind != Entry::Kind::regular) return std::unexpected(target.string() + ": " + readErrorText(kNotRegularFile));
  // The owner's write bit decides: 0444 is refused, while 0640 is kept as 0640.
  if (!(e->permissions & S_IWUSR)) return std::unexpected(readOnlyRefusal(target, e->permissions));
  return e->permissions;
}

std::expected<void, std::string> FolderHandle::replaceKeepingMode(std::string_view name, std::string_view data,
                                                                  mode_t newFileMode) const {
  auto mode = replaceableMode(name, newFileMode);
  if (!mode) return std::unexpected(mode.error());
  return writeAtomic(name, data, *mode);
}

bool FolderHandle::remove(std::string_view name) const {
  if (!isPlainName(name)) return false;
  // Flag 0 makes unlinkat fail on a folder. ENOENT counts as gone, so removing a name twice gives
  // true both times.
  return ::unlinkat(fd_, std::string(name).c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace platform::files
