#pragma once
// Byte searches sixteen bytes at a time through the compilers' vector extensions (SSE2 on
// x86-64, NEON on arm64): compare whole blocks, then look only at the places found.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::bytes {

using Block = unsigned char __attribute__((vector_size(16)));
inline constexpr std::size_t kBlockWidth = sizeof(Block);

// The block of the sixteen bytes at `at`, every one of which must be readable.
inline Block loadBlock(const char* at) {
  Block b;
  std::memcpy(&b, at, kBlockWidth);
  return b;
}

// Whether `found(offset + lane)` is true for a lane that a block comparison (`hit`) set,
// lanes tried lowest first. Each lane set is a byte of ones; lane 0 is the low byte on
// every target we build.
template <class Mask, class Found>
bool anyLane(const Mask& hit, std::size_t offset, Found&& found) {
  static_assert(sizeof(Mask) == kBlockWidth);
  std::uint64_t halves[2];
  std::memcpy(halves, &hit, sizeof halves);
  for (int half = 0; half < 2; ++half) {
    for (std::uint64_t lanes = halves[half]; lanes != 0;) {
      const int lane = __builtin_ctzll(lanes) / 8;
      lanes &= ~(std::uint64_t{0xFF} << (lane * 8));
      if (found(offset + static_cast<std::size_t>(half * 8 + lane))) return true;
    }
  }
  return false;
}

}  // namespace platform::bytes
