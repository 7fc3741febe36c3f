/*
 * Checks where Paths places the data root and what ensureDirs does on disk. Most tests run under
 * testsupport::TempHome, whose home() is the base of the default root. The getters only compute
 * paths and read HARROW_HOME again at every call, so tests switch it with scoped variables between
 * calls. ensureDirs builds a fixed layout with mode 0700, narrows the root and run when they
 * already exist, moves the old folder to a new root that does not exist yet, and swallows errors.
 * Local helpers read modes and take sorted snapshots so disk state can be compared before and
 * after.
 */
#include "core/foundation/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "core/foundation/net.h"
#include "core/foundation/version.h"
#include "tests/support/test_support.h"

namespace paths_test {

namespace {

using flarepost::Paths;
namespace fs = std::filesystem;

// These are the folders ensureDirs must create, relative to the root; the empty entry stands for
// the root itself.
const char* const kLayout[] = {"", "run", "logs", "run/cursor-jump.d", "share"};

// Keeps the permission, setuid, setgid and sticky bits only. A failed stat gives 0, which never
// equals an expected mode. stat follows links, so a linked root reports the folder it names.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every entry below root with its mode, for before/after comparisons.
std::vector<std::string> snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(e.path(), root).string() + " " + std::to_string(modeOf(e.path())));
  // The iterator's order is unspecified, so sorting makes two snapshots comparable with ==.
  std::sort(out.begin(), out.end());
  return out;
}

void expectLayout(const fs::path& root) {
  for (const char* rel : kLayout) {
    // *rel is false only for the empty entry, which means the root.
    fs::path dir = *rel ? root / rel : root;
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }
}

TEST(Paths, DefaultRootAndExactLocations) {
  testsupport::TempHome home;
  const fs::path d = home.home() / ".harrow";
  EXPECT_EQ(Paths::root(), d);
  const std::pair<fs::path, fs::path> getters[] = {
      {Paths::runDir(), d / "run"},
      {Paths::socketFile(), d / "run" / "daemon.sock"},
      {Paths::pidFile(), d / "run" / "daemon.pid"},
      {Paths::stateFile(), d / "run" / "state.json"},
      {Paths::cursorJumpSocket(), d / "run" / "cursor-jump.sock"},
      {Paths::cursorJumpInstancesDir(), d / "run" / "cursor-jump.d"},
      {Paths::logDir(), d / "logs"},
      {Paths::daemonLog(), d / "logs" / "daemon.log"},
      {Paths::cursorJumpExtensionShare(), d / "share" / "sable-cursor-jump"},
      {Paths::configFile(), d / "config.json"},
      {Paths::openAgentFile(), d / "open-agent.json"},
      {Paths::openAgentStickyFile(), d / "open-agent-sticky.json"},
      {Paths::cloudRulesFile(), d / "cloud-rules.json"},
      {Paths::announcementFile(), d / "announcement.json"},
  };
  // Comparing strings rather than paths catches spellings that path comparison treats as equal,
  // such as doubled separators.
  for (const auto& [got, want] : getters) EXPECT_EQ(got.string(), want.string());
  EXPECT_EQ(Paths::socketFile().string(), home.home().string() + "/.harrow/run/daemon.sock");
  EXPECT_FALSE(fs::exists(d)) << "getters create nothing";
}

TEST(Paths, RootFollowsHarrowHomeAtEveryCall) {
  testsupport::TempHome home;
  {
    testsupport::ScopedEnv env("HARROW_HOME", "~/custom/root");
    // A leading "~/" is expanded against the home directory.
    EXPECT_EQ(Paths::root(), home.home() / "custom" / "root");
    EXPECT_EQ(Paths::daemonLog(), home.home() / "custom" / "root" / "logs" / "daemon.log");
  }
  {
    testsupport::ScopedEnv env("HARROW_HOME", "/abs/data root ");  // taken unchanged, no trimming
    EXPECT_EQ(Paths::root(), fs::path("/abs/data root "));
  }
  {
    testsupport::ScopedEnv env("HARROW_HOME", "relative/dir");
    // A relative value resolves against the working folder at the time of the call.
    EXPECT_EQ(Paths::root(), fs::current_path() / "relative" / "dir");
  }
  // With the scoped variables gone the default returns, so no value is kept between calls.
  EXPECT_EQ(Paths::root(), home.home() / ".harrow");
  // Empty or blank would make the current folder the root: it counts as unset.
  for (const char* blank : {"", " ", "\t\n "}) {
    testsupport::ScopedEnv env("HARROW_HOME", blank);
    EXPECT_EQ(Paths::root(), home.home() / ".harrow") << "[" << blank << "]";
  }
}

TEST(Paths, EnsureDirsCreatesThePrivateLayoutAndIsIdempotent) {
  testsupport::TempHome home;
  Paths::ensureDirs();
  const fs::path d = home.home() / ".harrow";
  expectLayout(d);
  // kLayout has five entries, but the snapshot leaves out the root itself.
  EXPECT_EQ(snapshot(d).size(), 4u);  // exactly the four folders below the root

  // A file added between the two runs must survive the second run, and no mode may change.
  home.write(".harrow/config.json", "{}");
  auto before = snapshot(d);
  Paths::ensureDirs();
  EXPECT_EQ(snapshot(d), before);
  EXPECT_EQ(testsupport::readFile(d / "config.json"), "{}");
}

TEST(Paths, EnsureDirsNarrowsAnOpenRootAndRunButNotALinkedOne) {
  testsupport::TempHome home;
  const fs::path d = home.home() / ".harrow";
  fs::create_directories(d / "run");
  fs::create_directories(d / "logs");
  // All three start open to others, which shows which ones ensureDirs narrows.
  for (const fs::path& p : {d, d / "run", d / "logs"}) ::chmod(p.c_str(), 0755);
  Paths::ensureDirs();
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(d / "run"), 0700u);
  EXPECT_EQ(modeOf(d / "logs"), 0755u);  // only the two that hold secrets and the socket

  // A root that is a link to a folder elsewhere: the folder it names keeps its mode.
  testsupport::TempHome other;
  const fs::path shared = other.home() / "shared";
  fs::create_directories(shared / "run");
  for (const fs::path& p : {shared, shared / "run"}) ::chmod(p.c_str(), 0755);
  // HARROW_HOME names the link, not the folder behind it.
  fs::create_directory_symlink(shared, other.home() / "linked");
  testsupport::ScopedEnv env("HARROW_HOME", (other.home() / "linked").string());
  Paths::ensureDirs();
  EXPECT_EQ(modeOf(shared), 0755u);
  EXPECT_EQ(modeOf(shared / "run"), 0700u);  // reached through the link, yet a real folder of ours
}

TEST(Paths, EnsureDirsMovesTheOldFolderToAMissingHarrowHome) {
  testsupport::TempHome home;
  // The old default folder exists and the target does not. Its whole content, nested files
  // included, must end up under the target, the old folder must be gone, and the layout is then
  // completed at the target.
  home.write(".harrow/config.json", "{\"clientName\":\"Mac\"}");
  home.write(".harrow/run/daemon.pid", "42\n");
  const fs::path target = home.home() / "elsewhere" / "data";
  testsupport::ScopedEnv env("HARROW_HOME", target.string());
  Paths::ensureDirs();
  EXPECT_FALSE(fs::exists(home.home() / ".harrow"));
  EXPECT_EQ(testsupport::readFile(target / "config.json"), "{\"clientName\":\"Mac\"}");
  EXPECT_EQ(testsupport::readFile(target / "run" / "daemon.pid"), "42\n");
  for (const char* rel : kLayout) EXPECT_TRUE(fs::is_directory(*rel ? target / rel : target)) << rel;
}

TEST(Paths, EnsureDirsMovesNothingWhenBothExist) {
  testsupport::TempHome home;
  home.write(".harrow/config.json", "old");
  home.write("current/config.json", "new");
  testsupport::ScopedEnv env("HARROW_HOME", (home.home() / "current").string());
  Paths::ensureDirs();
  EXPECT_EQ(testsupport::readFile(home.home() / ".harrow" / "config.json"), "old");
  EXPECT_EQ(testsupport::readFile(home.home() / "current" / "config.json"), "new");
  EXPECT_FALSE(fs::exists(home.home() / "current" / "run" / "daemon.pid"));
  // The layout is still built inside the current root, while the old folder receives nothing.
  EXPECT_TRUE(fs::is_directory(home.home() / "current" / "run" / "cursor-jump.d"));
  EXPECT_FALSE(fs::exists(home.home() / ".harrow" / "run"));  // the old folder is left alone
}

TEST(Paths, EnsureDirsSwallowsFailures) {
  testsupport::TempHome home;
  // A plain file where the root should be makes every folder creation under it fail.
  home.write("blocked", "a file where the root should be");
  testsupport::ScopedEnv env("HARROW_HOME", (home.home() / "blocked").string());
  Paths::ensureDirs();  // reports nothing, throws nothing
  // runDir still returns a path; it is just not a folder.
  EXPECT_FALSE(fs::is_directory(Paths::runDir()));
}

TEST(Foundation, VersionAndNoCacheSettings) {
  EXPECT_EQ(flarepost::VireoVersion::value, "1.0.0");
  // The settings carry the given timeout, are ephemeral and ignore the local cache, and have the
  // URL cache, cookie storage and both cookie directions turned off.
  auto s = flarepost::vireoNoCache(12.5);
  EXPECT_EQ(s.timeoutInterval, 12.5);
  EXPECT_TRUE(s.ephemeral && s.reloadIgnoringLocalCache);
  EXPECT_FALSE(s.useUrlCache || s.cookieStorage || s.sendCookies || s.acceptCookies);
}

}  // namespace

}  // namespace paths_test
