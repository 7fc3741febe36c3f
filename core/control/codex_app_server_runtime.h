#pragma once
// One long-lived Codex app-server child for the whole host: threads are started,
// resumed and forked, models listed, turns started, steered and interrupted through it.
// Every operation blocks its caller; one lock covers each whole request and its reply,
// so requests never interleave. A dead child is noticed at the next request, which
// starts a new one. Failures come back as RPCError; nothing is retried.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/phonelink/wire_records.h"
#include "platform/json.h"

namespace flarepost {

class CodexAppServerRuntime {
 public:
  struct RPCError {
    // otherWriter: another process (Codex Desktop, a terminal Codex) writes the thread and
    // only it can take the request; the text is the server's.
    // noLongerWaiting: the answer was for a question that no longer waits (its call has an
    // output, or the thread has no such call); nothing was sent.
    // sentNotConfirmed: the answer was written but the server did not confirm it in time;
    // it may still take it, so it must not be sent again.
    enum class Kind { failed, cliNotFound, otherWriter, noLongerWaiting, sentNotConfirmed };
    Kind kind = Kind::failed;
    std::string text;  // for every kind but `cliNotFound`

    static RPCError failed(std::string text) { return {Kind::failed, std::move(text)}; }
    static RPCError cliNotFound() { return {Kind::cliNotFound, {}}; }
    static RPCError otherWriter(std::string text) { return {Kind::otherWriter, std::move(text)}; }
    static RPCError noLongerWaiting(std::string text) { return {Kind::noLongerWaiting, std::move(text)}; }
    static RPCError sentNotConfirmed(std::string text) { return {Kind::sentNotConfirmed, std::move(text)}; }
    std::string message() const;
    bool operator==(const RPCError&) const = default;
  };
  template <class T>
  using Result = std::expected<T, RPCError>;

  struct Timeouts {
    std::chrono::milliseconds handshake{10000};
    std::chrono::milliseconds reply{20000};
  };

  // The one instance of the host, created on first use and never destroyed.
  static CodexAppServerRuntime& shared();
  // An instance of its own (tests); its destructor stops its child.
  explicit CodexAppServerRuntime(Timeouts timeouts);
  ~CodexAppServerRuntime();
  CodexAppServerRuntime(const CodexAppServerRuntime&) = delete;
  CodexAppServerRuntime& operator=(const CodexAppServerRuntime&) = delete;

  Result<std::string> startThread(const std::optional<std::string>& cwd);
  Result<void> resumeThread(const std::string& threadId);
  Result<std::string> forkThread(const std::string& threadId);
  // At most 8 pages of 100; a failing page after earlier models keeps those models.
  Result<std::vector<WireCodexModel>> listModels();
  Result<std::string> startTurn(const std::string& threadId, const std::string& text,
                                const std::optional<std::string>& clientMessageId,
                                const std::optional<std::string>& model,
                                const std::optional<std::string>& reasoningEffort);
  // The server takes a steer only for the turn named in "expectedTurnId": the remembered
  // turn, else the thread's newest turn when it is still in progress. With neither, the
  // steer fails: `otherWriter` when another process writes the thread (its turn runs
  // there), else "no active turn to steer". The running turn's id comes back (from the
  // reply, else the one named).
  Result<std::string> steerTurn(const std::string& threadId, const std::string& text);
  // The given turn, else (only when none is given) the remembered one.
  Result<void> interruptTurn(const std::string& threadId, const std::optional<std::string>& turnId);
  void rememberTurn(const std::string& threadId, const std::string& turnId);
  // Ends the child; the next operation starts a new one.
  void stop();

  // Appends `items`, the output of the tool call `callId`, to the thread's history through
  // our child, when that child holds the thread (started, forked or resumed it): the
  // app-server takes items only from the process that writes the thread. Nullopt, with
  // nothing sent, when it does not. Sent only while the thread's history (read through the
  // child) holds the call without an output, else `noLongerWaiting`: a second output for
  // one call would reach the model.
  std::optional<Result<void>> injectOutputIfHeld(const std::string& threadId, const std::string& callId,
                                                 const platform::json::Json& items);

  // While a turn our child runs waits on a question (the server's request
  // "item/tool/requestUserInput" for the tool call `callId`), the server takes the answer
  // only as the reply to that request: items injected meanwhile are dropped. Sends
  // `response` as that reply and waits until the server reports the request resolved;
  // `sentNotConfirmed` when that report does not come in time, and again, with nothing
  // sent, for a later answer to the same request. A call our running turn has written to
  // the thread's history before the server asked for it waits for that request, within
  // the reply time-out; when it does not come, fails with nothing sent. No reply goes out
  // for a call already answered, nor for one the history does not hold waiting
  // (`noLongerWaiting`, also while the thread waits on another question). Nullopt, with
  // nothing sent, when no turn of our child's runs in the thread and none of its
  // questions waits.
  std::optional<Result<void>> answerUserInput(const std::string& threadId, const std::string& callId,
                                              const platform::json::Json& response);

  // Why the tool call `callId` takes no answer, from a "thread/read" result: the history
  // file it names holds no such call or an output for it (`noLongerWaiting`), or it names
  // none or one that cannot be read (`failed`). Nullopt while the call waits for its output.
  static std::optional<RPCError> unanswerable(const platform::json::Json& readResult, const std::string& callId);

  // The first non-empty text of result.thread.id, result.id, result.threadId.
  static std::optional<std::string> threadId(const platform::json::Json& result);
  // The first non-empty text of result.turn.id, result.turnId, result.id.
  static std::optional<std::string> turnId(const platform::json::Json& result);

  struct Connection;

 private:
  CodexAppServerRuntime();
  // `holds`, given a successful result, names the thread the child now writes.
  using HeldThread = std::optional<std::string> (*)(const platform::json::Json& params, const platform::json::Json& result);
  // `refused`, when given, tells a failure the server replied from one of the transport.
  Result<platform::json::Json> call(const std::string& method, platform::json::Json params, HeldThread holds = nullptr,
                                    bool* refused = nullptr);
  Result<platform::json::Json> callLocked(const std::string& method, platform::json::Json params, HeldThread holds,
                                          bool* refused = nullptr);
  // The thread's newest turn when it is still in progress; none when the server lists
  // none (a thread without turns cannot be listed).
  Result<std::optional<std::string>> runningTurn(const std::string& threadId);
  // Another process's hold on a thread our child does not write, told by a new child's
  // resume being refused.
  std::optional<RPCError> otherWriter(const std::string& threadId);
  std::optional<RPCError> ensureConnectedLocked();
  // Why our child must not answer the call: answered through it already, or (read through
  // the child) the history holds no such call waiting, or cannot be read.
  std::optional<RPCError> whyNotWaitingLocked(const std::string& threadId, const std::string& callId);
  void tearDownLocked();
  std::optional<std::string> rememberedTurn(const std::string& threadId);

  Timeouts timeouts_;
  std::mutex lock_;
  std::unique_ptr<Connection> connection_;
  std::int64_t nextId_ = 1;
  std::map<std::string, std::string> lastTurnId_;
  std::set<std::string> heldThreads_;  // threads the current child writes
  // Tool calls (thread id, call id) our child has sent an answer for: the history may
  // show that output only a moment later.
  std::set<std::pair<std::string, std::string>> answeredCalls_;
};

}  // namespace flarepost
