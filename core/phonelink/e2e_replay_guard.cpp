/*
 * Refuses repeated or too old 64-bit sequence numbers. It keeps the highest accepted number and a
 * bitset with one slot per number in the window below it, with the slot taken modulo the width.
 * The width is capped at kMaxWidth. A width of 0 only allows strictly increasing numbers, and 0
 * itself is always refused. accept and the two getters take the mutex, and the bit helpers run
 * only inside accept.
 */
#include "core/phonelink/e2e_replay_guard.h"

#include <algorithm>

namespace flarepost {

E2EReplayGuard::E2EReplayGuard(std::uint64_t width)
    : recent_((std::min(width, kMaxWidth) + 63) / 64), width_(std::min(width, kMaxWidth)) {}

bool E2EReplayGuard::test(std::uint64_t n) const {
  // Never called while width_ is 0, because accept handles that case before using slots.
  std::uint64_t slot = n % width_;
  return (recent_[slot / 64] >> (slot % 64)) & 1u;
}

void E2EReplayGuard::set(std::uint64_t n) {
  std::uint64_t slot = n % width_;
  recent_[slot / 64] |= std::uint64_t{1} << (slot % 64);
  // The count only stays right because accept calls set only on a slot it has just cleared or
  // tested clear.
  ++recentCount_;
}

void E2EReplayGuard::clear(std::uint64_t n) {
  if (!test(n)) return;
  std::uint64_t slot = n % width_;
  recent_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
  --recentCount_;
}

bool E2EReplayGuard::accept(std::uint64_t sequence) {
  std::lock_guard guard(lock_);
  if (sequence == 0) return false;
  if (width_ == 0) {
    if (sequence <= highest_) return false;
    highest_ = sequence;
    return true;
  }
  if (sequence > highest_) {
    // The window (floor, highest] holds at most width numbers, one per slot;
    // the slot of each newly covered number held the one that now falls out.
    std::uint64_t advance = sequence - highest_;
    if (advance >= width_) {
      std::fill(recent_.begin(), recent_.end(), 0);
      recentCount_ = 0;
    } else {
      // Example: width 4 and highest 10, then 12 arrives. This clears the slots of 11 and 12
      // (slots 3 and 0, which held 7 and 8) before 12 is set.
      for (std::uint64_t i = 1; i <= advance; ++i) clear(highest_ + i);
    }
    highest_ = sequence;
    set(sequence);
    return true;
  }
  // Anything at or below highest minus width has left the window; with highest 12 and width 4, 8
  // is refused and 9 is checked by its slot.
  if (highest_ > width_ && sequence <= highest_ - width_) return false;
  if (test(sequence)) return false;
  set(sequence);
  return true;
}

std::uint64_t E2EReplayGuard::highest() const {
  std::lock_guard guard(lock_);
  return highest_;
}

std::size_t E2EReplayGuard::recentCount() const {
  std::lock_guard guard(lock_);
  return recentCount_;
}

}  // namespace flarepost
