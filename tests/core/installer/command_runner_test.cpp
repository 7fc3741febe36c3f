/*
 * Tests runCommand, which starts an executable directly with an argument list and returns a
 * CommandResult of exit status and the combined output and error text. Each test writes small
 * shell scripts into its own temporary folder through RunnerTest::script, then checks the exact
 * result for a failure to start, mixed output, bytes that are not UTF-8 and a timeout.
 */
#include "core/installer/command_runner.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace flarepost::Installer {
namespace command_runner_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunnerTest : public ::testing::Test {
 protected:
  // Adds the shebang and sets the mode after writing, so a test can make a file that exists but is
  // not executable (0644).
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    fs::path p = dir_.write(name, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  testsupport::TempDir dir_;
};

TEST_F(RunnerTest, NothingStartsWithoutAnExecutableFile) {
  std::string plain = script("plain", "exit 0\n", 0644);
  // A missing file, a file without execute bits, a folder and an empty path each give status -1,
  // with the path in the message.
  const std::string paths[] = {(dir_.path() / "missing").string(), plain, dir_.path().string(), ""};
  for (const auto& p : paths) EXPECT_EQ(runCommand({p}), (CommandResult{-1, "executable not found: " + p})) << p;
  EXPECT_EQ(runCommand({}), (CommandResult{-1, "executable not found: "}));
}

TEST_F(RunnerTest, OutputAndErrorsTogetherWithTheStatus) {
  EXPECT_EQ(runCommand({script("err", "echo only-errors >&2\nexit 3\n")}), (CommandResult{3, "only-errors\n"}));
  EXPECT_EQ(runCommand({script("mixed", "echo one\necho two >&2\necho three\n")}),
            (CommandResult{0, "one\ntwo\nthree\n"}));
  // Arguments reach the child unchanged: no shell in between.
  EXPECT_EQ(runCommand({script("args", "for a in \"$@\"; do echo \"[$a]\"; done\n"), "a b", "$HOME", "", "'q'"}),
            (CommandResult{0, "[a b]\n[$HOME]\n[]\n['q']\n"}));
}

TEST_F(RunnerTest, OutputThatIsNotUtf8ReadsAsEmpty) {
  // The exit status 2 is kept even though the output is dropped.
  EXPECT_EQ(runCommand({script("bytes", "printf 'ok\\377\\n'\nexit 2\n")}), (CommandResult{2, ""}));
}

TEST_F(RunnerTest, ChildOverTheLimitIsKilled) {
  auto start = std::chrono::steady_clock::now();
  // exec makes sleep replace the shell, so killing the child stops the sleep itself; the output
  // printed before the kill is dropped from the timeout result.
  auto result = runCommand({script("slow", "echo partial\nexec sleep 30\n")}, 300ms);
  EXPECT_EQ(result, (CommandResult{-1, "process timed out after 300ms"}));
  // The 10-second bound shows the child is stopped near the 300ms limit, not after its 30-second
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(runCommand({script("quick", "exit 0\n")}, 5000ms), (CommandResult{0, ""}));
}

}  // namespace command_runner_test
}  // namespace flarepost::Installer
