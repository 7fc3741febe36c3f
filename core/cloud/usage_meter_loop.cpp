#include "core/cloud/usage_meter_loop.h"

#include <algorithm>
#include <chrono>

#include "core/cloud/main_thread.h"
#include "core/cloud/usage_snapshots.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "platform/json_full.h"

namespace flarepost {

UsageMeterTiming UsageMeterTiming::system() {
  UsageMeterTiming t;
  t.now = [] { return platform::clock::Clock::now(); };
  t.wait = [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
              const std::function<bool()>& done) {
    // A year bounds the duration arithmetic; the loops never ask for more than 1800 s.
    const double bounded = std::clamp(seconds, 0.0, 365.0 * 86400.0);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(bounded));
    cv.wait_until(lock, until, done);
  };
  return t;
}

template <class Snapshot>
UsageMeterLoop<Snapshot>::UsageMeterLoop(std::string startedLine, OnUpdate onUpdate, LogSink log,
                                         std::filesystem::path cacheURL, UsageMeterTiming timing)
    : startedLine_(std::move(startedLine)),
      onUpdate_(std::move(onUpdate)),
      log_(std::move(log)),
      cacheURL_(std::move(cacheURL)),
      timing_(std::move(timing)) {}

template <class Snapshot>
void UsageMeterLoop<Snapshot>::log(const std::string& level, const std::string& message) const {
  if (log_) log_(level, message);
}

template <class Snapshot>
void UsageMeterLoop<Snapshot>::start() {
  std::optional<Snapshot> cached;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    if (running_) return;
    running_ = true;
    generation = ++generation_;
    if (auto bytes = platform::files::read(cacheURL_)) {
      if (auto decoded = platform::json::decode<Snapshot>(*bytes)) {
        markCached(*decoded);
        lastSnapshot_ = *decoded;
        cached = std::move(*decoded);
      }
    }
  }
  // Posted before the loop exists, so the first fetch is always published after it.
  if (cached) {
    MainThread::post([onUpdate = onUpdate_, snapshot = std::move(*cached)] {
      if (onUpdate) onUpdate(snapshot);
    });
  }
  {
    std::lock_guard guard(lock_);
    if (!running_ || generation != generation_) return;  // stopped (or restarted) meanwhile
    stop_ = std::make_shared<StopFlag>(false);
    loop_ = std::thread([weak = self_, stop = stop_] {
      auto self = weak.lock();
      if (!self) return;
      self->pollLoop(*stop);
    });
  }
  log("INFO", startedLine_);
}

// A loop still attached here could not take the meter (it was going): it ends at once.
template <class Snapshot>
UsageMeterLoop<Snapshot>::~UsageMeterLoop() {
  if (!loop_.joinable()) return;
  stop_->store(true);
  if (loop_.get_id() == std::this_thread::get_id()) loop_.detach();
  else loop_.join();
}

template <class Snapshot>
void UsageMeterLoop<Snapshot>::stop() {
  std::lock_guard guard(lock_);
  if (!running_) return;
  running_ = false;
  kickPending_ = false;
  if (loop_.joinable()) {
    stop_->store(true);
    // The loop may be inside a fetch; it ends by itself and holds the meter until then.
    loop_.detach();
  }
  wake_.notify_all();
}

template <class Snapshot>
void UsageMeterLoop<Snapshot>::kickRefresh() {
  std::lock_guard guard(lock_);
  kickPending_ = true;
  wake_.notify_all();
}

template <class Snapshot>
void UsageMeterLoop<Snapshot>::pollLoop(const StopFlag& stop) {
  while (!stop.load()) {
    auto [snapshot, seconds] = fetchOnce();
    publish(snapshot);
    sleepOrKick(seconds, stop);
  }
}

template <class Snapshot>
void UsageMeterLoop<Snapshot>::publish(const Snapshot& snapshot) {
  {
    std::lock_guard guard(lock_);
    if (lastSnapshot_ && *lastSnapshot_ == snapshot) return;
    lastSnapshot_ = snapshot;
  }
  MainThread::post([onUpdate = onUpdate_, snapshot] {
    if (onUpdate) onUpdate(snapshot);
  });
}

template <class Snapshot>
void UsageMeterLoop<Snapshot>::sleepOrKick(double seconds, const StopFlag& stop) {
  std::unique_lock lock(lock_);
  if (kickPending_) {
    kickPending_ = false;
    return;
  }
  if (stop.load()) return;
  timing_.wait(lock, wake_, seconds, [&] { return kickPending_ || stop.load(); });
}

template <class Snapshot>
std::optional<Snapshot> UsageMeterLoop<Snapshot>::lastSnapshot() {
  std::lock_guard guard(lock_);
  return lastSnapshot_;
}

template <class Snapshot>
void UsageMeterLoop<Snapshot>::saveCached(const Snapshot& snapshot) {
  Paths::ensureDirs();
  std::string text;
  try {
    text = platform::json::pretty(snapshot.toJson());
  } catch (const std::exception&) {
    return;
  }
  // The cache holds no secret, but the mode is 0600 from its first byte like every other store.
  // Losing it to a power failure only costs the values shown at the next start.
  (void)platform::files::writeAtomic(cacheURL_, text, 0600, platform::files::Durability::cache);
}

template <class Snapshot>
void UsageMeterLoop<Snapshot>::warnThrottled(const std::string& message, const std::string& key, double interval) {
  {
    std::lock_guard guard(lock_);
    const auto now = timing_.now();
    auto it = lastWarnAt_.find(key);
    if (it != lastWarnAt_.end() && platform::clock::secondsBetween(it->second, now) < interval) return;
    lastWarnAt_[key] = now;
  }
  log("WARN", message);
}

template class UsageMeterLoop<ProviderUsageSnapshot>;
template class UsageMeterLoop<CursorUsageSnapshot>;

}  // namespace flarepost
