/*
 * Tests the installer that merges a begin/end-marked block into the editor's personal-context row
 * of its global SQLite state database. It also tests the status, acknowledgement and channel-state
 * queries built around that block. Each fixture test starts from a temporary home with a fresh
 * ItemTable, a 100 ms busy time-out and the main-thread check reporting false. TearDown undoes all
 * three. Results are checked byte-for-byte against the database or config file, so a repeated or
 * no-op call must leave the file untouched. Input that cannot be read must fail with an error
 * rather than be treated as an empty context.
 */
#include "core/installer/cursor_user_rule.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/foundation/config.h"
#include "core/foundation/paths.h"
#include "core/installer/cursor_mcp.h"
#include "core/installer/cursor_workspace_rules_sync.h"
#include "core/installer/managed_rules_block.h"
#include "platform/hash.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/tools.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace flarepost::Installer {
namespace cursor_user_rule_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::readFile;
using Channel = GlobalRulesCursorChannelState;

const std::string kBegin(userRuleBeginMarker);
const std::string kEnd(userRuleEndMarker);
// The block has no trailing newline; expectations below join user text and block with a "\n\n"
// separator.
const std::string kBlock = kBegin + "\n" + std::string(userRuleCanonicalText) + "\n" + kEnd;

// A temporary home with Cursor's user-data folder and its global state database, off the main thread.
class UserRule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reporting "not on the main thread" lets status calls actually open the database;
    // MainThreadStatusOpensNothing flips this to true.
    setMainThreadCheck([] { return false; });
    // A short busy time-out makes the locked-database case fail quickly instead of waiting on the
    // lock.
    setCursorDatabaseBusyTimeout(100ms);
    testsupport::makeItemTable(db());
  }
  void TearDown() override {
    // Reset here so settings from one test never leak into the next.
    setMainThreadCheck({});
    setCursorDatabaseBusyTimeout(std::nullopt);
    platform::tools::reset();
  }

  static fs::path db() { return cursorStateDBPath(); }
  // Stores as a blob unless told otherwise; tests pass false to seed text and then check that the
  // installer writes a blob.
  static void put(std::string_view text, bool asBlob = true) {
    testsupport::putItem(db(), personalContextKey, text, asBlob);
  }
  // The stored value and its SQLite type; nullopt when the key is absent.
  static std::optional<std::pair<std::string, std::string>> stored() {
    auto r = platform::sqlite::Reader::open(db());
    // typeof(value) yields SQLite's storage class name, such as "blob" or "text", which the blob
    // check at the end of InstallMergesIntoThePersonalContext compares against.
    auto rows = r->query("SELECT value, typeof(value) FROM ItemTable WHERE key = ?1", {std::string(personalContextKey)});
    if (!rows || rows->empty()) return std::nullopt;
    // A NULL value reads back as an empty string, not as nullopt.
    return std::pair{platform::sqlite::textOf((*rows)[0][0]).value_or(""), platform::sqlite::textOf((*rows)[0][1]).value_or("")};
  }

  testsupport::TempHome home_;
  testsupport::ScopedEnv cursorDir_{"SABLE_CURSOR_USER_DATA_DIR", std::nullopt};
};

// Pins the canonical text by digest, line count and missing final newline, so any edit to the text
// must also update this test.
TEST(UserRuleText, CanonicalTextIsPinned) {
  EXPECT_EQ(platform::hash::sha256Hex(userRuleCanonicalText),
            "7f921ecf287f72e932e022fe9259782d43629ea50e7c244f2679026545a4a455");
  EXPECT_EQ(platform::text::split(userRuleCanonicalText, '\n').size(), 34u);
  EXPECT_FALSE(userRuleCanonicalText.ends_with("\n"));
}

TEST_F(UserRule, InstallMergesIntoThePersonalContext) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  };
  // Trailing blank lines of user text shrink to one "\n\n" separator. An outdated block is cut
  // from wherever it sits and the current block goes at the end: "A\n\n<old>\n\nB" becomes
  // "A\n\nB\n\n" plus kBlock. A current block is kept where it is.
  const Case cases[] = {
      {"absent key", std::nullopt, kBlock},
      {"user text", "Be brief.", "Be brief.\n\n" + kBlock},
      {"user text with blank lines", "Be brief.\n\n\n", "Be brief.\n\n" + kBlock},
      {"old block between user texts", "A\n\n" + kBegin + "\nold\n" + kEnd + "\n\nB", "A\n\nB\n\n" + kBlock},
      {"current block kept", "Mine\n\n" + kBlock, "Mine\n\n" + kBlock},
  };
  for (const Case& c : cases) {
    // Each case starts from its own "before" state.
    testsupport::sqliteExec(db(), "DELETE FROM ItemTable;");
    if (c.before) put(*c.before, false);
    ASSERT_TRUE(installCursorUserRule()) << c.what;
    ASSERT_TRUE(stored()) << c.what;
    EXPECT_EQ(stored()->first, c.after) << c.what;
    EXPECT_EQ(cursorUserRuleStatus(), IntegrationStatus::installed()) << c.what;
    // Installing again writes nothing.
    const std::string bytes = readFile(db());
    ASSERT_TRUE(installCursorUserRule()) << c.what;
    EXPECT_EQ(readFile(db()), bytes) << c.what;
  }
  // What the installer writes is a blob.
  testsupport::sqliteExec(db(), "DELETE FROM ItemTable;");
  // Seeded as text so the type check proves the installer converts the value to a blob.
  put("x", false);
  ASSERT_TRUE(installCursorUserRule());
  EXPECT_EQ(stored()->second, "blob");
}

TEST_F(UserRule, UninstallStripsTheBlockAndDeletesAnEmptiedKey) {
  // Stripping also drops the separators around the block: "Mine\n\n<block>\n\nAfter" becomes
  // "Mine\n\nAfter".
  put("Mine\n\n" + kBlock + "\n\nAfter");
  uninstallCursorUserRule();
  EXPECT_EQ(stored()->first, "Mine\n\nAfter");

  // When the block was the whole value, the row is deleted rather than left empty.
  put(kBlock);
  uninstallCursorUserRule();
  EXPECT_FALSE(stored().has_value());
  EXPECT_EQ(cursorUserRuleStatus(), IntegrationStatus::notInstalled());
  // Nothing to strip: nothing is written.
  const std::string bytes = readFile(db());
  uninstallCursorUserRule();
  EXPECT_EQ(readFile(db()), bytes);
}

TEST_F(UserRule, OlderCanonicalTextIsStaleUntilInstalled) {
  // Marker lines around other text count as an older canonical version: the status is stale and
  // install replaces the block in place.
  put("U\n\n" + kBegin + "\nAsk through AskQuestion.\n" + kEnd);
  EXPECT_EQ(cursorUserRuleStatus(), IntegrationStatus::stale());
  ASSERT_TRUE(installCursorUserRule());
  EXPECT_EQ(stored()->first, "U\n\n" + kBlock);
  EXPECT_EQ(cursorUserRuleStatus(), IntegrationStatus::installed());
}

TEST_F(UserRule, UnreadableContextIsNeverTakenAsEmpty) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string reasonPart;
  };
  // Declared outside the lambdas so the lock outlives arrange() and stays held through install,
  // status, uninstall and legacy clean-up, until the reset below.
  std::unique_ptr<testsupport::SqliteLock> lock;
  const Case cases[] = {
      {"locked past the busy time-out", [&] { put("Mine"); lock = std::make_unique<testsupport::SqliteLock>(db()); },
       "locked"},
      {"not UTF-8", [&] { put("Mine \xff\xfe"); }, "not UTF-8"},
      {"not a database", [&] { fs::remove(db()); std::ofstream(db()) << "garbage, not SQLite at all"; },
       "not a database"},
  };
  for (const Case& c : cases) {
    // A fresh database per case, because the "not a database" case overwrites the file.
    fs::remove(db());
    testsupport::makeItemTable(db());
    c.arrange();
    // The snapshot is taken after arranging, so the comparison at the end proves none of the later
    // calls wrote anything.
    const std::string bytes = readFile(db());
    auto installed = installCursorUserRule();
    ASSERT_FALSE(installed) << c.what;
    // Read failures share code 2; the specific reason sits between the fixed prefix and the fixed
    // suffix.
    EXPECT_EQ(installed.error().domain, "Vireo.Installer");
    EXPECT_EQ(installed.error().code, 2);
    EXPECT_TRUE(installed.error().description.starts_with("Cursor settings DB could not be read: ")) << installed.error().description;
    EXPECT_TRUE(installed.error().description.ends_with("; nothing was written. Quit Cursor and try again"));
    EXPECT_NE(installed.error().description.find(c.reasonPart), std::string::npos) << installed.error().description;
    const IntegrationStatus status = cursorUserRuleStatus();
    // The status is broken rather than notInstalled, so an unread context is never reported as
    // absent.
    EXPECT_EQ(status.kind, IntegrationStatus::Kind::broken) << c.what;
    EXPECT_TRUE(status.reason.starts_with("Cursor settings DB could not be read: ")) << status.reason;
    uninstallCursorUserRule();
    cleanupLegacyCursorGlobalRuleUserBlock();
    lock.reset();
    EXPECT_EQ(readFile(db()), bytes) << c.what;
  }
}

// A begin marker with no end marker: install refuses with code 2, and uninstall leaves the text as
// it is instead of cutting everything after the marker.
TEST_F(UserRule, StrayBeginMarkerIsRefusedAndKept) {
  const std::string text = "Mine\n" + kBegin + "\nwhat the user wrote after it";
  put(text);
  const std::string bytes = readFile(db());
  auto installed = installCursorUserRule();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            (InstallerError{"Vireo.Installer", 2,
                            "Cursor personal context has a begin marker without an end marker; delete the stray "
                            "marker line and try again"}));
  uninstallCursorUserRule();
  EXPECT_EQ(readFile(db()), bytes);
  EXPECT_EQ(stored()->first, text);
}

// Without the database, install fails with code 1 and does not create the file. Status is
// notInstalled while the presence folder exists and notDetected once it is removed.
TEST_F(UserRule, MissingDatabaseAndMissingCursor) {
  fs::remove(db());
  auto installed = installCursorUserRule();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), (InstallerError{"Vireo.Installer", 1,
                                               "Cursor settings DB not found at " + db().string() +
                                                   "; is Cursor installed?"}));
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_EQ(cursorUserRuleStatus(), IntegrationStatus::notInstalled());
  fs::remove_all(cursorPresenceDir());
  EXPECT_EQ(cursorUserRuleStatus(), IntegrationStatus::notDetected());
  // The channel state reports the editor as absent even for blank rules.
  EXPECT_EQ(globalRulesCursorChannelState(""), Channel::cursorNotDetected);
}

// On the main thread the default status does not read, so it gives notInstalled where a read would
// give broken. Passing readOnMainThread=true forces the read. An acknowledgement stored in config
// turns the status to installed, also without a read.
TEST_F(UserRule, MainThreadStatusOpensNothing) {
  // A file that is no database: any read would report the status as broken.
  fs::remove(db());
  std::ofstream(db()) << "not a database";
  setMainThreadCheck([] { return true; });
  EXPECT_EQ(cursorUserRuleStatus(), IntegrationStatus::notInstalled());
  EXPECT_EQ(cursorUserRuleStatus(/*readOnMainThread=*/true).kind, IntegrationStatus::Kind::broken);
  ASSERT_TRUE(acknowledgeUserRule());
  EXPECT_EQ(cursorUserRuleStatus(), IntegrationStatus::installed());
}

// Acknowledgements compare normalised values: "Rules\n\n" is saved as "Rules", and "Rules\r\n"
// matches it, so the second call writes nothing.
TEST_F(UserRule, AcknowledgementsSaveOnlyChanges) {
  ASSERT_TRUE(acknowledgeUserRule());
  EXPECT_TRUE(Config::load().userRuleAcknowledged);
  const fs::path config = Paths::configFile();
  const std::string bytes = readFile(config);
  ASSERT_TRUE(acknowledgeUserRule());
  EXPECT_EQ(readFile(config), bytes);
  ASSERT_TRUE(acknowledgeGlobalRulesCursor("Rules\n\n"));
  EXPECT_EQ(Config::load().globalRulesCursorAcknowledgedBody, "Rules");
  const std::string acknowledged = readFile(config);
  ASSERT_TRUE(acknowledgeGlobalRulesCursor("Rules\r\n"));
  EXPECT_EQ(readFile(config), acknowledged);

  // Removal clears the confirmation too.
  uninstallCursorUserRule();
  EXPECT_FALSE(Config::load().userRuleAcknowledged);
  ASSERT_TRUE(unacknowledgeGlobalRulesCursor());
  EXPECT_FALSE(Config::load().globalRulesCursorAcknowledged);
  EXPECT_FALSE(Config::load().globalRulesCursorAcknowledgedBody.has_value());
  const std::string cleared = readFile(config);
  // Clearing already-cleared flags must leave the file bytes unchanged.
  ASSERT_TRUE(unacknowledgeUserRule());
  ASSERT_TRUE(unacknowledgeGlobalRulesCursor());
  EXPECT_EQ(readFile(config), cleared);

  // Settings that cannot be read are not the defaults.
  fs::remove(config);
  // A directory where the config file belongs makes loading fail; both acknowledgements return
  // false and the directory is not replaced.
  fs::create_directories(config);
  EXPECT_FALSE(acknowledgeUserRule());
  EXPECT_FALSE(acknowledgeGlobalRulesCursor("x"));
  EXPECT_TRUE(fs::is_directory(config));
}

// Blank rules give notApplicable. With no project rules file the state is missing. A project file
// equal to the rules after whitespace trimming gives manualSetup, and a different one drifted.
// Once acknowledged, a matching body gives acknowledged (CR and trailing newlines ignored) and any
// other body needs a repaste.
TEST_F(UserRule, ChannelState) {
  EXPECT_EQ(globalRulesCursorChannelState("\n\n"), Channel::notApplicable);
  EXPECT_EQ(globalRulesCursorChannelState("Rules"), Channel::missing);

  const fs::path project = home_.home() / "proj";
  fs::create_directories(project);
  ASSERT_TRUE(CursorWorkspaceRulesSync::writeProjectRules(project.string(), "Rules"));
  EXPECT_EQ(globalRulesCursorChannelState("Rules\n"), Channel::manualSetup);
  EXPECT_EQ(globalRulesCursorChannelState("Other"), Channel::drifted);

  ASSERT_TRUE(acknowledgeGlobalRulesCursor("Rules\n"));
  EXPECT_EQ(globalRulesCursorChannelState("Rules\r\n\n"), Channel::acknowledged);
  EXPECT_EQ(globalRulesCursorChannelState("Rules 2"), Channel::needsRepaste);
}

TEST_F(UserRule, CursorRunningAsksPgrep) {
  struct Case {
    std::string script;
    bool running;
  };
  // Running only when the tool exits 0 with non-blank output: blank output, a failure exit, or
  // output followed by exit 1 all count as not running.
  for (const Case& c : {Case{"echo 4242", true}, Case{"echo '  '", false}, Case{"exit 1", false},
                        Case{"echo 4242; exit 1", false}}) {
    // The fake exits 9 unless it is called exactly as "-x Cursor", so a wrong argument list also
    // fails the case.
    const fs::path fake = home_.write("bin/pgrep", "#!/bin/sh\n[ \"$1\" = -x ] && [ \"$2\" = Cursor ] || exit 9\n" + c.script + "\n");
    fs::permissions(fake, fs::perms::owner_all);
    platform::tools::setPath("pgrep", fake.string());
    EXPECT_EQ(cursorRunning(), c.running) << c.script;
  }
  platform::tools::setPath("pgrep", (home_.home() / "missing").string());
  // A pgrep path that does not exist counts as not running.
  EXPECT_FALSE(cursorRunning());
}

TEST_F(UserRule, LegacyGlobalRulesBlockLeavesThePersonalContext) {
  const std::string legacy = std::string(globalRulesBeginMarker) + "\nold rules\n" + std::string(globalRulesEndMarker);
  put("Mine\n\n" + legacy + "\n\n" + kBlock);
  // The cache is seeded so the test can show that clean-up empties it.
  setCursorGlobalRuleCache(CursorGlobalRuleProbe{"old rules", std::nullopt, std::chrono::system_clock::now()}, true);
  // Only the legacy global-rules block is removed; the user text and the current user-rule block
  // stay.
  cleanupLegacyCursorGlobalRuleUserBlock();
  EXPECT_EQ(stored()->first, "Mine\n\n" + kBlock);
  EXPECT_TRUE(cursorGlobalRuleCacheEmpty());
}

}  // namespace cursor_user_rule_test
}  // namespace flarepost::Installer
