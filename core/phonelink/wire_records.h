#pragma once
// Records that phone link messages carry: event sources, live sessions, catalog
// entries, transcript events, usage meters and Codex models. JSON keys are the
// field names; absent optionals are left out, and a missing or null key reads
// as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/usage_snapshots.h"
#include "platform/json.h"

namespace flarepost {

struct WireSource {
  std::optional<std::string> conversationId{};
  std::optional<std::string> project{};
  std::optional<std::string> topic{};
  std::optional<std::string> cwd{};
  std::optional<std::string> host{};
  std::optional<std::string> cursorSurface{};
  std::optional<std::string> surfaceId{};
  std::optional<std::string> workspaceId{};
  std::optional<std::string> socketPath{};
  std::optional<std::int64_t> pid{};
  std::optional<std::string> tty{};

  // Only the first seven text fields decide: a source holding just a
  // workspace, socket, pid or tty says nothing the phone can show.
  bool hasAnyValue() const;

  bool operator==(const WireSource&) const = default;
  static WireSource fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct WireSession {
  std::string sessionId{};
  std::string phase{};
  std::optional<std::string> project{};
  std::optional<std::string> cwd{};
  std::optional<std::string> agentType{};
  std::optional<std::string> question{};
  std::optional<std::vector<std::string>> options{};
  std::optional<std::string> toolName{};
  bool needsAttention = false;
  std::optional<std::string> model{};

  bool operator==(const WireSession&) const = default;
  static WireSession fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

// Decoding defaults a missing or null flag: read allowed, every other action not.
// Encoding always writes all six keys.
struct WireSessionCapabilities {
  bool read;
  bool reply;
  bool jump;
  bool resume;
  bool interrupt;
  bool fork;

  bool operator==(const WireSessionCapabilities&) const = default;
  static WireSessionCapabilities fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

struct WireAgentSession {
  std::string catalogKey{};  // provider ":" native id
  std::string provider{};
  std::string nativeSessionId{};
  std::string projectKey{};
  std::string projectName{};
  std::optional<std::string> cwd{};
  std::string title{};
  std::string snippet{};
  std::optional<std::int64_t> startedAt{};  // seconds since 1970
  std::int64_t lastActiveAt = 0;          // seconds since 1970
  std::string phase{};                      // "idle" when not running
  bool needsAttention = false;
  WireSessionCapabilities capabilities{};
  std::optional<std::string> model{};

  bool operator==(const WireAgentSession&) const = default;
  static WireAgentSession fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

enum class WireSessionEventKind {
  userMessage,
  assistantMessage,
  toolCall,
  toolResult,
  diff,
  thinking,
  status,
  askUser,
  userImage,
};

// The wire text of a kind, and the kind of an exact wire text.
std::string_view rawValue(WireSessionEventKind kind);
std::optional<WireSessionEventKind> wireSessionEventKindFromRaw(std::string_view raw);

struct WireSessionEvent {
  std::string id{};  // identity within the session
  std::string sessionId{};
  std::int64_t seq = 0;
  WireSessionEventKind kind = WireSessionEventKind::userMessage;
  std::optional<std::string> text{};
  std::optional<std::string> title{};
  std::optional<std::string> status{};
  std::optional<bool> truncated{};
  std::optional<std::int64_t> ts{};  // seconds since 1970
  std::optional<std::vector<std::string>> options{};
  std::optional<std::vector<std::string>> descriptions{};
  std::optional<std::string> header{};
  std::optional<bool> multiSelect{};
  std::optional<bool> answered{};
  std::optional<std::vector<std::string>> images{};  // file paths or "data:image/" URLs

  bool operator==(const WireSessionEvent&) const = default;
  // An unknown kind text fails the whole event (and any list holding it).
  static WireSessionEvent fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

// The wire form of ProviderUsageSnapshot; made from a snapshot or by decoding.
struct WireProviderUsage {
  std::string provider{};
  std::optional<double> percentUsed{};
  std::optional<std::string> windowLabel{};
  std::optional<std::string> resetsAtIso{};
  std::optional<std::string> detail{};
  std::optional<std::string> membershipType{};
  std::optional<bool> stale{};
  std::optional<std::string> staleReason{};
  std::optional<std::int64_t> fetchedAt{};
  std::optional<double> secondaryPercentUsed{};
  std::optional<std::string> secondaryWindowLabel{};
  std::optional<std::string> secondaryResetsAtIso{};

  WireProviderUsage() = default;
  explicit WireProviderUsage(const ProviderUsageSnapshot& snapshot);
  // Fills what the snapshot requires: the provider's default window, stale false, fetchedAt 0.
  ProviderUsageSnapshot toSnapshot() const;

  bool operator==(const WireProviderUsage&) const = default;
  static WireProviderUsage fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;
};

// Fixed once made.
class WireCodexModel {
 public:
  WireCodexModel(std::string id, std::string displayName, bool isDefault,
                 std::vector<std::string> supportedReasoningEfforts);

  const std::string& id() const { return id_; }
  const std::string& displayName() const { return displayName_; }
  bool isDefault() const { return isDefault_; }
  const std::vector<std::string>& supportedReasoningEfforts() const { return supportedReasoningEfforts_; }

  bool operator==(const WireCodexModel&) const = default;
  static WireCodexModel fromJson(const platform::json::Json& j);
  platform::json::Json toJson() const;

 private:
  std::string id_{};
  std::string displayName_{};
  bool isDefault_;
  std::vector<std::string> supportedReasoningEfforts_;
};

}  // namespace flarepost
