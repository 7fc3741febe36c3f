#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/unix_socket.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

namespace unix_stream_timeouts_test {

using namespace std::chrono_literals;
using testsupport::DaemonAnswer;
using Clock = std::chrono::steady_clock;

TEST(UnixStreamTimeouts, EachWaitHasItsOwnLimit) {
  testsupport::TempDir dir;
  // The peer answers late, then never reads.
  testsupport::TestDaemon daemon(dir / "s.sock", DaemonAnswer::custom([](int fd) {
                                   std::this_thread::sleep_for(300ms);
                                   testsupport::sendAll(fd, "late\nrest");
                                   testsupport::awaitClose(fd, 10s);
                                 }));
  auto stream = platform::UnixStream::connect((dir / "s.sock").string(), 0.1, true, nullptr);
  ASSERT_TRUE(stream);
  std::this_thread::sleep_for(150ms);  // the connect deadline has passed
  stream->setReceiveTimeout(2.0);
  char buf[64];
  const long n = stream->readSome(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).substr(0, 5), "late\n");

  stream->setReceiveTimeout(0.1);
  auto start = Clock::now();
  errno = 0;
  long more = stream->readSome(buf, sizeof buf);
  if (more > 0) more = stream->readSome(buf, sizeof buf);  // "rest" may have come separately
  EXPECT_EQ(more, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(Clock::now() - start, 2s);

  // A peer that never reads: the write gives up after the send time-out.
  stream->setSendTimeout(0.2);
  start = Clock::now();
  const std::string big(8 << 20, 'x');
  EXPECT_FALSE(stream->writeAll(big));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace unix_stream_timeouts_test
