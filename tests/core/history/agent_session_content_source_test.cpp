/*
 * Checks how AgentSessionContentSource turns an agent's JSONL transcript into numbered wire
 * events. Ids are hashed from agent, session, line key, block index, kind and full text; texts are
 * cut at 32768 bytes; repeats are folded within time steps; events are ordered by time and trimmed
 * to the last N. Helpers build Claude and Codex lines, write them into a temporary directory and
 * read the texts back. Later tests cover the byte-bounded tail reader, the visible dialogue card
 * count, the phone first paint that widens its read window until enough cards show, Cursor
 * delegation, and two recorded transcripts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "core/history/agent_session_content_source.h"
#include "core/history/cursor_session_mirror_source.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace agent_session_content_source_test {

using Json = platform::json::Json;
using Kind = WireSessionEventKind;
using Source = AgentSessionContentSource;
using Agent = AgentSession::AgentType;
using Texts = std::vector<std::string>;

// Builds a session whose id defaults to "S1", so Claude events carry the session id "claude:S1"
// and ids hash "claude:S1:...".
AgentSession session(Agent agent, const std::filesystem::path& path, std::string id = "S1") {
  AgentSession s;
  s.sessionId = std::move(id);
  s.agentType = agent;
  s.sourcePath = path.string();
  return s;
}

// Ends every line with a newline, so a line's byte offset is the summed size of the lines before
// it; the id test near the end relies on this.
std::string jsonl(const std::vector<Json>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.dump() + "\n";
  return out;
}

// Builds a Claude assistant line with one text block. Time and uuid are added only when given, so
// lines without them exercise the fallback id base of time and byte offset.
Json assistant(const std::string& text, std::optional<std::string> timestamp = {}, std::optional<std::string> uuid = {}) {
  Json j = {{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
  if (timestamp) j["timestamp"] = *timestamp;
  if (uuid) j["uuid"] = *uuid;
  return j;
}
// The content is a bare string rather than a block array, the other shape a Claude prompt can
// take.
Json userPrompt(const std::string& text) {
  return {{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
}
// Every call has the same Bash input and differs only in uuid and time. Any folding of two calls
// therefore depends on content and time step, not on the uuid.
Json toolUse(const std::string& timestamp, const std::string& uuid) {
  return {{"type", "assistant"},
          {"uuid", uuid},
          {"timestamp", timestamp},
          {"message", {{"content", Json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"cmd", "ls"}}}}})}}}};
}

// An event without text maps to "", so kinds without text still hold their place in the list.
Texts texts(const std::vector<WireSessionEvent>& events) {
  Texts out;
  for (const auto& e : events) out.push_back(e.text.value_or(""));
  return out;
}

// One line with a thinking block and a text block gives two events, keyed by uuid "u1" and block
// index 0 and 1.
TEST(AgentSessionContentSource, EventsCarryStableIdsTimesAndNumbers) {
  testsupport::TempDir dir;
  const Json line = {{"type", "assistant"},
                     {"uuid", "u1"},
                     {"timestamp", "2024-01-01T00:00:00.900Z"},
                     {"message", {{"content", Json::array({{{"type", "thinking"}, {"thinking", "t"}}, {{"type", "text"}, {"text", "a"}}})}}}};
  const auto path = dir.write("c.jsonl", jsonl({line}));
  const auto s = session(Agent::claude, path);
  const auto first = Source::load(s, 100);
  ASSERT_EQ(first.size(), 2u);
  // Id layout: agent, session id, uuid, block index, kind name, text, joined with colons, e.g.
  // "claude:S1:u1:0:thinking:t".
  EXPECT_EQ(first[0].id, platform::hash::sha256Hex("claude:S1:u1:0:thinking:t"));
  EXPECT_EQ(first[1].id, platform::hash::sha256Hex("claude:S1:u1:1:assistant_message:a"));
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].sessionId, "claude:S1");
    EXPECT_EQ(first[i].seq, static_cast<std::int64_t>(i + 1));
    // Whole seconds only: the .900 fraction of the timestamp is dropped.
    EXPECT_EQ(first[i].ts, 1704067200);
    EXPECT_EQ(first[i].truncated, false);
    EXPECT_FALSE(first[i].options);
    EXPECT_FALSE(first[i].answered);
  }
  // A second load must give identical events, ids and numbers included.
  EXPECT_EQ(Source::load(s, 100), first);
}

TEST(AgentSessionContentSource, LongTextsAreCutButIdentifiedWhole) {
  testsupport::TempDir dir;
  // 40000 bytes is past the 32768 cap, so the text is cut while the id still hashes all 40000.
  const std::string big(40000, 'x');
  const auto path = dir.write("c.jsonl", jsonl({assistant(big, {}, "u")}));
  const auto got = Source::load(session(Agent::claude, path), 10);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text->size(), 32768u);
  EXPECT_EQ(got[0].truncated, true);
  EXPECT_EQ(got[0].id, platform::hash::sha256Hex("claude:S1:u:0:assistant_message:" + big));
}

// Writes the same prompt "do it" in either of Codex's two line shapes: an event_msg user_message
// or a response_item user message with an input_text block.
Json codexPrompt(const std::string& timestamp, bool asEvent) {
  if (asEvent) return {{"timestamp", timestamp}, {"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", "do it"}}}};
  return {{"timestamp", timestamp},
          {"type", "response_item"},
          {"payload", {{"type", "message"}, {"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", "do it"}}})}}}};
}

TEST(AgentSessionContentSource, RepeatsWithinTimeSteps) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    Agent agent;
    std::vector<Json> lines;
    std::size_t events;
  };
  // Prompts and tool calls fold within a two-second step, e.g. 00.4 and 01.2 share the step from 0
  // to 2 but 01.9 and 02.1 do not. Assistant text folds within one second. Claude prompts never
  // fold. An unreadable time is compared by its text before the fraction, so "yesterday.1" and
  // "yesterday.2" match.
  const std::vector<Case> cases = {
      {"codex prompt twice within one two-second step", Agent::codex,
       {codexPrompt("2024-05-01T12:00:00.400Z", false), codexPrompt("2024-05-01T12:00:01.200Z", true)}, 1},
      {"codex prompt twice across a step", Agent::codex,
       {codexPrompt("2024-05-01T12:00:01.900Z", false), codexPrompt("2024-05-01T12:00:02.100Z", true)}, 2},
      {"codex prompt with an unreadable time: the text before the fraction", Agent::codex,
       {codexPrompt("yesterday.1", false), codexPrompt("yesterday.2", true)}, 1},
      {"codex prompt twice as the same kind of line", Agent::codex,
       {codexPrompt("2024-05-01T12:00:00.400Z", true), codexPrompt("2024-05-01T12:00:00.500Z", true)}, 1},
      {"claude prompts are never repeats", Agent::claude, {userPrompt("again"), userPrompt("again")}, 2},
      {"identical tool calls in one step", Agent::claude,
       {toolUse("2024-05-01T10:00:00.100Z", "a"), toolUse("2024-05-01T10:00:01.800Z", "b")}, 1},
      {"identical tool calls across a step", Agent::claude,
       {toolUse("2024-05-01T10:00:01.500Z", "a"), toolUse("2024-05-01T10:00:02.500Z", "b")}, 2},
      {"same assistant text in one second", Agent::claude,
       {assistant("same", "2024-05-01T10:00:00.100Z", "a"), assistant("same", "2024-05-01T10:00:00.900Z", "b")}, 1},
      {"same assistant text in the next second", Agent::claude,
       {assistant("same", "2024-05-01T10:00:00.900Z", "a"), assistant("same", "2024-05-01T10:00:01.100Z", "b")}, 2},
      {"same assistant text without times", Agent::claude, {assistant("same"), assistant("same")}, 1},
  };
  // A fresh file per case keeps one case's lines out of the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("r" + std::to_string(n++) + ".jsonl", jsonl(c.lines));
    EXPECT_EQ(Source::load(session(c.agent, path), 100).size(), c.events);
  }
}

TEST(AgentSessionContentSource, OrderLimitAndNumbering) {
  testsupport::TempDir dir;
  // Times are 100 s for a, 50 s for b and 10 s for e; c and d have none, and the array line is no
  // event and is skipped.
  const auto path = dir.write("c.jsonl", jsonl({assistant("a", "2024-01-01T00:01:40Z"), assistant("b", "2024-01-01T00:00:50Z"),
                                                assistant("c"), Json::array({1}), assistant("d"), assistant("e", "2024-01-01T00:00:10Z")}));
  const auto s = session(Agent::claude, path);
  // Timed events sort ascending (e, b, a). The untimed c and d, which follow a in the file, come
  // after it.
  EXPECT_EQ(texts(Source::load(s, 100)), (Texts{"e", "b", "a", "c", "d"}));
  // A limit keeps the last events, and seq restarts at 1 within the kept ones.
  const auto last3 = Source::load(s, 3);
  EXPECT_EQ(texts(last3), (Texts{"a", "c", "d"}));
  EXPECT_EQ(last3[0].seq, 1);
  EXPECT_EQ(last3[2].seq, 3);
  // A zero or negative limit yields nothing rather than failing.
  EXPECT_TRUE(Source::load(s, 0).empty());
  EXPECT_TRUE(Source::load(s, -5).empty());
}

// Twenty blocks on one line must keep their block order past index sixteen and stay ahead of the
// next line's event.
TEST(AgentSessionContentSource, RecordsOfOneLineStayTogetherPastSixteen) {
  testsupport::TempDir dir;
  Json blocks = Json::array();
  for (int i = 0; i < 20; ++i) blocks.push_back({{"type", "text"}, {"text", "r" + std::to_string(i)}});
  Json big = {{"type", "assistant"}, {"message", {{"content", blocks}}}};
  const auto path = dir.write("c.jsonl", jsonl({big, assistant("next")}));
  const auto got = texts(Source::load(session(Agent::claude, path), 100));
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got[19], "r19");
  EXPECT_EQ(got[20], "next");
}

// Present, absent and out-of-order times in random mixes: the same result each run;
// with every time present (or none) the rule is an ordinary stable order.
TEST(AgentSessionContentSource, RandomTimesSortTheSameEveryRun) {
  testsupport::TempDir dir;
  // The fixed seed makes each round's file the same on every run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; ++round) {
    // round % 3 gives each mode two rounds.
    const int mode = round % 3;  // 0 mixed, 1 all present, 2 none
    std::vector<Json> lines;
    std::vector<std::pair<std::int64_t, std::string>> reference;
    for (int i = 0; i < 300; ++i) {
      const std::string text = "m" + std::to_string(i);
      // In mixed mode about two lines in three get a time.
      const bool timed = mode == 1 || (mode == 0 && rng() % 3 != 0);
      if (timed) {
        // Times fall within 50 seconds of each other, so many ties test that equal times keep file
        // order. A bare number string is read as epoch seconds.
        const std::int64_t t = 1700000000 + static_cast<std::int64_t>(rng() % 50);
        lines.push_back(assistant(text, std::to_string(t)));
        reference.emplace_back(t, text);
      } else {
        lines.push_back(assistant(text));
        // Untimed lines get key 0, so when no line is timed the reference is plain file order.
        reference.emplace_back(0, text);
      }
    }
    const auto path = dir.write("rand" + std::to_string(round) + ".jsonl", jsonl(lines));
    const auto s = session(Agent::claude, path);
    const auto first = Source::load(s, 1000);
    // Texts are all distinct, so nothing folds and all 300 stay.
    ASSERT_EQ(first.size(), 300u);
    EXPECT_EQ(Source::load(s, 1000), first);
    // Mixed files are checked only for repeatability, not against a reference order.
    if (mode != 0) {
      std::stable_sort(reference.begin(), reference.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      Texts expected;
      for (const auto& r : reference) expected.push_back(r.second);
      EXPECT_EQ(texts(first), expected);
    }
  }
}

TEST(AgentSessionContentSource, BadInputGivesFewerEvents) {
  testsupport::TempDir dir;
  const auto good = jsonl({assistant("ok")});
  // One invalid byte inside a JSON string makes load return nothing at all, even the valid line
  // before it.
  const auto badUtf8 = dir.write("bad.jsonl", good + "{\"type\":\"assistant\",\"x\":\"\xff\"}\n");
  EXPECT_TRUE(Source::load(session(Agent::claude, badUtf8), 10).empty());
  // The first paint replaces bad bytes instead.
  EXPECT_EQ(texts(Source::loadForPhoneFirstPaint(session(Agent::claude, badUtf8), 10, 0)), (Texts{"ok"}));
  // A missing file and a session without a source path both give empty results from both loaders.
  EXPECT_TRUE(Source::load(session(Agent::claude, dir / "missing.jsonl"), 10).empty());
  EXPECT_TRUE(Source::loadForPhoneFirstPaint(session(Agent::claude, dir / "missing.jsonl"), 10, 1).empty());
  AgentSession none = session(Agent::codex, dir / "x");
  none.sourcePath.reset();
  EXPECT_TRUE(Source::load(none, 10).empty());
  EXPECT_TRUE(Source::loadForPhoneFirstPaint(none, 10, 1).empty());
  // A non-JSON line, an array line and a last line cut off without its newline are skipped, and
  // only the good line remains.
  const auto partial = dir.write("partial.jsonl", good + "not json\n[1]\n" + good.substr(0, 20));
  EXPECT_EQ(texts(Source::load(session(Agent::claude, partial), 10)), (Texts{"ok"}));
}

TEST(AgentSessionContentSource, TailLines) {
  testsupport::TempDir dir;
  const auto path = dir.write("t.jsonl", "aaa\nbbb\n\n\nccc\n");
  using Line = Source::Line;
  // Arguments are line count then byte window. Blank lines are skipped, and each line keeps its
  // byte offset: aaa at 0, bbb at 4, ccc at 10.
  EXPECT_EQ(Source::boundedTailLines(path, 10, 100), (std::vector<Line>{{0, "aaa"}, {4, "bbb"}, {10, "ccc"}}));
  // The window starts exactly at a line, which is dropped all the same.
  EXPECT_EQ(Source::boundedTailLines(path, 10, 10), (std::vector<Line>{{10, "ccc"}}));
  EXPECT_EQ(Source::boundedTailLines(path, 2, 100), (std::vector<Line>{{4, "bbb"}, {10, "ccc"}}));
  // A zero line count gives an empty list, while a missing file below gives no value at all.
  EXPECT_EQ(Source::boundedTailLines(path, 0, 100), (std::vector<Line>{}));
  const auto bad = dir.write("b.jsonl", "a\xff" "b\n");
  // Unlike load, the tail reader replaces an invalid byte with U+FFFD.
  EXPECT_EQ(Source::boundedTailLines(bad, 10, 100), (std::vector<Line>{{0, "a\uFFFDb"}}));
  EXPECT_FALSE(Source::boundedTailLines(dir / "missing", 10, 100));
}

TEST(AgentSessionContentSource, VisibleDialogueCards) {
  auto events = [](std::initializer_list<Kind> kinds) {
    std::vector<WireSessionEvent> out;
    for (Kind k : kinds) {
      out.emplace_back();
      out.back().kind = k;
    }
    return out;
  };
  // The tool call adds no card, so prompt, reply, prompt, reply make four.
  EXPECT_EQ(Source::visibleDialogueCardCount(events({Kind::userMessage, Kind::assistantMessage, Kind::toolCall,
                                                     Kind::userMessage, Kind::assistantMessage})),
            4u);
  // Thinking next to an assistant message adds no card of its own.
  EXPECT_EQ(Source::visibleDialogueCardCount(events({Kind::assistantMessage, Kind::thinking})), 1u);
  // Questions, images and diffs each count as a card.
  EXPECT_EQ(Source::visibleDialogueCardCount(events({Kind::askUser, Kind::userImage, Kind::diff})), 3u);
  EXPECT_EQ(Source::visibleDialogueCardCount({}), 0u);
}

// A prompt, then 3 MB of replies without ids: only a window of 4 MiB shows two cards.
struct LongTranscript {
  testsupport::TempDir dir;
  std::filesystem::path path;
  LongTranscript() {
    std::vector<Json> lines = {userPrompt("first prompt")};
    for (int i = 0; i < 300; ++i) lines.push_back(assistant("reply " + std::to_string(i) + " " + std::string(10000, 'r')));
    path = dir.write("long.jsonl", jsonl(lines));
  }
};

TEST(AgentSessionContentSource, FirstPaintGrowsItsWindowUntilEnoughCards) {
  LongTranscript t;
  const auto s = session(Agent::claude, t.path);
  // Arguments are event limit then card minimum. Reaching the prompt at the file's start takes a
  // window big enough for the whole file.
  const auto two = Source::loadForPhoneFirstPaint(s, 50, 2);
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(two.front().text, "first prompt");
  // The 300 consecutive replies make one card, so the prompt plus the replies make exactly two.
  EXPECT_EQ(Source::visibleDialogueCardCount(two), 2u);
  EXPECT_EQ(two.size(), 301u);  // the limit rose to 800 events

  // Card minimum 0: one read of the last 512 KiB, and the caller's limit.
  const auto zero = Source::loadForPhoneFirstPaint(s, 1000, 0);
  // 512 KiB over roughly 10 KB a line holds about 51 whole lines after the first partial one is
  // dropped, all replies, hence one card.
  EXPECT_EQ(Source::visibleDialogueCardCount(zero), 1u);
  EXPECT_LT(zero.size(), 53u);
  EXPECT_GT(zero.size(), 45u);
  // With no card minimum the caller's limit caps the result.
  EXPECT_EQ(Source::loadForPhoneFirstPaint(s, 5, 0).size(), 5u);

  // Three cards never show: the 8 MiB read ends the search with what it found.
  EXPECT_EQ(Source::loadForPhoneFirstPaint(s, 50, 3).size(), 301u);
}

// Ids must not depend on the read window, so a partial read and a whole load name each event
// alike.
TEST(AgentSessionContentSource, FirstPaintAndWholeLoadAgreeOnIds) {
  LongTranscript t;
  const auto s = session(Agent::claude, t.path);
  const auto whole = Source::load(s, 1000);
  const auto paint = Source::loadForPhoneFirstPaint(s, 20, 0);
  ASSERT_EQ(paint.size(), 20u);
  for (const auto& e : paint) {
    auto found = std::find_if(whole.begin(), whole.end(), [&](const WireSessionEvent& w) { return w.id == e.id; });
    ASSERT_NE(found, whole.end()) << *e.text;
    EXPECT_EQ(found->text, e.text);
  }
  // The id base of a line without ids is its time and byte offset in the file.
  const std::string firstLine = jsonl({userPrompt("first prompt")});
  // whole[1] is the first reply. Its base is time 0 and an offset equal to the prompt line's size,
  // followed by block index 0, kind and text.
  EXPECT_EQ(whole[1].id,
            platform::hash::sha256Hex("claude:S1:0:" + std::to_string(firstLine.size()) + ":0:assistant_message:" + *whole[1].text));
}

TEST(AgentSessionContentSource, CursorSessionsGoToTheCursorLoader) {
  testsupport::TempHome home;
  // The variable is unset for this test's scope.
  testsupport::ScopedEnv noOverride("SABLE_CURSOR_USER_DATA_DIR", std::nullopt);
  // Cursor lines carry the role at the top level, not a type field.
  const auto path = home.write("p/agent-transcripts/c/c.jsonl",
                               jsonl({{{"role", "user"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", "hi"}}})}}}},
                                      {{"role", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", "yo"}}})}}}}}));
  const auto s = session(Agent::cursor, path, "composer-1234");
  const auto loaded = Source::load(s, 400);
  EXPECT_EQ(texts(loaded), (Texts{"hi", "yo"}));
  // A Cursor event keeps the bare session id, with no agent prefix.
  EXPECT_EQ(loaded[0].sessionId, "composer-1234");
  // The events must equal what the Cursor loader returns for the same id, path and limit.
  EXPECT_EQ(loaded, CursorSessionMirrorSource::load("composer-1234", path.string(), 400).value().events);
  // Five cards are asked for but only two exist; the limit of 1 still holds and returns only the
  // last event.
  EXPECT_EQ(texts(Source::loadForPhoneFirstPaint(s, 1, 5)), (Texts{"yo"}));
}

TEST(AgentSessionContentSource, RealClaudeCodeTranscript) {
  // A recorded Claude Code transcript with a tool call, its result and a question.
  const auto path = testsupport::fixture("claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl");
  const auto got = Source::load(session(Agent::claude, path, "5ff30716-21b8-4b47-a703-423c2f58d42b"), 400);
  std::vector<std::pair<Kind, std::string>> shape;
  for (const auto& e : got) shape.emplace_back(e.kind, e.text.value_or(""));
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::userMessage, "Please run echo hi and then ask me which option I want."},
      {Kind::assistantMessage, "Let me do that."},
      {Kind::toolCall, R"({"command":"echo hi > hi.txt && cat hi.txt","description":"Write hi to a file and show it"})"},
      {Kind::toolResult, "hi"},
      {Kind::assistantMessage, "I ran `echo hi` and it printed `hi`. Which option do you want? 1. Alpha 2. Beta"},
  };
  EXPECT_EQ(shape, expected);
  ASSERT_EQ(got.size(), 5u);
  // The tool call's text is its JSON input and its title is the tool name.
  EXPECT_EQ(got[2].title, "Bash");
  EXPECT_EQ(got[3].status, "completed");
  EXPECT_EQ(got[0].ts, 1797236785);
  // For a file this small the first paint must equal the whole load.
  EXPECT_EQ(Source::loadForPhoneFirstPaint(session(Agent::claude, path, "5ff30716-21b8-4b47-a703-423c2f58d42b"), 400, 1),
            got);
}

TEST(AgentSessionContentSource, RealCodexTranscript) {
  const auto path = testsupport::fixture(
      "codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl");
  const auto got = Source::load(session(Agent::codex, path, "01a273ad-9f8b-7762-b8b5-94c0fc5e41d2"), 400);
  std::vector<Kind> kinds;
  for (const auto& e : got) kinds.push_back(e.kind);
  // Four events: the environment context block in the file is not counted as a prompt.
  ASSERT_EQ(got.size(), 4u);  // the environment context block is no prompt
  const auto prompt = std::find_if(got.begin(), got.end(), [](const WireSessionEvent& e) {
    return e.text == "Please run echo hi and then ask me which option I want.";
  });
  ASSERT_NE(prompt, got.end());
  EXPECT_EQ(prompt->kind, Kind::userMessage);
  EXPECT_EQ(prompt->images, std::vector<std::string>{});
  const auto call = std::find_if(got.begin(), got.end(), [](const WireSessionEvent& e) { return e.kind == Kind::toolCall; });
  ASSERT_NE(call, got.end());
  EXPECT_EQ(call->title, "exec_command");
  // Codex call text starts with JSON that has a space after each colon, kept as written in the
  // file.
  EXPECT_TRUE(call->text->starts_with("{\"cmd\": \"echo hi"));
  const auto result = std::find_if(got.begin(), got.end(), [](const WireSessionEvent& e) { return e.kind == Kind::toolResult; });
  ASSERT_NE(result, got.end());
  EXPECT_TRUE(result->text->ends_with("Output:\nhi"));
  EXPECT_EQ(got.back().kind, Kind::assistantMessage);
  EXPECT_TRUE(got.back().text->starts_with("I ran `echo hi`"));
  // After filtering, numbering stays unbroken from 1.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].seq, static_cast<std::int64_t>(i + 1));
}

}  // namespace agent_session_content_source_test
}  // namespace flarepost
