/*
 * Tests how AskUserQuestionTranscript finds the newest AskUserQuestion tool call that has no
 * matching tool_result. It checks row and item types, the tool name and how the question inputs
 * become Question values. pending takes either transcript lines or a file path with a tail-window
 * size. injectionStillWarranted answers the same question for a path. The helpers build one
 * assistant row per call and one user row per answer, so each test can join them in any order.
 */
#include "core/detection/ask_user_question_transcript.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace ask_user_question_transcript_test {

using Json = platform::json::Json;
using Q = AskUserQuestionTranscript::Question;
using Lines = std::vector<std::string>;

// A recorded transcript in which the question was later answered.
const char* kFixture = "claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl";

Lines fixtureLines() {
  Lines out;
  std::istringstream in(testsupport::fixtureText(kFixture));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Builds one assistant row whose single content item carries input.questions. The defaults give a
// matching row, and the parameters let a test vary the row type, item type or tool name.
std::string askRow(const std::string& id, const Json& questions, const std::string& name = "AskUserQuestion",
                   const std::string& rowType = "assistant", const std::string& itemType = "tool_use") {
  Json row{{"type", rowType},
           {"message",
            {{"role", "assistant"},
             {"content", Json::array({{{"type", itemType}, {"id", id}, {"name", name}, {"input", {{"questions", questions}}}}})}}}};
  return row.dump();
}

// An answer row links to a call only through tool_use_id.
std::string answerRow(const std::string& id, const std::string& rowType = "user",
                      const std::string& itemType = "tool_result") {
  Json row{{"type", rowType},
           {"message", {{"role", "user"}, {"content", Json::array({{{"type", itemType}, {"tool_use_id", id}, {"content", "ok"}}})}}}};
  return row.dump();
}

// One question with the header "Pick" and the labels A and B.
Json oneQuestion(const std::string& text = "Pick one?") {
  return Json::array({{{"question", text}, {"header", "Pick"}, {"options", Json::array({{{"label", "A"}}, {{"label", "B"}}})}}});
}

TEST(AskUserQuestionTranscript, RealTranscriptBeforeAndAfterTheAnswer) {
  const Lines all = fixtureLines();
  EXPECT_EQ(AskUserQuestionTranscript::pending(all), std::nullopt) << "answered in the real transcript";

  // Cut the transcript right after the question call: it is open.
  Lines open;
  for (const auto& l : all) {
    open.push_back(l);
    // Stops at the first line holding both the tool name and a tool_use item, so the cut ends
    // right after the call and before its answer.
    if (l.find("\"AskUserQuestion\"") != std::string::npos && l.find("\"tool_use\"") != std::string::npos) break;
  }
  const auto p = AskUserQuestionTranscript::pending(open);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->toolUseId, "toolu_feeddbe7f61d4bacadb8bb64");
  ASSERT_EQ(p->questions.size(), 1u);
  // The header fills the first field, each option becomes label, em dash, description, a fixed
  // last option is appended, and a missing multiSelect gives false.
  EXPECT_EQ(p->questions[0],
            (Q{"Option", "Which option do you want?",
               {"Alpha \u2014 The first choice", "Beta \u2014 The second choice", "输入回答"}, false}));

  testsupport::TempDir dir;
  std::string text;
  for (const auto& l : open) text += l + "\n";
  const auto path = dir.write("open.jsonl", text).string();
  // Read from a file with a tail window of 200, the same call is found as from the lines.
  EXPECT_EQ(AskUserQuestionTranscript::pending(path, 200), p);
  EXPECT_TRUE(AskUserQuestionTranscript::injectionStillWarranted(path));
  // The full recorded transcript holds the answer, so no injection is warranted.
  EXPECT_FALSE(AskUserQuestionTranscript::injectionStillWarranted(testsupport::fixture(kFixture).string()));
}

TEST(AskUserQuestionTranscript, AnswersAndOrder) {
  const std::string a = askRow("A", oneQuestion("Older?"));
  const std::string b = askRow("B", oneQuestion("Newer?"));
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{a, answerRow("A")}), std::nullopt);
  // An answer naming another id leaves the call open.
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{a, answerRow("other")})->toolUseId, "A");
  // A call and its answer match regardless of which comes first.
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{answerRow("A"), a})->toolUseId, "A") << "answer before the call";
  // The newer call answered, the older one not: the older one is returned.
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{a, b, answerRow("B")})->toolUseId, "A");
  // With both calls open, the newer one is returned.
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{a, b})->toolUseId, "B");
  // Row types are compared after lower-casing, item types exactly.
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{a, answerRow("A", "USER")}), std::nullopt);
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{a, answerRow("A", "user", "Tool_Result")})->toolUseId, "A");
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{askRow("C", oneQuestion(), "AskUserQuestion", "ASSISTANT")})->toolUseId,
            "C");
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{askRow("C", oneQuestion(), "AskUserQuestion", "assistant", "TOOL_USE")}),
            std::nullopt);
  // Ids compare exactly.
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{a, answerRow(" A")})->toolUseId, "A");
  // Junk lines are skipped.
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{a, "", "  ", "not json", "[1]", "{\"type\":5}"})->toolUseId, "A");
}

TEST(AskUserQuestionTranscript, ToolNames) {
  // Names match regardless of case and underscores, but a hyphen, a plural or a prefix does not.
  for (const char* name : {"AskUserQuestion", "askuserquestion", "ASK_USER_QUESTION", "Ask_User_Question"})
    EXPECT_TRUE(AskUserQuestionTranscript::pending(Lines{askRow("x", oneQuestion(), name)})) << name;
  for (const char* name : {"ask-user-question", "AskUserQuestions", "mcp__AskUserQuestion"})
    EXPECT_FALSE(AskUserQuestionTranscript::pending(Lines{askRow("x", oneQuestion(), name)})) << name;
}

TEST(AskUserQuestionTranscript, QuestionAndOptionTexts) {
  const std::string d60(60, 'd');
  // The euro sign takes three bytes, so a limit counted in bytes would cut this text sooner.
  const std::string d61 = std::string(57, 'e') + "€€€€";  // 61 characters, not bytes
  // Covered here: a blank question, which is dropped; a blank header, which becomes absent; blank
  // labels, which are dropped; labels, which are trimmed; descriptions of 60 and 61 characters and
  // a blank one; a non-bool multiSelect; and an options list holding a non-object, which keeps
  // only the fixed last option.
  const Json questions = Json::array({
      {{"question", "   "}, {"options", Json::array({{{"label", "x"}}})}},
      {{"question", "  Which one?\n"},
       {"header", "  "},
       {"multiSelect", true},
       {"options", Json::array({{{"label", "  "}},
                                {{"label", " Plain "}},
                                {{"label", "Sixty"}, {"description", d60}},
                                {{"label", "SixtyOne"}, {"description", d61}},
                                {{"label", "Blank"}, {"description", "  "}}})}},
      {{"question", "No options"}, {"multiSelect", "yes"}},
      {{"question", "Bad options"}, {"options", Json::array({{{"label", "x"}}, "y"})}},
  });
  const auto p = AskUserQuestionTranscript::pending(Lines{askRow("q", questions)});
  ASSERT_TRUE(p);
  // Only the blank question was dropped, so three of the four remain.
  ASSERT_EQ(p->questions.size(), 3u);
  // A 60-character description is kept whole; at 61 it is cut to 57 characters plus an ellipsis,
  // and a blank description leaves the bare label.
  EXPECT_EQ(p->questions[0], (Q{std::nullopt, "Which one?",
                                {"Plain", "Sixty \u2014 " + d60, "SixtyOne \u2014 " + std::string(57, 'e') + "\u2026",
                                 "Blank", "输入回答"},
                                true}));
  EXPECT_EQ(p->questions[1], (Q{std::nullopt, "No options", {"输入回答"}, false}));
  EXPECT_EQ(p->questions[2], (Q{std::nullopt, "Bad options", {"输入回答"}, false}));

  // A call whose questions are all dropped is not pending; the walk goes on.
  const std::string empty = askRow("empty", Json::array({{{"question", ""}}}));
  EXPECT_EQ(AskUserQuestionTranscript::pending(Lines{askRow("old", oneQuestion()), empty})->toolUseId, "old");
  // Questions given with a non-object element count as absent.
  EXPECT_FALSE(AskUserQuestionTranscript::pending(Lines{askRow("bad", Json::array({oneQuestion()[0], 3}))}));
}

TEST(AskUserQuestionTranscript, PathsAndUnreadableFiles) {
  // With no path, pending finds nothing while injectionStillWarranted answers true, and for a
  // missing file it answers false.
  EXPECT_EQ(AskUserQuestionTranscript::pending(std::string(), 100), std::nullopt);
  EXPECT_EQ(AskUserQuestionTranscript::pending(std::nullopt, 100), std::nullopt);
  EXPECT_TRUE(AskUserQuestionTranscript::injectionStillWarranted(std::string()));
  EXPECT_TRUE(AskUserQuestionTranscript::injectionStillWarranted(std::nullopt));
  testsupport::TempDir dir;
  EXPECT_FALSE(AskUserQuestionTranscript::injectionStillWarranted((dir / "missing.jsonl").string()));
  // A transcript full of Chinese text whose tail window starts inside a character
  // still reads: the window start moves by one byte per case across a line of
  // three-byte characters.
  std::string chinese;
  // One line of 300000 bytes, so a window of 120 bytes at the tail begins inside it.
  for (int i = 0; i < 100000; ++i) chinese += "中";
  const std::string big = Json{{"type", "user"}, {"message", {{"content", chinese}}}}.dump();
  for (int k = 0; k < 3; ++k) {
    Json row = Json::parse(askRow("zh", oneQuestion("选哪个？")));
    // Each extra pad byte lengthens the last row by one, so across k = 0, 1, 2 the window start
    // falls on each of the three bytes of a character.
    row["pad"] = std::string(static_cast<std::size_t>(k), ' ');
    const auto path = dir.write("zh" + std::to_string(k) + ".jsonl", big + "\n" + row.dump() + "\n").string();
    auto p = AskUserQuestionTranscript::pending(path, 120);
    ASSERT_TRUE(p) << k;
    EXPECT_EQ(p->questions[0].text, "选哪个？");
  }
}

}  // namespace ask_user_question_transcript_test
}  // namespace flarepost
