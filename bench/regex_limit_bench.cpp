// How long a regular expression search that cannot finish really runs before it
// gives up and reports no match, as a ratio of its time limit; and what searching
// one large text with several patterns costs with and without a prepared subject.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

namespace text = platform::text;
using Clock = std::chrono::steady_clock;

// Catastrophic backtracking: every split of the run of a's is tried before failing.
const std::string& hostileText() {
  static const std::string s = std::string(5000, 'a') + "!";
  return s;
}

void BM_HostileSearchOverrun(benchmark::State& state) {
  const auto limit = std::chrono::milliseconds(state.range(0));
  auto re = text::Regex::fixed("^(a|aa|a?a)+$");
  re.setTimeLimit(limit);
  bool found = false;
  double worst = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    found = re.search(hostileText());
    double ratio = std::chrono::duration<double>(Clock::now() - start) / std::chrono::duration<double>(limit);
    worst = std::max(worst, ratio);
    benchmark::DoNotOptimize(found);
  }
  state.counters["elapsed_over_limit_worst"] = worst;
  state.counters["found"] = found ? 1 : 0;
}
BENCHMARK(BM_HostileSearchOverrun)->Arg(10)->Arg(50)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(5);

const std::string& largeText() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; out.size() < (4u << 20); ++i)
      out += "第" + std::to_string(i) + "行：the parser streams rows 然后跳过坏行 and keeps going\n";
    return out;
  }();
  return s;
}

const std::vector<text::Regex>& tenPatterns() {
  static const std::vector<text::Regex> v = [] {
    std::vector<text::Regex> out;
    for (int i = 0; i < 10; ++i) out.push_back(text::Regex::fixed("(?i)missing phrase " + std::to_string(i)));
    return out;
  }();
  return v;
}

void BM_TenPatternsEachConverting(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& re : tenPatterns()) benchmark::DoNotOptimize(re.search(largeText()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largeText().size() * 10));
}
BENCHMARK(BM_TenPatternsEachConverting)->Unit(benchmark::kMillisecond);

void BM_TenPatternsOnePreparedSubject(benchmark::State& state) {
  for (auto _ : state) {
    text::RegexSubject subject(largeText());
    for (const auto& re : tenPatterns()) benchmark::DoNotOptimize(re.search(subject));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * largeText().size() * 10));
}
BENCHMARK(BM_TenPatternsOnePreparedSubject)->Unit(benchmark::kMillisecond);

}  // namespace
