#include "platform/random.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/base64.h"
#include "platform/text.h"

TEST(Random, BytesAreFreshEachTime) {
  EXPECT_EQ(platform::random::bytes(0), "");
  std::string a = platform::random::bytes(32);
  std::string b = platform::random::bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(platform::random::bytes(100000).size(), 100000u);
}

TEST(Random, UuidsAreUpperCaseVersion4) {
  auto re = platform::text::Regex::fixed("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = platform::random::uuid();
    EXPECT_TRUE(re.fullMatch(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::base64::encode(in), out);
  std::string key = platform::base64::encode(platform::random::bytes(32));
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.find('\n'), std::string::npos);
}
