#pragma once
// The hook bridge's safety net around agents' questions: prose multiple-choice
// questions at the end of a turn, Cursor's built-in question picker, and the small
// tracker files and ring logs the bridge keeps in the data root for its own use.
// Nothing here writes to standard output or fails the bridge: missing or malformed
// files, payloads and transcripts read as empty, and write failures are ignored.
// Conversation ids and keys enter the trackers as budgeted stored keys (platform/text_budget.h).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace flarepost {
struct HostContext;
}

namespace flarepost::cli {

struct StopSafetyNet {
  using Json = nlohmann::json;
  using TimePoint = std::chrono::system_clock::time_point;

  // The clock of the time windows and the pause between transcript reads; tests replace them.
  struct Env {
    std::function<TimePoint()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
  };
  static Env& env();

  // One question of Cursor's built-in picker: a prompt that is never empty, 2 to 8 options.
  struct BuiltInQuestion {
    std::string prompt;
    std::vector<std::string> options;
    bool operator==(const BuiltInQuestion&) const = default;
  };

  static constexpr double kAskUserWindowSec = 120;
  static constexpr double kProseWindowSec = 90;
  static constexpr double kBuiltInWindowSec = 90;
  static constexpr double kTrackerKeepSec = 86400;
  static constexpr std::size_t kRingLogLines = 200;
  // A ring-log line longer than this keeps only the payload's top-level keys.
  static constexpr std::size_t kRingLogLineMaxBytes = 256 * 1024;
  static constexpr int kBuiltInReadAttempts = 6;
  static constexpr std::chrono::milliseconds kBuiltInReadPause{100};

  // The files in the data root.
  static std::filesystem::path askUserTrackerFile();    // ask-user-tracker.json
  static std::filesystem::path proseTrackerFile();      // prose-ask-tracker.json
  static std::filesystem::path builtInTrackerFile();    // builtin-ask-tracker.json
  static std::filesystem::path stopPayloadsLog();       // stop-payloads.ndjson
  static std::filesystem::path preToolProbeLog();       // pretool-use-probe.ndjson
  static std::filesystem::path preToolAskLog();         // pretool-ask-payloads.ndjson
  static std::filesystem::path preToolAskFailuresLog(); // pretool-ask-failures.ndjson

  // The conversation id, or "<no-cid>".
  static std::string conversationKey(const std::optional<std::string>& conversationId);

  // ---- the stop safety net ----

  // One end-of-turn event: when the assistant's last text ends in a prose choice that
  // was not raised before, one fire-and-forget confirmation that asks the desktop
  // application to send the chosen answer back into the agent.
  static void handle(const Json& json, const std::optional<std::string>& conversationId,
                     const std::optional<std::string>& project, const std::optional<std::string>& topic,
                     const HostContext& host);
  // The assistant's last message: a text member, else the last assistant entry of
  // "messages", else the payload's transcript.
  static std::optional<std::string> extractAssistantText(const Json& json);
  // The newest assistant row of a JSON-lines transcript that holds text parts.
  static std::optional<std::string> extractAssistantTextFromTranscript(const std::string& path);
  // Labels such as 方案A, 方案B in order of first appearance; absent below two, at most eight.
  static std::optional<std::vector<std::string>> extractLabeledOptions(std::string_view text);
  static std::string proseDedupeKey(const std::vector<std::string>& options, std::string_view snippet);
  // djb2 over the UTF-8 bytes, lower-case hexadecimal.
  static std::string stableHash(std::string_view text);
  // Trimmed of white space and line breaks; absent when nothing is left.
  static std::optional<std::string> trimmed(std::string_view text);

  // ---- the built-in question relay ----

  // Appends one probe record for a pre-tool event.
  static void probePreToolUse(const Json& json, const std::optional<std::string>& toolName,
                              const std::optional<std::string>& conversationId);
  // Relays a built-in question to the desktop application, at most once per prompt
  // and conversation within the window.
  static void handleBuiltInAskQuestion(const Json& json, const std::optional<std::string>& toolName,
                                       const std::optional<std::string>& conversationId,
                                       const std::optional<std::string>& project,
                                       const std::optional<std::string>& topic, const HostContext& host);
  static std::optional<BuiltInQuestion> extractBuiltInQuestionPayload(const Json& json);
  // The newest matching tool call in the payload's transcript.
  static std::optional<BuiltInQuestion> extractBuiltInQuestion(const Json& json);
  static std::optional<BuiltInQuestion> questionFromAskQuestionInput(const Json& input);
  static std::optional<std::vector<std::string>> optionLabels(const Json* value);
  // "AskQuestion", "ask_question", "cursor.askQuestions", ...
  static bool matchesAskQuestionName(std::string_view toolName);

  // The tool a hook payload is about: "tool_name", "toolName" or "name", else the
  // "name" or "tool_name" of a "tool_call", "toolCall" or "tool" object; trimmed, never blank.
  static std::optional<std::string> resolvedToolName(const Json& payload);

  // ---- ring logs and trackers ----

  // Appends {"payload": record, "ts": now} to a ring log that keeps its newest lines.
  static void dump(const Json& record, const std::filesystem::path& file);
  static void dumpPreToolAsk(const Json& payload, std::string_view toolName);

  static void recordAskUser(const std::optional<std::string>& conversationId);
  static bool recentAskUser(std::string_view cid);
  static void markProseAlert(std::string_view cid, std::string_view dedupeKey);
  static bool recentProseAlert(std::string_view cid, std::string_view dedupeKey);
  static void markBuiltInAsk(std::string_view cid, std::string_view prompt);
  static bool recentBuiltInAsk(std::string_view cid, std::string_view prompt);
  // Writes the map without the entries a day old or older.
  static void saveEpochMap(const std::map<std::string, double>& map, const std::filesystem::path& file);
};

}  // namespace flarepost::cli
