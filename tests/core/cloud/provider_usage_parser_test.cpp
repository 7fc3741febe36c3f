/*
 * Tests how two providers' usage replies are parsed into snapshots, and the snapshot's formatting
 * and conversion helpers. Each parser takes a reply body and a fetch time, collects windows that
 * carry a percentage, and returns the first two as primary and secondary after ordering them.
 * Failures carry a kind and a message that never echoes the body. check() compares every field of
 * a result against an Expect row and also requires a fresh snapshot with no detail that carries
 * kAt as its fetch time.
 */
#include "platform/json_full.h"
#include "core/cloud/provider_usage_parser.h"

#include <gtest/gtest.h>

#include <chrono>

namespace provider_usage_parser_test {

using namespace flarepost;
using Kind = ProviderUsageParser::ParseError::Kind;

// Passed as the fetch time to every parse; check() requires it back unchanged.
constexpr std::int64_t kAt = 1'700'000'000;

// Fields follow the order of the case rows. A default-built Expect has a null label, which marks a
// row that must fail.
struct Expect {
  double percent;
  const char* label;
  std::optional<std::string> resets;
  std::optional<double> secondPercent;
  std::optional<std::string> secondLabel;
  std::optional<std::string> secondResets;
  std::optional<std::string> membership;
};

void check(const ProviderUsageParser::Result& r, const Expect& e, const std::string& what) {
  ASSERT_TRUE(r.has_value()) << what << ": " << r.error().message;
  EXPECT_DOUBLE_EQ(*r->percentUsed, e.percent) << what;
  EXPECT_EQ(r->windowLabel, e.label) << what;
  EXPECT_EQ(r->resetsAtIso, e.resets) << what;
  // Presence is compared first, because EXPECT_DOUBLE_EQ needs two actual values.
  EXPECT_EQ(r->secondaryPercentUsed.has_value(), e.secondPercent.has_value()) << what;
  if (e.secondPercent && r->secondaryPercentUsed) {
    EXPECT_DOUBLE_EQ(*r->secondaryPercentUsed, *e.secondPercent) << what;
  }
  EXPECT_EQ(r->secondaryWindowLabel, e.secondLabel) << what;
  EXPECT_EQ(r->secondaryResetsAtIso, e.secondResets) << what;
  EXPECT_EQ(r->membershipType, e.membership) << what;
  EXPECT_FALSE(r->stale) << what;
  EXPECT_FALSE(r->staleReason.has_value()) << what;
  EXPECT_FALSE(r->detail.has_value()) << what;
  EXPECT_EQ(r->fetchedAt, kAt) << what;
}

TEST(ProviderUsageParser, ClaudeReplies) {
  struct Case {
    const char* body;
    Expect expect;
  };
  // utilization is a percentage divided by 100 and clamped to 0 through 10, so 150 gives 1.5, -5
  // gives 0 and 2000 gives 10. five_hour is labelled "5-hour" and seven_day "weekly". Text
  // resets_at is kept verbatim and numeric Unix seconds become ISO-8601 UTC text. A
  // subscription_type inside a window wins over the top-level one, and a numeric one is ignored.
  const Case cases[] = {
      {R"({"five_hour":{"utilization":42,"resets_at":"2025-01-01T05:00:00.123+00:00"},"seven_day":{"utilization":7}})",
       {0.42, "5-hour", "2025-01-01T05:00:00.123+00:00", 0.07, "weekly", std::nullopt, std::nullopt}},
      {R"({"seven_day":{"utilization":12.5,"resets_at":1735689600},"subscription_type":"max"})",
       {0.125, "weekly", "2025-01-01T00:00:00Z", std::nullopt, std::nullopt, std::nullopt, "max"}},
      // Fixed labels: the lengths of Claude's windows play no part.
      {R"({"five_hour":{"utilization":150,"window_duration_mins":99999,"subscription_type":"pro"},
          "seven_day":{"utilization":-5},"subscription_type":"max"})",
       {1.5, "5-hour", std::nullopt, 0.0, "weekly", std::nullopt, "pro"}},
      // The shortest window is primary even at a lower percentage.
      {R"({"seven_day":{"utilization":90},"five_hour":{"utilization":2000},"subscription_type":3})",
       {10.0, "5-hour", std::nullopt, 0.9, "weekly", std::nullopt, std::nullopt}},
      // A window without a percentage is dropped; one of the wrong type likewise.
      {R"({"five_hour":{"resets_at":"x"},"seven_day":{"utilization":"5"}, "x":{"utilization":1}})", {}},
  };
  for (const Case& c : cases) {
    auto r = ProviderUsageParser::claude(c.body, kAt);
    // A row that must fail always expects the no-windows error here.
    if (c.expect.label == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), (ProviderUsageParser::ParseError{Kind::badPayload, "claude: no rate-limit windows"}));
      continue;
    }
    check(r, c.expect, c.body);
  }
}

TEST(ProviderUsageParser, ClaudeAndCodexFailures) {
  struct Case {
    bool claude;
    const char* body;
    Kind kind;
    const char* message;  // nullptr: any reader text
  };
  // A body that is not an object is badPayload with a fixed message; unparseable text is notJson
  // with the reader's message.
  const Case cases[] = {
      {true, "[1,2]", Kind::badPayload, "claude: not an object"},
      {true, "{}", Kind::badPayload, "claude: no rate-limit windows"},
      {true, R"({"five_hour":[],"seven_day":null})", Kind::badPayload, "claude: no rate-limit windows"},
      {true, "not json SECRET", Kind::notJson, nullptr},
      {false, "\"text\"", Kind::badPayload, "codex: not an object"},
      {false, R"({"rate_limit":{"primary_window":null,"primary":{"used_percent":5}}})", Kind::badPayload,
       "codex: no rate-limit windows"},
      {false, "", Kind::notJson, nullptr},
  };
  for (const Case& c : cases) {
    auto r = c.claude ? ProviderUsageParser::claude(c.body, kAt) : ProviderUsageParser::codex(c.body, kAt);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().kind, c.kind) << c.body;
    if (c.message) {
      EXPECT_EQ(r.error().message, c.message);
    } else {
      EXPECT_FALSE(r.error().message.empty());
      // The message must not quote the body, which may hold secrets.
      EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
    }
  }
}

TEST(ProviderUsageParser, CodexReplies) {
  struct Case {
    const char* body;
    Expect expect;
  };
  // Labels come from window length: 18000 s or 300 min gives "5-hour", 604800 s "weekly", 1440 min
  // "daily", 2592000 s "monthly", and no length defaults to "weekly". A reset given in
  // milliseconds gives the same text as one in seconds, and a reset of 86400 yields none. The
  // limits object may be named rate_limit, rateLimits or rate_limits; without one the top level is
  // searched, and the plan may come from plan_type, a planType inside the limits, or
  // credits.planType.
  const Case cases[] = {
      {R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":30,"limit_window_seconds":18000,"reset_at":1735689600000},
          "secondary_window":{"used_percent":60,"limit_window_seconds":604800,"reset_at":1735689600}}})",
       {0.3, "5-hour", "2025-01-01T00:00:00Z", 0.6, "weekly", "2025-01-01T00:00:00Z", "plus"}},
      // Listed the other way round: the five-hour window is still primary.
      {R"({"rate_limit":{"primary_window":{"used_percent":60,"limit_window_seconds":604800},
          "secondary_window":{"used_percent":30,"limit_window_seconds":18000,"reset_at":86400}}})",
       {0.3, "5-hour", std::nullopt, 0.6, "weekly", std::nullopt, std::nullopt}},
      {R"({"rateLimits":{"primary":{"usedPercent":10,"window_duration_mins":1440},
          "secondary":{"usedPercent":20,"limit_window_seconds":2592000},"planType":"pro"}})",
       {0.1, "daily", std::nullopt, 0.2, "monthly", std::nullopt, "pro"}},
      // No limits object: the top level serves; a numeric plan_type is ignored.
      {R"({"plan_type":5,"primary":{"used_percent":1},"credits":{"planType":"team"}})",
       {0.01, "weekly", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "team"}},
      // A limits member that is not an object is skipped for the next one.
      {R"({"rate_limit":"n/a","rate_limits":{"primary":{"used_percent":5,"windowDurationMins":300},"planType":"x"}})",
       {0.05, "5-hour", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "x"}},
      // Same label: the higher percentage is primary; equal ones keep their order.
      {R"({"primary":{"used_percent":10},"secondary":{"used_percent":40}})",
       {0.4, "weekly", std::nullopt, 0.1, "weekly", std::nullopt, std::nullopt}},
      {R"({"primary":{"used_percent":10,"resets_at":"first"},"secondary":{"used_percent":10,"resets_at":"second"}})",
       {0.1, "weekly", "first", 0.1, "weekly", "second", std::nullopt}},
      // Reset members in order of preference; an empty text falls through to the next.
      {R"({"primary":{"used_percent":1,"resets_at":"","resetsAt":1735689600.9,"reset_at":"later"}})",
       {0.01, "weekly", "2025-01-01T00:00:00Z", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) check(ProviderUsageParser::codex(c.body, kAt), c.expect, c.body);
}

TEST(ProviderUsageSnapshotHelpers, FormatCentsAndPercent) {
  // Below $100 two decimals are shown; up to 99999 cents whole dollars, so $999.99 rounds to
  // "$1000"; from 100000 cents, thousands with one decimal and a K.
  const std::pair<std::int64_t, const char*> money[] = {
      {0, "$0.00"}, {9999, "$99.99"}, {10000, "$100"}, {99999, "$1000"}, {100000, "$1.0K"}, {250000, "$2.5K"},
  };
  for (const auto& [cents, text] : money) EXPECT_EQ(ProviderUsageSnapshot::formatCents(cents), text) << cents;

  const std::pair<std::optional<double>, std::optional<int>> percents[] = {
      {std::nullopt, std::nullopt}, {0.0, 0}, {0.425, 43}, {0.005, 1}, {-0.2, 0}, {10.0, 999}, {1e300, 999},
  };
  for (const auto& [fraction, whole] : percents) {
    ProviderUsageSnapshot s;
    s.percentUsed = fraction;
    EXPECT_EQ(s.percentInt(), whole);
    // A UsageWindow rounds by the same rule.
    EXPECT_EQ((ProviderUsageSnapshot::UsageWindow{"x", fraction, std::nullopt}.percentInt()), whole);
  }
}

TEST(ProviderUsageSnapshotHelpers, CursorConversion) {
  CursorUsageSnapshot c;
  c.usedCents = 1500;
  c.limitCents = 2000;
  c.remainingCents = 500;
  c.membershipType = "pro";
  c.billingCycleEndIso = "2025-02-01T00:00:00Z";
  c.fetchedAt = 42;
  c.stale = true;
  c.staleReason = "offline";
  // Percent is used over limit, so 1500 / 2000 gives 0.75, and detail formats both amounts with
  // formatCents.
  auto s = ProviderUsageSnapshot::fromCursor(c);
  EXPECT_EQ(s.provider, "cursor");
  EXPECT_DOUBLE_EQ(*s.percentUsed, 0.75);
  EXPECT_EQ(s.detail, "$15.00 / $20.00");
  EXPECT_EQ(s.windowLabel, "monthly");
  EXPECT_EQ(s.resetsAtIso, "2025-02-01T00:00:00Z");
  EXPECT_EQ(s.membershipType, "pro");
  EXPECT_TRUE(s.stale);
  EXPECT_EQ(s.staleReason, "offline");
  EXPECT_EQ(s.fetchedAt, 42);
  EXPECT_FALSE(s.secondaryPercentUsed.has_value());

  c.usedCents = 3000;
  // Going over the limit is not clamped: 3000 / 2000 gives 1.5.
  EXPECT_DOUBLE_EQ(*ProviderUsageSnapshot::fromCursor(c).percentUsed, 1.5);
  c.limitCents = 0;
  // A zero limit gives neither percent nor detail, which avoids dividing by zero.
  EXPECT_FALSE(ProviderUsageSnapshot::fromCursor(c).percentUsed.has_value());
  EXPECT_FALSE(ProviderUsageSnapshot::fromCursor(c).detail.has_value());
  c.isUnlimited = true;
  c.limitCents = 2000;
  // Unlimited wins even with a limit set: no percent, and detail says so.
  EXPECT_FALSE(ProviderUsageSnapshot::fromCursor(c).percentUsed.has_value());
  EXPECT_EQ(ProviderUsageSnapshot::fromCursor(c).detail, "unlimited");
}

TEST(ProviderUsageSnapshotHelpers, MissingWindowsAndNames) {
  // A placeholder snapshot: stale, no percent, labelled "monthly" for cursor and "weekly" for
  // claude.
  auto cursor = ProviderUsageSnapshot::missing("cursor", "auth", 7);
  EXPECT_EQ(cursor.windowLabel, "monthly");
  EXPECT_TRUE(cursor.stale);
  EXPECT_EQ(cursor.staleReason, "auth");
  EXPECT_EQ(cursor.fetchedAt, 7);
  EXPECT_FALSE(cursor.percentUsed.has_value());
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto claude = ProviderUsageSnapshot::missing("claude", "loading");
  EXPECT_EQ(claude.windowLabel, "weekly");
  // With no time given, fetchedAt is the current time, allowed 2 seconds of slack.
  EXPECT_GE(claude.fetchedAt, before);
  EXPECT_LE(claude.fetchedAt, before + 2);

  ProviderUsageSnapshot s;
  s.windowLabel = "5-hour";
  s.percentUsed = 0.5;
  // A second window appears only when both the secondary percent and a non-empty secondary label
  // are set.
  EXPECT_EQ(s.usageWindows().size(), 1u);
  s.secondaryPercentUsed = 0.1;
  EXPECT_EQ(s.usageWindows().size(), 1u);
  s.secondaryWindowLabel = "";
  EXPECT_EQ(s.usageWindows().size(), 1u);
  s.secondaryWindowLabel = "weekly";
  ASSERT_EQ(s.usageWindows().size(), 2u);
  EXPECT_EQ(s.usageWindows()[1], (ProviderUsageSnapshot::UsageWindow{"weekly", 0.1, std::nullopt}));

  // Known provider words map to display names; an unknown word is shown as is.
  for (auto [word, name] : {std::pair{"claude", "Claude Code"}, std::pair{"codex", "Codex"},
                            std::pair{"cursor", "Cursor"}, std::pair{"gemini", "gemini"}}) {
    ProviderUsageSnapshot p;
    p.provider = word;
    EXPECT_EQ(p.displayName(), name);
  }
}

}  // namespace provider_usage_parser_test
