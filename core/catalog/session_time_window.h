#pragma once
// The time filter of every catalog query: the last n days, or no limit.
#include <cstddef>
#include <functional>
#include <optional>

#include "core/catalog/agent_session.h"

namespace flarepost {

class SessionTimeWindow {
 public:
  static constexpr SessionTimeWindow days(int n) { return SessionTimeWindow(n); }
  static constexpr SessionTimeWindow unlimited() { return SessionTimeWindow(std::nullopt); }

  // The presets offered to the user together with unlimited().
  static const SessionTimeWindow days30;
  static const SessionTimeWindow days90;
  static const SessionTimeWindow days180;

  // The day count of days(n); nullopt for unlimited().
  constexpr std::optional<int> dayCount() const { return days_; }

  // now − n × 86,400 s for days(n); nullopt for unlimited().
  std::optional<SessionTime> cutoff(SessionTime now) const;
  std::optional<SessionTime> cutoff() const;
  // True for unlimited(); for days(n), date at or after the cutoff (the boundary is inside).
  bool contains(SessionTime date, SessionTime now) const;
  bool contains(SessionTime date) const;

  constexpr bool operator==(const SessionTimeWindow&) const = default;

 private:
  constexpr explicit SessionTimeWindow(std::optional<int> days) : days_(days) {}
  std::optional<int> days_;
};

inline constexpr SessionTimeWindow SessionTimeWindow::days30 = SessionTimeWindow::days(30);
inline constexpr SessionTimeWindow SessionTimeWindow::days90 = SessionTimeWindow::days(90);
inline constexpr SessionTimeWindow SessionTimeWindow::days180 = SessionTimeWindow::days(180);

// The current time as seconds since 1970.
SessionTime sessionNow();

// Where a source reads the current time; tests pass a fixed one.
using SessionClock = std::function<SessionTime()>;

}  // namespace flarepost

template <>
struct std::hash<flarepost::SessionTimeWindow> {
  std::size_t operator()(const flarepost::SessionTimeWindow& w) const noexcept {
    auto d = w.dayCount();
    return d ? std::hash<int>{}(*d) : static_cast<std::size_t>(-1);
  }
};
