#include "core/installer/cursor_workspace_rules_sync.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/json_full.h"

#include "core/foundation/config.h"
#include "core/foundation/paths.h"
#include "tests/support/test_support.h"

namespace cursor_workspace_rules_sync_test {

using flarepost::Config;
using flarepost::CursorWorkspaceRulesSync;
using flarepost::LegacyCursorWorkspaceRulesCleanup;
using State = flarepost::Installer::GlobalRuleSyncState;
namespace fs = std::filesystem;
using testsupport::readFile;

const std::string kBlock = "# BEGIN SABLE \u2014 managed by Harrow, do not edit\n.cursor/rules/sable.mdc\n# END SABLE";
const std::string kLegacyBegin = "# BEGIN VIREO \u2014 managed by Vireo Link, do not edit";

class Rules {
 public:
  Rules() {
    on_.globalRulesEnabled = true;
    on_.globalRulesCursorFile = true;
  }
  const Config& on() const { return on_; }
  fs::path home() const { return home_.home(); }
  fs::path project(const std::string& name) const {
    fs::path p = home_.home() / "work" / name;
    fs::create_directories(p);
    return p;
  }
  static fs::path rulesFile(const fs::path& p) { return p / ".cursor" / "rules" / "sable.mdc"; }
  void sync(const fs::path& p, std::string_view text) const {
    CursorWorkspaceRulesSync::ensureSynced(p.string(), text, on_);
  }

 private:
  testsupport::TempHome home_;
  testsupport::ScopedEnv cursorDir_{"SABLE_CURSOR_USER_DATA_DIR", std::nullopt};
  Config on_;
};

TEST(CursorWorkspaceRulesSync, WritesRulesGitignoreAndTracker) {
  Rules r;
  const fs::path p = r.project("a");
  r.sync(p, "\n  Be brief.\n");
  const std::string text = readFile(Rules::rulesFile(p));
  EXPECT_TRUE(text.starts_with("---\ndescription: Vireo global rules\nalwaysApply: true\n---\n\n<!-- vireo-synced: "));
  EXPECT_TRUE(text.ends_with(" -->\n\nBe brief.\n"));
  EXPECT_EQ(readFile(p / ".gitignore"), kBlock + "\n");
  EXPECT_EQ(CursorWorkspaceRulesSync::trackedProjects(), std::vector<std::string>{p.string()});
  EXPECT_EQ(CursorWorkspaceRulesSync::status("Be brief."), State::inSync);
  EXPECT_TRUE(CursorWorkspaceRulesSync::gitignoreBlockPresent(p.string()));

  // The same rules again leave the file as it is (no fresh stamp on every event); new rules rewrite it.
  r.sync(p / "sub/..", "Be brief.");
  EXPECT_EQ(readFile(Rules::rulesFile(p)), text);
  r.sync(p.string() + "/", "Be briefer.");
  EXPECT_TRUE(readFile(Rules::rulesFile(p)).ends_with("\n\nBe briefer.\n"));
  EXPECT_EQ(CursorWorkspaceRulesSync::status("Be brief."), State::drifted);
  // Different spellings of one project are tracked once.
  EXPECT_EQ(CursorWorkspaceRulesSync::trackedProjectCount(), 1u);
}

TEST(CursorWorkspaceRulesSync, GitignoreMerge) {
  struct Case {
    std::string name, existing, merged;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"empty", "", kBlock},
           {"user entries", "node_modules/\n\n", "node_modules/\n\n" + kBlock},
           {"already named in a comment", "# see .cursor/rules/sable.mdc\nx\n", "# see .cursor/rules/sable.mdc\nx\n"},
           {"legacy block replaced at the end", "a\n" + kLegacyBegin + "\n.cursor/rules/vireo-link.mdc\n# END VIREO\nb\n",
            "a\n\nb\n\n" + kBlock},
           // A legacy begin line without its end is no block: every line stays.
           {"unterminated legacy block", "a\n" + kLegacyBegin + "\nmine\n",
            "a\n" + kLegacyBegin + "\nmine\n\n" + kBlock},
       }) {
    EXPECT_EQ(CursorWorkspaceRulesSync::mergeGitignoreBlock(c.existing), c.merged) << c.name;
  }
  EXPECT_EQ(CursorWorkspaceRulesSync::stripGitignoreBlock("a\n\n" + kBlock + "\n"), "a");
}

TEST(CursorWorkspaceRulesSync, ProjectFileEdgeCases) {
  Rules r;
  // A link at the rules file is replaced by a file; its target is not written.
  const fs::path linked = r.project("linked");
  fs::create_directories(linked / ".cursor" / "rules");
  const fs::path target = r.home() / "elsewhere.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, Rules::rulesFile(linked));
  std::ofstream(linked / ".cursor" / "rules" / "vireo-link.mdc") << "old";
  r.sync(linked, "R");
  EXPECT_FALSE(fs::is_symlink(Rules::rulesFile(linked)));
  EXPECT_EQ(readFile(target), "keep");
  EXPECT_FALSE(fs::exists(linked / ".cursor" / "rules" / "vireo-link.mdc"));

  // A ".gitignore" that is not UTF-8 is left alone and the project is not taken on.
  const fs::path binary = r.project("binary");
  const std::string bytes = "a\xff\xfe\n";
  std::ofstream(binary / ".gitignore", std::ios::binary) << bytes;
  r.sync(binary, "R");
  EXPECT_EQ(readFile(binary / ".gitignore"), bytes);
  EXPECT_FALSE(fs::exists(Rules::rulesFile(binary)));

  // Folders that are not there, the root and the home folder are never written.
  for (const fs::path& bad : {r.home() / "work" / "missing", fs::path("/"), r.home()}) r.sync(bad, "R");
  EXPECT_FALSE(fs::exists(r.home() / "work" / "missing"));
  EXPECT_FALSE(fs::exists(r.home() / ".cursor" / "rules" / "sable.mdc"));
  EXPECT_EQ(CursorWorkspaceRulesSync::trackedProjects(), std::vector<std::string>{linked.string()});
}

// Nothing of a project's is written or removed through a link: a linked ".gitignore" that
// lacks the block is left alone and named in the result, a linked ".cursor" or
// ".cursor/rules" keeps the project out, and removals stop at such links too.
TEST(CursorWorkspaceRulesSync, LinksInAProjectAreNeverWrittenThrough) {
  Rules r;
  const fs::path outside = r.home() / "outside";
  fs::create_directories(outside);
  const std::string settings = "{\"hooks\": {}}\n";
  std::ofstream(outside / "settings.json") << settings;
  struct Case {
    const char* name;
    const char* link;
    fs::path target;
    std::string failure;  // empty: the project is taken on
  };
  const std::vector<Case> cases = {
      {"gitignore", ".gitignore", outside / "settings.json", "/.gitignore is a symbolic link; it was left unchanged"},
      {"dangling gitignore", ".gitignore", outside / "missing", "/.gitignore is a symbolic link; it was left unchanged"},
      {"cursor folder", ".cursor", outside, "/.cursor is a symbolic link; nothing is written through it"},
      {"rules folder", ".cursor/rules", outside, "/.cursor/rules is a symbolic link; nothing is written through it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = r.project(c.name);
    fs::create_directories((p / c.link).parent_path());
    fs::create_symlink(c.target, p / c.link);
    auto result = CursorWorkspaceRulesSync::writeProjectRules(p.string(), "R");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), p.string() + c.failure);
    EXPECT_EQ(CursorWorkspaceRulesSync::ensureGitignoreBlock(p.string()).has_value(), c.failure.find(".gitignore") == std::string::npos);
    EXPECT_EQ(readFile(outside / "settings.json"), settings);
    EXPECT_FALSE(fs::exists(outside / "missing"));
    EXPECT_FALSE(fs::exists(outside / "sable.mdc"));
    EXPECT_FALSE(fs::exists(outside / "rules"));
    EXPECT_TRUE(fs::is_symlink(p / c.link));
  }
  EXPECT_TRUE(CursorWorkspaceRulesSync::trackedProjects().empty());

  // A linked ".gitignore" whose target already ignores the rules file needs no write: the project is taken on.
  std::ofstream(outside / "shared-gitignore") << kBlock << "\n";
  const fs::path shared = r.project("shared");
  fs::create_symlink(outside / "shared-gitignore", shared / ".gitignore");
  EXPECT_TRUE(CursorWorkspaceRulesSync::writeProjectRules(shared.string(), "R").has_value());
  EXPECT_TRUE(fs::is_symlink(shared / ".gitignore"));
  EXPECT_EQ(readFile(outside / "shared-gitignore"), kBlock + "\n");

  // Removal and the legacy clean-up stop at a linked folder or ".gitignore" as well.
  const fs::path elsewhere = r.home() / "elsewhere";
  fs::create_directories(elsewhere / "rules");
  for (const char* name : {"sable.mdc", "vireo-link.mdc"}) std::ofstream(elsewhere / "rules" / name) << "theirs";
  const std::string legacyGitignore = kLegacyBegin + "\nx\n# END VIREO\n";
  std::ofstream(elsewhere / "gitignore") << legacyGitignore;
  const fs::path linked = r.project("linked");
  fs::create_symlink(elsewhere, linked / ".cursor");
  fs::create_symlink(elsewhere / "gitignore", linked / ".gitignore");
  CursorWorkspaceRulesSync::removeFromProject(linked.string());
  LegacyCursorWorkspaceRulesCleanup::cleanupProject(linked.string());
  for (const char* name : {"sable.mdc", "vireo-link.mdc"}) EXPECT_EQ(readFile(elsewhere / "rules" / name), "theirs");
  EXPECT_EQ(readFile(elsewhere / "gitignore"), legacyGitignore);
  EXPECT_TRUE(fs::is_symlink(linked / ".gitignore"));
}

TEST(CursorWorkspaceRulesSync, StatusRemovalAndChannelSwitches) {
  Rules r;
  EXPECT_EQ(CursorWorkspaceRulesSync::status("R"), State::missing);
  const fs::path a = r.project("a"), b = r.project("b");
  r.sync(a, "R");
  r.sync(b, "R");
  EXPECT_EQ(CursorWorkspaceRulesSync::status("R\n"), State::inSync);
  std::ofstream(Rules::rulesFile(b)) << "no front matter";
  EXPECT_EQ(CursorWorkspaceRulesSync::status("R"), State::drifted);
  fs::remove(Rules::rulesFile(a));
  fs::remove(Rules::rulesFile(b));
  EXPECT_EQ(CursorWorkspaceRulesSync::status("R"), State::missing);

  r.sync(a, "R");
  r.sync(b, "R");
  // Channel off: nothing removed.
  Config off = r.on();
  off.globalRulesCursorFile = false;
  CursorWorkspaceRulesSync::ensureSynced(a.string(), "", off);
  EXPECT_TRUE(fs::exists(Rules::rulesFile(a)));

  CursorWorkspaceRulesSync::removeFromProject(b.string() + "/");
  EXPECT_FALSE(fs::exists(Rules::rulesFile(b)));
  EXPECT_EQ(readFile(b / ".gitignore"), kBlock + "\n");
  EXPECT_EQ(CursorWorkspaceRulesSync::trackedProjects(), std::vector<std::string>{a.string()});

  // An empty rules text deactivates: every tracked file goes and the tracker is emptied.
  r.sync(b, "R");
  r.sync(a, " \n");
  EXPECT_FALSE(fs::exists(Rules::rulesFile(a)));
  EXPECT_FALSE(fs::exists(Rules::rulesFile(b)));
  EXPECT_TRUE(fs::exists(CursorWorkspaceRulesSync::trackerFile()));
  EXPECT_EQ(CursorWorkspaceRulesSync::trackedProjectCount(), 0u);
}

TEST(CursorWorkspaceRulesSync, LegacyCleanup) {
  Rules r;
  const fs::path a = r.project("a");
  r.sync(a, "R");
  std::ofstream(a / ".cursor" / "rules" / "vireo-link.mdc") << "old";
  std::ofstream(a / ".gitignore") << "x\n\n" << kLegacyBegin << "\n.cursor/rules/vireo-link.mdc\n# END VIREO\n\n"
                                  << kBlock << "\n";
  flarepost::Paths::ensureDirs();
  std::ofstream(CursorWorkspaceRulesSync::legacyCanonicalRulesURL()) << "old";
  const fs::path onlyLegacy = r.project("legacy");
  std::ofstream(onlyLegacy / ".gitignore") << kLegacyBegin << "\nx\n# END VIREO\n";

  auto tracked = CursorWorkspaceRulesSync::trackedProjects();
  tracked.push_back(onlyLegacy.string());
  std::ofstream(CursorWorkspaceRulesSync::trackerFile()) << platform::json::Json{{"paths", tracked}}.dump();
  LegacyCursorWorkspaceRulesCleanup::cleanupAllTracked();

  EXPECT_FALSE(fs::exists(Rules::rulesFile(a)));
  EXPECT_FALSE(fs::exists(a / ".cursor" / "rules" / "vireo-link.mdc"));
  EXPECT_EQ(readFile(a / ".gitignore"), "x\n\n" + kBlock + "\n");
  EXPECT_FALSE(fs::exists(onlyLegacy / ".gitignore"));
  EXPECT_FALSE(fs::exists(CursorWorkspaceRulesSync::trackerFile()));
  EXPECT_FALSE(fs::exists(CursorWorkspaceRulesSync::legacyCanonicalRulesURL()));
}

}  // namespace cursor_workspace_rules_sync_test
