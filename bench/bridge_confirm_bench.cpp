// A permission confirmation through the real harrow-cli: how long after the daemon has sent
// the person's answer does the hook response reach standard output? Set against the mode
// update's round trip of the same run (from accepting the mode connection to accepting the
// confirmation's, which covers one reply read, one request built and one connect).
// Counters: answer_to_out_us and mode_round_trip_us (medians), their ratio, and the mean of
// answer_to_out in microseconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock, so stamps taken in the daemon's handler and in this loop share
// one timeline.
std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Takes a copy and sorts it; an even count gives the upper middle (four values 1, 2, 3, 4 give 3),
// and an empty vector gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_PermissionAnswerToResponse(benchmark::State& state) {
  testsupport::DaemonHome home;
  // Written by the daemon's handler, read by the loop below once each child has exited.
  std::atomic<std::int64_t> modeAccepted{0}, confirmAccepted{0}, answerSent{0};
  // The acceptance stamp comes before the request is read. A line containing the confirm op is
  // answered with an allow; any other line counts as the mode update.
  testsupport::TestDaemon daemon(home.socketPath(), testsupport::DaemonAnswer::custom([&](int fd) {
    const std::int64_t accepted = nowNs();
    const std::string line = testsupport::readRequestLine(fd);
    if (line.find("\"op\":\"confirm\"") != std::string::npos) {
      confirmAccepted = accepted;
      testsupport::sendAll(fd, "{\"ok\":true,\"choice\":\"allow\",\"via\":\"user\"}\n");
      answerSent = nowNs();
    } else {
      modeAccepted = accepted;
      testsupport::sendAll(fd, "{\"ok\":true}\n");
    }
    // Holds the connection until harrow-cli closes it.
    testsupport::awaitClose(fd);
  }));
  const std::string input = testsupport::fixture("claude-code/permission-request/hooks/004-PermissionRequest.json");
  std::vector<std::string> argv{HARROW_BIN_HARROW_CLI, "bridge", "--source", "claude"};
  std::vector<char*> args;
  // The pointers point into `argv`'s strings, so `argv` must stay unchanged while `args` is used.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  constexpr int kRounds = 200;
  for (auto _ : state) {
    std::vector<double> answerToOut, modeRoundTrip;
    for (int i = 0; i < kRounds; ++i) {
      int out[2];
      // If a pipe cannot be made, the rounds stop and the runs gathered so far are reported.
      if (::pipe(out) != 0) break;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      pid_t pid = 0;
      const bool started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
      posix_spawn_file_actions_destroy(&actions);
      ::close(out[1]);
      // Because the parent has closed its write end, read returns 0 once the child's copy closes.
      // Only the first byte's time is kept, and the rest is drained.
      char buf[512];
      std::int64_t firstByte = 0;
      for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        if (!firstByte) firstByte = nowNs();
      }
      ::close(out[0]);
      // A failed spawn still closes both pipe ends before the loop ends.
      if (!started) break;
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A run counts only if output arrived and an answer stamp exists.
      if (!firstByte || !answerSent) continue;
      // Nanoseconds to microseconds: 250000 ns becomes 250 µs.
      answerToOut.push_back(static_cast<double>(firstByte - answerSent.load()) / 1000.0);
      modeRoundTrip.push_back(static_cast<double>(confirmAccepted.load() - modeAccepted.load()) / 1000.0);
    }
    double sum = 0;
    for (double v : answerToOut) sum += v;
    const double answerMedian = median(answerToOut);
    const double modeMedian = median(modeRoundTrip);
    state.counters["answer_to_out_us"] = answerMedian;
    state.counters["answer_to_out_mean_us"] = answerToOut.empty() ? 0 : sum / static_cast<double>(answerToOut.size());
    state.counters["mode_round_trip_us"] = modeMedian;
    state.counters["ratio"] = modeMedian > 0 ? answerMedian / modeMedian : 0;
    state.counters["runs"] = static_cast<double>(answerToOut.size());
  }
}
// One iteration, since each one already spawns 200 bridge runs.
BENCHMARK(BM_PermissionAnswerToResponse)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
