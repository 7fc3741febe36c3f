#pragma once
// Delivers the answer to a Codex "request_user_input" tool call, and lists the model ids
// Codex offers. When a turn the host's long-lived runtime runs waits on the question, the
// answer is the reply to the server's request. Otherwise it is injected as the tool
// call's output, which the app-server takes only from the process that writes the
// thread: through the runtime when its child holds the thread, else through a
// short-lived child of its own that resumes the thread first (launch, handshake, resume,
// read the thread, inject, close its input, wait for its exit). It is injected only while
// the thread's history holds the call without an output. Every call blocks its caller.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/control/codex_app_server_runtime.h"
#include "core/detection/codex_user_input_transcript.h"

namespace flarepost {

// The waits of one call.
struct CodexAppServerSubmitTimeouts {
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds inject{10000};
  std::chrono::milliseconds models{15000};
  // After its input is closed the child gets this long to exit before it is ended; the
  // injection was acknowledged by then, so the submission still counts as submitted.
  std::chrono::milliseconds exit{10000};
};

struct CodexAppServerSubmit {
  struct Result {
    // otherWriter: another process (Codex Desktop, a terminal Codex) writes the thread and
    // only it can take the answer; the message is the server's.
    // noLongerWaiting: the question was answered already (or the thread never asked it);
    // nothing was sent.
    // sentNotConfirmed: the answer was sent but the server did not confirm it in time; it
    // may still take it, so a retry must not send another.
    enum class Kind { failed, submitted, cliNotFound, otherWriter, noLongerWaiting, sentNotConfirmed };
    Kind kind = Kind::submitted;
    std::string message;  // for every kind but `submitted` and `cliNotFound`

    static Result failed(std::string m) { return {Kind::failed, std::move(m)}; }
    static Result submitted() { return {Kind::submitted, {}}; }
    static Result cliNotFound() { return {Kind::cliNotFound, {}}; }
    static Result otherWriter(std::string m) { return {Kind::otherWriter, std::move(m)}; }
    static Result noLongerWaiting(std::string m) { return {Kind::noLongerWaiting, std::move(m)}; }
    static Result sentNotConfirmed(std::string m) { return {Kind::sentNotConfirmed, std::move(m)}; }
    bool operator==(const Result&) const = default;
  };

  using Timeouts = CodexAppServerSubmitTimeouts;

  // Question key to the chosen answer texts.
  using Answers = std::map<std::string, std::vector<std::string>>;

  // `choices` (a multiple choice's labels; blank ones dropped) or else `choice`, cut
  // before its first " — ", answers the first question of `pending`.
  static Result submit(const std::string& threadId, const std::string& callId,
                       const CodexUserInputTranscript::Pending& pending, const std::string& choice,
                       const std::optional<std::vector<std::string>>& choices, const Timeouts& timeouts = {},
                       CodexAppServerRuntime& runtime = CodexAppServerRuntime::shared());
  static Result submitAnswers(const std::string& threadId, const std::string& callId, const Answers& answers,
                              const Timeouts& timeouts = {},
                              CodexAppServerRuntime& runtime = CodexAppServerRuntime::shared());
  // The question's id when present and not empty, else its text.
  static std::string answerId(const CodexUserInputTranscript::Question& question);
  // Model ids; empty on any failure.
  static std::vector<std::string> fetchModels(const Timeouts& timeouts = {});

  static Answers buildAnswers(const CodexUserInputTranscript::Pending& pending, const std::string& choice,
                              const std::optional<std::vector<std::string>>& choices);
  // {"answers": {key: {"answers": [texts]}}} as compact JSON text.
  static std::string encodeOutput(const Answers& answers);
};

}  // namespace flarepost
