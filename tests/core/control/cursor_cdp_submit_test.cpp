/*
 * Drives submitPendingQuestionnaire and answerQuestion against a local WebSocket server that plays
 * a DevTools page. The server takes its scenario from the last path segment of the page URL. It
 * logs every request under that scenario and answers each DevTools method according to the
 * scenario. The tests compare the exact order of methods sent, including cleanup and
 * Debugger.resume on every path. They also check the result, the normal close codes and the
 * parameters of the key requests, and that bad input never opens a connection.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_answer.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>

#include "platform/tools.h"
#include "platform/websocket_server.h"
#include "platform/json_full.h"

namespace cursor_cdp_submit_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;
using platform::websocket::Server;

// A page that answers the questionnaire submit's DevTools requests as the path's
// scenario says, and records every request it receives.
struct FakePage {
  // The lock guards the map between the connection handler and the test's readers.
  struct Log {
    std::mutex lock;
    std::map<std::string, std::vector<Json>> requests;
  };
  // Declared before server because members start in declaration order and the handler captures
  // this pointer by copy; in the other order it would capture an empty pointer.
  std::shared_ptr<Log> log = std::make_shared<Log>();
  Server server{nullptr, [log = log](Server::Connection& conn) {
                  // For example ".../devtools/page/no-pause" gives "no-pause".
                  const std::string scenario = conn.target().substr(conn.target().rfind('/') + 1);
                  while (auto text = conn.receive()) {
                    auto request = platform::json::parse(*text);
                    // A frame that does not parse ends this connection's loop.
                    if (!request) return;
                    {
                      std::lock_guard g(log->lock);
                      log->requests[scenario].push_back(*request);
                    }
                    // The request id is echoed in the reply so the client can pair them.
                    const Json id = (*request)["id"];
                    const std::string method = (*request)["method"];
                    const Json& params = (*request)["params"];
                    auto reply = [&](Json result) { conn.sendText(Json{{"id", id}, {"result", result}}.dump()); };
                    if (method == "Debugger.enable") {
                      // The "silent" page never answers enable, so the client waits until its
                      // time-out.
                      if (scenario == "silent") continue;
                      if (scenario == "enable-error") {
                        conn.sendText(Json{{"id", id}, {"error", {{"message", "no"}}}}.dump());
                        continue;
                      }
                      reply(Json::object());
                    } else if (method == "Runtime.evaluate" && params.value("returnByValue", true) == false) {
                      reply(scenario == "no-handle" ? Json{{"result", {{"type", "undefined"}}}}
                                                    : Json{{"result", {{"type", "function"}, {"objectId", "fn-1"}}}});
                    } else if (method == "Debugger.setBreakpointOnFunctionCall") {
                      reply(Json{{"breakpointId", "bp-1"}});
                    } else if (method == "Runtime.evaluate" && !params.contains("awaitPromise")) {
                      // The call that pauses; its reply comes only after the resume.
                      if (scenario != "no-pause") {
                        conn.sendText(R"({"method":"Debugger.paused","params":{"callFrames":[{"callFrameId":"frame-1"}]}})");
                      }
                    } else if (method == "Debugger.evaluateOnCallFrame") {
                      // The payload evaluated in the paused frame reports ok, except in
                      // "payload-fails".
                      reply(Json{{"result", {{"type", "object"}, {"value", {{"ok", scenario != "payload-fails"}, {"stage", "x"}}}}}});
                    } else if (method == "Runtime.evaluate") {
                      reply(Json{{"result", {{"type", "boolean"}, {"value", scenario == "ok"}}}});
                    } else {
                      // Cleanup and resume calls get an empty result.
                      reply(Json::object());
                    }
                  }
                }};

  std::string page(const std::string& scenario) const {
    return "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/" + scenario;
  }
  // Method names arrive in order; for a scenario that never connected, operator[] creates an empty
  // entry and the list is empty.
  std::vector<std::string> methods(const std::string& scenario) {
    std::lock_guard g(log->lock);
    std::vector<std::string> out;
    for (const auto& r : log->requests[scenario]) out.push_back(r["method"]);
    return out;
  }
  // Returns the params of the first request with that method, or null. For "ok", the first
  // Runtime.evaluate is the handle lookup.
  Json request(const std::string& scenario, const std::string& method) {
    std::lock_guard g(log->lock);
    for (const auto& r : log->requests[scenario]) {
      if (r["method"] == method) return r["params"];
    }
    return nullptr;
  }
};

// Both labels map to option ids, so answering "No" sends ["id-no"].
QuestionCard askCard() {
  QuestionCard c;
  c.conversationId = "conv-1";
  c.prompt = "Pick?";
  c.options = {"Yes", "No"};
  c.toolCallId = "tool-1";
  c.questionId = "q-1";
  c.optionIdsByLabel = {{"Yes", "id-yes"}, {"No", "id-no"}};
  return c;
}

TEST(CursorQuestionnaireSubmit, DebuggerSequenceCleansUpAndResumesOnEveryPath) {
  FakePage fake;
  // Sent in this order: enable, handle lookup, breakpoint on the handle, then the evaluate that
  // hits the breakpoint.
  const std::vector<std::string> start{"Debugger.enable", "Runtime.evaluate", "Debugger.setBreakpointOnFunctionCall",
                                       "Runtime.evaluate"};
  const std::vector<std::string> cleanup{"Debugger.removeBreakpoint", "Debugger.disable", "Runtime.releaseObjectGroup"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string scenario;
    std::expected<void, ClientError> expected;
    std::vector<std::string> methods;
  };
  // A failure before the breakpoint is set is followed only by Debugger.resume. After it is set,
  // cleanup always runs. "no-pause" resumes after cleanup, while paths that paused resume right
  // after the frame evaluation.
  const std::vector<Case> cases{
      {"ok", {}, join({start, {"Debugger.evaluateOnCallFrame", "Debugger.resume", "Runtime.evaluate"}, cleanup})},
      {"enable-error", std::unexpected(ClientError::invalidResponse), {"Debugger.enable", "Debugger.resume"}},
      {"silent", std::unexpected(ClientError::timeout), {"Debugger.enable", "Debugger.resume"}},
      {"no-handle", std::unexpected(ClientError::submissionFailed), {"Debugger.enable", "Runtime.evaluate", "Debugger.resume"}},
      {"no-pause", std::unexpected(ClientError::timeout), join({start, cleanup, {"Debugger.resume"}})},
      {"payload-fails", std::unexpected(ClientError::submissionFailed),
       join({start, {"Debugger.evaluateOnCallFrame", "Debugger.resume"}, cleanup})},
      {"stash-refused", std::unexpected(ClientError::submissionFailed),
       join({start, {"Debugger.evaluateOnCallFrame", "Debugger.resume", "Runtime.evaluate"}, cleanup})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto started = std::chrono::steady_clock::now();
    // Each step gets a 1.0 s limit.
    EXPECT_EQ(submitPendingQuestionnaire(askCard(), "No", fake.page(c.scenario), 1.0), c.expected);
    // Every step waits at most 1 s here (room for a loaded machine), the final submit at least 3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(fake.methods(c.scenario), c.methods);
  }
  // Each submit opened one connection, and each closed with 1000, a normal closure.
  ASSERT_TRUE(fake.server.waitForCloseCodes(cases.size(), std::chrono::seconds(5)));
  EXPECT_EQ(fake.server.closeCodes(), std::vector<int>(cases.size(), 1000));

  EXPECT_EQ(fake.request("ok", "Debugger.setBreakpointOnFunctionCall"), (Json{{"objectId", "fn-1"}}));
  EXPECT_EQ(fake.request("ok", "Debugger.removeBreakpoint"), (Json{{"breakpointId", "bp-1"}}));
  EXPECT_EQ(fake.request("ok", "Runtime.releaseObjectGroup"), (Json{{"objectGroup", "sableAsk"}}));
  // The handle lookup asks for the function by reference, in object group "sableAsk", which
  // cleanup releases.
  auto handle = fake.request("ok", "Runtime.evaluate");
  EXPECT_EQ(handle, (Json{{"expression", "window.__SSG_COMPOSER_PROVIDER__ && window.__SSG_COMPOSER_PROVIDER__.getStates"},
                          {"returnByValue", false},
                          {"objectGroup", "sableAsk"}}));
  auto frame = fake.request("ok", "Debugger.evaluateOnCallFrame");
  EXPECT_EQ(frame["callFrameId"], "frame-1");
  EXPECT_EQ(frame["returnByValue"], true);
  // The payload keys appear in sorted order, with the chosen label mapped through optionIdsByLabel
  // and freeformText left empty.
  EXPECT_NE(frame["expression"].get<std::string>().find(
                R"({"conversationId":"conv-1","freeformText":"","optionIds":["id-no"],"questionId":"q-1","toolCallId":"tool-1"})"),
            std::string::npos);
}

// Each of these inputs is rejected before any connection opens, so the server sees none.
TEST(CursorQuestionnaireSubmit, NothingIsSentWithoutADraftOrIds) {
  FakePage fake;
  auto noMatch = askCard();
  noMatch.options = {"Yes", "No"};
  noMatch.optionIdsByLabel = {{"Yes", "id-yes"}};  // "No" has no id and there is no Other
  auto noTool = askCard();
  noTool.toolCallId.reset();
  // The answer "bad \xff byte" is not valid UTF-8, so it cannot be encoded and gives
  // invalidResponse rather than submissionFailed.
  auto unencodable = askCard();
  EXPECT_EQ(submitPendingQuestionnaire(noMatch, "No", fake.page("ok"), 1.0), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(submitPendingQuestionnaire(noTool, "No", fake.page("ok"), 1.0), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(submitPendingQuestionnaire(unencodable, "bad \xff byte", fake.page("ok"), 1.0),
            std::unexpected(ClientError::invalidResponse));
  EXPECT_EQ(fake.server.connectionCount(), 0u);

  // No Cursor with a debugging port: nothing else is tried.
  platform::tools::setPath("ps", "/bin/true");
  EXPECT_EQ(answerQuestion(askCard(), "No", 1.0), std::unexpected(ClientError::endpointUnavailable));
  // An empty path clears the override for later tests.
  platform::tools::setPath("ps", "");
}

}  // namespace cursor_cdp_submit_test
