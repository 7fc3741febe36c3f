#pragma once
// The clock and the pauses of the Cursor operations that poll (selection waits,
// restore attempts, restart polls), replaceable so that tests run in milliseconds.
// Network waits keep the real clock.
#include <chrono>
#include <functional>

namespace flarepost::CursorCDPJumpClient {

using PacedTime = std::chrono::steady_clock::time_point;

struct Pacing {
  std::function<PacedTime()> now;
  std::function<void(std::chrono::duration<double>)> sleep;
};

// Replaces the clock and the pause; empty members restore the real ones.
void setPacing(Pacing pacing);
PacedTime pacedNow();
void pacedSleep(double seconds);
PacedTime pacedDeadline(double seconds);

}  // namespace flarepost::CursorCDPJumpClient
