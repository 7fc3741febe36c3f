/*
 * Tests process::run, which starts argv directly, looking up bare names in PATH, optionally feeds
 * input, and captures output and errors separately or merged. It ends the child with SIGKILL at
 * the timeout, applies environment changes and a working directory, and returns exitCode, signal,
 * timedOut and ok(), or an error string when the start fails. Further tests cover pipes held by a
 * grandchild, descriptor inheritance, parallel runs and the child's SIGPIPE disposition.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace process_test {

namespace {

using platform::process::Options;
using platform::process::run;
using namespace std::chrono_literals;

// Wraps a script as /bin/sh -c so tests can use redirection and shell built-ins.
std::vector<std::string> sh(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

TEST(Process, ExitStatusAndSignal) {
  struct Case {
    std::string script;
    int exitCode;
    int signal;
  };
  // A killed child reports exitCode -1 and the signal; ok() holds only for exit 0.
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -TERM $$", -1, SIGTERM},
  };
  for (const auto& c : cases) {
    auto r = run(sh(c.script));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->ok(), c.exitCode == 0) << c.script;
  }
}

TEST(Process, CapturesLargeStdoutAndStderrWithoutDeadlock) {
  // Far more than a pipe holds, on both streams, stderr only after stdout is done:
  // a reader that drains stdout to its end first would hang here.
  auto r = run(sh("head -c 700000 /dev/zero | tr '\\0' o; head -c 500000 /dev/zero | tr '\\0' e >&2; echo done >&2"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, std::string(700000, 'o'));
  // The error text keeps its order: all the e bytes, then "done".
  EXPECT_EQ(r->err, std::string(500000, 'e') + "done\n");
}

TEST(Process, MergedErrorsKeepTheirPlaceInTheOutput) {
  Options o;
  o.mergeErrorIntoOutput = true;
  // With merging, both streams share one pipe, so lines arrive in the order written and err stays
  // empty.
  auto r = run(sh("echo one; echo two >&2; echo three"), o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "one\ntwo\nthree\n");
  EXPECT_EQ(r->err, "");
}

TEST(Process, FeedsStandardInput) {
  std::string input;
  // About 1.5 MB, more than a pipe holds, so feeding input must proceed alongside reading cat's
  // output.
  for (int i = 0; input.size() < 1'500'000; ++i) input += "line " + std::to_string(i) + "\n";
  Options o;
  o.input = input;
  auto r = run({"/bin/cat"}, o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, input);

  // Without input the child reads an empty standard input, never ours.
  auto empty = run(sh("wc -c"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->out, "0\n");
}

TEST(Process, ChildThatIgnoresItsInputDoesNotKillUs) {
  // Our writes hit a closed pipe; that must end the feeding, not this process.
  Options o;
  o.input = std::string(4'000'000, 'x');
  // The shell closes its input, so the remaining four megabytes meet a closed pipe; run still
  // completes with the child's output.
  auto r = run(sh("exec 0<&-; echo gone"), o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->out, "gone\n");
}

TEST(Process, TimeOutKillsTheChild) {
  Options o;
  o.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run({"/bin/sleep", "30"}, o);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->timedOut);
  // The timeout is enforced with SIGKILL, so exitCode is -1.
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_FALSE(r->ok());
  EXPECT_LT(elapsed, 10s);

  // Also when nothing is captured.
  o.captureOutput = false;
  start = std::chrono::steady_clock::now();
  r = run({"/bin/sleep", "30"}, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A quick child within its time-out is not marked.
  o.captureOutput = true;
  o.timeout = 20s;
  r = run(sh("echo hi"), o);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->out, "hi\n");
}

TEST(Process, GrandchildHoldingThePipesDoesNotKeepUsWaiting) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the output pipe open for 30s; run returns once the shell exits,
  // well inside 10s.
  auto r = run(sh("sleep 30 & echo $!"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_LT(elapsed, 10s);
  // $! printed the grandchild's pid, so it can be killed here instead of outliving the test.
  pid_t grandchild = std::stoi(r->out);
  ASSERT_GT(grandchild, 1);
  ::kill(grandchild, SIGKILL);
}

TEST(Process, EnvironmentOverridesRemovalAndClearing) {
  // ScopedEnv sets the variable for this scope in the test process, which the child inherits
  // unless overridden.
  testsupport::ScopedEnv keep("HARROW_PROC_KEEP", "kept");
  testsupport::ScopedEnv drop("HARROW_PROC_DROP", "dropped");
  Options o;
  o.env["HARROW_PROC_NEW"] = "new value";
  // A nullopt value removes the variable from the child's environment.
  o.env["HARROW_PROC_DROP"] = std::nullopt;
  // ${VAR-unset} prints "unset" only when the variable is absent, not when it is empty.
  auto r = run(sh("echo \"${HARROW_PROC_KEEP-unset}|${HARROW_PROC_DROP-unset}|${HARROW_PROC_NEW-unset}\""), o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "kept|unset|new value\n");

  Options clear;
  // clearEnv starts from an empty environment, so env lists only the one added entry.
  clear.clearEnv = true;
  clear.env["ONLY"] = "1";
  r = run({"/usr/bin/env"}, clear);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "ONLY=1\n");
}

TEST(Process, WorkingDirectoryAndPathLookup) {
  testsupport::TempDir dir;
  Options o;
  o.cwd = dir.path().string();
  auto r = run({"pwd"}, o);  // a bare name is found in PATH
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, dir.path().string() + "\n");

  // A missing working directory is a start failure, not a run in some other directory.
  o.cwd = (dir / "missing").string();
  EXPECT_FALSE(run({"pwd"}, o).has_value());
}

TEST(Process, MissingExecutableFailsToStart) {
  testsupport::TempDir dir;
  auto notExec = dir.write("script", "#!/bin/sh\necho hi\n");  // no execute bit
  // A missing path, a name not found in PATH, a file without execute permission and an empty argv
  // all fail with a non-empty error.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {(dir / "nope").string()}, {"harrow-no-such-program"}, {notExec.string()}, {}}) {
    auto r = run(argv);
    EXPECT_FALSE(r.has_value()) << (argv.empty() ? "(empty)" : argv[0]);
    if (!r) {
      EXPECT_FALSE(r.error().empty());
    }
  }
}

TEST(Process, ArgumentsAreNeverShellText) {
  // Arguments reach the program as given: no expansion, no command splitting, and the double blank
  // stays.
  auto r = run({"/bin/echo", "$HOME; echo injected", "a  b"});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "$HOME; echo injected a  b\n");
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  // The child checks for the same descriptor number in its own /proc/self/fd.
  auto r = run(sh("[ -e /proc/self/fd/" + std::to_string(leaky) + " ] && echo leaked || echo clean"));
  ::close(leaky);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->out, "clean\n");
}

TEST(Process, ParallelRunsEachSeeTheirOwnEndOfInput) {
  // If a child started by one thread inherited another run's pipe, that run's `cat`
  // would never see the end of its input.
  std::vector<std::thread> threads;
  // One counter per thread, so threads never write the same element.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        Options o;
        // Each run uses its own length and letter, so output from another run would show as a
        // mismatch.
        o.input = std::string(100'000 + t * 1000 + i, static_cast<char>('a' + t));
        o.timeout = 30s;
        auto r = run({"/bin/cat"}, o);
        if (!r || r->timedOut || r->out != *o.input) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Process, ChildStartsWithSigpipeNeitherIgnoredNorBlocked) {
  // Tools like `head` in a pipeline rely on SIGPIPE; the hook bridge ignores it for itself.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // The test process ignores SIGPIPE around the call, so the child must have it reset rather than
  // inherited.
  sigaction(SIGPIPE, &ignore, &old);
  // grep prints the child's own SigIgn and SigBlk lines, each a hex mask.
  auto r = run({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});  // the child reads its own state
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::istringstream lines(r->out);
  std::string name, mask;
  int seen = 0;
  while (lines >> name >> mask) {
    ++seen;
    unsigned long long bits = std::stoull(mask, nullptr, 16);
    // Signal n is bit n-1 in these masks.
    EXPECT_EQ(bits & (1ULL << (SIGPIPE - 1)), 0u) << name << " " << mask;
  }
  // Both lines must be present, or the loop above would have checked nothing.
  EXPECT_EQ(seen, 2) << r->out;
}

}  // namespace

}  // namespace process_test
