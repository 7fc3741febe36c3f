/*
 * Tests the helpers the terminal jump uses to bring an app forward and to find its tools. These
 * cover taking an app name from a path, activating through open and then osascript, activating by
 * bundle id, trimming osascript errors, looking up binaries across a fixed list of roots, spelling
 * working directories and turning tty names into device paths. The JumpHelpers fixture points
 * platform::tools at FakeTool stubs inside a temporary directory. Each test can then check the
 * arguments and standard input the helpers pass and script the exit codes and output they get
 * back. Its destructor resets the tool paths so other tests reach the real tools.
 */
#include <gtest/gtest.h>

#include "drover/src/terminal/jump.h"
#include "platform/tools.h"
#include "tests/drover/terminal/fake_tool.h"
#include "tests/support/test_support.h"

namespace jump_helpers_test {

using namespace vireo_drover::terminal;
using namespace vireo_drover::terminal::jump;
using terminal_fakes::FakeTool;
namespace fs = std::filesystem;

// The exact script osascript must get on standard input when open fails; the app name travels only
// as argv item 1, so this text never depends on the name.
constexpr std::string_view kActivate = "on run argv\ntell application (item 1 of argv) to activate\nend run";

struct JumpHelpers : ::testing::Test {
  testsupport::TempDir dir;
  // The fakes sit under dir, which is declared first and so destroyed last, after both fakes.
  FakeTool open{dir / "bin/open"};
  FakeTool osascript{dir / "bin/osascript"};
  JumpHelpers() {
    platform::tools::setPath("open", open.path().string());
    platform::tools::setPath("osascript", osascript.path().string());
  }
  // Without this reset the fake paths would stay set for every later test in the process.
  ~JumpHelpers() override { platform::tools::reset(); }
};

TEST(AppName, LastComponentWithoutAppSuffixes) {
  // Every trailing .app is stripped (Foo.app.app gives Foo), inside a bundle the executable's own
  // name wins, and a path ending in a slash has an empty last component, so the name is empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Foo.app", "Foo"},
      {"/Applications/Foo.app", "Foo"},
      {"/Applications/iTerm.app/Contents/MacOS/iTerm2", "iTerm2"},
      {"Foo.app.app", "Foo"},
      {"Wave", "Wave"},
      {"dir/", ""},
      {"Code - Insiders", "Code - Insiders"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(app_name_of(in), want) << in;
}

// open answers 0, so activation stops after open -a with the stripped name and osascript is never
// run.
TEST_F(JumpHelpers, ActivateAppOpensByNameFirst) {
  open.answer(0);
  EXPECT_TRUE(activate_app("/Applications/Foo.app").has_value());
  ASSERT_EQ(open.calls().size(), 1u);
  EXPECT_EQ(open.calls()[0].args, (std::vector<std::string>{"-a", "Foo"}));
  EXPECT_TRUE(osascript.calls().empty());
}

// open fails on each call while osascript keeps its default answer, so every activation goes on to
// the script and still succeeds.
TEST_F(JumpHelpers, ActivateAppFallsBackToOneConstantScript) {
  open.answer(1, "", "no such app");
  // Whatever the name holds, the compiled text is the same and the name arrives unchanged.
  const std::string names[] = {"Foo", "-e", "x\" to quit\ntell application \"Finder", "Caf\xC3\xA9 \\ \"q\""};
  for (const auto& name : names) {
    EXPECT_TRUE(activate_app(name).has_value()) << name;
  }
  auto calls = osascript.calls();
  // One osascript call per name, in the same order, so calls[k] pairs with names[k].
  ASSERT_EQ(calls.size(), std::size(names));
  for (std::size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].input, kActivate);
    // The dash makes osascript read the script from standard input, and the name follows as its
    // only argument, so a name starting with a dash is not taken as an option.
    EXPECT_EQ(calls[k].args, (std::vector<std::string>{"-", names[k]}));
  }
}

TEST_F(JumpHelpers, ActivateAppMessages) {
  open.answer(1);
  osascript.answer(1, "", "execution error: no app\n");
  // osascript's standard error is kept as is, trailing newline included, after the stripped name
  // Foo.
  EXPECT_EQ(activate_app("Foo.app").error(), "Could not activate Foo: execution error: no app\n");

  // A path that does not exist makes the launch itself fail, which gives a different message from
  // a nonzero exit.
  platform::tools::setPath("osascript", (dir / "missing/osascript").string());
  auto missing_script = activate_app("Foo");
  ASSERT_FALSE(missing_script);
  EXPECT_TRUE(missing_script.error().starts_with("Failed to run osascript: ")) << missing_script.error();

  platform::tools::setPath("open", (dir / "missing/open").string());
  auto missing_open = activate_app("Foo");
  ASSERT_FALSE(missing_open);
  EXPECT_TRUE(missing_open.error().starts_with("Failed to run open: ")) << missing_open.error();
}

TEST_F(JumpHelpers, ActivateBundle) {
  open.answer(0);
  EXPECT_TRUE(activate_bundle("com.mitchellh.ghostty").has_value());
  EXPECT_EQ(open.calls().back().args, (std::vector<std::string>{"-b", "com.mitchellh.ghostty"}));
  open.answer(1, "", "  Unable to find application with bundle id x\n");
  // Unlike activate_app, the error here is open's standard error with the surrounding whitespace
  // trimmed and no prefix added.
  EXPECT_EQ(activate_bundle("x").error(), "Unable to find application with bundle id x");
  platform::tools::setPath("open", (dir / "missing/open").string());
  EXPECT_TRUE(activate_bundle("x").error().starts_with("Failed to run open: "));
}

TEST_F(JumpHelpers, RunOsascriptPassesValuesAsArguments) {
  EXPECT_TRUE(run_osascript("on run argv\nreturn item 2 of argv\nend run", {"a", "-e", ""}).has_value());
  auto call = osascript.calls().back();
  EXPECT_EQ(call.input, "on run argv\nreturn item 2 of argv\nend run");
  EXPECT_EQ(call.args, (std::vector<std::string>{"-", "a", "-e", ""}));

  // On failure standard output is ignored and standard error is trimmed at both ends, newlines and
  // blanks alike.
  osascript.answer(1, "ignored", "\n 123:130: syntax error \n");
  EXPECT_EQ(run_osascript("x").error(), "123:130: syntax error");
  platform::tools::setPath("osascript", (dir / "missing/osascript").string());
  // A launch failure is reported with an osascript: prefix instead.
  EXPECT_TRUE(run_osascript("x").error().starts_with("osascript: "));
}

TEST(FindBinary, CandidatesInOrder) {
  testsupport::TempDir root, home;
  const BinaryRoots roots{root.path().string(), home.path().string()};
  // Both roots are empty directories, so no candidate exists.
  EXPECT_EQ(find_binary("tool", roots), std::nullopt);

  // Each newly written candidate earlier in the list takes over.
  const std::string order[] = {
      home.path().string() + "/.local/bin/tool",
      home.path().string() + "/Applications/Kaku.app/Contents/MacOS/tool",
      root.path().string() + "/Applications/Kaku.app/Contents/MacOS/tool",
      home.path().string() + "/Applications/cmux.app/Contents/Resources/bin/tool",
      root.path().string() + "/Applications/cmux.app/Contents/Resources/bin/tool",
      root.path().string() + "/usr/bin/tool",
      root.path().string() + "/usr/local/bin/tool",
      root.path().string() + "/opt/homebrew/bin/tool",
  };
  // The array runs from lowest to highest priority, so each new file becomes the answer; at the
  // end the root's /opt/homebrew/bin beats all, and home's .local/bin wins only when nothing else
  // exists.
  for (const auto& path : order) {
    fs::create_directories(fs::path(path).parent_path());
    if (path.find("Kaku") != std::string::npos) fs::create_directory(path);  // any kind of entry counts
    else std::ofstream(path) << "";                                           // not executable: still found
    EXPECT_EQ(find_binary("tool", roots), path);
  }
  // A dangling link is no entry.
  testsupport::TempDir other;
  fs::create_directories(other / "usr/bin");
  // The link points at a path never created, so the entry does not resolve.
  fs::create_symlink(other / "nowhere", other / "usr/bin/tool");
  EXPECT_EQ(find_binary("tool", {other.path().string(), other.path().string()}), std::nullopt);
}

// Without set_binary_roots the real root is searched, so this test needs /usr/bin/tmux on the
// machine.
TEST(FindBinary, ProcessWideRootsHideSystemTools) {
  testsupport::TempHome home;
  testsupport::TempDir root;
  EXPECT_EQ(find_binary("tmux"), "/usr/bin/tmux");
  // With the root an empty directory and the home nullopt, the lookup finds nothing until a file
  // appears under the TempHome's .local/bin, so a nullopt home falls back to the process's home.
  set_binary_roots({root.path().string(), std::nullopt});
  EXPECT_EQ(find_binary("tmux"), std::nullopt);
  home.write(".local/bin/tmux", "");
  EXPECT_EQ(find_binary("tmux"), (home.home() / ".local/bin/tmux").string());
  // An empty BinaryRoots restores the default search.
  set_binary_roots({});
  EXPECT_EQ(find_binary("tmux"), "/usr/bin/tmux");
}

TEST(CwdVariants, Spellings) {
  using V = std::vector<std::string>;
  // Whitespace around the input is trimmed and blank input gives no variants; the results come
  // sorted, with and without a trailing slash, plus the /private twin for /tmp, /var and /etc and
  // the reverse, while / gives / and //.
  const std::pair<std::string_view, V> cases[] = {
      {"/tmp/x", V{"/private/tmp/x", "/private/tmp/x/", "/tmp/x", "/tmp/x/"}},
      {"/private/var/y/", V{"/private/var/y", "/private/var/y/", "/var/y", "/var/y/"}},
      {"/", V{"/", "//"}},
      {"  /Users/me/src//\n", V{"/Users/me/src", "/Users/me/src//"}},
      {"/etc", V{"/etc", "/etc/", "/private/etc", "/private/etc/"}},
      {"/private/tmp", V{"/private/tmp", "/private/tmp/", "/tmp", "/tmp/"}},
      {"relative dir", V{"relative dir", "relative dir/"}},
      {" \t", V{}},
      {"", V{}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cwd_variants(in), want) << in;
}

TEST(TtyToDevPath, Forms) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ttys003", "/dev/ttys003"}, {"s003", "/dev/ttys003"},     {"/dev/ttys003", "/dev/ttys003"},
      {"/dev/", "/dev/"},          {"/dev", "/dev/tty/dev"},     {"pts/3", "/dev/ttypts/3"},
      {"", "/dev/tty"},            {"tty", "/dev/tty"},
  };
  // Input starting with /dev/ is left as is, input starting with tty gets /dev/, and anything else
  // gets /dev/tty; so /dev alone becomes /dev/tty/dev and the empty string /dev/tty.
  for (auto [in, want] : cases) EXPECT_EQ(tty_to_dev_path(in), want) << in;
}

}  // namespace jump_helpers_test
