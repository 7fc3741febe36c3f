/*
 * Tests the DevTools transport against local servers from the platform WebSocket library: single
 * calls through cdpCall, the evaluate helpers, CdpSession, and the /json page-list lookups. The
 * WebSocket handlers take a scenario from the last path segment. They send events, errors, junk
 * frames, wrong ids or silence so the tests can check which frames count, which are skipped, and
 * how failures map to ClientError values. The tests also check that every connection ends with a
 * normal closure and carries no Origin header. PageListServer serves a page list whose entries
 * point back at its own port.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_pages.h"
#include "core/control/cursor_cdp_transport.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>

#include "platform/websocket_server.h"

namespace cursor_cdp_transport_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;
using platform::websocket::Server;

// Answers one request the way the page path names.
void scripted(Server::Connection& conn) {
  auto request = conn.receive();
  if (!request) return;
  auto parsed = platform::json::parse(*request);
  // Only a request with id 1, the first a single call sends, is answered; anything else ends the
  // handler with no reply.
  if (!parsed || (*parsed)["id"] != 1) return;
  const std::string scenario = conn.target().substr(conn.target().rfind('/') + 1);
  if (scenario == "events-first") {
    // An event before the reply must be skipped.
    conn.sendText(R"({"method":"Runtime.consoleAPICalled","params":{}})");
    conn.sendText(R"({"id":1,"result":{"x":1}})");
  } else if (scenario == "bare-id") {
    // A reply with no result reads as an empty object.
    conn.sendText(R"({"id":1})");
  } else if (scenario == "error") {
    conn.sendText(R"({"id":1,"error":{"message":"m"}})");
  } else if (scenario == "error-other-id") {
    // An error with a different id still fails the call as invalidResponse.
    conn.sendText(R"({"id":9,"error":{"message":"m"}})");
  } else if (scenario == "binary") {
    // A binary frame carrying the reply is accepted like a text frame.
    conn.sendBinary(R"({"id":1,"result":{"b":2}})");
  } else if (scenario == "junk-then-reply") {
    // Non-JSON, non-object and other-id frames are skipped. The id 1 reply whose result is not an
    // object gives an empty object.
    conn.sendText("not json");
    conn.sendText("[1,2]");
    conn.sendText(R"({"id":2,"result":{"other":true}})");
    conn.sendText(R"({"id":1,"result":"not an object"})");
  } else if (scenario == "wrong-id") {
    // Only a reply to another id arrives, so the call times out.
    conn.sendText(R"({"id":2,"result":{}})");
  } else if (scenario == "echo-method") {
    conn.sendText(Json{{"id", 1}, {"result", {{"method", (*parsed)["method"]}, {"params", (*parsed)["params"]}}}}.dump());
  }
  // "silence": nothing.
}

// Each connection gets one scripted answer, and the handler then returns.
struct Fake {
  Server server{nullptr, scripted};
  std::string page(const std::string& scenario) const {
    return "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/" + scenario;
  }
};

TEST(CursorCdpCall, RepliesEventsErrorsAndTimeoutsAgainstAFakeEndpoint) {
  Fake fake;
  struct Case {
    std::string scenario;
    CdpResult expected;
    // Cases expected to time out use 0.3 s to keep the run short.
    double timeout = 2.0;
  };
  const std::vector<Case> cases{
      {"events-first", Json{{"x", 1}}},
      {"bare-id", Json::object()},
      {"error", std::unexpected(ClientError::invalidResponse)},
      {"error-other-id", std::unexpected(ClientError::invalidResponse)},
      {"binary", Json{{"b", 2}}},
      {"junk-then-reply", Json::object()},
      {"wrong-id", std::unexpected(ClientError::timeout), 0.3},
      {"silence", std::unexpected(ClientError::timeout), 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(cdpCall("Runtime.evaluate", Json::object(), fake.page(c.scenario), c.timeout), c.expected);
  }
  // Every connection closed with a normal closure, time-outs included, and no Origin was sent.
  ASSERT_TRUE(fake.server.waitForCloseCodes(cases.size(), std::chrono::seconds(5)));
  EXPECT_EQ(fake.server.closeCodes(), std::vector<int>(cases.size(), 1000));
  // No connection sent an Origin header.
  EXPECT_FALSE(fake.server.sawOrigin());
}

TEST(CursorCdpCall, RequestCarriesMethodAndParams) {
  Fake fake;
  auto result = cdpCall("Page.navigate", Json{{"url", "about:blank"}}, fake.page("echo-method"), 2.0);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (Json{{"method", "Page.navigate"}, {"params", {{"url", "about:blank"}}}}));
}

TEST(CursorCdpCall, UnreachableOrForeignPagesAndUnserialisableRequests) {
  // A server made and destroyed in a scope leaves a port where nothing listens, so connecting is
  // refused.
  int closedPort = 0;
  {
    Server gone(nullptr, nullptr);
    closedPort = gone.port();
  }
  const std::string refused = "ws://127.0.0.1:" + std::to_string(closedPort) + "/devtools/page/x";
  EXPECT_EQ(cdpCall("Runtime.evaluate", Json::object(), refused, 1.0), std::unexpected(ClientError::endpointUnavailable));
  // An address where nothing answers within the 1 s limit, and an unparseable URL, also give
  // endpointUnavailable.
  EXPECT_EQ(cdpCall("Runtime.evaluate", Json::object(), "ws://192.0.2.1:9222/devtools/page/x", 1.0),
            std::unexpected(ClientError::endpointUnavailable));
  EXPECT_EQ(cdpCall("Runtime.evaluate", Json::object(), "not a url", 1.0),
            std::unexpected(ClientError::endpointUnavailable));
  Fake fake;
  // Params with a string that is not valid UTF-8 cannot be serialised and give invalidResponse.
  EXPECT_EQ(cdpCall("Runtime.evaluate", Json{{"expression", "\xff"}}, fake.page("bare-id"), 1.0),
            std::unexpected(ClientError::invalidResponse));
}

// evaluate accepts only a boolean result and evaluateString only a string. A number, a thrown
// exception or an empty result gives invalidResponse.
TEST(CursorCdpCall, EvaluateWantsABooleanOrText) {
  Server server(nullptr, [](Server::Connection& conn) {
    auto request = conn.receive();
    if (!request) return;
    const std::string scenario = conn.target().substr(conn.target().rfind('/') + 1);
    std::string result = scenario == "true"     ? R"({"result":{"type":"boolean","value":true}})"
                         : scenario == "one"    ? R"({"result":{"type":"number","value":1}})"
                         : scenario == "text"   ? R"({"result":{"type":"string","value":"hi"}})"
                         : scenario == "thrown" ? R"({"result":{"type":"object","subtype":"error"},"exceptionDetails":{}})"
                                                : R"({})";
    // The scenario's body is wrapped as the result of the reply to id 1.
    conn.sendText(R"({"id":1,"result":)" + result + "}");
  });
  auto page = [&](const char* s) { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/" + s; };
  EXPECT_EQ(evaluate("x", page("true"), 2.0), true);
  EXPECT_EQ(evaluate("x", page("one"), 2.0), std::unexpected(ClientError::invalidResponse));
  EXPECT_EQ(evaluate("x", page("thrown"), 2.0), std::unexpected(ClientError::invalidResponse));
  EXPECT_EQ(evaluate("x", page("none"), 2.0), std::unexpected(ClientError::invalidResponse));
  EXPECT_EQ(evaluateString("x", page("text"), 2.0), std::string("hi"));
  EXPECT_EQ(evaluateString("x", page("true"), 2.0), std::unexpected(ClientError::invalidResponse));

  // cdpBool is true only when result.value is the boolean true; the number 1, or a value outside
  // "result", gives false.
  EXPECT_TRUE(cdpBool(Json::parse(R"({"result":{"value":true}})")));
  EXPECT_FALSE(cdpBool(Json::parse(R"({"result":{"value":1}})")));
  EXPECT_FALSE(cdpBool(Json::parse(R"({"value":true})")));
}

// Answers each request n with a stale reply to n - 1, an event, then the reply to n;
// "Trigger" is followed by the event "Done".
void sessionPeer(Server::Connection& conn) {
  while (auto text = conn.receive()) {
    auto request = platform::json::parse(*text);
    if (!request) return;
    // Replies reuse the request's integer id, so the stale reply to the first request carries id
    // 0.
    auto id = (*request)["id"].get<int>();
    auto method = (*request)["method"].get<std::string>();
    // "Stall" gets no answer at all, which forces a send time-out.
    if (method == "Stall") continue;
    if (method == "Junk") {
      // "Junk" is answered only by a frame that is not an object.
      conn.sendText("[]");
      continue;
    }
    conn.sendText(Json{{"id", id - 1}, {"result", {{"stale", true}}}}.dump());
    conn.sendText(R"({"method":"Runtime.executionContextCreated","params":{}})");
    conn.sendText(Json{{"id", id}, {"result", {{"n", id}}}}.dump());
    if (method == "Trigger") conn.sendText(R"({"method":"Done","params":{"v":3}})");
  }
}

TEST(CursorCdpSession, SendSkipsOtherRepliesAndEvents) {
  Server server(nullptr, sessionPeer);
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/s";
  // One session keeps one connection, and request ids count up from 1.
  CdpSession session(url);
  EXPECT_EQ(session.send("A", Json::object(), 2.0), (Json{{"n", 1}}));
  for (int i = 0; i < 6; ++i) session.sendFireAndForget("B", Json::object());  // ids 2 to 7
  // The replies to 2..7 (and the stale 7 sent before 8) are dropped while 8 is awaited.
  EXPECT_EQ(session.send("C", Json::object(), 2.0), (Json{{"n", 8}}));
  // "Done" is sent after the reply to 9, so it is still unread when waitForEvent begins.
  EXPECT_EQ(session.send("Trigger", Json::object(), 2.0), (Json{{"n", 9}}));
  EXPECT_EQ(session.waitForEvent("Done", 2.0), (Json{{"v", 3}}));
  // An event that never comes gives nullopt once the 0.2 s pass.
  EXPECT_EQ(session.waitForEvent("Never", 0.2), std::nullopt);
  EXPECT_EQ(session.send("Stall", Json::object(), 0.2), std::unexpected(ClientError::timeout));
  session.close();
  ASSERT_TRUE(server.waitForCloseCodes(1, std::chrono::seconds(5)));
  EXPECT_EQ(server.closeCodes(), std::vector<int>{1000});
}

TEST(CursorCdpSession, ReceiveObjectEdges) {
  Server server(nullptr, sessionPeer);
  std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/s";
  CdpSession session(url);
  // Zero and negative time-outs give timeout without reading a frame.
  EXPECT_EQ(session.receiveObject(0), std::unexpected(ClientError::timeout));
  EXPECT_EQ(session.receiveObject(-1), std::unexpected(ClientError::timeout));
  session.sendFireAndForget("A", Json::object());
  // Nothing was read by the zero time-outs: the stale reply comes first.
  EXPECT_EQ(session.receiveObject(2.0), (Json{{"id", 0}, {"result", {{"stale", true}}}}));
  // "Junk" gets id 2; its "[]" frame comes after the event and the reply to "A".
  session.sendFireAndForget("Junk", Json::object());
  session.receiveObject(2.0);  // the event
  session.receiveObject(2.0);  // the reply to A
  // A frame that is not an object gives invalidResponse.
  EXPECT_EQ(session.receiveObject(2.0), std::unexpected(ClientError::invalidResponse));
  EXPECT_EQ(session.receiveObject(0.1), std::unexpected(ClientError::timeout));
  session.close();
  // A second close adds no second closure; the server still records one code.
  session.close();
  ASSERT_TRUE(server.waitForCloseCodes(1, std::chrono::seconds(5)));
  EXPECT_EQ(server.closeCodes(), std::vector<int>{1000});
}

TEST(CursorCdpSession, UnreachablePage) {
  int closedPort = 0;
  {
    Server gone(nullptr, nullptr);
    closedPort = gone.port();
  }
  CdpSession session("ws://127.0.0.1:" + std::to_string(closedPort) + "/devtools/page/x");
  // The refused connect is reported by both send and receiveObject, and close still returns
  // normally.
  EXPECT_EQ(session.send("A", Json::object(), 1.0), std::unexpected(ClientError::endpointUnavailable));
  EXPECT_EQ(session.receiveObject(1.0), std::unexpected(ClientError::endpointUnavailable));
  session.close();
}

// A /json page list whose entries name the server's own port through "{port}".
struct PageListServer {
  // Body and status sit behind shared pointers so the handler sees later changes from set and from
  // the tests. Both are declared before server because the handler captures them when server is
  // built.
  std::shared_ptr<std::string> body = std::make_shared<std::string>();
  std::shared_ptr<int> status = std::make_shared<int>(200);
  Server server{[body = body, status = status](const std::string& target) {
                  // Only /json is served; any other target is a 404.
                  if (target != "/json") return Server::HttpReply{404, "", "text/plain"};
                  return Server::HttpReply{*status, *body};
                },
                nullptr};
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  void set(const std::string& templ) {
    *body = templ;
    for (std::size_t at; (at = body->find("{port}")) != std::string::npos;) {
      body->replace(at, 6, std::to_string(server.port()));
    }
  }
};

TEST(CursorCdpPages, PageListsFilterByTypeTitleHostAndPort) {
  PageListServer fake;
  fake.set(R"([
    {"type":"service_worker","title":"Cursor Agents","webSocketDebuggerUrl":"ws://127.0.0.1:{port}/devtools/page/sw"},
    {"type":"page","title":"Cursor Agents","webSocketDebuggerUrl":"ws://10.0.0.5:{port}/devtools/page/remote"},
    {"type":"page","title":"Cursor Agents","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/otherport"},
    {"type":"page","title":"Cursor Agents","webSocketDebuggerUrl":"ws://localhost:{port}/devtools/page/agents"},
    {"type":"page","title":"Cursor Agents","webSocketDebuggerUrl":"ws://127.0.0.1:{port}/devtools/page/agents2"},
    {"type":"page","title":"main.cpp - project","webSocketDebuggerUrl":"ws://127.0.0.1:{port}/devtools/page/ide1"},
    {"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:{port}/devtools/page/untitled"},
    {"type":"page","title":7,"webSocketDebuggerUrl":"ws://127.0.0.1:{port}/devtools/page/numbertitle"},
    {"type":"page","title":"no url"},
    {"type":"shared_worker","title":"w","webSocketDebuggerUrl":"ws://127.0.0.1:{port}/devtools/page/shared"}
  ])");
  std::string base = "ws://127.0.0.1:" + std::to_string(fake.server.port()) + "/devtools/page/";
  // The first agents-titled page wins, and its URL is returned as listed.
  EXPECT_EQ(agentsPage(fake.endpoint(), 1.0), "ws://localhost:" + std::to_string(fake.server.port()) + "/devtools/page/agents");
  // Every other page entry is an IDE page, in list order, even with no title or a numeric title.
  EXPECT_EQ(idePages(fake.endpoint(), 1.0),
            (std::vector<std::string>{base + "ide1", base + "untitled", base + "numbertitle"}));
}

TEST(CursorCdpPages, BadListsAndStatusesGiveNothing) {
  PageListServer fake;
  struct Case {
    std::string body;
    int status;
  };
  // A 500 status, non-JSON, an object instead of an array, or an array with a non-object element
  // each reject the whole list, including the valid entry in the last case.
  const std::vector<Case> cases{
      {R"([{"type":"page","title":"Cursor Agents","webSocketDebuggerUrl":"ws://127.0.0.1:{port}/p"}])", 500},
      {"not json", 200},
      {R"({"type":"page"})", 200},
      {R"([{"type":"page","title":"x","webSocketDebuggerUrl":"ws://127.0.0.1:{port}/p"}, 3])", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.set(c.body);
    *fake.status = c.status;
    EXPECT_EQ(agentsPage(fake.endpoint(), 1.0), std::nullopt);
    EXPECT_TRUE(idePages(fake.endpoint(), 1.0).empty());
  }
  // A 404 status, an address that does not answer and a refused port give no data.
  EXPECT_EQ(synchronousData(fake.endpoint() + "/missing", 1.0), std::nullopt);
  EXPECT_EQ(synchronousData("http://192.0.2.1:9222/json", 1.0), std::nullopt);
  int closedPort = 0;
  {
    Server gone(nullptr, nullptr);
    closedPort = gone.port();
  }
  EXPECT_TRUE(idePages("http://127.0.0.1:" + std::to_string(closedPort), 1.0).empty());
}

TEST(CursorCdpPages, SilentEndpointTimesOut) {
  // An HTTP handler that never answers within the caller's limit.
  Server slow([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return Server::HttpReply{200, "[]"};
  }, nullptr);
  auto started = std::chrono::steady_clock::now();
  // The 0.15 s limit ends the wait long before the 600 ms handler answers.
  EXPECT_EQ(synchronousData("http://127.0.0.1:" + std::to_string(slow.port()) + "/json", 0.15), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

}  // namespace cursor_cdp_transport_test
