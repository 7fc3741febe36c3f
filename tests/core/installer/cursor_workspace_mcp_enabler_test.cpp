/*
 * Tests the enabler that finds the editor's per-workspace storage entry for a folder and edits
 * that entry's disabled-MCP-servers list. The entry chosen is the one whose workspace.json names
 * the deepest folder containing the given path. The enabler removes this project's own server
 * names from that list, registers the server in the project's .cursor/mcp.json, and records the
 * workspace root in a tracker file. CursorHome builds a temporary home with storage entries, and
 * stored() reads the list back along with whether it is held as a blob. Once a root is tracked it
 * is not filtered again. Refused folders and a disabled config change nothing, a locked database
 * leaves the folder untracked for a later retry, and concurrent processes keep every tracker
 * entry.
 */
#include "core/installer/cursor_workspace_mcp_enabler.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core/foundation/config.h"
#include "core/installer/workspace_tracker.h"
#include "platform/json_full.h"
#include "platform/sqlite.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace cursor_workspace_mcp_enabler_test {

using flarepost::Config;
using flarepost::CursorWorkspaceMcpEnabler;
namespace fs = std::filesystem;
namespace sq = platform::sqlite;

// The row holding a JSON array of disabled server names.
const std::string kKey = "cursor/disabledMcpServers";

// A temporary home with Cursor's workspace storage in its usual place there.
class CursorHome {
 public:
  // Turned on so ensureVireoEnabled acts; RefusesFoldersItMustNotTouch copies this config and
  // turns it off.
  CursorHome() { config_.cursorMcpEnabled = true; }

  const Config& config() const { return config_; }
  fs::path home() const { return home_.home(); }
  fs::path storage() const { return CursorWorkspaceMcpEnabler::workspaceStorageDir(); }

  // A project folder (created) and, when asked, Cursor's storage entry for it with a database.
  fs::path project(const std::string& rel) const {
    fs::path p = home_.home() / "p" / rel;
    fs::create_directories(p);
    return p;
  }
  fs::path storageFor(const std::string& entry, const fs::path& folder, bool withDb = true) const {
    fs::path dir = storage() / entry;
    fs::create_directories(dir);
    home_.write((dir / "workspace.json").lexically_relative(home()).string(),
                "{\"folder\":\"file://" + folder.string() + "\"}");
    fs::path db = dir / "state.vscdb";
    // With withDb false the entry has a workspace.json but no database, and the returned path does
    // not exist.
    if (withDb) testsupport::makeItemTable(db);
    return db;
  }
  std::vector<std::string> tracked() const {
    // A missing or unreadable tracker reads as no entries.
    return flarepost::workspacetracker::load(CursorWorkspaceMcpEnabler::trackerFile()).value_or(std::vector<std::string>{});
  }

 private:
  testsupport::TempHome home_;
  testsupport::ScopedEnv cursorDir_{"SABLE_CURSOR_USER_DATA_DIR", std::nullopt};
  Config config_;
};

struct Stored {
  std::optional<std::string> text;
  bool blob = false;
};
// Returns an empty Stored when the database cannot be opened or the row is absent or NULL. blob
// shows the value was stored as a blob, which the tests read as a sign that the enabler rewrote
// it.
Stored stored(const fs::path& db) {
  auto r = sq::Reader::open(db);
  if (!r) return {};
  auto v = r->value("SELECT value FROM ItemTable WHERE key = ?1", {kKey});
  if (!v || !*v) return {};
  return {sq::textOf(**v), std::holds_alternative<sq::Blob>(**v)};
}

TEST(CursorWorkspaceMcpEnabler, FiltersTheDeepestMatchingWorkspaceAndTracksItsRoot) {
  CursorHome cursor;
  const fs::path app = cursor.project("app");
  const fs::path src = cursor.project("app/src");
  // "application" shares a prefix with "app" but is not inside it, so it must resolve to the outer
  // workspace; matching goes by path component.
  cursor.project("application");
  // The outer entry covers the parent of app, so src lies in two workspaces and the deeper one,
  // app, must win.
  fs::path outerDb = cursor.storageFor("outer", app.parent_path());
  fs::path appDb = cursor.storageFor("app", app);
  testsupport::putItem(outerDb, kKey, R"(["vireo"])");
  testsupport::putItem(appDb, kKey, R"(["vireo","other","user-vireo","Vireo","harrow-cli","user-harrow-cli"])");

  // Surrounding whitespace and a trailing slash are dropped before resolving.
  EXPECT_EQ(CursorWorkspaceMcpEnabler::resolveWorkspaceFolder(" " + src.string() + "/ \n"), app.string());
  EXPECT_EQ(CursorWorkspaceMcpEnabler::resolveWorkspaceFolder((cursor.home() / "p/application").string()),
            app.parent_path().string());
  CursorWorkspaceMcpEnabler::ensureVireoEnabled(src.string(), cursor.config());

  Stored after = stored(appDb);
  // Removed: "vireo", "user-vireo", "harrow-cli" and "user-harrow-cli". Kept in order: "other" and
  // the differently cased "Vireo".
  EXPECT_EQ(after.text, R"(["other","Vireo"])");
  EXPECT_TRUE(after.blob);
  EXPECT_EQ(stored(outerDb).text, R"(["vireo"])");
  // The root app is tracked, not the src folder the event named.
  EXPECT_EQ(cursor.tracked(), std::vector<std::string>{app.string()});

  // Done once: a second event for the workspace leaves the list alone.
  testsupport::putItem(appDb, kKey, R"(["vireo"])");
  CursorWorkspaceMcpEnabler::ensureVireoEnabled(app.string(), cursor.config());
  EXPECT_EQ(stored(appDb).text, R"(["vireo"])");
}

TEST(CursorWorkspaceMcpEnabler, RegistersOurServerInTheProject) {
  CursorHome cursor;
  fs::create_directories(cursor.home() / ".cursor");
  ASSERT_TRUE(cursor.config().save());
  const fs::path p = cursor.project("registered");
  // With no storage entry for the folder, the server is still registered in the project's mcp.json
  // and the folder is tracked.
  CursorWorkspaceMcpEnabler::ensureVireoEnabled(p.string(), cursor.config());
  auto mcp = platform::json::Json::parse(testsupport::readFile(p / ".cursor" / "mcp.json"));
  EXPECT_TRUE(mcp["mcpServers"].contains("vireo")) << mcp.dump();
  EXPECT_EQ(cursor.tracked(), std::vector<std::string>{p.string()});
}

TEST(CursorWorkspaceMcpEnabler, NothingToChangeStillMarksDone) {
  CursorHome cursor;
  struct Case {
    std::string name;
    std::optional<std::string> value;  // none: no row
    bool storage;
  };
  int n = 0;
  for (const Case& c : std::initializer_list<Case>{
           {"no row", std::nullopt, true},
           {"none of our names", R"(["other"])", true},
           {"not a list of texts", R"(["vireo",1])", true},
           {"no storage for the folder", std::nullopt, false},
       }) {
    const fs::path p = cursor.project("case" + std::to_string(++n));
    std::optional<fs::path> db;
    if (c.storage) db = cursor.storageFor("s" + std::to_string(n), p);
    if (db && c.value) testsupport::putItem(*db, kKey, *c.value);
    CursorWorkspaceMcpEnabler::ensureVireoEnabled(p.string(), cursor.config());
    if (db) {
      Stored s = stored(*db);
      EXPECT_EQ(s.text, c.value) << c.name;
      // A value still stored as text means it was never rewritten.
      EXPECT_FALSE(s.blob) << c.name << ": written although nothing changed";
    }
    auto tracked = cursor.tracked();
    EXPECT_NE(std::find(tracked.begin(), tracked.end(), p.string()), tracked.end()) << c.name;
  }
}

TEST(CursorWorkspaceMcpEnabler, RefusesFoldersItMustNotTouch) {
  CursorHome cursor;
  fs::path homeDb = cursor.storageFor("home", cursor.home());
  testsupport::putItem(homeDb, kKey, R"(["vireo"])");
  Config off = cursor.config();
  off.cursorMcpEnabled = false;
  const fs::path p = cursor.project("x");
  // With cursorMcpEnabled off, nothing is done even for a valid project.
  CursorWorkspaceMcpEnabler::ensureVireoEnabled(p.string(), off);
  fs::create_directories(cursor.home() / ".harrow");
  // Each of these is refused: no path, a blank one, the root, home, a relative path, a folder that
  // does not exist, and .harrow under home.
  for (std::optional<std::string> path :
       {std::optional<std::string>{}, std::optional<std::string>{"  \n"}, std::optional<std::string>{"/"},
        std::optional<std::string>{cursor.home().string()}, std::optional<std::string>{"relative/dir"},
        std::optional<std::string>{(cursor.home() / "not-there").string()},
        std::optional<std::string>{(cursor.home() / ".harrow").string()}}) {
    CursorWorkspaceMcpEnabler::ensureVireoEnabled(path, cursor.config());
  }
  EXPECT_EQ(stored(homeDb).text, R"(["vireo"])");
  EXPECT_FALSE(fs::exists(CursorWorkspaceMcpEnabler::trackerFile()));
  EXPECT_FALSE(fs::exists(cursor.home() / "not-there"));
  // "/tmp/../" resolves to the root and is refused.
  EXPECT_FALSE(CursorWorkspaceMcpEnabler::isWritableWorkspaceFolder("/tmp/../"));
}

TEST(CursorWorkspaceMcpEnabler, ALockedDatabaseIsTriedAgainAtTheNextEvent) {
  CursorHome cursor;
  const fs::path p = cursor.project("locked");
  fs::path db = cursor.storageFor("locked", p);
  testsupport::putItem(db, kKey, R"(["vireo","other"])");
  {
    // While the lock is held the list cannot be written, so the folder stays untracked and the
    // next event retries and succeeds.
    testsupport::SqliteLock lock(db);
    CursorWorkspaceMcpEnabler::ensureVireoEnabled(p.string(), cursor.config());
  }
  EXPECT_EQ(stored(db).text, R"(["vireo","other"])");
  EXPECT_TRUE(cursor.tracked().empty());
  CursorWorkspaceMcpEnabler::ensureVireoEnabled(p.string(), cursor.config());
  EXPECT_EQ(stored(db).text, R"(["other"])");
  EXPECT_EQ(cursor.tracked(), std::vector<std::string>{p.string()});
}

TEST(CursorWorkspaceMcpEnabler, TrackerOfAnotherShapeIsReplacedAndParallelProcessesLoseNoEntry) {
  CursorHome cursor;
  const fs::path first = cursor.project("first");
  fs::create_directories(CursorWorkspaceMcpEnabler::trackerFile().parent_path());
  // A tracker whose "paths" is not a list is replaced, keeping only the new entry.
  std::ofstream(CursorWorkspaceMcpEnabler::trackerFile()) << R"({"paths":"nope"})";
  CursorWorkspaceMcpEnabler::ensureVireoEnabled(first.string(), cursor.config());
  EXPECT_EQ(cursor.tracked(), std::vector<std::string>{first.string()});

  constexpr int kProcs = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcs; ++i) {
    const fs::path p = cursor.project("par" + std::to_string(i));
    // Eight forked processes add projects at once; all nine entries must survive, so a tracker
    // update must not overwrite another process's addition.
    pid_t pid = fork();
    if (pid == 0) {
      CursorWorkspaceMcpEnabler::ensureVireoEnabled(p.string(), cursor.config());
      // _exit ends the child without running the test framework's exit handlers a second time.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t c : children) waitpid(c, nullptr, 0);
  auto tracked = cursor.tracked();
  EXPECT_EQ(tracked.size(), static_cast<std::size_t>(kProcs + 1));
}

TEST(CursorWorkspaceMcpEnabler, FilterKeepsOrderAndCase) {
  // Returns the kept names and whether anything was removed; only exact lowercase names go, so "B"
  // and "VIREO" stay.
  auto [kept, changed] = CursorWorkspaceMcpEnabler::filteredDisabledList({"a", "vireo", "B", "VIREO", "user-vireo"});
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "B", "VIREO"}));
  EXPECT_TRUE(changed);
  EXPECT_FALSE(CursorWorkspaceMcpEnabler::filteredDisabledList({"a"}).second);
  testsupport::TempDir dir;
  for (auto [json, path] : std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
           {R"({"folder":"file:///Users/me/My%20Project"})", "/Users/me/My Project"},
           {R"({"folder":"vscode-remote://ssh-remote%2Bh/home/me"})", std::nullopt},
           {R"({"workspace":"file:///x.code-workspace"})", std::nullopt},
           {"[]", std::nullopt},
       }) {
    // A file URL is percent-decoded into a path. A remote URI, a workspace-file entry and
    // non-object JSON yield nullopt.
    EXPECT_EQ(CursorWorkspaceMcpEnabler::workspaceFolderPath(dir.write("workspace.json", json)), path) << json;
  }
}

}  // namespace cursor_workspace_mcp_enabler_test
