#pragma once
// One coding agent's usage meter: polls a fetch operation on its own thread,
// publishes each changed snapshot to the owner on the main thread (MainThread),
// keeps the last good snapshot in a cache file (mode 0600) so a restart shows it
// at once marked stale, and reports problems only through the owner's log sink,
// each kind at most once per 1800 s. A running loop keeps its meter alive until
// stop().
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/cloud/usage_meter_loop.h"
#include "core/cloud/usage_snapshots.h"

namespace flarepost {

struct ClaudeUsageOptions;
struct CodexUsageOptions;

class AgentUsageFetcher final : public UsageMeterLoop<ProviderUsageSnapshot> {
 public:
  struct FetchFailure {
    enum class Kind { network, badPayload, auth };
    Kind kind = Kind::network;
    std::string message;  // empty for auth
    bool operator==(const FetchFailure&) const = default;
    static FetchFailure network(std::string m) { return {Kind::network, std::move(m)}; }
    static FetchFailure badPayload(std::string m) { return {Kind::badPayload, std::move(m)}; }
    static FetchFailure auth() { return {Kind::auth, {}}; }
  };
  using FetchResult = std::expected<ProviderUsageSnapshot, FetchFailure>;
  using Fetch = std::function<FetchResult()>;
  using OnUpdate = std::function<void(const ProviderUsageSnapshot&)>;
  using LogSink = std::function<void(const std::string& level, const std::string& message)>;

  static constexpr double defaultPollIntervalSec = 180;
  static constexpr double authRetryIntervalSec = 1800;
  static constexpr double networkRetryIntervalSec = 60;
  static constexpr double warnIntervalSec = 1800;

  // A stopped meter. Without a cache URL the cache is `cacheName` in the data root.
  // Nothing is read, created or started.
  static std::shared_ptr<AgentUsageFetcher> make(std::string provider, std::string cacheName, Fetch fetch,
                                                 OnUpdate onUpdate, LogSink log,
                                                 std::optional<std::filesystem::path> cacheURL = std::nullopt,
                                                 UsageMeterTiming timing = UsageMeterTiming::system());

  // The Claude Code and Codex meters ("claude_usage.json", "codex_usage.json").
  static std::shared_ptr<AgentUsageFetcher> claude(OnUpdate onUpdate, LogSink log, const ClaudeUsageOptions& options);
  static std::shared_ptr<AgentUsageFetcher> codex(OnUpdate onUpdate, LogSink log, const CodexUsageOptions& options);

  const std::string& provider() const { return provider_; }

  struct Token {};  // construction goes through make()
  AgentUsageFetcher(Token, std::string provider, Fetch fetch, OnUpdate onUpdate, LogSink log,
                    std::filesystem::path cacheURL, UsageMeterTiming timing);
  AgentUsageFetcher(const AgentUsageFetcher&) = delete;
  AgentUsageFetcher& operator=(const AgentUsageFetcher&) = delete;

 private:
  std::pair<ProviderUsageSnapshot, double> fetchOnce() override;
  void markCached(ProviderUsageSnapshot& cached) override;
  ProviderUsageSnapshot staleCopy(const std::string& reason);

  const std::string provider_;
  const Fetch fetch_;
};

}  // namespace flarepost
