/*
 * Tests files::updateLocked and files::appendLineLocked, which serialize a read-change-write of a
 * file through an exclusive flock on a companion file named by files::lockPathFor. The change
 * callback receives the current bytes, or nullopt when the file is absent, and returns new bytes
 * or nullopt to decline. The result is either a bool telling whether anything was written or an
 * error whose kind is a LockedUpdateFailure. The tests use forked writers, an outside descriptor
 * holding the lock, planted links, and a throwing callback. The helpers modeOf, inodeOf and
 * newestLines compute the values the checks expect.
 */
#include "platform/locked_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace locked_update_test {

namespace files = platform::files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Masks st_mode with 07777 so file-type bits drop out and the result compares directly to modes
// such as 0600; a failed stat gives 0, which matches none of the modes checked here.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An absent file counts as empty, so the first writer produces "0:0\n" and never declines.
std::optional<std::string> appendLine(const std::optional<std::string>& current, const std::string& line) {
  return current.value_or("") + line + "\n";
}

// Eight processes doing ten appends each must leave 80 distinct lines; any update made from stale
// contents would overwrite another writer's line and the count would fall short.
TEST(LockedUpdate, ConcurrentProcessesLoseNoUpdate) {
  testsupport::TempDir dir;
  const fs::path target = dir / "store.txt";
  constexpr int kWriters = 8;
  constexpr int kRounds = 10;

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    // Separate processes make the lock contend across processes, not only within one.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int r = 0; r < kRounds; ++r) {
        std::string line = std::to_string(w) + ":" + std::to_string(r);
        // A failed call (!done) and a declined one (*done false) both count as bad, since
        // appendLine never declines.
        auto done = files::updateLocked(target, 0600, 10s, [&](const auto& cur) { return appendLine(cur, line); });
        if (!done || !*done) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::istringstream in(testsupport::readFile(target));
  std::set<std::string> seen;
  // insert() returning false marks a line written twice.
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kRounds));
  EXPECT_EQ(modeOf(target), 0600u);
  // The lock file is created with the requested mode as well.
  EXPECT_EQ(modeOf(files::lockPathFor(target)), 0600u);
}

// Checks that the callback sees nullopt for a missing file and the stored bytes otherwise, and
// that declining writes nothing.
TEST(LockedUpdate, ChangeSeesAbsentOrCurrentBytesAndMayDecline) {
  testsupport::TempDir dir;
  const fs::path target = dir / "store.json";

  // Starts as a non-empty value so the assignment to nullopt below is observable.
  std::optional<std::string> seen = "unset";
  auto declined = files::updateLocked(target, 0644, 1s, [&](const auto& cur) {
    seen = cur;
    return std::optional<std::string>();
  });
  // Declining is a success holding false, and no target file is created.
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_FALSE(files::exists(target));

  ASSERT_TRUE(files::writeAtomic(target, "old"));
  auto written = files::updateLocked(target, 0640, 1s, [&](const auto& cur) {
    seen = cur;
    return std::optional<std::string>("new");
  });
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(testsupport::readFile(target), "new");
  // The mode passed to updateLocked is applied to the rewritten file, replacing the mode the
  // earlier writeAtomic call left.
  EXPECT_EQ(modeOf(target), 0640u);
}

// An outside descriptor holds the lock, so the call must give up after the 150ms wait without
// running the callback or touching the file.
TEST(LockedUpdate, HeldLockTimesOutNearTheWaitAndLeavesTheFile) {
  testsupport::TempDir dir;
  const fs::path target = dir / "store.json";
  ASSERT_TRUE(files::writeAtomic(target, "kept"));

  // A separate open file description conflicts with flock even inside one process.
  int holder = ::open(files::lockPathFor(target).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  bool called = false;
  auto start = std::chrono::steady_clock::now();
  auto r = files::updateLocked(target, 0644, 150ms, [&](const auto&) {
    called = true;
    return std::optional<std::string>("lost");
  });
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, files::LockedUpdateFailure::timedOut);
  EXPECT_FALSE(called);
  // The wait is honoured in full and then stops; the one-second bound allows for scheduling
  // delays.
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 1s);
  EXPECT_EQ(testsupport::readFile(target), "kept");

  ::close(holder);
  // Closing the holder's descriptor drops its flock, so the same 150ms wait now succeeds.
  EXPECT_TRUE(files::updateLocked(target, 0644, 150ms, [](const auto&) { return std::optional<std::string>("next"); }));
}

// Each failure is reported with its own kind and leaves no file behind.
TEST(LockedUpdate, FailuresAreReportedAndNothingIsWritten) {
  testsupport::TempDir dir;

  // A folder where the file should be: it exists but cannot be read as a file.
  const fs::path folder = dir / "folder.json";
  fs::create_directory(folder);
  // The lock can be taken beside the directory, but reading the directory as a file fails, so the
  // kind is readFailed.
  auto unreadable = files::updateLocked(folder, 0644, 1s, [](const auto&) { return std::optional<std::string>("x"); });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, files::LockedUpdateFailure::readFailed);
  EXPECT_TRUE(fs::is_directory(folder));

  // A planted link in the lock's place is not followed.
  const fs::path target = dir / "linked.json";
  // The link dangles; if the lock were opened through it, "elsewhere" would come into existence.
  fs::create_symlink(dir / "elsewhere", files::lockPathFor(target));
  auto linked = files::updateLocked(target, 0644, 1s, [](const auto&) { return std::optional<std::string>("x"); });
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, files::LockedUpdateFailure::lockFailed);
  EXPECT_FALSE(files::exists(dir / "elsewhere"));
  EXPECT_FALSE(files::exists(target));

  // A missing folder: no lock can be made.
  auto missing = files::updateLocked(dir / "no" / "such.json", 0644, 1s,
                                     [](const auto&) { return std::optional<std::string>("x"); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, files::LockedUpdateFailure::lockFailed);
}

// The exception passes out of updateLocked; the second call, with only 50ms to wait, succeeds only
// if unwinding released the lock.
TEST(LockedUpdate, ThrowingChangeReleasesTheLock) {
  testsupport::TempDir dir;
  const fs::path target = dir / "store.json";
  EXPECT_THROW(files::updateLocked(target, 0644, 1s,
                                   [](const auto&) -> std::optional<std::string> { throw std::runtime_error("bad"); }),
               std::runtime_error);
  auto r = files::updateLocked(target, 0644, 50ms, [](const auto&) { return std::optional<std::string>("ok"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(testsupport::readFile(target), "ok");
}

// What a log holds after an append: its newest non-empty lines and the new one.
std::string newestLines(const std::optional<std::string>& before, const std::string& line, std::size_t keep) {
  // Blank lines are dropped before counting, and keep includes the new line.
  std::vector<std::string> lines;
  std::istringstream in(before.value_or(""));
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  lines.push_back(line);
  std::string out;
  // Starts at size minus keep when there are more lines than keep; for "a\nb\nc\n" with keep 3 the
  // lines are a, b, c, new, so output starts at index 1: "b\nc\nnew\n".
  for (std::size_t i = lines.size() > keep ? lines.size() - keep : 0; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

// Uses lstat so a link reports its own inode; an absent path gives 0.
ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LockedUpdate, AppendedLineKeepsTheNewestLinesWhateverTheLogHeld) {
  const std::string big(70000, 'b');        // longer than one read
  const std::string edge(64 * 1024 - 1, 'e');  // its line feed ends the first read exactly
  // One log state before the append, with the expected shape of the result.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::size_t keep;
    mode_t mode = 0600;
    bool grows = false;  // the same file simply gets the line
  };
  const Case cases[] = {
      {"no file", std::nullopt, 3},
      {"empty", "", 3, 0600, true},
      {"room", "a\nb\n", 3, 0600, true},
      {"full", "a\nb\nc\n", 3},
      {"over full", "a\nb\nc\nd\ne\n", 3},
      {"long lines", big + "\n" + big + "\nc\n", 3},
      {"long lines with room", big + "\n" + big + "\n", 3, 0600, true},
      {"empty line after a full read", edge + "\n\nb\n", 3},
      {"empty lines", "\na\n\n\nb\n", 3},
      {"no last line feed", "a\nb", 3},
      {"other mode", "a\n", 3, 0644},
  };
  // Each case gets a fresh folder so leftovers from one cannot affect the next.
  for (const Case& c : cases) {
    testsupport::TempDir dir;
    const fs::path log = dir / "ring.ndjson";
    if (c.before) {
      ASSERT_TRUE(files::writeAtomic(log, *c.before, c.mode)) << c.name;
    }
    // Recorded before the append so the growing cases can show the same file was extended in
    // place.
    const ino_t inode = inodeOf(log);
    ASSERT_TRUE(files::appendLineLocked(log, 0600, 1s, "new", c.keep)) << c.name;
    EXPECT_EQ(testsupport::readFile(log), newestLines(c.before, "new", c.keep)) << c.name;
    // The result is always 0600, including the case whose file started at 0644.
    EXPECT_EQ(modeOf(log), 0600u) << c.name;
    // Only cases that still have room are checked for the same inode; cases that trim are not
    // checked, since the file may be rewritten.
    if (c.grows) {
      EXPECT_EQ(inodeOf(log), inode) << c.name;
    }
    // Only the log and its lock may remain, so no temporary file survives the rewrite.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"ring.ndjson", "ring.ndjson.lock"})) << c.name;
  }
}

// Appending through a symbolic link or a second hard link must replace the named path, leaving the
// other file's bytes unchanged.
TEST(LockedUpdate, AppendedLineReplacesLinksInsteadOfWritingThroughThem) {
  testsupport::TempDir dir;
  const fs::path elsewhere = dir.write("elsewhere", "a\n");
  const fs::path linked = dir / "linked.ndjson";
  fs::create_symlink(elsewhere, linked);
  const fs::path twin = dir / "twin.ndjson";
  const fs::path named = dir.write("named.ndjson", "a\n");
  // Gives the file the same mode the append requests, so the extra hard link is the only thing
  // that sets it apart.
  ASSERT_EQ(::chmod(named.c_str(), 0600), 0);
  fs::create_hard_link(named, twin);

  // Each path ends as a regular file holding the old line plus the new one.
  for (const fs::path& log : {linked, named}) {
    ASSERT_TRUE(files::appendLineLocked(log, 0600, 1s, "new", 3)) << log;
    EXPECT_FALSE(fs::is_symlink(log)) << log;
    EXPECT_EQ(testsupport::readFile(log), "a\nnew\n") << log;
  }
  EXPECT_EQ(testsupport::readFile(elsewhere), "a\n");
  EXPECT_EQ(testsupport::readFile(twin), "a\n");
}

// appendLineLocked waits for the same lock as updateLocked and times out without changing the log.
TEST(LockedUpdate, AppendedLineWaitsForTheLock) {
  testsupport::TempDir dir;
  const fs::path log = dir.write("ring.ndjson", "a\n");
  const int held = ::open(files::lockPathFor(log).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto r = files::appendLineLocked(log, 0600, 50ms, "new", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, files::LockedUpdateFailure::timedOut);
  EXPECT_EQ(testsupport::readFile(log), "a\n");
  ::close(held);
}

}  // namespace locked_update_test
