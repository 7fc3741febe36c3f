/*
 * Day-count time windows in seconds since 1970: days(n) admits any time at or after now minus n
 * days, and unlimited() admits every time.
 */
#include "core/catalog/session_time_window.h"

#include <chrono>

namespace flarepost {

namespace {
constexpr double kSecondsPerDay = 86400.0;
}

SessionTime sessionNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::optional<SessionTime> SessionTimeWindow::cutoff(SessionTime now) const {
  if (!days_) return std::nullopt;
  // For days(30) and now = 3,000,000, the cutoff is 3,000,000 − 2,592,000 = 408,000.
  return now - static_cast<double>(*days_) * kSecondsPerDay;
}

std::optional<SessionTime> SessionTimeWindow::cutoff() const { return cutoff(sessionNow()); }

bool SessionTimeWindow::contains(SessionTime date, SessionTime now) const {
  auto limit = cutoff(now);
  // A date exactly at the cutoff is inside the window.
  return !limit || date >= *limit;
}

bool SessionTimeWindow::contains(SessionTime date) const { return contains(date, sessionNow()); }

}  // namespace flarepost
