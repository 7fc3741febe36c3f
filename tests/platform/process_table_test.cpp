#include "platform/process_table.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace platform {
namespace process_table_test {

namespace fs = std::filesystem;

// A child that runs `exe` (a copy of sleep) in a session of its own, optionally
// with the given terminal as its controlling terminal.
class Child {
 public:
  explicit Child(const fs::path& exe, const char* terminal = nullptr) {
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    fcntl(ready[1], F_SETFD, FD_CLOEXEC);
    const std::string path = exe.string();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      // The first terminal a session leader opens becomes its controlling terminal.
      if (terminal && open(terminal, O_RDWR) < 0) _exit(126);
      execl(path.c_str(), "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) > 0) {
    }
    close(ready[0]);
  }
  ~Child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(ProcessTable, LiveTableDescribesAChild) {
  testsupport::TempDir dir;
  // Blanks and parentheses in the command name must not confuse the reading of its fields.
  const fs::path exe = dir / "odd (name) x";
  Child child(exe);
  const auto& table = ProcessTable::system();
  const auto pids = table.allPids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
  EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
  EXPECT_EQ(table.executablePath(child.pid()), exe.string());
  EXPECT_EQ(table.parentPid(child.pid()), getpid());
  EXPECT_EQ(table.realUid(child.pid()), getuid());
  EXPECT_EQ(table.terminal(child.pid()), std::nullopt);
  EXPECT_EQ(table.commandLine(child.pid()), "sleep 30");
  EXPECT_EQ(table.parentPid(getpid()), getppid());
}

// The start time stays with the process for its life, differs for a later one, and
// ends with it: a zombie or a reaped process has none.
TEST(ProcessTable, StartTimeIsThePlatformsAndEndsWithTheProcess) {
  testsupport::TempDir dir;
  const auto& table = ProcessTable::system();
  // Field 22 of /proc/PID/stat, as other programs (Claude Code) record it.
  auto field22 = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return field;
  };
  std::optional<std::string> first;
  {
    Child child(dir / "odd (name) x");
    first = table.startTime(child.pid());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, field22(child.pid()));
    EXPECT_EQ(table.startTime(child.pid()), first);
    // A later process starts later (clock ticks are 10 ms).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Child later(dir / "later");
    ASSERT_TRUE(table.startTime(later.pid()).has_value());
    EXPECT_NE(table.startTime(later.pid()), first);
    kill(later.pid(), SIGKILL);
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(later.pid()), &info, WEXITED | WNOWAIT);  // a zombie until reaped
    EXPECT_EQ(table.startTime(later.pid()), std::nullopt);
  }
  EXPECT_EQ(table.startTime(0), std::nullopt);
  EXPECT_EQ(table.startTime(2'147'000'000), std::nullopt);
}

TEST(ProcessTable, LiveTableReportsTheControllingTerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  char name[256];
  ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);
  testsupport::TempDir dir;
  {
    Child child(dir / "sleeper", name);
    EXPECT_EQ(ProcessTable::system().terminal(child.pid()), std::string(name).substr(std::string_view("/dev/").size()));
  }
  close(master);
}

TEST(ProcessTable, UnknownIdsReportNothing) {
  const auto& table = ProcessTable::system();
  for (pid_t pid : {0, -1, 2'147'000'000}) {
    EXPECT_EQ(table.executablePath(pid), std::nullopt) << pid;
    EXPECT_EQ(table.parentPid(pid), std::nullopt) << pid;
    EXPECT_EQ(table.realUid(pid), std::nullopt) << pid;
    EXPECT_EQ(table.terminal(pid), std::nullopt) << pid;
    EXPECT_EQ(table.commandLine(pid), std::nullopt) << pid;
  }
}

TEST(ProcessTable, FixedTable) {
  FixedProcessTable table;
  FixedProcessTable::Entry a;
  a.pid = 10;
  a.executablePath = "/bin/a";
  a.parentPid = 1;
  a.realUid = 501;
  a.terminal = "ttys001";
  a.commandLine = "/bin/a --type=extension-host";
  table.add(a);
  FixedProcessTable::Entry b;
  b.pid = 7;
  table.add(b);
  EXPECT_EQ(table.allPids(), (std::vector<pid_t>{7, 10}));
  EXPECT_EQ(table.executablePath(10), "/bin/a");
  EXPECT_EQ(table.parentPid(10), 1);
  EXPECT_EQ(table.realUid(10), 501u);
  EXPECT_EQ(table.terminal(10), "ttys001");
  EXPECT_EQ(table.commandLine(10), "/bin/a --type=extension-host");
  EXPECT_EQ(table.commandLine(7), std::nullopt);
  EXPECT_EQ(table.executablePath(7), std::nullopt);
  EXPECT_EQ(table.executablePath(99), std::nullopt);
}

}  // namespace process_table_test
}  // namespace platform
