/*
 * Checks SessionTranscriptText, which reads JSON-lines transcripts into user and assistant turns.
 * The readers claudeTurn, cursorTurn and codexTurn each take one parsed record and return either a
 * turn or nothing. parseTurns applies one reader over raw lines and keeps the last turns up to a
 * limit. firstAndLastSnippets uses a reader to build a title, a snippet and searchable text.
 * truncate is tested on its own, and transcripts read from fixture files tie the readers to
 * recorded sessions.
 */
#include "core/history/session_transcript_text.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/text.h"
#include "tests/support/test_support.h"
#include "platform/json_full.h"

namespace flarepost {
namespace session_transcript_text_test {

using T = SessionTranscriptText;
using Json = platform::json::Json;
using Role = SessionTurn::Role;

SessionTurn user(std::string text) { return {Role::user, std::move(text)}; }
SessionTurn assistant(std::string text) { return {Role::assistant, std::move(text)}; }

// Serializes one Claude-style record on a single line, with the message role copying the record
// type.
std::string claudeLine(const std::string& type, const Json& content) {
  return Json{{"type", type}, {"message", {{"role", type}, {"content", content}}}}.dump();
}

// Splits a fixture on LF with std::getline, giving one string per line without the newline.
std::vector<std::string> fileLines(const std::string& rel) {
  std::vector<std::string> lines;
  std::istringstream in(testsupport::fixtureText(rel));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<SessionTurn> claude(const Json& j) { return T::claudeTurn(j); }
std::optional<SessionTurn> codex(const Json& j) { return T::codexTurn(j); }

TEST(TranscriptLines, OnlyJsonObjectsAreRead) {
  // Blank lines, non-object or broken JSON, and the record with an invalid UTF-8 byte give no
  // turn. The one good record still reads despite leading tabs and trailing spaces, including
  // U+3000.
  std::vector<std::string> lines{
      "",
      "    ",
      "[1,2]",
      "42",
      "\"text\"",
      "not json",
      "{\"type\":\"user\",",
      "  \t" + claudeLine("user", "hello") + "  \u3000",
      "{\"type\":\"user\",\"message\":{\"content\":\"bad \xff utf8\"}}",
  };
  EXPECT_EQ(T::parseTurns(lines, claude, 10), (std::vector{user("hello")}));
}

TEST(TranscriptLines, ParseTurnsKeepsTheLastLimitTurnsInOrder) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 5; ++i) lines.push_back(claudeLine(i % 2 ? "user" : "assistant", "t" + std::to_string(i)));
  // Limit 3 keeps the last three turns in their original order. Limits of 0 or below give nothing,
  // and limits of 5 and 10 return all five turns.
  EXPECT_EQ(T::parseTurns(lines, claude, 3), (std::vector{user("t3"), assistant("t4"), user("t5")}));
  EXPECT_TRUE(T::parseTurns(lines, claude, 0).empty());
  EXPECT_TRUE(T::parseTurns(lines, claude, -1).empty());
  EXPECT_EQ(T::parseTurns(lines, claude, 10).size(), 5u);
  EXPECT_EQ(T::parseTurns(lines, claude, 5).front(), user("t1"));
}

TEST(TranscriptSummary, FirstUserTitleLastUserSnippet) {
  // An assistant greeting and a user task notification come first; neither becomes the title,
  // which is the first plain user message.
  std::vector<std::string> lines{
      claudeLine("assistant", "Welcome"),
      claudeLine("user",
                 "<task-notification><summary>Agent \"scan\" finished</summary><status>done</status></task-notification>"),
      claudeLine("user", "First question"),
      claudeLine("assistant", "Answer one"),
      claudeLine("user", "Second   question\nwith two lines"),
      claudeLine("assistant", "Answer two"),
  };
  auto s = T::firstAndLastSnippets(lines, claude);
  EXPECT_EQ(s.title, "First question");
  // The snippet is the last user message, with its newline turned into a space while the triple
  // space is kept.
  EXPECT_EQ(s.snippet, "Second   question with two lines");
  // searchable holds every turn in order, one per line, with the notification shown as a check
  // mark followed by its summary.
  EXPECT_EQ(s.searchable,
            "Welcome\n\u2713 Agent \"scan\" finished\nFirst question\nAnswer one\nSecond   question with two lines\nAnswer two");
}

TEST(TranscriptSummary, FallbacksAndLimits) {
  // With no lines, or only lines that give no turn, title is "(untitled)" and both other fields
  // are empty.
  EXPECT_EQ(T::firstAndLastSnippets({}, claude), (T::Summary{"(untitled)", "", ""}));
  std::vector<std::string> junk{"x", "{}", claudeLine("system", "hi")};
  EXPECT_EQ(T::firstAndLastSnippets(junk, claude), (T::Summary{"(untitled)", "", ""}));

  // Only assistant turns: both come from the last one, cut to their limits.
  std::string longText(300, 'a');
  std::vector<std::string> onlyAssistant{claudeLine("assistant", "early"), claudeLine("assistant", longText)};
  auto s = T::firstAndLastSnippets(onlyAssistant, claude);
  // With no user turn, both fields come from the last assistant turn: 300 characters become 119
  // plus an ellipsis for the title and 199 plus one for the snippet, while searchable keeps the
  // full text.
  EXPECT_EQ(s.title, std::string(119, 'a') + "\u2026");
  EXPECT_EQ(s.snippet, std::string(199, 'a') + "\u2026");
  EXPECT_EQ(s.searchable, "early\n" + longText);

  // Only task notifications from the user: both come from the first of them.
  std::vector<std::string> notes{
      claudeLine("user", "<task-notification><summary>Agent 'one' finished</summary><status>ok</status></task-notification>"),
      claudeLine("user", "<task-notification><status>running</status></task-notification>"),
      claudeLine("assistant", "ok"),
  };
  s = T::firstAndLastSnippets(notes, claude);
  // When the only user turns are notifications, the first one gives both title and snippet; a
  // notification without a summary reads as Task, a middle dot and its status.
  EXPECT_EQ(s.title, "\u2713 Agent 'one' finished");
  EXPECT_EQ(s.snippet, "\u2713 Agent 'one' finished");
  EXPECT_EQ(s.searchable, "\u2713 Agent 'one' finished\nTask \u00B7 running\nok");
}

TEST(TranscriptSummary, SearchableKeepsTheLastFortyTurns) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 45; ++i) lines.push_back(claudeLine(i % 3 ? "user" : "assistant", "turn " + std::to_string(i)));
  auto s = T::firstAndLastSnippets(lines, claude);
  std::string expected;
  // Of 45 turns only turns 6 to 45, the last forty, enter searchable. The title still comes from
  // turn 1, and the snippet from turn 44, the last user turn, since 45 % 3 == 0 makes turn 45 an
  // assistant turn.
  for (int i = 6; i <= 45; ++i) expected += (i > 6 ? "\n" : "") + ("turn " + std::to_string(i));
  EXPECT_EQ(s.searchable, expected);
  EXPECT_EQ(s.title, "turn 1");
  EXPECT_EQ(s.snippet, "turn 44");
}

TEST(Truncate, CountsUserPerceivedCharacters) {
  struct Case {
    std::string input;
    int max;
    std::string expected;
  };
  // Three code points joined by U+200D zero-width joiners, expected to count as one character.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // Trimmed text that fits in max comes back whole. Longer text keeps max - 1 characters plus an
  // ellipsis, so "abcdef" with 4 becomes "abc…". The cut is not trimmed again, which is why "ab …"
  // keeps its space. Unicode spaces and line separators are trimmed at both ends, a letter with
  // its combining accent counts as one character, and max 0 gives an empty string.
  const Case cases[] = {
      {"  abcdef  ", 4, "abc\u2026"},
      {"abc", 3, "abc"},
      {"abcd", 4, "abcd"},
      {"ab cdef", 4, "ab \u2026"},
      {"\u3000\u00A0abc\u2028\n", 3, "abc"},
      {family + family + family, 2, family + "\u2026"},
      {"e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301e\u0301"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301\u2026"},
      {"\u6F22\u5B57\u304B\u306A", 3, "\u6F22\u5B57\u2026"},
      {"", 5, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T::truncate(c.input, c.max), c.expected) << c.input << " / " << c.max;
  }
}

TEST(ClaudeTurn, Rules) {
  struct Case {
    const char* name;
    Json record;
    std::optional<SessionTurn> expected;
  };
  // The interrupt notice with text after it is expected to drop a user turn but to stay word for
  // word in an assistant turn.
  const Json interrupted = "[Request interrupted by user for tool use] and more";
  // The record type picks the role in any letter case. String content is trimmed, and text blocks
  // in a list are joined with a space; blocks without a string type are still read. tool_result
  // and tool_use blocks are left out in any letter case, and a list that yields no text gives no
  // turn. So do non-string content, a message that is not an object, a non-string or unknown type,
  // and content that is a system_reminder element.
  const Case cases[] = {
      {"user text", {{"type", "user"}, {"message", {{"content", " hi "}}}}, user("hi")},
      {"type in capitals", {{"type", "ASSISTANT"}, {"message", {{"content", "yo"}}}}, assistant("yo")},
      {"interrupted user", {{"type", "user"}, {"message", {{"content", interrupted}}}}, std::nullopt},
      {"interrupted assistant", {{"type", "assistant"}, {"message", {{"content", interrupted}}}},
       assistant("[Request interrupted by user for tool use] and more")},
      {"tool results only",
       {{"type", "user"},
        {"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", "x"}, {"text", "t"}}})}}}},
       std::nullopt},
      {"text and tool use in capitals",
       {{"type", "assistant"},
        {"message",
         {{"content", Json::array({{{"type", "text"}, {"text", " A "}}, {{"type", "TOOL_USE"}, {"text", "B"}}})}}}},
       assistant("A")},
      {"blocks without a type are read",
       {{"type", "user"},
        {"message", {{"content", Json::array({{{"text", "one"}}, {{"type", 3}, {"text", "two"}}, {{"type", "image"}}})}}}},
       user("one two")},
      {"a list with a non-object", {{"type", "user"}, {"message", {{"content", Json::array({"x"})}}}}, std::nullopt},
      {"empty list", {{"type", "user"}, {"message", {{"content", Json::array()}}}}, std::nullopt},
      {"number content", {{"type", "user"}, {"message", {{"content", 3}}}}, std::nullopt},
      {"message not an object", {{"type", "user"}, {"message", "hi"}}, std::nullopt},
      {"type not text", {{"type", 1}, {"message", {{"content", "hi"}}}}, std::nullopt},
      {"other type", {{"type", "system"}, {"message", {{"content", "hi"}}}}, std::nullopt},
      {"hidden context", {{"type", "user"}, {"message", {{"content", "<system_reminder>x</system_reminder>"}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T::claudeTurn(c.record), c.expected) << c.name;
  }
}

TEST(CursorTurn, Rules) {
  struct Case {
    const char* name;
    Json record;
    std::optional<SessionTurn> expected;
  };
  // Unlike Claude records, role decides first in any letter case, and type is used only when role
  // is not a string. A padded [REDACTED] gives no turn, the interrupt notice stays as user text,
  // and a user_query wrapper becomes the trimmed text inside it. There is no turn without a role
  // or type, or when the content sits outside a message object.
  const Case cases[] = {
      {"role decides", {{"role", "Assistant"}, {"type", "user"}, {"message", {{"content", "a"}}}}, assistant("a")},
      {"number role falls back to type", {{"role", 7}, {"type", "user"}, {"message", {{"content", "u"}}}}, user("u")},
      {"redacted", {{"role", "assistant"}, {"message", {{"content", " [REDACTED] "}}}}, std::nullopt},
      {"interrupted text stays",
       {{"role", "user"}, {"message", {{"content", "[Request interrupted by user]"}}}},
       user("[Request interrupted by user]")},
      {"user query unwrapped",
       {{"role", "user"},
        {"message", {{"content", Json::array({{{"type", "text"}, {"text", "<user_query>\nfix it\n</user_query>"}}})}}}},
       user("fix it")},
      {"tool results only", {{"role", "user"}, {"message", {{"content", Json::array({{{"type", "tool_result"}}})}}}},
       std::nullopt},
      {"no speaker", {{"message", {{"content", "x"}}}}, std::nullopt},
      {"no message", {{"role", "user"}, {"content", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T::cursorTurn(c.record), c.expected) << c.name;
  }
}

// payloadRecord wraps a payload in a response_item record; inputText makes a content list with a
// single input_text block.
Json payloadRecord(Json payload) { return Json{{"type", "response_item"}, {"payload", std::move(payload)}}; }
Json inputText(const std::string& s) { return Json::array({{{"type", "input_text"}, {"text", s}}}); }

// For user_message payloads, matched in any letter case, text and content are read before message
// and blank strings are skipped; content may also be an input_text list. A hidden user_info tag in
// an earlier field gives no turn instead of moving on to message.
TEST(CodexTurn, Rules) {
  struct Case {
    const char* name;
    Json record;
    std::optional<SessionTurn> expected;
  };
  // Agent and assistant text loses [COMPLETE] and [DONE] markers, so "[COMPLETE] [DONE] word"
  // becomes "word", yet "[COMPLETE] [DONE] " keeps "[DONE]"; user messages keep their markers. A
  // message payload without a role reads as user, while developer, system and environment_context
  // content give no turn. An app-context or multi_agent_mode wrapper at the very start becomes its
  // trimmed input, or no turn when the input is missing or blank. Records without an object
  // payload are read in the plain message form or as Claude records.
  const Case cases[] = {
      {"user message", payloadRecord({{"type", "user_message"}, {"message", "fix it"}}), user("fix it")},
      {"user message key order", payloadRecord({{"type", "USER_MESSAGE"}, {"message", "m"}, {"text", "  "}, {"content", "c"}}),
       user("c")},
      {"user message falls back to content list",
       payloadRecord({{"type", "user_message"}, {"message", " "}, {"content", inputText("from list")}}),
       user("from list")},
      {"hidden first key is not followed by later keys",
       payloadRecord({{"type", "user_message"}, {"text", "<user_info>x</user_info>"}, {"message", "real"}}),
       std::nullopt},
      {"user message keeps completion marker", payloadRecord({{"type", "user_message"}, {"message", "[DONE] x"}}),
       user("[DONE] x")},
      {"agent message markers", payloadRecord({{"type", "agent_message"}, {"message", "[COMPLETE] [DONE] word"}}),
       assistant("word")},
      {"assistant message", payloadRecord({{"type", "assistant_message"}, {"text", "hello"}}), assistant("hello")},
      {"a marker without its space stays", payloadRecord({{"type", "agent_message"}, {"message", "[COMPLETE] [DONE] "}}),
       assistant("[DONE]")},
      // Instructions to the model are no turn of either side.
      {"developer message is no turn",
       payloadRecord({{"type", "message"}, {"role", "developer"}, {"content", inputText("be brief")}}),
       std::nullopt},
      {"system message is no turn",
       payloadRecord({{"type", "message"}, {"role", "System"}, {"content", inputText("be brief")}}), std::nullopt},
      {"environment context is no turn",
       payloadRecord({{"type", "message"},
                      {"role", "user"},
                      {"content", inputText("<environment_context>\n  <cwd>/x</cwd>\n</environment_context>")}}),
       std::nullopt},
      {"message without role reads as user", payloadRecord({{"type", "message"}, {"content", inputText("x")}}), user("x")},
      {"assistant message with complete marker",
       payloadRecord({{"type", "message"}, {"role", "assistant"}, {"content", inputText("[COMPLETE] done")}}),
       assistant("done")},
      {"app context unwrapped",
       payloadRecord({{"type", "message"},
                      {"role", "user"},
                      {"content", inputText("<app-context>\nfile: a\n<input>\n do  it \n</input>\n</app-context>")}}),
       user("do  it")},
      {"app context without input",
       payloadRecord({{"type", "message"}, {"role", "user"}, {"content", inputText("<app-context>stuff</app-context>")}}),
       std::nullopt},
      {"wrapper with empty input",
       payloadRecord({{"type", "message"}, {"role", "user"}, {"content", inputText("<multi_agent_mode><input> </input>")}}),
       std::nullopt},
      {"wrapper not at start is plain text",
       payloadRecord({{"type", "message"}, {"role", "user"}, {"content", inputText("see <app-context><input>x</input>")}}),
       user("see <app-context><input>x</input>")},
      {"function call", payloadRecord({{"type", "function_call"}, {"name", "exec"}}), std::nullopt},
      {"payload without type", payloadRecord({{"cwd", "/x"}}), std::nullopt},
      {"older record", {{"type", "message"}, {"role", "user"}, {"content", inputText("old")}}, user("old")},
      {"older record other role", {{"type", "message"}, {"role", "system"}, {"content", "x"}}, std::nullopt},
      {"older record in claude form", {{"type", "assistant"}, {"message", {{"content", "c"}}}}, assistant("c")},
      {"payload that is not an object",
       {{"type", "user"}, {"payload", "x"}, {"message", {{"content", "via claude"}}}},
       user("via claude")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(T::codexTurn(c.record), c.expected) << c.name;
  }
}

TEST(TranscriptFixtures, ClaudeCodeTranscript) {
  // Two assistant turns follow the single user prompt, which also serves as both title and
  // snippet.
  auto lines = fileLines("claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl");
  EXPECT_EQ(T::parseTurns(lines, claude, 10),
            (std::vector{user("Please run echo hi and then ask me which option I want."), assistant("Let me do that."),
                         assistant("I ran `echo hi` and it printed `hi`. Which option do you want? 1. Alpha 2. Beta")}));
  auto s = T::firstAndLastSnippets(lines, claude);
  EXPECT_EQ(s.title, "Please run echo hi and then ask me which option I want.");
  EXPECT_EQ(s.snippet, "Please run echo hi and then ask me which option I want.");

  auto asked = fileLines("claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl");
  EXPECT_EQ(T::parseTurns(asked, claude, 1), (std::vector{assistant("Thanks, noted your answer. Done.")}));
}

TEST(TranscriptFixtures, CodexRollout) {
  auto lines = fileLines(
      "codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl");
  auto turns = T::parseTurns(lines, codex, 100);
  // ASSERT stops the test before turns.size() - 2 is used on fewer than two turns.
  ASSERT_GE(turns.size(), 2u);
  EXPECT_EQ(turns[turns.size() - 2], user("Please run echo hi and then ask me which option I want."));
  EXPECT_EQ(turns.back(), assistant("I ran `echo hi` and it printed `hi`. Which option do you want? 1. Alpha 2. Beta"));
  auto s = T::firstAndLastSnippets(lines, codex);
  EXPECT_EQ(s.snippet, "Please run echo hi and then ask me which option I want.");
  // The developer instructions and the environment Codex sends before the prompt are
  // context: the user's prompt is the first user turn and the title.
  EXPECT_EQ(turns.front(), user("Please run echo hi and then ask me which option I want."));
  EXPECT_EQ(s.title, "Please run echo hi and then ask me which option I want.");
}

}  // namespace session_transcript_text_test
}  // namespace flarepost
