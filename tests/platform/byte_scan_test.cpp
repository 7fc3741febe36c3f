// The word-at-a-time searches against a byte loop: every byte value at every offset of a
// word, and random texts of line feeds, bytes one off a line feed and high bytes.
#include "platform/byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace byte_scan_test {

namespace bytes = platform::bytes;

TEST(ByteScan, ZeroBytesFlagsExactlyTheZeroBytes) {
  for (int k = 0; k < 8; ++k) {
    for (int v = 0; v < 256; ++v) {
      // Neighbours 0x00 and 0x01 are where a borrow would leak into the next byte.
      for (unsigned char other : {0x00, 0x01, 0x80, 0xFF}) {
        std::string w(8, static_cast<char>(other));
        w[static_cast<std::size_t>(k)] = static_cast<char>(v);
        const std::uint64_t mask = bytes::zeroBytes(bytes::word(w.data()));
        for (int b = 0; b < 8; ++b) {
          const bool zero = w[static_cast<std::size_t>(b)] == 0;
          const std::uint64_t flag = std::uint64_t{0x80} << (8 * (bytes::kLittleEndian ? b : 7 - b));
          EXPECT_EQ((mask & flag) != 0, zero) << k << " " << v << " " << int(other) << " " << b;
        }
        if (mask) {
          EXPECT_EQ(w[bytes::firstFlagged(mask)], 0);
          EXPECT_EQ(w[bytes::lastFlagged(mask)], 0);
          EXPECT_EQ(w.find('\0'), bytes::firstFlagged(mask));
          EXPECT_EQ(w.rfind('\0'), bytes::lastFlagged(mask));
        }
      }
    }
  }
}

TEST(ByteScan, LastBeforeIsRfind) {
  std::mt19937 rng(7);
  const std::string alphabet = std::string("\n\x0b\x0a\x8a\xff x") + '\0';
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 40, ' ');
    const int density = 1 + static_cast<int>(rng() % 8);
    for (char& c : s) c = rng() % 8 < static_cast<unsigned>(density) ? alphabet[rng() % alphabet.size()] : 'a';
    for (std::size_t end = 0; end <= s.size(); ++end) {
      const std::size_t expected = end == 0 ? std::string::npos : std::string_view(s).rfind('\n', end - 1);
      ASSERT_EQ(bytes::lastBefore(s, '\n', end), expected) << round << " " << end;
    }
  }
}

}  // namespace byte_scan_test
