#include "core/cloud/usage_snapshots.h"
#include "platform/json_full.h"

#include <gtest/gtest.h>

namespace usage_snapshots_test {

namespace json = platform::json;
using namespace flarepost;

namespace {

TEST(UsageSnapshots, CursorSnapshotRoundTripsAndRejectsBadValues) {
  CursorUsageSnapshot s{2500, 10000, 7500, false, "hard", "pro", "2026-12-31T00:00:00Z", 1765700000, true,
                        "HTTP 500"};
  auto back = json::decode<CursorUsageSnapshot>(json::encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  CursorUsageSnapshot bare{.usedCents = -1, .fetchedAt = 0};
  auto j = bare.toJson();
  EXPECT_EQ(j.size(), 6u);  // the four optional texts are left out
  EXPECT_EQ(json::decodeValue<CursorUsageSnapshot>(j), bare);

  j["usedCents"] = 1.5;
  EXPECT_FALSE(json::decodeValue<CursorUsageSnapshot>(j));
  j = bare.toJson();
  j.erase("stale");
  EXPECT_FALSE(json::decodeValue<CursorUsageSnapshot>(j));
}

TEST(UsageSnapshots, ProviderSnapshotRoundTripsAndDefaultWindow) {
  ProviderUsageSnapshot s{"codex", 0.42, "5-hour", "2026-12-14T15:00:00Z", std::nullopt, "plus", false, std::nullopt,
                          1765700000, 0.9, "weekly", std::nullopt};
  auto back = json::decode<ProviderUsageSnapshot>(json::encode(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(json::decode<ProviderUsageSnapshot>(R"({"provider":"codex","stale":false,"fetchedAt":1})"));

  EXPECT_EQ(ProviderUsageSnapshot::defaultWindow("cursor"), "monthly");
  for (const char* other : {"claude", "codex", "Cursor", "cursor ", ""})
    EXPECT_EQ(ProviderUsageSnapshot::defaultWindow(other), "weekly") << other;
}

}  // namespace

}  // namespace usage_snapshots_test
