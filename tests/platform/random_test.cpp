/*
 * Checks that platform::random::uuid gives upper-case version-4 UUIDs and that 100 draws give 100
 * distinct values.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/text.h"

namespace random_test {

TEST(Random, UuidsAreUpperCaseVersion4) {
  // The pattern fixes the version digit at 4, allows only 8, 9, A or B as the variant digit, and
  // admits upper-case hex only.
  auto re = platform::text::Regex::fixed("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto made = platform::random::uuid();
    ASSERT_TRUE(made.has_value()) << made.error();
    std::string u = *made;
    EXPECT_TRUE(re.fullMatch(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace random_test
