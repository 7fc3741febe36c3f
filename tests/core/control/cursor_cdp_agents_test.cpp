/*
 * Unit tests for reading Cursor's selected agent, waiting for a selection, jump outcomes, session
 * restore and sidebar titles, all run against fakes. FakePs installs a shell script as ps that
 * logs one line per run and prints uid-prefixed command lines. FakePacing replaces the library's
 * clock and sleep, so waits advance virtual time instantly. FakeCursorWindow serves a /json page
 * list and answers each websocket evaluation according to its mode. Tests chain these fakes: ps
 * output names the fake windows' ports, and the counters for runs, sleeps and evaluations show how
 * many attempts the code made.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_agents.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/control/cursor_cdp_pacing.h"
#include "platform/cursor_user_data.h"
#include "platform/files.h"
#include "platform/tools.h"
#include "platform/websocket_server.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"
#include "platform/json_full.h"

namespace cursor_cdp_agents_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;
using platform::websocket::Server;

const std::string kCursor = "/Applications/Cursor.app/Contents/MacOS/Cursor";

// A fake ps printing our uid in front of each given command line, counting its runs.
struct FakePs {
  testsupport::TempDir dir;
  // With no commands, the fake ps prints nothing, which looks like no Cursor running.
  explicit FakePs(const std::vector<std::string>& commands = {}) {
    set(commands);
    // The script appends "run" to the runs file before printing, so runs() counts invocations by
    // counting newlines.
    auto script = dir.write("ps", "#!/bin/sh\necho run >> '" + (dir / "runs").string() + "'\ncat '" +
                                      (dir / "out.txt").string() + "'\n");
    ::chmod(script.c_str(), 0755);
    platform::tools::setPath("ps", script.string());
  }
  ~FakePs() { platform::tools::setPath("ps", ""); }
  // Only out.txt is rewritten, so the installed script prints the new lines on its next run.
  void set(const std::vector<std::string>& commands) {
    std::string out;
    for (const auto& c : commands) out += std::to_string(::getuid()) + " " + c + "\n";
    dir.write("out.txt", out);
  }
  int runs() const {
    auto text = platform::files::read(dir / "runs");
    // A missing runs file means ps never ran, which gives 0.
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
};

// A clock that only moves when something sleeps.
struct FakePacing {
  // Shared pointers keep the counters alive inside the lambdas handed to setPacing, while the test
  // still reads them.
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<int>> sleeps = std::make_shared<std::atomic<int>>(0);
  FakePacing() {
    auto base = std::chrono::steady_clock::now();
    // now() is a fixed base plus the accumulated microseconds. Each sleep adds its length, so 0.05
    // s adds 50000, and counts one sleep.
    setPacing(Pacing{[base, m = micros] { return base + std::chrono::microseconds(m->load()); },
                     [m = micros, s = sleeps](std::chrono::duration<double> d) {
                       m->fetch_add(static_cast<std::int64_t>(d.count() * 1e6));
                       s->fetch_add(1);
                     }});
  }
  // Installing an empty Pacing on destruction keeps later tests off the virtual clock.
  ~FakePacing() { setPacing({}); }
};

// A DevTools endpoint with one agents page whose evaluations answer as `mode` says:
// "true", "false", "silence", or any other text returned as a string value.
struct FakeCursorWindow {
  std::shared_ptr<std::string> mode;
  std::shared_ptr<std::atomic<int>> evaluations = std::make_shared<std::atomic<int>>(0);
  // The HTTP handler is built before the server has a port, so it reads the port through this box,
  // which is filled in as soon as the server exists.
  std::shared_ptr<int> portBox = std::make_shared<int>(0);
  bool withAgentsPage;
  std::unique_ptr<Server> server;

  explicit FakeCursorWindow(std::string answer, bool agents = true)
      : mode(std::make_shared<std::string>(std::move(answer))), withAgentsPage(agents) {
    server = std::make_unique<Server>(
        [portBox = portBox, agents](const std::string& target) {
          // Only /json is served. It always lists an IDE page and adds a page titled "Cursor
          // Agents" when agents is set.
          if (target != "/json") return Server::HttpReply{404, ""};
          std::string p = std::to_string(*portBox);
          Json list = Json::array();
          list.push_back({{"type", "page"}, {"title", "main.cpp"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:" + p + "/devtools/page/ide"}});
          if (agents) {
            list.push_back({{"type", "page"}, {"title", "Cursor Agents"}, {"webSocketDebuggerUrl", "ws://127.0.0.1:" + p + "/devtools/page/agents"}});
          }
          return Server::HttpReply{200, list.dump()};
        },
        [mode = mode, evaluations = evaluations](Server::Connection& conn) {
          // Each connection handles at most one request and replies with id 1 whatever id was
          // sent. In "silence" mode the evaluation is counted but never answered, so the client
          // runs into its time-out.
          auto request = conn.receive();
          if (!request) return;
          evaluations->fetch_add(1);
          if (*mode == "silence") return;
          // "true" and "false" become JSON booleans and any other mode a string value. For
          // example, "not a boolean" arrives as a string where a boolean is expected.
          Json value = *mode == "true" ? Json(true) : *mode == "false" ? Json(false) : Json(*mode);
          conn.sendText(Json{{"id", 1}, {"result", {{"result", {{"value", value}}}}}}.dump());
        });
    *portBox = server->port();
  }
  // The line FakePs prints, so discovery finds this server's port.
  std::string command() const { return kCursor + " --remote-debugging-port=" + std::to_string(server->port()); }
};

TEST(CursorCdpAgents, SelectedAgentReadsTheUserDataFolderOfTheFirstCursorLine) {
  testsupport::TempHome home;
  // Unsetting the override makes the folder come from the command line or the default location.
  testsupport::ScopedEnv noOverride("SABLE_CURSOR_USER_DATA_DIR", std::nullopt);
  testsupport::TempDir dirs;
  // Each database holds the selectedAgent key plus an unrelated row that must not be picked up.
  auto makeDb = [&](const std::filesystem::path& userData, const std::string& id) {
    auto db = userData / "User" / "globalStorage" / "state.vscdb";
    std::filesystem::create_directories(db.parent_path());
    testsupport::makeItemTable(db);
    testsupport::putItem(db, "cursor/glass.selectedAgent", id);
    testsupport::putItem(db, "other", "not this");
  };
  auto spaced = dirs / "with space" / "data";
  auto bare = dirs / "bare";
  auto quoted = dirs / "double quoted";
  makeDb(spaced, "from-single-quotes");
  // The padded value expects "from-bare", so the value read is trimmed.
  makeDb(bare, "  from-bare\n");
  makeDb(quoted, "from-double-quotes");
  makeDb(platform::cursorUserDataDir(), "from-default");
  // A leading tilde resolves against the TempHome home.
  makeDb(home.home() / "tilde", "from-tilde");

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> expected;
  };
  // A named folder without a database gives none; it does not fall back to the default folder.
  const std::vector<Case> cases{
      {"= and single quotes around a path with a space, then another option",
       {kCursor + " --user-data-dir='" + spaced.string() + "' --remote-debugging-port=9222"}, "from-single-quotes"},
      {"a space and a bare value before another option", {kCursor + " --user-data-dir " + bare.string() + " --inspect"},
       "from-bare"},
      {"double quotes", {kCursor + " --user-data-dir=\"" + quoted.string() + "\""}, "from-double-quotes"},
      {"a leading tilde", {kCursor + " --user-data-dir=~/tilde"}, "from-tilde"},
      {"no option: the default folder", {kCursor}, "from-default"},
      {"no lines: the default folder", {}, "from-default"},
      {"a line without Cursor is passed over", {"/bin/other --user-data-dir=" + bare.string()}, "from-default"},
      {"the first line with the option wins",
       {kCursor, kCursor + " --user-data-dir=" + bare.string(), kCursor + " --user-data-dir=" + quoted.string()},
       "from-bare"},
      {"a folder without a database", {kCursor + " --user-data-dir=" + (dirs / "none").string()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selectedAgent(c.lines), c.expected);
  }
}

TEST(CursorCdpAgents, SelectedAgentBadDatabasesGiveNone) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  auto db = dir / "User" / "globalStorage" / "state.vscdb";
  std::filesystem::create_directories(db.parent_path());
  std::vector<std::string> line{kCursor + " --user-data-dir=" + dir.path().string()};
  testsupport::makeItemTable(db);
  // An empty table and a blank value both give none.
  EXPECT_EQ(selectedAgent(line), std::nullopt);  // no row
  testsupport::putItem(db, "cursor/glass.selectedAgent", "  \n");
  EXPECT_EQ(selectedAgent(line), std::nullopt);  // blank
  testsupport::putItem(db, "cursor/glass.selectedAgent", "as-blob", true);
  EXPECT_EQ(selectedAgent(line), "as-blob");
  // Replacing the database with plain text gives none, and the file is left exactly as it was.
  std::filesystem::remove(db);
  platform::files::writeAtomic(db, "not a database");
  EXPECT_EQ(selectedAgent(line), std::nullopt);
  // Nothing of Cursor's is written.
  EXPECT_EQ(testsupport::readFile(db), "not a database");
}

TEST(CursorCdpAgents, WaitForSelectionChecksAtLeastOnce) {
  testsupport::TempHome home;
  testsupport::TempDir dir;
  auto db = dir / "User" / "globalStorage" / "state.vscdb";
  std::filesystem::create_directories(db.parent_path());
  testsupport::makeItemTable(db);
  testsupport::putItem(db, "cursor/glass.selectedAgent", "c1");
  std::vector<std::string> line{kCursor + " --user-data-dir=" + dir.path().string()};
  FakePacing pacing;
  // Even with a zero budget, the record is checked once, and a match succeeds.
  EXPECT_TRUE(waitForSelection("c1", line, 0));
  // The two zero-budget calls together sleep only once.
  EXPECT_FALSE(waitForSelection("c2", line, 0));
  EXPECT_EQ(pacing.sleeps->load(), 1);
  // A half-second budget spends ten more sleeps on the virtual clock before giving up.
  EXPECT_FALSE(waitForSelection("c2", line, 0.5));
  EXPECT_EQ(pacing.sleeps->load(), 1 + 10);
}

TEST(CursorCdpAgents, JumpOutcomes) {
  testsupport::TempHome home;
  // Budgets leave room for a loaded machine; outcomes are decided long before they run out.
  {
    FakePs ps;
    // A blank target is rejected before ps ever runs.
    EXPECT_EQ(jump(" \n\t", 5.0), std::unexpected(ClientError::targetNotFound));
    EXPECT_EQ(ps.runs(), 0);
    // ps prints no Cursor line, so there is no endpoint to try.
    EXPECT_EQ(jump("c1", 5.0), std::unexpected(ClientError::endpointUnavailable));
  }
  {
    FakeCursorWindow noAgents("true", false);
    FakePs ps({noAgents.command()});
    // The endpoint answers, but without an agents page.
    EXPECT_EQ(jump("c1", 5.0), std::unexpected(ClientError::agentsPageMissing));
  }
  {
    FakeCursorWindow refuses("false");
    FakeCursorWindow broken("not a boolean");
    FakePs ps({refuses.command(), broken.command()});
    // Both endpoints are tried once each. A false answer and a non-boolean answer both end in
    // targetNotFound.
    EXPECT_EQ(jump("c1", 5.0), std::unexpected(ClientError::targetNotFound));
    EXPECT_EQ(refuses.evaluations->load(), 1);
    EXPECT_EQ(broken.evaluations->load(), 1);
  }
  {
    // A time-out on the first endpoint ends the jump although the second would select.
    FakeCursorWindow silent("silence");
    FakeCursorWindow selects("true");
    FakePs ps({silent.command(), selects.command()});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(jump("c1", 0.5), std::unexpected(ClientError::timeout));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));  // at least 2 s for the script
    // The time-out stops the jump before the second endpoint gets any evaluation.
    EXPECT_EQ(selects.evaluations->load(), 0);
  }
  {
    // Success even though Cursor's record never shows the conversation.
    FakeCursorWindow selects("true");
    // The first line names no port, so only the second window is an endpoint. The padded target is
    // trimmed before use.
    FakePs ps({kCursor + " --user-data-dir=/nonexistent", selects.command()});
    EXPECT_TRUE(jump("  c1  ", 5.0).has_value());
  }
}

TEST(CursorCdpAgents, RestoreKeepsTryingForAtLeastTwoSeconds) {
  testsupport::TempHome home;
  FakePs ps;  // no Cursor at all
  FakePacing pacing;
  // A blank id fails without running ps.
  EXPECT_FALSE(restoreAgentsSession("   ", 10));
  EXPECT_EQ(ps.runs(), 0);
  // With a zero budget and no Cursor, restore still keeps retrying on the virtual clock until
  // about 2 s have passed.
  EXPECT_FALSE(restoreAgentsSession("c1", 0));
  EXPECT_EQ(ps.runs(), 5);  // 0, 0.45, 0.9, 1.35, 1.8 s
  FakeCursorWindow selects("true");
  ps.set({selects.command()});
  // Once ps names a window that selects, restore succeeds.
  EXPECT_TRUE(restoreAgentsSession("c1", 0));
}

// Endpoints are tried in ps order, and the first result that decodes as an object of string values
// wins. An array and a map of numbers are both passed over.
TEST(CursorCdpAgents, SidebarTitlesFromTheFirstEndpointThatDecodes) {
  testsupport::TempHome home;
  FakeCursorWindow notAnObject("[\"a\"]");
  FakeCursorWindow numbers(R"({"c1":1})");
  FakeCursorWindow titles(R"({"c1":"First","c2":"Second"})");
  FakeCursorWindow later(R"({"c9":"Later"})");
  {
    FakePs ps({notAnObject.command(), numbers.command(), titles.command(), later.command()});
    // The later endpoint is never evaluated once titles have been found.
    EXPECT_EQ(agentsSidebarTitles(1.5), (std::map<std::string, std::string>{{"c1", "First"}, {"c2", "Second"}}));
    EXPECT_EQ(later.evaluations->load(), 0);
  }
  {
    FakePs ps({notAnObject.command()});
    // If no endpoint decodes, the result is an empty map, not an error.
    EXPECT_TRUE(agentsSidebarTitles(1.5).empty());
  }
}

}  // namespace cursor_cdp_agents_test
