/*
 * Checks E2EReplayGuard's replay rule by offering it sequence numbers and comparing each accept
 * result with the expected one. In every case shown, zero is refused, a number already accepted is
 * refused, and a number at or below the highest minus the width is refused. Anything else is
 * accepted and remembered until that floor passes it. The cases cover a fixed trace, a young
 * window, width zero, the top of the 64-bit range, the width cap, a random walk checked against a
 * std::set model, and eight threads offering numbers at once.
 */
#include "core/phonelink/e2e_replay_guard.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace e2e_replay_guard_test {

using namespace flarepost;

namespace {

// Trace with width 64: accepting 100 puts the floor at 36, so 36 is refused while 37 is taken.
// Accepting 101 lifts the floor to 37, which drops 37 from memory and refuses it as too old.
TEST(E2EReplayGuard, SlidingWindowSequence) {
  E2EReplayGuard guard(64);
  const std::pair<std::uint64_t, bool> steps[] = {
      {0, false},  {1, true},   {1, false},  {100, true}, {36, false}, {37, true}, {37, false},
      {99, true},  {101, true}, {37, false}, {38, true},  {38, false}, {100, false},
  };
  for (auto [n, want] : steps) EXPECT_EQ(guard.accept(n), want) << n;
  EXPECT_EQ(guard.highest(), 101u);
  EXPECT_EQ(guard.recentCount(), 4u);  // 38, 99, 100 and 101
}

TEST(E2EReplayGuard, SmallNumbersWhileTheWindowIsYoung) {
  E2EReplayGuard guard(64);
  // With highest 64 and width 64 the floor is 0, so every number from 1 to 63 still fits under the
  // top.
  EXPECT_TRUE(guard.accept(64));
  for (std::uint64_t n = 1; n < 64; ++n) EXPECT_TRUE(guard.accept(n)) << n;
  for (std::uint64_t n = 1; n <= 64; ++n) EXPECT_FALSE(guard.accept(n)) << n;
  EXPECT_EQ(guard.recentCount(), 64u);
  EXPECT_TRUE(guard.accept(65));  // floor 1: 1 falls out of memory and is too old
  EXPECT_FALSE(guard.accept(1));
  EXPECT_EQ(guard.recentCount(), 64u);
}

TEST(E2EReplayGuard, WidthZeroAcceptsOnlyIncreasingNumbers) {
  // With width 0 the floor equals the highest number, so only strictly larger numbers pass and
  // nothing stays in memory.
  E2EReplayGuard guard(0);
  const std::pair<std::uint64_t, bool> steps[] = {
      {0, false}, {5, true}, {5, false}, {4, false}, {6, true}, {100, true}, {99, false}, {101, true},
  };
  for (auto [n, want] : steps) {
    EXPECT_EQ(guard.accept(n), want) << n;
    EXPECT_EQ(guard.recentCount(), 0u);
  }
}

TEST(E2EReplayGuard, FarJumpsAndTheTopOfTheRange) {
  E2EReplayGuard guard(8);
  EXPECT_TRUE(guard.accept(3));
  // The jump moves the floor to UINT64_MAX - 9, so 3 is forgotten and later refused as too old.
  EXPECT_TRUE(guard.accept(UINT64_MAX - 1));
  EXPECT_FALSE(guard.accept(3));
  EXPECT_EQ(guard.recentCount(), 1u);
  EXPECT_TRUE(guard.accept(UINT64_MAX));
  EXPECT_FALSE(guard.accept(UINT64_MAX));
  // After UINT64_MAX the floor is UINT64_MAX - 8, so that number is refused and the one above it
  // is the lowest still taken. The final three are UINT64_MAX - 7, UINT64_MAX - 1 and UINT64_MAX.
  EXPECT_FALSE(guard.accept(UINT64_MAX - 8));
  EXPECT_TRUE(guard.accept(UINT64_MAX - 7));
  EXPECT_EQ(guard.recentCount(), 3u);
}

TEST(E2EReplayGuard, WidthIsBounded) {
  E2EReplayGuard guard(UINT64_MAX);
  // A requested width above kMaxWidth is cut down to kMaxWidth.
  EXPECT_EQ(guard.width(), E2EReplayGuard::kMaxWidth);
  EXPECT_TRUE(guard.accept(E2EReplayGuard::kMaxWidth + 10));
  // kMaxWidth + 10 put the floor at 10, so 10 is refused and 11 accepted.
  EXPECT_FALSE(guard.accept(10));
  EXPECT_TRUE(guard.accept(11));
}

// Matches the plain set-based rule on a long pseudo-random walk.
TEST(E2EReplayGuard, AgreesWithTheSetModel) {
  for (std::uint64_t width : {1u, 3u, 64u, 65u, 200u}) {
    E2EReplayGuard guard(width);
    std::set<std::uint64_t> recent;
    std::uint64_t highest = 0;
    std::uint64_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      std::uint64_t jitter = (state >> 33) % (3 * width + 3);
      // n reaches at most highest + width + 1 and as low as highest - 2 * width - 1, so steps mix
      // fresh numbers, repeats inside the window and too-old ones. The result is clamped at 0
      // instead of wrapping.
      std::uint64_t n = highest + width + 1 > jitter ? highest + width + 1 - jitter : 0;
      if ((state >> 20) % 97 == 0) n += 5 * width;  // an occasional jump ahead
      bool want;
      // Reference rule: refuse zero, repeats, and anything at or below highest - width once
      // highest exceeds the width.
      if (n == 0 || recent.contains(n) || (highest > width && n <= highest - width)) {
        want = false;
      } else {
        want = true;
        recent.insert(n);
        highest = std::max(highest, n);
        std::uint64_t floor = highest >= width ? highest - width : 0;
        // upper_bound(floor) erases every remembered number up to and including the floor, so the
        // set size must match recentCount.
        recent.erase(recent.begin(), recent.upper_bound(floor));
      }
      ASSERT_EQ(guard.accept(n), want) << "width " << width << " step " << i << " n " << n;
      ASSERT_EQ(guard.recentCount(), recent.size());
    }
  }
}

TEST(E2EReplayGuard, ConcurrentOffersAcceptEachNumberAtMostOnce) {
  constexpr std::uint64_t kNumbers = 20000;
  for (std::uint64_t width : {std::uint64_t{32}, E2EReplayGuard::kMaxWidth}) {
    E2EReplayGuard guard(width);
    // The counters are atomic because several threads may bump the same slot. Slot 0 stays unused
    // since offers run from 1 to kNumbers.
    std::vector<std::atomic<int>> accepted(kNumbers + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        // Each thread walks an overlapping stretch, some backwards.
        for (std::uint64_t i = 0; i < kNumbers; ++i) {
          // Both formulas cover 1 to kNumbers. For example, thread 1 starts at 20000 - 131 = 19869
          // and counts down.
          std::uint64_t n = (t % 2 == 0) ? 1 + (i + t * 997) % kNumbers : kNumbers - (i + t * 131) % kNumbers;
          if (guard.accept(n)) accepted[n].fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    std::uint64_t total = 0;
    for (std::uint64_t n = 1; n <= kNumbers; ++n) {
      // However the threads interleave, no number may be accepted twice.
      ASSERT_LE(accepted[n].load(), 1) << n;
      total += accepted[n].load();
    }
    // Only a window spanning all 20000 numbers makes none too old, so all must be accepted. With
    // width 32, late offers are refused.
    if (width >= kNumbers) {
      EXPECT_EQ(total, kNumbers);  // the window covers everything
    }
    EXPECT_LE(guard.recentCount(), width);
  }
}

}  // namespace

}  // namespace e2e_replay_guard_test
