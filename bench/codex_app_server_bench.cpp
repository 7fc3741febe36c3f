// One request round trip through the kept app-server child (the fake in echo mode)
// against a raw line round trip through a `cat` child on the same process layer, in one
// run; "ratio" is the first over the second (aim: at most 2). The flood benchmark has the
// fake write 1 MB of notifications after every reply: requests must not stall, and the
// resident memory must not grow with the bytes drained ("rss_growth_kb").
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/control/codex_app_server_runtime.h"
#include "platform/process.h"

using flarepost::CodexAppServerRuntime;
using platform::process::Child;
using Clock = std::chrono::steady_clock;

namespace {

struct EchoFake {
  std::filesystem::path script;
  explicit EchoFake(std::size_t floodBytes) {
    script = std::filesystem::temp_directory_path() / ("codex-bench-" + std::to_string(::getpid()) + ".json");
    std::ofstream(script) << "{\"echo\":true,\"echoFlood\":" << floodBytes << "}";
    ::setenv("FAKE_CODEX_SCRIPT", script.c_str(), 1);
    ::setenv("CODEX_CLI_PATH", FAKE_CODEX_APP_SERVER, 1);
  }
  ~EchoFake() { std::filesystem::remove(script); }
};

double micros(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

double catOnce(Child& cat) {
  const auto t0 = Clock::now();
  const std::string line = R"({"id":7,"method":"thread/resume","params":{"threadId":"thr-1"}})" "\n";
  if (!cat.write(line, Clock::now() + std::chrono::seconds(5))) std::abort();
  std::string out;
  while (out.size() < line.size())
    if (cat.read(out, std::chrono::milliseconds(5000)) != Child::ReadStatus::data) std::abort();
  return micros(t0, Clock::now());
}

double runtimeOnce(CodexAppServerRuntime& runtime) {
  const auto t0 = Clock::now();
  if (!runtime.resumeThread("thr-1")) std::abort();
  return micros(t0, Clock::now());
}

long maxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_CodexRoundTripOverCat(benchmark::State& state) {
  EchoFake fake(0);
  CodexAppServerRuntime runtime({std::chrono::seconds(10), std::chrono::seconds(20)});
  runtimeOnce(runtime);  // launch and handshake outside the measurement
  auto cat = Child::start({"/bin/cat"});
  if (!cat) std::abort();
  double ours = 0, raw = 0;
  for (auto _ : state) {
    ours += runtimeOnce(runtime);
    raw += catOnce(*cat);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["runtime_us"] = ours / n;
  state.counters["cat_us"] = raw / n;
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}
BENCHMARK(BM_CodexRoundTripOverCat)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

void BM_CodexRoundTripUnderFlood(benchmark::State& state) {
  EchoFake fake(1 << 20);
  CodexAppServerRuntime runtime({std::chrono::seconds(10), std::chrono::seconds(20)});
  runtimeOnce(runtime);
  const long rssBefore = maxRssKb();
  double total = 0, worst = 0;
  for (auto _ : state) {
    const double t = runtimeOnce(runtime);
    total += t;
    worst = std::max(worst, t);
  }
  state.counters["mean_us"] = total / static_cast<double>(state.iterations());
  state.counters["worst_us"] = worst;
  state.counters["flood_mb"] = static_cast<double>(state.iterations());
  state.counters["rss_growth_kb"] = static_cast<double>(maxRssKb() - rssBefore);
}
BENCHMARK(BM_CodexRoundTripUnderFlood)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace
