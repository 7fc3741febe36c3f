// detect() on a realistic long assistant message and on hostile megabyte texts. The
// counter aim_ratio is the time over its aim: 0.25 ms for the realistic 20 KB message, 10 ms
// for the safety net's full path (detect, the option labels, the multi-select flag, the
// question text) on any 1 MB text; at most 1 meets the aim.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/detection/multi_choice_prompt_detector.h"

namespace mcp = flarepost::MultiChoicePromptDetector;

namespace {

// About 20 KB: a report with headings, lists and code, ending in a numbered choice.
std::string realisticMessage() {
  std::string m;
  int section = 0;
  while (m.size() < 19000) {
    ++section;
    m += "## 第" + std::to_string(section) + "部分：改动说明\n\n";
    m += "这一部分调整了会话索引的读取方式，避免在大文件上重复解析。The parser now streams rows and skips "
         "malformed lines instead of failing the whole transcript.\n\n";
    m += "**注意**：旧缓存文件会在首次启动时重建。\n\n";
    m += "- 读取：按行解析，跳过坏行\n- 缓存：按路径与修改时间缓存尾部\n- 测试：补充了三个边界用例\n\n";
    m += "```swift\nlet rows = try reader.tail(path: url, maxLines: 80)\nfor row in rows where row.isAssistant {\n"
         "    handle(row)\n}\n```\n\n";
    m += "| 文件 | 改动 |\n|---|---|\n| SessionIndex.swift | 缓存 |\n| TailReader.swift | 流式读取 |\n\n";
  }
  m += "接下来有几个方向，你选哪个？\n1. 先修复登录超时\n2. 优化缓存失效策略\n3. 补齐端到端测试\n";
  return m;
}

std::string repeatTo(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_DetectRealistic20KB(benchmark::State& state) {
  const std::string m = realisticMessage();
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(mcp::detect(m));
  state.counters["aim_ratio"] = msSince(start) / static_cast<double>(state.iterations()) / 0.25;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_DetectRealistic20KB)->Unit(benchmark::kMicrosecond);

void BM_ExtractLabelsRealistic20KB(benchmark::State& state) {
  const std::string m = realisticMessage();
  for (auto _ : state) benchmark::DoNotOptimize(mcp::extractOptionLabels(m));
}
BENCHMARK(BM_ExtractLabelsRealistic20KB)->Unit(benchmark::kMicrosecond);

// 1 MB texts built to make backtracking patterns and grapheme walks work hard; each
// ends with an actionable question so that detect() runs its later steps.
void BM_DetectAdversarial1MB(benchmark::State& state) {
  static const std::string kEnd = "\n你选哪个？要不要继续？";
  std::string m;
  switch (state.range(0)) {
    case 0: m = repeatTo("\n", 1 << 20); break;                       // blank lines before every line start
    case 1: m = repeatTo(" \n", 1 << 20); break;                      // whitespace lines
    case 2: m = "1. a" + repeatTo(" ", 1 << 20) + "x"; break;        // one long numbered line
    case 3: m = repeatTo("方案A方案B", 1 << 20); break;                  // a match every few bytes
    case 4: m = repeatTo("1. 甲\n2. 乙\n", 1 << 20); break;            // many numbered blocks
    case 5: m = repeatTo("> \n", 1 << 20); break;                     // quote lines
    case 6: m = repeatTo("e\u0301", 1 << 20); break;                  // combining marks
    case 7: m = repeatTo("**A** ", 1 << 20); break;                   // bold runs on one line
    case 8: m = repeatTo("1.\n", 1 << 20); break;                     // bare list numbers
    case 9: m = repeatTo("a\n", 1 << 20); break;                      // many short lines
    case 10: m = repeatTo("r\n* \n", 1 << 20); break;                 // lines that start like a recap
    case 11: m = std::string(1 << 20, 'x'); break;                    // one long line
    default: m = repeatTo("A. 甲\nB. 乙\n- **C** 丙\n", 1 << 20); break; // option-like lines
  }
  m += kEnd;
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mcp::detect(m));
    benchmark::DoNotOptimize(mcp::extractOptionLabels(m));
    benchmark::DoNotOptimize(mcp::allowsMultipleSelection(m));
    benchmark::DoNotOptimize(mcp::cleanProseQuestionForDisplay(m, 180));
  }
  state.counters["aim_ratio"] = msSince(start) / static_cast<double>(state.iterations()) / 10;
}
BENCHMARK(BM_DetectAdversarial1MB)->DenseRange(0, 12)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
