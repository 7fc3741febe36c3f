// Hook hub throughput and latency:
//  - events per second over the Unix socket from 64 concurrent clients, next to a plain
//    Asio line server on two worker threads that, like the hub, answers each client once
//    (its last line), measured in the same run;
//  - resolve-to-reply latency of 1,000 requests held at once (p50, p99 as counters);
//  - snapshot cost against the number of sessions (with a fitted complexity).
// At the end it prints the ratios: snapshot time per session at 16,384 against 4,096 sessions
// (1.0 is linear), and hub events per second with and without the sessions callback against
// the plain line server's.
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "drover/src/asio.h"  // first: it includes <utility> before Asio
#include <boost/asio/read_until.hpp>
#include "drover/src/hub.h"
#include "drover/src/session_store.h"
#include "platform/json_full.h"

namespace {

using vireo_drover::Json;
namespace asio = boost::asio;

std::string tempSocket(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("drover-bench-") + std::to_string(::getpid()) + "-" + name))
      .string();
}

int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `lines` line feeds have arrived.
bool readLines(int fd, int lines) {
  char buf[65536];
  while (lines > 0) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    lines -= static_cast<int>(std::count(buf, buf + n, '\n'));
  }
  return true;
}

constexpr int kClients = 64;
constexpr int kEventsPerClient = 200;

std::string eventLine(int client) {
  return platform::json::compact(Json{{"session_id", "bench-" + std::to_string(client)},
                                      {"hook_event_name", "PreToolUse"},
                                      {"cwd", "/Users/me/proj"},
                                      {"tool_name", "Bash"},
                                      {"tool_input", {{"command", "ls -la"}}},
                                      {"transcript_path", "/Users/me/.claude/projects/-Users-me-proj/x.jsonl"}}) +
         "\n";
}

const std::string kProbe =
    "{\"hook_event_name\":\"PermissionRequest\",\"session_id\":\"probe\",\"tool_name\":\"AskUserQuestion\"}\n";

// 64 clients at once, each sending its events and then one line that gets a reply.
void runClients(const std::string& path) {
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connectUnix(path);
      std::string batch;
      for (int i = 0; i < kEventsPerClient; ++i) batch += eventLine(c);
      batch += kProbe;
      bool ok = fd >= 0 && sendAll(fd, batch) && readLines(fd, 1);
      if (!ok) std::abort();
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
}

void BM_HubEvents(benchmark::State& state) {
  const bool withCallback = state.range(0) != 0;
  vireo_drover::HubConfig config;
  config.default_socket_path = tempSocket(withCallback ? "hub-cb.sock" : "hub.sock");
  config.default_port = 0;  // an ephemeral port: never the real hub's
  vireo_drover::Hub hub(config);
  std::atomic<std::size_t> bytes{0};
  vireo_drover::SessionsCallback callback;
  if (withCallback) callback = [&](const std::string& s) { bytes += s.size(); };
  if (hub.start(std::nullopt, 0, callback) != vireo_drover::StartResult::started) {
    state.SkipWithError("hub did not start");
    return;
  }
  for (auto _ : state) runClients(config.default_socket_path);
  state.SetItemsProcessed(state.iterations() * kClients * (kEventsPerClient + 1));
  std::filesystem::remove(config.default_socket_path);
}
BENCHMARK(BM_HubEvents)->Arg(0)->Arg(1)->ArgName("callback")->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: a line server on the same kind of runtime (two workers, one task per connection)
// that reads every line and answers only the probe, as the hub answers only that line.
asio::awaitable<void> echoSession(asio::local::stream_protocol::socket socket) {
  std::string buffer;
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n',
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (std::string_view(buffer.data(), n) == kProbe) {
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    buffer.erase(0, n);
  }
}

asio::awaitable<void> echoAccept(asio::local::stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), asio::use_awaitable);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, echoSession(std::move(socket)), asio::detached);
  }
}

void BM_EchoEvents(benchmark::State& state) {
  const std::string path = tempSocket("echo.sock");
  ::unlink(path.c_str());
  asio::io_context io(2);
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  asio::co_spawn(io, echoAccept(acceptor), asio::detached);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { io.run(); });
  for (auto _ : state) runClients(path);
  state.SetItemsProcessed(state.iterations() * kClients * (kEventsPerClient + 1));
  io.stop();
  for (auto& t : workers) t.join();
  ::unlink(path.c_str());
}
BENCHMARK(BM_EchoEvents)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1,000 permission requests held at once; each resolve is timed until its bridge has read the reply.
void BM_ResolveToReply(benchmark::State& state) {
  constexpr int kHeld = 1000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4 * kHeld) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4 * kHeld);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  vireo_drover::HubConfig config;
  config.default_socket_path = tempSocket("resolve.sock");
  config.default_port = 0;
  config.server.max_connections = 2 * kHeld;
  vireo_drover::Hub hub(config);
  std::atomic<int> waiting{0};
  auto callback = [&](const std::string&) {};
  if (hub.start(std::nullopt, 0, callback) != vireo_drover::StartResult::started) {
    state.SkipWithError("hub did not start");
    return;
  }
  std::vector<double> micros;
  for (auto _ : state) {
    std::vector<int> fds;
    for (int i = 0; i < kHeld; ++i) {
      int fd = connectUnix(config.default_socket_path);
      std::string line = platform::json::compact(Json{{"session_id", "s" + std::to_string(i % 50)},
                                                      {"hook_event_name", "PermissionRequest"},
                                                      {"tool_name", "Bash"},
                                                      {"tool_use_id", "t" + std::to_string(i)}}) +
                         "\n";
      if (fd < 0 || !sendAll(fd, line)) std::abort();
      fds.push_back(fd);
    }
    // Every request must be registered before timing starts.
    for (int i = 0; i < kHeld;) {
      auto snap = Json::parse(hub.snapshot_sessions());
      (void)waiting;
      int pendingSessions = 0;
      for (const auto& s : snap["sessions"]) pendingSessions += s.contains("pendingPermission");
      if (pendingSessions == 50) {
        i = kHeld;
      } else {
        std::this_thread::yield();
      }
    }
    for (int i = 0; i < kHeld; ++i) {
      const std::string key = "t" + std::to_string(i);
      vireo_drover::ResolveResult r{};
      auto t0 = std::chrono::steady_clock::now();
      // Registration may still be under way for this key: retry until it is there.
      while ((r = hub.resolve_permission(key, R"({"behavior":"allow"})")) != vireo_drover::ResolveResult::delivered)
        std::this_thread::yield();
      if (!readLines(fds[i], 1)) std::abort();
      auto t1 = std::chrono::steady_clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    for (int fd : fds) ::close(fd);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  std::filesystem::remove(config.default_socket_path);
}
BENCHMARK(BM_ResolveToReply)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  vireo_drover::SessionStore store({}, static_cast<std::size_t>(state.range(0)));
  for (int i = 0; i < state.range(0); ++i) {
    std::string id = "session-" + std::to_string(i);
    store.get_or_create(id, "claude-code", "proj", "/Users/me/proj");
    store.update(id, Json{{"pid", 1000 + i}, {"tty", "/dev/ttys003"}, {"term_program", "iTerm.app"},
                          {"transcript_path", "/Users/me/.claude/projects/-Users-me-proj/" + id + ".jsonl"}});
    if (i % 3 == 0) store.set_pending_permission(id, vireo_drover::PendingPermission{"Bash", "toolu_" + id, "run ls"});
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.snapshot_json());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Snapshot)->RangeMultiplier(4)->Range(16, 16384)->Complexity(benchmark::oN);

}  // namespace

namespace {

// The console report, keeping each run's real time per iteration (seconds) by name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Each repetition, or only their mean when the aggregates alone are reported.
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if ((run.run_type != Run::RT_Iteration && !mean) || run.iterations == 0) continue;
      auto& [sum, n] = seconds_[(mean ? "mean:" : "") + run.run_name.str()];
      sum += run.real_accumulated_time / static_cast<double>(run.iterations);
      ++n;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The mean over repetitions; 0 when the benchmark did not run.
  double mean(const std::string& name) const {
    auto it = seconds_.find(name);
    if (it == seconds_.end()) it = seconds_.find("mean:" + name);
    return it == seconds_.end() ? 0 : it->second.first / it->second.second;
  }

 private:
  std::map<std::string, std::pair<double, int>> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double small = reporter.mean("BM_Snapshot/4096"), large = reporter.mean("BM_Snapshot/16384");
  if (small > 0 && large > 0)
    std::printf("snapshot time per session, 16384 vs 4096 sessions: %.2fx (1.00 = linear)\n", (large / 16384) / (small / 4096));
  // Equal work per iteration, so the throughput ratio is the inverse of the time ratio.
  const double echo = reporter.mean("BM_EchoEvents/real_time");
  for (const char* arg : {"1", "0"}) {
    const double hub = reporter.mean(std::string("BM_HubEvents/callback:") + arg + "/real_time");
    if (hub > 0 && echo > 0)
      std::printf("hub throughput %s the sessions callback vs echo baseline: %.2fx\n", *arg == '1' ? "with" : "without",
                  echo / hub);
  }
  return 0;
}
