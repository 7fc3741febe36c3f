#pragma once
// One coding agent's usage meter: polls a fetch operation on its own thread,
// publishes each changed snapshot to the owner on the main thread (MainThread),
// keeps the last good snapshot in a cache file (mode 0600) so a restart shows it
// at once marked stale, and reports problems only through the owner's log sink,
// each kind at most once per 1800 s. A running loop keeps its meter alive until
// stop().
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "core/cloud/usage_snapshots.h"
#include "platform/clock.h"

namespace flarepost {

struct ClaudeUsageOptions;
struct CodexUsageOptions;

// The meter's clock and wait, replaceable so tests need not sleep.
struct UsageMeterTiming {
  // Wall-clock time: warning throttles and placeholder fetch times.
  std::function<platform::clock::TimePoint()> now;
  // Blocks with `lock` held on entry and exit until `done()` holds or `seconds` have
  // passed; `cv` is notified (under the lock) whenever `done()` may have changed.
  std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                     const std::function<bool()>& done)>
      wait;

  // The system clock and a real condition-variable wait.
  static UsageMeterTiming system();
};

class AgentUsageFetcher {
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

  // Publishes the cached snapshot marked stale and starts polling; nothing while running.
  void start();
  // Ends the loop without waiting for a fetch under way (its result may still be published).
  void stop();
  // A fetch now, and the wait after it cut short too: one kick, two fetches in a row.
  void kickRefresh();

  const std::string& provider() const { return provider_; }
  const std::filesystem::path& cacheURL() const { return cacheURL_; }

  struct Token {};  // construction goes through make()
  AgentUsageFetcher(Token, std::string provider, Fetch fetch, OnUpdate onUpdate, LogSink log,
                    std::filesystem::path cacheURL, UsageMeterTiming timing);
  AgentUsageFetcher(const AgentUsageFetcher&) = delete;
  AgentUsageFetcher& operator=(const AgentUsageFetcher&) = delete;

 private:
  void pollLoop(std::stop_token stop);
  std::pair<ProviderUsageSnapshot, double> fetchOnce();
  void publish(const ProviderUsageSnapshot& snapshot);
  void sleepOrKick(double seconds, const std::stop_token& stop);
  void saveCached(const ProviderUsageSnapshot& snapshot);
  void warnThrottled(const std::string& message, const std::string& key, double interval);
  ProviderUsageSnapshot staleCopy(const std::string& reason);
  void log(const std::string& level, const std::string& message) const;

  const std::string provider_;
  const Fetch fetch_;
  const OnUpdate onUpdate_;
  const LogSink log_;
  const std::filesystem::path cacheURL_;
  const UsageMeterTiming timing_;
  std::weak_ptr<AgentUsageFetcher> self_;

  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  bool running_ = false;
  std::uint64_t generation_ = 0;  // one per start, so a stale start never spawns a loop
  std::jthread loop_;
  bool kickPending_ = false;
  std::optional<ProviderUsageSnapshot> lastSnapshot_;
  std::map<std::string, platform::clock::TimePoint> lastWarnAt_;
};

}  // namespace flarepost
