#pragma once
// The hook bridge: one process per agent hook event, payload on standard input.
// It mirrors the event to the desktop application as a lamp-mode update and
// answers the events that expect an answer; it always exits with status 0 and
// writes at most one response.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace flarepost {
struct HostContext;
}

namespace flarepost::cli {

struct BridgeRunner {
  using Json = nlohmann::json;

  struct Options {
    std::string source = "unknown";
    std::optional<std::string> event;
    std::optional<double> timeout;  // finite and not negative
    bool operator==(const Options&) const = default;
  };

  // Takes the arguments after "bridge", reads standard input and handles the event.
  // Returns the process's exit status, always 0.
  static int run(std::vector<std::string> args);

  static Options parse(const std::vector<std::string>& args);

  // The non-blocking path: lamp-mode mirror, safety net and question relay, hook-error alerts, the Cursor answers.
  static void runNonBlocking(std::string_view source, std::string_view normalized, std::string_view rawEvent, const Json& json,
                      const std::optional<std::string>& conversationId, const std::optional<std::string>& project,
                      const std::optional<std::string>& topic);

  // The first value that is text and not blank, trimmed.
  static std::optional<std::string> firstNonEmptyString(std::initializer_list<const Json*> values);
  static std::optional<std::string> nonEmpty(const std::optional<std::string>& text);
  // The first non-blank text entry of a list, trimmed.
  static std::optional<std::string> firstWorkspaceRoot(const Json* value);

  // Values read from a payload (absent keys and values of another type are skipped).
  static std::optional<std::string> rawEventName(const Json& json);
  static std::optional<std::string> conversationId(const Json& json);
  static std::optional<std::string> workingDirectory(const Json& json);
  static std::optional<std::string> question(const Json& json);
  static std::optional<std::string> transcriptPath(const Json& json);
  static std::optional<std::string> toolName(const Json& json);

  static std::optional<std::string> extractTopic(std::string_view rawEvent, std::string_view normalized, const Json& json);
  static bool isAskUserQuestion(const Json& json);
  static bool isCodexRequestUserInputTool(const Json& json);
  static bool isCodexWaitingForInput(const Json& json, std::string_view rawEvent);

  // ---- the blocking road: permission requests and notifications that ask a question ----

  struct ParsedQuestion {
    struct Option {
      std::string label;                       // trimmed, never empty
      std::optional<std::string> description;  // trimmed, absent when blank
      bool operator==(const Option&) const = default;
    };
    std::string question;  // trimmed, never empty
    std::optional<std::string> header;
    std::vector<Option> options;
    bool multiSelect = false;
    bool operator==(const ParsedQuestion&) const = default;
  };

  // Routes a blocking event and writes its one response.
  static void runBlocking(std::string_view source, std::string_view rawEvent, std::string_view normalized,
                          const Json& json, const std::optional<std::string>& conversationId,
                          const std::optional<std::string>& project, const std::optional<std::string>& topic,
                          const std::optional<std::string>& cwd, std::optional<double> explicitTimeout);

  // Relays each question as one confirmation; gives the response to write ("{}" unless a
  // person answered every question).
  static std::string runBlockingAskUserQuestion(std::string_view source, const Json& json,
                                                const std::optional<std::string>& conversationId,
                                                const std::optional<std::string>& project,
                                                const std::optional<std::string>& topic, const HostContext& hostContext,
                                                std::optional<double> explicitTimeout);
  // Absent when the payload has no usable question list.
  static std::optional<std::vector<ParsedQuestion>> parseAskUserQuestions(const Json& json);
  static void claimBridgeAskUserQuestion(const std::optional<std::string>& conversationId, const Json& json);

  // The hub's own socket: "/tmp/drover-<uid>.sock".
  static std::string defaultHubSocketPath();
  // The hub's server is enabled in the settings and the hub is running (its status says so,
  // or a socket owned by this user sits at hubSocketPath).
  static bool shouldDeferPermissionUIToDrover(const std::string& hubSocketPath = defaultHubSocketPath());
  static bool isExitPlanMode(const Json& json);
  static bool isAllowChoice(std::string_view choice);

  static std::string blockingTitle(std::string_view source, std::string_view normalized, const Json& json);
  static std::optional<std::string> blockingDetail(std::string_view normalized, const Json& json);
  static std::vector<std::string> blockingOptions(std::string_view normalized, const Json& json);
  // "<conversation>-<raw event>-<seconds>-<tool-use id or hash of the tool input>", or a random UUID
  // without a conversation. `nowSeconds` defaults to the clock.
  static std::string stableId(std::string_view rawEvent, const std::optional<std::string>& conversationId,
                              const Json& json, std::optional<std::int64_t> nowSeconds = std::nullopt);
  static std::string displayName(std::string_view source);
  // The compact hook response for a person's choice ("{}" when it cannot be produced).
  static std::string formatBlockingResponse(std::string_view normalized, std::string_view choice);
  // T: the explicit time-out when finite and not negative (at most a week), else a day.
  static double confirmationTimeout(std::optional<double> explicitTimeout);
};

}  // namespace flarepost::cli
