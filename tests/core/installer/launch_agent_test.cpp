/*
 * Tests how the bundle and its command-line helper are located from the executable path, the exact
 * text of the launchd property list, and the install and uninstall of the login agent. BundleTest
 * gives each test a temporary home and clears the executable-path override afterwards.
 * LaunchAgentTest builds on it by pointing the tool lookup for launchctl at a shell script. That
 * script appends each call's arguments to a log, and the tests read the log back to check which
 * bootout, bootstrap and kickstart calls were made and in what order.
 */
#include "core/installer/launch_agent.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/installer/bundle_locations.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "tests/support/test_support.h"

namespace flarepost::Installer {
namespace launch_agent_test {

namespace fs = std::filesystem;
using testsupport::readFile;

class BundleTest : public ::testing::Test {
 protected:
  // setBundleExecutablePath is set by every test here, so it is reset after each one to keep one
  // test's path from reaching the next.
  void TearDown() override { setBundleExecutablePath(std::nullopt); }
  testsupport::TempHome home_;
};

TEST_F(BundleTest, BundlePathFromTheExecutable) {
  struct Case {
    const char* exe;
    const char* bundle;
  };
  // An executable under Contents/Helpers or Contents/MacOS of a .app resolves to the .app folder,
  // whatever the helper's name. A loose executable resolves to itself, and so does Harrow2 in
  // MacOS, whose name is not recognised.
  const Case cases[] = {
      {"/Applications/Harrow.app/Contents/Helpers/harrow-cli", "/Applications/Harrow.app"},
      {"/Applications/Harrow.app/Contents/MacOS/Harrow", "/Applications/Harrow.app"},
      {"/Applications/Old.app/Contents/Helpers/vireo", "/Applications/Old.app"},
      {"/usr/local/bin/harrow-cli", "/usr/local/bin/harrow-cli"},
      {"/Applications/Harrow.app/Contents/MacOS/Harrow2", "/Applications/Harrow.app/Contents/MacOS/Harrow2"},
  };
  for (const auto& c : cases) {
    setBundleExecutablePath(c.exe);
    EXPECT_EQ(bundlePath(), c.bundle) << c.exe;
  }
}

TEST_F(BundleTest, CommandLineToolLocation) {
  fs::path app = home_.home() / "Applications" / "Harrow.app";
  // Both executables are written as real files because bundleCLIPath is expected to find the
  // helper from either one.
  fs::path helper = home_.write("Applications/Harrow.app/Contents/Helpers/harrow-cli", "");
  home_.write("Applications/Harrow.app/Contents/MacOS/Harrow", "");

  setBundleExecutablePath(helper.string());
  EXPECT_EQ(bundlePath(), app.string());
  EXPECT_EQ(bundleCLIPath(), helper.string());
  setBundleExecutablePath((app / "Contents/MacOS/Harrow").string());
  EXPECT_EQ(bundleCLIPath(), helper.string());

  // Outside a bundle: the tool beside the executable, which may be the executable itself.
  fs::path loose = home_.write("bin/harrow-cli", "");
  setBundleExecutablePath(loose.string());
  EXPECT_EQ(bundlePath(), loose.string());
  EXPECT_EQ(bundleCLIPath(), loose.string());
  setBundleExecutablePath((home_.home() / "bin" / "daemon").string());
  EXPECT_EQ(bundleCLIPath(), loose.string());

  // Nothing is written under elsewhere, so no tool exists beside this path and only the bare name
  // is returned.
  setBundleExecutablePath((home_.home() / "elsewhere" / "harrow-cli").string());
  EXPECT_EQ(bundleCLIPath(), "harrow-cli");
}

// Each of &, <, >, " and ' in the path becomes its XML entity inside the string element; a raw &
// or < there would leave the plist as malformed XML.
TEST(LaunchAgentPlist, ExactTextWithReservedCharactersEscaped) {
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\"\n"
      " \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.harrow.app</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/Apps/R&amp;D &lt;&quot;x&quot;&gt; &apos;y&apos;.app/Contents/MacOS/Harrow</string>\n"
      "        <string>--daemon-mode</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <!-- Login item only \xE2\x80\x94 no KeepAlive. A normal menubar app should stay\n"
      "         alive on its own; launchd must not resurrect after the user quits. -->\n"
      "    <key>ProcessType</key>\n"
      "    <string>Interactive</string>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>/dev/null</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>/dev/null</string>\n"
      "</dict>\n"
      "</plist>";
  EXPECT_EQ(launchAgentPlist("/Apps/R&D <\"x\"> 'y'.app/Contents/MacOS/Harrow"), expected);
}

// launchctl replaced by a script that records its arguments and fails "bootstrap" on request.
class LaunchAgentTest : public BundleTest {
 protected:
  // The fake appends "$*" (all arguments joined by spaces) as one line, exits with
  // FAKE_BOOTSTRAP_CODE (default 0) for bootstrap only, and must be made executable before
  // launchctl can be run from it.
  void SetUp() override {
    log_ = tools_.path() / "calls.log";
    fake_ = tools_.write("launchctl", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log_.string() +
                                          "'\n[ \"$1\" = bootstrap ] && exit \"${FAKE_BOOTSTRAP_CODE:-0}\"\nexit 0\n");
    ::chmod(fake_.c_str(), 0755);
    platform::tools::setPath("launchctl", fake_.string());
    setBundleExecutablePath("/Applications/Harrow.app/Contents/Helpers/harrow-cli");
    // The per-user GUI domain, for example "gui/501" for uid 501, which every expected call line
    // contains.
    domain_ = "gui/" + std::to_string(::getuid());
    agents_ = home_.home() / "Library" / "LaunchAgents";
  }
  void TearDown() override {
    // Tool paths are reset before the base teardown so the fake launchctl does not stay registered
    // for later tests.
    platform::tools::reset();
    BundleTest::TearDown();
  }
  std::vector<std::string> calls() const {
    auto lines = platform::text::split(fs::exists(log_) ? readFile(log_) : "", '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  testsupport::TempDir tools_;
  fs::path log_, fake_, agents_;
  std::string domain_;
};

// An old com.harrow.daemon.plist is booted out and deleted before the new agent is written. A
// successful bootstrap is followed by no kickstart, and the install also creates the logs folder
// under the data root.
TEST_F(LaunchAgentTest, InstallCleansLegacyWritesAndBootstraps) {
  home_.write("Library/LaunchAgents/com.harrow.daemon.plist", "<plist/>");
  EXPECT_EQ(launchAgentPath(), agents_ / "com.harrow.app.plist");
  EXPECT_FALSE(launchAgentInstalled());

  ASSERT_TRUE(installLaunchAgent());
  EXPECT_TRUE(launchAgentInstalled());
  EXPECT_FALSE(fs::exists(agents_ / "com.harrow.daemon.plist"));
  EXPECT_EQ(readFile(launchAgentPath()), launchAgentPlist("/Applications/Harrow.app/Contents/MacOS/Harrow"));
  EXPECT_TRUE(fs::is_directory(home_.dataRoot() / "logs"));
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "bootout " + domain_ + " " + (agents_ / "com.harrow.daemon.plist").string(),
                         "bootstrap " + domain_ + " " + launchAgentPath().string(),
                     }));
}

// Bootstrap exits with 5 here, yet the install succeeds because the kickstart -k that follows
// restarts the agent. The stale "old" file is also overwritten.
TEST_F(LaunchAgentTest, FailedBootstrapIsFollowedByKickstart) {
  testsupport::ScopedEnv code("FAKE_BOOTSTRAP_CODE", "5");
  home_.write("Library/LaunchAgents/com.harrow.app.plist", "old");
  ASSERT_TRUE(installLaunchAgent());
  EXPECT_NE(readFile(launchAgentPath()), "old");
  auto seen = calls();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].starts_with("bootout " + domain_ + " "));
  EXPECT_EQ(seen[1], "bootstrap " + domain_ + " " + launchAgentPath().string());
  EXPECT_EQ(seen[2], "kickstart -k " + domain_ + "/com.harrow.app");
}

TEST_F(LaunchAgentTest, UninstallBootsOutAndDeletes) {
  ASSERT_TRUE(installLaunchAgent());
  // The log from the install is removed so that only uninstall's own launchctl calls are compared.
  fs::remove(log_);
  uninstallLaunchAgent();
  EXPECT_FALSE(launchAgentInstalled());
  EXPECT_EQ(calls(), (std::vector<std::string>{"bootout " + domain_ + " " + launchAgentPath().string()}));
  uninstallLaunchAgent();  // nothing left: still quiet
}

// launchd that takes the agent neither by bootstrap nor by kickstart (launchctl missing, as
// on Linux, or refusing): the install fails with launchctl's words; the file stays written.
TEST_F(LaunchAgentTest, AnAgentLaunchdDidNotLoadFailsTheInstall) {
  // Pointing launchctl at a path that does not exist makes both bootstrap and kickstart fail. The
  // error then names the plist and joins both failures, while the plist stays on disk.
  const std::string missing = (tools_.path() / "missing").string();
  platform::tools::setPath("launchctl", missing);
  auto r = installLaunchAgent();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "launchd did not load " + launchAgentPath().string() +
                           " (launchctl bootstrap: executable not found: " + missing +
                           "; kickstart: executable not found: " + missing + ")");
  EXPECT_TRUE(launchAgentInstalled());

  // A launchctl that writes to stderr and exits 5 has that stderr text quoted in the error.
  fs::path refusing =
      tools_.write("refusing", "#!/bin/sh\necho \"Bootstrap failed: 5: Input/output error\" >&2\nexit 5\n");
  ::chmod(refusing.c_str(), 0755);
  platform::tools::setPath("launchctl", refusing.string());
  r = installLaunchAgent();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(launchctl bootstrap: Bootstrap failed: 5: Input/output error; kickstart: "),
            std::string::npos)
      << r.error();
}

// A regular file named Library blocks creation of Library/LaunchAgents, so writing the plist fails
// and nothing counts as installed.
TEST_F(LaunchAgentTest, AFailedWriteFailsTheInstall) {
  fs::remove_all(home_.home() / "Library");
  home_.write("Library", "a file where the folder belongs");
  EXPECT_FALSE(installLaunchAgent());
  EXPECT_FALSE(launchAgentInstalled());
}

}  // namespace launch_agent_test
}  // namespace flarepost::Installer
