// The whole-file Codex readers on a 200 MB rollout made only of a real rollout's lines
// (the captured rollout's turn, over and over with advancing times), each against `wc -l`
// on the same file: load(limit 400), the turn signals, the pending
// user-input request and the choice injector's check. Runs alternate with `wc -l`; the
// ratios are of medians, of wall time and of CPU time (user and system).
#include "core/detection/ask_user_choice_injector.h"
#include "core/detection/codex_turn_signals.h"
#include "core/detection/codex_user_input_transcript.h"
#include "core/history/agent_session_content_source.h"
#include "platform/files.h"

#include "bench/bench_dir.h"
#include "bench/bench_fixtures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const int kRounds = std::getenv("CODEX_BENCH_ROUNDS") ? std::atoi(std::getenv("CODEX_BENCH_ROUNDS")) : 5;

const fs::path& benchDir() {
  static const bench::BenchDir dir("harrow-bench-codex-");
  return dir.path();
}

// The line with its "timestamp" value replaced by the given time (milliseconds of the day).
std::string retimed(const std::string& line, std::uint64_t ms) {
  static constexpr std::string_view kKey = "\"timestamp\":\"";
  const auto at = line.find(kKey);
  if (at == std::string::npos) return line;
  const auto start = at + kKey.size();
  const auto end = line.find('"', start);
  char stamp[40];
  const std::uint64_t day = 14 + ms / 86400000;
  const std::uint64_t inDay = ms % 86400000;
  std::snprintf(stamp, sizeof stamp, "2026-12-%02lluT%02llu:%02llu:%02llu.%03lluZ", static_cast<unsigned long long>(day % 28),
                static_cast<unsigned long long>(inDay / 3600000), static_cast<unsigned long long>(inDay / 60000 % 60),
                static_cast<unsigned long long>(inDay / 1000 % 60), static_cast<unsigned long long>(inDay % 1000));
  return line.substr(0, start) + stamp + line.substr(end);
}

// CODEX_BENCH_FILE names a place to keep the file between runs (for profiling).
fs::path rollout() {
  const char* kept = std::getenv("CODEX_BENCH_FILE");
  const fs::path p = kept && *kept ? fs::path(kept) : benchDir() / "rollout-lines-200mb.jsonl";
  if (fs::exists(p)) return p;
  const auto rolloutLines =
      bench::fixtureLines("codex/permission-request/transcripts/rollout-2026-12-14T08-31-28-01a273ad-9f8b-7762-b8b5-94c0fc5e41d2.jsonl");
  std::ofstream out(p, std::ios::binary);
  // A rollout opens with one session header; every turn after it repeats the rest.
  out << rolloutLines.front() << '\n';
  std::uint64_t written = rolloutLines.front().size() + 1;
  std::uint64_t ms = 8 * 3600000;
  while (written < 200ull * 1000 * 1000) {
    for (std::size_t i = 1; i < rolloutLines.size(); ++i) {
      ms += 700;
      const std::string line = retimed(rolloutLines[i], ms);
      out << line << '\n';
      written += line.size() + 1;
    }
  }
  return p;
}

struct Took {
  double wall = 0;
  double cpu = 0;  // user and system time: steadier than wall time on a shared machine
};

double cpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

Took took(const std::function<void()>& f) {
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_THREAD, &r0);
  const auto t0 = Clock::now();
  f();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  ::getrusage(RUSAGE_THREAD, &r1);
  return {wall, cpuSeconds(r1) - cpuSeconds(r0)};
}

Took wcLines(const fs::path& path) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::execl("/usr/bin/wc", "wc", "-l", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpuSeconds(usage)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void againstWc(benchmark::State& state, const std::function<void(const std::string&)>& reader) {
  const fs::path path = rollout();
  wcLines(path);  // the file in the page cache for both
  for (auto _ : state) {
    std::vector<double> ours, wc, oursCpu, wcCpu;
    for (int i = 0; i < kRounds; ++i) {
      const Took w = wcLines(path);
      const Took o = took([&] { reader(path.string()); });
      wc.push_back(w.wall);
      wcCpu.push_back(w.cpu);
      ours.push_back(o.wall);
      oursCpu.push_back(o.cpu);
    }
    state.SetIterationTime(median(ours));
    state.counters["file_MB"] = static_cast<double>(fs::file_size(path)) / 1e6;
    state.counters["ms"] = median(ours) * 1e3;
    state.counters["wc_ms"] = median(wc) * 1e3;
    state.counters["ratio"] = median(ours) / median(wc);
    state.counters["cpu_ratio"] = median(oursCpu) / median(wcCpu);
  }
}

void BM_Load400(benchmark::State& state) {
  againstWc(state, [](const std::string& path) {
    flarepost::AgentSession s;
    s.sessionId = "bench";
    s.agentType = flarepost::AgentSession::AgentType::codex;
    s.sourcePath = path;
    auto events = flarepost::AgentSessionContentSource::load(s, 400);
    if (events.size() != 400) std::abort();
    benchmark::DoNotOptimize(events);
  });
}
BENCHMARK(BM_Load400)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TurnSignals(benchmark::State& state) {
  againstWc(state, [](const std::string& path) {
    auto s = flarepost::CodexTurnSignals::inspect(path);
    if (!s || !s->looksLikeCodexRollout) std::abort();
    benchmark::DoNotOptimize(s);
  });
}
BENCHMARK(BM_TurnSignals)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UserInputPending(benchmark::State& state) {
  againstWc(state, [](const std::string& path) { benchmark::DoNotOptimize(flarepost::CodexUserInputTranscript::pending(path)); });
}
BENCHMARK(BM_UserInputPending)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ChoiceInjectorCheck(benchmark::State& state) {
  againstWc(state, [](const std::string& path) {
    benchmark::DoNotOptimize(flarepost::AskUserChoiceInjector::injectionStillWarranted(path));
  });
}
BENCHMARK(BM_ChoiceInjectorCheck)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
