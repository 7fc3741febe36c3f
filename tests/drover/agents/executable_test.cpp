/*
 * Tests executable lookup through find_binary_exact, find_binary_generic and user_shell.
 * find_binary_exact is tried with an absolute path and with a name searched through a folder list,
 * PATH, the login shell's PATH and home folders. find_binary_generic runs against the real tools,
 * and user_shell is checked for its fallback. The Lookup fixture makes the search deterministic:
 * PATH names a missing folder, "which" is replaced by a script that logs and fails, and SHELL
 * points at a script that logs its arguments and prints whatever the test writes to "shell-path".
 * Every child run appends to calls.txt, so tests can check both the result and which processes
 * ran.
 */
#include "drover/src/agents/executable.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tools.h"
#include "tests/support/test_support.h"

namespace executable_test {

using namespace vireo_drover::agents::executable;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TempHome;
namespace fs = std::filesystem;

// Writes content under dir and sets its mode. The default makes the file executable; 0644 makes a
// plain file.
fs::path write_exec(const TempDir& dir, std::string_view rel, std::string_view content, mode_t mode = 0755) {
  auto p = dir.write(rel, content);
  ::chmod(p.c_str(), mode);
  return p;
}

// "which" finds nothing, the login shell is a fake, PATH is ours: only the folders searched remain.
struct Lookup : ::testing::Test {
  TempHome home;
  TempDir dir;
  // Shared log of the scripted "which" and shell; recorded() gives "" when neither ran.
  fs::path calls = dir / "calls.txt";
  fs::path shell_dir = dir / "shell";
  ScopedEnv path{"PATH", std::string("/nonexistent")};
  ScopedEnv shell{"SHELL", (shell_dir / "fish").string()};
  Lookup() {
    write_exec(dir, "which", "#!/bin/sh\necho which >> '" + calls.string() + "'\nexit 1\n");
    platform::tools::setPath("which", (dir / "which").string());
    // Records its arguments one per line and answers with a PATH from a file the test may write.
    write_exec(dir, "shell/fish",
               "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + calls.string() + "'; done\n"
               "/bin/cat '" + (dir / "shell-path").string() + "' 2>/dev/null\n");
  }
  // Drops the tool override so later tests use the real "which".
  ~Lookup() override { platform::tools::reset(); }
  std::string recorded() const { return fs::exists(calls) ? testsupport::readFile(calls) : ""; }
};

// An absolute path is checked in place: an executable file is returned, a plain file or a folder
// gives nullopt, and no child process runs.
TEST_F(Lookup, AbsolutePathNeedsNoChildProcess) {
  auto tool = write_exec(dir, "tools/tmux", "#!/bin/sh\n");
  EXPECT_EQ(find_binary_exact(tool.string()), tool);
  EXPECT_EQ(recorded(), "");
  auto plain = write_exec(dir, "tools/notes", "text", 0644);
  EXPECT_EQ(find_binary_exact(plain.string()), std::nullopt);
  EXPECT_EQ(find_binary_exact((dir / "tools").string()), std::nullopt);
  EXPECT_EQ(recorded(), "");
}

TEST_F(Lookup, FoldersVisitedInSortedOrder) {
  // Stand-ins for /opt/homebrew/bin and /usr/local/bin: the first in byte order wins.
  auto homebrew = write_exec(dir, "opt/homebrew/bin/tmux", "#!/bin/sh\n");
  write_exec(dir, "usr/local/bin/tmux", "#!/bin/sh\n");
  // The list names usr/local first, yet the opt copy is returned, so the list's own order does not
  // decide.
  const std::vector<std::string> fixed{(dir / "usr/local/bin").string(), (dir / "opt/homebrew/bin").string()};
  EXPECT_EQ(find_binary_exact("tmux", fixed), homebrew);
  // The fish form of the login-shell query, after "which".
  EXPECT_EQ(recorded(), "which\n-lc\nprintf '%s' (string join ':' $PATH)\n");
}

TEST_F(Lookup, OnlyAbsoluteFoldersAndExecutableFiles) {
  // a comes first but lacks the executable bit, so the search moves on to b.
  write_exec(dir, "a/toolx", "#!/bin/sh\n", 0644);  // first in order, not executable
  auto good = write_exec(dir, "b/toolx", "#!/bin/sh\n");
  const std::vector<std::string> fixed{(dir / "a").string(), (dir / "b").string()};
  EXPECT_EQ(find_binary_exact("toolx", fixed), good);

  // "." and empty entries in PATH, and relative ones from the login shell, name the working folder.
  auto cwd = fs::current_path();
  write_exec(dir, "work/toolz", "#!/bin/sh\n");
  fs::current_path(dir / "work");
  ScopedEnv dotted("PATH", ".::work");
  dir.write("shell-path", "  .:work:" + (dir / "nothing").string() + "\n");
  // All those entries are relative, so a bare name is not found even though work/toolz exists. A
  // name containing a slash is returned as given.
  EXPECT_EQ(find_binary_exact("toolz", {}), std::nullopt);
  EXPECT_EQ(find_binary_exact("./toolz", {}), fs::path("./toolz"));
  fs::current_path(cwd);
}

TEST_F(Lookup, LoginShellPathAndHomeFolders) {
  auto from_shell = write_exec(dir, "shellbin/toolq", "#!/bin/sh\n");
  // The PATH line follows an empty first line of shell output and is still used.
  dir.write("shell-path", "\n" + (dir / "shellbin").string() + ":/nonexistent2\n");
  EXPECT_EQ(find_binary_exact("toolq", {}), from_shell);

  auto nvm = home.write(".nvm/versions/node/v20/bin/toolh", "#!/bin/sh\n");
  ::chmod(nvm.c_str(), 0755);
  // Folders under HOME are searched as well, with the file made executable by hand.
  EXPECT_EQ(find_binary_exact("toolh", {}), nvm);
  auto local = home.write(".local/bin/toolh", "#!/bin/sh\n");
  ::chmod(local.c_str(), 0755);
  // ".local" sorts before ".nvm".
  EXPECT_EQ(find_binary_exact("toolh", {}), local);
  // A name found nowhere gives nullopt.
  EXPECT_EQ(find_binary_exact("no-such-tool-anywhere", {}), std::nullopt);
}

TEST(Executable, RealWhichAndBash) {
  TempHome home;
  ScopedEnv shell("SHELL", "/bin/bash");
  // Clears overrides so the real "which" and bash answer.
  platform::tools::reset();
  auto sh = find_binary_generic("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(::access(sh->c_str(), X_OK), 0);
  EXPECT_EQ(user_shell(), "/bin/bash");
}

TEST(Executable, UserShellFallsBack) {
  // Unset, empty, whitespace-only, and a value that is not valid UTF-8 all fall back to /bin/zsh.
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                       std::optional<std::string>("  "), std::optional<std::string>("\xff")}) {
    ScopedEnv shell("SHELL", v);
    EXPECT_EQ(user_shell(), "/bin/zsh");
  }
  // A value with real content is returned untrimmed, leading space included.
  ScopedEnv shell("SHELL", " /bin/sh");
  EXPECT_EQ(user_shell(), " /bin/sh");
}

TEST_F(Lookup, HangingShellIsBounded) {
  // The shell now sleeps for 60 seconds. The lookup must still end within 10, so the login-shell
  // query is time-limited.
  write_exec(dir, "shell/fish", "#!/bin/sh\nexec /bin/sleep 60\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(find_binary_exact("no-such-tool-anywhere", {}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace executable_test
