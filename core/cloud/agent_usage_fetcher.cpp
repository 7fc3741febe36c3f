#include "core/cloud/agent_usage_fetcher.h"

#include <algorithm>
#include <chrono>

#include "core/cloud/main_thread.h"
#include "core/foundation/paths.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/text.h"

namespace flarepost {

UsageMeterTiming UsageMeterTiming::system() {
  UsageMeterTiming t;
  t.now = [] { return platform::clock::Clock::now(); };
  t.wait = [](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
              const std::function<bool()>& done) {
    // A year bounds the duration arithmetic; the loop never asks for more than 1800 s.
    const double bounded = std::clamp(seconds, 0.0, 365.0 * 86400.0);
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(bounded));
    cv.wait_until(lock, until, done);
  };
  return t;
}

std::shared_ptr<AgentUsageFetcher> AgentUsageFetcher::make(std::string provider, std::string cacheName, Fetch fetch,
                                                           OnUpdate onUpdate, LogSink log,
                                                           std::optional<std::filesystem::path> cacheURL,
                                                           UsageMeterTiming timing) {
  std::filesystem::path url = cacheURL ? std::move(*cacheURL) : Paths::root() / cacheName;
  auto meter = std::make_shared<AgentUsageFetcher>(Token{}, std::move(provider), std::move(fetch),
                                                   std::move(onUpdate), std::move(log), std::move(url),
                                                   std::move(timing));
  meter->self_ = meter;
  return meter;
}

AgentUsageFetcher::AgentUsageFetcher(Token, std::string provider, Fetch fetch, OnUpdate onUpdate, LogSink log,
                                     std::filesystem::path cacheURL, UsageMeterTiming timing)
    : provider_(std::move(provider)),
      fetch_(std::move(fetch)),
      onUpdate_(std::move(onUpdate)),
      log_(std::move(log)),
      cacheURL_(std::move(cacheURL)),
      timing_(std::move(timing)) {}

void AgentUsageFetcher::log(const std::string& level, const std::string& message) const {
  if (log_) log_(level, message);
}

void AgentUsageFetcher::start() {
  std::optional<ProviderUsageSnapshot> cached;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    if (running_) return;
    running_ = true;
    generation = ++generation_;
    if (auto bytes = platform::files::read(cacheURL_)) {
      if (auto decoded = platform::json::decode<ProviderUsageSnapshot>(*bytes)) {
        decoded->stale = true;
        if (!decoded->staleReason) decoded->staleReason = "loading";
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
    loop_ = std::jthread([weak = self_](std::stop_token stop) {
      auto self = weak.lock();
      if (!self) return;
      self->pollLoop(std::move(stop));
    });
  }
  log("INFO", "AgentUsageFetcher[" + provider_ + "] started");
}

void AgentUsageFetcher::stop() {
  std::lock_guard guard(lock_);
  if (!running_) return;
  running_ = false;
  kickPending_ = false;
  if (loop_.joinable()) {
    loop_.request_stop();
    // The loop may be inside a fetch; it ends by itself and holds the meter until then.
    loop_.detach();
  }
  wake_.notify_all();
}

void AgentUsageFetcher::kickRefresh() {
  std::lock_guard guard(lock_);
  kickPending_ = true;
  wake_.notify_all();
}

void AgentUsageFetcher::pollLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto [snapshot, seconds] = fetchOnce();
    publish(snapshot);
    sleepOrKick(seconds, stop);
  }
}

void AgentUsageFetcher::publish(const ProviderUsageSnapshot& snapshot) {
  {
    std::lock_guard guard(lock_);
    if (lastSnapshot_ && *lastSnapshot_ == snapshot) return;
    lastSnapshot_ = snapshot;
  }
  MainThread::post([onUpdate = onUpdate_, snapshot] {
    if (onUpdate) onUpdate(snapshot);
  });
}

void AgentUsageFetcher::sleepOrKick(double seconds, const std::stop_token& stop) {
  std::unique_lock lock(lock_);
  if (kickPending_) {
    kickPending_ = false;
    return;
  }
  if (stop.stop_requested()) return;
  timing_.wait(lock, wake_, seconds, [&] { return kickPending_ || stop.stop_requested(); });
}

std::pair<ProviderUsageSnapshot, double> AgentUsageFetcher::fetchOnce() {
  FetchResult result = std::unexpected(FetchFailure::network("fetch failed"));
  try {
    if (fetch_) result = fetch_();
  } catch (const std::exception& e) {
    result = std::unexpected(FetchFailure::network(e.what()));
  }
  if (result) {
    saveCached(*result);
    return {std::move(*result), defaultPollIntervalSec};
  }
  const FetchFailure& failure = result.error();
  const std::string head = "AgentUsageFetcher[" + provider_ + "]";
  switch (failure.kind) {
    case FetchFailure::Kind::badPayload:
      warnThrottled(head + ": bad payload \u2014 " + platform::text::prefix(failure.message, 160), "payload",
                    warnIntervalSec);
      return {staleCopy("unknown"), 60};
    case FetchFailure::Kind::auth:
      warnThrottled(head + ": auth failed", "auth", warnIntervalSec);
      return {staleCopy("auth"), authRetryIntervalSec};
    case FetchFailure::Kind::network:
      break;
  }
  warnThrottled(head + ": network \u2014 " + platform::text::prefix(failure.message, 160), "network",
                warnIntervalSec);
  return {staleCopy("offline"), networkRetryIntervalSec};
}

ProviderUsageSnapshot AgentUsageFetcher::staleCopy(const std::string& reason) {
  std::lock_guard guard(lock_);
  if (lastSnapshot_) {
    ProviderUsageSnapshot copy = *lastSnapshot_;
    copy.stale = true;
    copy.staleReason = reason;
    return copy;
  }
  return ProviderUsageSnapshot::missing(provider_, reason, platform::clock::unixSeconds(timing_.now()));
}

void AgentUsageFetcher::saveCached(const ProviderUsageSnapshot& snapshot) {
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

void AgentUsageFetcher::warnThrottled(const std::string& message, const std::string& key, double interval) {
  {
    std::lock_guard guard(lock_);
    const auto now = timing_.now();
    auto it = lastWarnAt_.find(key);
    if (it != lastWarnAt_.end() && platform::clock::secondsBetween(it->second, now) < interval) return;
    lastWarnAt_[key] = now;
  }
  log("WARN", message);
}

}  // namespace flarepost
