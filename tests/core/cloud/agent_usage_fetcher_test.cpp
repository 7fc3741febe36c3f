#include "core/cloud/agent_usage_fetcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <future>

#include "core/cloud/main_thread.h"
#include "platform/json_full.h"
#include "tests/support/fake_meter_time.h"
#include "tests/support/test_support.h"

namespace agent_usage_fetcher_test {

using namespace flarepost;
using Meter = AgentUsageFetcher;
using Failure = Meter::FetchFailure;
namespace clk = platform::clock;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;  // how long a test waits for the loop before it fails

using FakeTime = testsupport::FakeMeterTime;

// Fetch results in order; the last one repeats.
class Script {
 public:
  explicit Script(std::deque<Meter::FetchResult> results) : results_(std::move(results)) {}
  Meter::FetchResult next() {
    std::lock_guard g(m_);
    ++calls_;
    if (!results_.empty()) {
      last_ = std::move(results_.front());
      results_.pop_front();
    }
    return last_;
  }
  int calls() {
    std::lock_guard g(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::deque<Meter::FetchResult> results_;
  Meter::FetchResult last_ = std::unexpected(Failure::network("script empty"));
  int calls_ = 0;
};

ProviderUsageSnapshot fresh(double percent, std::int64_t at) {
  ProviderUsageSnapshot s;
  s.provider = "claude";
  s.percentUsed = percent;
  s.windowLabel = "5-hour";
  s.fetchedAt = at;
  return s;
}

struct Rig {
  testsupport::TempHome home;
  FakeTime time;
  std::shared_ptr<Script> script;
  std::vector<ProviderUsageSnapshot> published;
  std::vector<std::pair<std::string, std::string>> logs;
  std::mutex logMutex;
  std::shared_ptr<Meter> meter;

  explicit Rig(std::deque<Meter::FetchResult> results) : script(std::make_shared<Script>(std::move(results))) {
    MainThread::drain();  // nothing left over from another test
    meter = Meter::make(
        "claude", "claude_usage.json", [s = script] { return s->next(); },
        [this](const ProviderUsageSnapshot& snap) { published.push_back(snap); },
        [this](const std::string& level, const std::string& message) {
          std::lock_guard g(logMutex);
          logs.emplace_back(level, message);
        },
        std::nullopt, time.timing());
  }
  ~Rig() {
    meter->stop();
    // The loop holds the meter until it has left; let it go before the folder does.
    std::weak_ptr<Meter> weak = meter;
    meter.reset();
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    MainThread::drain();
  }
  std::vector<ProviderUsageSnapshot> drain() {
    published.clear();
    MainThread::drain();
    return published;
  }
  std::vector<std::string> warnings() {
    std::lock_guard g(logMutex);
    std::vector<std::string> out;
    for (const auto& [level, message] : logs) {
      if (level == "WARN") out.push_back(message);
    }
    return out;
  }
  std::filesystem::path cache() const { return home.dataRoot() / "claude_usage.json"; }
};

ProviderUsageSnapshot staled(ProviderUsageSnapshot s, const char* reason) {
  s.stale = true;
  s.staleReason = reason;
  return s;
}

TEST(AgentUsageFetcher, CachedValuesFirstThenOfflineOnceThenSilence) {
  Rig rig({std::unexpected(Failure::network("connection refused"))});
  const auto cached = fresh(0.3, 1000);
  rig.home.write(".harrow/claude_usage.json", platform::json::pretty(cached.toJson()));

  rig.meter->start();
  // The loop may fetch before this thread drains anything, so both are read once it waits:
  // the cached values are posted before the loop exists and come first.
  EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{60});
  EXPECT_EQ(rig.drain(), (std::vector{staled(cached, "loading"), staled(cached, "offline")}));
  // The failed fetch is not cached.
  EXPECT_EQ(platform::json::decode<ProviderUsageSnapshot>(testsupport::readFile(rig.cache())), cached);

  rig.time.advance(60);
  EXPECT_EQ(rig.time.waitsAfter(2), (std::vector<double>{60, 60}));
  EXPECT_TRUE(rig.drain().empty());
  EXPECT_EQ(rig.warnings(), std::vector<std::string>{"AgentUsageFetcher[claude]: network \u2014 connection refused"});
  EXPECT_EQ(rig.logs.front(), (std::pair<std::string, std::string>{"INFO", "AgentUsageFetcher[claude] started"}));
}

TEST(AgentUsageFetcher, NoCacheNoCredentialsWaitsLongAndWarnsEvery1800Seconds) {
  Rig rig({std::unexpected(Failure::auth())});
  rig.meter->start();
  EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{1800});
  auto first = rig.drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], ProviderUsageSnapshot::missing("claude", "auth", rig.time.seconds()));
  EXPECT_EQ(first[0].windowLabel, "weekly");
  EXPECT_FALSE(std::filesystem::exists(rig.cache()));

  rig.time.advance(1800);  // exactly the throttle interval
  EXPECT_EQ(rig.time.waitsAfter(2), (std::vector<double>{1800, 1800}));
  EXPECT_TRUE(rig.drain().empty());  // the same stale copy again
  EXPECT_EQ(rig.warnings(), (std::vector<std::string>{"AgentUsageFetcher[claude]: auth failed",
                                                      "AgentUsageFetcher[claude]: auth failed"}));
}

TEST(AgentUsageFetcher, ThrottleHoldsAWarningKindForJustUnder1800Seconds) {
  Rig rig({std::unexpected(Failure::network("down")), std::unexpected(Failure::network("down")),
           std::unexpected(Failure::badPayload("odd")), std::unexpected(Failure::network("down"))});
  rig.meter->start();
  std::size_t waits = 1;
  rig.time.waitsAfter(waits);
  // 30 fetches at 60 s spacing: 0 .. 1740 s. Another kind is not held back by "network".
  for (int i = 1; i < 30; ++i) {
    rig.time.advance(60);
    rig.time.waitsAfter(++waits);
  }
  EXPECT_EQ(rig.warnings(), (std::vector<std::string>{"AgentUsageFetcher[claude]: network \u2014 down",
                                                      "AgentUsageFetcher[claude]: bad payload \u2014 odd"}));
  rig.time.advance(60);  // 1800 s after the first network warning
  rig.time.waitsAfter(++waits);
  EXPECT_EQ(rig.warnings().size(), 3u);
  EXPECT_EQ(rig.warnings().back(), "AgentUsageFetcher[claude]: network \u2014 down");
}

TEST(AgentUsageFetcher, SuccessIsCachedThenPublishedAndABadPayloadKeepsTheValues) {
  const std::string longMessage = std::string(150, 'x') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  Rig rig({std::unexpected(Failure::network("down")), fresh(0.1, 1), fresh(0.2, 2),
           std::unexpected(Failure::badPayload(longMessage))});
  rig.meter->start();
  rig.time.waitsAfter(1);
  auto first = rig.drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].staleReason, "offline");

  rig.time.advance(60);
  EXPECT_EQ(rig.time.waitsAfter(2).back(), 180);
  EXPECT_EQ(rig.drain(), std::vector{fresh(0.1, 1)});
  struct stat st {};
  ASSERT_EQ(::stat(rig.cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::json::decode<ProviderUsageSnapshot>(testsupport::readFile(rig.cache())), fresh(0.1, 1));

  rig.time.advance(180);
  rig.time.waitsAfter(3);
  EXPECT_EQ(rig.drain(), std::vector{fresh(0.2, 2)});

  rig.time.advance(180);
  EXPECT_EQ(rig.time.waitsAfter(4).back(), 60);
  EXPECT_EQ(rig.drain(), std::vector{staled(fresh(0.2, 2), "unknown")});
  EXPECT_EQ(platform::json::decode<ProviderUsageSnapshot>(testsupport::readFile(rig.cache())), fresh(0.2, 2));
  // Cut to 160 characters: 150 letters and 10 of the accented ones.
  EXPECT_EQ(rig.warnings().back(), "AgentUsageFetcher[claude]: bad payload \u2014 " + std::string(150, 'x') +
                                       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
}

TEST(AgentUsageFetcher, AKickGivesTwoFetchesInARow) {
  Rig rig({fresh(0.1, 1), fresh(0.2, 2), fresh(0.3, 3), fresh(0.4, 4)});
  rig.meter->start();
  rig.time.waitsAfter(1);
  EXPECT_EQ(rig.script->calls(), 1);
  rig.meter->kickRefresh();
  // The kicked wait ends, a fetch, the next wait returns at once, a fetch, then a normal wait.
  EXPECT_EQ(rig.time.waitsAfter(2), (std::vector<double>{180, 180}));
  EXPECT_EQ(rig.script->calls(), 3);
  EXPECT_EQ(rig.drain().size(), 3u);
}

TEST(AgentUsageFetcher, AKickBeforeStartIsRemembered) {
  Rig rig({fresh(0.1, 1), fresh(0.2, 2), fresh(0.3, 3)});
  rig.meter->kickRefresh();
  rig.meter->start();
  EXPECT_EQ(rig.time.waitsAfter(1), std::vector<double>{180});
  EXPECT_EQ(rig.script->calls(), 2);
}

TEST(AgentUsageFetcher, StopDuringAWaitEndsTheLoopAndAStartReloadsTheCache) {
  Rig rig({fresh(0.1, 1), fresh(0.2, 2)});
  rig.meter->start();
  rig.meter->start();  // running: neither reads the cache nor logs
  rig.time.waitsAfter(1);
  EXPECT_EQ(rig.drain(), std::vector{fresh(0.1, 1)});
  rig.meter->stop();
  ASSERT_TRUE(rig.time.waitEnded(1));
  rig.time.advance(3600);
  EXPECT_EQ(rig.script->calls(), 1);
  {
    std::lock_guard g(rig.logMutex);
    EXPECT_EQ(rig.logs.size(), 1u);
  }

  rig.meter->start();
  EXPECT_EQ(rig.drain().front(), staled(fresh(0.1, 1), "loading"));
  rig.time.waitsAfter(2);
  EXPECT_EQ(rig.script->calls(), 2);
}

TEST(AgentUsageFetcher, StopReturnsAtOnceWhileAFetchRuns) {
  testsupport::TempHome home;
  MainThread::drain();
  FakeTime time;
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<ProviderUsageSnapshot> published;
  auto meter = Meter::make(
      "codex", "codex_usage.json",
      [&entered, released]() -> Meter::FetchResult {
        entered.set_value();
        released.wait();
        return fresh(0.5, 5);
      },
      [&published](const ProviderUsageSnapshot& s) { published.push_back(s); }, nullptr, std::nullopt,
      time.timing());
  std::weak_ptr<Meter> weak = meter;
  meter->start();
  entered.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { meter->stop(); });
  EXPECT_EQ(stopping.wait_for(kDeadline), std::future_status::ready);
  meter.reset();
  EXPECT_FALSE(weak.expired());  // the loop keeps it alive until it leaves
  release.set_value();
  auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!weak.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(time.endedWaits(), 0u);  // no wait after a stop
  MainThread::drain();
  EXPECT_EQ(published, std::vector{fresh(0.5, 5)});  // the fetch under way still counts
}

}  // namespace agent_usage_fetcher_test
