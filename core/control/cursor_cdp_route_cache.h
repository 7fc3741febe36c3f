#pragma once
// The one process-wide cache of the Cursor DevTools client: per conversation the
// surface and page of the last action that succeeded, and the last endpoint
// discovery for a few seconds. Never written to disk.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/control/cursor_cdp_types.h"
#include "platform/clock.h"

namespace flarepost::CursorCDPJumpClient {

struct DiscoverySnapshot {
  std::vector<std::string> commands;
  std::vector<std::string> endpoints;  // "http://127.0.0.1:<port>"
  bool operator==(const DiscoverySnapshot&) const = default;
};

class RouteCache {
 public:
  using Now = std::function<platform::clock::TimePoint()>;

  struct Discovery {
    platform::clock::TimePoint expiresAt;
    std::vector<std::string> commands;
    std::vector<std::string> endpoints;
  };

  // How long a discovery may be reused from the moment its computation started.
  static constexpr std::chrono::seconds kDiscoveryLifetime{3};

  void remember(const std::string& composerId, Surface surface, const std::string& page);
  void reset();

  std::optional<Surface> surface(const std::string& composerId) const;
  void forgetSurface(const std::string& composerId);
  std::optional<std::string> page(const CachedRouteKey& key) const;
  // Forgets a page that failed, together with the discovery that led to it.
  void forgetPage(const CachedRouteKey& key);

  // The stored discovery when it is still valid at `now`.
  std::optional<DiscoverySnapshot> discovery(platform::clock::TimePoint now) const;
  void storeDiscovery(platform::clock::TimePoint startedAt, DiscoverySnapshot snapshot);

  // The clock used by discoverySnapshot() (tests replace it; an empty function restores the system clock).
  void setClock(Now now);
  platform::clock::TimePoint now() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, Surface> surfaceByComposer_;
  std::unordered_map<CachedRouteKey, std::string> pageByRoute_;
  std::optional<Discovery> discovery_;
  Now now_;
};

// The process-wide cache, created on first use.
RouteCache& routeCache();

// The surface remembered for a conversation.
std::optional<Surface> preferredSurface(const std::string& composerId);
// Forgets only the surface; the conversation's remembered pages stay.
void invalidatePreferredSurface(const std::string& composerId);
void resetRouteCache();

}  // namespace flarepost::CursorCDPJumpClient
