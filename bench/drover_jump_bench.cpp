// The focus export for a process in a real tmux pane, against the floor measured in the same
// run: the tmux commands any such focus must start (list-panes -a, select-window,
// select-pane), run bare. Counters "ratio" (export / floor wall time), "ratio_with_lsof"
// (the floor plus a bare lsof on the pane's tty, which the outer terminal's lookup runs),
// "ratio" of the process table against the system table's rows, and, from a run with
// counting wrappers, "children" (child processes per request).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drover/include/vireo_drover.h"
#include "drover/src/terminal/jump.h"
#include "drover/src/terminal/process_tree.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/tools.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string run(const std::vector<std::string>& argv) {
  platform::process::Options o;
  o.timeout = std::chrono::seconds(10);
  auto r = platform::process::run(argv, o);
  if (!r || !r->ok()) return {};
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A private tmux server with two windows, window 0 active.
struct Server {
  fs::path dir;
  Server() {
    dir = fs::temp_directory_path() / ("jump-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("TMUX_TMPDIR", dir.c_str(), 1);
    ::unsetenv("TMUX");
    run({"/usr/bin/tmux", "new-session", "-d", "-s", "work", "-x", "80", "-y", "24", "sleep 600"});
    run({"/usr/bin/tmux", "new-window", "-t", "work", "sleep 600"});
  }
  ~Server() {
    run({"/usr/bin/tmux", "kill-server"});
    fs::remove_all(dir);
  }
  std::string pane_pid() { return run({"/usr/bin/tmux", "display", "-p", "-t", "work:1.0", "#{pane_pid}"}); }
  void reset() { run({"/usr/bin/tmux", "select-window", "-t", "work:0"}); }
};

void BM_JumpVersusBareTmux(benchmark::State& state) {
  Server server;
  const std::string request = "{\"pid\":" + server.pane_pid() + "}";
  const std::string tty = run({"/usr/bin/tmux", "display", "-p", "-t", "work:1.0", "#{pane_tty}"});
  Clock::duration jump_time{}, floor_time{}, lsof_time{};
  for (auto _ : state) {
    server.reset();
    auto t0 = Clock::now();
    if (vireo_drover_jump_session(request.c_str()) != 0) state.SkipWithError("focus failed");
    auto t1 = Clock::now();
    server.reset();
    auto t2 = Clock::now();
    run({"/usr/bin/tmux", "list-panes", "-a", "-F", "#{session_name}:#{window_index}.#{pane_index} #{pane_pid}"});
    run({"/usr/bin/tmux", "select-window", "-t", "work:1"});
    run({"/usr/bin/tmux", "select-pane", "-t", "work:1.0"});
    auto t3 = Clock::now();
    run({"/usr/bin/lsof", tty});
    auto t4 = Clock::now();
    jump_time += t1 - t0;
    floor_time += t3 - t2;
    lsof_time += t4 - t3;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["jump_ms"] = std::chrono::duration<double, std::milli>(jump_time).count() / n;
  state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor_time).count() / n;
  state.counters["ratio"] = static_cast<double>(jump_time.count()) / static_cast<double>(floor_time.count());
  // The outer terminal's lookup on the pane's tty is part of every such request too.
  state.counters["lsof_ms"] = std::chrono::duration<double, std::milli>(lsof_time).count() / n;
  state.counters["ratio_with_lsof"] =
      static_cast<double>(jump_time.count()) / static_cast<double>((floor_time + lsof_time).count());
}
BENCHMARK(BM_JumpVersusBareTmux)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The request's process table against the same rows read through the system table.
void BM_ProcessTableVersusSystemTable(benchmark::State& state) {
  Clock::duration own_time{}, system_time{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(vireo_drover::terminal::process_tree::build_tree());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(vireo_drover::terminal::process_tree::build_tree(platform::ProcessTable::system()));
    auto t2 = Clock::now();
    own_time += t1 - t0;
    system_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["table_ms"] = std::chrono::duration<double, std::milli>(own_time).count() / n;
  state.counters["system_ms"] = std::chrono::duration<double, std::milli>(system_time).count() / n;
  state.counters["ratio"] = static_cast<double>(own_time.count()) / static_cast<double>(system_time.count());
}
BENCHMARK(BM_ProcessTableVersusSystemTable)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

// One request with every outside program the export may start behind a wrapper that counts.
void BM_ChildrenPerRequest(benchmark::State& state) {
  Server server;
  const std::string request = "{\"pid\":" + server.pane_pid() + "}";
  const fs::path count = server.dir / "count";
  const fs::path bin = server.dir / "root/usr/bin";
  fs::create_directories(bin);
  auto wrap = [&](const std::string& name, const std::string& real) {
    const fs::path p = bin / name;
    std::ofstream(p) << "#!/bin/sh\necho " << name << " >> '" << count.string() << "'\nexec " << real << " \"$@\"\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  platform::tools::setPath("tmux", wrap("tmux", "/usr/bin/tmux"));
  platform::tools::setPath("lsof", wrap("lsof", "/usr/bin/lsof"));
  for (const char* tool : {"ps", "open", "osascript", "pgrep"}) platform::tools::setPath(tool, wrap(tool, "/bin/false"));
  vireo_drover::terminal::jump::set_binary_roots({(server.dir / "root").string(), (server.dir / "home").string()});
  double children = 0;
  for (auto _ : state) {
    server.reset();
    fs::remove(count);
    if (vireo_drover_jump_session(request.c_str()) != 0) state.SkipWithError("focus failed");
    std::ifstream in(count);
    std::string line;
    children = 0;
    while (std::getline(in, line)) ++children;
  }
  state.counters["children"] = children;
  vireo_drover::terminal::jump::set_binary_roots({});
  platform::tools::reset();
}
BENCHMARK(BM_ChildrenPerRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
