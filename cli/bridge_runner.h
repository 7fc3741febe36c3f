#pragma once
// The hook bridge: one process per agent hook event, payload on standard input.
// It mirrors the event to the desktop application as a lamp-mode update and
// answers the events that expect an answer; it always exits with status 0 and
// writes at most one response.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
};

}  // namespace flarepost::cli
