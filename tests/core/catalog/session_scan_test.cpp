#include "core/catalog/session_scan.h"

#include <gtest/gtest.h>

namespace session_scan_test {

namespace scan = flarepost::SessionScan;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(SessionScan, QueryWordsSplitAtAnyWhiteSpaceAndLowerCase) {
  EXPECT_EQ(scan::queryWords("  Alpha\tBETA\n\u3000gamma\u2028 "), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(scan::queryWords(" \n\t").empty());
  EXPECT_TRUE(scan::containsAllWords("x beta y alpha", scan::queryWords("Alpha Beta")));
  EXPECT_FALSE(scan::containsAllWords("x beta y", scan::queryWords("Alpha Beta")));
}

TEST(SessionScan, MatchContextWindowsAndEllipses) {
  struct Case {
    std::string text;
    std::string query;
    std::optional<std::string> context;
  };
  const std::string e = "\u2026";
  const std::vector<Case> cases = {
      // 10 units in: starts at the text's start, ends 60 units after the match.
      {repeat('a', 10) + " build " + repeat('b', 100), "Build", repeat('a', 10) + " build " + repeat('b', 59) + e},
      // 30 units in: still no leading ellipsis.
      {repeat('a', 30) + "build", "build", repeat('a', 30) + "build"},
      // 100 units in: the excerpt starts 60 units before the match.
      {repeat('a', 100) + "build" + repeat('b', 10), "build", e + repeat('a', 60) + "build" + repeat('b', 10)},
      // 500 units in, in a 1,000-unit text: both ends cut; 200 characters at most.
      {repeat('a', 500) + "build" + repeat('b', 495), "build", e + repeat('a', 60) + "build" + repeat('b', 60) + e},
      // An emoji counts two units, so the window starts at it rather than one letter earlier.
      {repeat('a', 10) + "\U0001F600" + repeat('a', 58) + "build", "build", e + "\U0001F600" + repeat('a', 58) + "build"},
      // The window edge falls inside the emoji: the whole emoji is kept, never half of it.
      {"\U0001F600" + repeat('a', 59) + "build", "build", "\U0001F600" + repeat('a', 59) + "build"},
      // Case is ignored for the search and kept in the excerpt.
      {"Fix the BUILD now", "build later", "Fix the BUILD now"},
      // Only the first word of the query counts.
      {"alpha only", "beta alpha", std::nullopt},
      {"anything", "   ", std::nullopt},
      // Lower-casing "İ" makes the text longer: no context, never a misplaced cut.
      {"\u0130stanbul build", "build", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scan::matchContext(c.text, c.query), c.context) << c.text;

  // Cut at 200 characters by the transcript text rule.
  auto wide = scan::matchContext(repeat('a', 60) + "build" + repeat('b', 300), "build", 400);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, repeat('a', 60) + "build" + repeat('b', 134) + e);
}

TEST(SessionScan, LinesMentioningKeepsEveryLineARuleCouldUse) {
  const std::vector<std::string> lines = {
      R"({"type":"User","message":{}})",
      R"({"type":"attachment","big":"x"})",
      R"({"type":"\u0075ser"})",
      R"({"type":"assistant"})",
  };
  EXPECT_EQ(scan::linesMentioning(lines, scan::kClaudeTurnWords),
            (std::vector<std::string>{lines[0], lines[2], lines[3]}));
}

TEST(SessionScan, FirstCwd) {
  const std::vector<std::string> lines = {
      "not json",
      R"({"cwd":"   "})",
      R"({"payload":{"cwd":" /p "}})",
      R"({"cwd":" /top "})",
  };
  EXPECT_EQ(scan::firstCwd(lines, 10, false, true), "/top");
  EXPECT_EQ(scan::firstCwd(lines, 10, true, false), "   ");  // untrimmed rule: "   " is not empty
  EXPECT_EQ(scan::firstCwd(std::vector<std::string>(lines.begin() + 2, lines.end()), 10, true, false), " /p ");
  EXPECT_EQ(scan::firstCwd(lines, 3, false, true), std::nullopt);
  EXPECT_EQ(scan::lastPathComponent("/Users/me/proj/"), "proj");
  EXPECT_EQ(scan::lastPathComponent(""), "");
}

}  // namespace session_scan_test
