/*
 * Unit tests for the prompt module, run against a local WebSocket server that plays a DevTools
 * endpoint with no browser. FakeEndpoint serves a page list with an optional agents page and one
 * editor page. It answers each Runtime.evaluate with a boolean picked by finding a marker
 * substring in the script, and logs every request per page. FakeCursorProcess installs a ps script
 * that logs each run and names the server's port, plus instant pacing. Tests check the exact order
 * of script kinds each page received through take, and use the ps-run and page-list counts to show
 * when a remembered route is reused or rediscovered.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_prompt.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_route_cache.h"
#include "platform/files.h"
#include "platform/tools.h"
#include "platform/websocket_server.h"
#include "tests/support/test_support.h"

namespace cursor_cdp_prompt_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;
using platform::websocket::Server;

// A DevTools endpoint with an agents page and one editor page whose scripts answer as
// the test sets; it records the page-list fetches and every request per page.
struct FakeEndpoint {
  // Shared by both server handlers and the test thread; every field is read or written only under
  // lock.
  struct State {
    std::mutex lock;
    // Number of /json fetches, used to tell a remembered route from a fresh discovery.
    int pageLists = 0;
    std::map<std::string, std::vector<Json>> requests;
    // Reply for each script kind; all start true, and answer() flips one for later requests.
    std::map<std::string, bool> answers{{"mounted", true}, {"submission", true}, {"selection", true},
                                        {"clear", true},   {"click", true},      {"stop", true}};
    // When false, /json omits the agents page, so only the editor page can be found.
    bool listAgents = true;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // The HTTP handler captures this so page() can build URLs from server.port().
  Server server{
      [s = state, this](const std::string& target) -> Server::HttpReply {
        if (target != "/json") return {404, ""};
        std::lock_guard g(s->lock);
        s->pageLists += 1;
        Json list = Json::array();
        if (s->listAgents) list.push_back({{"type", "page"}, {"title", "Cursor Agents"}, {"webSocketDebuggerUrl", page("agents")}});
        list.push_back({{"type", "page"}, {"title", "main.cpp - Cursor"}, {"webSocketDebuggerUrl", page("ide")}});
        return {200, list.dump()};
      },
      [s = state](Server::Connection& conn) {
        // The page name is the last path segment of the WebSocket URL, "agents" or "ide".
        const std::string name = conn.target().substr(conn.target().rfind('/') + 1);
        while (auto text = conn.receive()) {
          auto request = platform::json::parse(*text);
          // An unparsable frame ends this connection's loop.
          if (!request) return;
          const std::string method = (*request)["method"];
          const std::string expression = (*request)["params"].value("expression", "");
          Json result = Json::object();
          {
            std::lock_guard g(s->lock);
            s->requests[name].push_back(*request);
            if (method == "Runtime.evaluate") {
              // The first marker that matches wins, in the same order as take(); a script kind
              // whose marker changes has to be changed in both places. Anything unmatched counts
              // as "stop".
              std::string kind = expression.find("outerHTML.includes") != std::string::npos ? "mounted"
                                 : expression.find("const surface = ") != std::string::npos ? "submission"
                                 : expression.find("const target = ") != std::string::npos  ? "selection"
                                 : expression.find("const expected = ") != std::string::npos ? "click"
                                 : expression.find("selectAll") != std::string::npos          ? "clear"
                                                                                              : "stop";
              // Returned as a boolean by value, so the code under test sees the configured answer.
              result = {{"result", {{"type", "boolean"}, {"value", s->answers[kind]}}}};
            }
          }
          // Echoes the request id; non-evaluate methods such as Input.insertText get an empty
          // result object.
          conn.sendText(Json{{"id", (*request)["id"]}, {"result", result}}.dump());
        }
      }};

  // URL shape whose last segment the connection handler reads back as the page name.
  std::string page(const std::string& name) const {
    return "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/" + name;
  }
  void answer(const std::string& kind, bool value) {
    std::lock_guard g(state->lock);
    state->answers[kind] = value;
  }
  int pageLists() {
    std::lock_guard g(state->lock);
    return state->pageLists;
  }
  // The script kinds and other methods a page received, in order; cleared after reading.
  std::vector<std::string> take(const std::string& name) {
    std::lock_guard g(state->lock);
    std::vector<std::string> out;
    for (const auto& r : state->requests[name]) {
      const std::string method = r["method"];
      std::string expression = r["params"].value("expression", "");
      if (method != "Runtime.evaluate") out.push_back(method);
      else if (expression.find("outerHTML.includes") != std::string::npos) out.push_back("mounted");
      else if (expression.find("const surface = ") != std::string::npos) out.push_back("submission");
      else if (expression.find("const target = ") != std::string::npos) out.push_back("selection");
      else if (expression.find("const expected = ") != std::string::npos) out.push_back("click");
      else if (expression.find("selectAll") != std::string::npos) out.push_back("clear");
      else out.push_back("stop");
    }
    // Cleared so the next take shows only requests sent after this one.
    state->requests[name].clear();
    return out;
  }
  // Raw requests with their params, left in place, for checks on exact parameters.
  Json requestsOf(const std::string& name) {
    std::lock_guard g(state->lock);
    return state->requests[name];
  }
};

// A fake ps naming the endpoint's port on a Cursor command line and counting its runs;
// the paced waits pass at once.
struct FakeCursorProcess {
  testsupport::TempHome home;
  testsupport::ScopedEnv userData{"SABLE_CURSOR_USER_DATA_DIR", (home.home() / "cursor-data").string()};
  testsupport::TempDir bin;
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);

  explicit FakeCursorProcess(int port) {
    bin.write("out.txt", std::to_string(::getuid()) + " /Applications/Cursor.app/Contents/MacOS/Cursor --remote-debugging-port=" +
                             std::to_string(port) + "\n");
    // Each run appends a line to runs before printing, so psRuns counts ps invocations.
    auto ps = bin.write("ps", "#!/bin/sh\necho run >> '" + (bin / "runs").string() + "'\ncat '" + (bin / "out.txt").string() + "'\n");
    ::chmod(ps.c_str(), 0755);
    platform::tools::setPath("ps", ps.string());
    auto base = std::chrono::steady_clock::now();
    setPacing(Pacing{[base, m = micros] { return base + std::chrono::microseconds(m->load()); },
                     [m = micros](std::chrono::duration<double> d) { m->fetch_add(static_cast<std::int64_t>(d.count() * 1e6)); }});
    resetRouteCache();
  }
  ~FakeCursorProcess() {
    setPacing({});
    platform::tools::setPath("ps", "");
    resetRouteCache();
  }
  int psRuns() const {
    auto text = platform::files::read(bin / "runs");
    // No runs file means ps never ran, which counts as 0.
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
};

TEST(CursorPrompt, BudgetTable) {
  struct Case {
    double t;
    PromptBudget send;
    PromptBudget interrupt;
  };
  // The expected page and evaluate timeouts for a few totals. Example: a total of 2 gives send
  // {0.3, 1.5} and interrupt {0.3, 1.7}; at totals 0, 1 and 2 the send's evaluate timeout stays at
  // 1.5.
  const std::vector<Case> cases{
      {2, {0.3, 1.5}, {0.3, 1.7}},
      {10, {0.5, 9}, {0.5, 9.5}},
      {1, {0.15, 1.5}, {0.15, 1.5}},
      {0, {0, 1.5}, {0, 1.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    auto send = sendPromptBudget(c.t);
    auto interrupt = interruptTurnBudget(c.t);
    EXPECT_NEAR(send.pageTimeout, c.send.pageTimeout, 1e-9);
    EXPECT_NEAR(send.evaluateTimeout, c.send.evaluateTimeout, 1e-9);
    EXPECT_NEAR(interrupt.pageTimeout, c.interrupt.pageTimeout, 1e-9);
    EXPECT_NEAR(interrupt.evaluateTimeout, c.interrupt.evaluateTimeout, 1e-9);
  }
}

TEST(CursorPrompt, ScriptsCarryOutsideTextOnlyAsJson) {
  // Outside text is placed in a one-element JSON array and read back with [0], so quotes and other
  // specials stay inside a JSON string.
  EXPECT_EQ(composerMountedExpression("a\"b"), R"(document.documentElement.outerHTML.includes(["a\"b"][0]))");
  const std::string message = "\"]);window.__owned = 1;//\u2028</script>";
  auto submission = submissionExpression(message, Surface::ide);
  EXPECT_TRUE(submission.starts_with("(async () => {\n  const message = [\"\\\"]);window.__owned = 1;//\\u2028</script>\"][0];\n"
                                     "  const surface = [\"ide\"][0];"))
      << submission.substr(0, 120);
  EXPECT_TRUE(clickAgentsSendExpression("x'y").starts_with("(async () => {\n  const expected = [\"x'y\"][0];"));
  // The stop script carries no outside text at all.
  EXPECT_EQ(stopTurnScript().find("const expected"), std::string::npos);
}

TEST(CursorPrompt, BlankOrUnencodableInputRunsNothing) {
  FakeEndpoint endpoint;
  FakeCursorProcess cursor(endpoint.server.port());
  // A blank id, blank message or blank interrupt id fails as targetNotFound.
  EXPECT_EQ(sendPrompt("  ", "hello", Surface::agents, 2), std::unexpected(ClientError::targetNotFound));
  EXPECT_EQ(sendPrompt("conv-1", " \n\t ", Surface::ide, 2), std::unexpected(ClientError::targetNotFound));
  EXPECT_EQ(interruptTurn("\n", Surface::agents, 2), std::unexpected(ClientError::targetNotFound));
  // Text that is not valid UTF-8 fails as invalidResponse.
  EXPECT_EQ(sendPrompt("conv-1", "bad \xff byte", Surface::ide, 2), std::unexpected(ClientError::invalidResponse));
  EXPECT_EQ(interruptTurn("bad \xff id", Surface::ide, 2), std::unexpected(ClientError::invalidResponse));
  // All of these fail before discovery: ps never runs and the server gets no connection.
  EXPECT_EQ(cursor.psRuns(), 0);
  EXPECT_EQ(endpoint.server.connectionCount(), 0u);

  // With only a non-matching executable listed, discovery finds no endpoint.
  cursor.bin.write("out.txt", std::to_string(::getuid()) + " /usr/bin/other --remote-debugging-port=9\n");
  EXPECT_EQ(sendPrompt("conv-1", "hello", Surface::ide, 2), std::unexpected(ClientError::endpointUnavailable));
}

TEST(CursorPrompt, RememberedPageFirstThenForgottenWithTheDiscovery) {
  FakeEndpoint endpoint;
  FakeCursorProcess cursor(endpoint.server.port());

  // The id is trimmed, so the page is remembered under "conv-1".
  ASSERT_TRUE(sendPrompt(" conv-1 ", "hello", Surface::ide, 2).has_value());
  EXPECT_EQ(preferredSurface("conv-1"), Surface::ide);
  EXPECT_EQ(endpoint.take("ide"), (std::vector<std::string>{"mounted", "submission"}));
  const int lists = endpoint.pageLists();
  const int runs = cursor.psRuns();

  // The remembered page alone, without listing pages or running ps.
  ASSERT_TRUE(sendPrompt("conv-1", "again", Surface::ide, 2).has_value());
  EXPECT_EQ(endpoint.pageLists(), lists);
  EXPECT_EQ(cursor.psRuns(), runs);
  EXPECT_EQ(endpoint.take("ide"), (std::vector<std::string>{"mounted", "submission"}));

  // The remembered page fails after its submission ran: it is forgotten with the discovery,
  // ps runs again, and the page is listed but not given the message a second time.
  endpoint.answer("submission", false);
  EXPECT_EQ(sendPrompt("conv-1", "third", Surface::ide, 2), std::unexpected(ClientError::submissionFailed));
  EXPECT_EQ(cursor.psRuns(), runs + 1);
  EXPECT_EQ(endpoint.pageLists(), lists + 1);
  // The page shows up again in the new list but is not sent the message a second time.
  EXPECT_EQ(endpoint.take("ide"), (std::vector<std::string>{"mounted", "submission"}));

  // A remembered page that does not show the conversation is tried again after discovery.
  endpoint.answer("submission", true);
  ASSERT_TRUE(sendPrompt("conv-1", "fourth", Surface::ide, 2).has_value());
  endpoint.take("ide");
  // The page no longer reports the conversation, so each try stops after the mounted check.
  endpoint.answer("mounted", false);
  EXPECT_EQ(sendPrompt("conv-1", "fifth", Surface::ide, 2), std::unexpected(ClientError::submissionFailed));
  // Two mounted checks: one on the remembered page and one after discovery.
  EXPECT_EQ(endpoint.take("ide"), (std::vector<std::string>{"mounted", "mounted"}));

  invalidatePreferredSurface("conv-1");
  EXPECT_EQ(preferredSurface("conv-1"), std::nullopt);
}

TEST(CursorPrompt, AgentsAttemptsSelectFirstAndTypeOverOneConnection) {
  FakeEndpoint endpoint;
  FakeCursorProcess cursor(endpoint.server.port());

  ASSERT_TRUE(sendPrompt("conv-a", "hi \"there\"", Surface::agents, 2).has_value());
  // One connection carries every step in this order: select, clear, stop, clear, type, click.
  EXPECT_EQ(endpoint.take("agents"),
            (std::vector<std::string>{"selection", "clear", "stop", "clear", "Input.insertText", "click"}));
  EXPECT_EQ(preferredSurface("conv-a"), Surface::agents);
  // Four selection tries on the remembered page and none on the listed one: nothing typed.
  endpoint.answer("selection", false);
  EXPECT_EQ(sendPrompt("conv-a", "hello", Surface::agents, 2), std::unexpected(ClientError::submissionFailed));
  // Eight selection tries in all, and nothing after them.
  EXPECT_EQ(endpoint.take("agents"), std::vector<std::string>(8, "selection"));

  // A refused clear ends the attempt before typing; a click that is not confirmed is final.
  endpoint.answer("selection", true);
  endpoint.answer("clear", false);
  EXPECT_EQ(sendPrompt("conv-b", "hello", Surface::agents, 2), std::unexpected(ClientError::submissionFailed));
  // A refused clear ends the attempt before the stop or typing steps.
  EXPECT_EQ(endpoint.take("agents"), (std::vector<std::string>{"selection", "clear"}));
  endpoint.answer("clear", true);
  endpoint.answer("click", false);
  EXPECT_EQ(sendPrompt("conv-b", "hello", Surface::agents, 2), std::unexpected(ClientError::submissionFailed));
  // The full sequence runs once and fails at the click, with no second attempt.
  EXPECT_EQ(endpoint.take("agents"),
            (std::vector<std::string>{"selection", "clear", "stop", "clear", "Input.insertText", "click"}));

  // Interrupts: a missing stop button fails; no agents page at all is agentsPageMissing.
  endpoint.answer("stop", false);
  EXPECT_EQ(interruptTurn("conv-b", Surface::agents, 2), std::unexpected(ClientError::submissionFailed));
  // After selection the stop script finds no stop button, so the interrupt fails.
  EXPECT_EQ(endpoint.take("agents"), (std::vector<std::string>{"selection", "stop"}));
  endpoint.answer("stop", true);
  ASSERT_TRUE(interruptTurn("conv-b", Surface::ide, 2).has_value());
  // On the editor page the interrupt checks the conversation is shown, then presses stop.
  EXPECT_EQ(endpoint.take("ide"), (std::vector<std::string>{"mounted", "stop"}));
  {
    std::lock_guard g(endpoint.state->lock);
    endpoint.state->listAgents = false;
  }
  // Forgets the remembered agents route so the next call lists pages again and finds no agents
  // page.
  resetRouteCache();
  EXPECT_EQ(sendPrompt("conv-z", "hello", Surface::agents, 2), std::unexpected(ClientError::agentsPageMissing));
  EXPECT_EQ(interruptTurn("conv-z", Surface::agents, 2), std::unexpected(ClientError::agentsPageMissing));
}

TEST(CursorPrompt, TypedTextTravelsAsTheInsertTextParam) {
  FakeEndpoint endpoint;
  FakeCursorProcess cursor(endpoint.server.port());
  const std::string message = "line one\nline two ${x} \"q\" \\ </script>";
  // Padding around the message is trimmed before it is typed.
  ASSERT_TRUE(sendPrompt("conv-a", "  " + message + "\n", Surface::agents, 2).has_value());
  for (const auto& r : endpoint.requestsOf("agents")) {
    if (r["method"] == "Input.insertText") {
      // The message travels only as the insertText text param, never inside a script.
      EXPECT_EQ(r["params"], (Json{{"text", message}}));
    }
    if (r["method"] == "Runtime.evaluate") {
      // Each evaluate waits for the script's promise, returns its value directly and runs as if
      // from a user gesture.
      EXPECT_EQ(r["params"]["awaitPromise"], true);
      EXPECT_EQ(r["params"]["returnByValue"], true);
      EXPECT_EQ(r["params"]["userGesture"], true);
    }
  }
}

}  // namespace cursor_cdp_prompt_test
