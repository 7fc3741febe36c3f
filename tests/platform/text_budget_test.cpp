/*
 * Checks storedKey, which fits an id into a byte budget. An id that fits is returned unchanged. A
 * longer one becomes a readable UTF-8 start, an ellipsis, and the first kStoredKeyDigestDigits hex
 * digits of the SHA-256 of the whole id. A budget too small for that keeps only digest digits.
 */
#include "platform/text_budget.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hash.h"
#include "platform/text.h"

namespace text_budget_test {

using platform::text::kStoredKeyBytes;
using platform::text::kStoredKeyDigestDigits;
using platform::text::storedKey;

// Recomputes the digest part separately from storedKey, so the tests compare against an
// independent value.
std::string digestOf(const std::string& id) { return platform::hash::sha256Hex(id).substr(0, kStoredKeyDigestDigits); }

TEST(StoredKey, AnIdThatFitsIsItsOwnKey) {
  // Filled with three-byte euro signs up to the default budget, so a multi-byte id that just fits
  // must stay unchanged.
  std::string threeByte;
  while (threeByte.size() + 3 <= kStoredKeyBytes) threeByte += "\u20ac";
  for (const std::string& id : {std::string(), std::string("5ff30716-21b8-4b47-a703-423c2f58d42b"), std::string("<no-cid>"),
                                std::string(kStoredKeyBytes, 'a'), threeByte, std::string("bad \xff\xfe bytes")}) {
    EXPECT_EQ(storedKey(id), id) << id.size();
  }
  EXPECT_EQ(storedKey("abcdef", 6), "abcdef");
}

TEST(StoredKey, ALongerIdKeepsAReadableStartAndADigestOfTheWhole) {
  struct Case {
    std::string id;
    std::size_t budget;
    std::string start;  // the readable part before "…"
  };
  std::string euros;
  while (euros.size() < 600) euros += "\u20ac";
  // The room for the readable start is the budget minus three bytes for the UTF-8 ellipsis and
  // minus the digest digits.
  const std::size_t room = kStoredKeyBytes - 3 - kStoredKeyDigestDigits;
  // In the last case the budget is 50. Taking 3 for the ellipsis leaves 15 bytes, 0123456789zzzzz,
  // beside the digest, so the digest is 32 digits long.
  const Case cases[] = {
      {std::string(kStoredKeyBytes + 1, 'a'), kStoredKeyBytes, std::string(room, 'a')},
      {std::string(30u << 20, 's'), kStoredKeyBytes, std::string(room, 's')},
      // Never cut inside a UTF-8 sequence: 477 bytes of room hold 159 euro signs.
      {euros, kStoredKeyBytes, euros.substr(0, room / 3 * 3)},
      {"0123456789" + std::string(100, 'z'), 50, "0123456789zzzzz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 20) + " / " + std::to_string(c.budget));
    const std::string key = storedKey(c.id, c.budget);
    EXPECT_EQ(key, c.start + "\u2026" + digestOf(c.id));
    EXPECT_LE(key.size(), c.budget);
    EXPECT_TRUE(platform::text::isValidUtf8(key));
    // Budgeting a key again leaves it as it is.
    EXPECT_EQ(storedKey(key, c.budget), key);
  }
}

TEST(StoredKey, IdsThatStartAlikeKeepApart) {
  const std::string common(600, 'p');
  const std::string a = storedKey(common + "a");
  const std::string b = storedKey(common + "b");
  EXPECT_NE(a, b);
  // Both keys share one readable start, so only their digests tell them apart.
  EXPECT_EQ(a.substr(0, 400), b.substr(0, 400));
  EXPECT_EQ(storedKey(common + "a"), a);
  // The cut of a long id is not the key of a short one that reads the same.
  EXPECT_NE(storedKey(common), storedKey(common.substr(0, 500)));
}

TEST(StoredKey, ABudgetTooSmallForTheDigestKeepsTheDigestAlone) {
  const std::string id(100, 'q');
  // Budget 20 keeps the first 20 digest digits. Digest plus two bytes is too little for the
  // three-byte ellipsis, so the whole digest stands alone. Budget 0 gives an empty key.
  EXPECT_EQ(storedKey(id, 20), digestOf(id).substr(0, 20));
  EXPECT_EQ(storedKey(id, kStoredKeyDigestDigits + 2), digestOf(id));
  EXPECT_EQ(storedKey(id, 0), "");
}

}  // namespace text_budget_test
