// A whole-history load passes over the lines no record reader can use without building
// them. The events must be those of the full parse of every line: the same transcript is
// loaded as it is and with every line forced onto the full-parse path, for the real
// transcripts and for generated lines that probe the filter's edges.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/history/agent_session_content_source.h"
#include "platform/json_line.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace content_source_fast_path_test {

using Agent = AgentSession::AgentType;

AgentSession session(Agent agent, const std::filesystem::path& path) {
  AgentSession s;
  s.sessionId = "S";
  s.agentType = agent;
  s.sourcePath = path.string();
  return s;
}

// The line as only the full parse reads it: a number simdjson refuses, and a member no
// reader looks at whose type word no byte test can rule out.
std::string fullParseOnly(const std::string& line) {
  const std::string slow = testsupport::fullParseOnly(line);
  if (slow == line) return slow;
  const auto brace = slow.find('{');
  return slow.substr(0, brace + 1) + R"("~~":{"type":"message"},)" + slow.substr(brace + 1);
}

// Loads the lines as they are and forced onto the full parse; both event lists. The
// lines keep their offsets (some ids derive from them): each line as it is gets the
// trailing spaces that make it as long as its full-parse form.
std::pair<std::vector<WireSessionEvent>, std::vector<WireSessionEvent>> bothWays(Agent agent,
                                                                                 const std::vector<std::string>& lines) {
  testsupport::TempDir dir;
  std::string fast, full;
  for (const auto& line : lines) {
    const std::string slow = fullParseOnly(line);
    if (slow != line) {
      EXPECT_FALSE(platform::json::lineFields(slow).parsed) << slow;
    }
    fast += line + std::string(slow.size() - line.size(), ' ') + "\n";
    full += slow + "\n";
  }
  return {AgentSessionContentSource::load(session(agent, dir.write("fast.jsonl", fast)), 1 << 30),
          AgentSessionContentSource::load(session(agent, dir.write("full.jsonl", full)), 1 << 30)};
}

// The two lists, as readable text where they differ.
void expectSame(const std::vector<WireSessionEvent>& fast, const std::vector<WireSessionEvent>& full,
                const std::string& what) {
  ASSERT_EQ(fast.size(), full.size()) << what;
  for (std::size_t i = 0; i < fast.size(); ++i) EXPECT_EQ(fast[i].toJson().dump(), full[i].toJson().dump()) << what;
}

// `some` is the last `limit` events of `all`, numbered from 1.
void expectLastOf(const std::vector<WireSessionEvent>& all, const std::vector<WireSessionEvent>& some,
                  std::size_t limit, const std::string& what) {
  const std::size_t keep = std::min(limit, all.size());
  ASSERT_EQ(some.size(), keep) << what << " limit " << limit;
  for (std::size_t i = 0; i < keep; ++i) {
    WireSessionEvent expected = all[all.size() - keep + i];
    expected.seq = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(some[i], expected) << what << " limit " << limit << " event " << i;
  }
}

// The first half of a line, cut before a character (bad UTF-8 would empty the load).
std::string halfOf(const std::string& line) {
  std::size_t cut = line.size() / 2;
  while (cut > 0 && static_cast<unsigned char>(line[cut]) >= 0x80) --cut;
  return line.substr(0, cut);
}

std::string maybe(std::mt19937& rng, const std::string& member) { return rng() % 2 ? member + "," : std::string(); }

// The "type" key and its colon as writers may space or escape them.
std::string typeKey(std::mt19937& rng) {
  return testsupport::pickOne(rng, {"\"type\":", "\"type\":", "\"type\" :\t", "\"t\\u0079pe\":", "\"typ\\u0065\":"});
}

// Codex lines of every kind the readers dispatch on, in odd cases and spellings, with
// repeated keys, escaped type words, non-object payloads and broken lines among them.
std::string codexLine(std::mt19937& rng) {
  const std::string payloadType = testsupport::pickOne(
      rng, {"message", "MESSAGE", "Message", "user_message", "agent_message", "assistant_message", "agent_reasoning",
            "reasoning", "function_call", "Function_Call", "custom_tool_call", "function_call_output",
            "custom_tool_call_output", "token_count", "item_completed", "task_started", "mes\\u0073age",
            "m\xC3\xA9ssage", "USER_MESSAGE", "turn_context", "Agent_Message", "mes\\u001bsage", "function\\u005fcall",
            "item_completed"});
  const std::string role = testsupport::pickOne(rng, {"user", "assistant", "developer", "SYSTEM", "Developer", "tool",
                                      "d\xC3\xA9veloper", "us\\u0065r", "User"});
  // Mostly texts of their own, so that a line lost is not hidden by a repeat of it.
  std::string text = testsupport::pickOne(rng, {"fix the tests", "  ", "fix the tests", "<environment_context>\\n  <cwd>/p</cwd>\\n</environment_context>",
                                      "All done.", "\xE4\xB8\xAD\xE6\x96\x87 reply", "{\\\"type\\\":\\\"message\\\"}"});
  if (text == "fix the tests" || text == "All done.") text += " " + std::to_string(rng() % 100000);
  const std::string stamp = std::string("\"2026-12-14T08:31:0") + testsupport::pickOne(rng, {"0", "1", "2", "3"}) + "." +
                            testsupport::pickOne(rng, {"100", "900"}) + "Z\"";
  std::string payload = "{" + maybe(rng, "\"role\":\"" + role + "\"") + maybe(rng, "\"id\":\"item-7\"") +
                        maybe(rng, "\"call_id\":\"call-3\"") + maybe(rng, "\"name\":\"exec_command\"") +
                        maybe(rng, "\"arguments\":" + std::string(testsupport::pickOne(rng, {"\"{\\\"cmd\\\":\\\"ls\\\"}\"", "{\"cmd\":\"ls /\"}", "7"}))) +
                        maybe(rng, "\"output\":\"" + text + "\"") + maybe(rng, "\"message\":\"" + text + "\"") +
                        maybe(rng, "\"text\":\"" + text + "\"") +
                        maybe(rng, "\"summary\":[{\"type\":\"summary_text\",\"text\":\"" + text + "\"}]") +
                        maybe(rng, "\"content\":[{\"type\":\"" + std::string(testsupport::pickOne(rng, {"input_text", "output_text", "text"})) +
                                       "\",\"text\":\"" + text + "\"}]") +
                        maybe(rng, "\"type\":\"token_count\"") + typeKey(rng) + "\"" + payloadType + "\"}";
  switch (rng() % 12) {
    case 0:
      payload = "\"not an object\"";
      break;
    case 1:
      payload = "[" + payload + "]";
      break;
    default:
      break;
  }
  const std::string outer = testsupport::pickOne(rng, {"response_item", "event_msg", "world_state", "message", "Message", "user",
                                       "ASSISTANT", "assistant", "t\xC3\xBCrn"});
  std::string line = "{\"timestamp\":" + stamp + "," + maybe(rng, "\"type\":\"turn_context\"") + typeKey(rng) + "\"" + outer +
                     "\"," + maybe(rng, "\"role\":\"" + role + "\"") + maybe(rng, "\"content\":\"" + text + "\"") +
                     "\"payload\":" + payload + "}";
  switch (rng() % 25) {
    case 0:
      return halfOf(line);  // a line being written
    case 1:
      return "[" + line + "]";
    case 2:
      return "  " + line + " ";
    default:
      return line;
  }
}

// Claude Code lines: conversation rows and the other rows Claude Code writes.
std::string claudeLine(std::mt19937& rng) {
  const std::string type = testsupport::pickOne(rng, {"user", "assistant", "User", "ASSISTANT", "summary", "system", "api-request-blob",
                                      "us\\u0065r", "\xC3\xBCser"});
  const std::string content =
      testsupport::pickOne(rng, {"\"plain prompt\"", "[{\"type\":\"text\",\"text\":\"the reply\"}]",
                 "[{\"type\":\"thinking\",\"thinking\":\"hmm\"},{\"type\":\"tool_use\",\"name\":\"Bash\",\"input\":{\"c\":\"ls\"}}]",
                 "[{\"type\":\"tool_result\",\"content\":\"out\",\"is_error\":true}]", "[]"});
  std::string line = "{" + maybe(rng, "\"uuid\":\"u-" + std::to_string(rng() % 5) + "\"") +
                     maybe(rng, "\"timestamp\":\"2026-12-14T08:31:0" + std::to_string(rng() % 4) + ".000Z\"") +
                     (rng() % 8 ? "\"type\":\"" + type + "\"," : std::string("\"type\":7,")) +
                     "\"message\":{\"role\":\"" + type + "\",\"content\":" + content + "}}";
  return rng() % 20 ? line : halfOf(line);
}

TEST(ContentSourceFastPath, RealTranscriptsGiveTheEventsOfTheFullParse) {
  const struct {
    const char* fixture;
    Agent agent;
  } cases[] = {
      {"codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl",
       Agent::codex},
      {"codex/app-server-ask-user/transcript.jsonl", Agent::codex},
      {"hand-made/codex-request-user-input.jsonl", Agent::codex},
      {"claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl", Agent::claude},
      {"claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl", Agent::claude},
  };
  for (const auto& c : cases) {
    const auto [fast, full] = bothWays(c.agent, testsupport::fixtureLines(c.fixture));
    expectSame(fast, full, c.fixture);
    if (c.agent == Agent::claude || std::string_view(c.fixture).find("rollout") != std::string_view::npos) {
      EXPECT_FALSE(full.empty()) << c.fixture;
    }
  }
}

// Every start of the real rollout, cut after each line, loads as the full parse does; and
// a smaller limit gives the last events of the whole list, numbered from 1.
TEST(ContentSourceFastPath, EveryPrefixOfTheRolloutAndEveryLimit) {
  const auto lines = testsupport::fixtureLines(
      "codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl");
  for (std::size_t n = 1; n <= lines.size(); ++n) {
    const auto [fast, full] = bothWays(Agent::codex, std::vector<std::string>(lines.begin(), lines.begin() + n));
    expectSame(fast, full, "first " + std::to_string(n) + " lines");
  }
  testsupport::TempDir dir;
  std::string text;
  // The turn three times, an hour apart, so that no repeat is dropped.
  for (const char* hour : {"T08:", "T09:", "T10:"}) {
    for (std::string line : lines) {
      for (auto at = line.find("T08:"); at != std::string::npos; at = line.find("T08:", at + 4)) line.replace(at, 4, hour);
      text += line + "\n";
    }
  }
  const auto path = dir.write("rollout.jsonl", text);
  const auto all = AgentSessionContentSource::load(session(Agent::codex, path), 1 << 30);
  ASSERT_GE(all.size(), 12u);
  for (std::size_t limit = 0; limit <= all.size() + 1; ++limit)
    expectLastOf(all, AgentSessionContentSource::load(session(Agent::codex, path), static_cast<std::int64_t>(limit)),
                 limit, "rollout");
}

// A line of either agent that gives records, timed or not: few times and few texts, so
// that times tie, run backwards and repeat records.
std::string recordLine(Agent agent, std::mt19937& rng, bool timed) {
  const std::string stamp =
      timed ? "\"timestamp\":\"2026-12-14T08:31:0" + std::to_string(rng() % 6) + ".500Z\"," : std::string();
  const std::string text = testsupport::pickOne(rng, {"ls", "fix it", "done", "again"}) + std::to_string(rng() % 3);
  if (agent == Agent::claude) {
    return "{" + stamp + "\"uuid\":\"u-" + std::to_string(rng() % 4) +
           "\",\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"" +
           text + "\"},{\"type\":\"tool_use\",\"name\":\"Bash\",\"input\":{\"c\":\"" + text + "\"}}]}}";
  }
  switch (rng() % 3) {
    case 0:
      return "{" + stamp + R"("type":"response_item","payload":{"type":"function_call","name":"exec_command","arguments":")" +
             text + R"(","call_id":"c"}})";
    case 1:
      return "{" + stamp + R"("type":"event_msg","payload":{"type":"user_message","message":")" + text + R"("}})";
    default:
      return "{" + stamp + R"("type":"event_msg","payload":{"type":"agent_message","message":")" + text + R"("}})";
  }
}

// Whatever the limit, the whole-file load and the load from lines give the last events of
// the whole sorted list: with every line timed, with none, and with timed and untimed
// lines mixed, early or late, where the order depends on the merge sort itself.
TEST(ContentSourceFastPath, AnyLimitGivesTheLastEventsOfTheWholeList) {
  const struct {
    const char* name;
    std::function<bool(std::mt19937&, int)> timed;
  } policies[] = {
      {"every line timed", [](std::mt19937&, int) { return true; }},
      {"no line timed", [](std::mt19937&, int) { return false; }},
      {"untimed lines late", [](std::mt19937&, int i) { return i < 45; }},
      {"timed lines late", [](std::mt19937&, int i) { return i >= 45; }},
      {"one untimed line early", [](std::mt19937&, int i) { return i != 3; }},
      {"untimed lines anywhere", [](std::mt19937& rng, int) { return rng() % 5 != 0; }},
  };
  std::mt19937 rng(5102);
  testsupport::TempDir dir;
  for (const Agent agent : {Agent::codex, Agent::claude}) {
    for (const auto& policy : policies) {
      for (int round = 0; round < 3; ++round) {
        std::vector<AgentSessionContentSource::Line> lines;
        std::string text;
        for (int i = 0; i < 60; ++i) {
          const std::string line = recordLine(agent, rng, policy.timed(rng, i));
          lines.push_back({text.size(), line});
          text += line + "\n";
        }
        const AgentSession s = session(agent, dir.write("t.jsonl", text));
        const auto all = AgentSessionContentSource::load(s, 1 << 30);
        const auto allFromLines = AgentSessionContentSource::eventsFromLines(s, lines, 1 << 30);
        ASSERT_GE(all.size(), 20u) << policy.name;
        EXPECT_EQ(all, allFromLines) << policy.name;
        const std::string what = std::string(rawValue(agent)) + ", " + policy.name;
        for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, all.size() / 2,
                                        all.size() - 1, all.size(), all.size() + 1}) {
          expectLastOf(all, AgentSessionContentSource::load(s, static_cast<std::int64_t>(limit)), limit, what);
          expectLastOf(allFromLines,
                       AgentSessionContentSource::eventsFromLines(s, lines, static_cast<std::int64_t>(limit)), limit,
                       what + " (lines)");
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Lines longer than the blocks the file is read in, at the start, between others and last
// without a line feed, load as the full parse does.
TEST(ContentSourceFastPath, LinesLongerThanAReadBlock) {
  const std::string output(700000, 'o');
  const std::string longCall = R"({"timestamp":"2026-12-14T08:31:01.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":")" +
                               output + R"("}})";
  const std::string longSkipped = R"({"timestamp":"2026-12-14T08:31:02.000Z","type":"event_msg","payload":{"type":"token_count","note":")" +
                                  output + R"("}})";
  const std::string prompt =
      R"({"timestamp":"2026-12-14T08:31:03.000Z","type":"event_msg","payload":{"type":"user_message","message":"go on"}})";
  const auto [fast, full] = bothWays(Agent::codex, {longCall, prompt, longSkipped, longCall, prompt, longCall});
  expectSame(fast, full, "long lines");
  ASSERT_EQ(full.size(), 2u);
  EXPECT_TRUE(*full[0].truncated);
  testsupport::TempDir dir;
  const auto last = AgentSessionContentSource::load(session(Agent::codex, dir.write("last.jsonl", prompt + "\n" + longCall)), 10);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].kind, WireSessionEventKind::toolResult);
}

TEST(ContentSourceFastPath, GeneratedLinesGiveTheEventsOfTheFullParse) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> codex, claude;
    for (int i = 0; i < 80; ++i) {
      codex.push_back(codexLine(rng));
      claude.push_back(claudeLine(rng));
    }
    const auto [codexFast, codexFull] = bothWays(Agent::codex, codex);
    expectSame(codexFast, codexFull, "codex round " + std::to_string(round));
    EXPECT_FALSE(codexFull.empty());
    const auto [claudeFast, claudeFull] = bothWays(Agent::claude, claude);
    expectSame(claudeFast, claudeFull, "claude round " + std::to_string(round));
    EXPECT_FALSE(claudeFull.empty());
    if (HasFailure()) break;
  }
}

TEST(ContentSourceFastPath, BadUtf8InALinePassedOverStillEmptiesTheLoad) {
  testsupport::TempDir dir;
  const std::string prompt =
      R"({"timestamp":"2026-12-14T08:31:00.000Z","type":"event_msg","payload":{"type":"user_message","message":"hi"}})";
  const std::string tokenCount = "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"note\":\"\xC3(\"}}";
  const auto good = dir.write("good.jsonl", prompt + "\n");
  const auto bad = dir.write("bad.jsonl", prompt + "\n" + tokenCount + "\n");
  EXPECT_EQ(AgentSessionContentSource::load(session(Agent::codex, good), 10).size(), 1u);
  EXPECT_TRUE(AgentSessionContentSource::load(session(Agent::codex, bad), 10).empty());
}

}  // namespace content_source_fast_path_test
}  // namespace flarepost
