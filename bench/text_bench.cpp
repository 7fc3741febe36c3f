// Text helpers over about 1 MB of mixed CJK/ASCII transcript-like text.
#include "platform/text.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Built once, on first call, by the lambda; lines are appended until the text reaches at least 1
// MiB (1,048,576 bytes), so the last line can overshoot slightly. Each line mixes CJK, an emoji
// with a modifier, a decomposed "e" plus combining accent next to a precomposed "é", and an em
// dash, so grapheme counting meets multi-code-point clusters.
const std::string& mixedText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i) {
      s += "user: 请帮我修复这个函数的错误 fix error " + std::to_string(i) +
           " in src/main.cpp 👍🏽 e\u0301t\u00e9 — ERROR: build failed at line " + std::to_string(i % 997) + "\n";
    }
    return s;
  }();
  return text;
}

// Same 1 MiB threshold, but pure ASCII with CRLF endings: the baseline against which the
// mixed-text grapheme cost is compared.
const std::string& asciiText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i) s += "assistant: running tests, step " + std::to_string(i) + " ok\r\n";
    return s;
  }();
  return text;
}

void BM_GraphemeLengthMixed(benchmark::State& state) {
  const std::string& text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(platform::text::length(text));
  // Bytes are iterations × text size, so the report shows throughput per byte of input rather than
  // per call.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GraphemeLengthMixed)->Unit(benchmark::kMillisecond);

void BM_GraphemeLengthAscii(benchmark::State& state) {
  const std::string& text = asciiText();
  for (auto _ : state) benchmark::DoNotOptimize(platform::text::length(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GraphemeLengthAscii)->Unit(benchmark::kMillisecond);

void BM_RegexAllMixed(benchmark::State& state) {
  const std::string& text = mixedText();
  // Compiled once, before the timed loop, so only matching is measured; the inline "(?i)" lets
  // "ERROR:" in each generated line match the lowercase pattern.
  const auto regex = platform::text::Regex::fixed(R"((?i)error:\s*(\w+) failed at line (\d+))");
  std::size_t found = 0;
  for (auto _ : state) {
    const auto matches = regex.all(text);
    found = matches.size();
    benchmark::DoNotOptimize(found);
  }
  // Holds the match count of the last iteration only; every iteration scans the same text.
  state.counters["matches"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexAllMixed)->Unit(benchmark::kMillisecond);

void BM_RegexSearchNoMatch(benchmark::State& state) {
  const std::string& text = mixedText();
  // The text always has "这个" right after "修复", never whitespace, so this search scans the full
  // megabyte without a match.
  const auto regex = platform::text::Regex::fixed(R"(修复\s+\d{6})");
  for (auto _ : state) benchmark::DoNotOptimize(regex.search(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexSearchNoMatch)->Unit(benchmark::kMillisecond);

void BM_FindCaseInsensitiveMixed(benchmark::State& state) {
  const std::string& text = mixedText();
  // " NOT THERE" never occurs, so every call scans the whole text; the accented uppercase needle
  // exercises case folding beyond ASCII.
  for (auto _ : state) benchmark::DoNotOptimize(platform::text::findCaseInsensitive(text, "ÉTÉ NOT THERE"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FindCaseInsensitiveMixed)->Unit(benchmark::kMillisecond);

}  // namespace
