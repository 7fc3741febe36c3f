/*
 * Keeps, under one mutex, the surface and page of each conversation's last successful route plus
 * one time-limited discovery result, and returns copies of them. remember writes both maps at
 * once, forgetPage drops a page and the stored discovery together, and reset clears all three. A
 * discovery is handed out only while its expiry, the computation's start time plus
 * kDiscoveryLifetime, lies strictly after the queried time. The free functions at the end all go
 * through one function-local static instance.
 */
#include "core/control/cursor_cdp_route_cache.h"

namespace flarepost::CursorCDPJumpClient {

void RouteCache::remember(const std::string& composerId, Surface surface, const std::string& page) {
  std::lock_guard g(lock_);
  surfaceByComposer_[composerId] = surface;
  pageByRoute_[CachedRouteKey{composerId, surface}] = page;
}

void RouteCache::reset() {
  std::lock_guard g(lock_);
  surfaceByComposer_.clear();
  pageByRoute_.clear();
  // The discovery is cleared too, so after a reset the next lookup has to rediscover endpoints.
  discovery_.reset();
}

std::optional<Surface> RouteCache::surface(const std::string& composerId) const {
  std::lock_guard g(lock_);
  auto it = surfaceByComposer_.find(composerId);
  if (it == surfaceByComposer_.end()) return std::nullopt;
  return it->second;
}

void RouteCache::forgetSurface(const std::string& composerId) {
  std::lock_guard g(lock_);
  surfaceByComposer_.erase(composerId);
}

std::optional<std::string> RouteCache::page(const CachedRouteKey& key) const {
  std::lock_guard g(lock_);
  auto it = pageByRoute_.find(key);
  if (it == pageByRoute_.end()) return std::nullopt;
  return it->second;
}

void RouteCache::forgetPage(const CachedRouteKey& key) {
  std::lock_guard g(lock_);
  pageByRoute_.erase(key);
  discovery_.reset();
}

std::optional<DiscoverySnapshot> RouteCache::discovery(platform::clock::TimePoint now) const {
  std::lock_guard g(lock_);
  // Expiry is exclusive: with a start at t and a 3 s lifetime, a query at t+2.9 s hits but a query
  // at exactly t+3 s misses.
  if (!discovery_ || !(discovery_->expiresAt > now)) return std::nullopt;
  return DiscoverySnapshot{discovery_->commands, discovery_->endpoints};
}

void RouteCache::storeDiscovery(platform::clock::TimePoint startedAt, DiscoverySnapshot snapshot) {
  std::lock_guard g(lock_);
  // The lifetime counts from startedAt, not from now, so a discovery that took 2 s to compute
  // stays reusable for only about 1 s more.
  discovery_ = Discovery{startedAt + kDiscoveryLifetime, std::move(snapshot.commands), std::move(snapshot.endpoints)};
}

void RouteCache::setClock(Now now) {
  std::lock_guard g(lock_);
  now_ = std::move(now);
}

platform::clock::TimePoint RouteCache::now() const {
  // The function is copied under the lock and called outside it, so a clock function that calls
  // back into this cache does not deadlock on the non-recursive mutex.
  Now copy;
  {
    std::lock_guard g(lock_);
    copy = now_;
  }
  return copy ? copy() : platform::clock::Clock::now();
}

RouteCache& routeCache() {
  // A function-local static is constructed once, on the first call, even when threads race to it.
  static RouteCache cache;
  return cache;
}

std::optional<Surface> preferredSurface(const std::string& composerId) { return routeCache().surface(composerId); }

void invalidatePreferredSurface(const std::string& composerId) { routeCache().forgetSurface(composerId); }

void resetRouteCache() { routeCache().reset(); }

}  // namespace flarepost::CursorCDPJumpClient
