/*
 * Builds one agent's usage meter on top of UsageMeterLoop and supplies its fetch step. fetchOnce
 * calls the injected fetch. On success it caches the snapshot and waits 180 s. On failure it
 * returns a stale copy of the last snapshot with a reason and a delay chosen by the failure kind.
 * Warnings pass through warnThrottled under a key per kind.
 */
#include "core/cloud/agent_usage_fetcher.h"

#include "core/foundation/paths.h"
#include "platform/text.h"

namespace flarepost {

std::shared_ptr<AgentUsageFetcher> AgentUsageFetcher::make(std::string provider, std::string cacheName, Fetch fetch,
                                                           OnUpdate onUpdate, LogSink log,
                                                           std::optional<std::filesystem::path> cacheURL,
                                                           UsageMeterTiming timing) {
  // An explicit cache path wins; otherwise the file is cacheName under Paths::root().
  std::filesystem::path url = cacheURL ? std::move(*cacheURL) : Paths::root() / cacheName;
  auto meter = std::make_shared<AgentUsageFetcher>(Token{}, std::move(provider), std::move(fetch),
                                                   std::move(onUpdate), std::move(log), std::move(url),
                                                   std::move(timing));
  // Done after construction because a constructor cannot hand out a shared_ptr to its own object.
  meter->bindSelf(meter);
  return meter;
}

AgentUsageFetcher::AgentUsageFetcher(Token, std::string provider, Fetch fetch, OnUpdate onUpdate, LogSink log,
                                     std::filesystem::path cacheURL, UsageMeterTiming timing)
    : UsageMeterLoop("AgentUsageFetcher[" + provider + "] started", std::move(onUpdate), std::move(log),
                     std::move(cacheURL), std::move(timing)),
      provider_(std::move(provider)),
      fetch_(std::move(fetch)) {}

void AgentUsageFetcher::markCached(ProviderUsageSnapshot& cached) {
  cached.stale = true;
  // A reason the cached copy already carries is kept; only a missing one becomes "loading".
  if (!cached.staleReason) cached.staleReason = "loading";
}

std::pair<ProviderUsageSnapshot, double> AgentUsageFetcher::fetchOnce() {
  // The default result treats a missing fetch_ as a network failure, "fetch failed".
  FetchResult result = std::unexpected(FetchFailure::network("fetch failed"));
  try {
    if (fetch_) result = fetch_();
  } catch (const std::exception& e) {
    // Only std::exception is caught; anything else thrown by fetch_ leaves fetchOnce.
    result = std::unexpected(FetchFailure::network(e.what()));
  }
  if (result) {
    // Only successful snapshots are written to the cache file.
    saveCached(*result);
    return {std::move(*result), defaultPollIntervalSec};
  }
  const FetchFailure& failure = result.error();
  const std::string head = "AgentUsageFetcher[" + provider_ + "]";
  switch (failure.kind) {
    case FetchFailure::Kind::badPayload:
      // The message is cut to 160 characters, and the throttle key "payload" keeps it apart from
      // network warnings.
      warnThrottled(head + ": bad payload \u2014 " + platform::text::prefix(failure.message, 160), "payload",
                    warnIntervalSec);
      // A bad payload is retried after 60 s, with reason "unknown".
      return {staleCopy("unknown"), 60};
    case FetchFailure::Kind::auth:
      warnThrottled(head + ": auth failed", "auth", warnIntervalSec);
      return {staleCopy("auth"), authRetryIntervalSec};
    // Network failures break out of the switch to the shared warning and a 60 s retry.
    case FetchFailure::Kind::network:
      break;
  }
  warnThrottled(head + ": network \u2014 " + platform::text::prefix(failure.message, 160), "network",
                warnIntervalSec);
  return {staleCopy("offline"), networkRetryIntervalSec};
}

ProviderUsageSnapshot AgentUsageFetcher::staleCopy(const std::string& reason) {
  // With a previous snapshot, its data is kept and it is marked stale with this reason. Otherwise
  // a missing snapshot is stamped with the current time.
  if (auto last = lastSnapshot()) {
    last->stale = true;
    last->staleReason = reason;
    return std::move(*last);
  }
  return ProviderUsageSnapshot::missing(provider_, reason, platform::clock::unixSeconds(now()));
}

}  // namespace flarepost
