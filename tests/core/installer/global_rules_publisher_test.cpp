/*
 * Tests global rules publishing. installGlobalRules writes a marked block into each target's rules
 * file: begin marker, a vireo-synced stamp line, a blank line, the rules text, and the end marker.
 * globalRuleStatus compares such a block with a given text, and uninstallGlobalRules takes the
 * block out again. The GlobalRules fixture gives each test a temporary home with
 * SABLE_CURSOR_USER_DATA_DIR held empty, plus helpers that build expected blocks and pin the stamp
 * so whole files compare exactly. Later tests drive GlobalRulesLifecycleCoordinator::reconcile
 * with stub and real steps, then the shutdown and legacy cleanup paths.
 */
#include "core/installer/global_rules_publisher.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/foundation/paths.h"
#include "core/installer/agent_paths.h"
#include "core/installer/cursor_workspace_rules_sync.h"
#include "tests/support/test_support.h"

namespace flarepost::Installer {
namespace global_rules_publisher_test {

namespace fs = std::filesystem;
using testsupport::readFile;
using Target = GlobalRulesTarget;
using State = GlobalRuleSyncState;

// The markers are kept as std::string so they can be concatenated into expected file text.
const std::string kBegin(globalRulesBeginMarker);
const std::string kEnd(globalRulesEndMarker);

// Builds a block in the publisher's layout: block("R") is begin, stamp, blank line, "R", end, with
// no trailing newline, so callers add "\n" where the file ends. The default stamp is the same one
// unstamped() substitutes, so expected and actual text agree.
std::string block(std::string_view body, std::string_view stamp = "<!-- vireo-synced: 2026-03-05T14:07:09.250Z -->") {
  return kBegin + "\n" + std::string(stamp) + "\n\n" + std::string(body) + "\n" + kEnd;
}

// Returns only the permission bits, masking off the file-type bits of st_mode.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class GlobalRules : public ::testing::Test {
 protected:
  fs::path claudeMd() const { return home_.home() / ".claude" / "CLAUDE.md"; }
  // Goes through codexHomeDir(), so this path follows CODEX_HOME when a test sets it.
  fs::path agentsMd() const { return codexHomeDir() / "AGENTS.md"; }
  static fs::path syncRecord() { return Paths::root() / "global-rules-sync.json"; }
  // Creates missing parent folders first. The file is opened in binary mode so bytes such as
  // "\xff" and "\r" are written exactly.
  void write(const fs::path& p, std::string_view text) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The file with its stamp line replaced by a fixed one, for comparisons.
  static std::string unstamped(std::string text) {
    // Only the first stamp is replaced. The +4 covers the length of " -->", so the whole comment
    // is swapped; text with no stamp is returned unchanged.
    const auto at = text.find("<!-- vireo-synced: ");
    if (at != std::string::npos) text.replace(at, text.find(" -->", at) + 4 - at, "<!-- vireo-synced: 2026-03-05T14:07:09.250Z -->");
    return text;
  }

  testsupport::TempHome home_;
  // Holds SABLE_CURSOR_USER_DATA_DIR with no value for as long as each test runs.
  testsupport::ScopedEnv cursorDir_{"SABLE_CURSOR_USER_DATA_DIR", std::nullopt};
};

TEST_F(GlobalRules, PublishPlacesTheBlockAfterTheUserText) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    std::string after;
  };
  // The expected results show that an old block is cut out, the text around it is joined by a
  // single blank line ("Top\n\n" and "\n\nBottom\n\n" become "Top\n\nBottom\n\n"), and the new
  // block always goes at the end, after one blank line.
  const Case cases[] = {
      {"missing file and folder", std::nullopt, block("Be brief.") + "\n"},
      {"one line of user text", "Mine\n", "Mine\n\n" + block("Be brief.") + "\n"},
      {"text around an old block", "Top\n\n" + block("old") + "\n\nBottom\n\n", "Top\n\nBottom\n\n" + block("Be brief.") + "\n"},
      {"block only", block("old") + "\n", block("Be brief.") + "\n"},
  };
  for (const Case& c : cases) {
    // The `.claude` folder is wiped each round so no case sees the previous case's file.
    fs::remove_all(home_.home() / ".claude");
    if (c.before) write(claudeMd(), *c.before);
    // The trailing blank lines of "Be brief.\n\n" are dropped in the written block, and status
    // with "Be brief.\n" still counts as in sync.
    ASSERT_TRUE(installGlobalRules("Be brief.\n\n", {Target::claudeCode})) << c.what;
    EXPECT_EQ(unstamped(readFile(claudeMd())), c.after) << c.what;
    EXPECT_EQ(globalRuleStatus("Be brief.\n", Target::claudeCode), State::inSync) << c.what;
  }
  // The Codex home is created as well.
  ASSERT_TRUE(installGlobalRules("Be brief.", {Target::codex}));
  // Publishing to the codex target creates its home folder and AGENTS.md.
  EXPECT_EQ(unstamped(readFile(agentsMd())), block("Be brief.") + "\n");
}

// Each agent reads its rules in its own home, wherever its variable moves it.
TEST_F(GlobalRules, RulesGoWhereTheAgentsVariablesPointThem) {
  const fs::path claude = home_.home() / "conf/claude";
  const fs::path codex = home_.home() / "conf/codex";
  testsupport::ScopedEnv claudeDir{"CLAUDE_CONFIG_DIR", claude.string()};
  testsupport::ScopedEnv codexHome{"CODEX_HOME", codex.string()};
  ASSERT_TRUE(installGlobalRules("Be brief.", {Target::claudeCode, Target::codex}));
  EXPECT_EQ(unstamped(readFile(claude / "CLAUDE.md")), block("Be brief.") + "\n");
  EXPECT_EQ(unstamped(readFile(codex / "AGENTS.md")), block("Be brief.") + "\n");
  // With both variables set, the default `.claude` and `.codex` folders must not even be created.
  EXPECT_FALSE(fs::exists(home_.home() / ".claude"));
  EXPECT_FALSE(fs::exists(home_.home() / ".codex"));
  EXPECT_EQ(globalRuleStatus("Be brief.", Target::claudeCode), State::inSync);
}

// Claude Code takes a CLAUDE_CONFIG_DIR that is not an absolute path from wherever it starts:
// its rules file is then nowhere we can name. Publishing fails for Claude Code alone, and no
// CLAUDE.md where the value once led is written, counted or cleaned.
TEST_F(GlobalRules, AClaudeConfigDirThatIsNotAnAbsolutePathTakesNoRules) {
  testsupport::TempDir cwd;
  testsupport::ScopedCurrentFolder here(cwd.path());
  for (const std::string& value : std::vector<std::string>{"~/cc", "rel/cc", " " + (cwd / "abs").string()}) {
    SCOPED_TRACE(value);
    // Each round seeds a CLAUDE.md, holding user text and an old block, at every place the value
    // could be read as pointing.
    const std::vector<fs::path> elsewhere{home_.home() / "cc/CLAUDE.md", cwd / "rel/cc/CLAUDE.md", cwd / "abs/CLAUDE.md"};
    const std::string theirs = "Mine\n\n" + block("Old.") + "\n";
    for (const auto& file : elsewhere) write(file, theirs);
    testsupport::ScopedEnv claudeDir{"CLAUDE_CONFIG_DIR", value};

    auto result = installGlobalRules("Be brief.", {Target::claudeCode, Target::codex});
    ASSERT_FALSE(result);
    // The whole error text is pinned, quoting the value exactly as it was given.
    EXPECT_EQ(result.error().description,
              "claudeCode: CLAUDE_CONFIG_DIR is \"" + value +
                  "\", not an absolute path: Claude Code takes it from whatever folder it starts in, so it names "
                  "no single folder; nothing was written");
    // The codex target is still published even though claudeCode failed.
    EXPECT_EQ(unstamped(readFile(agentsMd())), block("Be brief.") + "\n");
    // Although the seeded files hold a block with "Old.", status reports missing because no file
    // can be named.
    EXPECT_EQ(globalRuleStatus("Old.", Target::claudeCode), State::missing);
    uninstallGlobalRules({Target::claudeCode});
    // Removal must leave every seeded file as it was.
    for (const auto& file : elsewhere) EXPECT_EQ(readFile(file), theirs) << file;
    EXPECT_FALSE(fs::exists(home_.home() / ".claude"));
  }
}

TEST_F(GlobalRules, SameTextTwiceKeepsBytesAndStampAndUpdatesTheRecord) {
  // A successful run over all targets writes the sync record, which stores the hash of the trimmed
  // text "Rules".
  ASSERT_TRUE(installGlobalRules("Rules", {Target::claudeCode, Target::codex}));
  const std::string bytes = readFile(claudeMd());
  const auto mtime = fs::last_write_time(claudeMd());
  const auto first = GlobalRulesSyncTracker::load();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->contentHash, GlobalRulesSyncTracker::contentHash("Rules"));
  // The record is deleted so the second run has to write it again even though no rules file
  // changes.
  fs::remove(syncRecord());
  // "Rules\n" trims to the same text, so the block is left alone.
  ASSERT_TRUE(installGlobalRules("Rules\n", {Target::claudeCode, Target::codex}));
  EXPECT_EQ(readFile(claudeMd()), bytes);
  // An unchanged modification time shows the file was not rewritten, so the stamp stays as first
  // written.
  EXPECT_EQ(fs::last_write_time(claudeMd()), mtime);
  EXPECT_TRUE(GlobalRulesSyncTracker::load().has_value());
}

TEST_F(GlobalRules, FilesThatCannotBeTakenAsTextFailOnlyTheirTarget) {
  // A non-UTF-8 CLAUDE.md and a folder in AGENTS.md's place; the Cursor step still runs.
  write(claudeMd(), "Mine \xff\n");
  fs::create_directories(agentsMd());
  // The codex target fails because AGENTS.md is a directory.
  auto result = installGlobalRules("Rules", {Target::claudeCode, Target::codex, Target::cursor});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().domain, "Vireo.GlobalRules");
  EXPECT_EQ(result.error().code, 1);
  // Target errors are joined by newlines in target order, each prefixed with the target's name.
  const std::string expected = "claudeCode: " + claudeMd().string() + " is not UTF-8 text\ncodex: " +
                               agentsMd().string() + " could not be read: Is a directory";
  EXPECT_EQ(result.error().description, expected);
  EXPECT_EQ(readFile(claudeMd()), "Mine \xff\n");
  // No sync record is written while any target fails.
  EXPECT_FALSE(fs::exists(syncRecord()));
  EXPECT_EQ(globalRuleStatus("Rules", Target::claudeCode), State::missing);

  // Removal skips both.
  uninstallGlobalRules({Target::claudeCode, Target::codex});
  EXPECT_EQ(readFile(claudeMd()), "Mine \xff\n");
  EXPECT_TRUE(fs::is_directory(agentsMd()));
}

TEST_F(GlobalRules, StrayBeginMarkerIsRefusedAndKept) {
  // The begin marker has no matching end marker, so the publisher cannot tell where a block would
  // stop.
  const std::string text = "Mine\n" + kBegin + "\nwritten by the user after the marker\n";
  write(claudeMd(), text);
  auto result = installGlobalRules("Rules", {Target::claudeCode, Target::codex});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description,
            "claudeCode: " + claudeMd().string() +
                " has a begin marker without an end marker; delete the stray marker line and try again");
  EXPECT_EQ(readFile(claudeMd()), text);
  // The other target was still published.
  EXPECT_EQ(globalRuleStatus("Rules", Target::codex), State::inSync);
  uninstallGlobalRules({Target::claudeCode});
  EXPECT_EQ(readFile(claudeMd()), text);
}

TEST_F(GlobalRules, RemovalKeepsUserTextAndDeletesABlockOnlyFile) {
  write(claudeMd(), "Top\n\n" + block("R") + "\n\nBottom\n");
  write(agentsMd(), block("R") + "\n");
  uninstallGlobalRules({Target::claudeCode, Target::codex});
  // The block and the blank lines that separated it are removed, joining "Top" and "Bottom" with
  // one blank line.
  EXPECT_EQ(readFile(claudeMd()), "Top\n\nBottom\n");
  // A file that held only the block is deleted, not left empty.
  EXPECT_FALSE(fs::exists(agentsMd()));
  // A missing file stays missing; a file without a block is not rewritten.
  const auto mtime = fs::last_write_time(claudeMd());
  uninstallGlobalRules({Target::claudeCode, Target::codex});
  EXPECT_FALSE(fs::exists(agentsMd()));
  // An unchanged time shows a file without a block is not rewritten.
  EXPECT_EQ(fs::last_write_time(claudeMd()), mtime);
}

TEST_F(GlobalRules, RewritesKeepTheModeAndWriteThroughLinks) {
  const fs::path real = home_.home() / "dotfiles" / "CLAUDE.md";
  write(real, "Mine\n");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(claudeMd().parent_path());
  // CLAUDE.md becomes a link to a 0600 file elsewhere, and AGENTS.md is a plain file with mode
  // 0640.
  fs::create_symlink(real, claudeMd());
  write(agentsMd(), "Codex notes\n");
  fs::permissions(agentsMd(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  ASSERT_TRUE(installGlobalRules("Rules", {Target::claudeCode, Target::codex}));
  // The link itself survives and the block lands in the file it points to.
  EXPECT_TRUE(fs::is_symlink(claudeMd()));
  EXPECT_EQ(unstamped(readFile(real)), "Mine\n\n" + block("Rules") + "\n");
  EXPECT_EQ(modeOf(real), 0600u);
  EXPECT_EQ(modeOf(agentsMd()), 0640u);

  uninstallGlobalRules({Target::claudeCode, Target::codex});
  EXPECT_TRUE(fs::is_symlink(claudeMd()));
  EXPECT_EQ(readFile(real), "Mine\n");
  EXPECT_EQ(modeOf(agentsMd()), 0640u);

  // A linked file holding only the block is emptied, not unlinked with the block left behind.
  ASSERT_TRUE(installGlobalRules("Rules", {Target::claudeCode}));
  write(real, block("Rules") + "\n");
  uninstallGlobalRules({Target::claudeCode});
  EXPECT_TRUE(fs::is_symlink(claudeMd()));
  // A linked file holding only the block is emptied rather than removed.
  EXPECT_EQ(readFile(real), "");
}

TEST_F(GlobalRules, Status) {
  EXPECT_EQ(globalRuleStatus("R", Target::claudeCode), State::missing);
  write(claudeMd(), "no block\n");
  EXPECT_EQ(globalRuleStatus("R", Target::claudeCode), State::missing);
  // The block's body itself starts with another stamp line and blank line, and it still counts as
  // in sync with "R\n\n".
  write(claudeMd(), "x\n\n" + block("<!-- vireo-synced: 2020 -->\n\nR") + "\n");
  EXPECT_EQ(globalRuleStatus("R\n\n", Target::claudeCode), State::inSync);
  write(claudeMd(), "x\n\n" + block("R edited by hand") + "\n");
  // Any other body in the block counts as drifted.
  EXPECT_EQ(globalRuleStatus("R", Target::claudeCode), State::drifted);
  // With no Cursor rules file in the temporary home, the cursor target reports missing.
  EXPECT_EQ(globalRuleStatus("R", Target::cursor), State::missing);
}

TEST(GlobalRulesLifecycle, ReconcileLists) {
  using Targets = std::vector<Target>;
  struct Case {
    const char* what;
    std::string text;
    Targets enabled;
    bool publish;
    std::optional<Targets> installed;
    Targets removed;
  };
  // Each case lists the targets handed to install, or nullopt when install must not be called, and
  // those handed to uninstall. Install gets the enabled targets with duplicates removed, in
  // claudeCode, codex, cursor order. Uninstall gets the rest. Publishing off, whitespace-only text
  // or nothing enabled sends all three to uninstall.
  const Case cases[] = {
      {"cursor and claude", "R", {Target::cursor, Target::claudeCode}, true, Targets{Target::claudeCode, Target::cursor},
       {Target::codex}},
      {"duplicates", "R", {Target::codex, Target::codex}, true, Targets{Target::codex}, {Target::claudeCode, Target::cursor}},
      {"publishing off", "R", {Target::cursor}, false, std::nullopt, {Target::claudeCode, Target::codex, Target::cursor}},
      {"blank text", " \n\t", {Target::cursor}, true, std::nullopt, {Target::claudeCode, Target::codex, Target::cursor}},
      {"all enabled", " R\n", {Target::cursor, Target::codex, Target::claudeCode}, true,
       Targets{Target::claudeCode, Target::codex, Target::cursor}, {}},
      {"none enabled", "R", {}, true, std::nullopt, {Target::claudeCode, Target::codex, Target::cursor}},
  };
  for (const Case& c : cases) {
    std::optional<Targets> installed;
    std::string installedText;
    std::optional<Targets> removed;
    // The two lambdas stand in for the real install and uninstall steps and only record what they
    // were given.
    auto result = GlobalRulesLifecycleCoordinator::reconcile(
        c.text, c.enabled, c.publish,
        [&](std::string_view t, const Targets& targets) -> std::expected<void, InstallerError> {
          installed = targets;
          installedText = t;
          return {};
        },
        [&](const Targets& targets) { removed = targets; });
    EXPECT_TRUE(result) << c.what;
    EXPECT_EQ(installed, c.installed) << c.what;
    if (installed) {
      // The text reaches install untrimmed: " R\n" arrives as " R\n".
      EXPECT_EQ(installedText, c.text) << c.what;
    }
    // removed is an optional compared with a list, so even an empty list means uninstall was
    // called; in the "all enabled" case it runs with no targets.
    EXPECT_EQ(removed, c.removed) << c.what;
  }

  // A failed install: the removals still run, then the error comes back.
  std::vector<std::string> calls;
  auto failed = GlobalRulesLifecycleCoordinator::reconcile(
      "R", {Target::claudeCode}, true,
      [&](std::string_view, const Targets&) -> std::expected<void, InstallerError> {
        calls.push_back("install");
        return std::unexpected(InstallerError{"Vireo.GlobalRules", 1, "claudeCode: broken"});
      },
      [&](const Targets& targets) { calls.push_back("uninstall " + std::to_string(targets.size())); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description, "claudeCode: broken");
  // Install runs first; uninstall then runs for the two other targets, and only afterwards does
  // the error come back.
  EXPECT_EQ(calls, (std::vector<std::string>{"install", "uninstall 2"}));
}

TEST_F(GlobalRules, ReconcileWithTheRealStepsRemovesAfterAFailure) {
  write(agentsMd(), "Codex\n\n" + block("old") + "\n");
  // A folder where CLAUDE.md belongs makes the real install fail for claudeCode.
  fs::create_directories(claudeMd());  // a folder in CLAUDE.md's place
  auto result = GlobalRulesLifecycleCoordinator::reconcile("Rules", {Target::claudeCode}, true);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().description.starts_with("claudeCode: ")) << result.error().description;
  // Only the one failing target is reported, so the description has no newline.
  EXPECT_EQ(result.error().description.find('\n'), std::string::npos);
  // The codex block is still removed after the failed install, leaving just the user text.
  EXPECT_EQ(readFile(agentsMd()), "Codex\n");
  EXPECT_FALSE(fs::exists(syncRecord()));
}

TEST_F(GlobalRules, ShutdownOnAnEmptyMachine) {
  GlobalRulesLifecycleCoordinator::removeAllOnShutdown();
  EXPECT_FALSE(fs::exists(claudeMd()));
  EXPECT_FALSE(fs::exists(agentsMd()));
  EXPECT_TRUE(CursorWorkspaceRulesSync::trackedProjects().empty());
  // Shutdown leaves a tracker file whose content is an empty "paths" list. Spaces and newlines are
  // stripped so layout does not matter.
  std::string tracker = readFile(CursorWorkspaceRulesSync::trackerFile());
  std::erase_if(tracker, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_EQ(tracker, "{\"paths\":[]}");

  // Legacy files go.
  write(CursorGlobalRulesFile::defaultURL(), "old");
  write(CursorWorkspaceRulesSync::legacyCanonicalRulesURL(), "old");
  GlobalRulesLifecycleCoordinator::cleanupLegacyArtifacts();
  EXPECT_FALSE(fs::exists(CursorGlobalRulesFile::defaultURL()));
  EXPECT_FALSE(fs::exists(CursorWorkspaceRulesSync::legacyCanonicalRulesURL()));
}

}  // namespace global_rules_publisher_test
}  // namespace flarepost::Installer
