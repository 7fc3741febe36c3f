/*
 * Checks the CDP transport, text embedding, discovery and page classification against a real
 * headless Chromium. openPage creates each tab from HTML through the browser websocket and polls
 * /json until its title is listed. The first test evaluates scripts on the agents page and
 * round-trips awkward strings through embedText. The second runs discovery through a fake ps
 * naming Chromium's port, then compares the agents and IDE page lists with Chromium's raw target
 * list.
 */
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/json_full.h"
#include "core/control/cursor_cdp_discovery.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_script.h"
#include "core/control/cursor_cdp_transport.h"
#include "platform/files.h"
#include "platform/tools.h"
#include "tests/support/headless_chromium.h"
#include "platform/json_full.h"

namespace cursor_cdp_chromium_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;

// Opens a fixture page in a new tab and waits until the endpoint lists it under its title.
void openPage(const testsupport::HeadlessChromium& chromium, const std::string& file, const std::string& html,
              const std::string& title) {
  auto path = chromium.files().write(file, html);
  // New tabs are created through the browser-level websocket, not through any page.
  auto created = cdpCall("Target.createTarget", Json{{"url", "file://" + path.string()}}, chromium.browserWebSocketUrl(), 10.0);
  ASSERT_TRUE(created.has_value());
  // Generous: a loaded machine running several browsers lists a new page late.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms until the deadline. A failed fetch just counts as not yet listed.
  while (std::chrono::steady_clock::now() < deadline) {
    auto body = synchronousData(chromium.endpoint() + "/json", 2.0);
    // Searching for the title with its surrounding quotes requires the whole JSON string, so a
    // longer title that contains it does not match.
    if (body && body->find("\"" + title + "\"") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // FAIL() returns only from this helper, which leaves the caller's following steps to run and
  // report.
  FAIL() << "page did not appear: " << title;
}

TEST(CursorCdpChromium, EvaluateOutcomesAndEmbeddedTextRoundTrip) {
  testsupport::HeadlessChromium chromium;
  openPage(chromium, "agents.html", "<html><head><title>Cursor Agents</title></head><body>agents</body></html>",
           "Cursor Agents");
  auto page = agentsPage(chromium.endpoint(), 2.0);
  ASSERT_TRUE(page.has_value());

  struct BoolCase {
    const char* script;
    std::expected<bool, ClientError> expected;
  };
  // evaluate yields a bool only for a boolean result. A number, a thrown error and undefined all
  // give invalidResponse, and a promise is awaited for its settled value.
  const std::vector<BoolCase> boolCases{
      {"true", true},
      {"1 === 2", false},
      {"1", std::unexpected(ClientError::invalidResponse)},
      {"(() => { throw new Error('boom'); })()", std::unexpected(ClientError::invalidResponse)},
      {"undefined", std::unexpected(ClientError::invalidResponse)},
      {"new Promise(r => setTimeout(() => r(true), 20))", true},
      {"document.title === 'Cursor Agents'", true},
  };
  for (const auto& c : boolCases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(evaluate(c.script, *page, 5.0), c.expected);
  }
  // A promise that never settles runs into the 0.3 s budget and gives timeout.
  EXPECT_EQ(evaluate("new Promise(() => {})", *page, 0.3), std::unexpected(ClientError::timeout));

  // Texts with quotes, backslashes, script tags, line and paragraph separators, template syntax,
  // non-ASCII bytes and an embedded NUL. The NUL text is built with an explicit length of 8 so the
  // string keeps the byte a C string would stop at.
  const std::vector<std::string> hostile{
      "plain",
      "\"double\" and 'single' quotes",
      "back\\slash \\\" \\u0041",
      "</script><script>window.__owned = 1</script>",
      "line\u2028separator\u2029paragraph",
      "\"]);window.__owned = 1;//",
      "`${window.__owned = 1}`",
      "emoji \xF0\x9F\x98\x80 and \xE4\xB8\xAD\xE6\x96\x87",
      std::string("nul\0byte", 8),
  };
  for (const auto& text : hostile) {
    SCOPED_TRACE(text);
    // The script indexes embedText's result with [0], so the embedded expression must hold the
    // text as its first element. The test expects that element to come back byte for byte.
    std::string script = "(() => {\n  const value = " + embedText(text) + "[0];\n  return value;\n})()";
    EXPECT_EQ(evaluateString(script, *page, 5.0), text);
  }
  // None of the injection attempts ran.
  EXPECT_EQ(evaluate("typeof window.__owned === 'undefined'", *page, 5.0), true);
}

TEST(CursorCdpChromium, DiscoveryAndPageListsAgainstTheBrowser) {
  testsupport::HeadlessChromium chromium;
  testsupport::TempHome home;
  openPage(chromium, "agents.html", "<html><head><title>Cursor Agents</title></head><body></body></html>",
           "Cursor Agents");
  openPage(chromium, "editor.html", "<html><head><title>main.cpp - demo - Cursor</title></head><body></body></html>",
           "main.cpp - demo - Cursor");

  // A fake ps naming Chromium's port on a Cursor command line, counting its runs.
  testsupport::TempDir bin;
  // The uid goes first because discovery keeps only the current user's ps lines. The script logs
  // each run so the ps calls can be counted.
  bin.write("out.txt", std::to_string(::getuid()) + " /Applications/Cursor.app/Contents/MacOS/Cursor --remote-debugging-port=" +
                           std::to_string(chromium.port()) + "\n");
  auto ps = bin.write("ps", "#!/bin/sh\necho run >> '" + (bin / "runs").string() + "'\ncat '" + (bin / "out.txt").string() + "'\n");
  ::chmod(ps.c_str(), 0755);
  platform::tools::setPath("ps", ps.string());
  // The runs file is missing until ps first runs, which counts as 0.
  auto runs = [&] {
    auto text = platform::files::read(bin / "runs");
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  };

  // The reset empties the cache, so the first snapshot must run ps.
  resetRouteCache();
  auto first = discoverySnapshot();
  ASSERT_EQ(first.endpoints, std::vector<std::string>{chromium.endpoint()});
  // A second snapshot within the reuse window comes from the cache, so ps has run only once.
  EXPECT_EQ(discoverySnapshot(), first);
  EXPECT_EQ(runs(), 1);
  resetRouteCache();
  discoverySnapshot();
  EXPECT_EQ(runs(), 2);
  // Removes the fake ps and the cached snapshot before the page checks, so later tests start
  // clean.
  platform::tools::setPath("ps", "");
  resetRouteCache();

  auto agents = agentsPage(first.endpoints[0], 2.0);
  ASSERT_TRUE(agents.has_value());
  EXPECT_EQ(evaluate("document.title === 'Cursor Agents'", *agents, 5.0), true);
  auto ides = idePages(first.endpoints[0], 2.0);
  std::set<std::string> ideSet(ides.begin(), ides.end());
  // The agents page never appears among the IDE pages.
  EXPECT_FALSE(ideSet.contains(*agents));

  // Chromium's own targets ("browser_ui" and the like) are neither agents nor IDE pages.
  auto raw = platform::json::parse(synchronousData(chromium.endpoint() + "/json", 2.0).value_or("[]"));
  // Chromium's raw target list, compared against the library's classification.
  ASSERT_TRUE(raw && raw->is_array());
  std::set<std::string> titlesOfIdePages;
  for (const auto& entry : *raw) {
    auto url = platform::json::getString(entry, "webSocketDebuggerUrl").value_or("");
    // Targets whose type is not "page" are in neither list. Pages are collected by title only when
    // the library counted them as IDE pages.
    if (platform::json::getString(entry, "type") != "page") {
      EXPECT_FALSE(ideSet.contains(url)) << entry.dump();
      EXPECT_NE(url, *agents);
    } else if (ideSet.contains(url)) {
      titlesOfIdePages.insert(platform::json::getString(entry, "title").value_or(""));
    }
  }
  EXPECT_TRUE(titlesOfIdePages.contains("main.cpp - demo - Cursor"));
  // By title, none of the IDE pages is the agents page.
  for (const auto& ide : ides) EXPECT_EQ(evaluate("document.title !== 'Cursor Agents'", ide, 5.0), true);
}

}  // namespace cursor_cdp_chromium_test
