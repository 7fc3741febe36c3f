/*
 * Tests three stores and a path helper, each test working inside a temporary home so that files
 * land in a fresh folder. normalizedAbsolutePath turns any spelling of a folder into one absolute
 * text, and the sticky store relies on it to key workspaces. OpenAgentTokenStore reads, validates,
 * creates and saves a port-and-token record in a private file. OpenAgentStickyStore keeps a
 * workspace-to-composer map in one JSON file: set, composerId and remove each read that file, and
 * only set and remove may write it back.
 */
#include "core/control/open_agent_stores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/control/cursor_cdp_paths.h"
#include "core/foundation/paths.h"
#include "tests/support/test_support.h"

namespace open_agent_stores_test {

namespace fs = std::filesystem;
using flarepost::OpenAgentStickyStore;
using flarepost::OpenAgentTokenStore;
using flarepost::Paths;
using flarepost::CursorCDPJumpClient::normalizedAbsolutePath;
using Record = OpenAgentTokenStore::Record;

// Only the permission bits are kept, so a comparison with 0600 ignores the file-type bits. A
// failed stat is reported with the path, but the test goes on with the zeroed struct, which gives
// mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Accepts only '0'-'9' and 'a'-'f', so upper-case digits fail; an empty string passes, since
// all_of holds on an empty range.
bool isLowerHex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Restores the working folder at scope end.
struct ScopedCwd {
  // The member initializer runs before the constructor body, so old holds the folder in use before
  // the switch.
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& to) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old); }
};

TEST(NormalizedAbsolutePath, EverySpellingOfAFolderGivesOneText) {
  testsupport::TempHome home;
  // The home is made canonical so that expected has no link anywhere in it, and every spelling
  // below must resolve to this exact text.
  const fs::path real = fs::canonical(home.home()) / "proj";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, home.home() / "link");
  const std::string expected = real.string();

  // The working folder is real/sub, so a relative spelling resolves from there: ".." gives real,
  // and "../sub/.." goes real/sub/../sub/.. and back to real.
  ScopedCwd cwd(real / "sub");
  for (const std::string& spelling : std::vector<std::string>{expected, expected + "/", "  " + expected + "\n", "~/proj", "~/proj/", "~/link",
                               (home.home() / "link/sub/..").string(), expected + "/./sub/../", "..", "../sub/.."}) {
    EXPECT_EQ(normalizedAbsolutePath(spelling), expected) << spelling;
  }
  // Input that is blank after trimming gives an empty text rather than the working folder.
  for (std::string blank : {"", "   ", "\n\t"}) EXPECT_EQ(normalizedAbsolutePath(blank), "") << blank;
  // A path that does not exist is made absolute and standardised, links left alone.
  EXPECT_EQ(normalizedAbsolutePath("/nowhere/a/../b/"), "/nowhere/b");
  // A relative missing name is joined to the working folder real/sub.
  EXPECT_EQ(normalizedAbsolutePath("missing"), expected + "/sub/missing");
}

TEST(OpenAgentTokenStore, CreatesAPrivateTokenOnceAndThenReadsIt) {
  testsupport::TempHome home;
  const fs::path file = Paths::openAgentFile();
  ASSERT_FALSE(fs::exists(file));
  const Record first = OpenAgentTokenStore::loadOrCreate(file);
  // The default port is used for a created record.
  EXPECT_EQ(first.port, 47922);
  // 64 lower-case hex digits come from generateToken(32), at two digits per byte.
  EXPECT_EQ(first.token.size(), 64u);
  EXPECT_TRUE(isLowerHex(first.token)) << first.token;
  // The file is compact JSON with port before token and no trailing newline.
  EXPECT_EQ(testsupport::readFile(file), R"({"port":47922,"token":")" + first.token + "\"}");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(OpenAgentTokenStore::load(file), first);

  // A second call writes nothing: the file keeps its inode and time.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(OpenAgentTokenStore::loadOrCreate(file), first);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode shows the file was not replaced through a new file, and the same mtime shows it
  // was not rewritten in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

TEST(OpenAgentTokenStore, KeepsValidRecordsAndReplacesOthers) {
  testsupport::TempHome home;
  const fs::path file = home.dataRoot() / "open-agent.json";
  struct Case {
    std::string content;
    std::optional<Record> kept;
  };
  // A record is kept only when port is an integer from 1 to 65535 and token is a non-blank string.
  // The token is kept untrimmed, and extra keys are ignored. Wrong types, missing keys, truncated
  // JSON or a non-object all count as invalid.
  const std::vector<Case> cases = {
      {R"({"port":50000,"token":"abc"})", Record{50000, "abc"}},
      {R"({"port":50000,"token":"  spaced  ","extra":1})", Record{50000, "  spaced  "}},
      {R"({"port":0,"token":"abc"})", std::nullopt},
      {R"({"port":50000,"token":"  \n"})", std::nullopt},
      {R"({"port":65536,"token":"abc"})", std::nullopt},
      {R"({"port":-1,"token":"abc"})", std::nullopt},
      {R"({"port":"50000","token":"abc"})", std::nullopt},
      {R"({"token":"abc"})", std::nullopt},
      {R"({"port":50000})", std::nullopt},
      {R"({"port":50000,"token":)", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // This relative path must name the same file as dataRoot()/open-agent.json for the case to
    // test anything.
    home.write(".harrow/open-agent.json", c.content);
    EXPECT_EQ(OpenAgentTokenStore::load(file), c.kept) << c.content;
    const Record got = OpenAgentTokenStore::loadOrCreate(file);
    if (c.kept) {
      EXPECT_EQ(got, *c.kept);
      // A valid file is left byte for byte as written, extra key included.
      EXPECT_EQ(testsupport::readFile(file), c.content);
    } else {
      EXPECT_EQ(got.port, 47922) << c.content;
      EXPECT_EQ(got.token.size(), 64u);
      // The replacement was written, since load now reads back the new record.
      EXPECT_EQ(OpenAgentTokenStore::load(file), got) << c.content;
    }
  }
}

TEST(OpenAgentTokenStore, SaveReportsFailureAndLeavesThePreviousFileWhole) {
  testsupport::TempHome home;
  const fs::path file = home.dataRoot() / "open-agent.json";
  ASSERT_TRUE(OpenAgentTokenStore::save({1234, "t"}, file));
  EXPECT_EQ(modeOf(file), 0600u);
  // save does not create a missing parent folder; it reports false instead.
  EXPECT_FALSE(OpenAgentTokenStore::save({1, "t"}, home.home() / "missing-folder" / "open-agent.json"));
  // Root bypasses folder permissions, so the write-failure checks run only for other users.
  if (::geteuid() != 0) {
    // Without write permission on the folder, no file in it can be created or replaced.
    fs::permissions(home.dataRoot(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(OpenAgentTokenStore::save({5678, "u"}, file));
    // loadOrCreate still hands back a fresh record when it cannot be saved.
    const Record again = OpenAgentTokenStore::loadOrCreate(fs::path(file).replace_filename("other.json"));
    EXPECT_EQ(again.port, 47922);  // returned although it could not be written
    // Permissions are restored before the exists check and before TempHome cleans up the folder.
    fs::permissions(home.dataRoot(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(home.dataRoot() / "other.json"));
  }
  // Both failed saves left the earlier file whole.
  EXPECT_EQ(testsupport::readFile(file), R"({"port":1234,"token":"t"})");
}

// Sizes below 16 bytes are raised to 16: 0 and 8 both give 32 digits, while 32 gives 64 and 40
// gives 80.
TEST(OpenAgentTokenStore, GeneratedTokensHaveTwoDigitsPerByte) {
  EXPECT_EQ(OpenAgentTokenStore::generateToken(8).size(), 32u);
  EXPECT_EQ(OpenAgentTokenStore::generateToken(0).size(), 32u);
  EXPECT_EQ(OpenAgentTokenStore::generateToken(32).size(), 64u);
  EXPECT_EQ(OpenAgentTokenStore::generateToken(40).size(), 80u);
  // Two calls give different tokens, so the output is not fixed.
  EXPECT_NE(OpenAgentTokenStore::generateToken(32), OpenAgentTokenStore::generateToken(32));
  EXPECT_TRUE(isLowerHex(OpenAgentTokenStore::generateToken(16)));
}

TEST(OpenAgentStickyStore, LooksUpEverySpellingOfTheWorkspace) {
  testsupport::TempHome home;
  const fs::path file = Paths::openAgentStickyFile();
  const fs::path real = fs::canonical(home.home()) / "work";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home.home() / "alias");

  // The key is stored as the canonical folder and the composer id is trimmed.
  OpenAgentStickyStore::set("~/work", "  composer-A \n", file);
  EXPECT_EQ(testsupport::readFile(file), R"({"byWorkspace":{")" + real.string() + R"(":"composer-A"}})");
  EXPECT_EQ(modeOf(file), 0600u);
  // Lookups normalise the query the same way, so the real path, a trailing slash, a link and a
  // tilde form all hit one key.
  for (const std::string& spelling : std::vector<std::string>{real.string(), real.string() + "/", (home.home() / "alias").string(), "~/alias/"})
    EXPECT_EQ(OpenAgentStickyStore::composerId(spelling, file), "composer-A") << spelling;
  EXPECT_EQ(OpenAgentStickyStore::composerId("~/other", file), std::nullopt);
  EXPECT_EQ(OpenAgentStickyStore::composerId("  ", file), std::nullopt);

  // Setting through another spelling of the same folder overwrites that entry rather than adding a
  // second one.
  OpenAgentStickyStore::set(real.string(), "composer-B", file);
  OpenAgentStickyStore::set("/elsewhere", "composer-C", file);
  EXPECT_EQ(OpenAgentStickyStore::composerId("~/alias", file), "composer-B");
  // remove normalises its path too, so removing through the link clears the real-path key.
  OpenAgentStickyStore::remove("~/alias", file);
  EXPECT_EQ(OpenAgentStickyStore::composerId(real.string(), file), std::nullopt);
  EXPECT_EQ(testsupport::readFile(file), R"({"byWorkspace":{"/elsewhere":"composer-C"}})");
  OpenAgentStickyStore::remove("/elsewhere", file);
  // Removing the last entry leaves the file with an empty map rather than deleting it.
  EXPECT_EQ(testsupport::readFile(file), R"({"byWorkspace":{}})");  // kept, also when empty
}

TEST(OpenAgentStickyStore, BlankInputsAndUnknownPathsWriteNothing) {
  testsupport::TempHome home;
  const fs::path file = home.dataRoot() / "open-agent-sticky.json";
  // set skips a blank path or a blank id, and remove on an absent file does not create one.
  OpenAgentStickyStore::set("  ", "id", file);
  OpenAgentStickyStore::set("/w", " \n", file);
  OpenAgentStickyStore::remove("/w", file);
  OpenAgentStickyStore::remove("", file);
  EXPECT_FALSE(fs::exists(file));

  OpenAgentStickyStore::set("/w", "id", file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Removing a key that is not stored does not rewrite the file, as the unchanged inode shows.
  OpenAgentStickyStore::remove("/not-stored", file);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(OpenAgentStickyStore, AFileThatDoesNotDecodeIsNeitherReadNorReplaced) {
  testsupport::TempHome home;
  const fs::path file = home.dataRoot() / "open-agent-sticky.json";
  // The cases are truncated JSON, a missing byWorkspace, a non-string value, an array instead of
  // an object and an empty file. Each reads as no entry, and neither set nor remove overwrites it.
  for (std::string content : {R"({"byWorkspace":{"/w":"id"})", R"({"other":{}})", R"({"byWorkspace":{"/w":5}})",
                              R"({"byWorkspace":[]})", ""}) {
    home.write(".harrow/open-agent-sticky.json", content);
    EXPECT_EQ(OpenAgentStickyStore::composerId("/w", file), std::nullopt) << content;
    OpenAgentStickyStore::set("/w", "new", file);
    OpenAgentStickyStore::remove("/w", file);
    EXPECT_EQ(testsupport::readFile(file), content);
  }
  if (::geteuid() != 0) {
    home.write(".harrow/open-agent-sticky.json", R"({"byWorkspace":{"/w":"id"}})");
    // An unreadable file is treated like one that does not decode: set leaves it alone rather than
    // starting from an empty map.
    fs::permissions(file, fs::perms::none);
    OpenAgentStickyStore::set("/x", "new", file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testsupport::readFile(file), R"({"byWorkspace":{"/w":"id"}})");
  }
}

// Four threads each set five distinct keys, 20 in all. Every key must survive, so the
// read-modify-write cycles of one process must not lose each other's entries.
TEST(OpenAgentStickyStore, ThreadsOfOneProcessKeepEachOthersEntries) {
  testsupport::TempHome home;
  const fs::path file = home.dataRoot() / "open-agent-sticky.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &file] {
      for (int i = 0; i < 5; ++i)
        OpenAgentStickyStore::set("/w/" + std::to_string(t) + "-" + std::to_string(i), "c", file);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(OpenAgentStickyStore::composerId("/w/" + std::to_string(t) + "-" + std::to_string(i), file), "c");
}

}  // namespace open_agent_stores_test
