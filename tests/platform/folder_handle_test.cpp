/*
 * Checks FolderHandle, which walks a list of single names below a base folder. The walk creates
 * any missing folder with the given mode, and it stops at a symbolic link, a non-folder or a name
 * such as ".." before making anything beyond it. An open handle then reads, replaces, atomically
 * writes and removes entries by name. It never follows a link: a read is refused,
 * replaceKeepingMode leaves the link unchanged, and writeAtomic and remove act on the link's own
 * name. The errors are full messages, or errno values for reads.
 */
#include "platform/folder_handle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace folder_handle_test {

using platform::files::FolderHandle;
namespace fs = std::filesystem;
using testsupport::readFile;

// A link anywhere below the base stops the walk before anything is made behind it.
TEST(FolderHandle, TheWalkNeverFollowsALinkAndMakesWhatIsMissing) {
  testsupport::TempDir dir;
  const fs::path base = dir.path() / "project", outside = dir.path() / "outside";
  fs::create_directories(base);
  fs::create_directories(outside);
  fs::create_symlink(outside, base / "linked");
  std::ofstream(base / "file") << "x";

  // Both "a" and "b" are missing, and both are created with mode 0700; path() reports the folder
  // the walk ended in.
  auto made = FolderHandle::open(base, {"a", "b"}, 0700);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(made->path(), base / "a" / "b");
  EXPECT_EQ(fs::status(base / "a" / "b").permissions(), fs::perms(0700));

  struct Case {
    std::initializer_list<std::string_view> names;
    std::string failure;
  };
  // The second case shows that the walk fails at the link itself and never reaches "rules" behind
  // it.
  for (const Case& c : {Case{{"linked"}, (base / "linked").string() + " is a symbolic link; nothing is written through it"},
                        Case{{"linked", "rules"}, (base / "linked").string() + " is a symbolic link; nothing is written through it"},
                        Case{{"file"}, (base / "file").string() + " is not a folder"},
                        Case{{".."}, (base / "..").string() + " is no single name"}}) {
    auto opened = FolderHandle::open(base, c.names, 0700);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.failure);
  }
  // Called without a mode, the walk fails on a missing name and creates nothing.
  EXPECT_FALSE(FolderHandle::open(base, {"missing"}).has_value());
  EXPECT_FALSE(fs::exists(base / "missing"));
  // Nothing was created through the link into the outside folder.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(FolderHandle, FilesInsideAreNeverReachedThroughALink) {
  testsupport::TempDir dir;
  const fs::path base = dir.path() / "project";
  fs::create_directories(base);
  const fs::path target = dir.write("outside.txt", "theirs");
  fs::create_symlink(target, base / "link");
  auto folder = FolderHandle::open(base, {});
  ASSERT_TRUE(folder.has_value());

  // entry reports the link as a link instead of describing its target.
  EXPECT_EQ(folder->entry("link")->kind, FolderHandle::Entry::Kind::link);
  EXPECT_EQ(folder->entry("missing"), std::nullopt);
  // Reads give errno values: ELOOP for a link and ENOENT for a missing name.
  EXPECT_EQ(folder->read("link").error(), ELOOP);
  EXPECT_EQ(folder->read("missing").error(), ENOENT);
  // Refused with a message, and the target keeps its content.
  auto refused = folder->replaceKeepingMode("link", "mine");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (base / "link").string() + " is a symbolic link; it was left unchanged");
  EXPECT_EQ(readFile(target), "theirs");

  // An atomic write replaces the link's name; its target stays as it was.
  ASSERT_TRUE(folder->writeAtomic("link", "mine", 0600).has_value());
  EXPECT_FALSE(fs::is_symlink(base / "link"));
  EXPECT_EQ(*folder->read("link"), "mine");
  EXPECT_EQ(readFile(target), "theirs");

  // A regular file keeps its mode; a read-only one is left alone.
  std::ofstream(base / "kept") << "a";
  fs::permissions(base / "kept", fs::perms(0640));
  ASSERT_TRUE(folder->replaceKeepingMode("kept", "b").has_value());
  EXPECT_EQ(readFile(base / "kept"), "b");
  EXPECT_EQ(fs::status(base / "kept").permissions(), fs::perms(0640));
  fs::permissions(base / "kept", fs::perms(0444));
  // With mode 0444 the replace fails and the old content stays.
  EXPECT_FALSE(folder->replaceKeepingMode("kept", "c").has_value());
  EXPECT_EQ(readFile(base / "kept"), "b");

  fs::create_symlink(target, base / "gone");
  // remove deletes the link and leaves its target untouched.
  EXPECT_TRUE(folder->remove("gone"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "gone")));
  EXPECT_EQ(readFile(target), "theirs");
  // Only the named files remain: no temporary sibling is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only "kept" and "link" remain, so no temporary file from the writes is left.
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "link"}));
}

}  // namespace folder_handle_test
