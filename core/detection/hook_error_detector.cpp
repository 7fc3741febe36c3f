/*
 * Turns hook payloads and transcript tails into one-line failure summaries, alert titles and
 * detail text. failureSummary picks a payload rule by event name; the progress and stop rules fall
 * back to the newest transcript lines, read through TranscriptInspector::tail. Each transcript row
 * is parsed newest first and classed by apiFailureRow into a Verdict. The three scans differ in
 * when they stop: at a recovery marker, at an abort, or at an in-progress retry. Public entry
 * points catch every exception and return nullopt or a plain fallback, and keep no state between
 * calls.
 */
#include "core/detection/hook_error_detector.h"

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/transcript_inspector.h"
#include "platform/text.h"
#include "platform/text_budget.h"
#include "platform/title_case.h"
#include "platform/json_full.h"

namespace flarepost::HookErrorDetector {

namespace text = platform::text;
namespace json = platform::json;

namespace {

// Character cuts: 800 for summaries, 400 for the detail fallback, 280 for a shown command and 200
// for other tool input.
constexpr std::size_t kSummaryLimit = 800;
constexpr std::size_t kDetailLimit = 400;
// A byte budget, not a character cut; it bounds the error, details and last-message detail lines,
// which have no character cut.
constexpr std::size_t kPayloadTextBytes = 4096;
constexpr std::size_t kCommandLimit = 280;
constexpr std::size_t kInputLimit = 200;
// Passed as the byte bound of every transcript tail read, next to each caller's line count.
constexpr std::int64_t kTailBytes = 262144;
// Matched as a substring with no closing bracket, so any wording after "user" still counts as an
// interrupt.
constexpr std::string_view kInterruptMarker = "[Request interrupted by user";

// ---- Reading loosely typed payloads ----

std::optional<std::string> stringAt(const Json& obj, std::string_view key) { return json::getString(obj, key); }

// The value trimmed, when it is text and not blank.
std::optional<std::string> nonEmptyAt(const Json& obj, std::string_view key) {
  auto s = stringAt(obj, key);
  if (!s) return std::nullopt;
  std::string t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

// Key order is priority: a key that is present but blank falls through to the next one, and
// non-string values count as absent.
std::optional<std::string> firstNonEmptyString(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto s = nonEmptyAt(obj, key)) return s;
  }
  return std::nullopt;
}

// The list at key when every element is an object, else nullptr.
const Json* objectListAt(const Json& obj, std::string_view key) {
  // A single non-object element rejects the whole list, so callers can read members of every
  // element without kind checks; an empty array is returned as is.
  const Json* list = json::getArray(obj, key);
  if (!list) return nullptr;
  for (const auto& e : *list) {
    if (!e.is_object()) return nullptr;
  }
  return list;
}

// For example {"error":"  ","message":"boom"} gives "boom", because the blank "error" is skipped.
std::optional<std::string> explicitErrorString(const Json& obj) {
  auto s = firstNonEmptyString(obj, {"error", "error_message", "errorMessage", "message", "reason"});
  if (!s) return std::nullopt;
  return text::cut(*s, kSummaryLimit);
}

// The prefix test is case-insensitive on the trimmed text, but the trimmed text keeps its own
// case: "  API error: 529 " gives "API error: 529".
std::optional<std::string> claudeApiErrorLine(std::string_view raw) {
  std::string t = text::trim(raw);
  if (t.empty() || !text::lower(t).starts_with("api error:")) return std::nullopt;
  return text::cut(t, kSummaryLimit);
}

std::optional<std::string> transcriptPathOf(const Json& payload) {
  return firstNonEmptyString(payload, {"transcript_path", "transcriptPath"});
}

// nullopt when the transcript cannot be read; callers then report no failure.
std::optional<TranscriptTail> tail(const std::string& path, std::int64_t maxLines) {
  return TranscriptInspector::tail(path, maxLines, kTailBytes);
}

bool containsAny(std::string_view lowered, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (lowered.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool isTrue(const Json& obj, std::string_view key) { return json::getBool(obj, key).value_or(false); }

// ---- Payload rules ----

std::optional<std::string> claudePostToolUseFailure(const Json& payload) {
  // error, then message, then stderr; with none of them only the tool name is known. With no name
  // either, failureSummary supplies its generic text.
  if (auto s = firstNonEmptyString(payload, {"error", "message", "stderr"})) return text::cut(*s, kSummaryLimit);
  if (auto tool = nonEmptyAt(payload, "tool_name")) return "工具 " + *tool + " 执行失败（详情未提供）";
  return std::nullopt;
}

std::optional<std::string> structuredToolFailure(const Json& payload) {
  // The comparison is on an optional: an absent or non-bool key is nullopt, which never equals
  // false, so only an explicit false counts.
  if (json::getBool(payload, "success") == false) {
    return explicitErrorString(payload).value_or("工具 reported success=false");
  }
  if (json::getBool(payload, "ok") == false) {
    return explicitErrorString(payload).value_or("工具 reported ok=false");
  }
  std::optional<std::int64_t> code = json::getInt(payload, "exit_code");
  // exit_code 0 or absent defers to exitCode. For example exit_code 0 with exitCode 2 gives "命令退出码
  // 2"; exit_code 0 with no exitCode leaves no code.
  if (!code || *code == 0) code = json::getInt(payload, "exitCode");
  if (code && *code != 0) {
    std::string s = "命令退出码 " + std::to_string(*code);
    if (auto err = explicitErrorString(payload)) s += " — " + *err;
    return s;
  }
  // With no flag and no non-zero code, any error-like string still counts as the failure.
  return explicitErrorString(payload);
}

// With readContent false only the status counts: another tool's "content" is not the
// agent's answer (a Write's response carries the text of the file it wrote).
std::optional<std::string> agentToolResultFailure(const Json& obj, bool readContent = true) {
  if (!readContent) {
    if (auto status = stringAt(obj, "status"); status && text::lower(*status) == "failed") {
      return explicitErrorString(obj).value_or("agent tool failed");
    }
    return std::nullopt;
  }
  // Content is only a failure when a text starts with "API error:". A list of text items is
  // checked before a plain string, and both come before the status.
  if (const Json* content = objectListAt(obj, "content")) {
    for (const auto& item : *content) {
      if (auto t = stringAt(item, "text")) {
        if (auto line = claudeApiErrorLine(*t)) return line;
      }
    }
  }
  if (auto t = stringAt(obj, "content")) {
    if (auto line = claudeApiErrorLine(*t)) return line;
  }
  if (auto status = stringAt(obj, "status"); status && text::lower(*status) == "failed") {
    return explicitErrorString(obj).value_or("agent tool failed");
  }
  return std::nullopt;
}

// ---- Transcript rows ----

const Json* messageOf(const Json& row) { return json::getObject(row, "message"); }

// A string content is returned even when blank; in the list form blank text items are skipped.
std::optional<std::string> claudeApiErrorText(const Json& row) {
  const Json* message = messageOf(row);
  if (!message) return std::nullopt;
  if (auto s = stringAt(*message, "content")) return s;
  if (const Json* content = objectListAt(*message, "content")) {
    for (const auto& item : *content) {
      auto t = stringAt(item, "text");
      if (t && !text::trim(*t).empty()) return t;
    }
  }
  return std::nullopt;
}

// Only items of type tool_result are looked at: their inner text list first, then a plain string
// content.
std::optional<std::string> transcriptToolResultApiError(const Json& row) {
  const Json* message = messageOf(row);
  const Json* content = message ? objectListAt(*message, "content") : nullptr;
  if (!content) return std::nullopt;
  for (const auto& item : *content) {
    if (stringAt(item, "type") != "tool_result") continue;
    if (const Json* inner = objectListAt(item, "content")) {
      for (const auto& part : *inner) {
        if (auto t = stringAt(part, "text")) {
          if (auto line = claudeApiErrorLine(*t)) return line;
        }
      }
    }
    if (auto t = stringAt(item, "content")) {
      if (auto line = claudeApiErrorLine(*t)) return line;
    }
  }
  // A file tool's result ("filePath") holds the file's text in "content", not an answer.
  if (const Json* result = json::getObject(row, "toolUseResult"))
    return agentToolResultFailure(*result, !result->contains("filePath"));
  return std::nullopt;
}

// What one row says about a failure. The two scans differ only in how they treat
// the verdicts other than `failure`.
enum class Verdict { nothing, retrying, benign, aborted, userAbort, failure };

// text is filled only for Verdict::failure; every other verdict leaves it empty.
struct RowResult {
  Verdict verdict = Verdict::nothing;
  std::string text;
};

bool isApiErrorSystemRow(const Json& row) {
  return stringAt(row, "type") == "system" && stringAt(row, "subtype") == "api_error";
}

// Three row shapes are tried in order: a system api_error row, an assistant row flagged
// isApiErrorMessage, and a turn_ended row. Any other row gives nothing.
RowResult apiFailureRow(const Json& row) {
  if (isApiErrorSystemRow(row)) {
    auto attempt = json::getInt(row, "retryAttempt");
    auto maxRetries = json::getInt(row, "maxRetries");
    // While attempts remain the row is a retry, not a failure: retryAttempt 3 of maxRetries 10 is
    // retrying, and 10 of 10 goes on to the error object. Without both counts the retry test is
    // skipped.
    if (attempt && maxRetries && *attempt < *maxRetries) return {Verdict::retrying, {}};
    if (const Json* error = json::getObject(row, "error")) {
      if (auto message = nonEmptyAt(*error, "message")) {
        // formatted is preferred, but only when message exists; a row with formatted alone falls
        // through to the later shapes.
        std::string body = nonEmptyAt(*error, "formatted").value_or(*message);
        std::string t = text::cut("API Error: " + body, kSummaryLimit);
        if (isBenignCancellation(t)) return {Verdict::benign, {}};
        return {Verdict::failure, std::move(t)};
      }
    }
  }
  if (isTrue(row, "isApiErrorMessage")) {
    if (auto t = claudeApiErrorText(row)) {
      // The benign test sees the whole text before the prefix test, and a flagged text not
      // starting with "API error:" gives nothing.
      if (isBenignCancellation(*t)) return {Verdict::benign, {}};
      if (auto line = claudeApiErrorLine(*t)) return {Verdict::failure, std::move(*line)};
    }
  }
  if (stringAt(row, "type") == "turn_ended") {
    std::string status = text::lower(stringAt(row, "status").value_or(""));
    if (status == "aborted") return {Verdict::aborted, {}};
    if (status == "error") {
      std::optional<std::string> t;
      // A non-string error leaves t empty, which ends in the generic "turn ended with error".
      if (auto e = stringAt(row, "error")) t = text::trim(*e);
      // User abort is tested before benign cancellation, so "Cancelled by user" counts as
      // userAbort, because it holds both "cancel" and "user".
      if (isUserAbort(t)) return {Verdict::userAbort, {}};
      if (isBenignCancellation(t)) return {Verdict::benign, {}};
      if (t && !t->empty()) return {Verdict::failure, text::cut(*t, kSummaryLimit)};
      return {Verdict::failure, "turn ended with error"};
    }
  }
  return {};
}

std::optional<std::string> userMessagePlainText(const Json& message) {
  if (auto s = stringAt(message, "content")) return s;
  if (const Json* content = objectListAt(message, "content")) {
    for (const auto& item : *content) {
      auto t = stringAt(item, "text");
      if (t && !text::trim(*t).empty()) return t;
    }
  }
  return std::nullopt;
}

// A string content is searched directly; in the list form any one text item with the marker is
// enough.
bool userMessageIsInterrupt(const Json& message) {
  if (auto s = stringAt(message, "content")) return s->find(kInterruptMarker) != std::string::npos;
  if (const Json* content = objectListAt(message, "content")) {
    for (const auto& item : *content) {
      auto t = stringAt(item, "text");
      if (t && t->find(kInterruptMarker) != std::string::npos) return true;
    }
  }
  return false;
}

bool userMessageIsContinuePrompt(const Json& message) {
  auto plain = userMessagePlainText(message);
  if (!plain) return false;
  std::string t = text::lower(text::trim(*plain));
  // Compared after trim and lower-casing, so "Continue " matches, but "please continue" does not.
  return t == "继续" || t == "continue" || t == "resume" || t == "y" || t == "yes";
}

// True only when every element is a non-empty object of type tool_result; an empty or missing
// array gives false.
bool userMessageIsToolResultOnly(const Json& message) {
  const Json* content = json::getArray(message, "content");
  if (!content || content->empty()) return false;
  for (const auto& item : *content) {
    if (!item.is_object() || item.empty() || stringAt(item, "type") != "tool_result") return false;
  }
  return true;
}

// A non-error assistant row, or a user row that is an interrupt or a real new prompt, means the
// agent moved on. Continue prompts and bare tool results do not. System and turn_ended rows are
// never markers, so scans walk past them.
bool turnRecoveryMarker(const Json& row) {
  std::string type = text::lower(stringAt(row, "type").value_or(""));
  if (type == "assistant") return !isTrue(row, "isApiErrorMessage");
  if (type == "user") {
    const Json* message = messageOf(row);
    if (!message) return false;
    // The interrupt test runs first, so a message holding the marker counts even when its text is
    // also a continue word.
    if (userMessageIsInterrupt(*message)) return true;
    if (userMessageIsContinuePrompt(*message)) return false;
    if (userMessageIsToolResultOnly(*message)) return false;
    return true;
  }
  return false;
}

std::optional<ApiRetryStatus> apiRetryInProgressRow(const Json& row, std::int64_t minAttempt) {
  if (!isApiErrorSystemRow(row)) return std::nullopt;
  auto attempt = json::getInt(row, "retryAttempt");
  auto maxRetries = json::getInt(row, "maxRetries");
  // The retry must satisfy minAttempt <= attempt < maxRetries. With minAttempt 2, attempt 1 is
  // ignored, and attempt 2 of 10 gives "API 重试中（第 2/10 次）：…".
  if (!attempt || !maxRetries || *attempt < minAttempt || *attempt >= *maxRetries) return std::nullopt;
  std::string body = "API error";
  if (const Json* error = json::getObject(row, "error")) {
    if (auto t = firstNonEmptyString(*error, {"formatted", "message"})) body = *t;
  }
  std::string summary = "API 重试中（第 " + std::to_string(*attempt) + "/" + std::to_string(*maxRetries) + " 次）：" + body;
  return ApiRetryStatus{*attempt, *maxRetries, text::cut(summary, kSummaryLimit)};
}

// Calls visit(row) for each JSON-object line from the newest; stops when it returns true.
// Lines are read in place and one row lives at a time: a tail of large tool results is
// held once, as read.
template <class Lines, class Visit>
void walkNewestFirst(const Lines& lines, Visit visit) {
  // i-- > 0 counts down from size-1 to 0 without unsigned wrap; an empty tail runs no iterations.
  for (std::size_t i = lines.size(); i-- > 0;) {
    const std::string_view line = text::trimmedView(lines[i]);
    if (line.empty()) continue;
    const std::optional<Json> row = json::parse(line);
    // Lines that fail to parse or are not objects are skipped silently, for example a partly
    // written last line.
    if (!row || !row->is_object()) continue;
    if (visit(*row)) return;
  }
}

// ---- Scans, over lines oldest first (a vector of lines or a tail read in place) ----

template <class Lines>
std::optional<std::string> terminalFailureIn(const Lines& lines) {
  // A recovery marker newer than any failure ends the scan empty. For example [final api_error,
  // assistant reply] finds the reply first and reports nothing. Retrying, benign and abort rows
  // are walked past.
  std::optional<std::string> found;
  walkNewestFirst(lines, [&](const Json& row) {
    if (turnRecoveryMarker(row)) return true;
    RowResult r = apiFailureRow(row);
    if (r.verdict == Verdict::failure) {
      found = std::move(r.text);
      return true;
    }
    return false;
  });
  return found;
}

template <class Lines>
std::optional<std::string> tailFailureIn(const Lines& lines) {
  // Uses no recovery markers: an abort ends the scan with nothing, and retrying or benign rows are
  // walked past.
  std::optional<std::string> found;
  walkNewestFirst(lines, [&](const Json& row) {
    RowResult r = apiFailureRow(row);
    switch (r.verdict) {
      case Verdict::failure:
        found = std::move(r.text);
        return true;
      case Verdict::aborted:
      case Verdict::userAbort:
        return true;
      case Verdict::retrying:
      case Verdict::benign:
        return false;
      case Verdict::nothing:
        break;
    }
    // Only rows with no verdict reach this point. Each one overwrites found, so the walk goes on
    // while it stays empty and stops at the first API error inside a tool result.
    found = transcriptToolResultApiError(row);
    return found.has_value();
  });
  return found;
}

template <class Lines>
std::optional<ApiRetryStatus> apiRetryIn(const Lines& lines, std::int64_t minAttempt) {
  // The walk stops at a recovery marker or at a terminal failure newer than any retry row, because
  // retrying is then over; otherwise it stops at the newest in-progress retry.
  std::optional<ApiRetryStatus> found;
  walkNewestFirst(lines, [&](const Json& row) {
    if (turnRecoveryMarker(row)) return true;
    if ((found = apiRetryInProgressRow(row, minAttempt))) return true;
    return apiFailureRow(row).verdict == Verdict::failure;
  });
  return found;
}

// ---- Progress and stop rules ----

// The agent and task tools, whose result text is the sub-agent's answer. An event without
// a tool name (SubagentStop) reports the agent's own result.
bool resultIsAnAgentsAnswer(const Json& payload) {
  // Name lookup trims and lower-cases, so " Task " counts; an event with neither key is treated as
  // an agent's own result.
  auto name = stringAt(payload, "tool_name");
  if (!name) name = stringAt(payload, "toolName");
  if (!name) return true;
  std::string n = text::lower(text::trim(*name));
  return n == "task" || n == "agent";
}

// Result objects are tried in key order, reading content only for agent answers. Without a hit,
// the 12 newest transcript lines are scanned without recovery markers.
std::optional<std::string> progressHookFailure(const Json& payload) {
  const bool agent = resultIsAnAgentsAnswer(payload);
  for (std::string_view key : {"tool_use_result", "toolUseResult", "tool_response", "toolResponse"}) {
    if (const Json* result = json::getObject(payload, key)) {
      if (auto t = agentToolResultFailure(*result, agent)) return t;
    }
  }
  auto path = transcriptPathOf(payload);
  if (!path) return std::nullopt;
  auto lines = tail(*path, 12);
  return lines ? tailFailureIn(*lines) : std::nullopt;
}

// Scans the 48 newest lines and reports only a failure that nothing newer recovered from.
std::optional<std::string> stopHookFailure(const Json& payload) {
  auto path = transcriptPathOf(payload);
  if (!path) return std::nullopt;
  auto lines = tail(*path, 48);
  return lines ? terminalFailureIn(*lines) : std::nullopt;
}

// A user abort in any of the three fields suppresses the alert. Otherwise the last message wins,
// then the error: "overloaded" with details "retry later" gives "API Error (overloaded): retry
// later". With neither, the transcript is read.
std::optional<std::string> stopFailureHookFailure(const Json& payload) {
  auto error = nonEmptyAt(payload, "error");
  auto last = nonEmptyAt(payload, "last_assistant_message");
  auto details = nonEmptyAt(payload, "error_details");
  if (isUserAbort(error) || isUserAbort(last) || isUserAbort(details)) return std::nullopt;
  if (last) return text::cut(*last, kSummaryLimit);
  if (!error) return stopHookFailure(payload);
  std::string s = "API Error (" + *error + ")";
  if (details) s += ": " + *details;
  return text::cut(s, kSummaryLimit);
}

// ---- Detail lines ----

std::vector<std::string> humanizeHookPayload(const Json& payload) {
  // Lines follow a fixed order: tool, one input line (command over description over file_path or
  // path), error, type with details, last message, then tool_use names and API error lines from
  // the message.
  std::vector<std::string> lines;
  if (auto tool = firstNonEmptyString(payload, {"tool_name", "toolName"})) lines.push_back("工具：" + *tool);
  const Json* input = json::getObject(payload, "tool_input");
  if (!input) input = json::getObject(payload, "toolInput");
  if (input) {
    if (auto command = nonEmptyAt(*input, "command")) {
      lines.push_back("命令：" + text::cut(*command, kCommandLimit));
    } else if (auto description = nonEmptyAt(*input, "description")) {
      lines.push_back("说明：" + text::cut(*description, kInputLimit));
    } else if (auto path = firstNonEmptyString(*input, {"file_path", "path"})) {
      lines.push_back("路径：" + text::cut(*path, kInputLimit));
    }
  }
  if (auto error = explicitErrorString(payload)) lines.push_back("错误：" + *error);
  // These two have no cut of their own: a byte budget still keeps the detail small.
  if (auto error = nonEmptyAt(payload, "error")) {
    std::string line = "类型：" + text::cutBytes(*error, kPayloadTextBytes);
    if (auto details = nonEmptyAt(payload, "error_details")) line += " — " + text::cutBytes(*details, kPayloadTextBytes);
    lines.push_back(std::move(line));
  }
  if (auto last = nonEmptyAt(payload, "last_assistant_message")) lines.push_back(text::cutBytes(*last, kPayloadTextBytes));
  if (const Json* message = json::getObject(payload, "message")) {
    if (const Json* content = objectListAt(*message, "content")) {
      for (const auto& item : *content) {
        if (stringAt(item, "type") == "tool_use") {
          if (auto name = stringAt(item, "name")) lines.push_back("工具：" + *name);
        }
        if (auto t = stringAt(item, "text")) {
          if (auto line = claudeApiErrorLine(*t)) lines.push_back(*line);
        }
      }
    }
  }
  return lines;
}

// Only a summary starting with "{" or "[" is parsed. Text that fails to parse gives nullopt so the
// caller falls back; an array, or an object giving no lines, gives the fixed placeholder text.
std::optional<std::string> humanizeJSONBlob(std::string_view summary) {
  std::string t = text::trim(summary);
  if (!t.starts_with('{') && !t.starts_with('[')) return std::nullopt;
  auto parsed = json::parse(t);
  if (!parsed) return std::nullopt;
  if (parsed->is_object()) {
    auto lines = humanizeHookPayload(*parsed);
    if (!lines.empty()) return text::join(lines, "\n");
  }
  return std::string("Agent 返回了结构化数据（已省略原始 JSON）");
}

}  // namespace

// ---- Scans ----

namespace internal {

// Thin wrappers that run the same scans on lines a caller has already read, oldest first.
std::optional<std::string> currentTerminalApiFailure(const std::vector<std::string>& lines) {
  return terminalFailureIn(lines);
}

std::optional<std::string> transcriptTailFailure(const std::vector<std::string>& lines) {
  return tailFailureIn(lines);
}

std::optional<ApiRetryStatus> currentTranscriptApiRetry(const std::vector<std::string>& lines,
                                                        std::int64_t minAttempt) {
  return apiRetryIn(lines, minAttempt);
}

}  // namespace internal

// ---- Public operations ----

std::optional<std::string> failureSummary(std::string_view rawEvent, std::string_view normalized, const Json& json) {
  // PostToolUseFailure is matched on the normalized name and always yields a summary; the others
  // match the raw name. Unknown events and any exception give nullopt.
  try {
    if (normalized == "PostToolUseFailure") {
      return claudePostToolUseFailure(json).value_or("工具执行失败（PostToolUseFailure）");
    }
    if (rawEvent == "afterMCPExecution" || rawEvent == "afterShellExecution") return structuredToolFailure(json);
    if (rawEvent == "PostToolUse" || rawEvent == "SubagentStop") return progressHookFailure(json);
    if (rawEvent == "stop" || rawEvent == "Stop") return stopHookFailure(json);
    if (rawEvent == "StopFailure") return stopFailureHookFailure(json);
  } catch (...) {
  }
  return std::nullopt;
}

std::string userFacingTitle(std::string_view source, std::string_view rawEvent, std::string_view summary) {
  try {
    std::string tag = text::lower(source);
    // Known source tags get fixed casing; any other source is title-cased word by word.
    std::string name = tag == "claude"   ? "Claude"
                       : tag == "cursor" ? "Cursor"
                       : tag == "codex"  ? "Codex"
                                         : text::capitalizeWords(source);
    std::string lowered = text::lower(summary);
    std::string event = text::lower(rawEvent);
    std::string_view suffix = " · 工具执行出错";
    // Timeout wins over retry, and retry over stop-type events. For example rawEvent "Stop" with
    // "Request timed out" gives "Claude · API 超时". Any other case gets the tool-error suffix.
    if (containsAny(lowered, {"timed out", "timeout"})) {
      suffix = " · API 超时";
    } else if (summary.find("重试中") != std::string_view::npos || event == "transcript_api_retry") {
      suffix = " · API 重试中";
    } else if (event == "stop" || event == "stopfailure" || event == "transcript_api_error") {
      suffix = " · API 出错";
    }
    return name + std::string(suffix);
  } catch (...) {
    return std::string(source);
  }
}

// JSON in the summary is tried first, then the payload's lines, then the summary cut to 400
// characters. On an exception the uncut summary is returned.
std::string userFacingDetail(std::string_view summary, const Json& json) {
  try {
    if (auto blob = humanizeJSONBlob(summary)) return *blob;
    auto lines = humanizeHookPayload(json);
    if (!lines.empty()) return text::join(lines, "\n");
    return text::cut(summary, kDetailLimit);
  } catch (...) {
    return std::string(summary);
  }
}

// "[unavailable]" alone is not benign; it also needs "ping" somewhere in the text.
bool isBenignCancellation(std::optional<std::string_view> t) {
  if (!t) return false;
  std::string s = text::lower(*t);
  return containsAny(s, {"[canceled]", "[cancelled]", "cancelled", "canceled", "mainthreadcursor disposed while stream",
                         "nsurlerrordomain error -999", "error -999", "workspace disconnected",
                         "lost connection to the workspace", "ping timed out"}) ||
         (containsAny(s, {"[unavailable]"}) && containsAny(s, {"ping"}));
}

// Any text holding both "cancel" and "user" counts, for example "User cancelled the request".
bool isUserAbort(std::optional<std::string_view> t) {
  if (!t) return false;
  std::string s = text::lower(*t);
  return containsAny(s, {"user aborted", "aborted by user", "request interrupted by user", "interrupted by user"}) ||
         (containsAny(s, {"cancel"}) && containsAny(s, {"user"}));
}

bool isUsageLimitMessage(std::optional<std::string_view> t) {
  if (!t) return false;
  std::string s = text::lower(*t);
  // Besides the fixed phrases, "usage limit" with reached, hit or exceeded counts: "Usage limit
  // exceeded" matches.
  return containsAny(s, {"monthly usage limit", "request higher limits", "reached your usage limit",
                         "hit your usage limit"}) ||
         (containsAny(s, {"usage limit"}) && containsAny(s, {"reached", "hit", "exceeded"}));
}

// Only a usage-limit message with a fresh snapshot can be dropped. Unlimited plans always drop it
// and a non-positive limit never does. Used 4500 of 10000 is 0.45 < 0.9, so it is dropped; 9500
// gives 0.95 and the alert stays.
bool shouldSuppressUsageLimitAlert(std::optional<std::string_view> message,
                                   const std::optional<CursorUsageSnapshot>& usage, double headroomThreshold) {
  if (!isUsageLimitMessage(message)) return false;
  if (!usage || usage->stale) return false;
  if (usage->isUnlimited) return true;
  if (usage->limitCents <= 0) return false;
  return static_cast<double>(usage->usedCents) / static_cast<double>(usage->limitCents) < headroomThreshold;
}

// An absent or empty path gives nullopt without reading; otherwise the terminal scan runs over the
// 60 newest lines.
std::optional<std::string> confirmedTranscriptFailure(const std::optional<std::string>& path) {
  try {
    if (!path || path->empty()) return std::nullopt;
    auto lines = tail(*path, 60);
    return lines ? terminalFailureIn(*lines) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// Same as above but over 80 lines, looking for a retry at or past minAttempt.
std::optional<ApiRetryStatus> confirmedTranscriptApiRetry(const std::optional<std::string>& path,
                                                          std::int64_t minAttempt) {
  try {
    if (!path || path->empty()) return std::nullopt;
    auto lines = tail(*path, 80);
    return lines ? apiRetryIn(*lines, minAttempt) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace flarepost::HookErrorDetector
