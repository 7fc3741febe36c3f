// One usage meter fetch (request, parse, compare, publish through the main-thread
// queue) against a bare GET of the same loopback URL in the same run; the "ratio"
// counter is meter time / GET time. The Codex meter is used: it runs no version probe.
// A second benchmark simulates a day with a fake clock and counts the loop's wake-ups.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "core/cloud/agent_usage_fetcher.h"
#include "core/cloud/main_thread.h"
#include "core/cloud/usage_requests.h"
#include "platform/http.h"
#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

using namespace flarepost;

namespace {

const char* kUsage =
    R"({"plan_type":"plus","rate_limit":{"primary_window":{"used_percent":30,"limit_window_seconds":18000,"reset_at":1735689600},)"
    R"("secondary_window":{"used_percent":60,"limit_window_seconds":604800,"reset_at":1735689600}}})";

// A clock that only moves when told, and a wait that ends when it passes the deadline.
class FakeTime {
 public:
  platform::clock::TimePoint now() const { return platform::clock::TimePoint(platform::clock::Clock::duration(ns_)); }
  UsageMeterTiming timing() {
    UsageMeterTiming t;
    t.now = [this] { return now(); };
    t.wait = [this](std::unique_lock<std::mutex>& lock, std::condition_variable& cv, double seconds,
                    const std::function<bool()>& done) {
      const auto deadline = ns_.load() + static_cast<std::int64_t>(seconds * 1e9);
      {
        std::lock_guard g(m_);
        ++waits_;
        meterMutex_ = lock.mutex();
        meterCv_ = &cv;
      }
      changed_.notify_all();
      cv.wait(lock, [&] { return done() || ns_.load() >= deadline; });
    };
    return t;
  }
  void advance(double seconds) {
    ns_ += static_cast<std::int64_t>(seconds * 1e9);
    std::mutex* mm;
    std::condition_variable* cv;
    {
      std::lock_guard g(m_);
      mm = meterMutex_;
      cv = meterCv_;
    }
    if (mm) {
      std::lock_guard g(*mm);
      cv->notify_all();
    }
  }
  void awaitWaits(std::int64_t n) {
    std::unique_lock g(m_);
    changed_.wait_for(g, std::chrono::seconds(30), [&] { return waits_ >= n; });
  }
  std::int64_t waits() {
    std::lock_guard g(m_);
    return waits_;
  }

 private:
  std::atomic<std::int64_t> ns_{1'700'000'000LL * 1'000'000'000LL};
  std::mutex m_;
  std::condition_variable changed_;
  std::int64_t waits_ = 0;
  std::mutex* meterMutex_ = nullptr;
  std::condition_variable* meterCv_ = nullptr;
};

void BM_MeterFetchAgainstBareGet(benchmark::State& state) {
  testsupport::TempHome home;
  home.write(".codex/auth.json", R"({"tokens":{"access_token":"T","account_id":"A"}})");
  testsupport::HttpServer server;
  server.setDefaultReply(testsupport::ScriptedReply::json(200, kUsage));
  CodexUsageOptions options;
  options.webBase = server.baseUrl();
  FakeTime time;
  std::int64_t published = 0;
  auto meter = AgentUsageFetcher::make(
      "codex", "codex_usage.json", [options] { return CodexUsageAPI::fetch(options, nullptr); },
      [&published](const ProviderUsageSnapshot&) { ++published; }, nullptr, std::nullopt, time.timing());
  meter->start();
  time.awaitWaits(1);
  MainThread::drain();

  platform::http::Request get;
  get.url = server.baseUrl() + "/backend-api/wham/usage";
  get.headers = {{"Authorization", "Bearer T"}, {"Accept", "application/json"}};

  using Clock = std::chrono::steady_clock;
  Clock::duration metered{}, bare{};
  std::int64_t n = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    time.advance(180);  // the wait runs out: one poll
    time.awaitWaits(++n);
    MainThread::drain();
    auto t1 = Clock::now();
    auto reply = platform::http::send(get);
    benchmark::DoNotOptimize(reply);
    auto t2 = Clock::now();
    metered += t1 - t0;
    bare += t2 - t1;
  }
  meter->stop();
  state.counters["meter_us"] =
      std::chrono::duration<double, std::micro>(metered).count() / static_cast<double>(state.iterations());
  state.counters["get_us"] =
      std::chrono::duration<double, std::micro>(bare).count() / static_cast<double>(state.iterations());
  state.counters["ratio"] = static_cast<double>(metered.count()) / static_cast<double>(bare.count());
  state.counters["published"] = static_cast<double>(published);
}
BENCHMARK(BM_MeterFetchAgainstBareGet)->Unit(benchmark::kMicrosecond)->Iterations(300);

// A day of 180 s polls with a fetch that always succeeds: one wake-up per poll.
void BM_SimulatedDay(benchmark::State& state) {
  testsupport::TempHome home;
  for (auto _ : state) {
    FakeTime time;
    std::int64_t fetches = 0;
    auto meter = AgentUsageFetcher::make(
        "codex", "codex_usage.json",
        [&fetches]() -> AgentUsageFetcher::FetchResult {
          ProviderUsageSnapshot s;
          s.provider = "codex";
          s.windowLabel = "weekly";
          s.fetchedAt = ++fetches;
          return s;
        },
        nullptr, nullptr, std::nullopt, time.timing());
    meter->start();
    const std::int64_t polls = 86400 / 180;
    time.awaitWaits(1);
    for (std::int64_t i = 1; i <= polls; ++i) {
      time.advance(180);
      time.awaitWaits(i + 1);
    }
    meter->stop();
    MainThread::drain();
    state.counters["polls"] = static_cast<double>(polls);
    state.counters["wakes_per_poll"] = static_cast<double>(time.waits() - 1) / static_cast<double>(polls);
  }
}
BENCHMARK(BM_SimulatedDay)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
