// Cost of a hook through drover-bridge, and of decoding the hub's snapshot:
//  - one non-held event through drover-bridge to a running hub, against /bin/true started
//    the same way in the same run (counter "ratio");
//  - DroverBridge::decodeSessions of 10, 100 and 1000 sessions, against nlohmann::json::parse
//    of the same text (counter "ratio").
#include <benchmark/benchmark.h>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/json_full.h"
#include "core/hubclient/drover_bridge.h"
#include "drover/src/hub.h"

// posix_spawn takes the environment explicitly, so the children get this process's, including the
// variables set below.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv with `input` on standard input and waits for it.
void run_with_input(const char* const* argv, const std::string& input) {
  // A failed pipe returns without starting anything.
  int in[2];
  if (::pipe(in) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child the pipe's read end becomes standard input and the write end is closed, so the
  // child sees end of input once the parent closes its copy.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  pid_t pid = 0;
  ::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (::write(in[1], input.data(), input.size()) < 0) {
  }
  ::close(in[1]);
  ::waitpid(pid, nullptr, 0);
}

void BM_BridgeEventVersusTrue(benchmark::State& state) {
  // The hub is started on the first run and kept for the life of the process; each later run
  // reuses it.
  static vireo_drover::Hub* hub = [] {
    auto path = std::filesystem::temp_directory_path() / ("drover-bridge-bench-" + std::to_string(::getpid()));
    vireo_drover::HubConfig config;
    config.default_socket_path = path.string();
    // /bin/true leaves without reading its input.
    std::signal(SIGPIPE, SIG_IGN);
    auto* h = new vireo_drover::Hub(config);
    h->start(std::nullopt, 1, nullptr);
    ::setenv("DROVER_HOOK_SOCKET", path.c_str(), 1);
    ::setenv("DROVER_HOOK_PORT", "1", 1);
    return h;
  }();
  (void)hub;
  const std::string payload =
      R"({"session_id":"bench","hook_event_name":"PostToolUse","cwd":"/w","tool_name":"Bash","tool_input":{"command":"ls"}})";
  const char* bridge[] = {DROVER_BRIDGE_PATH, "--source", "claude-code", nullptr};
  const char* truth[] = {"/bin/true", nullptr};
  Clock::duration bridge_time{}, true_time{};
  // Bridge and /bin/true alternate in each iteration so that machine load affects both alike.
  for (auto _ : state) {
    auto t0 = Clock::now();
    run_with_input(bridge, payload);
    auto t1 = Clock::now();
    run_with_input(truth, payload);
    auto t2 = Clock::now();
    bridge_time += t1 - t0;
    true_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bridge_us"] = std::chrono::duration<double, std::micro>(bridge_time).count() / n;
  state.counters["true_us"] = std::chrono::duration<double, std::micro>(true_time).count() / n;
  // Ratio of the summed times, equal to the ratio of the per-event means.
  state.counters["ratio"] = static_cast<double>(bridge_time.count()) / static_cast<double>(true_time.count());
}
BENCHMARK(BM_BridgeEventVersusTrue)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Builds n sessions of the same shape, differing only in id and cwd; n = 2 gives session-0 and
// session-1 under proj0 and proj1.
std::string snapshot_of(int sessions) {
  std::string out = "{\"sessions\":[";
  for (int i = 0; i < sessions; ++i) {
    if (i) out += ',';
    out += R"({"agentType":"claude-code","cwd":"/Users/me/proj)" + std::to_string(i) +
           R"(","id":"session-)" + std::to_string(i) +
           R"(","pendingPermission":{"description":"Run a command","toolName":"Bash","toolUseId":"toolu_01"},)"
           R"("phase":"waiting_approval","pid":4242,"project":"proj","termProgram":"iTerm.app",)"
           R"("transcriptPath":"/Users/me/.claude/projects/x.jsonl","tty":"/dev/ttys003","updatedAtMs":1700000000000})";
  }
  return out + "]}";
}

void BM_DecodeSessionsVersusParse(benchmark::State& state) {
  const std::string text = snapshot_of(static_cast<int>(state.range(0)));
  Clock::duration decode_time{}, parse_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    // decodeSessions and the full parse read the same text in the same iteration, each timed
    // separately.
    auto sessions = flarepost::DroverBridge::decodeSessions(text);
    benchmark::DoNotOptimize(sessions);
    auto t1 = Clock::now();
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
    auto t2 = Clock::now();
    decode_time += t1 - t0;
    parse_time += t2 - t1;
  }
  state.counters["ratio"] = static_cast<double>(decode_time.count()) / static_cast<double>(parse_time.count());
}
// The arguments 10, 100 and 1000 arrive as state.range(0), the session count.
BENCHMARK(BM_DecodeSessionsVersusParse)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
