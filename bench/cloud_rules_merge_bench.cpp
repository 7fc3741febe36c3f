// Merging 10,000 rules and 10,000 tombstones with the cloud copy, against sorting
// the same ids in the same run; the "ratio" counter is merge time / sort time.
#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/json_full.h"
#include "core/installer/cloud_rules_merger.h"
#include "platform/random.h"

using namespace flarepost;

namespace {

struct Input {
  std::vector<GlobalRule> local;
  std::vector<CloudRuleRecord> remote;
  std::vector<CloudRuleTombstone> localTombstones;
  std::vector<CloudRuleTombstone> remoteTombstones;
  std::vector<std::string> ids;  // every id the merge sees
};

// The shuffle engine has a fixed seed; the ids come from uuid(), so they differ between runs.
Input makeInput(int n) {
  Input in;
  std::mt19937_64 rng(11);
  for (int i = 0; i < n; ++i) {
    GlobalRule r;
    r.id = platform::random::uuid().value_or("");
    r.title = "Rule " + std::to_string(i);
    r.body = std::string(200, static_cast<char>('a' + i % 26));
    r.updatedAt = 1000 + i;
    // Every third rule carries cloudSyncedAt 900.
    r.cloudSyncedAt = (i % 3 == 0) ? std::optional<double>(900.0) : std::nullopt;
    CloudRuleRecord c(r);
    // Every fourth cloud copy is edited: for i % 8 == 0 it is 50 newer (i=8: 1008 locally, 1058 in
    // the cloud), for i % 8 == 4 it is 50 older (i=4: 1004 against 954).
    if (i % 4 == 0) {
      c.body += " edited";  // a conflict or a newer cloud edit
      c.updatedAt += (i % 8 == 0) ? 50 : -50;
    }
    in.remote.push_back(c);
    in.local.push_back(std::move(r));
  }
  // Shuffled, so the remote list is not in the same order as the local one.
  std::shuffle(in.remote.begin(), in.remote.end(), rng);
  for (int i = 0; i < n; ++i) {
    // Half delete known rules (some winning, some losing), half delete rules seen nowhere else.
    std::string id = (i % 2 == 0) ? in.local[static_cast<std::size_t>(i)].id : platform::random::uuid().value_or("");
    // Tombstones with i % 4 == 0 are stamped 1000 + 2n (21000 for n = 10000), above every rule's
    // updatedAt; the rest are stamped 1000, no newer than any rule. One in three goes to the
    // remote list.
    CloudRuleTombstone t{id, 1000.0 + ((i % 4 == 0) ? 2 * n : 0)};
    (i % 3 == 0 ? in.remoteTombstones : in.localTombstones).push_back(std::move(t));
  }
  for (const auto& r : in.local) in.ids.push_back(r.id);
  for (const auto& t : in.localTombstones) in.ids.push_back(t.id);
  for (const auto& t : in.remoteTombstones) in.ids.push_back(t.id);
  return in;
}

void BM_MergeAgainstSortingIds(benchmark::State& state) {
  const Input in = makeInput(10'000);
  using Clock = std::chrono::steady_clock;
  Clock::duration merging{}, sorting{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto result = CloudRulesMerger::merge(in.local, in.remote, in.localTombstones, in.remoteTombstones, 5000);
    benchmark::DoNotOptimize(result);
    auto t1 = Clock::now();
    // The copy is inside the sorting interval, so sort_ms includes copying the ids.
    std::vector<std::string> ids = in.ids;
    std::sort(ids.begin(), ids.end());
    benchmark::DoNotOptimize(ids);
    auto t2 = Clock::now();
    merging += t1 - t0;
    sorting += t2 - t1;
  }
  state.counters["merge_ms"] =
      std::chrono::duration<double, std::milli>(merging).count() / static_cast<double>(state.iterations());
  state.counters["sort_ms"] =
      std::chrono::duration<double, std::milli>(sorting).count() / static_cast<double>(state.iterations());
  // The ratio uses the summed raw durations, so the iteration count cancels out.
  state.counters["ratio"] = static_cast<double>(merging.count()) / static_cast<double>(sorting.count());
}
BENCHMARK(BM_MergeAgainstSortingIds)->Unit(benchmark::kMillisecond);

}  // namespace
