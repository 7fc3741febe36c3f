// The start-up floor of every hook: how long `harrow-cli version` and `harrow-cli mode busy`
// (the test daemon answering) take next to /bin/true, run interleaved so that machine load
// falls on all three alike. Prints medians, ratios and peak memory.
//   cli_startup_bench [--rounds N] [--cli PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/test_daemon.h"

extern char** environ;

namespace {

struct Sample {
  double micros = 0;
  bool ok = false;
};

char** argvOf(const std::vector<std::string>& argv, std::vector<char*>& store) {
  store.clear();
  for (const auto& a : argv) store.push_back(const_cast<char*>(a.c_str()));
  store.push_back(nullptr);
  return store.data();
}

// Wall time of one run (output to /dev/null), started the cheap way the agents' hook runners use.
Sample timeOnce(const std::vector<std::string>& argv) {
  std::vector<char*> store;
  char** args = argvOf(argv, store);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Sample s;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return s;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return s;
  s.micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

// Peak memory of one run. A plain fork, not posix_spawn's shared address space: the kernel
// counts the pre-exec process into the child's peak, and that must be a small copy, not us.
long peakKbOnce(const std::vector<std::string>& argv) {
  std::vector<char*> store;
  char** args = argvOf(argv, store);
  pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(args[0], args, environ);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return 0;
  return usage.ru_maxrss;
}

struct Series {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> micros;
  long peakKb = 0;
  int failures = 0;
  double median() {
    std::sort(micros.begin(), micros.end());
    return micros.empty() ? 0 : micros[micros.size() / 2];
  }
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 300;
  std::string cli = HARROW_BIN_HARROW_CLI;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--cli") == 0) cli = argv[i + 1];
  }
  testsupport::DaemonHome home;
  testsupport::TestDaemon daemon(home.socketPath(), testsupport::DaemonAnswer::reply("{\"ok\":true}"));

  std::vector<Series> series{{"/bin/true", {"/bin/true"}, {}, 0, 0},
                             {"harrow-cli version", {cli, "version"}, {}, 0, 0},
                             {"harrow-cli mode busy", {cli, "mode", "busy"}, {}, 0, 0}};
  // Memory first, while this process is still small (a fork copies it).
  for (int r = 0; r < 5; ++r) {
    for (auto& s : series) s.peakKb = std::max(s.peakKb, peakKbOnce(s.argv));
  }
  for (auto& s : series) timeOnce(s.argv);  // warm the page cache
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : series) {
      Sample one = timeOnce(s.argv);
      if (!one.ok) ++s.failures;
      s.micros.push_back(one.micros);
    }
  }
  const double base = series[0].median();
  std::printf("harrow-cli start-up, %d interleaved rounds (%s)\n", rounds, cli.c_str());
  for (auto& s : series) {
    const double m = s.median();
    std::printf("  %-22s median %8.0f us  ratio %5.2fx  peak memory %6.1f MB%s\n", s.name.c_str(), m,
                base > 0 ? m / base : 0.0, static_cast<double>(s.peakKb) / 1024.0,
                s.failures ? "  (some runs failed)" : "");
  }
  const std::size_t requests = daemon.requests().size();
  std::printf("  mode requests seen by the test daemon: %zu of %d\n", requests, rounds + 1 + 5);
  return 0;
}
