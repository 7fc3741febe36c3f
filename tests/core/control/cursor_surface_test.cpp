/*
 * Tests how a Cursor conversation is placed on a surface, the editor ("ide") or the agents window
 * ("agents"). CursorData points SABLE_CURSOR_USER_DATA_DIR at a temporary folder and builds
 * workspace-storage entries and the global state database with the sqlite fixture helpers.
 * parentWith builds a one-entry process table, so each case chooses the parent command line that
 * detection reads. The tests cover command-line inference, reading composer ids from the
 * databases, how detect weighs the process against those databases, the pure decision helpers and
 * the path rule for workspace roots.
 */
#include "platform/json_full.h"
#include "core/control/cursor_surface.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "core/control/cursor_workspace_match.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace cursor_surface_test {

using flarepost::AgentSession;
using flarepost::CursorHistoryJumpTarget;
using flarepost::CursorIDEState;
using flarepost::CursorSurfaceDetector;
using flarepost::CursorWorkspaceMatch;
namespace fs = std::filesystem;
using opt = std::optional<std::string>;

// Cursor's user-data folder in a temporary place, with workspace storage and the global database.
class CursorData {
 public:
  // dir_ is declared before env_, so the temporary folder exists by the time env_ is built from
  // its path.
  CursorData() : env_("SABLE_CURSOR_USER_DATA_DIR", (dir_ / "Cursor").string()) {}

  fs::path root() const { return dir_ / "Cursor"; }
  fs::path project(std::string_view name) const { return dir_ / "projects" / name; }
  fs::path globalDb() const { return root() / "User" / "globalStorage" / "state.vscdb"; }

  // One workspace-storage entry; returns its database path (created only when withDb).
  fs::path workspace(std::string_view entry, std::string_view workspaceJson, bool withDb = true) const {
    fs::path folder = root() / "User" / "workspaceStorage" / entry;
    // TempDir::write takes a path relative to the temporary folder, hence lexically_relative.
    dir_.write((folder / "workspace.json").lexically_relative(dir_.path()).string(), workspaceJson);
    fs::path db = folder / "state.vscdb";
    // Without withDb only workspace.json exists, yet the would-be database path is still returned.
    if (withDb) testsupport::makeItemTable(db);
    return db;
  }
  // The url is placed between the quotes as is, without escaping.
  static std::string folderJson(std::string_view url) { return "{\"folder\":\"" + std::string(url) + "\"}"; }

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
};

// A nullopt command models a process whose command line cannot be read.
platform::FixedProcessTable parentWith(pid_t pid, opt command) {
  platform::FixedProcessTable::Entry e;
  e.pid = pid;
  e.commandLine = std::move(command);
  return platform::FixedProcessTable({e});
}

TEST(CursorSurface, InferFromCommandLine) {
  struct Case {
    opt command;
    opt surface;
  };
  // Cursor's extension-host helper; the cases below show the plain type giving "ide" and an
  // agents-window mention, in any letter case, giving "agents".
  const std::string app = "/Applications/Cursor.app/Contents/Frameworks/Cursor Helper (Plugin).app/Contents/MacOS/"
                          "Cursor Helper (Plugin)";
  for (const Case& c : std::initializer_list<Case>{
           {app + " --type=extension-host", "ide"},
           {app + " --type=extension-host --window=Agents Window", "agents"},
           {"/usr/share/cursor/cursor --AGENTS WINDOW", "agents"},
           {"/usr/bin/node extension-host agents window", std::nullopt},
           {"/usr/share/cursor/cursor --type=renderer", std::nullopt},
           {std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(CursorSurfaceDetector::infer(c.command), c.surface) << c.command.value_or("<none>");
  }
}

TEST(CursorSurface, ProcessCommandOnlyForRealParents) {
  auto table = parentWith(1, "/sbin/launchd cursor extension-host");
  // An absent pid, 0, 1 or a negative pid gives nullopt, even though the table has an entry for
  // pid 1.
  for (std::optional<std::int64_t> pid : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
                                          std::optional<std::int64_t>{1}, std::optional<std::int64_t>{-5}}) {
    EXPECT_EQ(CursorSurfaceDetector::processCommand(pid, table), std::nullopt);
  }
  // The command line is trimmed, and one that is only whitespace counts as absent.
  EXPECT_EQ(CursorSurfaceDetector::processCommand(77, parentWith(77, "  /x/cursor --type=extension-host \n")),
            "/x/cursor --type=extension-host");
  EXPECT_EQ(CursorSurfaceDetector::processCommand(77, parentWith(77, " \n")), std::nullopt);
  // The live table reads /proc: this test's own parent has a command line.
  EXPECT_TRUE(CursorSurfaceDetector::processCommand(getppid()).has_value());
  // Without a composer id no database is read and the process decides.
  CursorData data;
  // With no working directory and no composer id, the process command alone yields "ide".
  EXPECT_EQ(CursorSurfaceDetector::detect(77, std::nullopt, std::nullopt, parentWith(77, "cursor extension-host")), "ide");
  EXPECT_EQ(CursorSurfaceDetector::detect(std::nullopt, std::nullopt, "", table), std::nullopt);
}

TEST(CursorSurface, DetectWeighsProcessAgainstCursorsDatabases) {
  CursorData data;
  fs::path project = data.project("My Project");
  fs::create_directories(project);
  // The workspace url spells the space as %20, while the folder on disk has a real space.
  const std::string url = "file://" + data.project("My%20Project").string();
  // A remote workspace, an entry without "folder" and one for the folder without a database come first.
  data.workspace("0-remote", CursorData::folderJson("vscode-remote://ssh-remote%2Bbox" + data.project("My%20Project").string()));
  data.workspace("1-nofolder", "{\"other\":1}");
  data.workspace("2-nodb", CursorData::folderJson(url), false);
  fs::path wsDb = data.workspace("3-real", CursorData::folderJson(url));
  testsupport::putItem(wsDb, "composer.composerData",
                       R"({"lastFocusedComposerIds":["c-ide","c-both"],"selectedComposerIds":["c-sel"],)"
                       R"("allComposers":[{"composerId":"c-all"},{"name":"no id"}]})",
                       true);
  // c-both is selected in the agents window while also last focused in the editor.
  testsupport::putItem(data.globalDb(), "cursor/glass.selectedAgent", "c-both");

  EXPECT_EQ(CursorIDEState::workspaceStateDatabase(project.string()), wsDb);
  // A trailing "/./" still resolves to the same workspace database.
  EXPECT_EQ(CursorIDEState::workspaceStateDatabase(project.string() + "/./"), wsDb);
  EXPECT_EQ(CursorIDEState::lastFocusedComposerIds(project.string()), (std::vector<std::string>{"c-ide", "c-both"}));
  // Known ids join last-focused, selected and allComposers ids, and the allComposers entry without
  // a composerId is skipped.
  EXPECT_EQ(CursorIDEState::knownIDEComposerIds(project.string()),
            (std::set<std::string>{"c-ide", "c-both", "c-sel", "c-all"}));

  struct Case {
    opt command;
    std::string composer;
    opt surface;
  };
  const std::string ideCmd = "/usr/share/cursor/cursor --type=extension-host";
  const std::string agentsCmd = "/usr/share/cursor/cursor --type=extension-host agents window";
  for (const Case& c : std::initializer_list<Case>{
           {ideCmd, "c-both", "ide"},          // selected, but also last focused in the editor
           {std::nullopt, "c-ide", "ide"},
           {std::nullopt, "c-unknown", std::nullopt},
           {agentsCmd, "c-ide", "agents"},     // the process reading of the agents window wins
       }) {
    auto table = parentWith(900, c.command);
    EXPECT_EQ(CursorSurfaceDetector::detect(900, project.string(), c.composer, table), c.surface) << c.composer;
  }
  // Selected in the agents window and not focused in the editor: the selection outweighs the process.
  testsupport::putItem(data.globalDb(), "cursor/glass.selectedAgent", "c-glass");
  EXPECT_EQ(CursorSurfaceDetector::detect(900, project.string(), "c-glass", parentWith(900, ideCmd)), "agents");
}

TEST(CursorSurface, KnownAgentsWindowIdsAndHistoricalSurface) {
  CursorData data;
  // Before any items are written there are no agents-window ids.
  EXPECT_EQ(CursorIDEState::knownGlassComposerIds(), std::set<std::string>{});
  const std::string p = "cursor/glass.editorPanelFullscreen/";
  testsupport::putItem(data.globalDb(), p + "c-full", "true");
  // A key ending at the prefix and a key missing the slash do not count as ids.
  testsupport::putItem(data.globalDb(), p, "true");  // nothing after the prefix
  testsupport::putItem(data.globalDb(), "cursor/glass.editorPanelFullscreenXc-near", "true");
  // The stored selection is trimmed before use.
  testsupport::putItem(data.globalDb(), "cursor/glass.selectedAgent", "  c-sel\n");
  EXPECT_EQ(CursorIDEState::glassSelectedComposerId(), "c-sel");
  EXPECT_EQ(CursorIDEState::knownGlassComposerIds(), (std::set<std::string>{"c-full", "c-sel"}));

  // History: neither database knows the id, so a working directory means the editor.
  EXPECT_EQ(CursorIDEState::historicalSurface("/nowhere/known", "c-x"), "ide");
  // A blank working directory gives nothing.
  EXPECT_EQ(CursorIDEState::historicalSurface(" \n", "c-x"), std::nullopt);
  // An id known only to the agents window gives "agents" even without a directory.
  EXPECT_EQ(CursorIDEState::historicalSurface(std::nullopt, "c-full"), "agents");
  EXPECT_EQ(CursorIDEState::historicalSurface("/x", ""), std::nullopt);
  EXPECT_EQ(CursorIDEState::persistedExactSurface(std::nullopt, "c-sel"), "agents");
  // The captured "ide" is kept here although c-sel is the agents-window selection.
  EXPECT_EQ(CursorSurfaceDetector::resolveExactConversationSurface("ide", "c-sel", std::nullopt), "ide");
  EXPECT_EQ(CursorSurfaceDetector::resolveExactConversationSurface("IDE", "c-none", std::nullopt), std::nullopt);
  // openClickSurface moves an editor click to "agents" for an id the agents window knows, and
  // keeps "ide" for an empty id.
  EXPECT_EQ(CursorSurfaceDetector::openClickSurface("ide", "c-full", std::nullopt), "agents");
  EXPECT_EQ(CursorSurfaceDetector::openClickSurface("ide", "", std::nullopt), "ide");
  EXPECT_EQ(CursorSurfaceDetector::openClickSurface(std::nullopt, "c-none", std::nullopt), std::nullopt);
}

TEST(CursorSurface, ComposerDataParsing) {
  // One non-string entry empties the whole list, and a top level that is not an object gives
  // nothing.
  EXPECT_EQ(CursorIDEState::parseLastFocusedComposerIds(R"({"lastFocusedComposerIds":["a",1]})"),
            std::vector<std::string>{});
  EXPECT_EQ(CursorIDEState::parseLastFocusedComposerIds("[1]"), std::vector<std::string>{});
  // A non-object in allComposers leaves only the selected ids, and text that is not JSON gives an
  // empty set.
  EXPECT_EQ(CursorIDEState::parseComposerIds(R"({"selectedComposerIds":["a"],"allComposers":[{"composerId":"b"},2]})"),
            std::set<std::string>{"a"});
  EXPECT_EQ(CursorIDEState::parseComposerIds("not json"), std::set<std::string>{});
}

TEST(CursorSurface, PureDecisions) {
  struct OpenCase {
    opt captured, id;
    std::set<std::string> ide, glass;
    opt surface;
  };
  // In these cases an id known only to the agents window moves "ide" to "agents", an id known to
  // both keeps "ide", an unrecognised captured value falls back to "ide" for an editor id, and no
  // captured value gives nothing.
  for (const OpenCase& c : std::initializer_list<OpenCase>{
           {"ide", "a", {}, {"a"}, "agents"},
           {"ide", "a", {"a"}, {"a"}, "ide"},
           {"bogus", "a", {"a"}, {}, "ide"},
           {std::nullopt, "a", {}, {}, std::nullopt},
           {"agents", std::nullopt, {}, {}, "agents"},
       }) {
    EXPECT_EQ(CursorSurfaceDetector::resolveOpenClickSurface(c.captured, c.id, c.ide, c.glass), c.surface);
  }

  struct JumpCase {
    opt host, id, cwd;
    bool expected;
  };
  // A Cursor or vscode host needs only a non-blank id; codex never does; with no host both the id
  // and the directory must be non-blank.
  for (const JumpCase& c : std::initializer_list<JumpCase>{
           {"Cursor", " c1 \n", std::nullopt, true},
           {"vscode", "c1", std::nullopt, true},
           {"codex", "c1", "/tmp", false},
           {std::nullopt, " ", "/tmp", false},
           {std::nullopt, "c1", "/tmp", true},
           {std::nullopt, "c1", "  ", false},
       }) {
    EXPECT_EQ(CursorSurfaceDetector::requiresExactSessionJump(c.host, c.id, c.cwd), c.expected)
        << c.host.value_or("<none>");
  }

  AgentSession cursor;
  cursor.agentType = AgentSession::AgentType::cursor;
  cursor.sessionId = "c1";
  cursor.cwd = "/p";
  cursor.project = "p";
  // The target holds the host "cursor", id, directory, project and surface.
  EXPECT_EQ(CursorHistoryJumpTarget::make(cursor, "agents"),
            (CursorHistoryJumpTarget{"cursor", "c1", "/p", "p", "agents"}));
  // An upper-case "IDE", a non-Cursor agent or an empty session id gives no target.
  EXPECT_EQ(CursorHistoryJumpTarget::make(cursor, "IDE"), std::nullopt);
  AgentSession codex = cursor;
  codex.agentType = AgentSession::AgentType::codex;
  EXPECT_EQ(CursorHistoryJumpTarget::make(codex, "ide"), std::nullopt);
  AgentSession empty = cursor;
  empty.sessionId = "";
  EXPECT_EQ(CursorHistoryJumpTarget::make(empty, "ide"), std::nullopt);
}

TEST(CursorWorkspaceMatchRule, PathsAndRoots) {
  testsupport::TempHome home;
  struct Case {
    std::string path, root;
    bool match;
  };
  // Matching works on whole components in both directions: a path inside the root or a root inside
  // the path matches, while "/a/bc" does not match "/a/b", "/" matches only itself, "~" expands to
  // the home folder and an empty path never matches.
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/", "/a/b", true},
           {"/a/b/c", "/a/b", true},
           {"/a/b", "/a/b/c", true},
           {"/a/bc", "/a/b", false},
           {"/a/b/../b/c", "/a/b", true},
           {"/", "/", true},
           {"/a", "/", false},
           {"/", "/a", false},
           {"~/p", home.home().string() + "/p/q", true},
           {"", "/a", false},
       }) {
    EXPECT_EQ(CursorWorkspaceMatch::path(c.path, c.root), c.match) << c.path << " vs " << c.root;
  }
  EXPECT_TRUE(CursorWorkspaceMatch::pathMatchesAnyRoot("/x/y", {"/a", "/x"}));
  EXPECT_FALSE(CursorWorkspaceMatch::pathMatchesAnyRoot("/x/y", {}));
  // Relative paths are resolved against the current directory and lose their trailing slash.
  EXPECT_EQ(CursorWorkspaceMatch::normalize("rel/x/"), fs::current_path().string() + "/rel/x");
}

}  // namespace cursor_surface_test
