// The hook bridge is started for every tool call of every agent: how much slower is
// one `harrow-cli bridge` run than `/bin/true` reading the same input, and how much
// memory does it take? Runs alternate between the two so that both see the same machine.
// Counters: bridge and true mean wall time (ms), their ratio, and the bridge's peak RSS (MB),
// measured through /usr/bin/time: a child's own rusage would carry this process's size
// across exec. BM_FixtureEventKinds prints a table over every event kind the real agents sent.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/foundation/config.h"
#include "platform/json_full.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = platform::json::Json;

struct Sample {
  double ms = 0;
};

// Runs argv with standard input from `input` and output to /dev/null.
Sample spawnOnce(const std::vector<std::string>& argv, const fs::path& input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return {};
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return {std::chrono::duration<double, std::milli>(end - start).count()};
}

// The largest peak RSS in KB of a few runs, or -1 without /usr/bin/time.
long peakRssKb(const std::vector<std::string>& argv, const fs::path& input, int runs = 5) {
  if (::access("/usr/bin/time", X_OK) != 0) return -1;
  const fs::path report = fs::temp_directory_path() / ("bridge-bench-rss-" + std::to_string(::getpid()));
  long peak = -1;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", report.string()};
    timed.insert(timed.end(), argv.begin(), argv.end());
    spawnOnce(timed, input);
    std::ifstream in(report);
    long kb = -1;
    if (in >> kb) peak = std::max(peak, kb);
  }
  fs::remove(report);
  return peak;
}

struct Comparison {
  double bridgeMs = 0;
  double trueMs = 0;
  long peakKb = -1;
  double ratio() const { return trueMs > 0 ? bridgeMs / trueMs : 0; }
};

Comparison compare(const std::vector<std::string>& bridgeArgs, const fs::path& input, int rounds) {
  Comparison c;
  // Warm the page cache for both programs first.
  spawnOnce(bridgeArgs, input);
  spawnOnce({"/bin/true"}, input);
  for (int i = 0; i < rounds; ++i) {
    c.bridgeMs += spawnOnce(bridgeArgs, input).ms;
    c.trueMs += spawnOnce({"/bin/true"}, input).ms;
  }
  c.bridgeMs /= rounds;
  c.trueMs /= rounds;
  c.peakKb = peakRssKb(bridgeArgs, input);
  return c;
}

void interleaved(benchmark::State& state, const std::vector<std::string>& bridgeArgs, const fs::path& input) {
  for (auto _ : state) {
    const Comparison c = compare(bridgeArgs, input, 300);
    state.counters["bridge_ms"] = c.bridgeMs;
    state.counters["true_ms"] = c.trueMs;
    state.counters["ratio"] = c.ratio();
    state.counters["peak_rss_MB"] = static_cast<double>(c.peakKb) / 1024.0;
  }
}

std::vector<std::string> bridgeArgs(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{HARROW_BIN_HARROW_CLI, "bridge"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

void BM_ClaudePreToolUseWithDaemon(benchmark::State& state) {
  testsupport::DaemonHome home;
  testsupport::TestDaemon daemon(home.socketPath());
  const fs::path input = testsupport::fixture("claude-code/permission-request/hooks/003-PreToolUse.json");
  interleaved(state, bridgeArgs({"--source", "claude"}), input);
}
BENCHMARK(BM_ClaudePreToolUseWithDaemon)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ClaudePreToolUseNoDaemon(benchmark::State& state) {
  testsupport::DaemonHome home;
  const fs::path input = testsupport::fixture("claude-code/permission-request/hooks/003-PreToolUse.json");
  interleaved(state, bridgeArgs({"--source", "claude"}), input);
}
BENCHMARK(BM_ClaudePreToolUseNoDaemon)->Iterations(1)->Unit(benchmark::kMillisecond);

// Cursor with its workspace steps on and 100 workspaces in its storage.
void BM_CursorWith100Workspaces(benchmark::State& state) {
  testsupport::DaemonHome home;
  testsupport::TestDaemon daemon(home.socketPath());
  flarepost::Config config = flarepost::Config::load();
  config.cursorMcpEnabled = true;
  config.globalRulesEnabled = true;
  config.globalRulesCursorFile = true;
  config.globalRules.push_back({"r1", "Brief", "Be brief.", true, true, 0, std::nullopt});
  (void)config.save();
  const fs::path storage = home.home() / ".config" / "Cursor" / "User" / "workspaceStorage";
  for (int i = 0; i < 100; ++i) {
    fs::path project = home.home() / "work" / ("p" + std::to_string(i));
    fs::create_directories(project);
    fs::create_directories(storage / ("ws" + std::to_string(i)));
    std::ofstream(storage / ("ws" + std::to_string(i)) / "workspace.json")
        << "{\"folder\":\"file://" << project.string() << "\"}";
  }
  const fs::path input = home.home() / "payload.json";
  std::ofstream(input) << R"({"conversation_id":"c1","command":"ls","workspace_roots":[")"
                       << (home.home() / "work" / "p57").string() << R"("]})";
  interleaved(state, bridgeArgs({"--source", "cursor", "--event", "beforeShellExecution"}), input);
}
BENCHMARK(BM_CursorWith100Workspaces)->Iterations(1)->Unit(benchmark::kMillisecond);

// A Codex event without a transcript path: the rollout is looked up among 20,000.
void BM_CodexLookupOver20000Rollouts(benchmark::State& state) {
  testsupport::DaemonHome home;
  testsupport::TestDaemon daemon(home.socketPath());
  const fs::path sessions = home.home() / ".codex" / "sessions";
  for (int day = 0; day < 100; ++day) {
    fs::path dir = sessions / "2026" / "11" / std::to_string(day);
    fs::create_directories(dir);
    for (int i = 0; i < 200; ++i) {
      char id[64];
      std::snprintf(id, sizeof id, "01a273ad-9f8b-7762-b8b5-%012d", day * 200 + i);
      std::ofstream(dir / ("rollout-2026-11-01T08-00-00-" + std::string(id) + ".jsonl"));
    }
  }
  const fs::path input = home.home() / "payload.json";
  std::ofstream(input) << R"({"hook_event_name":"PostToolUse","session_id":"01a273ad-9f8b-7762-b8b5-000000010000"})";
  interleaved(state, bridgeArgs({"--source", "codex"}), input);
}
BENCHMARK(BM_CodexLookupOver20000Rollouts)->Iterations(1)->Unit(benchmark::kMillisecond);

// Claude Code's payloads name their transcript under the recording machine's home. The bench
// lays the fixture's transcript out where Claude Code keeps it in the temporary HOME
// (~/.claude/projects/<encoded cwd>/<session>.jsonl) and points the payload's
// "transcript_path" at it; the payload is otherwise left byte for byte as recorded.
// `bulkRows` rows of about 20 KB (a real tool result and a real answer, lengthened) go
// before the fixture's own rows, so the newest rows stay those the agent wrote.
fs::path laidOutPayload(const fs::path& payload, const fs::path& home, int bulkRows) {
  std::string text = testsupport::readFile(payload);
  const Json doc = platform::json::parse(text).value_or(Json::object());
  const Json* recorded = doc.is_object() && doc.contains("transcript_path") ? &doc["transcript_path"] : nullptr;
  if (!recorded || !recorded->is_string()) return payload;
  const std::string from = recorded->get<std::string>();
  const fs::path source = payload.parent_path().parent_path() / "transcripts" / fs::path(from).filename();
  const std::string marker = "/.claude/projects/";
  const std::size_t at = from.find(marker);
  if (at == std::string::npos || !fs::exists(source)) return payload;
  const fs::path to = home / from.substr(at + 1);
  fs::create_directories(to.parent_path());
  std::ofstream out(to, std::ios::binary);
  if (bulkRows > 0) {
    std::string prose;
    while (prose.size() < 20000) prose += "The loader now streams rows and skips malformed lines; 缓存按路径与修改时间保存。\n";
    // Templates: the fixture's first tool-result row and first text answer, as written, with
    // their text lengthened in place.
    std::vector<std::string> bulk;
    bool tool = false, answer = false;
    for (const std::string& line : testsupport::fixtureLines(fs::relative(source, testsupport::fixture("")).string())) {
      const Json row = platform::json::parse(line).value_or(Json());
      const Json message = row.is_object() ? row.value("message", Json()) : Json();
      const Json content = message.is_object() ? message.value("content", Json()) : Json();
      if (!content.is_array() || content.empty() || !content[0].is_object()) continue;
      const std::string kind = content[0].value("type", "");
      const char* key = kind == "tool_result" && !tool ? "content"
                        : kind == "text" && row.value("type", "") == "assistant" && !answer ? "text"
                                                                                             : nullptr;
      if (!key || !content[0][key].is_string()) continue;
      const std::string written = platform::json::compact(content[0][key]);
      const std::size_t at = line.find(written);
      if (at == std::string::npos) continue;
      bulk.push_back(line.substr(0, at) + platform::json::compact(Json(prose)) + line.substr(at + written.size()));
      (kind == "text" ? answer : tool) = true;
    }
    for (int i = 0; i < bulkRows && !bulk.empty(); ++i) out << bulk[static_cast<std::size_t>(i) % bulk.size()] << '\n';
  }
  out << testsupport::readFile(source);
  out.close();
  text.replace(text.find(from), from.size(), to.string());
  const fs::path rewritten = home / "payload.json";
  std::ofstream(rewritten, std::ios::binary) << text;
  return rewritten;
}

// Every event kind the real agents sent (the hook fixtures of Claude Code and Codex), with the
// test daemon answering at once: prints one line per kind with its ratio to /bin/true and its
// peak RSS against the goals (non-blocking events 2x, Stop 3x, 8 MB each). Claude Code's events
// run with their transcript in place, and again with 2,000 rows of 20 KB before it
// ("claude+2k"). A PermissionRequest waits for the phone in real use, so only its memory has a
// goal. The first run in a fresh home is measured apart (first_MB): an event that raises an
// alert does so only then, later runs drop it as a repeat. Counters: the worst ratio among the
// non-blocking kinds and the largest peak RSS.
void BM_FixtureEventKinds(benchmark::State& state) {
  struct Agent {
    const char* label;
    const char* source;
    const char* folder;
    int bulkRows;
  };
  for (auto _ : state) {
    double worstRatio = 0, worstPeakMb = 0;
    std::printf("\n%-9s %-20s %9s %9s %7s %9s %9s  %s\n", "agent", "event", "bridge_ms", "true_ms", "ratio",
                "first_MB", "peak_MB", "goal");
    for (const Agent agent : {Agent{"claude", "claude", "claude-code", 0}, Agent{"claude+2k", "claude", "claude-code", 2000},
                              Agent{"codex", "codex", "codex", 0}}) {
      std::map<std::string, fs::path> byEvent;  // the first recorded payload of each kind
      for (const auto& entry : fs::recursive_directory_iterator(testsupport::fixture(agent.folder))) {
        const fs::path& p = entry.path();
        if (p.extension() != ".json" || p.parent_path().filename() != "hooks") continue;
        const std::string stem = p.stem().string();
        const std::string event = stem.substr(stem.find('-') + 1);
        auto [it, fresh] = byEvent.emplace(event, p);
        if (!fresh && p < it->second) it->second = p;
      }
      for (const auto& [event, recorded] : byEvent) {
        testsupport::DaemonHome home;
        testsupport::TestDaemon daemon(home.socketPath());
        const fs::path payload = laidOutPayload(recorded, home.home(), agent.bulkRows);
        const long firstKb = peakRssKb(bridgeArgs({"--source", agent.source}), payload, 1);
        const Comparison c = compare(bridgeArgs({"--source", agent.source}), payload, 150);
        const double firstMb = static_cast<double>(firstKb) / 1024.0;
        const double peakMb = static_cast<double>(std::max(firstKb, c.peakKb)) / 1024.0;
        const bool held = event == "PermissionRequest";
        const double goal = event == "Stop" ? 3.0 : 2.0;
        const bool met = (held || c.ratio() <= goal) && peakMb <= 8.0;
        if (!held) worstRatio = std::max(worstRatio, c.ratio());
        worstPeakMb = std::max(worstPeakMb, peakMb);
        char goalText[48];
        std::snprintf(goalText, sizeof goalText, held ? "<= 8 MB" : "<= %.0fx, <= 8 MB", goal);
        std::printf("%-9s %-20s %9.2f %9.2f %6.2fx %9.1f %9.1f  %s %s\n", agent.label, event.c_str(), c.bridgeMs,
                    c.trueMs, c.ratio(), firstMb, peakMb, goalText, met ? "met" : "MISSED");
      }
    }
    std::fflush(stdout);
    state.counters["worst_ratio"] = worstRatio;
    state.counters["worst_peak_rss_MB"] = worstPeakMb;
  }
}
BENCHMARK(BM_FixtureEventKinds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
