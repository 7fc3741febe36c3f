// The bridge's safety net on large files:
// - the transcript readers on a 100 MB transcript (wanted row last, then 50 rows from
//   the end) against a plain read of its last MiB; the same on a 10 MB one shows the
//   cost does not grow with the file (ratio counters: reader / last-MiB read);
// - one ring-log append when the log already holds 200 lines of 256 KiB, against a
//   plain read and atomic write of the same bytes;
// - a Cursor preToolUse hook run with all four ring logs full, against /bin/true;
// - Claude Code's Stop hook (the prose safety net) against /bin/true on the same stdin, with
//   peak memory, and with last messages of 8, 16 and 64 MB.
//   HARROW_BENCH_CLI=path runs another harrow-cli build (before/after figures).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/bench_dir.h"

#include <benchmark/benchmark.h>

#include "cli/stop_safety_net.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using flarepost::cli::StopSafetyNet;
using Json = platform::json::Json;
using Clock = std::chrono::steady_clock;

const fs::path& benchDir() {
  static const bench::BenchDir dir("harrow-safety-bench-");
  return dir.path();
}

const std::string& wantedRow() {
  static const std::string row =
      Json{{"type", "assistant"},
           {"message",
            {{"content",
              {{{"type", "text"}, {"text", "Which one?\n1. Alpha\n2. Beta"}},
               {{"type", "tool_use"},
                {"name", "AskQuestion"},
                {"input", {{"question", "Pick"}, {"options", {"a", "b"}}}}}}}}}}
          .dump();
  return row;
}

// A transcript of about `megabytes` of user rows, the wanted row `fromEnd` rows before the end.
fs::path transcript(int megabytes, int fromEnd) {
  const fs::path p = benchDir() / ("t-" + std::to_string(megabytes) + "-" + std::to_string(fromEnd) + ".jsonl");
  if (fs::exists(p)) return p;
  const std::string filler =
      Json{{"type", "user"}, {"message", {{"content", {{{"type", "tool_result"}, {"content", std::string(2000, 'x')}}}}}}}.dump();
  std::ofstream out(p);
  const std::size_t rows = static_cast<std::size_t>(megabytes) * 1024 * 1024 / (filler.size() + 1);
  for (std::size_t i = 0; i < rows; ++i) {
    if (rows - i == static_cast<std::size_t>(fromEnd) + 1) out << wantedRow() << '\n';
    out << filler << '\n';
  }
  if (fromEnd == 0) out << wantedRow() << '\n';
  return p;
}

double lastMiBReadMs(const fs::path& p, int rounds) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::string buf(1 << 20, '\0');
    const off_t from = size > static_cast<off_t>(buf.size()) ? size - static_cast<off_t>(buf.size()) : 0;
    benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), from));
    ::close(fd);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

template <class F>
double timeMs(int rounds, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

void readers(benchmark::State& state, int megabytes, int fromEnd) {
  const fs::path p = transcript(megabytes, fromEnd);
  const Json payload = {{"transcript_path", p.string()}};
  constexpr int kRounds = 50;
  for (auto _ : state) {
    lastMiBReadMs(p, 5);  // page cache warm
    const double base = lastMiBReadMs(p, kRounds);
    const double text = timeMs(kRounds, [&] {
      auto r = StopSafetyNet::extractAssistantTextFromTranscript(p.string());
      if (!r) state.SkipWithError("no text found");
      benchmark::DoNotOptimize(r);
    });
    const double question = timeMs(kRounds, [&] {
      auto r = StopSafetyNet::extractBuiltInQuestion(payload);
      if (!r) state.SkipWithError("no question found");
      benchmark::DoNotOptimize(r);
    });
    state.counters["last_MiB_ms"] = base;
    state.counters["text_ms"] = text;
    state.counters["question_ms"] = question;
    state.counters["text_ratio"] = text / base;
    state.counters["question_ratio"] = question / base;
  }
}

void BM_Readers100MBLast(benchmark::State& s) { readers(s, 100, 0); }
void BM_Readers100MB50FromEnd(benchmark::State& s) { readers(s, 100, 50); }
void BM_Readers10MB50FromEnd(benchmark::State& s) { readers(s, 10, 50); }
BENCHMARK(BM_Readers100MBLast)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Readers100MB50FromEnd)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Readers10MB50FromEnd)->Iterations(1)->Unit(benchmark::kMillisecond);

// Fills a ring log with 200 lines whose payloads are `bytes` long.
void fillRingLog(const fs::path& log, std::size_t bytes) {
  std::string out;
  const std::string line = Json{{"payload", {{"b", std::string(bytes, 'x')}}}, {"ts", "2025-01-02T03:04:05Z"}}.dump();
  for (int i = 0; i < 200; ++i) out += line + "\n";
  (void)platform::files::writeAtomic(log, out, 0600);
}

void BM_RingLogAppendOver200LinesOf256KiB(benchmark::State& state) {
  testsupport::DaemonHome home;
  const fs::path log = StopSafetyNet::stopPayloadsLog();
  fillRingLog(log, 256 * 1024 - 64);
  const Json record = {{"b", std::string(2000, 'y')}};
  constexpr int kRounds = 20;
  for (auto _ : state) {
    const double plain = timeMs(kRounds, [&] {
      auto bytes = platform::files::read(log);
      (void)platform::files::writeAtomic(log, *bytes, 0600, platform::files::Durability::cache);
    });
    const double append = timeMs(kRounds, [&] { StopSafetyNet::dump(record, log); });
    state.counters["append_ms"] = append;
    state.counters["read_write_ms"] = plain;
    state.counters["ratio"] = append / plain;
  }
}
BENCHMARK(BM_RingLogAppendOver200LinesOf256KiB)->Iterations(1)->Unit(benchmark::kMillisecond);

double spawnMs(const std::vector<std::string>& argv, const fs::path& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  double ms = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  posix_spawn_file_actions_destroy(&actions);
  return ms;
}

// Cursor's pre-tool hook for a shell command: the probe log is read and rewritten on
// every run; the other three logs are full too. The same hook as "postToolUse" writes
// no ring log: the difference is the logs' cost.
void cursorHook(benchmark::State& state, const char* event, bool fullLogs) {
  testsupport::DaemonHome home;
  testsupport::TestDaemon daemon(home.socketPath());
  fs::create_directories(home.dataRoot());
  if (fullLogs) {
    for (const fs::path& log : {StopSafetyNet::stopPayloadsLog(), StopSafetyNet::preToolProbeLog(),
                                StopSafetyNet::preToolAskLog(), StopSafetyNet::preToolAskFailuresLog()}) {
      fillRingLog(log, 2000);
    }
  }
  const fs::path input = home.home() / "payload.json";
  std::ofstream(input) << R"({"conversation_id":"c1","tool_name":"Shell","tool_input":{"command":"ls"}})";
  const std::vector<std::string> bridge{HARROW_BIN_HARROW_CLI, "bridge", "--source", "cursor", "--event", event};
  constexpr int kRounds = 200;
  for (auto _ : state) {
    spawnMs(bridge, input);
    spawnMs({"/bin/true"}, input);
    double bridgeMs = 0, trueMs = 0;
    for (int i = 0; i < kRounds; ++i) {
      bridgeMs += spawnMs(bridge, input);
      trueMs += spawnMs({"/bin/true"}, input);
    }
    state.counters["bridge_ms"] = bridgeMs / kRounds;
    state.counters["true_ms"] = trueMs / kRounds;
    state.counters["ratio"] = bridgeMs / trueMs;
  }
}

void BM_CursorPreToolUseWithFullRingLogs(benchmark::State& s) { cursorHook(s, "preToolUse", true); }
void BM_CursorPostToolUseWithoutRingLogs(benchmark::State& s) { cursorHook(s, "postToolUse", false); }
BENCHMARK(BM_CursorPreToolUseWithFullRingLogs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorPostToolUseWithoutRingLogs)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Claude Code's Stop hook ----

// The harrow-cli under test: HARROW_BENCH_CLI (an older build, for before/after figures) or this tree's.
std::string cliUnderTest() {
  const char* env = std::getenv("HARROW_BENCH_CLI");
  return env && *env ? env : HARROW_BIN_HARROW_CLI;
}

// Peak resident memory of one run in KiB, as GNU time reports it (its own few hundred KiB
// are the floor; /bin/true shows it).
long peakKb(const std::vector<std::string>& argv, const fs::path& input) {
  const fs::path out = benchDir() / "peak.txt";
  std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", out.string()};
  timed.insert(timed.end(), argv.begin(), argv.end());
  if (spawnMs(timed, input) <= 0) return 0;
  std::ifstream in(out);
  long kb = 0;
  in >> kb;
  return kb;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// About 20 KB: a report with headings, lists, code and a table, then `ending`.
std::string report(std::size_t bytes, const std::string& ending) {
  std::string m;
  for (int section = 1; m.size() < bytes; ++section) {
    m += "## 第" + std::to_string(section) + "部分：改动说明\n\n";
    m += "这一部分调整了会话索引的读取方式，避免在大文件上重复解析。The parser now streams rows and skips "
         "malformed lines instead of failing the whole transcript.\n\n";
    m += "- 读取：按行解析，跳过坏行\n- 缓存：按路径与修改时间缓存尾部\n\n";
    m += "```swift\nlet rows = try reader.tail(path: url, maxLines: 80)\n```\n\n";
    m += "| 文件 | 改动 |\n|---|---|\n| SessionIndex.swift | 缓存 |\n\n";
  }
  return m + ending;
}

const std::string kChoiceEnding = "接下来有几个方向，你选哪个？\n1. 先修复登录超时\n2. 优化缓存失效策略\n3. 补齐端到端测试\n";
const std::string kSummaryEnding = "全部测试已通过，改动已提交。\n";

// A Stop payload as Claude Code sends it, with `message` as the turn's last text.
fs::path stopPayload(const std::string& name, const std::string& message) {
  Json payload = Json::parse(testsupport::fixtureText("claude-code/permission-request/hooks/008-Stop.json"));
  payload["last_assistant_message"] = message;
  payload["transcript_path"] = (benchDir() / "absent.jsonl").string();
  const fs::path p = benchDir() / (name + ".json");
  std::ofstream(p) << payload.dump();
  return p;
}

// Interleaved runs of the Stop hook and of /bin/true on the same stdin; medians, their ratio
// and both peaks (medians of five runs, and the first run's).
void stopHook(benchmark::State& state, const std::string& message) {
  testsupport::DaemonHome home;
  testsupport::TestDaemon daemon(home.socketPath());
  fs::create_directories(home.dataRoot());
  const fs::path input = stopPayload("stop", message);
  const std::vector<std::string> bridge{cliUnderTest(), "bridge", "--source", "claude"};
  const std::vector<std::string> truth{"/bin/true"};
  constexpr int kRounds = 200;
  for (auto _ : state) {
    // The first run raises the alert; later ones find it raised (the steady state).
    std::vector<double> bridgeKb, trueKb;
    for (int i = 0; i < 5; ++i) {
      bridgeKb.push_back(static_cast<double>(peakKb(bridge, input)));
      trueKb.push_back(static_cast<double>(peakKb(truth, input)));
    }
    const double firstKb = bridgeKb.front();
    std::vector<double> bridgeMs, trueMs;
    for (int i = 0; i < kRounds; ++i) {
      bridgeMs.push_back(spawnMs(bridge, input));
      trueMs.push_back(spawnMs(truth, input));
    }
    state.counters["stop_ms"] = median(bridgeMs);
    state.counters["true_ms"] = median(trueMs);
    state.counters["ratio"] = median(bridgeMs) / median(trueMs);
    state.counters["stop_peak_MB"] = median(bridgeKb) / 1024;
    state.counters["first_stop_peak_MB"] = firstKb / 1024;
    state.counters["true_peak_MB"] = median(trueKb) / 1024;
  }
}

void BM_StopClaudeFixture(benchmark::State& s) {
  stopHook(s, Json::parse(testsupport::fixtureText("claude-code/permission-request/hooks/008-Stop.json"))
                  .at("last_assistant_message"));
}
void BM_StopReport20KBChoice(benchmark::State& s) { stopHook(s, report(20000, kChoiceEnding)); }
void BM_StopReport20KBSummary(benchmark::State& s) { stopHook(s, report(20000, kSummaryEnding)); }
BENCHMARK(BM_StopClaudeFixture)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopReport20KBChoice)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopReport20KBSummary)->Iterations(1)->Unit(benchmark::kMillisecond);

// Huge last messages: the hook's time against /bin/true on the same stdin at 8, 16 and 64 MB;
// ratio_to_8MB near the size ratio means the cost follows the input's reading and parsing only.
void BM_StopHugeMessage(benchmark::State& state) {
  testsupport::DaemonHome home;
  testsupport::TestDaemon daemon(home.socketPath());
  fs::create_directories(home.dataRoot());
  const std::vector<std::string> bridge{cliUnderTest(), "bridge", "--source", "claude"};
  static double eightMs = 0;
  const std::size_t mb = static_cast<std::size_t>(state.range(0));
  const fs::path input = stopPayload("huge", report(mb << 20, kChoiceEnding));
  for (auto _ : state) {
    std::vector<double> bridgeMs, trueMs;
    for (int i = 0; i < 3; ++i) {
      bridgeMs.push_back(spawnMs(bridge, input));
      trueMs.push_back(spawnMs({"/bin/true"}, input));
    }
    const double ms = median(bridgeMs);
    if (mb == 8) eightMs = ms;
    state.counters["stop_ms"] = ms;
    state.counters["true_ms"] = median(trueMs);
    state.counters["ratio_to_8MB"] = eightMs > 0 ? ms / eightMs : 0;
    state.counters["MB"] = static_cast<double>(mb);
  }
}
BENCHMARK(BM_StopHugeMessage)->Arg(8)->Arg(16)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
