#pragma once
// A settable clock for the usage meters and a wait that ends when that clock passes its
// deadline, so meter tests never sleep. Header-only: it needs the core library's
// UsageMeterTiming, which the support library does not link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/cloud/usage_meter_loop.h"

namespace testsupport {

// A settable clock and a wait that ends when the clock passes its deadline.
class FakeMeterTime {
 public:
  static constexpr auto kLimit = std::chrono::seconds(10);  // how long a test waits for the loop

  platform::clock::TimePoint now() const { return platform::clock::TimePoint(platform::clock::Clock::duration(ns_.load())); }
  std::int64_t seconds() const { return platform::clock::unixSeconds(now()); }

  void advance(double seconds) {
    ns_ += static_cast<std::int64_t>(seconds * 1e9);
    std::mutex* meterMutex = nullptr;
    std::condition_variable* meterCv = nullptr;
    {
      std::lock_guard g(m_);
      meterMutex = meterMutex_;
      meterCv = meterCv_;
    }
    if (meterMutex) {
      std::lock_guard g(*meterMutex);
      meterCv->notify_all();
    }
  }

  flarepost::UsageMeterTiming timing() {
    flarepost::UsageMeterTiming t;
    t.now = [this] { return now(); };
    t.wait = [this](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                    const std::function<bool()>& done) {
      const auto deadline = ns_.load() + static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9);
      {
        std::lock_guard g(m_);
        waits_.push_back(seconds);
        meterMutex_ = lock.mutex();
        meterCv_ = &cv;
      }
      changed_.notify_all();
      cv.wait(lock, [&] { return done() || ns_.load() >= deadline; });
      {
        std::lock_guard g(m_);
        ++ended_;
      }
      changed_.notify_all();
    };
    return t;
  }

  // Blocks until the loop has begun its n-th wait; gives the lengths of all waits so far.
  std::vector<double> waitsAfter(std::size_t n) {
    std::unique_lock g(m_);
    if (!changed_.wait_for(g, kLimit, [&] { return waits_.size() >= n; })) {
      ADD_FAILURE() << "the loop did not reach wait " << n;
    }
    return waits_;
  }
  std::size_t endedWaits() {
    std::lock_guard g(m_);
    return ended_;
  }
  bool waitEnded(std::size_t n) {
    std::unique_lock g(m_);
    return changed_.wait_for(g, kLimit, [&] { return ended_ >= n; });
  }

 private:
  std::atomic<std::int64_t> ns_{1'700'000'000LL * 1'000'000'000LL};
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<double> waits_;
  std::size_t ended_ = 0;
  std::mutex* meterMutex_ = nullptr;
  std::condition_variable* meterCv_ = nullptr;
};

}  // namespace testsupport
