/*
 * Tests for finding a prose question in a transcript of JSON lines that the user still has to
 * answer. Helpers build assistant and user rows in one transcript shape, and the tests walk row
 * lists from the newest end. They check which rows clear the question, which keep it open and
 * which are passed over, then cover structured question tool calls, two other row shapes, and
 * reading a transcript file with a tail limit. pendingProseUserReply and pendingUserReply must
 * give the detector's snippet of the question; pendingProseAssistantText must give the full
 * assistant text.
 */
#include "core/detection/pending_prose_question.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/detection/multi_choice_prompt_detector.h"
#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace pending_prose_question_test {

namespace mcp = flarepost::MultiChoicePromptDetector;
using platform::json::Json;

namespace {

// A numbered choice that ends with an ask phrase, so detect matches it.
const std::string kQuestionText = "我看了两种做法：\n1. 直接改配置文件\n2. 新增一个命令行开关\n你选哪个？";

// Builds an assistant row with one text item; an empty stopReason leaves stop_reason out.
std::string assistantRow(std::string_view text, std::string_view stopReason = "end_turn") {
  Json message = {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  if (!stopReason.empty()) message["stop_reason"] = stopReason;
  return Json{{"type", "assistant"}, {"message", message}}.dump();
}

// content may be a plain string or an array of items; both forms are used below.
std::string userRow(const Json& content) {
  return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}.dump();
}

const std::string kQuestionRow = assistantRow(kQuestionText);

// Expected values come from the detector itself. A failed match is reported and gives an empty
// string, so the comparison fails instead of dereferencing nothing.
std::string snippetOf(const std::string& text) {
  auto m = mcp::detect(text);
  EXPECT_TRUE(m.has_value()) << text;
  return m ? m->snippet : "";
}

// Returns the last entry the iterator yields, or an empty path for an empty folder. Directory
// order is unspecified, so it fits folders that hold one file.
std::filesystem::path onlyFileIn(const std::filesystem::path& dir) {
  std::filesystem::path found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) found = e.path();
  return found;
}

}  // namespace

TEST(PendingProseQuestion, WalkFromTheNewestRow) {
  const std::string question = snippetOf(kQuestionText);
  const Json toolResults = Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "ok"}}});
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool pending;
  };
  // A continuation word such as 继续 or Yes keeps the question open, and so do tool results, an
  // interrupt notice, blank text and an empty list; a real text answer or an image-only reply
  // clears it. Tool-use rows, API errors and rows that are not usable JSON are skipped, while a
  // newer assistant text with no question ends the walk.
  const Case cases[] = {
      {"question alone", {userRow("start"), kQuestionRow}, true},
      {"继续 keeps it open", {kQuestionRow, userRow(" 继续 ")}, true},
      {"Yes keeps it open", {kQuestionRow, userRow(Json::array({{{"type", "text"}, {"text", "Yes"}}}))}, true},
      {"a real answer clears it", {kQuestionRow, userRow("用第一个")}, false},
      {"a text item answer clears it", {kQuestionRow, userRow(Json::array({{{"type", "text"}, {"text", "A"}}}))},
       false},
      {"tool results do not clear it", {kQuestionRow, userRow(toolResults)}, true},
      {"a user abort does not clear it", {kQuestionRow, userRow("[Request interrupted by user]")}, true},
      {"an empty user text does not clear it", {kQuestionRow, userRow("   ")}, true},
      {"an empty list does not clear it", {kQuestionRow, userRow(Json::array())}, true},
      {"an image-only reply clears it", {kQuestionRow, userRow(Json::array({{{"type", "image"}}}))}, false},
      {"tool call rows are passed over", {kQuestionRow, assistantRow("Let me check.", "tool_use")}, true},
      {"api error rows are passed over",
       {kQuestionRow,
        Json{{"type", "assistant"}, {"isApiErrorMessage", true}, {"message", {{"content", "API Error: 500"}}}}.dump()},
       true},
      {"other rows are passed over",
       {kQuestionRow, R"({"type":"system","subtype":"turn_duration"})", "not json", "", "[1]"}, true},
      {"newest assistant text without a question ends the walk", {kQuestionRow, assistantRow("Done, all tests pass.")},
       false},
      {"an older question after a reply", {kQuestionRow, userRow("用第一个"), assistantRow("Working on it", "tool_use")},
       false},
      {"no lines", {}, false},
  };
  // In a pending case, all three functions must report the same question; otherwise, both reply
  // functions and the assistant text must be empty.
  for (const auto& c : cases) {
    auto prose = mcp::pendingProseUserReply(c.lines);
    EXPECT_EQ(prose.has_value(), c.pending) << c.name;
    if (c.pending) {
      EXPECT_EQ(prose, question) << c.name;
      EXPECT_EQ(mcp::pendingUserReply(c.lines), question) << c.name;
      EXPECT_EQ(mcp::pendingProseAssistantText(c.lines), kQuestionText) << c.name;
    } else {
      EXPECT_EQ(mcp::pendingUserReply(c.lines), std::nullopt) << c.name;
      EXPECT_EQ(mcp::pendingProseAssistantText(c.lines), std::nullopt) << c.name;
    }
  }
}

TEST(PendingProseQuestion, StructuredQuestionToolCall) {
  // Tool names in several naming styles count as structured question calls. For them
  // pendingUserReply gives a fixed notice, while the prose functions report nothing.
  for (const char* name : {"AskUserQuestion", "mcp__tools__ask_question", "ask_user_question", "Vireo_AskQuestion"}) {
    Json row = {{"type", "assistant"},
                {"message",
                 {{"content", Json::array({{{"type", "text"}, {"text", "One question"}},
                                           {{"type", "tool_use"}, {"name", name}, {"input", Json::object()}}})},
                  {"stop_reason", "tool_use"}}}};
    std::vector<std::string> lines{kQuestionRow, row.dump()};
    EXPECT_EQ(mcp::pendingUserReply(lines), "Claude 正在等你回答一个问题") << name;
    EXPECT_EQ(mcp::pendingProseUserReply(lines), std::nullopt) << name;
    EXPECT_EQ(mcp::pendingProseAssistantText(lines), std::nullopt) << name;
  }
  // Another tool is no question: the row is passed over and the older question counts.
  Json bash = {{"type", "assistant"},
               {"message", {{"content", Json::array({{{"type", "tool_use"}, {"name", "Bash"}}})}}}};
  EXPECT_TRUE(mcp::pendingProseUserReply({kQuestionRow, bash.dump()}).has_value());
}

TEST(PendingProseQuestion, CursorAndCodexRows) {
  const std::string question = snippetOf(kQuestionText);
  // In this row shape, role sits at the top level of the row rather than under a type field.
  Json cursor = {{"role", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", kQuestionText}}})}}}};
  EXPECT_EQ(mcp::pendingProseUserReply({cursor.dump()}), question);
  Json cursorReply = {{"role", "user"}, {"message", {{"content", "第二个"}}}};
  EXPECT_EQ(mcp::pendingProseUserReply({cursor.dump(), cursorReply.dump()}), std::nullopt);

  Json codex = {{"type", "response_item"},
                {"payload",
                 {{"type", "message"},
                  {"role", "assistant"},
                  {"content", Json::array({{{"type", "output_text"}, {"text", "我看了两种做法："}},
                                           {{"type", "OUTPUT_TEXT"}, {"text", "1. 直接改配置文件\n2. 新增一个命令行开关\n你选哪个？"}}})}}}};
  // Item types are matched without regard to case, and the two text items are joined with a
  // newline to give kQuestionText back.
  EXPECT_EQ(mcp::pendingProseAssistantText({codex.dump()}), kQuestionText);
  Json codexReply = {{"type", "response_item"},
                     {"payload", {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", "2"}}})}}}};
  EXPECT_EQ(mcp::pendingProseUserReply({codex.dump(), codexReply.dump()}), std::nullopt);
  Json codexEvent = {{"type", "event_msg"}, {"payload", {{"type", "token_count"}}}};
  // Event rows are passed over, so the question stays open.
  EXPECT_EQ(mcp::pendingProseUserReply({codex.dump(), codexEvent.dump()}), question);
}

TEST(PendingProseQuestion, TranscriptFiles) {
  testsupport::TempDir dir;
  // A transcript file holding the question row and then a 继续 reply.
  auto path = dir.write("t.jsonl", kQuestionRow + "\n" + userRow("继续") + "\n").string();
  EXPECT_EQ(mcp::pendingProseUserReply(path, 80), snippetOf(kQuestionText));
  EXPECT_EQ(mcp::pendingUserReply(path, 80), snippetOf(kQuestionText));
  EXPECT_EQ(mcp::pendingProseAssistantText(path, 80), kQuestionText);
  // Only the newest maxTailLines lines are read.
  EXPECT_EQ(mcp::pendingProseUserReply(path, 1), std::nullopt);
  // A null path, an empty path, a file that does not exist and a folder all give std::nullopt.
  EXPECT_EQ(mcp::pendingProseUserReply(std::nullopt, 80), std::nullopt);
  EXPECT_EQ(mcp::pendingProseUserReply(std::string(), 80), std::nullopt);
  EXPECT_EQ(mcp::pendingUserReply((dir / "missing.jsonl").string(), 80), std::nullopt);
  EXPECT_EQ(mcp::pendingProseAssistantText(dir.path().string(), 80), std::nullopt);

  // Real transcripts: both runs end with a numbered question in prose; the third was answered.
  for (const char* run : {"claude-code/permission-request", "codex/permission-request"}) {
    auto t = onlyFileIn(testsupport::fixture(std::string(run) + "/transcripts")).string();
    EXPECT_EQ(mcp::pendingProseAssistantText(t, 80),
              "I ran `echo hi` and it printed `hi`.\n\nWhich option do you want?\n1. Alpha\n2. Beta")
        << run;
  }
  // In the third fixture the question was answered, so nothing is pending.
  auto answered = onlyFileIn(testsupport::fixture("claude-code/ask-user-question/transcripts")).string();
  EXPECT_EQ(mcp::pendingUserReply(answered, 80), std::nullopt);
}

}  // namespace pending_prose_question_test
