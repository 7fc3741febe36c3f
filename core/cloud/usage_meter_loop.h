#pragma once
// The poll loop that every usage meter shares: publishes the cached snapshot marked
// stale at start, fetches on its own thread, publishes each changed snapshot to the
// owner on the main thread (MainThread), keeps the last good snapshot in a cache file
// (mode 0600) and throttles its warnings per key. A running loop keeps its meter alive
// until stop(). A meter supplies one fetch (with the wait that follows it) and the
// marking of a cached snapshot.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/cloud/usage_snapshots.h"
#include "platform/clock.h"

namespace flarepost {

// The meter's clock and wait, replaceable so tests need not sleep.
struct UsageMeterTiming {
  // Wall-clock time: warning throttles, fetch times, the end of a billing cycle.
  std::function<platform::clock::TimePoint()> now;
  // Blocks with `lock` held on entry and exit until `done()` holds or `seconds` have
  // passed; `cv` is notified (under the lock) whenever `done()` may have changed.
  std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                     const std::function<bool()>& done)>
      wait;

  // The system clock and a real condition-variable wait.
  static UsageMeterTiming system();
};

template <class Snapshot>
class UsageMeterLoop {
 public:
  using OnUpdate = std::function<void(const Snapshot&)>;
  using LogSink = std::function<void(const std::string& level, const std::string& message)>;

  virtual ~UsageMeterLoop();
  UsageMeterLoop(const UsageMeterLoop&) = delete;
  UsageMeterLoop& operator=(const UsageMeterLoop&) = delete;

  // Publishes the cached snapshot marked stale and starts polling; nothing while running.
  void start();
  // Ends the loop without waiting for a fetch under way (its result may still be published).
  void stop();
  // A fetch now, and the wait after it cut short too: one kick, two fetches in a row.
  void kickRefresh();

  const std::filesystem::path& cacheURL() const { return cacheURL_; }

 protected:
  UsageMeterLoop(std::string startedLine, OnUpdate onUpdate, LogSink log, std::filesystem::path cacheURL,
                 UsageMeterTiming timing);
  // Called once by the meter's factory with the shared pointer that owns it.
  void bindSelf(const std::shared_ptr<UsageMeterLoop>& self) { self_ = self; }

  // One fetch on the loop's thread: the snapshot to publish and the seconds to wait after it.
  virtual std::pair<Snapshot, double> fetchOnce() = 0;
  // Turns a snapshot read from the cache into the one start publishes.
  virtual void markCached(Snapshot& cached) = 0;

  // Logs "WARN" unless the key was logged less than `interval` seconds ago.
  void warnThrottled(const std::string& message, const std::string& key, double interval);
  void log(const std::string& level, const std::string& message) const;
  // Pretty JSON, written atomically with mode 0600; failures are ignored.
  void saveCached(const Snapshot& snapshot);
  std::optional<Snapshot> lastSnapshot();
  platform::clock::TimePoint now() const { return timing_.now(); }

 private:
  // Each loop has its own stop flag, set (under the lock) when stop() lets the loop go.
  using StopFlag = std::atomic<bool>;
  void pollLoop(const StopFlag& stop);
  void publish(const Snapshot& snapshot);
  void sleepOrKick(double seconds, const StopFlag& stop);

  const std::string startedLine_;
  const OnUpdate onUpdate_;
  const LogSink log_;
  const std::filesystem::path cacheURL_;
  const UsageMeterTiming timing_;
  std::weak_ptr<UsageMeterLoop> self_;

  std::mutex lock_;  // guards everything below
  std::condition_variable wake_;
  bool running_ = false;
  std::uint64_t generation_ = 0;  // one per start, so a stale start never spawns a loop
  std::thread loop_;
  std::shared_ptr<StopFlag> stop_;
  bool kickPending_ = false;
  std::optional<Snapshot> lastSnapshot_;
  std::map<std::string, platform::clock::TimePoint> lastWarnAt_;
};

extern template class UsageMeterLoop<ProviderUsageSnapshot>;
extern template class UsageMeterLoop<CursorUsageSnapshot>;

}  // namespace flarepost
