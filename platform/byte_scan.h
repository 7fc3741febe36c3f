#pragma once
// Byte searches over whole messages, transcripts and records, where a byte loop, or a
// library call per short line, would dominate: eight bytes at a time in a word, or sixteen
// through the compilers' vector extensions (SSE2 on x86-64, NEON on arm64).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::bytes {

inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// The eight bytes at p as one word, first byte in memory first.
inline std::uint64_t word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// c in every byte of a word.
constexpr std::uint64_t everyByte(unsigned char c) { return 0x0101010101010101ULL * c; }

// 0x80 in each byte of w that is zero and 0 in the others: exact, no borrow runs between bytes.
constexpr std::uint64_t zeroBytes(std::uint64_t w) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((w & kLow7) + kLow7) | w | kLow7);
}

// The memory offset (0 to 7) of the first flagged byte of a non-zero zeroBytes() mask, and of the last.
inline std::size_t firstFlagged(std::uint64_t mask) {
  return kLittleEndian ? static_cast<std::size_t>(std::countr_zero(mask)) / 8
                       : static_cast<std::size_t>(std::countl_zero(mask)) / 8;
}
inline std::size_t lastFlagged(std::uint64_t mask) {
  return kLittleEndian ? 7 - static_cast<std::size_t>(std::countl_zero(mask)) / 8
                       : 7 - static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}
// The mask without the flag of the byte at memory offset k.
constexpr std::uint64_t withoutFlag(std::uint64_t mask, std::size_t k) {
  return mask & ~(std::uint64_t{0x80} << (8 * (kLittleEndian ? k : 7 - k)));
}

// The offset of the last byte c in s[0, end), or npos: std::string_view::rfind(c, end - 1).
inline std::size_t lastBefore(std::string_view s, char c, std::size_t end) {
  const char* data = s.data();
  std::size_t i = end;
  for (; i >= 8; i -= 8) {
    const std::uint64_t hits = zeroBytes(word(data + i - 8) ^ everyByte(static_cast<unsigned char>(c)));
    if (hits) return i - 8 + lastFlagged(hits);
  }
  while (i > 0) {
    if (data[--i] == c) return i;
  }
  return std::string_view::npos;
}

// Sixteen at a time: compare whole blocks, then look only at the places found.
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
