/*
 * Drives the WebSocket client against an in-process Server on loopback. A timed-out receive keeps
 * the late frame for the next call, and detached sends keep their order. A dropped peer, a
 * non-loopback address or an unstarted client give Failure::error, and loopback_http::get returns
 * status and body.
 */
#include "platform/websocket.h"

#include <gtest/gtest.h>
#include <thread>

#include "platform/loopback_http.h"
#include "platform/websocket_server.h"

namespace websocket_test {

using platform::websocket::Client;
using platform::websocket::Failure;
using platform::websocket::Server;
using Clock = std::chrono::steady_clock;

// Deadline helper: now plus the given milliseconds.
Clock::time_point in(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

TEST(WebSocketClient, FrameLeftInFlightByATimeoutArrivesOnTheNextReceive) {
  Server server(nullptr, [](Server::Connection& conn) {
    if (!conn.receive()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    conn.sendBinary("late");
    conn.sendText("second");
  });
  Client client;
  client.start("ws://127.0.0.1:" + std::to_string(server.port()) + "/x");
  ASSERT_TRUE(client.sendText("go", in(2000)));
  // 50 ms ends long before the server's 300 ms delay, so this receive times out while the frame is
  // still on its way.
  EXPECT_EQ(client.receive(in(50)), std::unexpected(Failure::timeout));
  auto late = client.receive(in(2000));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->binary);
  EXPECT_EQ(late->data, "late");
  auto second = client.receive(in(2000));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->binary);
  EXPECT_EQ(second->data, "second");
  client.close(in(1000));
  // A second close adds nothing: the server records exactly one close code, the normal 1000.
  client.close(in(1000));
  ASSERT_TRUE(server.waitForCloseCodes(1, std::chrono::seconds(5)));
  EXPECT_EQ(server.closeCodes(), std::vector<int>{1000});
  EXPECT_FALSE(server.sawOrigin());
}

TEST(WebSocketClient, DetachedFramesKeepTheirOrderAndPeerCloseIsAnError) {
  Server server(nullptr, [](Server::Connection& conn) {
    std::string all;
    for (int i = 0; i < 3; ++i) {
      auto text = conn.receive();
      if (!text) return;
      all += *text;
    }
    conn.sendText(all);
  });
  Client client;
  client.start("ws://localhost:" + std::to_string(server.port()) + "/x");
  // The detached sends take no deadline yet reach the server before "c", which is why the joined
  // reply reads "abc".
  client.sendTextDetached("a");
  client.sendTextDetached("b");
  ASSERT_TRUE(client.sendText("c", in(2000)));
  auto joined = client.receive(in(2000));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->data, "abc");
  client.close(in(1000));

  Server closing(nullptr, [](Server::Connection& conn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // drop ends the connection without a close frame. The client must report that as an error on
    // both receive and send, not as a timeout.
    conn.drop();
  });
  Client other;
  other.start("ws://127.0.0.1:" + std::to_string(closing.port()) + "/x");
  EXPECT_EQ(other.receive(in(3000)), std::unexpected(Failure::error));
  EXPECT_EQ(other.sendText("x", in(1000)), std::unexpected(Failure::error));
}

TEST(WebSocketClient, NonLoopbackAndUnstartedClientsFail) {
  Client remote;
  // A non-loopback address must fail with an error. get must return nullopt for such a host and
  // for https even on loopback.
  remote.start("ws://93.184.216.34:80/x");
  EXPECT_EQ(remote.sendText("x", in(1000)), std::unexpected(Failure::error));
  Client unstarted;
  EXPECT_EQ(unstarted.receive(in(100)), std::unexpected(Failure::error));
  EXPECT_EQ(platform::loopback_http::get("http://93.184.216.34/", in(500)), std::nullopt);
  EXPECT_EQ(platform::loopback_http::get("https://127.0.0.1:1/", in(500)), std::nullopt);
}

TEST(LoopbackHttp, StatusAndBody) {
  // Any target other than /json gets 404 with the same body, and a 404 still comes back as a
  // reply, not nullopt.
  Server server([](const std::string& target) { return Server::HttpReply{target == "/json" ? 200 : 404, "[]"}; }, nullptr);
  auto base = "http://127.0.0.1:" + std::to_string(server.port());
  auto ok = platform::loopback_http::get(base + "/json", in(2000));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "[]");
  auto missing = platform::loopback_http::get(base + "/other", in(2000));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace websocket_test
