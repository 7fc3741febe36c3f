#include "platform/hash.h"

#include <gtest/gtest.h>

namespace hash_test {

using namespace platform::hash;

TEST(Hash, Djb2KnownValues) {
  EXPECT_EQ(djb2(""), 5381u);
  EXPECT_EQ(djb2Hex(""), "1505");
  // 5381 * 33 + 'a' (97) = 177670 = 0x2b606
  EXPECT_EQ(djb2Hex("a"), "2b606");
  // Long input wraps around at 64 bits and is printed without leading zeros.
  std::string longText(1000, 'z');
  std::uint64_t h = 5381;
  for (char c : longText) h = h * 33 + static_cast<unsigned char>(c);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(djb2Hex(longText), buf);
  // Bytes, not characters: UTF-8 text hashes its encoded bytes.
  EXPECT_EQ(djb2("é"), (5381ull * 33 + 0xC3) * 33 + 0xA9);
}

TEST(Hash, Sha256Hex) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The digest of pieces is that of the pieces joined, however they are cut, and a kept
// context carries nothing from one digest to the next.
TEST(Hash, Sha256OfPiecesIsThatOfTheWhole) {
  const std::string whole = "codex:S:uuid-1:0:tool_call:" + std::string(300, 'x');
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{64}, whole.size()}) {
    const std::string_view a = std::string_view(whole).substr(0, cut), b = std::string_view(whole).substr(cut);
    EXPECT_EQ(sha256({a, "", b}), sha256(whole)) << cut;
  }
  EXPECT_EQ(sha256({"a", "bc"}), sha256("abc"));
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace hash_test
