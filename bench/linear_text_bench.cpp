// Text rules over outside text of growing size. Prints, for each input shape, the
// time at 32, 64, 128 and 256 KiB and the ratio of the 256 KiB time to the 32 KiB
// time: about 8 is linear, about 64 quadratic.
//   linear_text_bench --long   the pipe-table shapes from 256 KiB to 8 MiB instead, the
//                              sizes interleaved over 9 rounds, medians: the last column is
//                              the 8 MiB time per byte over the 256 KiB one (1 is linear).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/pipe_table_expander.h"
#include "core/history/session_transcript_text.h"

namespace {

using flarepost::PipeTableExpander;
using flarepost::SessionTranscriptText;

struct Shape {
  const char* name;
  std::function<std::size_t(const std::string&)> work;
  std::string unit;
  std::string prefix;
};

std::string build(const Shape& s, std::size_t size) {
  std::string text = s.prefix;
  text.reserve(size + s.unit.size());
  while (text.size() < size) text += s.unit;
  return text;
}

// One run, in milliseconds.
double onceMs(const Shape& s, const std::string& input) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = s.work(input);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (n == static_cast<std::size_t>(-1)) std::puts("");
  return took.count();
}

// Best of several runs, in milliseconds.
double timeMs(const Shape& s, const std::string& input) {
  double best = 1e300;
  std::size_t sink = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    sink += s.work(input);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  if (sink == static_cast<std::size_t>(-1)) std::puts("");
  return best;
}

std::size_t expand(const std::string& s) { return PipeTableExpander::expand(s).size(); }
std::size_t display(const std::string& s) { return SessionTranscriptText::displayText(s).size(); }
std::size_t strip(const std::string& s) { return SessionTranscriptText::stripTagBlocks(s, "timestamp").size(); }

}  // namespace

// Sizes interleaved round by round, so that load on a shared machine falls on all alike.
void longRuns(const std::vector<Shape>& shapes) {
  const std::vector<std::size_t> kib = {256, 1024, 4096, 8192};
  std::printf("%-46s %9s %9s %9s %9s %9s\n", "input shape (medians of 9)", "256 KiB", "1 MiB", "4 MiB", "8 MiB",
              "per-byte");
  for (const auto& s : shapes) {
    std::vector<std::string> inputs;
    for (std::size_t k : kib) inputs.push_back(build(s, k << 10));
    std::vector<std::vector<double>> ms(kib.size());
    for (int round = 0; round < 9; ++round)
      for (std::size_t i = 0; i < kib.size(); ++i) ms[i].push_back(onceMs(s, inputs[i]));
    std::vector<double> med;
    for (auto& v : ms) {
      std::sort(v.begin(), v.end());
      med.push_back(v[v.size() / 2]);
    }
    std::printf("%-46s %7.2fms %7.2fms %7.2fms %7.2fms %9.2f\n", s.name, med[0], med[1], med[2], med[3],
                (med[3] / med[0]) / (static_cast<double>(kib[3]) / static_cast<double>(kib[0])));
  }
}

int main(int argc, char** argv) {
  const std::vector<Shape> shapes = {
      {"pipe table: separator rows", expand, "|-|\n", ""},
      {"pipe table: separators, single rows, text", expand, "|---|---|\n|---|\n| a | b |\ntext\n", ""},
      {"pipe table: one long table", expand, "| key | value |\n", ""},
      {"strip: many blocks", strip, "<timestamp>1</timestamp>x", ""},
      {"strip: unclosed openings", strip, "<timestamp>x", ""},
      {"strip: openings joined across removals", strip, "<timestamp>a</timestamp>", "<time"},
      {"display: many context blocks", display, "<system_reminder>r</system_reminder>text ", ""},
      {"display: task notification", display, "<summary>s ", "<task-notification>"},
      {"display: unclosed user query", display, "<user_query>q ", ""},
      {"display: request, unclosed browser context", display, "<in-app-browser-context x ", "## My request: "},
      {"display: request, unclosed image tags", display, "<image src=x ", "## My request: "},
      {"display: replayed transcript", display, "[1] user: <image a <in-app-browser-context\n",
       ">>> TRANSCRIPT START\n"},
  };
  if (argc > 1 && std::string_view(argv[1]) == "--long") {
    longRuns({shapes[0], shapes[1], shapes[2]});
    return 0;
  }
  std::printf("%-46s %9s %9s %9s %9s %7s\n", "input shape", "32 KiB", "64 KiB", "128 KiB", "256 KiB", "ratio");
  for (const auto& s : shapes) {
    std::vector<double> ms;
    for (std::size_t kib : {32, 64, 128, 256}) ms.push_back(timeMs(s, build(s, kib << 10)));
    std::printf("%-46s %7.2fms %7.2fms %7.2fms %7.2fms %7.1f\n", s.name, ms[0], ms[1], ms[2], ms[3], ms[3] / ms[0]);
  }
  return 0;
}
