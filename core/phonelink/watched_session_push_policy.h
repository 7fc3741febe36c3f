#pragma once
// Rules for keeping a phone's view of one session current: how long a request
// keeps the session watched, how often it is read again, and how one
// transcript delta is kept small. No state; the caller owns the watch.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/phonelink/wire_records.h"
#include "platform/clock.h"

namespace flarepost {

struct WatchedSessionPushPolicy {
  using TimePoint = platform::clock::TimePoint;

  static constexpr double leaseTTL = 8.0;         // seconds after the phone's last request
  static constexpr double refreshInterval = 3.0;  // seconds between two refreshes
  static constexpr std::size_t maxDeltaEvents = 20;
  static constexpr std::size_t maxEventTextCharacters = 2000;

  // Fresh while now is at most 8 s after the request (a request dated later is fresh).
  static bool leaseIsFresh(TimePoint lastRequestAt, TimePoint now);
  // True without an earlier refresh, or from 3 s after it on.
  static bool shouldRefresh(std::optional<TimePoint> lastRefreshAt, TimePoint now);
  static bool isMidTurnBusy(std::string_view lampMode, bool transcriptWaiting,
                            const std::optional<std::string>& activity);
  // Events of `current` that `previous` (by id) lacks or holds differently, in order.
  static std::vector<WireSessionEvent> changedEvents(const std::vector<WireSessionEvent>& current,
                                                     const std::map<std::string, WireSessionEvent>& previous);
  // The last 20 events; a text over 2000, a status over 500 or a title over 200
  // characters is cut to its first limit characters plus "…"; images are left out.
  static std::vector<WireSessionEvent> boundedDelta(const std::vector<WireSessionEvent>& events);
};

}  // namespace flarepost
