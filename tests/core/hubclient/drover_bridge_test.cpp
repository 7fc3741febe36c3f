#include "core/hubclient/drover_bridge.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/test_support.h"
#include "platform/json_full.h"

namespace drover_bridge_test {

using flarepost::DroverBridge;
using flarepost::DroverPendingPlan;
using flarepost::DroverSession;
using platform::json::Json;

const std::string kOne =
    R"({"id":"s1","agentType":"codex","project":"p","cwd":"/w","phase":"waiting_approval","pid":42,
        "pendingPermission":{"toolName":"Bash","toolUseId":"t1"},"pendingPlan":{"title":"Plan","toolInputJson":"{\"plan\":\"x\"}"},
        "pendingQuestion":{"question":"Which?","options":["A","B"],"multiSelect":false},
        "askUserQuestionPending":true,"updatedAtMs":1700000000000,"somethingNew":[1,2]})";
const std::string kTwo = R"({"id":"s2","agentType":"claude-code","project":"q","cwd":"","phase":"processing"})";

TEST(DroverSessions, DecodeAllOrNothing) {
  struct Case {
    std::string text;
    std::size_t count;
  };
  const std::vector<Case> cases{
      {R"({"sessions":[]})", 0},
      {"{\"sessions\":[" + kOne + "," + kTwo + "]}", 2},
      {"{}", 0},
      {"not json", 0},
      {R"({"sessions":{}})", 0},
      {"{\"sessions\":[" + kTwo + R"(,{"id":"s3","agentType":"a","project":"p","phase":"ready"}]})", 0},
      {R"({"sessions":[{"id":"s","agentType":"a","project":"p","cwd":"","phase":"x","pid":-1}]})", 0},
      {R"({"sessions":[{"id":"s","agentType":"a","project":"p","cwd":"","phase":"x","pendingQuestion":{"options":[]}}]})", 0},
      {R"({"sessions":[{"id":"s","agentType":"a","project":"p","cwd":"","phase":"x","pendingPermission":{}}]})", 0},
      {R"({"sessions":[{"id":"s","agentType":"a","project":"p","cwd":"","phase":"x","pendingPlan":{}}]})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(DroverBridge::decodeSessions(c.text).size(), c.count) << c.text;

  auto sessions = DroverBridge::decodeSessions("{\"sessions\":[" + kOne + "]}");
  ASSERT_EQ(sessions.size(), 1u);
  const DroverSession& s = sessions[0];
  EXPECT_EQ(s.pid, 42u);
  EXPECT_EQ(s.pendingPlan, (DroverPendingPlan{"Plan", std::nullopt, "{\"plan\":\"x\"}"}));
  EXPECT_EQ(s.pendingPermission->toolUseId, "t1");
  EXPECT_EQ(s.pendingQuestion->options, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.updatedAtMs, 1700000000000);
  EXPECT_EQ(s.tty, std::nullopt);
  // Writing leaves absent fields out and reads back equal.
  Json written = s.toJson();
  EXPECT_FALSE(written.contains("tty"));
  EXPECT_EQ(written["pendingPlan"]["toolInputJson"], "{\"plan\":\"x\"}");
  EXPECT_EQ(DroverSession::fromJson(written), s);
}

TEST(DroverSessions, NeedsAttention) {
  DroverSession s;
  for (const auto& [phase, attention] : std::vector<std::pair<std::string, bool>>{{"waiting_input", true},
                                                                                 {"waiting_approval", true},
                                                                                 {"error", true},
                                                                                 {"processing", false},
                                                                                 {"interrupted", false},
                                                                                 {"ready", false},
                                                                                 {"Waiting_Input", false}}) {
    s.phase = phase;
    EXPECT_EQ(s.needsAttention(), attention) << phase;
  }
}

TEST(DroverJump, RequestTexts) {
  EXPECT_EQ(DroverBridge::jumpToTerminalRequest(7, "", std::nullopt, "sf", std::nullopt, std::nullopt),
            R"({"cmuxSurfaceId":"sf","pid":7})");
  EXPECT_EQ(DroverBridge::jumpToTerminalRequest(7, "/w", "ttys003", "", "ws", "codex"),
            R"({"agentType":"codex","cmuxWorkspaceId":"ws","cwd":"/w","pid":7,"tty":"ttys003"})");
  EXPECT_EQ(DroverBridge::jumpToTerminalRequest(7, "\xff", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            std::nullopt);

  auto session = DroverBridge::decodeSessions("{\"sessions\":[" + kOne + "]}").at(0);
  Json sent = Json::parse(*DroverBridge::jumpRequest(session));
  EXPECT_EQ(sent["id"], "s1");
  EXPECT_EQ(sent["phase"], "waiting_approval");
  EXPECT_EQ(sent["pendingPermission"]["toolName"], "Bash");
  EXPECT_EQ(sent["pid"], 42);

  // No focus strategy finds anything here; a request that cannot be written never reaches the hub.
  EXPECT_EQ(DroverBridge::shared().jump(session), 1);
  EXPECT_EQ(DroverBridge::shared().jumpToTerminal(1, "/w", std::nullopt, std::nullopt, std::nullopt, "codex"), 1);
  session.cwd = "\xc3";
  EXPECT_EQ(DroverBridge::shared().jump(session), -2);
}

TEST(DroverBridgeHub, CallsBeforeTheStart) {
  auto& bridge = DroverBridge::shared();
  EXPECT_FALSE(bridge.isStarted());
  EXPECT_FALSE(bridge.resolvePermission("k", "{}"));
  EXPECT_FALSE(bridge.clearAskUserQuestion("s"));
  EXPECT_TRUE(bridge.snapshot().empty());
  EXPECT_FALSE(bridge.installHooks("no-such-agent"));
  EXPECT_FALSE(bridge.uninstallHooks("no-such-agent"));
}

TEST(DroverBridgeHub, CallbackDecodesAndSkipsNull) {
  int calls = 0;
  std::size_t last = 99;
  DroverBridge::shared().setOnSessionsUpdate([&](const std::vector<DroverSession>& s) {
    ++calls;
    last = s.size();
  });
  droverSessionUpdateThunk(nullptr);
  EXPECT_EQ(calls, 0);
  droverSessionUpdateThunk(("{\"sessions\":[" + kTwo + "]}").c_str());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, 1u);
  droverSessionUpdateThunk("{\"sessions\":[{}]}");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(last, 0u);
  DroverBridge::shared().setOnSessionsUpdate(nullptr);
  droverSessionUpdateThunk(("{\"sessions\":[" + kTwo + "]}").c_str());
  EXPECT_EQ(calls, 2);
}

// A loopback port nobody listens on: tests run in parallel processes, none may share one.
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The hub, once started, stays for the process: this runs in a child of its own.
int start_scenario(const std::filesystem::path& dir) {
  auto& bridge = DroverBridge::shared();
  std::atomic<int> updates{0};
  bridge.setOnSessionsUpdate([&](const std::vector<DroverSession>&) { ++updates; });

  const std::string live = (dir / "live.sock").string();
  int holder = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, live.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(holder, 1) != 0) return 10;
  if (bridge.start(live, unused_port())) return 11;
  if (bridge.isStarted()) return 12;
  if (!bridge.start((dir / "hub.sock").string(), unused_port())) return 13;
  if (!bridge.isStarted()) return 14;
  if (!bridge.start(live, unused_port())) return 15;
  if (!bridge.clearAskUserQuestion("someone")) return 16;
  if (updates.load() < 1) return 17;
  if (bridge.resolvePermission("nobody", "{}")) return 18;
  if (!bridge.snapshot().empty()) return 19;
  return 0;
}

TEST(DroverBridgeHub, StartInAProcessOfItsOwn) {
  testsupport::TempDir dir;
  EXPECT_EXIT(::_exit(start_scenario(dir.path())), ::testing::ExitedWithCode(0), "");
}

}  // namespace drover_bridge_test
