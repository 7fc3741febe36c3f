/*
 * Keeps one process-wide Pacing behind a mutex so that setPacing can swap the clock and the pause
 * while other threads read them. Readers copy the function out under the lock and call it after
 * releasing the lock, so a slow replacement sleep never holds it. An empty member falls back to
 * steady_clock::now or this_thread::sleep_for.
 */
#include "core/control/cursor_cdp_pacing.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace flarepost::CursorCDPJumpClient {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

Pacing& current() {
  static Pacing pacing;
  return pacing;
}

// Negative seconds become zero and anything above a day is cut to 86400, so sleep_for and deadline
// arithmetic never get a negative or overflowing duration.
std::chrono::steady_clock::duration span(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::clamp(seconds, 0.0, 86400.0)));
}

}  // namespace

void setPacing(Pacing pacing) {
  std::lock_guard g(lock());
  current() = std::move(pacing);
}

PacedTime pacedNow() {
  std::function<PacedTime()> now;
  {
    std::lock_guard g(lock());
    now = current().now;
  }
  return now ? now() : std::chrono::steady_clock::now();
}

void pacedSleep(double seconds) {
  std::function<void(std::chrono::duration<double>)> sleep;
  {
    std::lock_guard g(lock());
    sleep = current().sleep;
  }
  if (sleep) sleep(std::chrono::duration<double>(std::max(seconds, 0.0)));
  else std::this_thread::sleep_for(span(seconds));
}

PacedTime pacedDeadline(double seconds) { return pacedNow() + span(seconds); }

}  // namespace flarepost::CursorCDPJumpClient
