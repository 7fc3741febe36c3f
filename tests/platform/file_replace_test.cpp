/*
 * Checks that replaceKeepingMode writes new content and leaves the file's permission bits as they
 * were. For a file that does not yet exist, it uses the mode it is given. It writes through a
 * chain of symbolic links to the final target and leaves every link in place. permissionBits
 * reports no value for a missing path.
 */
#include "platform/file_replace.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace file_replace_test {

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

// The stat result is not checked; on failure st stays zeroed and the result is 0. The 07777 mask
// keeps the permission, setuid, setgid and sticky bits and drops the file type.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(FileReplace, KeepsPermissionBits) {
  testsupport::TempDir dir;
  fs::path file = dir.write("settings.json", "old");
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(platform::files::replaceKeepingMode(file, "new"));
  EXPECT_EQ(readFile(file), "new");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(platform::files::permissionBits(file), 0600u);

  fs::path fresh = dir.path() / "fresh.json";
  EXPECT_EQ(platform::files::permissionBits(fresh), std::nullopt);
  // The third argument is the mode used only because the file does not exist yet.
  ASSERT_TRUE(platform::files::replaceKeepingMode(fresh, "x", 0640));
  EXPECT_EQ(modeOf(fresh), 0640u);
}

TEST(FileReplace, WritesThroughLinkChains) {
  testsupport::TempDir dir;
  fs::path target = dir.write("dotfiles/real.toml", "old");
  ::chmod(target.c_str(), 0640);
  fs::create_directories(dir.path() / "home" / ".codex");
  // A relative link target resolves against the folder that holds the link, so from home it
  // reaches dotfiles/real.toml.
  fs::create_symlink("../dotfiles/real.toml", dir.path() / "home" / "middle.toml");
  fs::path link = dir.path() / "home" / ".codex" / "config.toml";
  fs::create_symlink(dir.path() / "home" / "middle.toml", link);

  // Both sides go through weakly_canonical so that two spellings of the same file compare equal.
  EXPECT_EQ(fs::weakly_canonical(platform::files::followLinks(link)), fs::weakly_canonical(target));
  ASSERT_TRUE(platform::files::replaceKeepingMode(link, "new"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "home" / "middle.toml"));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(modeOf(target), 0640u);

  // A dangling link gets its target created.
  fs::path dangling = dir.path() / "dangling";
  fs::create_symlink("made-later", dangling);
  ASSERT_TRUE(platform::files::replaceKeepingMode(dangling, "born"));
  EXPECT_EQ(readFile(dir.path() / "made-later"), "born");

  // A loop ends without hanging, and the write fails.
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  // Each link names the other, so resolution never reaches a file.
  EXPECT_FALSE(platform::files::replaceKeepingMode(dir.path() / "loop-a", "x"));
}

}  // namespace

}  // namespace file_replace_test
