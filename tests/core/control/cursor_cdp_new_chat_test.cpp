/*
 * Tests for opening a new agents chat in a workspace and sending it a prompt. The first two tests
 * cover the pure helpers: the path candidates matched against Cursor's recents menu, payload
 * decoding, mapping a failed stage to an error, and the budget. FakeAgentsWindow then stands in
 * for Cursor. It is a websocket server that answers each evaluation according to which script it
 * looks like and records key events, backed by a fake ps naming its port, a state database in a
 * temporary home recording which project a conversation belongs to, and a virtual clock. Each test
 * sets the answers, calls openNewAgentsChatAndSendPrompt, and checks the keys pressed, the create
 * runs and the resulting error.
 */
#include "platform/json_full.h"
#include "core/control/cursor_cdp_new_chat.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/control/cursor_cdp_pacing.h"
#include "core/control/cursor_cdp_paths.h"
#include "core/control/cursor_cdp_route_cache.h"
#include "platform/files.h"
#include "platform/tools.h"
#include "platform/websocket_server.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace cursor_cdp_new_chat_test {

using namespace flarepost::CursorCDPJumpClient;
using platform::json::Json;
using platform::websocket::Server;

TEST(CursorNewChat, RecentsCandidates) {
  testsupport::TempHome home;
  // The expected absolute paths use the normalized home, so they match what the helper produces.
  const std::string h = normalizedAbsolutePath(home.home().string());
  std::filesystem::create_directories(home.home() / "projects" / "demo");
  // A symlink into the project checks that candidates name the resolved folder.
  std::filesystem::create_symlink(home.home() / "projects" / "demo", home.home() / "link");
  testsupport::TempDir outside;
  const std::string o = normalizedAbsolutePath(outside.path().string());

  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  // Candidates are the resolved absolute path, plus a tilde form when the path lies under home.
  // Input is trimmed. A sibling folder that only shares home as a text prefix, and a folder
  // outside home, get only the absolute form. Blank input gives no candidates.
  const std::vector<Case> cases{
      {h + "/projects/demo", {h + "/projects/demo", "~/projects/demo"}},
      {"~/projects/demo  \n", {h + "/projects/demo", "~/projects/demo"}},
      {h + "/link", {h + "/projects/demo", "~/projects/demo"}},
      {h, {h, "~"}},
      {"~", {h, "~"}},
      {h + "-sibling/x", {h + "-sibling/x"}},
      {o, {o}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(agentsRecentsPathCandidates(c.input), c.expected);
  }
  // The prepare script receives them as one JSON object.
  EXPECT_NE(openNewAgentsChatPrepareExpression("~/projects/demo")
                .find(R"(const input = {"candidates":[")" + h + R"(/projects/demo","~/projects/demo"]};)"),
            std::string::npos);
  // The prompt is embedded as JSON, with quotes and the line separator escaped.
  EXPECT_NE(openNewAgentsChatExpression("~", "say \"hi\"\u2028").find(R"("message":"say \"hi\"\u2028"})"),
            std::string::npos);
}

TEST(CursorNewChat, PayloadDecodingStageTableAndBudget) {
  struct Decode {
    std::string text;
    std::optional<OpenAgentsChatPayload> expected;
  };
  // Fields are ok, stage, composerId, index and alreadyMatched. A field of the wrong type becomes
  // empty without failing the whole decode. composerId is kept unpadded here, and input that is
  // not a JSON object gives none.
  const std::vector<Decode> decodes{
      {R"({"ok":true,"stage":"prepared","alreadyMatched":false,"index":3,"itemTexts":["a"]})",
       OpenAgentsChatPayload{true, "prepared", std::nullopt, 3, false}},
      {R"({"ok":true,"composerId":" c-1 "})", OpenAgentsChatPayload{true, std::nullopt, " c-1 ", std::nullopt, std::nullopt}},
      {R"({"ok":"yes","stage":7,"index":1.5,"alreadyMatched":1,"composerId":null})", OpenAgentsChatPayload{}},
      {R"({"index":-1})", OpenAgentsChatPayload{std::nullopt, std::nullopt, std::nullopt, -1, std::nullopt}},
      {R"([{"ok":true}])", std::nullopt},
      {"prepared", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& d : decodes) {
    SCOPED_TRACE(d.text);
    EXPECT_EQ(decodeOpenAgentsChatPayload(d.text), d.expected);
  }

  // Missing-workspace stages map to workspaceNotInRecents and the project stage to
  // membershipMismatch. Every other stage, including an unknown one or none at all, maps to
  // createFailed.
  const std::vector<std::pair<std::optional<std::string>, ClientError>> stages{
      {"workspace-missing", ClientError::workspaceNotInRecents},
      {"item", ClientError::workspaceNotInRecents},
      {"project", ClientError::membershipMismatch},
      {"new", ClientError::createFailed},
      {"trigger", ClientError::createFailed},
      {"menu", ClientError::createFailed},
      {"editor", ClientError::createFailed},
      {"submit", ClientError::createFailed},
      {"composer", ClientError::createFailed},
      {"something-else", ClientError::createFailed},
      {std::nullopt, ClientError::createFailed},
  };
  for (const auto& [stage, error] : stages) EXPECT_EQ(mapOpenAgentsChatStage(stage), error) << stage.value_or("<none>");

  // The budget depends on the seconds given; 2 and 20 produce the triples shown.
  EXPECT_EQ(newChatBudget(2), (NewChatBudget{0.3, 8, 2}));
  EXPECT_EQ(newChatBudget(20), (NewChatBudget{1, 19, 2}));
}

// An agents page whose two scripts answer with the texts the test sets; key events are
// recorded. A fake ps names its port; Cursor's state database lives in the temporary home.
struct FakeAgentsWindow {
  // The server's connection handler and the test thread both touch this state, so every access
  // holds the lock.
  struct State {
    std::mutex lock;
    std::string prepare;
    std::string create;
    std::vector<Json> keys;
    int creates = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  testsupport::TempHome home;
  // Points Cursor's user-data folder into the temporary home, so the database below is the one the
  // code reads.
  testsupport::ScopedEnv userData{"SABLE_CURSOR_USER_DATA_DIR", (home.home() / "cursor-data").string()};
  testsupport::TempDir bin;
  std::filesystem::path database = home.home() / "cursor-data" / "User" / "globalStorage" / "state.vscdb";
  std::string workspace;
  // Virtual time in microseconds, advanced only by the library's sleeps.
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);
  Server server{
      [this](const std::string& target) -> Server::HttpReply {
        if (target != "/json") return {404, ""};
        Json list = Json::array({{{"type", "page"}, {"title", "Cursor Agents"}, {"webSocketDebuggerUrl", page()}}});
        return {200, list.dump()};
      },
      [s = state](Server::Connection& conn) {
        // Serves requests until the connection closes and echoes each request's id, so one
        // connection can carry several calls.
        while (auto text = conn.receive()) {
          auto request = platform::json::parse(*text);
          if (!request) return;
          const std::string method = (*request)["method"];
          const std::string expression = (*request)["params"].value("expression", "");
          Json result = Json::object();
          {
            std::lock_guard g(s->lock);
            if (method == "Input.dispatchKeyEvent") {
              s->keys.push_back((*request)["params"]);
            } else if (expression.find("stage = 'new'") != std::string::npos) {
              result = {{"result", {{"type", "string"}, {"value", s->prepare}}}};
            } else if (expression.find("input.message") != std::string::npos) {
              s->creates += 1;
              result = {{"result", {{"type", "string"}, {"value", s->create}}}};
            } else {
              result = {{"result", {{"type", "string"}, {"value", "{}"}}}};
            }
          }
          conn.sendText(Json{{"id", (*request)["id"]}, {"result", result}}.dump());
        }
      }};

  FakeAgentsWindow() {
    std::filesystem::create_directories(home.home() / "projects" / "demo");
    workspace = normalizedAbsolutePath((home.home() / "projects" / "demo").string());
    std::filesystem::create_directories(database.parent_path());
    testsupport::makeItemTable(database);
    // The headers list conv-new, and fileUnder places it in the workspace, so the membership check
    // can pass.
    testsupport::putItem(database, "composer.composerHeaders", R"({"allComposers":[{"composerId":"conv-new"}]})");
    fileUnder("conv-new", workspace);
    bin.write("out.txt", std::to_string(::getuid()) + " /Applications/Cursor.app/Contents/MacOS/Cursor --remote-debugging-port=" +
                             std::to_string(server.port()) + "\n");
    auto ps = bin.write("ps", "#!/bin/sh\ncat '" + (bin / "out.txt").string() + "'\n");
    ::chmod(ps.c_str(), 0755);
    platform::tools::setPath("ps", ps.string());
    auto base = std::chrono::steady_clock::now();
    // Sleeps advance the virtual clock without waiting, which lets pacedSeconds measure the retry
    // time.
    setPacing(Pacing{[base, m = micros] { return base + std::chrono::microseconds(m->load()); },
                     [m = micros](std::chrono::duration<double> d) { m->fetch_add(static_cast<std::int64_t>(d.count() * 1e6)); }});
    // The reset keeps discovery from reusing an endpoint cached by an earlier test.
    resetRouteCache();
  }
  ~FakeAgentsWindow() {
    setPacing({});
    platform::tools::setPath("ps", "");
    resetRouteCache();
  }
  std::string page() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/agents"; }
  void fileUnder(const std::string& id, const std::string& path) {
    // Both keys are overwritten, so the latest call decides which folder the conversation belongs
    // to.
    testsupport::putItem(database, "glass.localAgentProjectMembership.v1", Json{{id, "proj-1"}}.dump());
    testsupport::putItem(database, "glass.localAgentProjects.v1",
                         Json::array({{{"id", "proj-1"}, {"workspace", {{"uri", {{"fsPath", path}}}}}}}).dump());
  }
  // Also clears the recorded keys and create count, so each scenario is checked on its own.
  void answer(std::string prepare, std::string create) {
    std::lock_guard g(state->lock);
    state->prepare = std::move(prepare);
    state->create = std::move(create);
    state->keys.clear();
    state->creates = 0;
  }
  // The keys pressed, as "ArrowDown"/"Enter" per keyDown, checked against their keyUp.
  std::vector<std::string> presses() {
    std::lock_guard g(state->lock);
    std::vector<std::string> out;
    // Events are read in pairs. An odd trailing event fails the size check below.
    for (std::size_t i = 0; i + 1 < state->keys.size(); i += 2) {
      const Json& down = state->keys[i];
      Json up = state->keys[i + 1];
      EXPECT_EQ(down["type"], "keyDown");
      EXPECT_EQ(up["type"], "keyUp");
      // Changing the keyUp's type before comparing makes the pair agree on every other field.
      up["type"] = "keyDown";
      EXPECT_EQ(down, up);
      out.push_back(down["key"]);
    }
    EXPECT_EQ(state->keys.size() % 2, 0u);
    return out;
  }
  // Virtual seconds slept so far.
  double pacedSeconds() const { return static_cast<double>(micros->load()) / 1e6; }
};

TEST(CursorNewChat, KeysFollowTheMenuIndexAndTheMembershipIsChecked) {
  FakeAgentsWindow window;
  const std::string created = R"({"ok":true,"composerId":" conv-new "})";

  // A menu index of 2 gives index plus one ArrowDowns, here three, then Enter. The created id's
  // padding is trimmed in the result.
  window.answer(R"({"ok":true,"stage":"prepared","alreadyMatched":false,"index":2})", created);
  auto result = openNewAgentsChatAndSendPrompt("~/projects/demo ", "  build it\n", 2);
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  EXPECT_EQ(*result, (OpenAgentsChatResult{"conv-new", window.workspace}));
  EXPECT_EQ(window.presses(), (std::vector<std::string>{"ArrowDown", "ArrowDown", "ArrowDown", "Enter"}));
  // A successful chat remembers the agents surface for the new conversation.
  EXPECT_EQ(preferredSurface("conv-new"), Surface::agents);
  {
    std::lock_guard g(window.state->lock);
    // Each key carries matching key and code names plus virtual key codes: 40 for ArrowDown and 13
    // for Enter.
    EXPECT_EQ(window.state->keys[0], (Json{{"type", "keyDown"}, {"key", "ArrowDown"}, {"code", "ArrowDown"},
                                           {"windowsVirtualKeyCode", 40}, {"nativeVirtualKeyCode", 40}}));
    EXPECT_EQ(window.state->keys.back(), (Json{{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"},
                                               {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 13}}));
  }

  // Index 0 still needs one ArrowDown.
  window.answer(R"({"ok":true,"stage":"prepared","alreadyMatched":false,"index":0})", created);
  ASSERT_TRUE(openNewAgentsChatAndSendPrompt(window.workspace, "go", 2).has_value());
  EXPECT_EQ(window.presses(), (std::vector<std::string>{"ArrowDown", "Enter"}));

  // When the workspace is already matched, no keys are pressed at all.
  window.answer(R"({"ok":true,"stage":"prepared","alreadyMatched":true,"index":-1})", created);
  ASSERT_TRUE(openNewAgentsChatAndSendPrompt(window.workspace, "go", 2).has_value());
  EXPECT_EQ(window.presses(), std::vector<std::string>{});
}

TEST(CursorNewChat, FailuresOfEachStep) {
  FakeAgentsWindow window;
  const std::string prepared = R"({"ok":true,"stage":"prepared","alreadyMatched":true,"index":-1})";
  const std::string created = R"({"ok":true,"composerId":"conv-new"})";
  struct Case {
    std::string name;
    std::string prepare;
    std::string create;
    ClientError error;
    int creates;
  };
  // Failures in the prepare step stop before the create script runs, so creates is 0. Failures in
  // the create step come after exactly one run. Without a prior match, a missing or negative index
  // counts as not in recents. A blank composer id fails even though ok is true.
  const std::vector<Case> cases{
      {"prepare gives an array", R"([{"ok":true}])", created, ClientError::invalidResponse, 0},
      {"prepare gives plain text", "ready", created, ClientError::invalidResponse, 0},
      {"not in recents", R"({"ok":false,"stage":"item","itemTexts":["x"]})", created, ClientError::workspaceNotInRecents, 0},
      {"no new chat row", R"({"ok":false,"stage":"new"})", created, ClientError::createFailed, 0},
      {"no index", R"({"ok":true,"stage":"prepared","alreadyMatched":false})", created, ClientError::workspaceNotInRecents, 0},
      {"negative index", R"({"ok":true,"alreadyMatched":false,"index":-1})", created, ClientError::workspaceNotInRecents, 0},
      {"other project", prepared, R"({"ok":false,"stage":"project"})", ClientError::membershipMismatch, 1},
      {"no id", prepared, R"({"ok":false,"stage":"composer"})", ClientError::createFailed, 1},
      {"blank id", prepared, R"({"ok":true,"composerId":"  "})", ClientError::createFailed, 1},
      {"create gives a number", prepared, "42", ClientError::invalidResponse, 1},
  };
  // Each case also checks that no keys were pressed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.answer(c.prepare, c.create);
    EXPECT_EQ(openNewAgentsChatAndSendPrompt(window.workspace, "go", 2), std::unexpected(c.error));
    EXPECT_EQ(window.presses(), std::vector<std::string>{});
    std::lock_guard g(window.state->lock);
    EXPECT_EQ(window.state->creates, c.creates);
  }

  // Blank inputs run nothing.
  window.answer(prepared, created);
  // An unchanged connection count shows that blank inputs and a prompt that is not UTF-8 are
  // rejected before any connection is made.
  const auto connections = window.server.connectionCount();
  EXPECT_EQ(openNewAgentsChatAndSendPrompt("  ", "go", 2), std::unexpected(ClientError::targetNotFound));
  EXPECT_EQ(openNewAgentsChatAndSendPrompt(window.workspace, " \n", 2), std::unexpected(ClientError::targetNotFound));
  EXPECT_EQ(openNewAgentsChatAndSendPrompt(window.workspace, "bad \xff", 2), std::unexpected(ClientError::invalidResponse));
  EXPECT_EQ(window.server.connectionCount(), connections);

  // Cursor files the conversation under another folder: about 2.5 s of reads, then a mismatch.
  std::filesystem::create_directories(window.home.home() / "elsewhere");
  // Puts the conversation under a different folder, so the membership check keeps failing.
  window.fileUnder("conv-new", (window.home.home() / "elsewhere").string());
  // The reads retry for about 2.5 s of virtual time before reporting the mismatch, and the surface
  // is not remembered.
  const double before = window.pacedSeconds();
  EXPECT_EQ(openNewAgentsChatAndSendPrompt(window.workspace, "go", 2), std::unexpected(ClientError::membershipMismatch));
  EXPECT_NEAR(window.pacedSeconds() - before, 2.5, 0.15);
  EXPECT_EQ(preferredSurface("conv-new"), std::nullopt);

  // A spelling of the same folder counts as the same workspace.
  window.fileUnder("conv-new", window.workspace + "/../demo/");
  // The path with "/../demo/" normalizes to the same workspace, so the membership check passes.
  ASSERT_TRUE(openNewAgentsChatAndSendPrompt(window.workspace, "go", 2).has_value());

  // Empty ps output, with the cache reset, leaves no endpoint to reach.
  window.bin.write("out.txt", "");
  resetRouteCache();
  EXPECT_EQ(openNewAgentsChatAndSendPrompt(window.workspace, "go", 2), std::unexpected(ClientError::endpointUnavailable));
}

}  // namespace cursor_cdp_new_chat_test
