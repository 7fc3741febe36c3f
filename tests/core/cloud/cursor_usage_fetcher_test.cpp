#include "core/cloud/cursor_usage_fetcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "core/cloud/main_thread.h"
#include "platform/crypto.h"
#include "platform/json_full.h"
#include "tests/support/fake_meter_time.h"
#include "tests/support/http_server.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace flarepost {
// Readable failures: the snapshot as its JSON.
inline void PrintTo(const CursorUsageSnapshot& s, std::ostream* os) { *os << platform::json::compact(s.toJson()); }
}  // namespace flarepost

namespace cursor_usage_fetcher_test {

using namespace flarepost;
using Meter = CursorUsageFetcher;
using testsupport::ScriptedReply;
using Json = platform::json::Json;
namespace fs = std::filesystem;

std::string base64url(std::string_view text) {
  std::string s = platform::crypto::base64Encode(platform::crypto::bytesOf(text));
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A token whose payload carries `sub`.
std::string jwt(const std::string& payloadJson) { return base64url(R"({"alg":"HS256"})") + "." + base64url(payloadJson) + ".sig"; }
std::string jwtFor(const std::string& sub) { return jwt(Json({{"sub", sub}}).dump()); }

CursorUsageSnapshot snapshot(std::int64_t used, std::int64_t limit, std::int64_t remaining, std::int64_t at) {
  CursorUsageSnapshot s;
  s.usedCents = used;
  s.limitCents = limit;
  s.remainingCents = remaining;
  s.fetchedAt = at;
  return s;
}

CursorUsageSnapshot staled(CursorUsageSnapshot s, const char* reason) {
  s.stale = true;
  s.staleReason = reason;
  return s;
}

struct Rig {
  testsupport::TempHome home;
  testsupport::FakeMeterTime time;
  testsupport::HttpServer server;
  fs::path db = home.home() / "state.vscdb";
  std::vector<CursorUsageSnapshot> published;
  std::mutex logMutex;
  std::vector<std::pair<std::string, std::string>> logs;
  std::shared_ptr<Meter> meter;

  explicit Rig(std::optional<std::string> token = jwtFor("auth0|user_1"), std::string webBase = "") {
    MainThread::drain();
    if (token) {
      testsupport::makeItemTable(db);
      testsupport::putItem(db, "cursorAuth/accessToken", *token);
    }
    CursorUsageOptions options;
    options.webBase = webBase.empty() ? server.baseUrl() : webBase;
    options.busyTimeout = std::chrono::milliseconds(50);
    meter = Meter::make([this](const CursorUsageSnapshot& s) { published.push_back(s); },
                        [this](const std::string& level, const std::string& message) {
                          std::lock_guard g(logMutex);
                          logs.emplace_back(level, message);
                        },
                        std::nullopt, db, options, time.timing());
  }
  ~Rig() {
    meter->stop();
    std::weak_ptr<Meter> weak = meter;
    meter.reset();
    auto until = std::chrono::steady_clock::now() + testsupport::FakeMeterTime::kLimit;
    while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    MainThread::drain();
  }
  std::vector<CursorUsageSnapshot> drain() {
    published.clear();
    MainThread::drain();
    return published;
  }
  std::vector<std::pair<std::string, std::string>> lines() {
    std::lock_guard g(logMutex);
    return logs;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& [level, message] : lines()) {
      if (level == "WARN") out.push_back(message);
    }
    return out;
  }
  fs::path cache() const { return home.dataRoot() / "cursor_usage.json"; }
};

TEST(CursorUsageFetcherParts, UserIdFromTheToken) {
  struct Case {
    std::string token;
    std::optional<std::string> id;
  };
  for (const Case& c : std::initializer_list<Case>{
           {jwtFor("provider|abc"), "abc"},
           {jwtFor("plain"), "plain"},
           {jwtFor("a|b|c"), "b|c"},
           {jwtFor("x"), "x"},                        // payload needs two "=" of padding
           {jwtFor("xy"), "xy"},                      // one "="
           {jwtFor("auth0|"), std::nullopt},          // nothing after the bar
           {jwtFor(""), std::nullopt},
           {jwt(R"({"sub":7})"), std::nullopt},
           {jwt(R"(["sub"])"), std::nullopt},
           {jwt("not json"), std::nullopt},
           {base64url(R"({"sub":"one"})"), std::nullopt},  // one piece
           {".." + base64url(R"({"sub":"z"})") + "..", std::nullopt},  // empty pieces dropped: one left
           {"h.." + base64url(R"({"sub":"z"})"), "z"},
           {"h.e30$.s", std::nullopt},                // not Base64
       }) {
    EXPECT_EQ(Meter::extractWorkosId(c.token), c.id) << c.token;
  }
}

TEST(CursorUsageFetcherParts, StrictDecodingAndTheRemainingRule) {
  struct Case {
    std::string body;
    std::optional<std::array<std::int64_t, 3>> cents;  // none: a bad payload
    bool unlimited = false;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"{}", std::array<std::int64_t, 3>{0, 0, 0}},
           {R"({"individualUsage":{"overall":{"used":1500,"limit":2000}}})", std::array<std::int64_t, 3>{1500, 2000, 500}},
           {R"({"individualUsage":{"overall":{"used":10,"limit":2000,"remaining":-20}}})",
            std::array<std::int64_t, 3>{10, 2000, 0}},
           {R"({"individualUsage":{"overall":{"used":2500,"limit":2000}}})", std::array<std::int64_t, 3>{2500, 2000, 0}},
           {R"({"individualUsage":{"overall":{"used":1,"remaining":77,"enabled":true}},"isUnlimited":true})",
            std::array<std::int64_t, 3>{1, 0, 77}, true},
           {R"({"individualUsage":null,"membershipType":null})", std::array<std::int64_t, 3>{0, 0, 0}},
           {R"({"individualUsage":{"overall":{"used":12.5}}})", std::nullopt},
           {R"({"individualUsage":{"overall":{"enabled":"yes"}}})", std::nullopt},
           {R"({"individualUsage":{"overall":[]}})", std::nullopt},
           {R"({"isUnlimited":1})", std::nullopt},
           {R"({"billingCycleEnd":20260101})", std::nullopt},
           {R"([])", std::nullopt},
           {"not json", std::nullopt},
       }) {
    auto got = Meter::decodeUsage(c.body, 42);
    ASSERT_EQ(got.has_value(), c.cents.has_value()) << c.body;
    if (!got) continue;
    EXPECT_EQ((std::array{got->usedCents, got->limitCents, got->remainingCents}), *c.cents) << c.body;
    EXPECT_EQ(got->isUnlimited, c.unlimited);
    EXPECT_EQ(got->fetchedAt, 42);
    EXPECT_FALSE(got->stale);
  }
  auto texts = Meter::decodeUsage(R"({"billingCycleEnd":"2026-01-01","limitType":"user","membershipType":"pro"})", 1);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->billingCycleEndIso, "2026-01-01");
  EXPECT_EQ(texts->limitType, "user");
  EXPECT_EQ(texts->membershipType, "pro");

  EXPECT_EQ(snapshot(3000, 2000, 0, 0).percentUsed(), 1.5);
  EXPECT_EQ(snapshot(3000, 0, 0, 0).percentUsed(), std::nullopt);
  auto unlimited = snapshot(5, 100, 0, 0);
  unlimited.isUnlimited = true;
  EXPECT_EQ(unlimited.percentUsed(), std::nullopt);
}

TEST(CursorUsageFetcherParts, EndOfTheBillingCycle) {
  // 2026-01-01T00:00:00Z
  const platform::clock::TimePoint newYear{std::chrono::seconds(1767225600)};
  struct Case {
    std::optional<std::string> end;
    bool ended;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"2025-12-31T23:59:59Z", true},
           {"2025-12-31T23:59:59.500Z", true},
           {"2026-01-01T00:00:00Z", true},  // equal to now
           {"2026-01-01T00:00:00.001Z", false},
           {"2026-01-01T01:00:00+02:00", true},
           {"2025-12-31T23:00:00-02:00", false},
           {"2026-01-01", false},
           {"2025-02-30T00:00:00Z", false},
           {"2025-12-31T23:59:59", false},
           {"2025-12-31T23:59:59.Z", false},
           {"", false},
           {std::nullopt, false},
       }) {
    CursorUsageSnapshot s;
    s.billingCycleEndIso = c.end;
    EXPECT_EQ(Meter::isBillingCycleExpired(s, newYear), c.ended) << c.end.value_or("(none)");
  }
}

TEST(CursorUsageFetcher, FetchesWithTheCookieCachesAndWaits300Seconds) {
  Rig rig;
  rig.server.enqueue(ScriptedReply::json(
      200, R"({"billingCycleEnd":"2099-01-01T00:00:00.000Z","membershipType":"pro","limitType":"user",)"
           R"("individualUsage":{"overall":{"enabled":true,"used":1234,"limit":2000,"remaining":766}}})"));
  rig.meter->start();
  EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{300});
  CursorUsageSnapshot want = snapshot(1234, 2000, 766, rig.time.seconds());
  want.membershipType = "pro";
  want.limitType = "user";
  want.billingCycleEndIso = "2099-01-01T00:00:00.000Z";
  EXPECT_EQ(rig.drain(), std::vector{want});

  auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/usage-summary");
  EXPECT_EQ(requests[0].header("Cookie"), "WorkosCursorSessionToken=user_1%3A%3A" + jwtFor("auth0|user_1"));
  EXPECT_EQ(requests[0].header("Accept"), "application/json, */*");
  EXPECT_EQ(requests[0].header("User-Agent"), "vireo-app/1.0.0");

  EXPECT_EQ(platform::json::decode<CursorUsageSnapshot>(testsupport::readFile(rig.cache())), want);
  struct stat st {};
  ASSERT_EQ(::stat(rig.cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rig.lines().front(), (std::pair<std::string, std::string>{"INFO", "CursorUsageFetcher started"}));
}

TEST(CursorUsageFetcher, AnEndedCycleKeepsTheValuesMarkedAndChecksAgainIn60Seconds) {
  // The rig's clock reads November 2023.
  for (const char* end : {"2023-01-01T00:00:00Z", "2023-01-01T00:00:00.250Z"}) {
    Rig rig;
    const std::string body = Json({{"billingCycleEnd", end}, {"individualUsage", {{"overall", {{"used", 5}, {"limit", 10}}}}}}).dump();
    rig.server.setDefaultReply(ScriptedReply::json(200, body));
    rig.meter->start();
    EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{60});
    CursorUsageSnapshot want = staled(snapshot(5, 10, 5, rig.time.seconds()), "cycle-reset-pending");
    want.billingCycleEndIso = end;
    EXPECT_EQ(rig.drain(), std::vector{want});
    EXPECT_EQ(platform::json::decode<CursorUsageSnapshot>(testsupport::readFile(rig.cache())), want);
  }
}

TEST(CursorUsageFetcher, CachedValuesAtStart) {
  struct Case {
    std::optional<std::string> storedReason;
    std::optional<std::string> end;
    const char* shown;
  };
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, std::nullopt, "loading"},
                                                   {"offline", "2099-01-01T00:00:00Z", "offline"},
                                                   {"offline", "2020-01-01T00:00:00Z", "cycle-reset-pending"}}) {
    Rig rig(std::nullopt, "http://127.0.0.1:1");  // no database, nothing reachable
    CursorUsageSnapshot cached = snapshot(100, 2000, 1900, 1000);
    cached.staleReason = c.storedReason;
    cached.billingCycleEndIso = c.end;
    rig.home.write(".harrow/cursor_usage.json", platform::json::pretty(cached.toJson()));
    rig.meter->start();
    rig.time.waitsAfter(1);
    auto shown = cached;
    shown.stale = true;
    shown.staleReason = c.shown;
    // Without credentials the values stay, marked "auth"; nothing is cached over them.
    EXPECT_EQ(rig.drain(), (std::vector{shown, staled(cached, "auth")}));
    EXPECT_EQ(platform::json::decode<CursorUsageSnapshot>(testsupport::readFile(rig.cache())), cached);
  }
}

TEST(CursorUsageFetcher, NoDatabaseNoCacheGivesZerosAndWaits1800Seconds) {
  Rig rig(std::nullopt);
  rig.meter->start();
  EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{1800});
  EXPECT_EQ(rig.drain(), std::vector{staled(snapshot(0, 0, 0, rig.time.seconds()), "auth")});
  EXPECT_EQ(rig.server.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(rig.cache()));
  const std::string missing =
      "CursorUsageFetcher: no Cursor credentials on this machine (state.vscdb missing or no accessToken). Skipping fetch.";
  EXPECT_EQ(rig.warnings(), std::vector<std::string>{missing});
  rig.time.advance(1799);
  rig.meter->kickRefresh();
  rig.time.waitsAfter(2);
  EXPECT_EQ(rig.warnings().size(), 1u);  // held back for 1800 s
  rig.time.advance(1);
  rig.meter->kickRefresh();
  rig.time.waitsAfter(3);
  EXPECT_EQ(rig.warnings().size(), 2u);
}

TEST(CursorUsageFetcher, TokensThatGiveNoCredentials) {
  for (const std::string& token : {std::string("  "), jwt(R"({"sub":3})"), std::string("one-piece")}) {
    Rig rig(token);
    rig.meter->start();
    EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{1800});
    EXPECT_EQ(rig.drain().at(0).staleReason, "auth");
    EXPECT_EQ(rig.server.requestCount(), 0u);
  }
  // A database without Cursor's table holds no sign-in either.
  Rig rig(std::nullopt);
  testsupport::sqliteExec(rig.db, "CREATE TABLE other(x);");
  auto creds = rig.meter->readCredentials();
  ASSERT_TRUE(creds);
  EXPECT_EQ(*creds, std::nullopt);
}

TEST(CursorUsageFetcher, ALockedOrDamagedDatabaseIsNoLogout) {
  Rig rig;
  {
    testsupport::SqliteLock lock(rig.db);
    rig.meter->start();
    EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{60});
  }
  EXPECT_EQ(rig.drain(), std::vector{staled(snapshot(0, 0, 0, rig.time.seconds()), "unknown")});
  ASSERT_EQ(rig.warnings().size(), 1u);
  EXPECT_TRUE(rig.warnings()[0].starts_with("CursorUsageFetcher: unexpected \u2014 state.vscdb: ")) << rig.warnings()[0];
  EXPECT_EQ(rig.server.requestCount(), 0u);

  std::ofstream(rig.db, std::ios::trunc) << std::string(4096, 'x');
  auto damaged = rig.meter->readCredentials();
  EXPECT_FALSE(damaged.has_value());
}

TEST(CursorUsageFetcher, ARenewedTokenIsTriedOnce) {
  Rig rig(jwtFor("auth0|old"));
  const std::string renewed = jwtFor("auth0|new");
  rig.server.setHandler([&](const testsupport::RecordedRequest& r) {
    if (r.header("Cookie")->find("%3A%3A" + renewed) != std::string::npos) {
      return ScriptedReply::json(200, R"({"individualUsage":{"overall":{"used":1,"limit":4}}})");
    }
    // Cursor renews its sign-in while our request is refused.
    testsupport::putItem(rig.db, "cursorAuth/accessToken", renewed);
    return ScriptedReply::json(401, R"({"error":"expired"})");
  });
  rig.meter->start();
  EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{300});
  EXPECT_EQ(rig.drain(), std::vector{snapshot(1, 4, 3, rig.time.seconds())});
  auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Cookie"), "WorkosCursorSessionToken=new%3A%3A" + renewed);
  auto lines = rig.lines();
  EXPECT_EQ(lines.back(),
            (std::pair<std::string, std::string>{"INFO", "CursorUsageFetcher: auth retry succeeded after credential refresh"}));
  EXPECT_EQ(rig.warnings(), std::vector<std::string>{"CursorUsageFetcher: HTTP 401 body={\"error\":\"expired\"}"});
}

TEST(CursorUsageFetcher, ARefusedRetryIsAnAuthFailure) {
  Rig rig;
  rig.server.setDefaultReply(ScriptedReply::json(403, "no"));
  rig.meter->start();
  EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{1800});
  EXPECT_EQ(rig.drain(), std::vector{staled(snapshot(0, 0, 0, rig.time.seconds()), "auth")});
  EXPECT_EQ(rig.server.requestCount(), 2u);  // the same sign-in, tried again once
  EXPECT_EQ(rig.warnings(), (std::vector<std::string>{
                                "CursorUsageFetcher: HTTP 403 body=no",
                                "CursorUsageFetcher: auth rejected (401/403). User may have logged out of Cursor."}));
  // The HTTP warning comes back after 600 s, the rejection only after 1800 s.
  rig.time.advance(600);
  rig.meter->kickRefresh();
  rig.time.waitsAfter(2);
  EXPECT_EQ(rig.warnings().size(), 3u);
  EXPECT_EQ(rig.warnings().back(), "CursorUsageFetcher: HTTP 403 body=no");
  for (const auto& [level, message] : rig.lines()) EXPECT_EQ(message.find("sig"), std::string::npos) << message;
}

TEST(CursorUsageFetcher, OtherStatusesAndTransportFailuresAreOffline) {
  for (int status : {500, 204, 302}) {
    Rig rig;
    rig.server.setDefaultReply(ScriptedReply::json(status, ""));
    rig.meter->start();
    EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{60});
    EXPECT_EQ(rig.drain().at(0).staleReason, "offline");
    EXPECT_EQ(rig.warnings(),
              std::vector<std::string>{"CursorUsageFetcher: network error \u2014 HTTP " + std::to_string(status)});
  }
  Rig closed(jwtFor("auth0|u"), "http://127.0.0.1:1");
  closed.meter->start();
  EXPECT_EQ(closed.time.waitsAfter(1), std::vector<double>{60});
  EXPECT_EQ(closed.drain().at(0).staleReason, "offline");
  ASSERT_EQ(closed.warnings().size(), 1u);
  EXPECT_TRUE(closed.warnings()[0].starts_with("CursorUsageFetcher: network error \u2014 "));
  EXPECT_EQ(closed.warnings()[0].find("sig"), std::string::npos);
}

TEST(CursorUsageFetcher, BadPayloadsKeepTheLastValues) {
  Rig rig;
  // 199 bytes, then a character of two bytes across the 200-byte cut.
  const std::string text = R"({"individualUsage":{"overall":{"used":12.5}},"note":")" + std::string(199 - 53, 'n') + "\u00e9\"}";
  ASSERT_EQ(text.substr(0, 53), R"({"individualUsage":{"overall":{"used":12.5}},"note":")");
  rig.server.enqueue(ScriptedReply::json(200, R"({"individualUsage":{"overall":{"used":7,"limit":8}}})"));
  rig.server.enqueue(ScriptedReply::json(200, text));
  rig.server.enqueue(ScriptedReply::json(200, std::string("\xff\xfe{", 3)));
  rig.server.enqueue(ScriptedReply::json(200, std::string("\xff\xfe{", 3)));
  rig.meter->start();
  rig.time.waitsAfter(1);
  const auto good = snapshot(7, 8, 1, rig.time.seconds());
  EXPECT_EQ(rig.drain(), std::vector{good});
  rig.meter->kickRefresh();
  EXPECT_EQ(rig.time.waitsAfter(2).back(), 60);
  EXPECT_EQ(rig.drain(), std::vector{staled(good, "unknown")});
  auto warning = rig.warnings().at(0);
  EXPECT_TRUE(warning.starts_with("CursorUsageFetcher: server returned unexpected payload \u2014 decode: ")) << warning;
  EXPECT_TRUE(warning.ends_with(" \u2014 body=" + text.substr(0, 199))) << warning;
  EXPECT_EQ(platform::json::decode<CursorUsageSnapshot>(testsupport::readFile(rig.cache())), good);

  rig.time.advance(1800);
  rig.meter->kickRefresh();
  rig.time.waitsAfter(3);
  EXPECT_TRUE(rig.warnings().at(1).ends_with(" \u2014 body=<binary>")) << rig.warnings().at(1);
}

}  // namespace cursor_usage_fetcher_test
