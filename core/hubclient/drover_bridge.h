#pragma once
// The application's face of the hook hub: typed operations over the hub's C interface,
// and the hub's session snapshot as records.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace flarepost {

struct DroverPendingQuestion {
  std::string question;
  std::optional<std::vector<std::string>> options;
  std::optional<std::vector<std::string>> descriptions;
  std::optional<std::string> header;
  std::optional<bool> multiSelect;

  bool operator==(const DroverPendingQuestion&) const = default;
  static DroverPendingQuestion fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct DroverPendingPermission {
  std::string toolName;
  std::optional<std::string> toolUseId;
  std::optional<std::string> description;

  bool operator==(const DroverPendingPermission&) const = default;
  static DroverPendingPermission fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct DroverPendingPlan {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::optional<std::string> toolInputJSON;  // key "toolInputJson"

  bool operator==(const DroverPendingPlan&) const = default;
  static DroverPendingPlan fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct DroverSession {
  std::string id;
  std::string agentType;
  std::string project;
  std::string cwd;
  std::string phase;  // any text is kept
  std::optional<std::uint32_t> pid;
  std::optional<std::string> tty, termProgram, termBundleId, terminalApp, itermSessionId, kittyWindowId, weztermPane,
      tmuxPane, tmuxEnv, cmuxSurfaceId, cmuxWorkspaceId;
  std::optional<DroverPendingQuestion> pendingQuestion;
  std::optional<DroverPendingPermission> pendingPermission;
  std::optional<DroverPendingPlan> pendingPlan;
  std::optional<std::string> transcriptPath;
  std::optional<bool> askUserQuestionPending;
  std::optional<std::string> askUserQuestionToolUseId;
  std::optional<std::int64_t> updatedAtMs;

  bool operator==(const DroverSession&) const = default;
  // "waiting_input", "waiting_approval" or "error".
  bool needsAttention() const;
  static DroverSession fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

class DroverBridge {
 public:
  using SessionsHandler = std::function<void(const std::vector<DroverSession>&)>;

  // The process-wide instance; creating it starts nothing.
  static DroverBridge& shared();

  // Called with every snapshot, on the thread that changed the hub's table (possibly several
  // at once). Set it before start.
  void setOnSessionsUpdate(SessionsHandler handler);
  SessionsHandler onSessionsUpdate() const;

  // Starts the hub once; after a success later calls return true without calling it.
  bool start(const std::optional<std::string>& socketPath, std::uint16_t tcpPort);
  bool isStarted() const;

  // True exactly when the hub returns 0.
  bool resolveQuestion(const std::string& sessionId, const std::string& answerJSON);
  bool resolvePermission(const std::string& key, const std::string& decisionJSON);
  bool resolvePlan(const std::string& sessionId, const std::string& decisionJSON);
  bool clearAskUserQuestion(const std::string& sessionId);
  bool installHooks(const std::string& agent);
  bool uninstallHooks(const std::string& agent);

  std::vector<DroverSession> snapshot();
  // The sessions of a snapshot text; empty when any part of it does not decode.
  static std::vector<DroverSession> decodeSessions(std::string_view text);

  // The focus export's code; -2 when the request cannot be written.
  std::int32_t jump(const DroverSession& session);
  std::int32_t jumpToTerminal(std::uint32_t pid, const std::optional<std::string>& cwd,
                              const std::optional<std::string>& tty, const std::optional<std::string>& surfaceId,
                              const std::optional<std::string>& workspaceId, const std::optional<std::string>& agentType);
  // The request texts the two jumps send; nullopt when they cannot be written.
  static std::optional<std::string> jumpRequest(const DroverSession& session);
  static std::optional<std::string> jumpToTerminalRequest(std::uint32_t pid, const std::optional<std::string>& cwd,
                                                          const std::optional<std::string>& tty,
                                                          const std::optional<std::string>& surfaceId,
                                                          const std::optional<std::string>& workspaceId,
                                                          const std::optional<std::string>& agentType);

 private:
  DroverBridge() = default;
  // Read by hub workers: a lock of its own, never held while the handler runs, so that a
  // worker never waits for start() or stop().
  mutable std::mutex handlerLock_;
  std::shared_ptr<const SessionsHandler> onSessionsUpdate_;
  mutable std::mutex lock_;
  bool started_ = false;
};

}  // namespace flarepost

// The sessions callback handed to the hub (exposed for tests).
extern "C" void droverSessionUpdateThunk(const char* snapshot);
