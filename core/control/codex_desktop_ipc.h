#pragma once
// A follower client of the Codex desktop application's local socket: it asks the
// desktop client that holds a thread to start a turn, steer the running one or
// interrupt it, and opens the thread in the desktop when nobody holds it. Every call
// opens its own connection, blocks its thread and never throws; failures come back
// as `unavailable` with a message for the user.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace flarepost {

struct CodexDesktopIPC {
  struct SubmitResult {
    enum class Kind { unavailable, submitted };
    Kind kind = Kind::submitted;
    std::string message;  // set for `unavailable`

    static SubmitResult unavailable(std::string message) { return {Kind::unavailable, std::move(message)}; }
    static SubmitResult submitted() { return {Kind::submitted, {}}; }
    bool isSubmitted() const { return kind == Kind::submitted; }
    bool operator==(const SubmitResult&) const = default;
  };

  // HOME/.codex/ipc/ipc.sock; CODEX_HOME does not move the desktop's socket.
  static std::string defaultSocketPath();
  // A socket owned by us, in a folder owned by us that nobody else may write to.
  static bool isAvailable(const std::string& socketPath);
  static std::string threadDeepLink(std::string_view threadId);

  static SubmitResult submitPrompt(const std::string& threadId, const std::string& text,
                                   const std::string& clientMessageId, const std::optional<std::string>& cwd,
                                   const std::optional<std::string>& model,
                                   const std::optional<std::string>& reasoningEffort, double timeout);
  // `cwd` is accepted for symmetry and not sent: a steered turn keeps its own.
  static SubmitResult steerTurn(const std::string& threadId, const std::string& text,
                                const std::string& clientMessageId, const std::optional<std::string>& cwd,
                                double timeout);
  static SubmitResult interruptTurn(const std::string& threadId, double timeout);
  // Whether a message (ours or the desktop's raw error) says no desktop client holds the thread.
  static bool isMissingOwner(std::string_view message);
};

// Whether a prompt from the phone steers the running turn or starts a new one.
struct CodexRemotePromptRoute {
  enum Value { startTurn, steerTurn };
  constexpr CodexRemotePromptRoute(Value v) : value(v) {}  // NOLINT: implicit on purpose
  Value value;

  static CodexRemotePromptRoute select(bool canInterrupt, const std::optional<std::string>& model,
                                       const std::optional<std::string>& reasoningEffort);
  bool operator==(const CodexRemotePromptRoute&) const = default;
};

}  // namespace flarepost

template <>
struct std::hash<flarepost::CodexRemotePromptRoute> {
  std::size_t operator()(const flarepost::CodexRemotePromptRoute& r) const noexcept {
    return std::hash<int>{}(static_cast<int>(r.value));
  }
};
