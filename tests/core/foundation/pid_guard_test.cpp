/*
 * Tests how PidGuard::claim makes the current process the only running instance: it reads the pid
 * file, asks the daemon socket, signals matching processes and writes its own pid. Real child
 * processes run copies of /bin/sleep placed under chosen paths. A thread on a Unix socket answers
 * ping and status requests. ProcessTable subclasses limit or alter what claim sees of the system.
 * The helpers that parse pids, read the pid file and match executable paths are checked on their
 * own at the end.
 */
#include "core/foundation/pid_guard.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/foundation/paths.h"
#include "tests/support/test_support.h"
#include "platform/json_full.h"

namespace flarepost {
namespace pid_guard_test {

namespace fs = std::filesystem;

// The live process table narrowed to the processes a test started, so that a claim
// never touches processes of other tests running at the same time.
class OnlyThese : public platform::ProcessTable {
 public:
  explicit OnlyThese(std::set<pid_t> pids) : pids_(std::move(pids)) {}
  // Filtering the live list, rather than returning pids_ directly, keeps processes that have
  // already exited out of the result.
  std::vector<pid_t> allPids() const override {
    std::vector<pid_t> out;
    for (pid_t pid : live().allPids())
      if (pids_.contains(pid)) out.push_back(pid);
    return out;
  }
  // Each per-process question still goes to the system table, so the real executable path, parent,
  // user and terminal are reported.
  std::optional<std::string> executablePath(pid_t pid) const override { return live().executablePath(pid); }
  std::optional<pid_t> parentPid(pid_t pid) const override { return live().parentPid(pid); }
  std::optional<uid_t> realUid(pid_t pid) const override { return live().realUid(pid); }
  std::optional<std::string> terminal(pid_t pid) const override { return live().terminal(pid); }

 private:
  static const platform::ProcessTable& live() { return platform::ProcessTable::system(); }
  std::set<pid_t> pids_;
};

// A copy of sleep(1) under the given path, run as a stand-in for another instance.
class FakeInstance {
 public:
  enum class Term { dies, ignored };

  // The child gets argv[0] "Flarepost" and the argument 30 for sleep. The constructor returns only
  // after the exec, so by then the process's executable is already the copy.
  FakeInstance(const fs::path& exe, Term term = Term::dies, std::optional<uid_t> runAs = std::nullopt) {
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    // The copy gets mode 0755, so it can be run by another user too, which the root-only test
    // needs.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    // Only the write end is close-on-exec. The child's copy of that end is what keeps the pipe
    // open until exec.
    fcntl(ready[1], F_SETFD, FD_CLOEXEC);
    const std::string path = exe.string();
    pid_ = fork();
    if (pid_ == 0) {
      // Ignored signals stay ignored across exec.
      if (term == Term::ignored) signal(SIGTERM, SIG_IGN);
      // The signal setup comes before setuid. Exit codes 126 and 127 mark a failed setuid and a
      // failed exec; both exits also close the pipe and release the parent.
      if (runAs && setuid(*runAs) != 0) _exit(126);
      execl(path.c_str(), "Flarepost", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent's write end must be closed first, or read would never see end of file.
    close(ready[1]);
    // The pipe closes at exec, so the child runs the copy once this read returns.
    char c;
    while (read(ready[0], &c, 1) > 0) {
    }
    close(ready[0]);
  }
  // A child that endSignal has not reaped is killed and waited for, so no process outlives the
  // test.
  ~FakeInstance() {
    if (!reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // With WNOHANG, waitpid returns 0 only while the child still runs; an exited child, or an error,
  // counts as not alive.
  bool alive() const { return !reaped_ && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Waits for the end and returns the signal that ended it (0 for a normal exit).
  int endSignal() {
    int status = 0;
    // Blocks until the child ends. Setting reaped_ stops the destructor from signalling it again.
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

using Replies = std::map<std::string, std::string>;

// The answering side of "daemon.sock": one reply line per operation, or silence.
class FakeDaemon {
 public:
  explicit FakeDaemon(Replies replies) : replies_(std::move(replies)) {
    // Creates the run folder so the socket can be bound at the path claim will connect to.
    Paths::ensureDirs();
    const std::string path = Paths::socketFile().string();
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // A backlog of 8 lets connections queue while serve handles them one at a time.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0)
      throw std::runtime_error("bind " + path);
    // serve runs on its own thread, so claim can connect from the test thread and block waiting
    // for a reply.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    // serve sees stop_ within one 20 ms poll timeout, so join returns soon after.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::vector<std::string> ops() const {
    std::lock_guard lock(mu_);
    return ops_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout keeps the loop checking stop_ even when no client ever connects.
      if (poll(&p, 1, 20) <= 0) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string line;
      char c;
      while (read(conn, &c, 1) == 1 && c != '\n') line += c;
      // Parsing without exceptions turns malformed text into a discarded value. op then becomes
      // empty, and no reply entry matches.
      const auto request = nlohmann::json::parse(line, nullptr, false);
      const std::string op = request.is_object() ? request.value("op", "") : "";
      {
        std::lock_guard lock(mu_);
        // Every request is recorded, answered or not, so tests can assert the exact sequence of
        // operations.
        ops_.push_back(op);
      }
      // An op missing from replies gets no answer; the connection just closes, as a silent daemon
      // would.
      if (auto it = replies_.find(op); it != replies_.end()) {
        const std::string reply = it->second + "\n";
        (void)!write(conn, reply.data(), reply.size());
      }
      close(conn);
    }
  }

  std::map<std::string, std::string> replies_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards ops_ between the serve thread and ops().
  mutable std::mutex mu_;
  std::vector<std::string> ops_;
};

// This is the pid file text claim writes for this process: the decimal pid and one line feed.
std::string selfPidLine() { return std::to_string(getpid()) + "\n"; }

void writePidFile(const std::string& text) {
  // The run folder is created first, since the stream does not create folders.
  Paths::ensureDirs();
  std::ofstream(Paths::pidFile()) << text;
}

// A process id that names no process: above any pid_max the kernel allows.
constexpr pid_t kDeadPid = 2'147'000'000;

// home_ gives each test its own empty data root, so pid files and sockets never meet across tests;
// bin_ holds the executable copies.
class PidGuardClaim : public ::testing::Test {
 protected:
  testsupport::TempHome home_;
  testsupport::TempDir bin_;
};

TEST_F(PidGuardClaim, NothingRunningWritesThePidFile) {
  // With an empty table and no socket there is nothing to ask or signal, so claim only writes the
  // pid file, creating run on the way.
  const auto claimed = PidGuard::claim(OnlyThese({}));
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message;
  EXPECT_EQ(testsupport::readFile(Paths::pidFile()), selfPidLine());
  EXPECT_TRUE(fs::is_directory(Paths::runDir()));
}

TEST_F(PidGuardClaim, SilentInstanceEndsWithSigterm) {
  // The pid file names a pid outside the table and no daemon listens. The instance found by
  // scanning is ended with SIGTERM anyway.
  writePidFile("99\n");
  FakeInstance old(bin_ / "Flarepost");
  ASSERT_TRUE(PidGuard::claim(OnlyThese({old.pid()})).has_value());
  EXPECT_EQ(old.endSignal(), SIGTERM);
  EXPECT_EQ(testsupport::readFile(Paths::pidFile()), selfPidLine());
}

TEST_F(PidGuardClaim, InstanceIgnoringSigtermEndsWithSigkill) {
  // SIGTERM is ignored, so claim has to escalate to SIGKILL. A path inside an app bundle still
  // counts as an instance.
  FakeInstance old(bin_ / "Vireo Link.app/Contents/MacOS/Flarepost", FakeInstance::Term::ignored);
  ASSERT_TRUE(PidGuard::claim(OnlyThese({old.pid()})).has_value());
  EXPECT_EQ(old.endSignal(), SIGKILL);
}

TEST_F(PidGuardClaim, ProcessesThatAreNoInstanceAreLeftAlone) {
  // Neither path passes isVireoPath: one adds a suffix to the file name, the other has a different
  // file name inside a matching bundle.
  FakeInstance helper(bin_ / "FlarepostHelper");
  FakeInstance other(bin_ / "Flarepost.app/Contents/MacOS/Other");
  ASSERT_TRUE(PidGuard::claim(OnlyThese({helper.pid(), other.pid()})).has_value());
  EXPECT_TRUE(helper.alive());
  EXPECT_TRUE(other.alive());
}

// Reports another user for one process, as the system would for a foreign instance.
class ForeignUser : public OnlyThese {
 public:
  // Only for the given pid, the real uid is reported one above ours, so that instance looks as if
  // another user ran it.
  ForeignUser(pid_t pid) : OnlyThese({pid}), pid_(pid) {}
  std::optional<uid_t> realUid(pid_t pid) const override {
    if (pid == pid_) return getuid() + 1;
    return OnlyThese::realUid(pid);
  }

 private:
  pid_t pid_;
};

TEST_F(PidGuardClaim, InstancesOfOtherUsersAreNeverSignalled) {
  FakeInstance foreign(bin_ / "Flarepost");
  ASSERT_TRUE(PidGuard::claim(ForeignUser(foreign.pid())).has_value());
  EXPECT_TRUE(foreign.alive());
}

TEST_F(PidGuardClaim, RealInstanceOfAnotherUserSurvives) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  // User 65534 must be able to reach the copy, so group and others get search permission on bin_.
  fs::permissions(bin_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  FakeInstance foreign(bin_ / "Flarepost", FakeInstance::Term::dies, /*runAs=*/65534);
  // Confirms setuid worked before the test relies on the uid.
  ASSERT_EQ(platform::ProcessTable::system().realUid(foreign.pid()), 65534u);
  // Reading another user's executable path needs the ptrace capability, which containers often drop.
  if (!PidGuard::isVireoProcess(foreign.pid())) GTEST_SKIP() << "cannot read another user's executable path";
  // The path matches, but the real uid differs, so the instance must survive.
  ASSERT_TRUE(PidGuard::claim(OnlyThese({foreign.pid()})).has_value());
  EXPECT_TRUE(foreign.alive());
}

// The process behind the id changes between the second scan and the hard kill
// (an id reused by an unrelated program): its executable is no instance any more.
class ReusedAfterScan : public OnlyThese {
 public:
  ReusedAfterScan(pid_t pid) : OnlyThese({pid}), pid_(pid) {}
  std::optional<std::string> executablePath(pid_t pid) const override {
    // Asked once per scan; the third question is the check right before SIGKILL.
    if (pid == pid_ && ++asked_ >= 3) return "/usr/bin/unrelated";
    return OnlyThese::executablePath(pid);
  }

 private:
  pid_t pid_;
  // Counts calls across all scans; it is mutable because the override is const.
  mutable int asked_ = 0;
};

TEST_F(PidGuardClaim, ExecutableIsCheckedAgainBeforeSigkill) {
  // SIGTERM is ignored, so the only thing that could end this process is the SIGKILL that the
  // third check must prevent.
  FakeInstance old(bin_ / "Flarepost", FakeInstance::Term::ignored);
  ASSERT_TRUE(PidGuard::claim(ReusedAfterScan(old.pid())).has_value());
  // claim still succeeds, and the process keeps running.
  EXPECT_TRUE(old.alive());
}

TEST_F(PidGuardClaim, AnsweringInstanceNamedInThePidFileRefuses) {
  // The pid file names a live instance and ping gets ok. So claim refuses with that pid, signals
  // nothing, leaves the file unchanged and never asks for status.
  FakeInstance running(bin_ / "Harrow.app/Contents/MacOS/Flarepost");
  writePidFile(std::to_string(running.pid()) + "\n");
  FakeDaemon daemon(Replies{{"ping", R"({"ok":true})"}});
  const auto claimed = PidGuard::claim(OnlyThese({running.pid()}));
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error(), PidGuard::ClaimError::alreadyRunning(running.pid()));
  EXPECT_TRUE(running.alive());
  EXPECT_EQ(testsupport::readFile(Paths::pidFile()), std::to_string(running.pid()) + "\n");
  EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"ping"}));
}

TEST_F(PidGuardClaim, StalePidFileFallsBackToTheStatusPid) {
  FakeInstance running(bin_ / "not-an-instance");  // the status step does not test the executable
  // The pid file names a pid that cannot exist. After a good ping, claim asks for status and
  // refuses with the pid it reports.
  writePidFile(std::to_string(kDeadPid) + "\n");
  FakeDaemon daemon(Replies{{"ping", R"({"ok":true})"}, {"status", R"({"ok":true,"pid":)" + std::to_string(running.pid()) + "}"}});
  const auto claimed = PidGuard::claim(OnlyThese({running.pid()}));
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error(), PidGuard::ClaimError::alreadyRunning(running.pid()));
  EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"ping", "status"}));
}

TEST_F(PidGuardClaim, PidFileNamingALiveNonInstanceIsNotARefusal) {
  // The pid file names a live process whose path is not an instance, and status carries no pid.
  // Nothing blocks the claim, and the sleeper is not signalled.
  FakeInstance unrelated(bin_ / "sleeper");
  writePidFile(std::to_string(unrelated.pid()) + "\n");
  FakeDaemon daemon(Replies{{"ping", R"({"ok":true})"}, {"status", R"({"ok":true})"}});
  ASSERT_TRUE(PidGuard::claim(OnlyThese({unrelated.pid()})).has_value());
  EXPECT_TRUE(unrelated.alive());
}

TEST_F(PidGuardClaim, UsableStatusPidsOnlyRefuse) {
  // Ids that name no other process: none, ours, dead, process groups, beyond 32 bits.
  const std::string cases[] = {R"({"ok":true})",
                               R"({"ok":true,"pid":)" + std::to_string(getpid()) + "}",
                               R"({"ok":true,"pid":)" + std::to_string(kDeadPid) + "}",
                               R"({"ok":true,"pid":0})",
                               R"({"ok":true,"pid":-1})",
                               R"({"ok":true,"pid":4294967297})",
                               R"({"ok":false,"error":"busy"})",
                               "not json"};
  int round = 0;
  for (const auto& status : cases) {
    SCOPED_TRACE(status);
    // A new TempHome per round gives each round an empty root, so no socket or pid file from an
    // earlier round is seen.
    testsupport::TempHome home;
    // Each round gets its own folder for the copy.
    FakeInstance old(bin_ / std::to_string(++round) / "Flarepost");
    // The pid file names this very process, which claim must not treat as another instance.
    writePidFile(selfPidLine());
    FakeDaemon daemon(Replies{{"ping", R"({"ok":true})"}, {"status", status}});
    ASSERT_TRUE(PidGuard::claim(OnlyThese({old.pid()})).has_value());
    // A refusal would have left the instance running, so its ending by SIGTERM shows the claim
    // went ahead.
    EXPECT_EQ(old.endSignal(), SIGTERM);
    EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"ping", "status"}));
  }
}

TEST_F(PidGuardClaim, PingWithoutOkCountsAsNoAnswer) {
  int round = 0;
  // A ping answered with ok false, with an object lacking ok, or not answered at all must each
  // count as no daemon.
  for (const char* ping : {R"({"ok":false})", "{}", ""}) {
    SCOPED_TRACE(ping);
    testsupport::TempHome home;
    FakeInstance running(bin_ / std::to_string(++round) / "Flarepost");
    writePidFile(std::to_string(running.pid()) + "\n");
    // status would name pid 1. Because the expected ops list only ping, a failed ping must stop
    // claim before status is asked.
    Replies replies{{"status", R"({"ok":true,"pid":1})"}};
    // The empty string means no ping entry, so the daemon stays silent for ping.
    if (*ping) replies["ping"] = ping;
    FakeDaemon daemon(replies);
    ASSERT_TRUE(PidGuard::claim(OnlyThese({running.pid()})).has_value());
    EXPECT_EQ(running.endSignal(), SIGTERM);
    EXPECT_EQ(daemon.ops(), (std::vector<std::string>{"ping"}));
  }
}

TEST_F(PidGuardClaim, UnwritablePidFileFailsAfterReaping) {
  FakeInstance old(bin_ / "Flarepost");
  // A non-empty folder in place of the pid file can be neither deleted nor replaced.
  fs::create_directories(Paths::pidFile() / "blocker");
  // claim ends the old instance before it fails on the pid file, as the SIGTERM below shows.
  const auto claimed = PidGuard::claim(OnlyThese({old.pid()}));
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().kind, PidGuard::ClaimError::Kind::fileError);
  EXPECT_FALSE(claimed.error().message.empty());
  EXPECT_EQ(old.endSignal(), SIGTERM);
}

TEST(PidGuardRules, ParsePid) {
  // Surrounding whitespace is trimmed and one leading sign is allowed. The rest must be decimal
  // digits within the 32-bit signed range, so 2147483648 and longer numbers fail, as do hex, inner
  // spaces, a bare sign and blank text. The minimum is written as -2147483647 - 1 because
  // 2147483648 alone is not an int literal.
  const std::pair<const char*, std::optional<std::int32_t>> rows[] = {
      {" \t1234\n", 1234},
      {"1234", 1234},
      {"+42", 42},
      {"-7", -7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"1234abc", std::nullopt},
      {"12 34", std::nullopt},
      {"0x10", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
  };
  for (const auto& [text, pid] : rows) EXPECT_EQ(PidGuard::parsePid(text), pid) << '"' << text << '"';
}

TEST(PidGuardRules, ReadPidFile) {
  testsupport::TempHome home;
  // A missing pid file gives nullopt, the same as text that does not parse.
  EXPECT_EQ(PidGuard::readPidFile(), std::nullopt);
  writePidFile("  1234\n");
  EXPECT_EQ(PidGuard::readPidFile(), 1234);
  writePidFile("1234abc\n");
  EXPECT_EQ(PidGuard::readPidFile(), std::nullopt);
}

TEST(PidGuardRules, InstancePaths) {
  // Only a file named exactly Flarepost, letter case included, inside some directory counts. The "
  // (deleted)" suffix that Linux shows for a deleted executable is accepted; a bare name without a
  // directory is not.
  const std::pair<const char*, bool> rows[] = {
      {"/Applications/Harrow.app/Contents/MacOS/Flarepost", true},
      {"/Applications/Vireo Link.app/Contents/MacOS/Flarepost", true},
      {"/Applications/Vireo.app/Contents/MacOS/Flarepost", true},
      {"/Users/me/Flarepost.app/Contents/MacOS/Flarepost", true},
      {"/opt/build/Flarepost", true},
      {"/Applications/Harrow.app/Contents/MacOS/Flarepost (deleted)", true},
      {"/opt/build/FlarepostHelper", false},
      {"/opt/build/Flarepost-old", false},
      {"/opt/build/flarepost", false},
      {"Flarepost", false},
      {"/Applications/Other.app/Contents/MacOS/Other", false},
  };
  for (const auto& [path, instance] : rows) EXPECT_EQ(PidGuard::isVireoPath(path), instance) << path;
}

TEST(PidGuardRules, LiveTableFindsARealInstance) {
  testsupport::TempDir bin;
  FakeInstance instance(bin / "Flarepost");
  // This uses the unfiltered system table, so the list may also hold instances from other tests;
  // only membership is checked.
  const auto all = PidGuard::allVireoPids();
  EXPECT_NE(std::find(all.begin(), all.end(), instance.pid()), all.end());
  EXPECT_TRUE(PidGuard::isVireoProcess(instance.pid()));
  // The test binary itself has a different file name, so it is not an instance.
  EXPECT_FALSE(PidGuard::isVireoProcess(getpid()));
  EXPECT_EQ(PidGuard::processExecutablePath(instance.pid()), (bin / "Flarepost").string());
}

}  // namespace pid_guard_test
}  // namespace flarepost
