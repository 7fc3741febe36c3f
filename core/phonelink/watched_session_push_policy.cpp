/*
 * Stateless rules for a watched session: time checks on the lease and on refreshes, a busy test
 * built from lamp mode, transcript state and activity text, and the selection and trimming of
 * transcript events. changedEvents picks the events that differ by id from a map the caller keeps,
 * and boundedDelta keeps the last of a list and shortens long texts.
 */
#include "core/phonelink/watched_session_push_policy.h"

#include <algorithm>
#include <array>

#include "platform/text.h"

namespace flarepost {

namespace text = platform::text;

namespace {

constexpr std::size_t kMaxStatusCharacters = 500;
constexpr std::size_t kMaxTitleCharacters = 200;

// Cuts a text longer than limit to its first limit characters and "…"; true when it cut.
bool cutInPlace(std::optional<std::string>& s, std::size_t limit) {
  // Length is counted with text::length, which the limits treat as characters, and a nullopt is
  // never cut.
  if (!s || text::length(*s) <= limit) return false;
  *s = text::prefix(*s, limit) + std::string(text::kEllipsis);
  return true;
}

}  // namespace

bool WatchedSessionPushPolicy::leaseIsFresh(TimePoint lastRequestAt, TimePoint now) {
  return platform::clock::secondsBetween(lastRequestAt, now) <= leaseTTL;
}

bool WatchedSessionPushPolicy::shouldRefresh(std::optional<TimePoint> lastRefreshAt, TimePoint now) {
  if (!lastRefreshAt) return true;
  return platform::clock::secondsBetween(*lastRefreshAt, now) >= refreshInterval;
}

bool WatchedSessionPushPolicy::isMidTurnBusy(std::string_view lampMode, bool transcriptWaiting,
                                             const std::optional<std::string>& activity) {
  // Any one signal is enough: a waiting transcript, a busy lamp mode or a busy phrase in the
  // activity.
  if (transcriptWaiting) return true;
  static constexpr std::array<std::string_view, 5> kBusyModes{"yellow", "busy", "thinking", "ai", "working"};
  // Mode words match whole after lower-casing; "waiting", "red" and "alarm" are not in this list.
  if (std::ranges::find(kBusyModes, text::lower(lampMode)) != kBusyModes.end()) return true;
  if (!activity) return false;
  const std::string lowered = text::lower(*activity);
  // Phrases match as substrings of the lower-cased activity, so "Networking" counts through
  // "working".
  for (std::string_view word : {"working", "thinking", "busy", "waiting for you"}) {
    if (text::contains(lowered, word)) return true;
  }
  return false;
}

std::vector<WireSessionEvent> WatchedSessionPushPolicy::changedEvents(
    const std::vector<WireSessionEvent>& current, const std::map<std::string, WireSessionEvent>& previous) {
  std::vector<WireSessionEvent> out;
  for (const auto& event : current) {
    auto it = previous.find(event.id);
    // Compared with operator==, so any changed field resends the event; ids found only in previous
    // are ignored.
    if (it == previous.end() || !(it->second == event)) out.push_back(event);
  }
  return out;
}

std::vector<WireSessionEvent> WatchedSessionPushPolicy::boundedDelta(const std::vector<WireSessionEvent>& events) {
  // With 25 events skip is 5 and indices 5..24 are kept; with 20 or fewer nothing is dropped.
  const std::size_t skip = events.size() > maxDeltaEvents ? events.size() - maxDeltaEvents : 0;
  std::vector<WireSessionEvent> out(events.begin() + static_cast<std::ptrdiff_t>(skip), events.end());
  for (auto& event : out) {
    const bool textCut = cutInPlace(event.text, maxEventTextCharacters);
    const bool statusCut = cutInPlace(event.status, kMaxStatusCharacters);
    // A cut title alone does not mark the event truncated.
    cutInPlace(event.title, kMaxTitleCharacters);
    // truncated is only ever set here, so an event already marked keeps its mark.
    if (textCut || statusCut) event.truncated = true;
    event.images.reset();
  }
  return out;
}

}  // namespace flarepost
