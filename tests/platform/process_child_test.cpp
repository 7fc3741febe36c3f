/*
 * Tests process::Child, a started program with pipes. write() takes an absolute deadline, read()
 * appends to a string within a relative timeout and returns data, timeout, end or woken, and
 * closeInput, wait and terminate end the child. The tests cover each read outcome, write failure
 * without SIGPIPE, draining during wait, and escalation to SIGKILL.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <unistd.h>

namespace process_child_test {

using platform::process::Child;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the script under /bin/sh -c and records a start failure with its error text.
Child start(const std::string& script) {
  auto child = Child::start({"/bin/sh", "-c", script});
  EXPECT_TRUE(child) << (child ? "" : child.error());
  return std::move(*child);
}

TEST(ProcessChild, WritesAndReadsLines) {
  Child cat = start("exec cat");
  ASSERT_TRUE(cat.write("hello\n", Clock::now() + 2s));
  std::string out;
  while (out.find('\n') == std::string::npos) ASSERT_EQ(cat.read(out, 2000ms), Child::ReadStatus::data);
  EXPECT_EQ(out, "hello\n");
  // With no output pending while cat still runs, the read times out rather than reporting the end.
  EXPECT_EQ(cat.read(out, 20ms), Child::ReadStatus::timeout);
  cat.closeInput();
  // Closing input lets cat see end of file and exit, which closes its output: end.
  EXPECT_EQ(cat.read(out, 2000ms), Child::ReadStatus::end);
  auto exit = cat.wait(2000ms);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exitCode, 0);
  EXPECT_FALSE(cat.running());
}

TEST(ProcessChild, WritingToAChildThatLeftFailsWithoutSigpipe) {
  Child gone = start("exit 3");
  auto exit = gone.wait(2000ms);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exitCode, 3);
  // The child has already exited, so the write fails; no SIGPIPE is left pending for the test
  // process.
  const std::string block(1 << 20, 'x');
  EXPECT_FALSE(gone.write(block, Clock::now() + 1s));  // and the test process is still here
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(ProcessChild, WritesGiveUpAtTheirDeadline) {
  Child deaf = start("exec sleep 30");
  // Eight megabytes that sleep never reads fill the pipe, so only the 200ms deadline can end the
  // write.
  const std::string block(8 << 20, 'x');
  const auto t0 = Clock::now();
  EXPECT_FALSE(deaf.write(block, Clock::now() + 200ms));
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(ProcessChild, AWakeDescriptorEndsARead) {
  Child quiet = start("exec sleep 30");
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  // One byte makes the wake descriptor readable, so the read returns woken long before its 5000ms.
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  std::string out;
  EXPECT_EQ(quiet.read(out, 5000ms, wake[0]), Child::ReadStatus::woken);
  ::close(wake[0]);
  ::close(wake[1]);
}

TEST(ProcessChild, WaitDrainsOutputSoTheChildCanFinish) {
  // Two megabytes do not fit in a pipe: without draining the child could not exit.
  Child talker = start("head -c 2000000 /dev/zero; exit 5");
  // The true argument asks wait to read and discard output while it waits.
  auto exit = talker.wait(5000ms, true);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exitCode, 5);
}

TEST(ProcessChild, TerminateEscalatesToKill) {
  Child stubborn = start("trap '' TERM; echo trapped; while :; do sleep 1; done");
  // The signal is sent only once the shell ignores it.
  std::string out;
  while (out.find('\n') == std::string::npos) ASSERT_EQ(stubborn.read(out, 60000ms), Child::ReadStatus::data);
  // With TERM ignored, the child outlives the 100ms grace period and is ended by SIGKILL.
  auto exit = stubborn.terminate(100ms);
  EXPECT_EQ(exit.signal, SIGKILL);
  EXPECT_FALSE(stubborn.running());
  // A path that does not exist fails at start.
  EXPECT_FALSE(Child::start({"/nonexistent/program"}));
}

}  // namespace process_child_test
