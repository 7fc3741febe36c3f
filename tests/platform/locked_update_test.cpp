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

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace locked_update_test {

namespace files = platform::files;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::optional<std::string> appendLine(const std::optional<std::string>& current, const std::string& line) {
  return current.value_or("") + line + "\n";
}

TEST(LockedUpdate, ConcurrentProcessesLoseNoUpdate) {
  testsupport::TempDir dir;
  const fs::path target = dir / "store.txt";
  constexpr int kWriters = 8;
  constexpr int kRounds = 10;

  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int r = 0; r < kRounds; ++r) {
        std::string line = std::to_string(w) + ":" + std::to_string(r);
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
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kRounds));
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(files::lockPathFor(target)), 0600u);
}

TEST(LockedUpdate, ChangeSeesAbsentOrCurrentBytesAndMayDecline) {
  testsupport::TempDir dir;
  const fs::path target = dir / "store.json";

  std::optional<std::string> seen = "unset";
  auto declined = files::updateLocked(target, 0644, 1s, [&](const auto& cur) {
    seen = cur;
    return std::optional<std::string>();
  });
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
  EXPECT_EQ(modeOf(target), 0640u);
}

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
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LT(elapsed, 1s);
  EXPECT_EQ(testsupport::readFile(target), "kept");

  ::close(holder);
  EXPECT_TRUE(files::updateLocked(target, 0644, 150ms, [](const auto&) { return std::optional<std::string>("next"); }));
}

TEST(LockedUpdate, FailuresAreReportedAndNothingIsWritten) {
  testsupport::TempDir dir;

  // A folder where the file should be: it exists but cannot be read as a file.
  const fs::path folder = dir / "folder.json";
  fs::create_directory(folder);
  auto unreadable = files::updateLocked(folder, 0644, 1s, [](const auto&) { return std::optional<std::string>("x"); });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, files::LockedUpdateFailure::readFailed);
  EXPECT_TRUE(fs::is_directory(folder));

  // A planted link in the lock's place is not followed.
  const fs::path target = dir / "linked.json";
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

}  // namespace locked_update_test
