/*
 * Exercises CodexTurnSignals::inspect, which reads a rollout from a path or from a list of JSON
 * rows into a Snapshot, together with allowsProseMultiChoiceConfirm, which works from a path. The
 * Snapshot holds the newest known collaboration mode, whether the newest task marker is a
 * completion, and whether any signal was seen at all. The table cases pin how keys, values, names
 * and escapes are matched. The file cases pin how a missing path, an empty file, broken bytes and
 * line separators are handled. As the expectations show, inspect gives nullopt for an empty path
 * but an all-unset Snapshot for an empty file, and the confirm check answers true when there is no
 * path or no file.
 */
#include "core/detection/codex_turn_signals.h"

#include <gtest/gtest.h>

#include "platform/json_full.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace codex_turn_signals_test {

using Json = platform::json::Json;
using Lines = std::vector<std::string>;
using Mode = CodexTurnSignals::Mode;
using Snapshot = CodexTurnSignals::Snapshot;

// A captured rollout whose whole-file result is the default mode, a completion marker last, and
// signals seen.
const char* kRealRollout =
    "codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl";

// Wraps a payload in an event_msg row and serialises it to one line, the shape most table rows
// use.
std::string event(const Json& payload) { return Json{{"type", "event_msg"}, {"payload", payload}}.dump(); }

TEST(CodexTurnSignals, RealRollout) {
  const auto s = CodexTurnSignals::inspect(testsupport::fixture(kRealRollout).string());
  ASSERT_TRUE(s);
  // The Snapshot fields, in order, are the mode, the newest-marker-is-completion flag and the
  // signal-seen flag, as the table cases below bear out.
  EXPECT_EQ(*s, (Snapshot{Mode::defaultMode, true, true}));
  // For this rollout, which shows signals and ends on a completion, the confirm check answers
  // false.
  EXPECT_FALSE(CodexTurnSignals::allowsProseMultiChoiceConfirm(testsupport::fixture(kRealRollout).string()));
  // Claude Code's transcript shows no Codex sign.
  const auto claude =
      testsupport::fixture("claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl").string();
  // With nothing recognised, the check answers true and the snapshot stays all unset.
  EXPECT_TRUE(CodexTurnSignals::allowsProseMultiChoiceConfirm(claude));
  EXPECT_EQ(CodexTurnSignals::inspect(claude), (Snapshot{std::nullopt, false, false}));
}

TEST(CodexTurnSignals, Table) {
  const std::string started = event({{"type", "task_started"}});
  const std::string complete = event({{"type", "task_complete"}});
  // The cases pin these rules. The newest known mode wins, and an unknown mode keeps the earlier
  // one. Mode values are trimmed and compared without case, as plain text or as an object's
  // "mode". A payload's own type hides the row's type, but the row's type counts when the payload
  // has none. A started marker alone is no signal. Tool names match across case and separators but
  // not with an extra character. JSON escapes in keys and values are decoded, and U+212A matches
  // k.
  const struct {
    const char* name;
    Lines lines;
    Snapshot want;
  } cases[] = {
      {"empty", {}, {std::nullopt, false, false}},
      {"mode kinds, newest wins",
       {event({{"collaboration_mode_kind", "plan"}}), event({{"collaboration_mode_kind", "default"}})},
       {Mode::defaultMode, false, true}},
      {"mode object with blanks and capitals", {event({{"collaboration_mode", {{"mode", " Plan "}}}})}, {Mode::plan, false, true}},
      {"mode text in capitals", {event({{"collaboration_mode", "PLAN"}})}, {Mode::plan, false, true}},
      {"unknown mode keeps the earlier one",
       {event({{"collaboration_mode_kind", "plan"}}), event({{"collaboration_mode_kind", "pair"}})},
       {Mode::plan, false, true}},
      {"thread settings", {event({{"thread_settings", {{"collaboration_mode", {{"mode", "plan"}}}}}})}, {Mode::plan, false, true}},
      {"row's own mode without payload", {Json{{"collaboration_mode", "plan"}}.dump()}, {Mode::plan, false, true}},
      {"complete then started", {complete, started}, {std::nullopt, false, true}},
      {"only started is no sign", {started}, {std::nullopt, false, false}},
      {"marker in capitals", {event({{"type", "TaskComplete"}})}, {std::nullopt, true, true}},
      {"payload type hides the row's type", {Json{{"type", "task_complete"}, {"payload", {{"type", "other"}}}}.dump()},
       {std::nullopt, false, false}},
      {"row type used without payload type", {Json{{"type", "task_complete"}, {"payload", {{"x", 1}}}}.dump()},
       {std::nullopt, true, true}},
      {"request_user_input call", {event({{"type", "function_call"}, {"name", "Request-User_Input"}})}, {std::nullopt, false, true}},
      {"row name", {Json{{"name", "requestUserInput"}}.dump()}, {std::nullopt, false, true}},
      {"other tool", {event({{"type", "function_call"}, {"name", "request_user_input2"}})}, {std::nullopt, false, false}},
      {"junk lines", {"", "x", "[]", "  "}, {std::nullopt, false, false}},
      {"escaped marker text", {R"({"payload":{"type":"\u0074\u0061sk_complete"}})"}, {std::nullopt, true, true}},
      {"escaped mode key", {R"({"payload":{"\u0063ollaboration_mode_kind":"plan"}})"}, {Mode::plan, false, true}},
      {"escaped name key", {R"({"payload":{"n\u0061me":"request_user_input"}})"}, {std::nullopt, false, true}},
      {"terminal escapes only", {R"({"payload":{"type":"exec","output":"\u001b[0m"}})"}, {std::nullopt, false, false}},
      {"Kelvin sign lower-cases to k", {event({{"type", "tas\u212A_complete"}})}, {std::nullopt, true, true}},
  };
  // Each case goes through the row-list overload, and the case name labels any failure.
  for (const auto& c : cases) EXPECT_EQ(CodexTurnSignals::inspect(c.lines), c.want) << c.name;
}

TEST(CodexTurnSignals, Files) {
  testsupport::TempDir dir;
  // An empty path string reads as no file at all: the result is nullopt, not the all-unset
  // Snapshot that an empty file gives below.
  EXPECT_EQ(CodexTurnSignals::inspect(std::string()), std::nullopt);
  EXPECT_TRUE(CodexTurnSignals::allowsProseMultiChoiceConfirm(std::string()));
  EXPECT_TRUE(CodexTurnSignals::allowsProseMultiChoiceConfirm(std::nullopt));
  // No path, an empty path and a missing file all leave the confirm check at true.
  EXPECT_TRUE(CodexTurnSignals::allowsProseMultiChoiceConfirm((dir / "missing").string()));
  EXPECT_EQ(CodexTurnSignals::inspect(dir.write("empty.jsonl", "").string()), (Snapshot{std::nullopt, false, false}));
  const std::string complete = event({{"type", "task_complete"}});
  // A line that is not UTF-8 (a crash cut it off mid-character) is passed over; the rows around it count.
  const std::string started = event({{"type", "task_started"}});
  // 0xC3 opens a two-byte UTF-8 sequence that the newline ends early, so that line is skipped and
  // the completion before it still stands.
  EXPECT_EQ(CodexTurnSignals::inspect(dir.write("bad.jsonl", complete + "\n\xc3\n").string()),
            (Snapshot{std::nullopt, true, true}));
  // A started marker after the bad line clears the completion flag while signal-seen stays set,
  // which shows that reading goes on past the skipped line.
  EXPECT_EQ(CodexTurnSignals::inspect(dir.write("bad1.jsonl", complete + "\n\xc3\n" + started + "\n").string()),
            (Snapshot{std::nullopt, false, true}));
  // The completion before the skipped line is enough for the confirm check to answer false.
  EXPECT_FALSE(CodexTurnSignals::allowsProseMultiChoiceConfirm(dir.write("bad2.jsonl", complete + "\n\xc3\n").string()));
  // CRLF rows and a raw U+2028 inside a string keep rows whole.
  const std::string withSep = event({{"type", "task_complete"}, {"last_agent_message", "a\u2028b\u0085c"}});
  // U+2028 and U+0085 inside the message string and a CRLF ending must not split the row; it still
  // parses and yields the completion.
  EXPECT_EQ(CodexTurnSignals::inspect(dir.write("crlf.jsonl", withSep + "\r\n").string()), (Snapshot{std::nullopt, true, true}));
}

}  // namespace codex_turn_signals_test
}  // namespace flarepost
