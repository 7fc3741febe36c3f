/*
 * Tests a marker-delimited managed block inside user-owned text: how it is found, how its body is
 * read, and how it is stripped. Also tests the sync stamp that wraps published rules, the JSON
 * record of the last sync, and the legacy per-editor rules file together with target lookup. Each
 * table case runs findManagedBlock, managedBlockBody and stripManagedBlock on the same text, so
 * the three must agree on where the block is.
 */
#include "core/installer/managed_rules_block.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace managed_rules_block_test {

using namespace flarepost;
namespace fs = std::filesystem;
using Kind = Installer::ManagedBlock::Kind;

// The markers are copied into std::string so the cases can build texts with +.
const std::string B(Installer::globalRulesBeginMarker);
const std::string E(Installer::globalRulesEndMarker);

TEST(ManagedRulesBlock, BodyAndStripping) {
  struct Case {
    std::string name, text;
    Kind kind;
    std::optional<std::string> body;
    std::string stripped;
  };
  // The body is trimmed of surrounding blank lines. Stripping joins the text on either side with a
  // single blank line and trims trailing newlines, so "before\n\n\n" plus a block plus
  // "\n\nafter\n\n" becomes "before\n\nafter". Only the first complete block counts, and an
  // unterminated block leaves the text untouched.
  for (const Case& c : std::initializer_list<Case>{
           {"no block", "user text\n", Kind::none, std::nullopt, "user text\n"},
           {"block alone", B + "\n\nrules\n\n" + E + "\n", Kind::complete, "rules", ""},
           {"user text around", "before\n\n\n" + B + "\nr\n" + E + "\n\nafter\n\n", Kind::complete, "r",
            "before\n\nafter"},
           {"two blocks: only the first", "a\n" + B + "\none\n" + E + "\n" + B + "\ntwo\n" + E + "\n", Kind::complete,
            "one", "a\n\n" + B + "\ntwo\n" + E},
           {"carriage returns", B + "\r\nr\r\n" + E, Kind::complete, "r", ""},
           // Without an end marker the text after the begin marker may be the user's: keep it all.
           {"unterminated", "keep\n" + B + "\nuser's own notes\n", Kind::unterminated, std::nullopt,
            "keep\n" + B + "\nuser's own notes\n"},
           {"end before begin", E + "\n" + B + "\nx", Kind::unterminated, std::nullopt, E + "\n" + B + "\nx"},
       }) {
    EXPECT_EQ(Installer::findManagedBlock(c.text, B, E).kind, c.kind) << c.name;
    EXPECT_EQ(Installer::managedBlockBody(c.text, B, E), c.body) << c.name;
    EXPECT_EQ(Installer::stripManagedBlock(c.text, B, E), c.stripped) << c.name;
  }
  // Only \n and \r are trimmed; the space before them stays.
  EXPECT_EQ(Installer::trimmingTrailingNewlines("x \n\r\n"), "x ");
}

TEST(ManagedRulesBlock, StampWrapAndUnwrap) {
  using namespace std::chrono;
  // A fixed instant given in milliseconds since the epoch, so the stamp text can be compared
  // exactly, fractional milliseconds included.
  const auto t = system_clock::time_point(milliseconds(1772719629250));  // 2026-03-05T14:07:09.250Z
  EXPECT_EQ(GlobalRulesSyncTracker::stampLine(t), "<!-- vireo-synced: 2026-03-05T14:07:09.250Z -->");
  // Wrapping trims the rules and puts the stamp line, a blank line, then the rules.
  EXPECT_EQ(GlobalRulesSyncTracker::wrapBodyForManagedBlock("\n  rules  \n\n", t),
            "<!-- vireo-synced: 2026-03-05T14:07:09.250Z -->\n\nrules");

  struct Case {
    std::string in, out;
  };
  // Unwrapping drops stamp lines and blank lines only at the start. A stamp after the rules stays,
  // trailing whitespace goes, and indentation after the first line is kept, so "  a\n  b  \n \n"
  // becomes "a\n  b".
  for (const Case& c : std::initializer_list<Case>{
           {"<!-- vireo-synced: a -->\n  <!-- vireo-synced: b -->\n\t\nrules\n", "rules"},
           {"rules\n<!-- vireo-synced: a -->\n\n", "rules\n<!-- vireo-synced: a -->"},
           {"<!-- vireo-synced: a -->", ""},
           {"  a\n  b  \n \n", "a\n  b"},
       }) {
    EXPECT_EQ(GlobalRulesSyncTracker::unwrapManagedBlockBody(c.in), c.out) << c.in;
  }
  // What is published compares equal however the rules text ends.
  EXPECT_EQ(GlobalRulesSyncTracker::unwrapManagedBlockBody(GlobalRulesSyncTracker::wrapBodyForManagedBlock("r\n\n", t)),
            "r");
}

TEST(ManagedRulesBlock, SyncRecord) {
  testsupport::TempHome home;
  // The hash is 16 lowercase hex digits taken over the trimmed text, so surrounding whitespace
  // does not change it.
  const std::string h = GlobalRulesSyncTracker::contentHash("rules");
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(GlobalRulesSyncTracker::contentHash("  rules\n\n"), h);
  EXPECT_NE(GlobalRulesSyncTracker::contentHash("rules!"), h);

  // No record exists before the first sync.
  EXPECT_EQ(GlobalRulesSyncTracker::load(), std::nullopt);
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772719629250));
  auto m = GlobalRulesSyncTracker::recordSync("rules\n", at);
  EXPECT_EQ(m.contentHash, h);
  // The instant is stored as seconds in a double: 1772719629250 ms becomes 1772719629.25.
  EXPECT_DOUBLE_EQ(m.lastSyncedAt, 1772719629.25);
  EXPECT_EQ(GlobalRulesSyncTracker::load(), m);
  // A record with missing fields, with invalid JSON, or with fields of the wrong type loads as
  // nothing rather than failing.
  for (std::string broken : {"{}", "not json", R"({"lastSyncedAt":"x","contentHash":"y"})"}) {
    home.write(".harrow/global-rules-sync.json", broken);
    EXPECT_EQ(GlobalRulesSyncTracker::load(), std::nullopt) << broken;
  }
  EXPECT_NE(GlobalRulesSyncTracker::formattedLastSync(1772719629.25, "en_US").find("2026"), std::string::npos);
}

TEST(ManagedRulesBlock, LegacyCursorRulesFile) {
  testsupport::TempHome home;
  // Publishing adds front matter and ends the body with one newline. Status compares trimmed text,
  // and publishing blank rules deletes the file.
  const fs::path file = CursorGlobalRulesFile::defaultURL();
  EXPECT_EQ(file, home.home() / ".cursor" / "rules" / "vireo-global.mdc");
  using State = Installer::GlobalRuleSyncState;
  EXPECT_EQ(CursorGlobalRulesFile::status("r", file), State::missing);
  ASSERT_TRUE(CursorGlobalRulesFile::publish("r\n\n", file));
  EXPECT_EQ(testsupport::readFile(file), "---\ndescription: Vireo global rules\nalwaysApply: true\n---\n\nr\n");
  EXPECT_EQ(CursorGlobalRulesFile::status("r", file), State::inSync);
  EXPECT_EQ(CursorGlobalRulesFile::status("r\n", file), State::inSync);
  EXPECT_EQ(CursorGlobalRulesFile::status("other", file), State::drifted);
  ASSERT_TRUE(CursorGlobalRulesFile::publish("\n", file));
  EXPECT_FALSE(fs::exists(file));
  CursorGlobalRulesFile::remove(file);  // a missing file is fine

  // Target names match case-sensitively, and the cursor target has no single rules file.
  EXPECT_EQ(Installer::globalRulesTarget("codex"), Installer::GlobalRulesTarget::codex);
  EXPECT_EQ(Installer::globalRulesTarget("Codex"), std::nullopt);
  EXPECT_EQ(Installer::fileURL(Installer::GlobalRulesTarget::claudeCode), home.home() / ".claude" / "CLAUDE.md");
  EXPECT_FALSE(Installer::fileURL(Installer::GlobalRulesTarget::cursor).has_value());
}

}  // namespace managed_rules_block_test
