#include "core/catalog/session_scan.h"

#include <gtest/gtest.h>

#include <random>

#include "core/history/session_transcript_text.h"
#include "platform/json_full.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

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

TEST(SessionScan, RecordsForRuleDropOnlyRecordsNoTurnReaderUses) {
  using flarepost::SessionTranscriptText;
  using Rule = scan::TurnRule;
  struct Case {
    std::string line;
    bool claude, codex, cursor;
  };
  const std::vector<Case> cases = {
      {R"({"type":"User","message":{"content":"hi"}})", true, true, true},
      {R"({"type":"attachment","note":"user"})", false, false, false},
      {R"({"type":"attachment","x":"\"user\""})", false, false, false},
      {R"({"type":"\u0075ser","message":{"content":"hi"}})", true, true, true},  // escaped: judged by value
      {R"({"type":"assistant","type":"progress","x":"user"})", false, false, false},  // the last key counts
      {R"({"role":"user","type":"progress"})", false, false, true},
      {R"({"role":7,"type":"assistant"})", true, true, true},
      {R"({"type":"event_msg","payload":{"type":"user_message","message":"hi"}})", false, true, false},
      {R"({"type":"user","payload":{"type":"token_count","user":"x"}})", true, false, true},
      {R"({"type":"user","payload":"text"})", true, true, true},
      {R"({"type":"message","role":"user"})", false, true, true},
      {R"({"type":"response_item","payload":{"type":"message","role":"Developer","content":"user"}})", false, false, false},
      {R"({"type":"response_item","payload":{"type":"message","role":"user","content":"x"}})", false, true, false},
      {R"(["user"])", false, false, false},
      {R"({"type":"user", broken)", true, true, true},  // not judged: the rule's own parser decides
      {R"({"type":"user","n":123456789012345678901234567890})", true, true, true},  // beyond simdjson
      {"{\"type\":\"user\"}\u00a0", true, true, true},  // trimmed by the rule's reader
  };
  for (const auto& c : cases) {
    // A broken line is handed to the rule's own reader, which finds no record in it.
    const bool broken = !platform::json::parse(platform::text::trim(c.line));
    const std::vector<std::string> one{c.line};
    EXPECT_EQ(scan::recordsForRule(one, Rule::claude).size(), c.claude && !broken ? 1u : 0u) << "claude " << c.line;
    EXPECT_EQ(scan::recordsForRule(one, Rule::codex).size(), c.codex && !broken ? 1u : 0u) << "codex " << c.line;
    EXPECT_EQ(scan::recordsForRule(one, Rule::cursor).size(), c.cursor && !broken ? 1u : 0u) << "cursor " << c.line;
  }

  // The agents' real transcripts give the same turns from the kept lines as from all.
  const std::vector<std::pair<std::string, Rule>> transcripts = {
      {"claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl", Rule::claude},
      {"claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl", Rule::claude},
      {"codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl",
       Rule::codex},
      {"hand-made/cursor-agent-transcript.jsonl", Rule::cursor},
  };
  for (const auto& [rel, rule] : transcripts) {
    std::vector<std::string> lines;
    for (const auto& l : platform::text::split(testsupport::fixtureText(rel), '\n'))
      if (!l.empty()) lines.push_back(l);
    const auto reader = rule == Rule::claude  ? SessionTranscriptText::Extractor(SessionTranscriptText::claudeTurn)
                        : rule == Rule::codex ? SessionTranscriptText::Extractor(SessionTranscriptText::codexTurn)
                                              : SessionTranscriptText::Extractor(SessionTranscriptText::cursorTurn);
    const auto kept = scan::recordsForRule(lines, rule);
    if (rule != Rule::cursor) {
      EXPECT_LT(kept.size(), lines.size()) << rel;
    }
    const auto turns = SessionTranscriptText::parseTurnsOfRecords(kept, reader, 1000);
    EXPECT_EQ(turns, SessionTranscriptText::parseTurns(lines, reader, 1000)) << rel;
    EXPECT_EQ(SessionTranscriptText::firstAndLastSnippetsOfRecords(kept, reader),
              SessionTranscriptText::firstAndLastSnippets(lines, reader))
        << rel;
    EXPECT_FALSE(turns.empty()) << rel;
  }
}

// Cursor rows are built only as far as the turn rule reads them (speaker, item types
// and texts): generated rows of every shape give the turns of the full parse.
TEST(SessionScan, CursorRowsBuiltToSpeakerAndTextGiveTheTurnsOfTheFullParse) {
  using flarepost::SessionTranscriptText;
  using Rule = scan::TurnRule;
  std::mt19937 rng(77);
  const auto item = [&] {
    return std::string(testsupport::pickOne(rng, {R"({"type":"text","text":"Step one"})", R"({"type":"text","text":"  "})",
                                  R"({"type":"tool_use","name":"Read","input":{"path":"/a","text":"not said"}})",
                                  R"({"type":"tool_result","content":"out","text":"hidden"})", R"({"type":"image"})",
                                  R"({"text":"<user_query>\nPlease fix it\n</user_query>"})", R"({"type":"TEXT","text":7})",
                                  R"("a bare string")", R"([{"type":"text","text":"nested"}])",
                                  R"({"type":"text","text":"[REDACTED]","type":"text"})"}));
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i) {
      std::string content;
      switch (rng() % 4) {
        case 0:
          content = testsupport::pickOne(rng, {R"("plain words")", R"("   ")", "7", "null"});
          break;
        default:
          content = "[" + item();
          for (int k = static_cast<int>(rng() % 3); k > 0; --k) content += "," + item();
          content += "]";
      }
      const std::string speaker = testsupport::pickOne(rng, {"user", "assistant", "User", "ASSISTANT", "system", "tool", "us\\u0065r"});
      std::string message = testsupport::pickOne(rng, {"", R"("model":"m",)"});
      message = "{" + message + "\"content\":" + content + "}";
      if (rng() % 15 == 0) message = "[" + message + "]";
      std::string line = rng() % 4 ? "{\"role\":\"" + speaker + "\"," : "{\"type\":\"" + speaker + "\",";
      line += "\"message\":" + message + "}";
      if (rng() % 20 == 0) line.resize(line.size() / 2);
      lines.push_back(line);
    }
    const auto reader = SessionTranscriptText::Extractor(SessionTranscriptText::cursorTurn);
    const auto kept = scan::recordsForRule(lines, Rule::cursor);
    ASSERT_EQ(SessionTranscriptText::parseTurnsOfRecords(kept, reader, 1000),
              SessionTranscriptText::parseTurns(lines, reader, 1000))
        << round << ": " << lines.front();
    ASSERT_EQ(SessionTranscriptText::firstAndLastSnippetsOfRecords(kept, reader),
              SessionTranscriptText::firstAndLastSnippets(lines, reader));
  }
}

// The byte test that spares parsing looks sixteen bytes at a time: a speaker or type word
// in any case, or an escape, at every place in a line (across block edges and in the last
// bytes) still keeps the line, so the kept records give the turns of all lines.
TEST(SessionScan, RecordsForRuleFindTheWordAtEveryPlace) {
  using flarepost::SessionTranscriptText;
  using Rule = scan::TurnRule;
  const struct {
    Rule rule;
    const char* head;  // before the padding
    const char* tail;  // after it, to the end of the line
  } shapes[] = {
      {Rule::claude, R"({"message":{"content":"hi"},"pad":")", R"(","type":"User"})"},
      {Rule::claude, R"({"message":{"content":"hi"},"pad":")", R"(","type":"ASSISTANT"})"},
      {Rule::claude, R"({"message":{"content":"hi"},"pad":")", R"(","type":"user"})"},
      {Rule::claude, R"({"type":"attachment","message":{"content":"hi"},"pad":")", R"(","note":"USERS"})"},
      {Rule::codex, R"({"type":"event_msg","pad":")", R"(","payload":{"type":"Agent_Message","message":"hi"}})"},
      {Rule::codex, R"({"type":"event_msg","pad":")", R"(","payload":{"type":"USER_MESSAGE","message":"hi"}})"},
      {Rule::codex, R"({"pad":")", R"(","type":"Message","role":"user","content":"hi"})"},
      {Rule::codex, R"({"type":"response_item","pad":")",
       R"(","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}})"},
  };
  for (const auto& shape : shapes) {
    const auto reader = shape.rule == Rule::claude ? SessionTranscriptText::Extractor(SessionTranscriptText::claudeTurn)
                                                   : SessionTranscriptText::Extractor(SessionTranscriptText::codexTurn);
    std::vector<std::string> lines;
    for (std::size_t pad = 0; pad < 40; ++pad) lines.push_back(shape.head + repeat('x', pad) + shape.tail);
    const auto kept = scan::recordsForRule(lines, shape.rule);
    EXPECT_EQ(SessionTranscriptText::parseTurnsOfRecords(kept, reader, 1000),
              SessionTranscriptText::parseTurns(lines, reader, 1000))
        << shape.tail;
  }
}

TEST(SessionScan, FirstCwd) {
  const std::vector<std::string> lines = {
      "not json",
      R"({"cwd":"   "})",
      R"({"payload":{"cwd":" /p "}})",
      R"({"cwd":" /top "})",
  };
  // A line the fast reader rejects still counts when the full parser takes it.
  const std::vector<std::string> big = {R"({"n":123456789012345678901234567890,"cwd":"/big"})"};
  EXPECT_EQ(scan::firstCwd(big, 1, false, true), "/big");
  EXPECT_EQ(scan::firstCwd(lines, 10, false, true), "/top");
  EXPECT_EQ(scan::firstCwd(lines, 10, true, false), "   ");  // untrimmed rule: "   " is not empty
  EXPECT_EQ(scan::firstCwd(std::vector<std::string>(lines.begin() + 2, lines.end()), 10, true, false), " /p ");
  EXPECT_EQ(scan::firstCwd(lines, 3, false, true), std::nullopt);
  EXPECT_EQ(scan::lastPathComponent("/Users/me/proj/"), "proj");
  EXPECT_EQ(scan::lastPathComponent(""), "");
}

}  // namespace session_scan_test
