/*
 * Drives the agents sidebar in a real headless Chromium through the library's CDP calls. It checks
 * sidebar title scraping, row selection by conversation id and the full jump. AgentsWindow opens
 * the fixture page as a new target and polls until it is listed as the agents page. It also
 * installs a fake ps whose single line names Chromium's port, so discovery lands on this browser,
 * and its destructor clears the ps override. The page records clicks in a global that selected()
 * reads and then resets, so each check sees only the click made since the previous read.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/json_full.h"
#include "core/control/cursor_cdp_agents.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/tools.h"
#include "tests/support/headless_chromium.h"
#include "platform/json_full.h"

namespace cursor_cdp_agents_chromium_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;

// Chromium with the hand-made agents window open, its clock skipping idle time, and a
// fake ps naming its port.
struct AgentsWindow {
  testsupport::HeadlessChromium chromium;
  testsupport::TempDir bin;
  std::string page;

  AgentsWindow() {
    auto path = chromium.files().write("agents-window.html",
                                       testsupport::fixtureText("hand-made/cursor-agents/agents-window.html"));
    // The target is created through the browser-level websocket because no page exists yet to talk
    // to.
    auto created = cdpCall("Target.createTarget", Json{{"url", "file://" + path.string()}}, chromium.browserWebSocketUrl(), 10.0);
    EXPECT_TRUE(created.has_value());
    // Polls up to 500 times, 20 ms apart, each query allowed 2 s. If the page is never listed,
    // page stays empty, which the test asserts before going on.
    for (int i = 0; i < 500 && page.empty(); ++i) {
      page = agentsPage(chromium.endpoint(), 2.0).value_or("");
      if (page.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!page.empty()) chromium.skipIdleTime(page);
    // The uid goes first because discovery keeps only ps lines of the current user.
    bin.write("out.txt", std::to_string(::getuid()) + " /Applications/Cursor.app/Contents/MacOS/Cursor --remote-debugging-port=" +
                             std::to_string(chromium.port()) + "\n");
    auto ps = bin.write("ps", "#!/bin/sh\ncat '" + (bin / "out.txt").string() + "'\n");
    ::chmod(ps.c_str(), 0755);
    platform::tools::setPath("ps", ps.string());
  }
  // An empty path undoes the override, so later tests do not run this fixture's temporary script.
  ~AgentsWindow() { platform::tools::setPath("ps", ""); }

  std::string selected() {
    // String() turns a null global into the text "null", which is what the cases expect when no
    // row was clicked. A failed evaluation reads as "<error>".
    auto text = evaluateString("String(window.__selected)", page, 5.0);
    // Clears the global after reading so a later case cannot pass on an earlier selection.
    evaluate("(() => { window.__selected = null; return true; })()", page, 5.0);
    return text.value_or("<error>");
  }
};

TEST(CursorCdpAgentsChromium, SidebarTitlesSelectionAndJump) {
  testsupport::TempHome home;
  AgentsWindow window;
  ASSERT_FALSE(window.page.empty());

  // Titles first, before "More" changes the sidebar.
  auto titles = agentsSidebarTitles(1.5);
  EXPECT_EQ(titles["composer-visible-0001"], "Visible chat");
  EXPECT_EQ(titles["title-object-name"], "First visible line");
  EXPECT_EQ(titles["title-from-title"], "Header title");
  EXPECT_EQ(titles["virtual-row-00"], "Virtual 0");
  EXPECT_FALSE(titles.contains("title-object-text"));
  EXPECT_FALSE(titles.contains("hidden-more-000001"));

  struct Case {
    std::string target;
    bool clicked;
    std::string selected;
  };
  // clicked is the boolean the selection script returns, and selected is the id the page recorded.
  // The prefix cases show that an id and a row match on a shared leading 8 characters in either
  // direction, while shorter ids must match exactly. The quote- and script-laden target checks
  // that the id is embedded as data, never as code.
  const std::vector<Case> cases{
      {"composer-visible-0001", true, "composer-visible-0001"},
      {"abcdefgh", true, "abcdefgh-1111-2222"},       // an 8-character prefix of a longer id
      {"zyxwvuts-and-more", true, "zyxwvuts"},        // a longer id that begins with the row's
      {"short77", false, "null"},                     // 7 characters match only exactly
      {"\"]);window.__owned = 1;//</script>'`\\", false, "null"},
      {"virtual-row-37", true, "virtual-row-37"},     // reached by scrolling
      {"hidden-more-000001", true, "hidden-more-000001"},  // reached after "More"
      {"fallback-only-000001", true, "fallback-only-000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(evaluate(selectionExpression(c.target), window.page, 10.0), c.clicked);
    EXPECT_EQ(window.selected(), c.selected);
  }
  // The injected target must not have run as script.
  EXPECT_EQ(evaluate("typeof window.__owned === 'undefined'", window.page, 5.0), true);
  // A row found by scrolling stays in view; a search that finds nothing scrolls back to the top.
  EXPECT_EQ(evaluate(selectionExpression("virtual-row-37"), window.page, 10.0), true);
  EXPECT_EQ(evaluate("document.getElementById('list').scrollTop > 0", window.page, 5.0), true);
  EXPECT_EQ(evaluate(selectionExpression("no-such-conversation"), window.page, 10.0), false);
  EXPECT_EQ(evaluate("document.getElementById('list').scrollTop === 0", window.page, 5.0), true);

  // Discards any leftover selection so the jump's own click is what gets read.
  window.selected();
  // jump finds the page through the fake ps and discovery, so this covers the whole path down to
  // the click.
  EXPECT_TRUE(jump("composer-visible-0001", 3.0).has_value());
  EXPECT_EQ(window.selected(), "composer-visible-0001");
  // An id with no row ends in targetNotFound rather than a click.
  EXPECT_EQ(jump("no-such-conversation", 3.0), std::unexpected(ClientError::targetNotFound));
}

}  // namespace cursor_cdp_agents_chromium_test
