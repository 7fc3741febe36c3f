// Whole-history loads and pages: load(limit 400) of a generated 200 MB Claude Code
// transcript (lines of 1 to 100 KB) against reading and splitting the same file, each
// in a child process so that its peak memory is its own; a first paint whose last cards
// are huge (it reads every window, 15.5 MiB in all); page(cardLimit 20) over 20,000 events.
#include "core/history/agent_session_content_source.h"
#include "core/history/session_history_paginator.h"
#include "platform/files.h"
#include "platform/json_full.h"

#include "bench/bench_dir.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using flarepost::AgentSession;
using flarepost::AgentSessionContentSource;
using flarepost::SessionHistoryPaginator;
using flarepost::WireSessionEvent;
using flarepost::WireSessionEventKind;
using Json = platform::json::Json;

// A function-local static, so the directory is created on first call and shared by every benchmark
// in the process; both generated transcripts are written into it.
const fs::path& benchDir() {
  static const bench::BenchDir dir("harrow-bench-history-");
  return dir.path();
}

// Builds one JSONL line around `size` bytes of filler, whose letter cycles with i (i = 27 gives
// 'b'). The caller draws the size from rng before this call draws the content kind. With allowUser
// false, rng() % 3 picks only text, tool_use or tool_result content; with true, a fourth case, a
// user message whose content is a bare string, becomes possible.
std::string claudeLine(std::mt19937& rng, int i, std::size_t size, bool allowUser) {
  const std::string filler(size, static_cast<char>('a' + i % 26));
  const std::string uuid = "uuid-" + std::to_string(i);
  // Both fields stay two digits: 10 + (i / 60) % 50 and 10 + i % 50 range from 10 to 59. For
  // example, i = 125 gives minute 12 and second 35.
  const std::string ts = "2026-01-01T00:" + std::to_string(10 + (i / 60) % 50) + ":" + std::to_string(10 + i % 50) + ".000Z";
  Json content;
  std::string type = "assistant";
  switch (rng() % (allowUser ? 4 : 3)) {
    case 0:
      content = Json::array({{{"type", "text"}, {"text", filler}}});
      break;
    case 1:
      content = Json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", filler}}}}});
      break;
    case 2:
      type = "user";
      content = Json::array({{{"type", "tool_result"}, {"content", filler}}});
      break;
    default:
      type = "user";
      content = filler;
      break;
  }
  // role repeats type, so tool_result lines go out as user-role messages. The trailing newline
  // makes each return exactly one JSONL line, and the caller counts its full length toward the
  // file size.
  return Json{{"type", type}, {"uuid", uuid}, {"timestamp", ts}, {"message", {{"role", type}, {"content", content}}}}.dump() +
         "\n";
}

fs::path transcript200MB() {
  const fs::path p = benchDir() / "claude-200mb.jsonl";
  // An existing file is returned without any check of its size or content, so the large generation
  // runs at most once while the directory lasts.
  if (fs::exists(p)) return p;
  std::ofstream out(p, std::ios::binary);
  std::mt19937 rng(7);
  std::uint64_t written = 0;
  // The target is decimal (200,000,000 bytes), and the loop stops after the first line that
  // reaches it, so the file ends slightly past it. Filler sizes run from 1,000 to 99,998 bytes,
  // because rng() % 99000 is at most 98,998.
  for (int i = 0; written < 200ull * 1000 * 1000; ++i) {
    const std::string line = claudeLine(rng, i, 1000 + rng() % 99000, true);
    out << line;
    written += line.size();
  }
  return p;
}

// A prompt, then 16 MiB of replies: no window up to 8 MiB shows two cards.
fs::path hugeLastCards() {
  const fs::path p = benchDir() / "huge-last-cards.jsonl";
  if (fs::exists(p)) return p;
  std::ofstream out(p, std::ios::binary);
  std::mt19937 rng(9);
  // This is the only string-content user line in the file, since every later line is generated
  // with allowUser false. 16ull << 20 below is 16 MiB of replies, each with 50,000 to 99,999 bytes
  // of filler.
  out << Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "start"}}}}.dump() << "\n";
  std::uint64_t written = 0;
  for (int i = 0; written < (16ull << 20); ++i) {
    const std::string line = claudeLine(rng, i, 50000 + rng() % 50000, false);
    out << line;
    written += line.size();
  }
  return p;
}

// Sets only the id, agent type and source path; every other AgentSession field keeps its default.
AgentSession claudeSession(const fs::path& path) {
  AgentSession s;
  s.sessionId = "bench";
  s.agentType = AgentSession::AgentType::claude;
  s.sourcePath = path.string();
  return s;
}

// Both fields stay 0 when inChild cannot create its pipe.
struct ChildRun {
  double seconds = 0;
  double peakMiB = 0;
};

// Runs fn in a child process: its wall time and its own peak resident memory.
template <class Fn>
ChildRun inChild(Fn&& fn) {
  // The child's memory is separate from the parent's, so its timing comes back over this pipe.
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The clock starts inside the child after the fork, so only fn is timed, not the fork itself.
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // If fn ends the child with _exit, as the load lambda does on a wrong event count, nothing is
    // written here.
    [[maybe_unused]] auto n = ::write(fds[1], &s, sizeof s);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  // The parent closed its write end above, so this read blocks only until the child writes or
  // exits. A child that exits without writing gives end-of-file, and seconds stays 0.
  [[maybe_unused]] auto n = ::read(fds[0], &run.seconds, sizeof run.seconds);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  // wait4 reaps the child and fills in its rusage. On Linux ru_maxrss is in kilobytes, so dividing
  // by 1024 gives MiB of the child's peak resident set.
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

void BM_Load400Of200MBClaudeTranscript(benchmark::State& state) {
  const fs::path path = transcript200MB();
  const auto session = claudeSession(path);
  for (auto _ : state) {
    // The baseline reads the whole file, then splits it into views at each newline and skips empty
    // lines (nl == 0). A final line with no newline is still kept, because substr(0, npos) takes
    // the rest before the break.
    const ChildRun baseline = inChild([&] {
      auto text = platform::files::read(path);
      std::vector<std::string_view> lines;
      std::string_view rest(*text);
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        if (nl != 0) lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
      benchmark::DoNotOptimize(lines);
    });
    std::size_t events = 0;
    // A result count other than 400 makes the child exit with status 1 before it writes its time,
    // which leaves load.seconds at 0.
    const ChildRun load = inChild([&] {
      auto got = AgentSessionContentSource::load(session, 400);
      events = got.size();
      benchmark::DoNotOptimize(got);
      if (got.size() != 400) ::_exit(1);
    });
    // With manual time, only the load child's wall time is reported as the iteration time. The
    // split baseline appears only in the counters, and a time_ratio above 1 means load was slower
    // than read-and-split.
    state.SetIterationTime(load.seconds);
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
    state.counters["load_s"] = load.seconds;
    state.counters["split_s"] = baseline.seconds;
    state.counters["time_ratio"] = load.seconds / baseline.seconds;
    state.counters["load_peak_MiB"] = load.peakMiB;
    state.counters["split_peak_MiB"] = baseline.peakMiB;
    benchmark::DoNotOptimize(events);
  }
}
// One iteration, because each one runs two child processes over the whole 200 MB file.
BENCHMARK(BM_Load400Of200MBClaudeTranscript)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// rchar in /proc/self/io counts the bytes this process has passed through read-style calls,
// page-cache hits included. The stream reads it as "name: value" pairs and returns 0 if the file
// or key is missing, which makes the difference below 0.
std::uint64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

void BM_FirstPaintHugeLastCards(benchmark::State& state) {
  const auto session = claudeSession(hugeLastCards());
  std::uint64_t read = 0;
  std::size_t events = 0;
  for (auto _ : state) {
    const std::uint64_t before = bytesRead();
    auto got = AgentSessionContentSource::loadForPhoneFirstPaint(session, 50, 2);
    // The difference covers every read the process made between the two samples, not only the
    // reads of this call.
    read = bytesRead() - before;
    events = got.size();
    benchmark::DoNotOptimize(got);
  }
  // Both counters hold the last iteration's values, not an average.
  state.counters["read_MiB"] = static_cast<double>(read) / (1 << 20);
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_FirstPaintHugeLastCards)->Unit(benchmark::kMillisecond);

// Kinds follow rng() % 10: 0 is a user message (10%), 1–3 a tool call, 4–6 a tool result and 7–9
// an assistant message (30% each). seq runs from 1 to 20,000 in creation order before the shuffle.
std::vector<WireSessionEvent> twentyThousandEvents() {
  std::vector<WireSessionEvent> out;
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    WireSessionEvent e;
    e.id = std::to_string(rng());
    e.sessionId = "claude:bench";
    e.seq = i + 1;
    const auto r = rng() % 10;
    e.kind = r == 0 ? WireSessionEventKind::userMessage
                    : r < 4 ? WireSessionEventKind::toolCall : r < 7 ? WireSessionEventKind::toolResult
                                                              : WireSessionEventKind::assistantMessage;
    e.text = std::string(200, 'x');
    out.push_back(std::move(e));
  }
  // The shuffle reuses the same generator, so the run is repeatable, and the vector handed to page
  // is not in seq order.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

void BM_PageNewest20Cards(benchmark::State& state) {
  const auto events = twentyThousandEvents();
  for (auto _ : state) benchmark::DoNotOptimize(SessionHistoryPaginator::page(events, std::nullopt, std::nullopt, 20));
}
BENCHMARK(BM_PageNewest20Cards)->Unit(benchmark::kMillisecond);

void BM_PageDeep20Cards(benchmark::State& state) {
  const auto events = twentyThousandEvents();
  // Same call as BM_PageNewest20Cards, except that 1000 goes in the position where that one passes
  // std::nullopt.
  for (auto _ : state) benchmark::DoNotOptimize(SessionHistoryPaginator::page(events, std::nullopt, 1000, 20));
}
BENCHMARK(BM_PageDeep20Cards)->Unit(benchmark::kMillisecond);

}  // namespace
