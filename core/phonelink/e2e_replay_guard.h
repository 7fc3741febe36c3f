#pragma once
// A sliding window over a sender's sequence numbers: each number is accepted
// once, and nothing at or below highest - width is accepted at all.
// Offer only numbers of frames that have already been authenticated: a forged
// number far ahead would otherwise move the window and refuse the real frames.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace flarepost {

class E2EReplayGuard {
 public:
  // Wider windows are clamped so that the guard's memory stays bounded.
  static constexpr std::uint64_t kMaxWidth = std::uint64_t{1} << 16;

  explicit E2EReplayGuard(std::uint64_t width);

  // True when the number is non-zero, unseen and inside the window; it is then recorded.
  bool accept(std::uint64_t sequence);

  std::uint64_t width() const { return width_; }
  std::uint64_t highest() const;
  // How many numbers the window remembers (never more than width).
  std::size_t recentCount() const;

 private:
  bool test(std::uint64_t n) const;
  void set(std::uint64_t n);
  void clear(std::uint64_t n);

  mutable std::mutex lock_;
  std::uint64_t highest_ = 0;
  // Accepted numbers in (floor, highest], as bit n % width of a ring.
  std::vector<std::uint64_t> recent_;
  std::size_t recentCount_ = 0;
  const std::uint64_t width_;
};

}  // namespace flarepost
