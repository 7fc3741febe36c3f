/*
 * Exercises CursorAskQuestionTranscript::pending, which takes the newest AskQuestion-style
 * tool_use item from the assistant's rows, reads its prompt and options, and returns them while no
 * later row closes the question. injectionStillWarranted answers the same question from a path.
 * The path overload reads a tail window whose size in lines is its second argument, while the
 * row-list overload reads the rows it is given. The id is a trimmed explicit id, or else a
 * synthetic "askq-" plus lowercase hex that stays fixed as the file grows. Helpers build
 * role-and-message rows, so each case varies only content, tool name or input.
 */
#include "core/detection/cursor_ask_question_transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json_full.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace cursor_ask_question_transcript_test {

using Json = platform::json::Json;
using Lines = std::vector<std::string>;
using Pending = CursorAskQuestionTranscript::Pending;

std::filesystem::path handMade(const char* name) {
  return testsupport::fixture("hand-made") / name;
}

// Builds a row as role plus message.content; the content may be a list of items or a plain string.
std::string row(const std::string& role, const Json& content) {
  return Json{{"role", role}, {"message", {{"content", content}}}}.dump();
}
std::string userText(const std::string& t) { return row("user", Json::array({{{"type", "text"}, {"text", t}}})); }
std::string assistantText(const std::string& t) { return row("assistant", Json::array({{{"type", "text"}, {"text", t}}})); }

// A tool_use item; name lets the tool-name cases vary the tool.
Json askItem(const Json& input, const std::string& name = "AskQuestion") {
  return Json{{"type", "tool_use"}, {"name", name}, {"input", input}};
}
// The flat input form, with question and options at the top level of the input.
Json flat(const std::string& q, const Json& options) { return Json{{"question", q}, {"options", options}}; }
std::string askRow(const Json& input, const std::string& name = "AskQuestion") {
  return row("assistant", Json::array({askItem(input, name)}));
}
// Two options, enough for a question to count, since a single option does not.
const Json kTwo = Json::array({"One", "Two"});

TEST(CursorAskQuestionTranscript, HandMadeTranscriptInCursorsShape) {
  const std::string path = handMade("cursor-agent-transcript.jsonl").string();
  const auto p = CursorAskQuestionTranscript::pending(path, 200);
  ASSERT_TRUE(p);
  // The id is synthetic, as its askq- prefix marks.
  EXPECT_TRUE(p->toolUseId.starts_with("askq-"));
  EXPECT_EQ(p->prompt, "深色主题用哪种方式实现？");
  EXPECT_EQ(p->options, (Lines{"CSS 变量", "dark 类名", "跟随系统 prefers-color-scheme"}));
  EXPECT_TRUE(CursorAskQuestionTranscript::injectionStillWarranted(path));
}

TEST(CursorAskQuestionTranscript, SyntheticIdStaysTheSameWhileTheTranscriptGrows) {
  testsupport::TempDir dir;
  const auto p = dir.write("t.jsonl", testsupport::readFile(handMade("cursor-agent-transcript.jsonl")));
  const auto first = CursorAskQuestionTranscript::pending(p.string(), 200);
  ASSERT_TRUE(first);
  // Dropping the five characters of "askq-" leaves the hex part.
  const std::string hex = first->toolUseId.substr(5);
  EXPECT_FALSE(hex.empty());
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Continue-only replies keep it open while the file grows; the line moves to
  // another index of a smaller tail window.
  std::ofstream(p, std::ios::app) << userText("继续") << "\n" << userText("  Continue ") << "\n";
  // With a window of three, the question row must still lie among the last three lines to be
  // found.
  const auto grown = CursorAskQuestionTranscript::pending(p.string(), 3);
  ASSERT_TRUE(grown);
  // The test expects the same id although the row sits at another index of a smaller window, so
  // neither that index nor the file's growth may change the id.
  EXPECT_EQ(grown->toolUseId, first->toolUseId);

  // Another question gets another id.
  const auto other = CursorAskQuestionTranscript::pending(Lines{askRow(flat("Else?", kTwo))});
  ASSERT_TRUE(other);
  EXPECT_NE(other->toolUseId, first->toolUseId);
}

TEST(CursorAskQuestionTranscript, WhatClosesTheQuestion) {
  const std::string ask = askRow(flat("Pick?", kTwo));
  // Replies that only continue, such as 继续, Continue, yes or Y with padding, keep the question
  // open, as do tool results, blank or empty user content, blank assistant text and system rows.
  // Any other user text, an image without text, non-blank assistant text or an assistant tool call
  // closes it. A type key of "USER" counts as a user row.
  const struct {
    const char* name;
    std::string after;
    bool open;
  } cases[] = {
      {"继续", userText("继续"), true},
      {"Continue", userText("  Continue\n"), true},
      {"yes", userText("yes"), true},
      {"y as text content", row("user", "Y"), true},
      {"other reply", userText("use the second"), false},
      {"text content reply", row("user", "use the second"), false},
      {"tool results only", row("user", Json::array({{{"type", "tool_result"}, {"content", "x"}}})), true},
      {"image without text", row("user", Json::array({{{"type", "image"}, {"source", "data"}}})), false},
      {"blank user text", row("user", "   "), true},
      {"empty user content list", row("user", Json::array()), true},
      {"assistant text", assistantText("Done."), false},
      {"assistant blank text", assistantText("  \n"), true},
      {"assistant tool call", row("assistant", Json::array({{{"type", "tool_use"}, {"name", "Read"}}})), false},
      {"user row by type key", Json{{"type", "USER"}, {"message", {{"content", "no thanks"}}}}.dump(), false},
      {"system row", row("system", "anything"), true},
  };
  // Each case puts one row after the question; open means pending still returns it.
  for (const auto& c : cases)
    EXPECT_EQ(CursorAskQuestionTranscript::pending(Lines{ask, c.after}).has_value(), c.open) << c.name;
}

TEST(CursorAskQuestionTranscript, OnlyTheNewestCallCounts) {
  const std::string older = askRow(flat("Older?", kTwo));
  // A newer call with a single option does not parse, is assistant output, and hides the older one.
  EXPECT_EQ(CursorAskQuestionTranscript::pending(Lines{older, askRow(flat("One?", Json::array({"Only"})))}), std::nullopt);
  // Two calls in one row: the later item wins.
  const std::string both = row("assistant", Json::array({askItem(flat("First?", kTwo)), askItem(flat("Second?", kTwo))}));
  // With two calls in one row, the later item's prompt is returned.
  EXPECT_EQ(CursorAskQuestionTranscript::pending(Lines{both})->prompt, "Second?");
  // A closed newest call does not bring back an older open one.
  EXPECT_EQ(CursorAskQuestionTranscript::pending(Lines{older, askRow(flat("Newer?", kTwo)), userText("no")}), std::nullopt);
}

TEST(CursorAskQuestionTranscript, ToolNames) {
  // Names match without regard to case or underscores, and a prefix such as mcp_cursor_ or Cursor.
  // is accepted.
  for (const char* name : {"AskQuestion", "ask_question", "mcp_cursor_AskQuestion", "Cursor.ASK_QUESTION"})
    EXPECT_TRUE(CursorAskQuestionTranscript::pending(Lines{askRow(flat("Q?", kTwo), name)})) << name;
  // A suffix, a hyphen or a shorter name is rejected.
  for (const char* name : {"AskQuestionTool", "ask-question", "Ask"})
    EXPECT_FALSE(CursorAskQuestionTranscript::pending(Lines{askRow(flat("Q?", kTwo), name)})) << name;
}

TEST(CursorAskQuestionTranscript, InputForms) {
  // Nine options, one more than the eight that are kept.
  const Json nine = Json::array({"1", "2", "3", "4", "5", "6", "7", "8", "9"});
  // Option texts are trimmed and blanks are dropped. Objects give title or id, and a blank label
  // or a non-string text is dropped. More than eight options are cut to eight. A single option, or
  // a list mixing strings and objects, yields no question. In the flat form question beats prompt;
  // in the nested form prompt beats question; a missing prompt falls back to a fixed text. A
  // nested question wins unless its options are unusable, and only the first nested question is
  // read.
  const struct {
    const char* name;
    Json input;
    std::optional<Pending> want;
  } cases[] = {
      {"flat texts trimmed, blanks dropped", flat("  Q?  ", Json::array({" a ", "  ", "b"})), Pending{"", "Q?", {"a", "b"}}},
      {"objects with title or id only",
       flat("Q?", Json::array({{{"title", "T"}}, {{"id", "I"}}, {{"label", " "}, {"text", 5}}})), Pending{"", "Q?", {"T", "I"}}},
      {"nine cut to eight", flat("Q?", nine), Pending{"", "Q?", {"1", "2", "3", "4", "5", "6", "7", "8"}}},
      {"one option is no question", flat("Q?", Json::array({"a"})), std::nullopt},
      {"mixed list is no question", flat("Q?", Json::array({"a", {{"label", "b"}}})), std::nullopt},
      {"flat: question before prompt", Json{{"prompt", "P"}, {"question", "Q"}, {"options", kTwo}}, Pending{"", "Q", {"One", "Two"}}},
      {"flat: default prompt", Json{{"options", kTwo}}, Pending{"", "Cursor is asking for a choice.", {"One", "Two"}}},
      {"nested wins over flat; prompt before question",
       Json{{"questions", Json::array({{{"question", "NQ"}, {"prompt", "NP"}, {"options", Json::array({"x", "y"})}}})},
            {"question", "FQ"},
            {"options", kTwo}},
       Pending{"", "NP", {"x", "y"}}},
      {"unusable nested options fall back to flat",
       Json{{"questions", Json::array({{{"prompt", "NP"}, {"options", Json::array({"x"})}}})}, {"question", "FQ"}, {"options", kTwo}},
       Pending{"", "FQ", {"One", "Two"}}},
      {"only the first nested question counts",
       Json{{"questions", Json::array({{{"prompt", "A"}}, {{"prompt", "B"}, {"options", kTwo}}})}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = CursorAskQuestionTranscript::pending(Lines{askRow(c.input)});
    // The tool id is not compared, since each Pending here carries an empty one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->prompt, c.want->prompt) << c.name;
    EXPECT_EQ(got->options, c.want->options) << c.name;
  }
}

TEST(CursorAskQuestionTranscript, ExplicitIdsAndPaths) {
  Json item = askItem(flat("Q?", kTwo));
  // An explicit id on the item is trimmed and used as the tool id.
  item["id"] = "  call-7 ";
  EXPECT_EQ(CursorAskQuestionTranscript::pending(Lines{row("assistant", Json::array({item}))})->toolUseId, "call-7");
  // A blank id falls back to the synthetic askq- id.
  item["id"] = "   ";
  EXPECT_TRUE(CursorAskQuestionTranscript::pending(Lines{row("assistant", Json::array({item}))})->toolUseId.starts_with("askq-"));

  EXPECT_EQ(CursorAskQuestionTranscript::pending(std::string(), 200), std::nullopt);
  // With no path the injection check answers true, while a missing file or an already closed
  // question answers false.
  EXPECT_TRUE(CursorAskQuestionTranscript::injectionStillWarranted(std::string()));
  EXPECT_TRUE(CursorAskQuestionTranscript::injectionStillWarranted(std::nullopt));
  testsupport::TempDir dir;
  EXPECT_FALSE(CursorAskQuestionTranscript::injectionStillWarranted((dir / "missing.jsonl").string()));
  // The assistant's text after the call closes the question.
  const auto closed = dir.write("closed.jsonl", askRow(flat("Q?", kTwo)) + "\n" + assistantText("ok") + "\n");
  EXPECT_FALSE(CursorAskQuestionTranscript::injectionStillWarranted(closed.string()));
}

}  // namespace cursor_ask_question_transcript_test
}  // namespace flarepost
