/*
 * Checks how the Cursor mirror source turns data into wire events in two ways: mapping one stored
 * bubble object to an ordered event list, and loading a JSONL transcript file under a limit.
 * Expected bubble events are built from a fixed session and base key, with each id the SHA-256 hex
 * of the base plus a per-part suffix. Each result is compared both as a JSON dump and as a whole
 * event. Transcript tests write temporary files and check ids taken from row and block positions,
 * how those ids hold as the file grows, CRLF input, a trailing pending question, and empty results
 * for bad input.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/history/cursor_session_mirror_source.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace cursor_conversation_events_test {

using Json = platform::json::Json;
using Kind = WireSessionEventKind;
using Source = CursorSessionMirrorSource;
using Images = std::vector<std::string>;

// Each expected event uses these two values, so they must match the session and base arguments
// passed to Source::events and loadTranscript.
const std::string kSession = "conv-1234";
const std::string kBase = "bubbleId:conv-1234:b1";

// The expected id is sha256Hex(kBase + suffix); for ":text" that hashes
// "bubbleId:conv-1234:b1:text". ts is fixed to the time the bubble cases pass in. truncated is set
// to false only with a text, so an event without one keeps it unset.
WireSessionEvent ev(Kind kind, const std::string& suffix, std::optional<std::string> text = std::nullopt) {
  WireSessionEvent e;
  e.id = platform::hash::sha256Hex(kBase + suffix);
  e.sessionId = kSession;
  e.kind = kind;
  e.ts = 1700000000;
  if (text) {
    e.text = text;
    e.truncated = false;
  }
  return e;
}
// Sets title, status and images together, so an omitted argument leaves that field empty. Only
// apply it to an event that should hold exactly these values.
WireSessionEvent with(WireSessionEvent e, std::optional<std::string> title, std::optional<std::string> status = {},
                      std::optional<Images> images = {}) {
  e.title = std::move(title);
  e.status = std::move(status);
  e.images = std::move(images);
  return e;
}

// mimeType is added only when given; the cases expect an image without one to become an image/jpeg
// data URL.
Json image(const char* base64, std::optional<const char*> mime = {}) {
  Json j = {{"base64", base64}};
  if (mime) j["mimeType"] = *mime;
  return j;
}

// name labels the trace; expected lists the events in the order events() must return them.
struct BubbleCase {
  const char* name;
  Json bubble;
  std::vector<WireSessionEvent> expected;
};

TEST(CursorConversationEvents, BubblesMapToEventsInOrder) {
  // These cases fix several rules. Text is trimmed. At most four images are listed, while the
  // title counts all of them. A non-object image entry leaves images unset, but objects with
  // nothing usable give an empty list. Diff members come in a fixed table order, not the bubble's
  // key order. Only the integer 1 marks a user bubble.
  const std::vector<BubbleCase> cases = {
      {"user text with two images without a type",
       {{"type", 1}, {"text", " look "}, {"images", Json::array({image("AAA"), image("BBB")})}},
       {with(ev(Kind::userMessage, ":text", "look"), "2 张图片", {},
             Images{"data:image/jpeg;base64,AAA", "data:image/jpeg;base64,BBB"})}},
      {"assistant text keeps the images without a title",
       {{"type", 2}, {"text", "look"}, {"images", Json::array({image("AAA"), image("BBB")})}},
       {with(ev(Kind::assistantMessage, ":text", "look"), {}, {},
             Images{"data:image/jpeg;base64,AAA", "data:image/jpeg;base64,BBB"})}},
      {"user with three images only",
       {{"type", 1}, {"images", Json::array({image("A", "image/png"), image("B"), image("C")})}},
       {with(ev(Kind::userImage, ":text", "[图片 × 3]"), "3 张图片", {},
             Images{"data:image/png;base64,A", "data:image/jpeg;base64,B", "data:image/jpeg;base64,C"})}},
      {"six images: four kept, six counted",
       {{"type", 1},
        {"text", "six"},
        {"images", Json::array({image("1"), image("2"), image("3"), image("4"), image("5"), image("6")})}},
       {with(ev(Kind::userMessage, ":text", "six"), "6 张图片", {},
             Images{"data:image/jpeg;base64,1", "data:image/jpeg;base64,2", "data:image/jpeg;base64,3",
                    "data:image/jpeg;base64,4"})}},
      {"a url, an empty object and an empty base64 falling back to a url",
       {{"type", 1},
        {"images", Json::array({{{"url", "https://x/a.png"}}, Json::object(),
                                {{"base64", ""}, {"url", "file:///b.png"}}})}},
       {with(ev(Kind::userImage, ":text", "[图片 × 3]"), "3 张图片", {}, Images{"https://x/a.png", "file:///b.png"})}},
      {"images holding a non-object: counted, not listed",
       {{"type", 1}, {"images", Json::array({image("A"), 7})}},
       {with(ev(Kind::userImage, ":text", "[图片 × 2]"), "2 张图片")}},
      {"images with no usable object: an empty list",
       {{"type", 1}, {"images", Json::array({Json::object()})}},
       {with(ev(Kind::userImage, ":text", "[图片 × 1]"), "1 张图片", {}, Images{})}},
      {"an empty tool object",
       {{"toolFormerData", Json::object()}},
       {with(ev(Kind::toolCall, ":tool"), "Tool")}},
      {"an empty tool result has no text",
       {{"toolFormerData", {{"tool", " run "}, {"result", ""}, {"status", "completed"}}}},
       {with(ev(Kind::toolCall, ":tool"), "run", "completed"), with(ev(Kind::toolResult, ":result"), "run", "completed")}},
      {"plain descriptions of a status; params over rawArgs",
       {{"toolFormerData",
         {{"name", "edit"}, {"status", 2.5}, {"params", {{"b", 1}, {"a", "x/y"}}}, {"rawArgs", "ignored"},
          {"result", 42}}}},
       {with(ev(Kind::toolCall, ":tool", R"({"a":"x/y","b":1})"), "edit", "2.5"),
        with(ev(Kind::toolResult, ":result", "42"), "edit", "2.5")}},
      {"rawArgs without params, status null and true",
       {{"toolFormerData", {{"name", "  "}, {"tool", "grep"}, {"status", nullptr}, {"rawArgs", " -n x "}}}},
       {with(ev(Kind::toolCall, ":tool", "-n x"), "grep", "null")}},
      {"thinking, tool call, result, git diff and text, in that order",
       {{"type", 2},
        {"thinking", {{"text", " hmm "}}},
        {"toolFormerData", {{"name", "ls"}, {"status", true}, {"result", {1, 2}}}},
        {"gitDiffs", Json::array({{{"file", "a"}}})},
        {"diffsSinceLastApply", Json::array()},
        {"text", "done"},
        {"conversationState", "busy"}},
       {ev(Kind::thinking, ":thinking", "hmm"), with(ev(Kind::toolCall, ":tool"), "ls", "true"),
        with(ev(Kind::toolResult, ":result", "[1,2]"), "ls", "true"),
        with(ev(Kind::diff, ":gitDiffs", R"([{"file":"a"}])"), "Git diff"), ev(Kind::assistantMessage, ":text", "done")}},
      {"every diff member in table order",
       {{"fileDiffTrajectories", {1}}, {"assistantSuggestedDiffs", {2}}, {"diffsSinceLastApply", {3}}, {"gitDiffs", {4}}},
       {with(ev(Kind::diff, ":assistantSuggestedDiffs", "[2]"), "Suggested diff"),
        with(ev(Kind::diff, ":gitDiffs", "[4]"), "Git diff"),
        with(ev(Kind::diff, ":diffsSinceLastApply", "[3]"), "Applied diff"),
        with(ev(Kind::diff, ":fileDiffTrajectories", "[1]"), "File changes")}},
      {"conversationState alone",
       {{"conversationState", " streaming "}},
       {with(ev(Kind::status, ":status"), {}, "streaming")}},
      {"rich text that looks like JSON is not shown; plain rich text is",
       {{"text", " "}, {"richText", "{\"root\":1}"}, {"conversationState", "x"}},
       {with(ev(Kind::status, ":status"), {}, "x")}},
      {"rich text as the message",
       {{"text", ""}, {"richText", " hello "}},
       {ev(Kind::assistantMessage, ":text", "hello")}},
      {"type 1.0 is not the integer 1", {{"type", 1.0}, {"text", "a"}}, {ev(Kind::assistantMessage, ":text", "a")}},
      {"nothing usable", {{"type", 1}, {"thinking", {{"text", " "}}}, {"images", Json::array()}}, {}},
  };
  // SCOPED_TRACE puts the case name, and below it the event index, into any failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ts passed here equals the one ev sets, so timestamps match without per-case setup.
    const auto got = Source::events(c.bubble, kSession, kBase, 1700000000);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      // The dump comparison prints a readable difference on failure; the == check then compares
      // the events themselves.
      EXPECT_EQ(got[i].toJson().dump(), c.expected[i].toJson().dump());
      EXPECT_EQ(got[i], c.expected[i]);
    }
  }
}

TEST(CursorConversationEvents, LongTextsAreCutAndMarked) {
  const std::string big(40000, 'a');
  // A 40000-character text and tool result give three events: a tool call with no text, the result
  // and the message. Each text is cut to 32768 characters and marked truncated, and the empty ts
  // argument leaves every event without a time.
  const auto got = Source::events(Json{{"text", big}, {"toolFormerData", {{"result", big}}}}, kSession, kBase, {});
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : got) {
    if (!e.text) continue;
    EXPECT_EQ(e.text->size(), 32768u);
    EXPECT_EQ(e.truncated, true);
    EXPECT_FALSE(e.ts);
  }
  // The tool call has no params or rawArgs, so it has neither a text nor a truncated flag.
  EXPECT_FALSE(got[0].text);
  EXPECT_FALSE(got[0].truncated);
}

TEST(CursorConversationEvents, UserTextPassesThroughTheDisplayRules) {
  // The same text goes in as a user bubble and as an assistant bubble. Only the assistant text
  // must come back unchanged; the user text passes through the display rules.
  const auto user = Source::events(Json{{"type", 1}, {"text", "a\n\n  b"}}, kSession, kBase, {});
  const auto assistant = Source::events(Json{{"type", 2}, {"text", "a\n\n  b"}}, kSession, kBase, {});
  ASSERT_EQ(user.size(), 1u);
  ASSERT_EQ(assistant.size(), 1u);
  EXPECT_EQ(assistant[0].text, "a\n\n  b");
  EXPECT_NE(user[0].text, assistant[0].text);
}

// --- transcripts ---

std::string line(const Json& j) { return j.dump() + "\n"; }
Json row(const std::string& role, const Json& blocks) { return {{"role", role}, {"message", {{"content", blocks}}}}; }
Json textBlock(const std::string& t) { return {{"type", "text"}, {"text", t}}; }
// Transcript ids hash "jsonl:" plus "row:block" for a content block, or the row index alone for a
// turn_ended row.
std::string jsonlId(const std::string& base) { return platform::hash::sha256Hex("jsonl:" + base); }

TEST(CursorConversationEvents, TranscriptLinesBecomeEvents) {
  testsupport::TempDir dir;
  // The role "User" still maps to a user message, and the blank second block gives no event.
  Json user = row("User", Json::array({textBlock(" hi "), textBlock("  ")}));
  user["timestamp"] = "2024-01-02T03:04:05Z";
  Json assistant = row("system", Json::array({{{"type", "image"}}, textBlock("answer"),
                                              {{"type", "tool_use"}, {"name", " Shell "}, {"input", {{"cmd", "ls"}}}},
                                              {{"type", "tool_use"}}}));
  assistant["createdAt"] = nullptr;  // present: the search stops here
  assistant["ts"] = 5;
  // The blank line is not counted as a row, but "not json" is. That makes turn_ended row 3 and
  // explains the ids "1:1" and "3". The block index counts the skipped image block, so the text is
  // block 1. The "other" row gives no event.
  const std::string text = line(user) + "\n" + line(assistant) + "not json\n" +
                           line({{"type", "turn_ended"}, {"status", "success"}, {"ts", 1700000000123}}) +
                           line({{"type", "turn_ended"}, {"status", 3}}) + line({{"type", "other"}});
  const auto path = dir.write("t.jsonl", text);
  const auto got = Source::loadTranscript(path.string(), kSession, 100);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].id, jsonlId("0:0"));
  EXPECT_EQ(got[0].kind, Kind::userMessage);
  EXPECT_EQ(got[0].text, "hi");
  // 2024-01-02T03:04:05Z is 1704164645 seconds; the turn_ended ts of 1700000000123 milliseconds
  // comes out as 1700000000.
  EXPECT_EQ(got[0].ts, 1704164645);
  EXPECT_EQ(got[1].id, jsonlId("1:1"));
  EXPECT_EQ(got[1].kind, Kind::assistantMessage);
  EXPECT_FALSE(got[1].ts);
  EXPECT_EQ(got[2].id, jsonlId("1:2"));
  EXPECT_EQ(got[2].kind, Kind::toolCall);
  // The tool title is kept untrimmed, and the input is dumped as JSON text.
  EXPECT_EQ(got[2].title, " Shell ");
  EXPECT_EQ(got[2].text, R"({"cmd":"ls"})");
  EXPECT_EQ(got[3].id, jsonlId("1:3"));
  EXPECT_FALSE(got[3].text);
  EXPECT_FALSE(got[3].title);
  EXPECT_EQ(got[4].id, jsonlId("3"));
  EXPECT_EQ(got[4].kind, Kind::status);
  EXPECT_EQ(got[4].status, "success");
  EXPECT_EQ(got[4].ts, 1700000000);
  EXPECT_FALSE(got[4].truncated);
  EXPECT_FALSE(got[5].status);
  for (const auto& e : got) EXPECT_EQ(e.seq, 0);
}

TEST(CursorConversationEvents, TranscriptIdsStayWhileTheFileGrows) {
  testsupport::TempDir dir;
  std::string text;
  for (int i = 0; i < 5; ++i) text += line(row("assistant", Json::array({textBlock("m" + std::to_string(i))})));
  const auto path = dir.write("t.jsonl", text);
  // A limit of 3 keeps the last three rows, m2 to m4, and the ids come from the row index.
  const auto before = Source::loadTranscript(path.string(), kSession, 3);
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0].text, "m2");
  EXPECT_EQ(before[0].id, jsonlId("2:0"));
  // After m5 is appended, the last three are m3 to m5. The events for m3 and m4 must be equal to
  // before, including their ids, so a growing file does not renumber what was already shown.
  std::ofstream(path, std::ios::app) << line(row("assistant", Json::array({textBlock("m5")})));
  const auto after = Source::loadTranscript(path.string(), kSession, 3);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[1]);
  EXPECT_EQ(after[1], before[2]);
  EXPECT_EQ(after[2].id, jsonlId("5:0"));
}

TEST(CursorConversationEvents, CarriageReturnLineFeedTranscriptsReadLineByLine) {
  testsupport::TempDir dir;
  const std::string a = row("user", Json::array({textBlock("one")})).dump();
  const std::string b = row("assistant", Json::array({textBlock("two")})).dump();
  // Each CRLF is handled as one line end; the second row still gets index 1, so no empty row is
  // counted between the two.
  const auto path = dir.write("t.jsonl", a + "\r\n" + b + "\r\n");
  const auto got = Source::loadTranscript(path.string(), kSession, 10);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].text, "two");
  EXPECT_EQ(got[1].id, jsonlId("1:0"));
}

TEST(CursorConversationEvents, PendingQuestionEndsTheTranscript) {
  testsupport::TempDir dir;
  const Json ask = row("assistant", Json::array({{{"type", "tool_use"},
                                                  {"id", "toolu_9"},
                                                  {"name", "AskQuestion"},
                                                  {"input", {{"question", "Which?"}, {"options", {"One", "Two"}}}}}}));
  // The ask row gives a tool call and then an askUser event, which follow the user's text.
  const auto path = dir.write("t.jsonl", line(row("user", Json::array({textBlock("go")}))) + line(ask));
  const auto got = Source::loadTranscript(path.string(), kSession, 10);
  ASSERT_EQ(got.size(), 3u);
  const auto& q = got[2];
  // The question id hashes "cursor-ask:" plus the tool_use id, not the row position.
  EXPECT_EQ(q.id, platform::hash::sha256Hex("cursor-ask:toolu_9"));
  EXPECT_EQ(q.kind, Kind::askUser);
  EXPECT_EQ(q.text, "Which?");
  EXPECT_EQ(q.options, (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(q.multiSelect, false);
  EXPECT_EQ(q.answered, false);
  EXPECT_FALSE(q.truncated);
  EXPECT_FALSE(q.ts);
  // A limit of 0 reads nothing, not even the question.
  EXPECT_TRUE(Source::loadTranscript(path.string(), kSession, 0).empty());
}

TEST(CursorConversationEvents, UnreadableOrNonUtf8TranscriptsGiveNothing) {
  testsupport::TempDir dir;
  // The valid first row is not enough: one non-UTF-8 byte anywhere empties the whole load, and so
  // does a missing file.
  const auto bad = dir.write("bad.jsonl", line(row("user", Json::array({textBlock("ok")}))) + "{\"x\":\"\xff\"}\n");
  EXPECT_TRUE(Source::loadTranscript(bad.string(), kSession, 10).empty());
  EXPECT_TRUE(Source::loadTranscript((dir / "missing.jsonl").string(), kSession, 10).empty());
}

}  // namespace cursor_conversation_events_test
}  // namespace flarepost
