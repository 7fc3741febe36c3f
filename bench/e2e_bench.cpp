// Sealing and opening phone link frames, and the replay guard's throughput.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/phonelink/e2e_envelope.h"

using namespace flarepost;

namespace {

// A fresh random 32-byte key for each benchmark that calls it.
platform::crypto::Bytes benchKey() { return *platform::crypto::randomBytes(32); }

void BM_Seal(benchmark::State& state) {
  auto key = benchKey();
  platform::crypto::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x42);
  // Incremented on every seal, so each envelope in the loop carries a new sequence number.
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto e = HarrowE2E::seal(plain, key, "mac", "phone", "k1", "m", seq++);
    benchmark::DoNotOptimize(e);
  }
  // Counts plaintext bytes only: with the 1 MiB argument, 100 iterations report 100 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Seal)->Arg(1024)->Arg(1 << 20);

void BM_Open(benchmark::State& state) {
  auto key = benchKey();
  platform::crypto::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x42);
  // Sealed once before the loop with sequence 1, so each iteration times only the open of this
  // same envelope.
  auto envelope = *HarrowE2E::seal(plain, key, "mac", "phone", "k1", "m", 1);
  for (auto _ : state) {
    auto p = HarrowE2E::open(envelope, key);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Open)->Arg(1024)->Arg(1 << 20);

constexpr std::uint64_t kGuardNumbers = 10'000'000;

void BM_ReplayGuardInOrder(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the loop so that each iteration feeds all ten million numbers to a new guard.
    E2EReplayGuard guard(1024);
    std::uint64_t accepted = 0;
    // Summing accept's results and passing the sum to DoNotOptimize keeps the calls from being
    // dropped.
    for (std::uint64_t n = 1; n <= kGuardNumbers; ++n) accepted += guard.accept(n);
    benchmark::DoNotOptimize(accepted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGuardNumbers));
}
BENCHMARK(BM_ReplayGuardInOrder)->Unit(benchmark::kMillisecond);

// Numbers shuffled within blocks of the window's width, as a reordering relay would deliver them.
void BM_ReplayGuardShuffled(benchmark::State& state) {
  std::vector<std::uint64_t> numbers(kGuardNumbers);
  std::iota(numbers.begin(), numbers.end(), 1);
  // A fixed seed gives the same order in every run.
  std::mt19937_64 rng(7);
  // Blocks start every 1,024 numbers and the last one is cut short by the min: 9,765 full blocks
  // hold 9,999,360 numbers, leaving a final block of 640.
  for (std::size_t i = 0; i < numbers.size(); i += 1024)
    std::shuffle(numbers.begin() + static_cast<std::ptrdiff_t>(i),
                 numbers.begin() + static_cast<std::ptrdiff_t>(std::min(i + 1024, numbers.size())), rng);
  for (auto _ : state) {
    E2EReplayGuard guard(1024);
    std::uint64_t accepted = 0;
    for (std::uint64_t n : numbers) accepted += guard.accept(n);
    benchmark::DoNotOptimize(accepted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGuardNumbers));
}
BENCHMARK(BM_ReplayGuardShuffled)->Unit(benchmark::kMillisecond);

// Fully shuffled: most numbers land outside the window and are refused.
void BM_ReplayGuardFullyShuffled(benchmark::State& state) {
  std::vector<std::uint64_t> numbers(kGuardNumbers);
  std::iota(numbers.begin(), numbers.end(), 1);
  // One shuffle of the whole range before timing, so the timed loop only calls accept.
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937_64(7));
  for (auto _ : state) {
    E2EReplayGuard guard(1024);
    std::uint64_t accepted = 0;
    for (std::uint64_t n : numbers) accepted += guard.accept(n);
    benchmark::DoNotOptimize(accepted);
    // Overwritten on each iteration, so the counter shows the last iteration's count.
    state.counters["accepted"] = static_cast<double>(accepted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kGuardNumbers));
}
BENCHMARK(BM_ReplayGuardFullyShuffled)->Unit(benchmark::kMillisecond);

}  // namespace
