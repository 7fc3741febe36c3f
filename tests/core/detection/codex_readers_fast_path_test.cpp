// The whole-file Codex readers build only the few members they read, through the fast
// parser. Their results must be those of the full parse: each rollout is read as it is
// and with every row forced onto the full-parse path, for the real rollouts and for
// generated rows that set, repeat and spoil every signal.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/detection/codex_turn_signals.h"
#include "core/detection/codex_user_input_transcript.h"
#include "tests/support/test_support.h"

namespace codex_readers_fast_path_test {

using flarepost::CodexTurnSignals;
using flarepost::CodexUserInputTranscript;

// Writes the rows to one file as given and to another after testsupport::fullParseOnly has
// rewritten each row, then checks that both readers agree across the two forms, through the path
// overloads and the row-list overloads alike; `what` labels any mismatch, so a failure names its
// fixture prefix or its generated rows.
void expectSameBothWays(const std::vector<std::string>& rows, const std::string& what) {
  testsupport::TempDir dir;
  std::string fast, full;
  std::vector<std::string> fullRows;
  for (const auto& row : rows) {
    fast += row + "\n";
    // The rewritten rows are also kept as a list, so the row-list overloads compare the same text
    // that the full file holds.
    fullRows.push_back(testsupport::fullParseOnly(row));
    full += fullRows.back() + "\n";
  }
  const std::string fastPath = dir.write("fast.jsonl", fast).string();
  const std::string fullPath = dir.write("full.jsonl", full).string();
  EXPECT_EQ(CodexTurnSignals::inspect(fastPath), CodexTurnSignals::inspect(fullPath)) << what;
  EXPECT_EQ(CodexTurnSignals::inspect(rows), CodexTurnSignals::inspect(fullRows)) << what;
  EXPECT_EQ(CodexUserInputTranscript::pending(fastPath), CodexUserInputTranscript::pending(fullPath)) << what;
  EXPECT_EQ(CodexUserInputTranscript::pending(rows), CodexUserInputTranscript::pending(fullRows)) << what;
}

// Each fixture is checked whole and then cut after every row, since each cut can leave a different
// last mode, marker or open request for the readers to report.
TEST(CodexReadersFastPath, RealRolloutsReadAsTheFullParse) {
  for (const char* fixture :
       {"codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl",
        "codex/app-server-ask-user/transcript.jsonl", "hand-made/codex-request-user-input.jsonl"}) {
    const auto rows = testsupport::fixtureLines(fixture);
    expectSameBothWays(rows, fixture);
    // Every prefix ends on another row: the last mode, marker and request change along it.
    for (std::size_t n = 1; n < rows.size(); ++n) {
      expectSameBothWays(std::vector<std::string>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n)),
                         std::string(fixture) + " first " + std::to_string(n));
      // HasFailure covers the whole test so far, so the loop stops at the first bad prefix instead
      // of repeating the same mismatch for every longer one.
      if (HasFailure()) return;
    }
  }
}

// Builds one random row from picks placed near each signal: modes as plain, padded, capitalised,
// unknown, numeric, object and list values; markers in other spellings and with a JSON escape;
// tool names off by case, separator or one letter; three call ids so that calls and outputs
// sometimes pair; and arguments as JSON text, as an object, as text that is no JSON, and as an
// empty question list.
std::string signalRow(std::mt19937& rng) {
  const std::string mode = testsupport::pickOne(rng, {"\"plan\"", "\"default\"", "\" Plan \"", "\"other\"", "7", "{\"mode\":\"plan\"}",
                                      "{\"mode\":\"default\",\"model\":\"m\"}", "{\"mode\":7}", "[\"plan\"]"});
  const std::string marker = testsupport::pickOne(rng, {"task_started", "task_complete", "TASK_COMPLETE", "taskComplete", "TaskStarted",
                                        "token_count", "turn_aborted", "t\\u0061sk_complete"});
  const std::string name = testsupport::pickOne(rng, {"request_user_input", "exec_command", "Request-User-Input", "requestUserInput",
                                      "request_user_inpu"});
  const std::string id = std::string("call-") + testsupport::pickOne(rng, {"1", "2", "3"});
  const std::string args = testsupport::pickOne(rng, {R"("{\"questions\":[{\"question\":\"Which?\",\"options\":[\"A\",{\"label\":\"B\",\"description\":\"bee\"}]}]}")",
                                      R"({"questions":[{"prompt":"Pick","options":[{"text":"X"}],"multiSelect":true}]})",
                                      R"("not json")", R"({"questions":[]})"});
  std::string row;
  // Shapes 0 to 4 and the default follow ordinary rows. Shape 5 puts every key at the top level
  // with no payload, 6 makes the payload a string, 7 repeats the payload's type key, 8 carries
  // signal words only inside a string value, and 9 keys the id as "id" and nests a second payload
  // holding a completion marker.
  switch (rng() % 11) {
    case 0:
      row = R"({"type":"event_msg","payload":{"type":")" + marker + R"(","collaboration_mode_kind":)" + mode + "}}";
      break;
    case 1:
      row = R"({"type":"turn_context","payload":{"turn_id":"t","collaboration_mode":)" + mode + "}}";
      break;
    case 2:
      row = R"({"type":"event_msg","payload":{"type":"thread_settings_applied","thread_settings":{"collaboration_mode":)" +
            mode + "}}}";
      break;
    case 3:
      row = R"({"type":"response_item","payload":{"type":"function_call","name":")" + name + R"(","call_id":")" + id +
            R"(","arguments":)" + args + "}}";
      break;
    case 4:
      row = R"({"type":"response_item","payload":{"type":"Function_Call_Output","call_id":")" + id +
            R"(","output":"ok"}})";
      break;
    case 5:
      row = R"({"collaboration_mode":)" + mode + R"(,"name":")" + name + R"(","type":")" + marker + "\"}";
      break;
    case 6:
      row = R"({"type":")" + marker + R"(","payload":"text"})";
      break;
    case 7:
      row = R"({"type":"event_msg","payload":{"type":")" + marker + R"(","type":"token_count"}})";
      break;
    case 8:
      row = R"({"type":"event_msg","payload":{"type":"token_count","info":{"total":)" + std::to_string(rng() % 1000) +
            R"(,"note":"task name collaboration_mode"}}})";
      break;
    case 9:
      row = R"({"type":"response_item","payload":{"type":"function_call","name":")" + name + R"(","id":")" + id +
            R"(","arguments":)" + args + R"(,"payload":{"type":"task_complete"}}})";
      break;
    default:
      row = R"({"type":"event_msg","payload":{"type":")" + marker + "\"}}";
      break;
  }
  // Rolls 0, 1 and 2 out of twenty spoil the row, so about 3 rows in 20 are cut, wrapped in an
  // array or padded, and the rest stay as built.
  switch (rng() % 20) {
    case 0:
      // Dropping the last two characters removes closing braces, for example the "}}" of the
      // default shape, so the row no longer parses.
      return row.substr(0, row.size() - 2);  // a row being written
    case 1:
      return "[" + row + "]";
    case 2:
      return " " + row + "\t";
    default:
      return row;
  }
}

TEST(CodexReadersFastPath, GeneratedRowsReadAsTheFullParse) {
  // The fixed seed makes every run build the same 400 rounds, so a failing round replays exactly.
  std::mt19937 rng(1214);
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> rows;
    // rng() % 12 gives 0 to 11, so each round holds 1 to 12 rows.
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) rows.push_back(signalRow(rng));
    std::string what = "round " + std::to_string(round) + ":";
    // The message lists every generated row of the round, so a failure shows its input directly.
    for (const auto& r : rows) what += "\n" + r;
    expectSameBothWays(rows, what);
    if (HasFailure()) return;
  }
}

}  // namespace codex_readers_fast_path_test
