/*
 * Tests platform::procArgs2Environment, which reads a buffer that starts with a 4-byte argument
 * count, followed by the executable path, zero padding and that many arguments. Whatever entries
 * follow are returned as environment lines joined with line feeds. It also tests environmentLines
 * and ProcessTable::system()'s command, environment and executablePath for spawned children.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/process_table.h"
#include "tests/support/test_support.h"

namespace process_environment_test {

namespace fs = std::filesystem;

// Copies the count in native byte order as the first four bytes.
std::string args2(std::int32_t argc, std::string_view rest) {
  std::string buf(4, '\0');
  std::memcpy(buf.data(), &argc, 4);
  buf.append(rest);
  return buf;
}

TEST(ProcArgs2, EnvironmentAfterTheCountedArguments) {
  using namespace std::string_literals;
  // The first case skips the path, the padding and the two arguments, then keeps every entry
  // containing "=", including "B=" and "C=x=y".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {args2(2, "/bin/zsh\0\0\0\0-zsh\0-l\0\0A=1\0B=\0\0\0C=x=y\0"s), "A=1\nB=\nC=x=y\n"},
      // Entries without "=" and invalid UTF-8 are dropped.
      {args2(0, "/bin/x\0PLAIN\0BAD=\xff\0OK=\xc3\xa9\0"s), "OK=\xc3\xa9\n"},
      // The arguments run to the end: nothing is left.
      {args2(3, "/bin/x\0a\0b\0"s), std::nullopt},
      {args2(1, "/bin/x"s), std::nullopt},
      {args2(0, "/bin/x\0\0\0"s), std::nullopt},
      {"\x01\0\0"s, std::nullopt},
      {""s, std::nullopt},
      // A negative count skips no argument.
      {args2(-5, "/bin/x\0A=1\0"s), "A=1\n"},
  };
  for (const auto& [buf, want] : cases) EXPECT_EQ(platform::procArgs2Environment(buf), want);
  // Empty entries and entries without "=" are skipped; an empty input gives nothing.
  EXPECT_EQ(platform::environmentLines(std::string_view("A=1\0\0B\0C=\0", 11)), "A=1\nC=\n");
  EXPECT_EQ(platform::environmentLines(""), std::nullopt);
}

TEST(ProcessTable, CommandAndEnvironmentOfAChild) {
  testsupport::TempDir dir;
  const fs::path exe = dir / "my agent";
  // The space in the copy's name checks that the command is read whole.
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms::owner_all);
  // JUNK has no "=", so it must not appear in the environment.
  std::string e1 = "TERM_PROGRAM=ghostty", e2 = "EMPTY=", e3 = "JUNK";
  char* envp[] = {e1.data(), e2.data(), e3.data(), nullptr};
  std::string a0 = exe.string(), a1 = "30";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, a0.c_str(), nullptr, nullptr, argv, envp), 0);
  const auto& table = platform::ProcessTable::system();
  // For a live process, command is the full executable path.
  EXPECT_EQ(table.command(pid), exe.string());
  EXPECT_EQ(table.environment(pid), "TERM_PROGRAM=ghostty\nEMPTY=\n");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Pid 0 and negative pids report nothing.
  EXPECT_EQ(table.environment(0), std::nullopt);
  EXPECT_EQ(table.command(-3), std::nullopt);
}

TEST(ProcessTable, CommandFallsBackToTheShortName) {
  // An ended child that is not yet waited for has no executable left, only its short name.
  testsupport::TempDir dir;
  const fs::path exe = dir / "short name";
  fs::copy_file("/bin/true", exe);
  fs::permissions(exe, fs::perms::owner_all);
  std::string a0 = exe.string();
  char* argv[] = {a0.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, a0.c_str(), nullptr, nullptr, argv, nullptr), 0);
  siginfo_t info{};
  // WNOWAIT leaves the exited child unreaped, so its table entry still exists.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  const auto& table = platform::ProcessTable::system();
  EXPECT_EQ(table.executablePath(pid), std::nullopt);
  EXPECT_EQ(table.command(pid), "short name");
  ::waitpid(pid, nullptr, 0);
}

}  // namespace process_environment_test
