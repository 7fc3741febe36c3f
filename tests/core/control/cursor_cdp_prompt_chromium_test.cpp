/*
 * Runs the prompt, interrupt and new-chat functions against real pages in headless Chromium, then
 * reads back what each page script recorded in window globals. FakeCursor builds a temporary home
 * with a state database and installs a ps script whose output names Chromium's debugging port, so
 * discovery reaches the test browser. It also installs a pacing clock that only advances a shared
 * counter. Each test opens a fixture with open, calls the code under test, then checks page state
 * through global, timed and run. The destructor clears pacing, the ps path and the route cache so
 * tests do not leak into each other.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_new_chat.h"
#include "core/control/cursor_cdp_prompt.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_paths.h"
#include "core/control/cursor_cdp_route_cache.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/files.h"
#include "platform/tools.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/sqlite_fixture.h"

namespace cursor_cdp_prompt_chromium_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;

// Folder prefix under which open, and the constructor's stub script, look up fixture text.
const std::string kFixtures = "hand-made/cursor-agents/";

// Headless Chromium with the composer fixtures, a fake ps naming its port, Cursor's
// user-data folder in a temporary home, and paced waits that pass at once, in the test
// and in the page.
struct FakeCursor {
  // Must stay first: userData and database are initialized from home.home(), and members are built
  // in declaration order.
  testsupport::TempHome home;
  // Points SABLE_CURSOR_USER_DATA_DIR at cursor-data inside the temporary home, which is the
  // folder database sits under.
  testsupport::ScopedEnv userData{"SABLE_CURSOR_USER_DATA_DIR", (home.home() / "cursor-data").string()};
  testsupport::HeadlessChromium chromium;
  testsupport::TempDir bin;
  // The state database the code under test reads; the constructor creates its folder and item
  // table before anything else touches it.
  std::filesystem::path database = home.home() / "cursor-data" / "User" / "globalStorage" / "state.vscdb";
  // Paced microseconds, held by shared_ptr so the lambdas handed to setPacing and pacedSeconds
  // share one counter.
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);

  FakeCursor() {
    // Written into the served folder before any page opens, next to the fixtures that open writes
    // there.
    chromium.files().write("lexical-stub.js", testsupport::fixtureText(kFixtures + "lexical-stub.js"));
    std::filesystem::create_directories(database.parent_path());
    testsupport::makeItemTable(database);
    // Lists conv-new-1 among the composer headers, the id the new-chat test expects its
    // conversation to get.
    testsupport::putItem(database, "composer.composerHeaders", R"({"allComposers":[{"composerId":"conv-new-1"}]})");
    // One ps-style line: the current uid, an executable path and a --remote-debugging-port flag
    // carrying Chromium's port, which discovery parses to find the endpoint.
    bin.write("out.txt", std::to_string(::getuid()) + " /Applications/Cursor.app/Contents/MacOS/Cursor --remote-debugging-port=" +
                             std::to_string(chromium.port()) + "\n");
    // The script only prints out.txt, so rewriting out.txt changes what every later ps run
    // reports.
    auto ps = bin.write("ps", "#!/bin/sh\ncat '" + (bin / "out.txt").string() + "'\n");
    ::chmod(ps.c_str(), 0755);
    // Redirects ps lookups to the script; the destructor sets the path back to "".
    platform::tools::setPath("ps", ps.string());
    auto base = std::chrono::steady_clock::now();
    // now() is base plus the counter and sleep() only adds to it, so no wait blocks. Example: a
    // paced 2.5 s wait adds 2,500,000, and pacedSeconds then rises by 2.5.
    setPacing(Pacing{[base, m = micros] { return base + std::chrono::microseconds(m->load()); },
                     [m = micros](std::chrono::duration<double> d) { m->fetch_add(static_cast<std::int64_t>(d.count() * 1e6)); }});
    // Drops routes a previous test remembered, which would point at another browser's port.
    resetRouteCache();
  }
  // Undoes the constructor's global changes in the same order.
  ~FakeCursor() {
    setPacing({});
    platform::tools::setPath("ps", "");
    resetRouteCache();
  }

  // Opens a fixture and returns its page's WebSocket URL once its scripts have run.
  std::string open(const std::string& fixture, const std::string& hash = "") {
    // The hash is kept in the URL, so the same fixture opened as "#no-command" and "#mic" gives
    // two pages that the URL match below tells apart.
    auto path = chromium.files().write(fixture, testsupport::fixtureText(kFixtures + fixture));
    const std::string url = "file://" + path.string() + hash;
    // Creating the target does not wait for load, so the page list is polled below.
    EXPECT_TRUE(cdpCall("Target.createTarget", Json{{"url", url}}, chromium.browserWebSocketUrl(), 10.0).has_value());
    // Up to 500 polls about 20 ms apart, roughly 10 s, before the test fails.
    for (int i = 0; i < 500; ++i) {
      // A failed fetch or unparsable reply becomes an empty list, so the loop just tries again.
      auto list = platform::json::parse(synchronousData(chromium.endpoint() + "/json", 2.0).value_or("[]"));
      for (const auto& entry : list.value_or(Json::array())) {
        if (platform::json::getString(entry, "url") != url) continue;
        auto ws = platform::json::getString(entry, "webSocketDebuggerUrl").value_or("");
        // Ready only when the document has loaded and the fixture has defined window.startTurn, so
        // callers never race the page's own scripts.
        if (!ws.empty() && evaluate("document.readyState === 'complete' && typeof window.startTurn === 'function'", ws, 2.0) == true) {
          chromium.skipIdleTime(ws);
          return ws;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "page did not load: " << fixture;
    return "";
  }
  // JSON.stringify turns any value into text, so objects and arrays compare as Json. A failed
  // evaluation yields a "<error ...>" string that makes the EXPECT fail and show the error name.
  static Json global(const std::string& page, const std::string& expression) {
    auto text = evaluateString("JSON.stringify(" + expression + ")", page, 5.0);
    if (!text) return Json("<error " + std::string(errorName(text.error())) + ">");
    return platform::json::parse(*text).value_or(Json("<error>"));
  }
  // The expression's value and the milliseconds it took by the page's clock.
  static std::pair<Json, double> timed(const std::string& page, const std::string& expression) {
    // Runs inside an async function so a promise-returning expression is awaited; the time is
    // Date.now() before and after, measured in the page.
    auto text = evaluateString("(async () => { const t0 = Date.now(); const value = await " + expression +
                                   "; return JSON.stringify([value, Date.now() - t0]); })()",
                               page, 10.0);
    auto both = platform::json::parse(text.value_or("")).value_or(Json());
    // Any malformed reply gives ("<error>", -1), which fails every >= bound the tests place on the
    // time.
    if (!both.is_array() || both.size() != 2 || !both[1].is_number()) return {Json("<error>"), -1.0};
    return {both[0], both[1].get<double>()};
  }
  // The statement runs in a function that then returns true, so statements with no value still
  // count as success; the statement is printed on failure.
  static void run(const std::string& page, const std::string& statement) {
    EXPECT_EQ(evaluate("(() => { " + statement + "; return true; })()", page, 5.0), true) << statement;
  }
  // Files id under project proj-1 whose workspace fsPath is path; the new-chat code checks the
  // folder a new conversation was filed under against the one it asked for.
  void fileUnder(const std::string& id, const std::string& path) {
    testsupport::putItem(database, "glass.localAgentProjectMembership.v1", Json{{id, "proj-1"}}.dump());
    testsupport::putItem(database, "glass.localAgentProjects.v1",
                         Json::array({{{"id", "proj-1"}, {"workspace", {{"uri", {{"fsPath", path}}}}}}}).dump());
  }
  // Counter microseconds over 1e6, e.g. 2,500,000 gives 2.5.
  double pacedSeconds() const { return static_cast<double>(micros->load()) / 1e6; }
};

// Each entry attacks a different way text could escape a generated script: quotes, backslashes and
// escape sequences, template interpolation, a closing script tag, a raw separator byte sequence, a
// newline, multi-byte text, and closing a string and call. Several try to set window.__owned,
// which the tests later check is still undefined.
const std::vector<std::string> kHostileMessages{
    "He said \"yes\" and 'no'",
    "back\\slash \\\" \\u0041",
    "${x} and `${window.__owned = 1}`",
    "</script><script>window.__owned = 1</script>",
    "line\xE2\x80\xA8separator",
    "first line\nsecond line",
    "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C",  // 你好，世界
    "\"]);window.__owned = 1;//",
};

TEST(CursorPromptChromium, AgentsWindowSendsIntoTheSelectedConversation) {
  FakeCursor cursor;
  auto page = cursor.open("composer-window.html");
  ASSERT_FALSE(page.empty());

  for (const auto& message : kHostileMessages) {
    SCOPED_TRACE(message);
    // Padding around the message is trimmed before sending, as the expected text below shows.
    ASSERT_TRUE(sendPrompt("conv-agents-1", "  " + message + "\n", Surface::agents, 4).has_value());
    EXPECT_EQ(FakeCursor::global(page, "window.__sent.pop()"),
              (Json{{"text", message}, {"selected", "conv-agents-1"}, {"project", "other-project"}}));
    // Clearing the page's selection makes every round select the conversation again instead of
    // finding it already chosen.
    FakeCursor::run(page, "window.__selected = null");
  }
  EXPECT_EQ(FakeCursor::global(page, "window.__owned === undefined"), true);
  EXPECT_EQ(preferredSurface("conv-agents-1"), Surface::agents);

  // A conversation the sidebar does not list: nothing is typed or sent.
  FakeCursor::run(page, "document.getElementById('editor').textContent = ''");
  // Emptying the editor first lets the check below show that nothing was typed.
  EXPECT_EQ(sendPrompt("conv-unknown", "hello", Surface::agents, 4), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(FakeCursor::global(page, "[window.__sent.length, document.getElementById('editor').textContent]"),
            Json::parse(R"([0, ""])"));

  // A running turn is stopped before the prompt goes out.
  FakeCursor::run(page, "window.__stopDelay = 0; window.startTurn()");
  // A turn is started first, so this send has to pass the stop step before typing.
  ASSERT_TRUE(sendPrompt("conv-agents-2", "after the stop", Surface::agents, 4).has_value());
  EXPECT_EQ(FakeCursor::global(page, "[window.__stopClicks, window.__sent.pop().text]"), Json::parse(R"([1, "after the stop"])"));
}

TEST(CursorPromptChromium, AgentsScriptsOnTheirOwn) {
  FakeCursor cursor;
  auto page = cursor.open("composer-window.html");
  ASSERT_FALSE(page.empty());

  // "Stop" is clicked and waited out before the send button is pressed.
  FakeCursor::run(page, "window.startTurn(); document.getElementById('editor').textContent = 'queued text'");
  // Called directly, without sendPrompt, so only the send-button script is measured.
  auto [sent, waited] = FakeCursor::timed(page, clickAgentsSendExpression("queued text"));
  EXPECT_EQ(sent, true);
  // At least 300 ms passes between the stop click and the send; the upper bound keeps it below the
  // 2.5 s cap.
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 2500);
  EXPECT_EQ(FakeCursor::global(page, "[window.__stopClicks, window.__sent.pop().text]"), Json::parse(R"([1, "queued text"])"));

  // A Stop that never turns back: waited out for at most 2.5 s, then Enter on the editor.
  FakeCursor::run(page, "window.__stopDelay = null; window.startTurn(); document.getElementById('editor').textContent = 'x'");
  auto [stuck, waitedOut] = FakeCursor::timed(page, clickAgentsSendExpression("x"));
  EXPECT_EQ(stuck, false);
  EXPECT_GE(waitedOut, 2500);
  // Beyond the 2.5 s stop cap, the bound leaves up to 3.5 s for the Enter fallback.
  EXPECT_LT(waitedOut, 2500 + 2000 + 1500);
  // The stop count of 2 includes the click from the first part; the Enter press is recorded, yet
  // __sent stays empty and the script reports false.
  EXPECT_EQ(FakeCursor::global(page, "[window.__stopClicks, window.__enterPresses, window.__sent.length]"),
            Json::parse("[2, 1, 0]"));
  // The stop script presses it; with nothing labelled stop it reports false.
  EXPECT_EQ(evaluate(stopTurnScript(), page, 5.0), true);
  FakeCursor::run(page, "document.getElementById('send').setAttribute('aria-label', 'Send'); "
                        "document.getElementById('send').textContent = 'Send'");
  EXPECT_EQ(evaluate(stopTurnScript(), page, 5.0), false);

  // The editor must hold the expected text; the clear script empties it.
  FakeCursor::run(page, "document.getElementById('editor').textContent = 'something else'");
  // The editor holds other text, so the send script refuses and reports false.
  EXPECT_EQ(evaluate(clickAgentsSendExpression("expected"), page, 5.0), false);
  EXPECT_EQ(evaluate(clearAgentsEditorScript(), page, 5.0), true);
  EXPECT_EQ(FakeCursor::global(page, "document.getElementById('editor').textContent"), "");
}

TEST(CursorPromptChromium, EditorWindowComposer) {
  FakeCursor cursor;
  auto page = cursor.open("composer-ide.html");
  ASSERT_FALSE(page.empty());

  for (const auto& message : kHostileMessages) {
    SCOPED_TRACE(message);
    // The message is passed as is here, so the expected text equals it exactly.
    ASSERT_TRUE(sendPrompt("conv-ide-1", message, Surface::ide, 4).has_value());
    EXPECT_EQ(FakeCursor::global(page, "window.__sent.pop()"), (Json{{"text", message}, {"how", "click"}}));
    // On this page the text also goes through the insertion path that __inserted records.
    EXPECT_EQ(FakeCursor::global(page, "window.__inserted.pop()"), message);
  }
  EXPECT_EQ(FakeCursor::global(page, "window.__owned === undefined"), true);
  EXPECT_EQ(preferredSurface("conv-ide-1"), Surface::ide);

  // A draft in the way stays, and nothing is sent.
  FakeCursor::run(page, "document.getElementById('editor').textContent = 'my draft'");
  // A draft already in the editor fails the send and is left as it was, not overwritten.
  EXPECT_EQ(sendPrompt("conv-ide-1", "hello", Surface::ide, 3), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(FakeCursor::global(page, "[document.getElementById('editor').textContent, window.__sent.length]"),
            Json::parse(R"(["my draft", 0])"));
  // Empties the editor so the next check fails only because the conversation is not shown.
  FakeCursor::run(page, "document.getElementById('editor').textContent = ''");

  // A page that does not show the conversation is not typed into.
  EXPECT_EQ(sendPrompt("conv-elsewhere", "hello", Surface::ide, 3), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(FakeCursor::global(page, "window.__inserted.length"), 0);

  // Interrupts press the enabled stop button only.
  EXPECT_EQ(interruptTurn("conv-ide-1", Surface::ide, 3), std::unexpected(ClientError::submissionFailed));
  FakeCursor::run(page, "window.startTurn()");
  ASSERT_TRUE(interruptTurn("conv-ide-1", Surface::ide, 3).has_value());
  EXPECT_EQ(FakeCursor::global(page, "window.__stopClicks"), 1);
}

TEST(CursorPromptChromium, EditorDocumentFallbackAndEnterKey) {
  FakeCursor cursor;
  auto noCommand = cursor.open("composer-ide.html", "#no-command");
  ASSERT_FALSE(noCommand.empty());
  const std::string message = "no command \"here\"\nsecond line";
  // On the "#no-command" page the text cannot be inserted, so the expression writes a parsed
  // editor state instead; __inserted stays empty.
  EXPECT_EQ(evaluate(submissionExpression(message, Surface::ide), noCommand, 5.0), true);
  EXPECT_EQ(FakeCursor::global(noCommand, "[window.__sent.pop(), window.__inserted.length]"),
            (Json::array({{{"text", message}, {"how", "click"}}, 0})));
  // The whole message, its newline and quotes included, ends up as one text node in one paragraph.
  EXPECT_EQ(FakeCursor::global(noCommand, "window.__parsedStates.pop()"),
            Json::parse(R"({"root":{"children":[{"children":[{"detail":0,"format":0,"mode":"normal","style":"",)"
                        R"("text":"no command \"here\"\nsecond line","type":"text","version":1}],"direction":"ltr",)"
                        R"("format":"","indent":0,"type":"paragraph","version":1}],"direction":"ltr","format":"",)"
                        R"("indent":0,"type":"root","version":1}})"));

  auto mic = cursor.open("composer-ide.html", "#mic");
  ASSERT_FALSE(mic.empty());
  // On the "#mic" page the send happens by an Enter key press, shown by how: "enter".
  EXPECT_EQ(evaluate(submissionExpression("by enter", Surface::ide), mic, 5.0), true);
  EXPECT_EQ(FakeCursor::global(mic, "window.__sent.pop()"), (Json{{"text", "by enter"}, {"how", "enter"}}));
}

TEST(CursorPromptChromium, NewChatThroughTheRecentsMenu) {
  FakeCursor cursor;
  auto page = cursor.open("composer-window.html");
  ASSERT_FALSE(page.empty());
  // The normalized home path, so workspace compares equal to the absolute path in the result.
  const auto home = normalizedAbsolutePath(cursor.home.home().string());
  std::filesystem::create_directories(cursor.home.home() / "projects" / "demo");
  const std::string workspace = home + "/projects/demo";
  cursor.fileUnder("conv-new-1", workspace);
  // The wanted folder is fourth in the menu, after the near miss "~/projects/demo-old", so it is
  // reached by 4 ArrowDowns and Enter: one press per entry up to its index, plus one.
  FakeCursor::run(page, "window.__recents = ['~/other', '~/projects/demo-old', 'elsewhere/demo2', '~/projects/demo', '/tmp'];"
                        "window.__nextAgentId = 'conv-new-1'");

  const std::string message = "start \"here\" ${x}\n</script> \xE4\xBD\xA0\xE5\xA5\xBD";
  auto result = openNewAgentsChatAndSendPrompt("~/projects/demo", message, 4);
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  // The result gives the new id and the absolute folder, while the page is asked for the "~" form.
  EXPECT_EQ(*result, (OpenAgentsChatResult{"conv-new-1", workspace}));
  EXPECT_EQ(FakeCursor::global(page, "[window.__newChats, window.__keys]"),
            Json::parse(R"([1, ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowDown", "Enter"]])"));
  EXPECT_EQ(FakeCursor::global(page, "window.__sent.pop()"),
            (Json{{"text", message}, {"selected", nullptr}, {"project", "~/projects/demo"}}));
  EXPECT_EQ(preferredSurface("conv-new-1"), Surface::agents);

  // The selector already shows the folder: no key is pressed. Cursor files the new
  // conversation under another folder: a mismatch after about 2.5 s.
  FakeCursor::run(page, "window.__keys = []; window.__glassHillclimb.lastSelectAgentId = 'conv-old'");
  std::filesystem::create_directories(cursor.home.home() / "elsewhere");
  // The new conversation is now filed under another folder, so the membership check fails.
  cursor.fileUnder("conv-new-1", (cursor.home.home() / "elsewhere").string());
  const double before = cursor.pacedSeconds();
  EXPECT_EQ(openNewAgentsChatAndSendPrompt(workspace, "again", 4), std::unexpected(ClientError::membershipMismatch));
  // The mismatch costs about 2.5 s of paced time, read from the shared counter.
  EXPECT_NEAR(cursor.pacedSeconds() - before, 2.5, 0.2);
  // The message was still sent before the mismatch was reported.
  EXPECT_EQ(FakeCursor::global(page, "[window.__keys, window.__sent.pop().text]"), Json::parse(R"([[], "again"])"));

  // A folder missing from "Recents"; then the home folder, shown as "~".
  FakeCursor::run(page, "document.getElementById('trigger').textContent = 'other-project'");
  std::filesystem::create_directories(cursor.home.home() / "unlisted");
  EXPECT_EQ(openNewAgentsChatAndSendPrompt((cursor.home.home() / "unlisted").string(), "x", 4),
            std::unexpected(ClientError::workspaceNotInRecents));
  // Resets the menu and keys, and lists "~" second, so it takes 2 ArrowDowns and Enter.
  FakeCursor::run(page, "document.getElementById('menu').hidden = true; window.__keys = [];"
                        "window.__recents = ['~/other', '~']; window.__nextAgentId = 'conv-home-1'");
  cursor.fileUnder("conv-home-1", home);
  auto atHome = openNewAgentsChatAndSendPrompt("~", "from home", 4);
  ASSERT_TRUE(atHome.has_value()) << errorName(atHome.error());
  EXPECT_EQ(*atHome, (OpenAgentsChatResult{"conv-home-1", home}));
  EXPECT_EQ(FakeCursor::global(page, "window.__keys"), Json::parse(R"(["ArrowDown", "ArrowDown", "Enter"])"));

  // The id the hook held before the submit is not taken for the new conversation's.
  FakeCursor::run(page, "window.__nextAgentId = null; window.__glassHillclimb.lastSelectAgentId = 'conv-home-1'");
  EXPECT_EQ(openNewAgentsChatAndSendPrompt("~", "no new id", 4), std::unexpected(ClientError::createFailed));
}

}  // namespace cursor_cdp_prompt_chromium_test
