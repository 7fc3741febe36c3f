/*
 * Checks ExitPlanModeTranscript::pending over in-memory row lists and over transcript files, and
 * injectionStillWarranted over paths. planRow and resultRow build an assistant row holding one
 * tool_use call and a user row answering it by tool_use_id, both serialized with Json::dump, so
 * each case stays one compact JSON line. The tests cover which call counts as pending, which tool
 * names match, how title and content come from the input fields, and when the raw input JSON is
 * kept.
 */
#include "core/detection/exit_plan_mode_transcript.h"

#include <gtest/gtest.h>

#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace exit_plan_mode_transcript_test {

using Json = platform::json::Json;
using Lines = std::vector<std::string>;
using Pending = ExitPlanModeTranscript::Pending;

// Rows in Claude Code's transcript shape (see the real transcripts in
// tests/fixtures/claude-code): "type", "message.content" items.
std::string planRow(const std::string& id, const std::optional<Json>& input, const std::string& name = "ExitPlanMode") {
  // The "input" key is left out entirely when input is nullopt, which is how the tests express a
  // call with no input.
  Json item{{"type", "tool_use"}, {"id", id}, {"name", name}};
  if (input) item["input"] = *input;
  return Json{{"type", "assistant"},
              {"message", {{"role", "assistant"}, {"content", Json::array({item})}, {"stop_reason", "tool_use"}}}}
      .dump();
}

// Answers the call whose id matches through tool_use_id; the row carries nothing else.
std::string resultRow(const std::string& id) {
  return Json{{"type", "user"},
              {"message", {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}}})}}}}
      .dump();
}

// A plan counts as answered only by a result that comes after it. Answered B alone gives none;
// with B answered, the older open A is still returned; with both open the newest, B, wins; a
// result for A placed before A does not answer it.
TEST(ExitPlanModeTranscript, AnsweredAndOlderOpenPlans) {
  const std::string a = planRow("A", Json{{"plan", "# Old plan\nsteps"}});
  const std::string b = planRow("B", Json{{"plan", "# New plan"}});
  EXPECT_EQ(ExitPlanModeTranscript::pending(Lines{b, resultRow("B")}), std::nullopt);
  EXPECT_EQ(ExitPlanModeTranscript::pending(Lines{a, b, resultRow("B")})->toolUseId, "A");
  EXPECT_EQ(ExitPlanModeTranscript::pending(Lines{a, b})->toolUseId, "B");
  EXPECT_EQ(ExitPlanModeTranscript::pending(Lines{resultRow("A"), a})->toolUseId, "A");
}

// The accepted forms differ from each other only in letter case and in '-' or '_' separators. A
// different verb, extra trailing text or an empty name is rejected.
TEST(ExitPlanModeTranscript, ToolNames) {
  for (const char* name : {"ExitPlanMode", "exit_plan_mode", "Exit-Plan-Mode", "EXITPLANMODE"})
    EXPECT_TRUE(ExitPlanModeTranscript::pending(Lines{planRow("x", Json{{"plan", "p"}}, name)})) << name;
  for (const char* name : {"EnterPlanMode", "ExitPlanModeNow", ""})
    EXPECT_FALSE(ExitPlanModeTranscript::pending(Lines{planRow("x", Json{{"plan", "p"}}, name)})) << name;
}

// The title is a trimmed planTitle when given, or else the first non-empty heading of one to three
// '#' marks followed by whitespace, or else "Plan". Content comes from plan, or from planContent
// when plan is blank, and is trimmed. Values that are not strings count as missing.
TEST(ExitPlanModeTranscript, TitleAndContentRules) {
  const struct {
    const char* name;
    std::optional<Json> input;
    std::string title;
    std::string content;
  } cases[] = {
      {"planContent trimmed, second-level heading", Json{{"planContent", "  \n## Fix the parser\nsteps\n  "}},
       "Fix the parser", "## Fix the parser\nsteps"},
      {"planTitle trimmed wins", Json{{"planTitle", "  My title "}, {"plan", "# Heading"}}, "My title", "# Heading"},
      {"plan wins over planContent", Json{{"plan", "# From plan"}, {"planContent", "# From content"}}, "From plan",
       "# From plan"},
      {"blank plan falls back to planContent", Json{{"plan", "  "}, {"planContent", "# C"}}, "C", "# C"},
      {"four hash marks are no heading", Json{{"plan", "#### Deep\ntext"}}, "Plan", "#### Deep\ntext"},
      {"no space after the hash is no heading", Json{{"plan", "#Tight"}}, "Plan", "#Tight"},
      {"empty heading passed over", Json{{"plan", "#   \n\t### Third level \t\nx"}}, "Third level", "#   \n\t### Third level \t\nx"},
      {"non-text values count as absent", Json{{"plan", 5}, {"planTitle", true}}, "Plan", ""},
  };
  for (const auto& c : cases) {
    auto p = ExitPlanModeTranscript::pending(Lines{planRow("id", c.input)});
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->title, c.title) << c.name;
    EXPECT_EQ(p->content, c.content) << c.name;
  }
}

// toolInputJSON must parse back to exactly the input the call carried, nested objects included.
TEST(ExitPlanModeTranscript, ToolInputJson) {
  const Json input{{"plan", "# P"}, {"extra", {{"n", 1}}}};
  auto p = ExitPlanModeTranscript::pending(Lines{planRow("id", input)});
  ASSERT_TRUE(p && p->toolInputJSON);
  EXPECT_EQ(Json::parse(*p->toolInputJSON), input);

  // Missing, non-object and empty input: a plan all the same, without input JSON.
  for (const auto& in : {std::optional<Json>{}, std::optional<Json>{Json("text")}, std::optional<Json>{Json::object()}}) {
    auto q = ExitPlanModeTranscript::pending(Lines{planRow("id", in)});
    ASSERT_TRUE(q);
    // The field order is toolUseId, title, content, toolInputJSON, so each such call reads as id
    // "id", the default title and empty content.
    EXPECT_EQ(*q, (Pending{"id", "Plan", "", std::nullopt}));
  }
}

// A missing or empty path is never pending. A row ending in "\r\n" still parses, and a later
// result row clears the plan.
TEST(ExitPlanModeTranscript, Paths) {
  EXPECT_FALSE(ExitPlanModeTranscript::injectionStillWarranted(std::nullopt));
  EXPECT_FALSE(ExitPlanModeTranscript::injectionStillWarranted(std::string()));
  EXPECT_EQ(ExitPlanModeTranscript::pending(std::string(), 50), std::nullopt);
  testsupport::TempDir dir;
  const auto open = dir.write("plan.jsonl", planRow("P", Json{{"plan", "# Go"}}) + "\r\n").string();
  EXPECT_TRUE(ExitPlanModeTranscript::injectionStillWarranted(open));
  EXPECT_EQ(ExitPlanModeTranscript::pending(open, 50)->title, "Go");
  const auto done = dir.write("done.jsonl", planRow("P", Json{{"plan", "# Go"}}) + "\n" + resultRow("P") + "\n").string();
  EXPECT_FALSE(ExitPlanModeTranscript::injectionStillWarranted(done));
  // The real Claude Code transcript has no plan call.
  EXPECT_FALSE(ExitPlanModeTranscript::injectionStillWarranted(
      testsupport::fixture("claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl").string()));
}

}  // namespace exit_plan_mode_transcript_test
}  // namespace flarepost
