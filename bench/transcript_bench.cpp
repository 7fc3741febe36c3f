// Transcript reads on the hot path: the tail window of a 1 GiB transcript against a
// 1 MiB one (the cost must not grow with the file), cached against uncached, and
// the whole-file Codex readers on a generated 200 MB rollout (streamed in blocks).
#include "core/detection/codex_turn_signals.h"
#include "core/detection/codex_user_input_transcript.h"
#include "core/foundation/transcript_inspector.h"
#include "platform/files.h"
#include "platform/json_full.h"

#include "bench/bench_dir.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using flarepost::TranscriptInspector;
using Json = platform::json::Json;

const fs::path& benchDir() {
  static const bench::BenchDir dir("harrow-bench-");
  return dir.path();
}

std::string claudeRow(int i) {
  return Json{{"type", i % 2 ? "assistant" : "user"},
              {"message",
               {{"role", i % 2 ? "assistant" : "user"},
                {"content", Json::array({{{"type", "text"},
                                          {"text", "第 " + std::to_string(i) + " 步：请检查 src/main.cpp 的错误处理 and run the tests again."}}})}}}}
      .dump();
}

// A transcript of `size` bytes whose last MiB is real JSON lines; the rest is a hole,
// so a 1 GiB file costs no disk space and the tail window is the same in both files.
fs::path transcript(std::uint64_t size) {
  const fs::path p = benchDir() / ("tail-" + std::to_string(size) + ".jsonl");
  if (fs::exists(p)) return p;
  std::string tail;
  for (int i = 0; tail.size() < (1u << 20); ++i) tail += claudeRow(i) + "\n";
  tail.resize(1u << 20);
  const auto lastNl = tail.rfind('\n');
  tail.resize(lastNl + 1);
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, size - tail.size());
  std::ofstream(p, std::ios::binary | std::ios::app) << tail;
  return p;
}

void tailUncached(benchmark::State& state, std::uint64_t size) {
  const std::string path = transcript(size).string();
  std::int64_t key = 1000;
  std::size_t lines = 0;
  for (auto _ : state) {
    // A new line limit every time: always a cache miss.
    auto r = TranscriptInspector::tailLines(path, 1000000 + key++, TranscriptInspector::kTailBytes);
    lines = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_TailUncached1MiB(benchmark::State& state) { tailUncached(state, 1u << 20); }
void BM_TailUncached1GiB(benchmark::State& state) { tailUncached(state, 1ull << 30); }
BENCHMARK(BM_TailUncached1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TailUncached1GiB)->Unit(benchmark::kMicrosecond);

void BM_TailCached1GiB(benchmark::State& state) {
  const std::string path = transcript(1ull << 30).string();
  TranscriptInspector::tailLines(path, 120, TranscriptInspector::kTailBytes);
  for (auto _ : state) benchmark::DoNotOptimize(TranscriptInspector::tailLines(path, 120, TranscriptInspector::kTailBytes));
}
BENCHMARK(BM_TailCached1GiB)->Unit(benchmark::kMicrosecond);

// A Codex rollout of about 200 MB in the captured rollout's shape: messages, shell
// calls with large outputs (some with terminal escapes), token counts, turn markers,
// and one request for user input near the end.
fs::path rollout() {
  const fs::path p = benchDir() / "rollout-200mb.jsonl";
  if (fs::exists(p)) return p;
  std::ofstream out(p, std::ios::binary);
  const std::string filler(3000, 'o');
  std::uint64_t written = 0;
  auto put = [&](const Json& payload, const char* type) {
    const std::string line =
        Json{{"timestamp", "2026-12-14T08:31:34.388Z"}, {"type", type}, {"payload", payload}}.dump() + "\n";
    out << line;
    written += line.size();
  };
  for (int turn = 0; written < 200ull * 1000 * 1000; ++turn) {
    put({{"type", "task_started"}, {"turn_id", std::to_string(turn)}, {"collaboration_mode_kind", "default"}}, "event_msg");
    put({{"type", "message"}, {"role", "user"},
         {"content", Json::array({{{"type", "input_text"}, {"text", "请修复测试 fix the failing tests " + filler.substr(0, 500)}}})}},
        "response_item");
    for (int k = 0; k < 6; ++k) {
      const std::string id = "call_" + std::to_string(turn) + "_" + std::to_string(k);
      put({{"type", "function_call"}, {"name", "exec_command"}, {"call_id", id},
           {"arguments", Json{{"cmd", "ctest --output-on-failure"}, {"yield_time_ms", 2000}}.dump()}},
          "response_item");
      std::string output = "Running tests... 中文输出 " + filler;
      if (k == 0) output += "\x1b[32mPASSED\x1b[0m";
      put({{"type", "function_call_output"}, {"call_id", id}, {"output", output}}, "response_item");
      put({{"type", "token_count"}, {"info", {{"total_tokens", turn * 100 + k}, {"model_context_window", 258400}}}}, "event_msg");
    }
    put({{"type", "message"}, {"role", "assistant"},
         {"content", Json::array({{{"type", "output_text"}, {"text", "All tests pass now. " + filler.substr(0, 800)}}})}},
        "response_item");
    put({{"type", "task_complete"}, {"last_agent_message", "All tests pass now."}}, "event_msg");
  }
  const Json args{{"questions", Json::array({{{"id", "q"}, {"question", "Which fix?"},
                                               {"options", Json::array({{{"label", "A"}}, {{"label", "B"}}})}}})}};
  put({{"type", "function_call"}, {"name", "request_user_input"}, {"call_id", "call_rui"}, {"arguments", args.dump()}},
      "response_item");
  return p;
}

double peakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // Linux reports KiB
}

void BM_CodexUserInputPending200MB(benchmark::State& state) {
  const std::string path = rollout().string();
  const double before = peakRssMb();
  bool found = false;
  for (auto _ : state) {
    auto p = flarepost::CodexUserInputTranscript::pending(path);
    found = p.has_value();
    benchmark::DoNotOptimize(p);
  }
  state.counters["found"] = found ? 1 : 0;
  state.counters["peak_rss_growth_mb"] = peakRssMb() - before;
  state.counters["peak_rss_mb"] = peakRssMb();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_CodexUserInputPending200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CodexTurnSignals200MB(benchmark::State& state) {
  const std::string path = rollout().string();
  const double before = peakRssMb();
  bool sign = false;
  for (auto _ : state) {
    auto s = flarepost::CodexTurnSignals::inspect(path);
    sign = s && s->looksLikeCodexRollout;
    benchmark::DoNotOptimize(s);
  }
  state.counters["codex_sign"] = sign ? 1 : 0;
  state.counters["peak_rss_growth_mb"] = peakRssMb() - before;
  state.counters["peak_rss_mb"] = peakRssMb();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_CodexTurnSignals200MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
