// The test daemon is what every command-line and bridge test stands on: check that it
// records what it is sent and answers as scripted.
#include "tests/support/test_daemon.h"

#include <gtest/gtest.h>

#include "core/foundation/ipc_client.h"
#include "core/foundation/paths.h"

namespace test_daemon_test {

using namespace std::chrono_literals;
using flarepost::IPCClient;
using flarepost::IPCOp;
using flarepost::IPCRequest;
using testsupport::DaemonAnswer;
using testsupport::DaemonHome;
using testsupport::TestDaemon;
using Clock = std::chrono::steady_clock;

// Builds a mode request. The recorded lines below show how it is sent: modeRequest("a") goes out
// as {"mode":"a","op":"mode"}, with mode written before op.
IPCRequest modeRequest(std::string mode) {
  IPCRequest r;
  r.op = IPCOp::mode;
  r.mode = std::move(mode);
  return r;
}

TEST(TestDaemon, SocketIsTheDataRootsAndShortEnough) {
  DaemonHome home;
  EXPECT_EQ(flarepost::Paths::socketFile(), home.socketPath());
  // The socket path must stay shorter than 104 characters to fit the length limit of a Unix socket
  // address.
  EXPECT_LT(home.socketPath().string().size(), 104u);
}

TEST(TestDaemon, AnswersFromTheScriptThenTheFallbackAndRecordsEachLine) {
  DaemonHome home;
  TestDaemon daemon(home.socketPath(), DaemonAnswer::reply("{\"ok\":false,\"error\":\"fallback\"}"));
  // Each connection takes the next scripted answer in order. Once the script is spent, the
  // fallback given to the constructor answers.
  daemon.script({DaemonAnswer::reply("{\"ok\":true,\"pid\":1}"), DaemonAnswer::silentClose(),
                 DaemonAnswer::reply("{\"ok\":true,\"pid\":3}\n", 150ms)});

  auto first = IPCClient::talk(modeRequest("a"), 2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pid, 1);

  // silentClose closes the connection without a reply, and the client reports that as "empty
  // reply".
  auto second = IPCClient::talk(modeRequest("b"), 2);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "empty reply");

  auto start = Clock::now();
  auto third = IPCClient::talk(modeRequest("c"), 2);
  // The third answer is delayed by 150 ms. Checking for 140 ms leaves some slack for clock timing.
  EXPECT_GE(Clock::now() - start, 140ms);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->pid, 3);

  auto fourth = IPCClient::talk(modeRequest("d"), 2);
  ASSERT_TRUE(fourth.has_value());
  // With the script spent, the fallback answers. Its ok:false reply still parses as a value, with
  // the error text in a field.
  EXPECT_EQ(fourth->error, "fallback");

  ASSERT_TRUE(IPCClient::fireAndForget(modeRequest("e")).has_value());
  // fireAndForget reads no reply, so waitForRequests blocks until all five lines are recorded
  // before they are compared.
  ASSERT_TRUE(daemon.waitForRequests(5));
  EXPECT_EQ(daemon.requests(),
            (std::vector<std::string>{"{\"mode\":\"a\",\"op\":\"mode\"}", "{\"mode\":\"b\",\"op\":\"mode\"}",
                                      "{\"mode\":\"c\",\"op\":\"mode\"}", "{\"mode\":\"d\",\"op\":\"mode\"}",
                                      "{\"mode\":\"e\",\"op\":\"mode\"}"}));
  // Each talk or fireAndForget call opens one connection: four talks and one fireAndForget give
  // five.
  EXPECT_EQ(daemon.connections(), 5u);
}

TEST(TestDaemon, AHeldOrDelayedConnectionEndsWithTheClientsTimeOutAndTheDaemonStopsPromptly) {
  DaemonHome home;
  auto start = Clock::now();
  {
    TestDaemon daemon(home.socketPath());
    // hold keeps the connection open with no reply, and the second answer waits 60 s. With the
    // client's 0.2 s timeout, both calls fail.
    daemon.script({DaemonAnswer::hold(), DaemonAnswer::reply("{\"ok\":true}", 60s)});
    auto held = IPCClient::talk(modeRequest("x"), 0.2);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error().message, "empty reply");
    auto late = IPCClient::talk(modeRequest("y"), 0.2);
    ASSERT_FALSE(late.has_value());
  }
  // Destroying the daemon must not wait out the 60 s delay, and it must remove its socket file.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(std::filesystem::exists(home.socketPath()));
}

TEST(TestDaemon, CustomPeerGetsTheConnection) {
  DaemonHome home;
  // A custom answer gets the raw connection and reads and replies itself, so the recorder sees
  // nothing.
  TestDaemon daemon(home.socketPath(), DaemonAnswer::custom([](int fd) {
                      std::string line = testsupport::readRequestLine(fd);
                      testsupport::sendAll(fd, "{\"ok\":true,\"error\":\"" + std::to_string(line.size()) + "\"}\n");
                    }));
  auto reply = IPCClient::talk(modeRequest("z"), 2);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->error, "25");  // {"mode":"z","op":"mode"} and its line feed
  EXPECT_TRUE(daemon.requests().empty());
}

}  // namespace test_daemon_test
