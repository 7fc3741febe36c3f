/*
 * Checks files::writeAtomic end to end. Eight forked writers race against a reader that must only
 * ever see a whole file with the requested mode. Other tests check that the mode is exact under
 * any umask, that content and mode are replaced, that a cache write lands too, that a bare name
 * goes to the current folder, and that a failed write leaves no temporary file behind. files::read
 * is checked for missing files and embedded NULs, then expandTilde and createDirectories. entries
 * lists a folder in sorted order so that the no-leftover checks compare exact name lists.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace files_test {

namespace {

namespace files = platform::files;
namespace fs = std::filesystem;

// Gives 0 if stat fails, a value no test expects, so a missing file fails the mode check.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted so that the comparison does not depend on the order in which the directory is listed.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each writer's content is one letter repeated; anything else is a torn file.
std::string payload(int writer, int round) {
  // Lengths run from 20000 to 26000 in steps of 1000; round 9 of writer 2 gives 22000 copies of
  // 'c'.
  return std::string(20'000 + (round % 7) * 1000, static_cast<char>('a' + writer));
}

// The size bounds match payload's range and come first, so s[0] is never read on an empty string.
// Only letters 'a' to 'h', one per writer, count as whole.
bool whole(const std::string& s) {
  if (s.size() < 20'000 || s.size() > 26'000) return false;
  return s.find_first_not_of(s[0]) == std::string::npos && s[0] >= 'a' && s[0] < 'a' + 8;
}

TEST(Files, ConcurrentAtomicWritersAlwaysLeaveAWholeFileWithItsMode) {
  testsupport::TempDir dir;
  const fs::path target = dir / "shared.json";
  // The target exists with its mode before any reader looks, so a missing file can only come from
  // a non-atomic replace.
  ASSERT_TRUE(files::writeAtomic(target, payload(0, 0), 0640));

  std::vector<pid_t> children;
  for (int w = 0; w < 8; ++w) {
    // ASSERT_GE stops only the parent; the child branch ends in _exit so that it runs no
    // destructors, which would remove the TempDir, and no exit handlers.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      // A child reports failure through its exit status, because its gtest expectations are never
      // seen by the parent.
      for (int round = 0; round < 200; ++round)
        if (!files::writeAtomic(target, payload(w, round), 0640)) ++bad;
      ::_exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }

  // Read in parallel with the writers: every look must find a whole file with its mode,
  // and any temporary sibling that already holds bytes must already have the final mode.
  int reads = 0, torn = 0, wrongMode = 0, earlyBytes = 0;
  // Counts children not yet reaped; the reader keeps looking until all of them have exited.
  std::size_t running = children.size();
  while (running > 0) {
    int fd = ::open(target.c_str(), O_RDONLY);
    if (fd < 0) {
      ++torn;  // the target must never be missing
    } else {
      struct stat st {};
      ::fstat(fd, &st);
      // fstat on the open descriptor checks the mode of the very file being read, not of one
      // renamed over it a moment later.
      if ((st.st_mode & 07777) != 0640) ++wrongMode;
      std::string content;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      if (!whole(content)) ++torn;
      ++reads;
    }
    std::error_code ec;
    // The error_code overload keeps a temporary renamed away during the listing from throwing.
    for (const auto& e : fs::directory_iterator(dir.path(), ec)) {
      if (e.path() == target) continue;
      struct stat st {};
      // A stat that fails because the temporary has already gone is skipped; a non-empty temporary
      // whose mode is not yet 0640 counts as an early-bytes failure.
      if (::stat(e.path().c_str(), &st) == 0 && st.st_size > 0 && (st.st_mode & 07777) != 0640) ++earlyBytes;
    }
    for (auto& pid : children) {
      int status = 0;
      // Non-blocking wait; a reaped child is marked -1 so it is never waited on again.
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
        pid = -1;
        --running;
      }
    }
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(wrongMode, 0);
  EXPECT_EQ(earlyBytes, 0);
  EXPECT_TRUE(whole(testsupport::readFile(target)));
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"shared.json"});  // no temporary left
}

TEST(Files, ModeIsExactWhateverTheUmask) {
  testsupport::TempDir dir;
  // Under umask 0077 a mode taken only from open would lose 0044, and under 0022 it would still
  // hold, so both exact results together show that the mode does not depend on the umask.
  mode_t old = ::umask(0077);
  auto wide = files::writeAtomic(dir / "wide", "x", 0644);
  ::umask(0022);
  auto narrow = files::writeAtomic(dir / "secret", "x", 0600);
  ::umask(old);
  ASSERT_TRUE(wide && narrow);
  EXPECT_EQ(modeOf(dir / "wide"), 0644u);
  EXPECT_EQ(modeOf(dir / "secret"), 0600u);
}

TEST(Files, ReplacesContentAndMode) {
  testsupport::TempDir dir;
  auto p = dir.write("f", "old content that is longer");
  ::chmod(p.c_str(), 0666);
  // The new content is shorter, so the exact read also proves that none of the old tail is left.
  ASSERT_TRUE(files::writeAtomic(p, "new", 0600));
  EXPECT_EQ(files::read(p), "new");
  EXPECT_EQ(modeOf(p), 0600u);
  // Empty content is a valid write; the mode the two-argument form leaves is not checked.
  ASSERT_TRUE(files::writeAtomic(p, ""));
  EXPECT_EQ(files::read(p), "");
  // A cache write skips only the fsync: same content, same mode, same atomic replace.
  ASSERT_TRUE(files::writeAtomic(p, "cached", 0600, files::Durability::cache));
  EXPECT_EQ(files::read(p), "cached");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f"});
}

// A bare file name lives in the current folder, which is the folder synced after the rename.
TEST(Files, BareFileNameIsWrittenInTheCurrentFolder) {
  testsupport::TempDir dir;
  const fs::path before = fs::current_path();
  // The working folder is process-wide, so it is put back before any assertion can return early.
  fs::current_path(dir.path());
  auto r = files::writeAtomic("bare.json", "{}");
  fs::current_path(before);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(files::read(dir / "bare.json"), "{}");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"bare.json"});
}

TEST(Files, FailedWritesLeaveNothingBehind) {
  testsupport::TempDir dir;
  // The rename cannot replace a non-empty folder: a failed write, and no temporary left.
  dir.write("target/inside", "keep");
  // The target is a folder that is not empty.
  auto r = files::writeAtomic(dir / "target", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("rename"), std::string::npos) << r.error();
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(testsupport::readFile(dir / "target" / "inside"), "keep");

  // A missing folder fails before anything is created.
  EXPECT_FALSE(files::writeAtomic(dir / "missing" / "f", "data").has_value());
  // The missing parent folder is not created either.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Files, ReadMissingIsAbsent) {
  testsupport::TempDir dir;
  EXPECT_EQ(files::read(dir / "nope"), std::nullopt);
  // Embedded NUL and newline bytes come back in full: four bytes, not a C string.
  auto p = dir.write("bin", std::string("a\0b\n", 4));
  EXPECT_EQ(files::read(p), std::string("a\0b\n", 4));
}

TEST(Files, ExpandTilde) {
  testsupport::TempHome home;
  const std::string h = home.home().string();
  EXPECT_EQ(files::expandTilde("~"), h);
  EXPECT_EQ(files::expandTilde("~/a/b"), h + "/a/b");
  // A tilde that is not at the start is left as it is.
  EXPECT_EQ(files::expandTilde("/abs/~x"), "/abs/~x");
  EXPECT_EQ(files::expandTilde("rel"), "rel");
  // Checked only where a root account exists.
  if (const passwd* pw = ::getpwnam("root")) {
    EXPECT_EQ(files::expandTilde("~root/x"), std::string(pw->pw_dir) + "/x");
  }
  // A user that cannot be found leaves the text unchanged.
  EXPECT_EQ(files::expandTilde("~harrow-no-such-user/x"), "~harrow-no-such-user/x");
}

TEST(Files, CreateDirectoriesSetsTheModeOnWhatItCreates) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(files::createDirectories(dir / "a" / "b" / "c", 0700));
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b" / "c"), 0700u);
  EXPECT_EQ(modeOf(dir.path()), 0755u);  // an existing folder is left as it is
  // Calling it again on folders that already exist succeeds.
  EXPECT_TRUE(files::createDirectories(dir / "a" / "b" / "c", 0700));
  dir.write("file", "x");
  // A path component that is a regular file makes it fail.
  EXPECT_FALSE(files::createDirectories(dir / "file" / "sub", 0700));
}

}  // namespace

}  // namespace files_test
