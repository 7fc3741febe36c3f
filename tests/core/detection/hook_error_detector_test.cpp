/*
 * Tests the hook error detector: turning agent hook payloads into a failure summary, scanning
 * transcript tails for API failures and retries, and building alert titles, detail text and
 * usage-limit suppression decisions. Small helpers parse payload text and write throwaway
 * transcript files, so each case can hand the detector a path and, where the internal scans are
 * checked, the same lines in memory. Stop events read the newest 48 transcript lines and progress
 * events the newest 12. The randomized test pins the line counts for the confirmed-failure and
 * retry checks, and checks that reading the file's tail in place agrees with scanning copied-out
 * lines.
 */
#include "core/detection/hook_error_detector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/foundation/transcript_inspector.h"
#include "platform/json_full.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace hook_error_detector_test {

namespace hed = flarepost::HookErrorDetector;
using platform::json::Json;
using testsupport::TempDir;

namespace {

// A parse failure is recorded as a test failure showing the text, and an empty object is returned
// so the case still runs against the detector's empty-payload behaviour.
Json payload(std::string_view text) {
  auto j = platform::json::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json::object();
}

// With a multi-byte unit the byte length and the character count differ: repeat("错", 800) is 2400
// UTF-8 bytes but 800 characters, which is what the cut tests depend on.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Transcript rows as agents write them.
const std::string kApiErrorRow =
    R"({"type":"system","subtype":"api_error","error":{"message":"Overloaded","formatted":"529 Overloaded"}})";
const std::string kAssistantRow =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Done."}],"stop_reason":"end_turn"}})";
// A plain-text user row. The Stop cases expect it not to hide an earlier error, while
// kUserReplyRow, which has the same shape, does hide one. The difference therefore lies in the
// text alone.
const std::string kContinueRow = R"({"type":"user","message":{"role":"user","content":"继续"}})";
const std::string kToolResultRow =
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})";
// The interrupt marker sits inside a text content block, not in a plain string, and Stop scans
// treat it as ending the failure.
const std::string kInterruptRow =
    R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]}})";
const std::string kUserReplyRow = R"({"type":"user","message":{"role":"user","content":"please try again"}})";
// An assistant row flagged isApiErrorMessage whose text, escaped JSON included, becomes the
// summary word for word.
const std::string kAssistantApiErrorRow =
    R"({"type":"assistant","isApiErrorMessage":true,"message":{"role":"assistant","content":[{"type":"text","text":"API Error: 500 {\"type\":\"error\"}"}]}})";
// Flagged as an API error, but its cancellation text is passed over by the Stop scan, so an older
// error row behind it still counts.
const std::string kBenignApiErrorRow =
    R"({"type":"assistant","isApiErrorMessage":true,"message":{"role":"assistant","content":"API Error: Request was aborted [Canceled]"}})";

// Builds a system api_error row with retryAttempt and maxRetries. An empty formatted leaves that
// key out, so the summary falls back to the message. Attempt below max counts as a retry in
// progress (3 of 10), while attempt equal to max (10 of 10) counts as a terminal failure.
std::string retryRow(int attempt, int max, std::string_view formatted = "529 Overloaded") {
  Json error = Json::object();
  error["message"] = "Overloaded";
  if (!formatted.empty()) error["formatted"] = formatted;
  Json row = {{"type", "system"}, {"subtype", "api_error"}, {"retryAttempt", attempt}, {"maxRetries", max},
              {"error", error}};
  return row.dump();
}

// Every line, the last included, ends with a newline, so the written transcript never ends in a
// partial line.
std::string linesText(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A payload of `event` pointing at a transcript made of lines.
struct TranscriptCase {
  // Owns the temporary directory; keeping it in the same object as path means the file exists for
  // as long as the case does.
  TempDir dir;
  std::string path;
  // Writes the lines to t.jsonl inside the case's own directory, so cases in a loop never share a
  // file.
  explicit TranscriptCase(const std::vector<std::string>& lines) {
    path = dir.write("t.jsonl", linesText(lines)).string();
  }
  // Sets transcript_path on the given object, overwriting any value already there; the default
  // empty object yields a payload holding only the path.
  Json payloadWith(Json extra = Json::object()) const {
    extra["transcript_path"] = path;
    return extra;
  }
};

}  // namespace

// Each case passes the raw and the normalized event name separately, because some rules go by one
// and some by the other.
TEST(HookErrorDetector, FailureSummaryFromPayloads) {
  struct Case {
    const char* raw;
    const char* normalized;
    const char* json;
    std::optional<std::string> expected;
  };
  // For failed stops the error is trimmed and composed as "API Error (error)", with ": details"
  // added when present. A blank or non-string error gives nothing even when details exist. Any
  // user interruption, in error, details or last message, gives nothing. Exit codes must be
  // integers: exit_code wins when nonzero (1 over 3), a zero exit_code falls through to exitCode
  // (0 then 3 gives 3), and string or boolean codes give nothing. success and ok must be real
  // false booleans.
  const Case cases[] = {
      // Failed stops: last_assistant_message wins over error; details follow the error.
      {"StopFailure", "StopFailure", R"({"error":"rate_limit"})", "API Error (rate_limit)"},
      {"StopFailure", "StopFailure", R"({"error":" rate_limit ","error_details":"too many requests"})",
       "API Error (rate_limit): too many requests"},
      {"StopFailure", "StopFailure", R"({"error":"rate_limit","last_assistant_message":" Partial answer "})",
       "Partial answer"},
      {"StopFailure", "StopFailure", R"({"error":"Request interrupted by user"})", std::nullopt},
      {"StopFailure", "StopFailure", R"({"error":"x","last_assistant_message":"[Interrupted by user]"})", std::nullopt},
      {"StopFailure", "StopFailure", R"({"error":"x","error_details":"cancelled by the user"})", std::nullopt},
      {"StopFailure", "StopFailure", R"({"error":"   ","error_details":"only details"})", std::nullopt},
      {"StopFailure", "StopFailure", R"({"error":42})", std::nullopt},
      // Structured tool results: success, ok, exit codes in both spellings.
      {"afterShellExecution", "PostToolUse", R"({"exit_code":2,"error":"boom"})", "命令退出码 2 — boom"},
      {"afterShellExecution", "PostToolUse", R"({"exit_code":0,"exitCode":3})", "命令退出码 3"},
      {"afterShellExecution", "PostToolUse", R"({"exitCode":-1,"stderr":"ignored"})", "命令退出码 -1"},
      {"afterShellExecution", "PostToolUse", R"({"exit_code":1,"exitCode":3})", "命令退出码 1"},
      {"afterShellExecution", "PostToolUse", R"({"exit_code":"2"})", std::nullopt},
      {"afterShellExecution", "PostToolUse", R"({"exit_code":true})", std::nullopt},
      {"afterShellExecution", "PostToolUse", R"({"exit_code":0})", std::nullopt},
      {"afterMCPExecution", "PostToolUse", R"({"success":false})", "工具 reported success=false"},
      {"afterMCPExecution", "PostToolUse", R"({"success":false,"reason":" no server "})", "no server"},
      {"afterMCPExecution", "PostToolUse", R"({"ok":false})", "工具 reported ok=false"},
      {"afterMCPExecution", "PostToolUse", R"({"success":"false"})", std::nullopt},
      {"afterMCPExecution", "PostToolUse", R"({"success":true,"ok":true})", std::nullopt},
      {"afterShellExecution", "PostToolUse", R"({"message":"done"})", "done"},
      {"afterShellExecution", "PostToolUse", R"({"errorMessage":"  ","error_message":"second key"})", "second key"},
      // Failed tool calls are decided by the canonical name.
      {"PostToolUseFailure", "PostToolUseFailure", R"({"tool_name":"Bash"})", "工具 Bash 执行失败（详情未提供）"},
      {"postToolUseFailure", "PostToolUseFailure", R"({})", "工具执行失败（PostToolUseFailure）"},
      {"PostToolUseFailure", "PostToolUseFailure", R"({"error":"","stderr":" no such file ","tool_name":"Bash"})",
       "no such file"},
      // Agent tool results inside progress events.
      {"PostToolUse", "PostToolUse", R"({"tool_response":{"status":"FAILED"}})", "agent tool failed"},
      {"PostToolUse", "PostToolUse", R"({"toolResponse":{"status":"failed","error":"agent crashed"}})",
       "agent crashed"},
      {"SubagentStop", "SubagentStop",
       R"({"tool_use_result":{"content":[{"type":"text","text":"fine"},{"type":"text","text":" API Error: 500 "}]}})",
       "API Error: 500"},
      {"PostToolUse", "PostToolUse", R"({"toolUseResult":{"content":"api error: overloaded"}})",
       "api error: overloaded"},
      {"PostToolUse", "PostToolUse", R"({"tool_response":{"content":"All good","status":"completed"}})", std::nullopt},
      // Only the agent and task tools' content is an answer: a Write response holds the file's text.
      {"PostToolUse", "PostToolUse",
       R"({"tool_name":"Write","tool_response":{"type":"create","filePath":"/p/notes.md","content":"API error: notes"}})",
       std::nullopt},
      {"PostToolUse", "PostToolUse", R"({"tool_name":"Write","tool_response":{"status":"failed"}})",
       "agent tool failed"},
      {"PostToolUse", "PostToolUse", R"({"tool_name":"Task","tool_response":{"content":[{"type":"text","text":"API Error: 529"}]}})",
       "API Error: 529"},
      {"PostToolUse", "PostToolUse", R"({"tool_name":"Agent","tool_response":{"content":"API Error: 500"}})",
       "API Error: 500"},
      // Names are compared exactly; other events report nothing.
      {"STOP", "Stop", R"({"error":"x"})", std::nullopt},
      {"Notification", "Notification", R"({"error":"x"})", std::nullopt},
      {"stopfailure", "Stop", R"({"error":"x"})", std::nullopt},
  };
  // The postToolUseFailure case shows the normalized name deciding failed tool calls, since its
  // fallback text names PostToolUseFailure though the raw spelling differs. The stopfailure case
  // shows a raw name that matches only when case is ignored getting no failed-stop handling.
  for (const auto& c : cases) {
    EXPECT_EQ(hed::failureSummary(c.raw, c.normalized, payload(c.json)), c.expected) << c.raw << " " << c.json;
  }
  // A payload that is not an object reports nothing.
  EXPECT_EQ(hed::failureSummary("afterShellExecution", "PostToolUse", Json::array({1, 2})), std::nullopt);
}

// Payloads captured from successful runs must report nothing through any entry point, which guards
// against false alerts on ordinary traffic.
TEST(HookErrorDetector, RealHookPayloadsOfSuccessfulRunsReportNothing) {
  // Each payload points at the transcript its agent wrote during the same run.
  for (const char* run : {"claude-code/permission-request", "claude-code/ask-user-question", "codex/permission-request"}) {
    std::filesystem::path transcript;
    // Keeps the last directory entry; directory_iterator order is unspecified, so the choice is
    // fixed only when the transcripts folder holds one file.
    for (const auto& e : std::filesystem::directory_iterator(testsupport::fixture(std::string(run) + "/transcripts"))) {
      transcript = e.path();
    }
    // ASSERT ends this test before an empty path reaches the detector.
    ASSERT_FALSE(transcript.empty()) << run;
    for (const auto& e : std::filesystem::directory_iterator(testsupport::fixture(std::string(run) + "/hooks"))) {
      Json j = payload(testsupport::readFile(e.path()));
      // Replaces the stored transcript_path with the fixture's location, so Stop and progress
      // payloads scan a file that exists here.
      j["transcript_path"] = transcript.string();
      // A payload without hook_event_name gives an empty event, which the detector must also treat
      // as reporting nothing.
      std::string event = j.value("hook_event_name", "");
      EXPECT_EQ(hed::failureSummary(event, event, j), std::nullopt) << e.path();
    }
    EXPECT_EQ(hed::confirmedTranscriptFailure(transcript.string()), std::nullopt) << run;
    // A minAttempt of 0 admits every retry row, so this proves the transcript has none in
    // progress.
    EXPECT_EQ(hed::confirmedTranscriptApiRetry(transcript.string(), 0), std::nullopt) << run;
  }
}

// The cut counts characters, not bytes: 800 copies of "错" pass unchanged, while 801 become 799
// plus the ellipsis, still 800 characters.
TEST(HookErrorDetector, CutsAt800Characters) {
  std::string exact = repeat("错", 800);
  std::string longer = repeat("错", 801);
  auto summary = [](const std::string& last) {
    Json j = {{"last_assistant_message", last}};
    return hed::failureSummary("StopFailure", "StopFailure", j).value_or("");
  };
  EXPECT_EQ(summary(exact), exact);
  EXPECT_EQ(summary(longer), repeat("错", 799) + "…");
  EXPECT_EQ(platform::text::length(summary(longer)), 800u);
  // The composed failed-stop text is cut as a whole.
  Json j = {{"error", "rate_limit"}, {"error_details", repeat("x", 900)}};
  // "API Error (rate_limit): " followed by 900 x's is well over 800 characters, so it is cut to
  // 799 plus the ellipsis, and the prefix survives because the cut keeps the front.
  auto s = hed::failureSummary("StopFailure", "StopFailure", j).value_or("");
  EXPECT_EQ(platform::text::length(s), 800u);
  EXPECT_TRUE(s.starts_with("API Error (rate_limit): xxx"));
  EXPECT_TRUE(s.ends_with("…"));
}

// Every Stop case is checked three ways: through the payload's transcript_path, through
// confirmedTranscriptFailure on the file, and through internal::currentTerminalApiFailure on the
// lines in memory. All three must agree.
TEST(HookErrorDetector, StopEventsReadTheCurrentTerminalFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> expected;
  };
  // The scan walks back from the newest line. An assistant row, an interrupt or a real user reply
  // ends it with no failure, while the 继续 row, tool results, benign errors, in-progress retries
  // and noise lines are stepped over. turn_ended status ignores case ("ERROR"), its error text is
  // trimmed, and an empty error gives "turn ended with error". A user-abort turn_ended is stepped
  // over, but an aborted status gives nothing. The row type "System" is not "system", so it is
  // ignored.
  const Case cases[] = {
      {"error row alone", {kAssistantRow, kApiErrorRow}, "API Error: 529 Overloaded"},
      {"assistant after the error recovers", {kApiErrorRow, kAssistantRow}, std::nullopt},
      {"继续 does not hide the error", {kApiErrorRow, kContinueRow}, "API Error: 529 Overloaded"},
      {"tool results do not hide it", {kApiErrorRow, kToolResultRow}, "API Error: 529 Overloaded"},
      {"an interrupt hides it", {kApiErrorRow, kInterruptRow}, std::nullopt},
      {"a real user reply hides it", {kApiErrorRow, kUserReplyRow}, std::nullopt},
      {"assistant error message", {kAssistantRow, kAssistantApiErrorRow}, R"(API Error: 500 {"type":"error"})"},
      {"benign cancellation is passed over", {kApiErrorRow, kBenignApiErrorRow}, "API Error: 529 Overloaded"},
      {"retry in progress is no failure", {kAssistantRow, retryRow(3, 10)}, std::nullopt},
      {"last retry is a failure", {retryRow(10, 10)}, "API Error: 529 Overloaded"},
      {"message without formatted", {R"({"type":"system","subtype":"api_error","error":{"message":" Overloaded "}})"},
       "API Error: Overloaded"},
      {"benign system error", {R"({"type":"system","subtype":"api_error","error":{"message":"Request cancelled"}})"},
       std::nullopt},
      {"turn ended with an error", {R"({"type":"turn_ended","status":"ERROR","error":" boom "})"}, "boom"},
      {"turn ended with an empty error", {R"({"type":"turn_ended","status":"error"})"}, "turn ended with error"},
      {"turn ended by the user", {kApiErrorRow, R"({"type":"turn_ended","status":"error","error":"Aborted by user"})"},
       "API Error: 529 Overloaded"},
      {"aborted turn", {R"({"type":"turn_ended","status":"aborted"})"}, std::nullopt},
      {"noise lines are skipped", {kApiErrorRow, "not json", "[1,2]", "", R"({"type":"progress"})"},
       "API Error: 529 Overloaded"},
      {"type is compared exactly", {R"({"type":"System","subtype":"api_error","error":{"message":"x"}})"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    TranscriptCase t(c.lines);
    EXPECT_EQ(hed::failureSummary("Stop", "Stop", t.payloadWith()), c.expected) << c.name;
    EXPECT_EQ(hed::confirmedTranscriptFailure(t.path), c.expected) << c.name;
    EXPECT_EQ(hed::internal::currentTerminalApiFailure(c.lines), c.expected) << c.name;
  }
}

// The error row plus 47 progress rows makes exactly 48 lines, so the error is the oldest line read
// and is still found. One more progress row makes 49, pushing the error out of the Stop window.
TEST(HookErrorDetector, StopReadsOnlyTheNewest48Lines) {
  std::vector<std::string> lines{kApiErrorRow};
  for (int i = 0; i < 47; ++i) lines.push_back(R"({"type":"progress"})");
  TranscriptCase within(lines);
  EXPECT_EQ(hed::failureSummary("stop", "Stop", within.payloadWith()), "API Error: 529 Overloaded");
  lines.push_back(R"({"type":"progress"})");
  TranscriptCase beyond(lines);
  // The confirmed check reads 60 lines, which the randomized test below pins, so the same 49-line
  // file still yields the error.
  EXPECT_EQ(hed::failureSummary("stop", "Stop", beyond.payloadWith()), std::nullopt);
  // The confirmed check looks further back.
  EXPECT_EQ(hed::confirmedTranscriptFailure(beyond.path), "API Error: 529 Overloaded");
}

// A StopFailure payload with no error text of its own reads the transcript as a Stop would, and
// the camelCase transcriptPath key is accepted too.
TEST(HookErrorDetector, FailedStopWithoutTextFallsBackToTheTranscript) {
  TranscriptCase t({kAssistantRow, kApiErrorRow});
  EXPECT_EQ(hed::failureSummary("StopFailure", "StopFailure", t.payloadWith()), "API Error: 529 Overloaded");
  Json viaCamel = {{"transcriptPath", t.path}};
  EXPECT_EQ(hed::failureSummary("StopFailure", "StopFailure", viaCamel), "API Error: 529 Overloaded");
  // Missing files, absent and empty paths give nothing.
  EXPECT_EQ(hed::failureSummary("Stop", "Stop", Json{{"transcript_path", (t.dir / "none.jsonl").string()}}),
            std::nullopt);
  // An absent path and an empty path both give nothing rather than an attempt to open a file.
  EXPECT_EQ(hed::confirmedTranscriptFailure(std::nullopt), std::nullopt);
  EXPECT_EQ(hed::confirmedTranscriptFailure(""), std::nullopt);
}

// Progress events (PostToolUse) have no recovery markers: a newer assistant row does not clear an
// older error. Tool results are searched in both string and content-block form, and a
// toolUseResult with status failed gives "agent tool failed". A toolUseResult describing a written
// file is not read as an answer. An aborted turn or a user-abort turn error ends the scan, while
// benign turn errors and retry rows are passed over.
TEST(HookErrorDetector, ProgressEventsScanTheTailWithoutRecoveryMarkers) {
  const std::string toolResultApiError =
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":[{"type":"text","text":"API Error: 401 unauthorized"}]}]}})";
  const std::string toolResultTextError =
      R"({"type":"user","message":{"content":[{"type":"text","text":"x"},{"type":"tool_result","content":"API Error: 502"}]}})";
  const std::string toolUseResultFailed =
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]},"toolUseResult":{"status":"failed"}})";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"assistant row does not hide an older error", {kApiErrorRow, kAssistantRow}, "API Error: 529 Overloaded"},
      {"tool result with an API error", {toolResultApiError, kAssistantRow}, "API Error: 401 unauthorized"},
      {"tool result text", {toolResultTextError}, "API Error: 502"},
      {"failed agent tool result", {toolUseResultFailed}, "agent tool failed"},
      {"a written file's text is no answer",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"File created successfully"}]},)"
        R"("toolUseResult":{"type":"create","filePath":"/p/a.md","content":"API error: in the file"}})"},
       std::nullopt},
      {"aborted turn ends the scan", {kApiErrorRow, R"({"type":"turn_ended","status":"Aborted"})"}, std::nullopt},
      {"user abort ends the scan",
       {kApiErrorRow, R"({"type":"turn_ended","status":"error","error":"user aborted the request"})"}, std::nullopt},
      {"benign turn error is passed over",
       {kApiErrorRow, R"({"type":"turn_ended","status":"error","error":"ping timed out"})"},
       "API Error: 529 Overloaded"},
      {"retry is passed over", {kApiErrorRow, retryRow(2, 10)}, "API Error: 529 Overloaded"},
      {"nothing", {kAssistantRow, kToolResultRow}, std::nullopt},
  };
  for (const auto& c : cases) {
    TranscriptCase t(c.lines);
    EXPECT_EQ(hed::failureSummary("PostToolUse", "PostToolUse", t.payloadWith()), c.expected) << c.name;
  }
  // Only the newest 12 lines are read.
  std::vector<std::string> lines{kApiErrorRow};
  // One error row plus 12 assistant rows makes 13 lines; only the newest 12 are read, so the error
  // falls outside and nothing is reported.
  for (int i = 0; i < 12; ++i) lines.push_back(kAssistantRow);
  TranscriptCase t(lines);
  // In the next check the transcript holds an API error, yet the payload's own failed
  // tool_response is what gets reported.
  EXPECT_EQ(hed::failureSummary("PostToolUse", "PostToolUse", t.payloadWith()), std::nullopt);
  // A failure in the payload itself wins over the transcript.
  EXPECT_EQ(hed::failureSummary("PostToolUse", "PostToolUse",
                                TranscriptCase({kApiErrorRow}).payloadWith({{"tool_response", {{"status", "failed"}}}})),
            "agent tool failed");
}

// The retry summary is "API 重试中（第 a/m 次）：" followed by the formatted text, falling back to the
// message and then to "API error". An attempt below minAttempt is skipped, so asking for at least
// 4 against a 3 of 10 row gives nothing.
TEST(HookErrorDetector, ApiRetryInProgress) {
  {
    TranscriptCase t({kAssistantRow, retryRow(3, 10)});
    auto status = hed::confirmedTranscriptApiRetry(t.path, 1);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (hed::ApiRetryStatus{3, 10, "API 重试中（第 3/10 次）：529 Overloaded"}));
    EXPECT_EQ(hed::confirmedTranscriptApiRetry(t.path, 4), std::nullopt);
  }
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::int64_t minAttempt;
    std::optional<hed::ApiRetryStatus> expected;
  };
  // With minAttempt 4 the newest row (3) is skipped and the older row (5) is returned, so skipping
  // does not stop the scan. A newer terminal failure or assistant row ends the retry, the 继续 row
  // does not, and 10 of 10 is exhausted, not in progress.
  const Case cases[] = {
      {"below minAttempt looks at older rows", {retryRow(5, 10), retryRow(3, 10)}, 4,
       hed::ApiRetryStatus{5, 10, "API 重试中（第 5/10 次）：529 Overloaded"}},
      {"message when nothing is formatted", {retryRow(1, 3, "")}, 1,
       hed::ApiRetryStatus{1, 3, "API 重试中（第 1/3 次）：Overloaded"}},
      {"fallback text", {R"({"type":"system","subtype":"api_error","retryAttempt":2,"maxRetries":5})"}, 0,
       hed::ApiRetryStatus{2, 5, "API 重试中（第 2/5 次）：API error"}},
      {"a newer terminal failure", {retryRow(3, 10), kApiErrorRow}, 1, std::nullopt},
      {"a newer assistant row", {retryRow(3, 10), kAssistantRow}, 1, std::nullopt},
      {"a newer 继续 keeps the retry", {retryRow(3, 10), kContinueRow}, 1,
       hed::ApiRetryStatus{3, 10, "API 重试中（第 3/10 次）：529 Overloaded"}},
      {"retries exhausted", {retryRow(10, 10)}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hed::internal::currentTranscriptApiRetry(c.lines, c.minAttempt), c.expected) << c.name;
  }
  EXPECT_EQ(hed::confirmedTranscriptApiRetry(std::nullopt, 1), std::nullopt);
  // The retry summary is cut at 800 characters.
  auto longRetry = hed::internal::currentTranscriptApiRetry({retryRow(1, 2, repeat("e", 900))}, 1);
  ASSERT_TRUE(longRetry.has_value());
  EXPECT_EQ(platform::text::length(longRetry->summary), 800u);
}

// The scans over the file's tail read in place give what they gave over the tail's lines
// copied out, on generated transcripts and the real agents' ones.
TEST(HookErrorDetector, TranscriptScansReadInPlaceAsOverCopiedLines) {
  using flarepost::TranscriptInspector;
  // tailLines reads at most maxLines lines within kTailBytes and may return nullopt, in which case
  // every scan is expected to report nothing.
  auto copied = [](const std::string& path, std::int64_t maxLines) {
    return TranscriptInspector::tailLines(path, maxLines, TranscriptInspector::kTailBytes);
  };
  // The counts pin each in-place scan's window: 48 lines for Stop, 12 for progress events, 60 for
  // the confirmed failure check and 80 for the retry check. Changing a window in the detector
  // without changing it here makes the two sides disagree.
  auto compare = [&](const std::string& path, const std::string& what) {
    const auto stop = copied(path, 48);
    EXPECT_EQ(hed::failureSummary("Stop", "Stop", Json{{"transcript_path", path}}),
              stop ? hed::internal::currentTerminalApiFailure(*stop) : std::nullopt)
        << what;
    const auto progress = copied(path, 12);
    EXPECT_EQ(hed::failureSummary("PostToolUse", "PostToolUse", Json{{"transcript_path", path}}),
              progress ? hed::internal::transcriptTailFailure(*progress) : std::nullopt)
        << what;
    const auto confirmed = copied(path, 60);
    EXPECT_EQ(hed::confirmedTranscriptFailure(path),
              confirmed ? hed::internal::currentTerminalApiFailure(*confirmed) : std::nullopt)
        << what;
    const auto retry = copied(path, 80);
    // Two thresholds check both the path that accepts the newest retry row and the path that must
    // skip it and look at older rows.
    for (std::int64_t minAttempt : {1, 4}) {
      EXPECT_EQ(hed::confirmedTranscriptApiRetry(path, minAttempt),
                retry ? hed::internal::currentTranscriptApiRetry(*retry, minAttempt) : std::nullopt)
          << what;
    }
  };
  // One row of over 70,000 bytes, so the comparison covers rows far longer than all the others.
  const std::string big = R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" +
                          repeat("x", 70000) + R"("}]}})";
  // Besides well-formed rows, the pool holds non-JSON text, an array, an empty line, a row wrapped
  // in an ideographic space and a trailing space and tab, a lone carriage return, a JSON object
  // cut short, and invalid UTF-8 bytes.
  const std::vector<std::string> rows = {
      kApiErrorRow, kAssistantRow, kContinueRow, kToolResultRow, kInterruptRow, kUserReplyRow,
      kAssistantApiErrorRow, kBenignApiErrorRow, retryRow(3, 10), retryRow(10, 10), retryRow(1, 2, repeat("e", 900)),
      R"({"type":"turn_ended","status":"error","error":" boom "})", R"({"type":"turn_ended","status":"aborted"})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"API Error: 502"}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]},"toolUseResult":{"status":"failed"}})",
      "not json", "[1,2]", "", "\u3000" + kApiErrorRow + " \t", "\r", big, "{\"type\":\"assistant\"", "\xff\xfe"};
  TempDir dir;
  // A fixed seed makes every run build the same 400 transcripts, so a failure reproduces from its
  // round number.
  std::mt19937 rng(1214);
  for (int round = 0; round < 400; ++round) {
    std::string content;
    // Between 0 and 69 rows, so an empty file is among the cases.
    const int count = static_cast<int>(rng() % 70);
    for (int i = 0; i < count; ++i) {
      const std::string& row = rows[rng() % rows.size()];
      // Invalid bytes now and then only, so that most transcripts read.
      if (row == "\xff\xfe" && rng() % 8 != 0) continue;
      // About one row in five ends in CRLF, mixing line endings within a file.
      content += row + (rng() % 5 == 0 ? "\r\n" : "\n");
    }
    const std::string path = dir.write("r" + std::to_string(round) + ".jsonl", content).string();
    compare(path, "round " + std::to_string(round));
  }
  // Numbers the failing copies so each fixture gets its own file.
  int fixtureNo = 0;
  for (const char* rel : {"claude-code/ask-user-question/transcripts/453d6a63-bcff-4bb9-8f60-26d441ed3509.jsonl",
                          "claude-code/permission-request/transcripts/5ff30716-21b8-4b47-a703-423c2f58d42b.jsonl",
                          "codex/permission-request/transcripts/"
                          "rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl",
                          "hand-made/cursor-agent-transcript.jsonl"}) {
    // Real transcripts from several agents run through the same in-place versus copied comparison.
    compare(testsupport::fixture(rel).string(), rel);
    // The same transcript ending in a failure, so that the scans have something to find.
    const std::string failing = dir.write("f" + std::to_string(fixtureNo++) + ".jsonl",
                                          testsupport::fixtureText(rel) + "\n" + kApiErrorRow + "\n" + retryRow(2, 10) + "\n")
                                    .string();
    // The fixture text, a newline so the error row starts its own line, the API error row and then
    // a 2 of 10 retry row.
    compare(failing, std::string(rel) + " + failure");
    // The trailing retry is still in progress, so it is passed over and the error row behind it is
    // the confirmed failure.
    EXPECT_EQ(hed::confirmedTranscriptFailure(failing), "API Error: 529 Overloaded") << rel;
  }
}

// Source names ignore case and map to display names ("qwen code" becomes "Qwen Code"), and event
// names ignore case too. A summary about a timeout picks the 超时 title, even for a retry event. A
// summary starting with the retry prefix picks the retry title on PostToolUse. Stop-type events
// and transcript_api_error give the API error title, and other events the tool error title.
TEST(HookErrorDetector, Titles) {
  struct Case {
    const char* source;
    const char* event;
    const char* summary;
    const char* expected;
  };
  const Case cases[] = {
      {"claude", "PostToolUse", "Request timed out", "Claude · API 超时"},
      {"gemini", "afterShellExecution", "命令退出码 1", "Gemini · 工具执行出错"},
      {"codex", "Stop", "API Error: 500", "Codex · API 出错"},
      {"CURSOR", "stopFailure", "x", "Cursor · API 出错"},
      {"claude", "transcript_api_error", "x", "Claude · API 出错"},
      {"claude", "PostToolUse", "API 重试中（第 1/3 次）：x", "Claude · API 重试中"},
      {"claude", "Transcript_API_Retry", "x", "Claude · API 重试中"},
      {"claude", "transcript_api_retry", "API 重试中（第 1/3 次）：Timeout", "Claude · API 超时"},
      {"qwen code", "PostToolUse", "x", "Qwen Code · 工具执行出错"},
      {"GEMINI", "PostToolUse", "x", "Gemini · 工具执行出错"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hed::userFacingTitle(c.source, c.event, c.summary), c.expected) << c.source << " " << c.summary;
  }
}

TEST(HookErrorDetector, DetailPriorityAndCuts) {
  // Expected whenever the summary parses as JSON but is not an object the detail builder can turn
  // into lines.
  const std::string omitted = "Agent 返回了结构化数据（已省略原始 JSON）";
  Json bash = payload(R"({"tool_name":"Bash","tool_input":{"command":"ls","description":"list"},"error":"boom",
                         "error_details":"exit 1","last_assistant_message":" Last words ",
                         "message":{"content":[{"type":"tool_use","name":"Read"},{"type":"text","text":"API Error: 500"}]}})");
  // Lines follow a fixed order: tool, command, error, "error — details", the trimmed last
  // assistant message, then tool_use names and text blocks from message content.
  EXPECT_EQ(hed::userFacingDetail("summary", bash),
            "工具：Bash\n命令：ls\n错误：boom\n类型：boom — exit 1\nLast words\n工具：Read\nAPI Error: 500");
  // The summary as JSON comes first: an object with lines, or the omitted text.
  EXPECT_EQ(hed::userFacingDetail(R"( {"toolName":"Edit","toolInput":{"file_path":"/a.txt"}} )", bash),
            "工具：Edit\n路径：/a.txt");
  EXPECT_EQ(hed::userFacingDetail("[1,2]", bash), omitted);
  EXPECT_EQ(hed::userFacingDetail(R"({"unrelated":1})", bash), omitted);
  // A summary that does not parse falls to the payload, then to the summary itself.
  EXPECT_EQ(hed::userFacingDetail("{oops", bash).substr(0, 13), "工具：Bash");
  // With nothing usable in the payload, the unparsable summary itself is the detail.
  EXPECT_EQ(hed::userFacingDetail("{oops", Json::object()), "{oops");
  // The description is trimmed, and a bare path key gives the 路径 line.
  EXPECT_EQ(hed::userFacingDetail("plain", payload(R"({"tool_input":{"description":" explain "}})")), "说明：explain");
  EXPECT_EQ(hed::userFacingDetail("plain", payload(R"({"tool_input":{"path":"/p"}})")), "路径：/p");
  // Cuts: summary 400, command 280, description and path 200.
  EXPECT_EQ(hed::userFacingDetail(repeat("s", 400), Json::object()), repeat("s", 400));
  // 401 characters become 399 plus the ellipsis, 400 in all.
  EXPECT_EQ(hed::userFacingDetail(repeat("s", 401), Json::object()), repeat("s", 399) + "…");
  auto withCommand = [](std::size_t n) {
    return hed::userFacingDetail("x", Json{{"tool_input", {{"command", repeat("c", n)}}}});
  };
  EXPECT_EQ(withCommand(280), "命令：" + repeat("c", 280));
  EXPECT_EQ(withCommand(281), "命令：" + repeat("c", 279) + "…");
  // The camelCase toolInput key is read like tool_input, and 201 description characters become 199
  // plus the ellipsis.
  EXPECT_EQ(hed::userFacingDetail("x", Json{{"toolInput", {{"description", repeat("d", 201)}}}}),
            "说明：" + repeat("d", 199) + "…");
}

// Each text is run through all three predicates, so a phrase is checked against every list at
// once. Case is ignored ("CANCELED", "USER"). "[unavailable]" is benign only alongside "ping".
// "Your usage limit is near" is not a usage-limit message. An empty text matches none of the
// lists.
TEST(HookErrorDetector, PhraseLists) {
  struct Case {
    const char* text;
    bool benign;
    bool abort;
    bool usage;
  };
  const Case cases[] = {
      {"Request failed [CANCELED]", true, false, false},
      {"NSURLErrorDomain error -999", true, false, false},
      {"Connection [unavailable] after ping", true, false, false},
      {"Connection [unavailable]", false, false, false},
      {"Lost connection to the workspace", true, false, false},
      {"Request interrupted by user", false, true, false},
      {"The USER chose to Cancel", false, true, false},
      {"user aborted", false, true, false},
      {"You've hit your usage limit", false, false, true},
      {"Usage limit exceeded", false, false, true},
      {"Your usage limit is near", false, false, false},
      {"Please request higher limits", false, false, true},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hed::isBenignCancellation(c.text), c.benign) << c.text;
    EXPECT_EQ(hed::isUserAbort(c.text), c.abort) << c.text;
    EXPECT_EQ(hed::isUsageLimitMessage(c.text), c.usage) << c.text;
  }
  EXPECT_FALSE(hed::isBenignCancellation(std::nullopt));
  EXPECT_FALSE(hed::isUserAbort(std::nullopt));
  EXPECT_FALSE(hed::isUsageLimitMessage(std::nullopt));
}

TEST(HookErrorDetector, UsageLimitRule) {
  // Wraps the snapshot in an optional, so each call reads like a fetched result.
  auto snapshot = [](std::int64_t used, std::int64_t limit, bool unlimited = false, bool stale = false) {
    flarepost::CursorUsageSnapshot s;
    s.usedCents = used;
    s.limitCents = limit;
    s.isUnlimited = unlimited;
    s.stale = stale;
    return std::optional<flarepost::CursorUsageSnapshot>(s);
  };
  const std::string message = "You've hit your usage limit";
  // Pins the default threshold at 0.9, which the ratio cases below depend on.
  const double t = hed::usageLimitHeadroomThreshold;
  EXPECT_EQ(t, 0.9);
  EXPECT_FALSE(hed::shouldSuppressUsageLimitAlert(message, std::nullopt, t));
  // A stale snapshot never suppresses, even at 10 of 100.
  EXPECT_FALSE(hed::shouldSuppressUsageLimitAlert(message, snapshot(10, 100, false, true), t));
  // Unlimited suppresses even when used (500) exceeds limit (100).
  EXPECT_TRUE(hed::shouldSuppressUsageLimitAlert(message, snapshot(500, 100, true), t));
  // A zero or negative limit gives no ratio, so the alert is not suppressed.
  EXPECT_FALSE(hed::shouldSuppressUsageLimitAlert(message, snapshot(0, 0), t));
  EXPECT_FALSE(hed::shouldSuppressUsageLimitAlert(message, snapshot(0, -5), t));
  // 80 of 100 is 0.8, below 0.9, so the alert is suppressed. 90 of 100 equals 0.9 and is not below
  // it, so it fires, unless the threshold is raised to 0.95.
  EXPECT_TRUE(hed::shouldSuppressUsageLimitAlert(message, snapshot(80, 100), t));
  EXPECT_FALSE(hed::shouldSuppressUsageLimitAlert(message, snapshot(90, 100), t));
  EXPECT_TRUE(hed::shouldSuppressUsageLimitAlert(message, snapshot(90, 100), 0.95));
  // Suppression needs the text to be a usage-limit message; other text or no text never
  // suppresses, whatever the snapshot says.
  EXPECT_FALSE(hed::shouldSuppressUsageLimitAlert("Something else", snapshot(0, 100), t));
  EXPECT_FALSE(hed::shouldSuppressUsageLimitAlert(std::nullopt, snapshot(0, 100), t));
}

}  // namespace hook_error_detector_test
