/*
 * Tests how debug endpoints come from process command lines and a port file, how ps output is
 * filtered, and how the route cache keeps discovery snapshots and per-conversation pages.
 * debugEndpoints is fed lines directly, with a TempHome holding an optional port file. FakePs
 * feeds cursorProcessCommands and discoverySnapshot and counts their runs. A settable clock on
 * routeCache shows how long a snapshot is reused. Tests reset the cache around their use because
 * routeCache() hands every caller the same object.
 */
#include "core/control/cursor_cdp_discovery.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/tools.h"
#include "tests/support/test_support.h"

namespace cursor_cdp_discovery_test {

using namespace flarepost::CursorCDPJumpClient;
using Lines = std::vector<std::string>;
using Endpoints = std::vector<std::string>;

// The endpoint text discovery produces for a port on the loopback address.
std::string ep(int port) { return "http://127.0.0.1:" + std::to_string(port); }

const std::string kMain = "/Applications/Cursor.app/Contents/MacOS/Cursor";
const std::string kHelper = "/Applications/Cursor.app/Contents/Frameworks/Cursor Helper (Renderer).app/Contents/MacOS/Cursor Helper (Renderer) --type=renderer";

TEST(CursorCdpDiscovery, EndpointsFromCommandLinesAndPortFile) {
  struct Case {
    const char* name;
    Lines lines;
    std::optional<std::string> portFile;
    Endpoints expected;
  };
  // Same-port duplicates merge while first-seen order is kept, and Cursor is matched in any letter
  // case. A port must have at least two digits and be at most 65535. Inspector flags count only
  // when no line anywhere names a remote port. The port file is read only when nothing matched; it
  // may be trimmed and carry a plus sign, but letters, a minus sign or a value above 65535 give
  // nothing.
  const std::vector<Case> cases{
      {"= and space forms of one port give one endpoint",
       {kMain + " --remote-debugging-port=9222", kHelper + " --remote-debugging-port 9222"}, std::nullopt, {ep(9222)}},
      {"ports keep discovery order", {kMain + " --remote-debugging-port=9333 --remote-debugging-port=9222"},
       std::nullopt, {ep(9333), ep(9222)}},
      {"a line without Cursor is ignored", {"/usr/bin/chromium --remote-debugging-port=9222"}, std::nullopt, {}},
      {"Cursor in any letter case", {"/opt/cursor/cursor --remote-debugging-port=9444"}, std::nullopt, {ep(9444)}},
      {"a port above 65535 is skipped", {kMain + " --remote-debugging-port=99999"}, std::nullopt, {}},
      {"a one-digit port does not match, so inspect is consulted",
       {kMain + " --remote-debugging-port=0 --inspect"}, std::nullopt, {ep(9229)}},
      {"bare inspect gives 9229", {kMain + " --inspect"}, std::nullopt, {ep(9229)}},
      {"inspect only without a remote port",
       {kMain + " --inspect=9230", kHelper + " --remote-debugging-port=9222"}, std::nullopt, {ep(9222)}},
      {"inspect-brk with a port", {kMain + " --inspect-brk=9231"}, std::nullopt, {ep(9231)}},
      {"an inspector port out of range is dropped", {kMain + " --inspect=70000"}, std::nullopt, {}},
      {"the port file when nothing matched", {"/bin/zsh"}, "9223\n", {ep(9223)}},
      {"the port file with a plus sign and spaces", {}, "  +9224 \n", {ep(9224)}},
      {"the port file is not read when a process names a port", {kMain + " --remote-debugging-port=9222"},
       "9223\n", {ep(9222)}},
      {"a port file above 65535", {}, "70000\n", {}},
      {"a port file with letters", {}, "92x3\n", {}},
      {"a negative port file", {}, "-9223", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    // Each case gets a fresh home, so a port file never leaks into the next case.
    if (c.portFile) home.write(".harrow/cursor_cdp_port", *c.portFile);
    EXPECT_EQ(debugEndpoints(c.lines), c.expected);
  }
}

// A fake ps that logs each run and prints the given lines.
struct FakePs {
  testsupport::TempDir dir;
  explicit FakePs(const std::string& output) {
    dir.write("out.txt", output);
    auto script = dir.write("ps", "#!/bin/sh\necho run >> '" + (dir / "runs").string() + "'\ncat '" +
                                      (dir / "out.txt").string() + "'\n");
    ::chmod(script.c_str(), 0755);
    platform::tools::setPath("ps", script.string());
  }
  ~FakePs() { platform::tools::setPath("ps", ""); }
  int runs() const {
    auto text = platform::files::read(dir / "runs");
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
};

// The other user's line, the blank line and the line without a numeric uid are dropped.
// Surrounding spaces are trimmed. Lines without Cursor, such as the shell, are kept here;
// debugEndpoints drops them later.
TEST(CursorCdpDiscovery, ProcessCommandsKeepOnlyOurOwnUser) {
  std::string me = std::to_string(::getuid());
  std::string other = std::to_string(::getuid() + 1);
  FakePs ps("  " + me + " " + kMain + " --remote-debugging-port=9222\n" + other + " " + kMain +
            " --remote-debugging-port=9555\n\n" + me + "   /bin/zsh -l\nnot-a-uid /bin/true\n");
  // The uid prefix is stripped from each kept line.
  EXPECT_EQ(cursorProcessCommands(), (Lines{kMain + " --remote-debugging-port=9222", "/bin/zsh -l"}));
  EXPECT_EQ(debugEndpoints(cursorProcessCommands()), Endpoints{ep(9222)});
}

// A missing ps binary gives an empty list rather than an error.
TEST(CursorCdpDiscovery, ProcessCommandsEmptyWhenPsFailsOrPrintsNonUtf8) {
  {
    platform::tools::setPath("ps", "/nonexistent/ps");
    EXPECT_TRUE(cursorProcessCommands().empty());
    platform::tools::setPath("ps", "");
  }
  // Output that is not UTF-8 makes the whole list empty.
  FakePs ps(std::to_string(::getuid()) + " Cursor \xff\xfe\n");
  EXPECT_TRUE(cursorProcessCommands().empty());
}

// Injects a clock so the snapshot's age can be set exactly.
TEST(CursorCdpDiscovery, SnapshotIsReusedForThreeSecondsAndAfterResetRunsPsAgain) {
  testsupport::TempHome home;
  FakePs ps(std::to_string(::getuid()) + " " + kMain + " --remote-debugging-port=9222\n");
  auto t0 = platform::clock::Clock::now();
  auto now = t0;
  routeCache().setClock([&] { return now; });
  resetRouteCache();

  auto first = discoverySnapshot();
  EXPECT_EQ(first.endpoints, Endpoints{ep(9222)});
  // At 2.9 s the stored snapshot is still returned and ps has run once.
  now = t0 + std::chrono::milliseconds(2900);
  EXPECT_EQ(discoverySnapshot(), first);
  EXPECT_EQ(ps.runs(), 1);

  // At exactly 3 s the snapshot counts as expired and ps runs again.
  now = t0 + std::chrono::seconds(3);
  discoverySnapshot();
  EXPECT_EQ(ps.runs(), 2);

  resetRouteCache();
  discoverySnapshot();
  EXPECT_EQ(ps.runs(), 3);
  // An empty clock restores the real one.
  routeCache().setClock({});
  resetRouteCache();
}

TEST(CursorCdpDiscovery, EmptyDiscoveryIsCachedToo) {
  testsupport::TempHome home;
  FakePs ps("");
  resetRouteCache();
  EXPECT_TRUE(discoverySnapshot().endpoints.empty());
  EXPECT_TRUE(discoverySnapshot().endpoints.empty());
  // An empty result is cached as well, so a second call within the window does not run ps again.
  EXPECT_EQ(ps.runs(), 1);
  resetRouteCache();
}

// Pages are remembered per conversation and surface, and the surface remembered last is the
// preferred one.
TEST(CursorCdpRouteCache, RememberInvalidateAndReset) {
  resetRouteCache();
  auto& cache = routeCache();
  cache.remember("c1", Surface::ide, "ws://127.0.0.1:1/devtools/page/A");
  cache.remember("c1", Surface::agents, "ws://127.0.0.1:1/devtools/page/B");
  EXPECT_EQ(preferredSurface("c1"), Surface::agents);
  // Dropping the preference leaves the remembered pages in place.
  invalidatePreferredSurface("c1");
  EXPECT_EQ(preferredSurface("c1"), std::nullopt);
  EXPECT_EQ(cache.page({"c1", Surface::ide}), "ws://127.0.0.1:1/devtools/page/A");

  auto now = platform::clock::Clock::now();
  cache.storeDiscovery(now, {{"x"}, {ep(1)}});
  // Forgetting one page leaves the other surface's page, but also drops the stored discovery, as
  // the next check shows.
  cache.forgetPage({"c1", Surface::ide});
  EXPECT_EQ(cache.page({"c1", Surface::ide}), std::nullopt);
  EXPECT_EQ(cache.page({"c1", Surface::agents}), "ws://127.0.0.1:1/devtools/page/B");
  EXPECT_EQ(cache.discovery(now), std::nullopt);

  cache.storeDiscovery(now, {{"x"}, {ep(1)}});
  // A reset clears both pages and the discovery.
  resetRouteCache();
  EXPECT_EQ(cache.page({"c1", Surface::agents}), std::nullopt);
  EXPECT_EQ(cache.discovery(now), std::nullopt);
}

}  // namespace cursor_cdp_discovery_test
