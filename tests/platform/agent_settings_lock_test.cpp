// The hold of Claude Code's lock folder, as the file system sees it.
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/agent_settings_lock.h"
#include "tests/support/test_support.h"

namespace agent_settings_lock_test {

namespace fs = std::filesystem;
using platform::agent_settings::AgentLock;
using platform::agent_settings::Hold;
using platform::agent_settings::MissingFolder;

struct stat statOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Releasing a hold removes only the folder it made. Claude Code takes over a folder it finds
// stale and makes its own at the name, and the file system may give that one the inode of
// the folder just removed (ext4 does nearly always); its time is Claude Code's, or still
// that of its making.
TEST(AgentSettingsLock, ReleaseLeavesAFolderMadeLaterAtItsName) {
  testsupport::TempDir dir;
  const fs::path file = dir.write("settings.json", "{}");
  const fs::path folder(file.string() + ".lock");
  struct Case {
    std::string name;
    std::function<void(const timespec& ours)> stamp;
  };
  auto setTime = [&](timespec t) {
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  };
  const std::vector<Case> cases{
      {"its making's time", [](const timespec&) {}},
      // Claude Code's first time for its folder: the next second and 5 ms.
      {"Claude Code's first time", [&](const timespec& ours) { setTime({ours.tv_sec + 1, 5'000'000}); }},
      // As Claude Code keeps a folder fresh: now, to the millisecond.
      {"our millisecond", [&](const timespec& ours) { setTime({ours.tv_sec, ours.tv_nsec / 1'000'000 * 1'000'000}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hold = platform::agent_settings::lock(file, MissingFolder::skip, AgentLock::directory);
    ASSERT_TRUE(hold) << hold.error();
    const struct stat ours = statOf(folder);
    ASSERT_TRUE(S_ISDIR(ours.st_mode));

    bool sameInode = false;
    for (int attempt = 0; attempt < 100 && !sameInode; ++attempt) {
      ASSERT_EQ(::rmdir(folder.c_str()), 0);
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      sameInode = statOf(folder).st_ino == ours.st_ino;
    }
    c.stamp(ours.st_mtim);
    if (!sameInode) std::cout << "  (no folder got the inode of the one removed on this file system)\n";

    *hold = Hold();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
  }
}

}  // namespace agent_settings_lock_test
