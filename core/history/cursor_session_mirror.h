#pragma once
// Keeps Cursor conversations current as phone events: reloads a conversation when
// its files may have changed (at most once per interval) and hands out only new or
// changed events, with sequence numbers that stay put across reloads. One lock
// guards the state; fingerprinting and loading run outside it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/history/cursor_session_mirror_source.h"

namespace flarepost {

class CursorSessionMirror {
 public:
  using Clock = std::chrono::system_clock;
  using Loader = std::function<std::expected<MirroredCursorSession, CursorReadFailure>(
      const std::string& sessionId, const std::optional<std::string>& transcriptPath)>;
  using Now = std::function<Clock::time_point()>;
  using Fingerprint = std::function<std::string(const std::optional<std::string>& transcriptPath)>;

  struct Since {
    std::vector<WireSessionEvent> events;
    std::int64_t latest = 0;
    bool snapshot = true;
  };
  struct Resolved {
    WireSessionEvent event;
    std::int64_t latest = 0;
  };

  // One second between reloads, the database loader with a limit of 400, the system clock.
  CursorSessionMirror();
  CursorSessionMirror(double minimumRefreshInterval, Loader loader, Now now, Fingerprint inputFingerprint);

  // The new and changed events; empty when the refresh was skipped, found nothing
  // changed, or the load failed (the stored events then stay as they were).
  std::vector<WireSessionEvent> refresh(const std::string& sessionId, const std::optional<std::string>& transcriptPath,
                                        bool ignoringThrottle = false);
  Since events(const std::string& sessionId, std::int64_t sinceSeq);
  // Stores the event under the next seq, or returns the stored one with the same id.
  std::optional<WireSessionEvent> injectEvent(const std::string& sessionId, const WireSessionEvent& event);
  std::optional<Resolved> resolveAskUser(const std::string& sessionId, const std::string& eventId,
                                         const std::string& status);
  void markAskUserAnswered(const std::string& sessionId);

 private:
  struct RefreshState {
    bool inFlight = false;
    std::optional<Clock::time_point> lastCheckedAt;
    std::optional<std::string> lastFingerprint;
  };

  std::vector<WireSessionEvent> merge(MirroredCursorSession loaded);  // under the lock

  std::mutex lock_;
  const double minimumRefreshInterval_;
  const Loader loader_;
  const Now now_;
  const Fingerprint inputFingerprint_;
  std::map<std::string, MirroredCursorSession> sessions_;
  std::map<std::string, RefreshState> refreshStates_;
};

}  // namespace flarepost
