/*
 * Runs a real Hub on a temporary Unix socket and a system-chosen loopback TCP port, and drives it
 * with line-oriented JSON clients. Each test sends hook lines, then either waits on the Recorder
 * for a snapshot delivered through the hub's callback, or sends a probe and reads its allow reply
 * before reading snapshot_sessions. Reading that reply shows that the earlier lines on the
 * connection were handled. Held requests are answered with resolve_* from the test thread or from
 * inside the callback, and the held connection then receives the answer line. Per-test
 * HookServerOptions lower the hold limit, caps, deadlines and byte bound to reach their edges.
 */
#include "drover/src/hook_server.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "drover/src/bridge_payload.h"
#include "drover/src/hub.h"
#include "drover/src/log.h"
#include "tests/drover/hub_test_client.h"
#include "tests/support/test_support.h"
#include "platform/json_full.h"

namespace vireo_drover {
namespace hook_server_test {

using hubtest::Client;
using hubtest::kAllow;
using hubtest::phaseIs;
using hubtest::probe;
using hubtest::Recorder;
using platform::json::Json;

Json fixtureJson(const std::string& rel) { return Json::parse(testsupport::fixtureText(rel)); }

// Collects the hub's log records.
class LogCapture {
 public:
  LogCapture() {
    // The sink can be called from hub worker threads, hence the mutex; each record wakes
    // waitPrefix.
    log::set_sink([this](log::Level, std::string_view, std::string_view text) {
      std::lock_guard lock(m_);
      texts_.emplace_back(text);
      cv_.notify_all();
    });
  }
  // Clearing the sink stops later records from touching this destroyed object.
  ~LogCapture() { log::set_sink(nullptr); }
  bool has(const std::string& text) {
    std::lock_guard lock(m_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
  }
  std::size_t longest() {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& t : texts_) n = std::max(n, t.size());
    return n;
  }
  // Waits up to 10 s for a record that starts with prefix.
  bool waitPrefix(const std::string& prefix) {
    std::unique_lock lock(m_);
    // The predicate is rechecked on every wake, including spurious ones, and the call returns
    // false once the 10 s pass.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::any_of(texts_.begin(), texts_.end(), [&](const std::string& t) { return t.starts_with(prefix); });
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

class HookServerTest : public ::testing::Test {
 protected:
  // The six-hour default means that holds in ordinary tests never time out while being checked.
  void startHub(std::chrono::milliseconds holdLimit = std::chrono::hours(6)) {
    HookServerOptions options;
    options.hold_limit = holdLimit;
    startHub(options);
  }
  void startHub(HookServerOptions options) {
    HubConfig config;
    config.default_socket_path = socketPath();
    // Port 0 lets the system choose a free port, which tcpClient reads back from tcp_port().
    config.default_port = 0;
    config.server = options;
    hub = std::make_unique<Hub>(config);
    ASSERT_EQ(hub->start(std::nullopt, 0, recorder.callback()), StartResult::started);
  }
  std::string socketPath() const { return (dir.path() / "hub.sock").string(); }
  Client unixClient() {
    Client c = Client::unix(socketPath());
    EXPECT_TRUE(c.connected());
    return c;
  }
  Client tcpClient() {
    Client c = Client::tcp(*hub->tcp_port());
    EXPECT_TRUE(c.connected());
    return c;
  }

  // Members are destroyed in reverse order: the hub stops first, while the log sink and the
  // recorder it calls are still alive.
  testsupport::TempDir dir;
  Recorder recorder;
  LogCapture logs;
  std::unique_ptr<Hub> hub;
};

TEST_F(HookServerTest, ClaudePermissionRunIsHeldAndAnsweredFromAnotherThread) {
  startHub();
  const std::string base = "claude-code/permission-request/hooks/";
  const std::string sid = "5ff30716-21b8-4b47-a703-423c2f58d42b";
  Client c = unixClient();
  for (const char* f : {"001-SessionStart.json", "002-UserPromptSubmit.json", "003-PreToolUse.json",
                        "004-PermissionRequest.json"}) {
    Json payload = fixtureJson(base + f);
    // complete_payload adds the bridge's agent label, which later shows as agentType.
    bridge::complete_payload(payload, {"claude-code", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(c.sendLine(payload));
  }

  Json s = recorder.waitSession(
      sid, [](const Json& s) { return hubtest::phaseIs(s, "waiting_approval") && s.contains("pendingPermission"); });
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["phase"], "waiting_approval");
  EXPECT_EQ(s["pendingPermission"], Json::parse(R"({"toolName":"Bash"})"));
  EXPECT_EQ(s["agentType"], "claude-code");  // the bridge's label, not the SessionStart's "source"
  EXPECT_EQ(s["project"], "proj");
  EXPECT_EQ(s["cwd"], "/Users/me/proj");
  EXPECT_EQ(s["transcriptPath"], "/Users/me/.claude/projects/-Users-me-proj/" + sid + ".jsonl");

  // No tool-use id in Claude's request: it is held under the session id.
  EXPECT_EQ(hub->resolve_permission("toolu_6091580a158d41f9bf6429c4", "{}"), ResolveResult::nobody_waiting);
  ResolveResult result{};
  std::thread([&] { result = hub->resolve_permission(sid, R"({"z":1,"a":{"y":[true,null],"b":"\u00e9"}})"); }).join();
  EXPECT_EQ(result, ResolveResult::delivered);
  EXPECT_EQ(c.readLine(), "{\"a\":{\"b\":\"\xC3\xA9\",\"y\":[true,null]},\"z\":1}\n");
  s = recorder.waitSession(sid, [](const Json& s) { return phaseIs(s, "processing"); });
  EXPECT_FALSE(s.contains("pendingPermission"));
  // A hold takes one answer; a second resolve finds nobody.
  EXPECT_EQ(hub->resolve_permission(sid, "{}"), ResolveResult::nobody_waiting);

  ASSERT_TRUE(c.sendLine(fixtureJson(base + "008-Stop.json")));
  recorder.waitSession(sid, [](const Json& s) { return phaseIs(s, "ready"); });
  ASSERT_TRUE(c.sendLine(fixtureJson(base + "010-SessionEnd.json")));
  // SessionEnd removes the only session, so some delivered snapshot has an empty table.
  EXPECT_FALSE(recorder.waitFor([](const Json& j) { return j["sessions"].empty(); }).is_null());
}

TEST_F(HookServerTest, AskUserQuestionIsFlaggedAndItsPermissionAllowedAtOnce) {
  startHub();
  const std::string base = "claude-code/ask-user-question/hooks/";
  const std::string sid = "453d6a63-bcff-4bb9-8f60-26d441ed3509";
  Client c = tcpClient();
  ASSERT_TRUE(c.sendLine(fixtureJson(base + "003-PreToolUse.json")));
  // PreToolUse of AskUserQuestion sets waiting_input and records the tool-use id.
  Json s = recorder.waitSession(sid, [](const Json& s) { return phaseIs(s, "waiting_input"); });
  EXPECT_EQ(s["askUserQuestionPending"], true);
  EXPECT_EQ(s["askUserQuestionToolUseId"], "toolu_feeddbe7f61d4bacadb8bb64");

  ASSERT_TRUE(c.sendLine(fixtureJson(base + "004-PermissionRequest.json")));
  // The AskUserQuestion permission is answered at once with an allow, not held.
  EXPECT_EQ(c.readLine(), kAllow);
  // The next line is read only once the request's changes are done.
  ASSERT_TRUE(c.sendLine(probe()));
  EXPECT_EQ(c.readLine(), kAllow);
  s = Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), sid);
  EXPECT_EQ(s["askUserQuestionPending"], true);
  // After the allow, the question stays flagged but its tool-use id is dropped.
  EXPECT_FALSE(s.contains("askUserQuestionToolUseId"));
  EXPECT_EQ(s["phase"], "waiting_input");

  // The cleared state reaches the callback: at once, or through a delivery already
  // running on a worker (host threads never wait for it).
  std::atomic<bool> seen{false};
  // The hook runs on hub worker threads, which is why it only sets an atomic.
  recorder.setHook([&](const std::string& text) {
    Json s = Recorder::sessionOf(Json::parse(text), sid);
    if (s.is_object() && s["askUserQuestionPending"] == false && s["phase"] == "processing") seen = true;
  });
  // Polls every 10 ms, up to 500 times, so about 5 s.
  const auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  EXPECT_EQ(hub->clear_ask_user_question(sid), ClearResult::done);
  EXPECT_TRUE(eventually([&] { return seen.load(); }));
  std::size_t before = recorder.count();
  // Clearing an unknown session still reports done and still delivers a snapshot, which raises the
  // count.
  EXPECT_EQ(hub->clear_ask_user_question("nobody"), ClearResult::done);
  EXPECT_TRUE(eventually([&] { return recorder.count() >= before + 1; }));
  // The hub's workers may still deliver after this body ends; the hook reads its locals.
  recorder.setHook(nullptr);
}

TEST_F(HookServerTest, EventsMovePhasesWithoutReplies) {
  startHub();
  Client c = unixClient();
  struct Step {
    Json event;
    const char* phase;  // nullptr: the session is gone
  };
  const std::vector<Step> steps = {
      {Json::object(), "ready"},
      {{{"hook_event_name", "UserPromptSubmit"}}, "processing"},
      {{{"hook_event_name", "Stop"}}, "ready"},
      {{{"hook_event_name", "SessionStart"}}, "ready"},
      {{{"hook_event_name", "SubagentStop"}}, "processing"},
      {{{"hook_event_name", "Stop"}}, "ready"},
      {{{"event", "Custom"}, {"status", "waiting_for_input"}}, "waiting_input"},
      {{{"status", "compacting"}}, "compacting"},
      {{{"status", "nonsense"}}, "compacting"},
      {{{"hook_event_name", "Notification"}, {"message", "idle"}}, "processing"},
      {{{"hook_event_name", "Anything"}, {"status", "ended"}}, nullptr},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(c.sendLine(step.event));
    // The probe's reply orders the snapshot read after the step's line.
    ASSERT_TRUE(c.sendLine(probe()));
    ASSERT_EQ(c.readLine(), kAllow) << step.event;
    Json snap = Json::parse(hub->snapshot_sessions());
    Json s = Recorder::sessionOf(snap, "unknown");
    if (step.phase) {
      ASSERT_TRUE(s.is_object()) << step.event;
      EXPECT_EQ(s["phase"], step.phase) << step.event;
      EXPECT_EQ(s["agentType"], "unknown");
      EXPECT_EQ(s["project"], "");
    } else {
      EXPECT_TRUE(s.is_null()) << step.event;
    }
  }
}

TEST_F(HookServerTest, ManyConcurrentConnectionsOverBothEndpoints) {
  startHub();
  constexpr int kClients = 24;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // Odd-numbered clients use the Unix socket and even-numbered ones TCP, so both listeners
      // take load at once.
      Client c = i % 2 ? unixClient() : tcpClient();
      const std::string sid = "s" + std::to_string(i);
      bool ok = c.sendLine({{"session_id", sid}, {"hook_event_name", "SessionStart"}, {"cwd", "/w/p" + sid},
                            {"agent", "gemini"}, {"pid", 100 + i}});
      for (int k = 0; k < 20; ++k) ok = ok && c.sendLine({{"session_id", sid}, {"hook_event_name", "PreToolUse"}});
      ok = ok && c.sendLine({{"session_id", sid}, {"hook_event_name", "Stop"}});
      ok = ok && c.sendLine(probe()) && c.readLine() == kAllow;
      if (!ok) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  Json snap = Json::parse(hub->snapshot_sessions());
  // kClients sessions plus the one the probes create.
  EXPECT_EQ(snap["sessions"].size(), kClients + 1u);
  for (int i = 0; i < kClients; ++i) {
    Json s = Recorder::sessionOf(snap, "s" + std::to_string(i));
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["phase"], "ready");
    EXPECT_EQ(s["pid"], 100 + i);
    // The project is the last component of the cwd: "/w/ps3" gives "ps3".
    EXPECT_EQ(s["project"], "ps" + std::to_string(i));
  }
  // Once the changes settle, the last snapshot delivered is the current table.
  EXPECT_FALSE(recorder.waitFor([&](const Json& j) { return j == Json::parse(hub->snapshot_sessions()); }).is_null());
}

TEST_F(HookServerTest, TwoPermissionsOfOneSessionKeepShowingTheOneThatWaits) {
  startHub();
  Client a = unixClient();
  Client b = unixClient();
  ASSERT_TRUE(a.sendLine({{"session_id", "s"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"},
                          {"tool_use_id", "t1"}, {"description", "first"}}));
  recorder.waitSession("s", [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); });
  ASSERT_TRUE(b.sendLine({{"session_id", "s"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Edit"},
                          {"tool_use_id", "t2"}, {"reason", "second"}}));
  Json s = recorder.waitSession(
      "s", [](const Json& s) { return s.is_object() && s.value("pendingPermission", Json())["toolUseId"] == "t2"; });
  // The newer request is shown; its "reason" appears as the description.
  EXPECT_EQ(s["pendingPermission"], Json::parse(R"({"description":"second","toolName":"Edit","toolUseId":"t2"})"));

  // With tool-use ids present, the session id is not a key.
  EXPECT_EQ(hub->resolve_permission("s", "{}"), ResolveResult::nobody_waiting);
  EXPECT_EQ(hub->resolve_permission("t2", R"({"behavior":"deny"})"), ResolveResult::delivered);
  EXPECT_EQ(b.readLine(), "{\"behavior\":\"deny\"}\n");
  // Answering the newer request shows the older one, still waiting, again.
  s = recorder.waitSession("s", [](const Json& s) {
    return s.is_object() && s.value("pendingPermission", Json())["toolUseId"] == "t1" && s["phase"] == "waiting_approval";
  });
  ASSERT_TRUE(s.is_object());

  // An answer that is not JSON is written as "null".
  EXPECT_EQ(hub->resolve_permission("t1", "not json"), ResolveResult::delivered);
  EXPECT_EQ(a.readLine(), "null\n");
  s = recorder.waitSession("s", [](const Json& s) { return phaseIs(s, "processing"); });
  EXPECT_FALSE(s.contains("pendingPermission"));
}

TEST_F(HookServerTest, NewerRequestReplacesTheOlderUnderItsKey) {
  startHub();
  Client a = unixClient();
  Client b = unixClient();
  const Json question = {{"session_id", "s"}, {"hook_event_name", "Notification"},
                         {"questions", Json::array({Json::object()})}, {"header", "Pick"},
                         {"options", {"A", 1, "B"}}, {"multi_select", true}};
  ASSERT_TRUE(a.sendLine(question));
  recorder.waitSession("s", [](const Json& s) { return phaseIs(s, "waiting_input"); });
  Json second = question;
  second["question"] = "Which one?";
  ASSERT_TRUE(b.sendLine(second));
  // The older request ends without an answer: its connection is closed at once, with nothing
  // written, so that its hook ends instead of waiting for the agent's own time-out.
  EXPECT_EQ(a.readLine(), "");
  EXPECT_TRUE(a.closedByPeer());
  EXPECT_TRUE(logs.waitPrefix("question timed out for session s"));
  Json s = recorder.waitSession("s", [](const Json& s) {
    return phaseIs(s, "waiting_input") && s.contains("pendingQuestion") && s["pendingQuestion"]["question"] == "Which one?";
  });
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["pendingQuestion"],
            Json::parse(R"({"descriptions":[],"header":"Pick","multiSelect":true,"options":["A","B"],"question":"Which one?"})"));
  // Resolving without a body writes "null".
  EXPECT_EQ(hub->resolve_question("s", std::nullopt), ResolveResult::delivered);
  EXPECT_EQ(b.readLine(), "null\n");
  s = recorder.waitSession("s", [](const Json& s) { return phaseIs(s, "processing"); });
  EXPECT_FALSE(s.contains("pendingQuestion"));
}

// Lines read together make one snapshot, not one per change.
TEST_F(HookServerTest, LinesReadTogetherAreDeliveredAsOneSnapshot) {
  startHub();
  Client c = unixClient();
  ASSERT_TRUE(c.sendLine(probe()));
  EXPECT_EQ(c.readLine(), kAllow);
  recorder.waitFor([](const Json& j) { return phaseIs(Recorder::sessionOf(j, "probe"), "waiting_input"); });
  const std::size_t before = recorder.count();
  std::string burst;
  for (int i = 0; i < 40; ++i)
    burst += platform::json::compact(Json{{"session_id", "b" + std::to_string(i)}, {"hook_event_name", "PreToolUse"}}) + "\n";
  // All 40 lines go in one write so that the server may read them together.
  ASSERT_TRUE(c.send(burst));
  Json last = recorder.waitFor([](const Json& j) { return phaseIs(Recorder::sessionOf(j, "b39"), "processing"); });
  ASSERT_FALSE(last.is_null());
  // 40 events of three changes each; one read may split the burst in a few.
  EXPECT_LE(recorder.count() - before, 5u);
  // 40 burst sessions plus the probe.
  EXPECT_EQ(last["sessions"].size(), 41u);
}

TEST_F(HookServerTest, LinesSentWhileHeldWaitTheirTurn) {
  startHub();
  Client c = unixClient();
  std::string burst =
      platform::json::compact(Json{{"session_id", "s"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}}) + "\n";
  for (int i = 0; i < 200; ++i)
    burst += platform::json::compact(Json{{"session_id", "later" + std::to_string(i)}, {"event", "Start"}}) + "\n";
  burst += platform::json::compact(probe()) + "\n";
  ASSERT_TRUE(c.send(burst));
  recorder.waitSession("s", [](const Json& s) { return phaseIs(s, "waiting_approval") && s.contains("pendingPermission"); });
  // Nothing after the held line is read while it waits.
  EXPECT_TRUE(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "later0").is_null());
  EXPECT_EQ(hub->resolve_permission("s", R"({"behavior":"allow"})"), ResolveResult::delivered);
  EXPECT_EQ(c.readLine(), "{\"behavior\":\"allow\"}\n");
  EXPECT_EQ(c.readLine(), kAllow);
  // "s", the 200 later sessions and the probe.
  EXPECT_EQ(Json::parse(hub->snapshot_sessions())["sessions"].size(), 202u);
}

TEST_F(HookServerTest, HeldRequestTimesOutAfterTheInjectedLimit) {
  // A 30 ms hold limit makes the hold expire almost at once.
  startHub(std::chrono::milliseconds(30));
  Client c = unixClient();
  ASSERT_TRUE(c.sendLine({{"session_id", "s"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}}));
  ASSERT_TRUE(c.sendLine(probe()));
  // Nothing is written for the timed-out request and its connection closes; the line sent
  // meanwhile is not handled.
  EXPECT_EQ(c.readLine(), "");
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(logs.waitPrefix("permission timed out for session s"));
  // The probe queued behind the expired hold was never handled.
  EXPECT_TRUE(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "probe").is_null());
  Json s = Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "s");
  // An expired permission returns the session to processing, and it can no longer be resolved.
  EXPECT_EQ(s["phase"], "processing");
  EXPECT_FALSE(s.contains("pendingPermission"));
  EXPECT_EQ(hub->resolve_permission("s", "{}"), ResolveResult::nobody_waiting);
}

TEST_F(HookServerTest, BridgeThatHangsUpCancelsItsRequest) {
  startHub();
  {
    Client c = unixClient();
    ASSERT_TRUE(c.sendLine({{"session_id", "s"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "ExitPlanMode"},
                            {"tool_input", {{"plan", "# Do it\nsteps"}}}}));
    Json s = recorder.waitSession(
        "s", [](const Json& s) { return hubtest::phaseIs(s, "waiting_approval") && s.contains("pendingPlan"); });
    EXPECT_EQ(s["phase"], "waiting_approval");
    // The plan's title comes from its first heading, and its tool input is shown as compact JSON.
    EXPECT_EQ(s["pendingPlan"],
              Json::parse(R"({"content":"# Do it\nsteps","title":"Do it","toolInputJson":"{\"plan\":\"# Do it\\nsteps\"}"})"));
  }
  // Closing the client at the end of the block cancels the hold, and the session returns to
  // processing.
  Json s = recorder.waitSession("s", [](const Json& s) { return phaseIs(s, "processing"); });
  EXPECT_FALSE(s.contains("pendingPlan"));
  EXPECT_EQ(hub->resolve_plan("s", "{}"), ResolveResult::nobody_waiting);
}

TEST_F(HookServerTest, FailedAnswerWriteStillReturnsToProcessing) {
  startHub();
  Client c = unixClient();
  // A PlanApproval event with plan_content is held as a plan.
  ASSERT_TRUE(c.sendLine({{"session_id", "s"}, {"hook_event_name", "PlanApproval"}, {"plan_content", "x"}}));
  recorder.waitSession("s", [](const Json& s) { return s.is_object() && s.contains("pendingPlan"); });
  c.shutdownRead();  // our writes to this peer now fail, while it still looks connected
  // Resolving reports delivered even though the write then fails; the failure shows only in the
  // log.
  EXPECT_EQ(hub->resolve_plan("s", R"({"ok":true})"), ResolveResult::delivered);
  EXPECT_TRUE(logs.waitPrefix("hook process error: "));
  Json s = recorder.waitSession("s", [](const Json& s) { return phaseIs(s, "processing"); });
  EXPECT_FALSE(s.contains("pendingPlan"));
}

TEST_F(HookServerTest, ResolvingFromInsideTheCallbackDoesNotBlock) {
  startHub();
  // 1 marks "not yet resolved", so the hook resolves once.
  std::atomic<int> result{1};
  recorder.setHook([&](const std::string& text) {
    Json s = Recorder::sessionOf(Json::parse(text), "s");
    // Resolving from the delivery callback must neither block nor deadlock against the hold it
    // ends.
    if (s.is_object() && s.contains("pendingPermission") && result == 1)
      result = static_cast<int>(hub->resolve_permission("tu", R"({"decision":"allow"})"));
  });
  Client c = unixClient();
  // The lowercase event name and the camelCase tool fields are accepted as well.
  ASSERT_TRUE(c.sendLine({{"session_id", "s"}, {"hook_event_name", "permission_request"}, {"toolName", "Bash"},
                          {"toolUseId", "tu"}}));
  EXPECT_EQ(c.readLine(), kAllow);
  EXPECT_EQ(result, 0);
  recorder.waitSession("s", [](const Json& s) { return phaseIs(s, "processing"); });
  recorder.setHook(nullptr);  // as above: the hook reads this body's locals
}

TEST_F(HookServerTest, MalformedLinesAreDroppedAndTheConnectionGoesOn) {
  startHub();
  Client c = unixClient();
  ASSERT_TRUE(c.sendLine({{"session_id", "s"}, {"hook_event_name", "UserPromptSubmit"}}));
  // Bad text, two values on one line, blank or whitespace-only lines, an array and a bare string
  // are each dropped. None of them closes the connection, because its first line was already an
  // object.
  ASSERT_TRUE(c.send("not json\n{} {}\n\n  \t \r\n[1,2]\n\"text\"\n"));
  ASSERT_TRUE(c.sendLine(probe()));
  EXPECT_EQ(c.readLine(), kAllow);
  // A final line without a line feed is still handled.
  ASSERT_TRUE(c.send(R"({"session_id":"s","hook_event_name":"Stop"})"));
  // Closing the write side ends the stream; the final line without a line feed is handled then.
  c.shutdownWrite();
  recorder.waitSession("s", [](const Json& s) { return phaseIs(s, "ready"); });
}

TEST_F(HookServerTest, LongLinesAndBadBytes) {
  startHub();
  {
    Client c = unixClient();
    // A 100 KiB line is within the line limit and is handled.
    const std::string big(100 * 1024, 'x');
    ASSERT_TRUE(c.sendLine({{"session_id", "big"}, {"hook_event_name", "UserPromptSubmit"}, {"prompt", big}}));
    ASSERT_TRUE(c.sendLine(probe()));
    EXPECT_EQ(c.readLine(), kAllow);
    EXPECT_TRUE(phaseIs(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "big"), "processing"));
  }
  {
    Client c = unixClient();
    ASSERT_TRUE(c.sendLine({{"session_id", "u"}, {"hook_event_name", "UserPromptSubmit"}}));
    // An invalid UTF-8 byte closes the connection, but the session state from the earlier line
    // stays.
    ASSERT_TRUE(c.send("{\"session_id\":\"u\",\"x\":\"\xff\"}\n"));
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_TRUE(phaseIs(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "u"), "processing"));
  }
  {
    Client c = unixClient();
    ASSERT_TRUE(c.sendLine({{"session_id", "h"}}));
    // 16 MiB plus 2 bytes with no line feed goes past the line limit and gets the connection
    // closed.
    std::string huge((16u << 20) + 2, 'y');
    c.send(huge);  // may fail part-way once the server hangs up
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(HookServerTest, ConnectionsThatDoNotOpenWithAnObjectAreClosed) {
  startHub();
  {
    Client c = tcpClient();
    // A connection whose first line is not a JSON object, here an HTTP request line, is closed
    // before the hook body after it is read.
    ASSERT_TRUE(c.send("POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n"
                       "{\"session_id\":\"web\",\"hook_event_name\":\"PermissionRequest\",\"tool_name\":\"AskUserQuestion\"}\n"));
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c = unixClient();
    // A leading blank line does not count; the first real line is an array, so this connection
    // closes too.
    ASSERT_TRUE(c.send("\n[{\"session_id\":\"arr\"}]\n"));
    EXPECT_TRUE(c.closedByPeer());
  }
  EXPECT_TRUE(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "web").is_null());
}

// Peers on the loopback port are not checked and drover-bridge never waits for an answer
// there: their events update sessions but never hold, replace or end a held request.
TEST_F(HookServerTest, LoopbackEventsNeverHoldReplaceOrEndAHeldRequest) {
  startHub();
  Client bridge = unixClient();
  const Json request = {{"session_id", "s"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"},
                        {"tool_use_id", "t1"}, {"description", "mine"}};
  ASSERT_TRUE(bridge.sendLine(request));
  recorder.waitSession("s", [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); });

  Client other = tcpClient();
  Json same = request;
  same["description"] = "theirs";
  same["tty"] = "/dev/ttys042";
  ASSERT_TRUE(other.sendLine(same));
  // The loopback peer's permission, question and plan requests for "t" are neither held nor shown
  // as pending.
  ASSERT_TRUE(other.sendLine({{"session_id", "t"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Edit"}}));
  ASSERT_TRUE(other.sendLine({{"session_id", "t"}, {"hook_event_name", "Notification"}, {"questions", {1}}}));
  ASSERT_TRUE(other.sendLine({{"session_id", "t"}, {"hook_event_name", "PlanApproval"}, {"plan_content", "x"}}));
  // These end events would remove "s", but the hold from the Unix socket keeps them from taking
  // effect.
  ASSERT_TRUE(other.sendLine({{"session_id", "s"}, {"hook_event_name", "SessionEnd"}}));
  ASSERT_TRUE(other.sendLine({{"session_id", "s"}, {"status", "ended"}}));
  ASSERT_TRUE(other.sendLine(probe()));  // answered at once: nothing before it was held
  EXPECT_EQ(other.readLine(), kAllow);

  const Json snap = Json::parse(hub->snapshot_sessions());
  const Json s = Recorder::sessionOf(snap, "s");
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["pendingPermission"], Json::parse(R"({"description":"mine","toolName":"Bash","toolUseId":"t1"})"));
  // The tty comes from the loopback line, while the pending permission stays the Unix client's.
  EXPECT_EQ(s["tty"], "/dev/ttys042");  // the session itself is updated as before
  const Json t = Recorder::sessionOf(snap, "t");
  ASSERT_TRUE(t.is_object());
  EXPECT_FALSE(t.contains("pendingPermission") || t.contains("pendingQuestion") || t.contains("pendingPlan")) << t;
  EXPECT_EQ(hub->resolve_permission("t", "{}"), ResolveResult::nobody_waiting);
  EXPECT_EQ(hub->resolve_question("t", "{}"), ResolveResult::nobody_waiting);
  EXPECT_EQ(hub->resolve_plan("t", "{}"), ResolveResult::nobody_waiting);

  EXPECT_EQ(hub->resolve_permission("t1", R"({"behavior":"allow"})"), ResolveResult::delivered);
  EXPECT_EQ(bridge.readLine(), "{\"behavior\":\"allow\"}\n");
  // With nothing held, the loopback port ends sessions as before.
  recorder.waitSession("s", [](const Json& s) { return phaseIs(s, "processing"); });
  ASSERT_TRUE(other.sendLine({{"session_id", "s"}, {"hook_event_name", "SessionEnd"}}));
  ASSERT_TRUE(other.sendLine(probe()));
  EXPECT_EQ(other.readLine(), kAllow);
  EXPECT_TRUE(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "s").is_null());
}

TEST_F(HookServerTest, GeminiRunOverTcp) {
  startHub();
  const std::string sid = "fb1c8e7b-8039-4876-b863-d90f646f217a";
  Client c = tcpClient();
  std::vector<std::string> files;
  // The fixture file names sort into event order.
  for (const auto& e : std::filesystem::directory_iterator(testsupport::fixture("gemini-cli/shell-confirmation/hooks")))
    files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 18u);
  // The first 8 events end at the notice that moves the session to waiting_approval.
  for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(c.sendLine(Json::parse(testsupport::readFile(files[i]))));
  ASSERT_TRUE(c.sendLine(probe()));
  EXPECT_EQ(c.readLine(), kAllow);
  // The ToolPermission notice of a shell command: the person is asked to approve it. Nothing is held.
  EXPECT_TRUE(phaseIs(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), sid), "waiting_approval"));
  for (std::size_t i = 8; i < files.size(); ++i) ASSERT_TRUE(c.sendLine(Json::parse(testsupport::readFile(files[i]))));
  ASSERT_TRUE(c.sendLine(probe()));
  EXPECT_EQ(c.readLine(), kAllow);
  // The remaining events end the session.
  EXPECT_TRUE(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), sid).is_null());
}

// A Gemini CLI dialog declined with Esc fires no hook: the next prompt's BeforeAgent ends
// whatever wait it left, its question or its confirmation.
TEST_F(HookServerTest, GeminiNewPromptEndsTheWaitOfADeclinedDialog) {
  startHub();
  struct Case {
    std::string run, sid, waiting;
    bool flagged;
  };
  const std::vector<Case> cases{
      {"ask-user", "e1e8fa8b-5fcb-4206-ade8-2d36f78f3cae", "waiting_input", true},
      {"shell-confirmation", "fb1c8e7b-8039-4876-b863-d90f646f217a", "waiting_approval", false}};
  Client c = unixClient();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.run);
    const std::string hooks = "gemini-cli/" + k.run + "/hooks/";
    for (const char* f :
         {"001-SessionStart.json", "002-BeforeAgent.json", "007-BeforeTool.json", "008-Notification.json"})
      ASSERT_TRUE(c.sendLine(fixtureJson(hooks + f)));
    ASSERT_TRUE(c.sendLine(probe()));
    ASSERT_EQ(c.readLine(), kAllow);
    Json s = Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), k.sid);
    // After the dialog notice the session waits: for input and flagged in the question run, for
    // approval in the confirmation run.
    ASSERT_EQ(s["phase"], k.waiting);
    ASSERT_EQ(s["askUserQuestionPending"], k.flagged);

    Json prompt = fixtureJson(hooks + "002-BeforeAgent.json");
    // The same BeforeAgent payload with a new prompt stands for the next turn.
    prompt["prompt"] = "Never mind, just say hi.";
    ASSERT_TRUE(c.sendLine(prompt));
    ASSERT_TRUE(c.sendLine(probe()));
    ASSERT_EQ(c.readLine(), kAllow);
    s = Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), k.sid);
    EXPECT_EQ(s["phase"], "processing");
    EXPECT_EQ(s["askUserQuestionPending"], false);
    EXPECT_FALSE(s.contains("askUserQuestionToolUseId"));
    EXPECT_FALSE(s.contains("pendingQuestion"));
    EXPECT_FALSE(s.contains("pendingPermission"));
  }
}

// Hostile or stuck loopback peers: past the cap a newcomer is served and the peer idle longest
// (never one holding a request) is closed; stalled lines and idle gaps end at their deadlines,
// held requests do not; bytes waiting across connections are bounded.
TEST_F(HookServerTest, PastTheCapTheLongestIdlePeerMakesRoomForTheNewcomer) {
  HookServerOptions options;
  // The cap is per listener: three Unix connections and three TCP connections.
  options.max_connections = 3;
  startHub(options);
  // held, oldest and older fill the Unix cap.
  Client held = unixClient();
  ASSERT_TRUE(held.sendLine({{"session_id", "h"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}}));
  recorder.waitSession("h", [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); });
  // Silent, so its place in the order is its arrival: bytes it sent would move it behind
  // `older` whenever the server happened to read them after that peer's arrival.
  Client oldest = unixClient();
  Client older = unixClient();
  ASSERT_TRUE(older.sendLine(probe()));
  EXPECT_EQ(older.readLine(), kAllow);

  // Each newcomer is served; the cap closes the idle peers in turn, oldest first, never the
  // connection that holds a request.
  Client first = unixClient();
  ASSERT_TRUE(first.sendLine(probe()));
  EXPECT_EQ(first.readLine(), kAllow);
  EXPECT_TRUE(oldest.closedByPeerWithin(std::chrono::seconds(10)));
  // Each newcomer closes only one idle peer.
  EXPECT_FALSE(older.closedByPeerWithin(std::chrono::milliseconds(50)));
  EXPECT_TRUE(logs.waitPrefix("unix connections at the limit: closing those idle longest"));
  Client second = unixClient();
  ASSERT_TRUE(second.sendLine(probe()));
  EXPECT_EQ(second.readLine(), kAllow);
  EXPECT_TRUE(older.closedByPeerWithin(std::chrono::seconds(10)));
  Client third = unixClient();
  ASSERT_TRUE(third.sendLine(probe()));
  EXPECT_EQ(third.readLine(), kAllow);
  EXPECT_TRUE(first.closedByPeerWithin(std::chrono::seconds(10)));
  // The connection holding a request is never chosen, however long it has been idle.
  EXPECT_FALSE(held.closedByPeerWithin(std::chrono::milliseconds(50)));
  EXPECT_EQ(hub->resolve_permission("h", R"({"ok":1})"), ResolveResult::delivered);
  EXPECT_EQ(held.readLine(), "{\"ok\":1}\n");

  // The loopback port has its own cap and order.
  std::vector<Client> tcp;
  for (int i = 0; i < 4; ++i) {
    tcp.push_back(tcpClient());
    ASSERT_TRUE(tcp.back().sendLine(probe()));
    EXPECT_EQ(tcp.back().readLine(), kAllow);
  }
  EXPECT_TRUE(tcp[0].closedByPeerWithin(std::chrono::seconds(10)));
  // Four TCP peers against a cap of three close only the first; third, on the Unix side, is
  // untouched.
  EXPECT_FALSE(tcp[1].closedByPeerWithin(std::chrono::milliseconds(50)));
  EXPECT_FALSE(third.closedByPeerWithin(std::chrono::milliseconds(50)));
}

TEST_F(HookServerTest, StalledLinesAndIdleGapsEndAtTheirDeadlinesButHeldRequestsDoNot) {
  HookServerOptions options;
  // Both deadlines are 300 ms: one for a connection's first line, one for the gap between lines.
  options.first_line_limit = std::chrono::milliseconds(300);
  options.idle_limit = std::chrono::milliseconds(300);
  startHub(options);
  Client silent = unixClient();
  Client stalled = tcpClient();
  // A 64 KiB partial line with no line feed stalls without ever finishing a line.
  stalled.send("{\"session_id\":\"st\",\"pad\":\"" + std::string(64 << 10, 'x'));
  Client idle = unixClient();
  ASSERT_TRUE(idle.sendLine({{"session_id", "i"}, {"hook_event_name", "UserPromptSubmit"}}));
  Client held = unixClient();
  ASSERT_TRUE(held.sendLine({{"session_id", "h"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}}));

  EXPECT_TRUE(silent.closedByPeerWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(stalled.closedByPeerWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(idle.closedByPeerWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(logs.waitPrefix("hook connection closed: no line within the time limit"));
  EXPECT_TRUE(logs.waitPrefix("hook connection closed: idle past the time limit"));
  // The idle connection's earlier line stays in effect; the stalled line never created "st".
  EXPECT_TRUE(phaseIs(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "i"), "processing"));
  EXPECT_TRUE(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "st").is_null());

  // The held request outlived the limits and is still answered.
  EXPECT_FALSE(held.closedByPeerWithin(std::chrono::milliseconds(50)));
  EXPECT_EQ(hub->resolve_permission("h", R"({"ok":1})"), ResolveResult::delivered);
  EXPECT_EQ(held.readLine(), "{\"ok\":1}\n");
}

TEST_F(HookServerTest, BytesWaitingAcrossConnectionsAreBounded) {
  HookServerOptions options;
  // A 1 MiB bound across all connections.
  options.max_buffered_bytes = std::size_t{1} << 20;
  startHub(options);
  // Each 300 KiB partial line takes a buffer of at most 512 KiB: two fit under the bound.
  std::vector<Client> peers;
  for (int i = 0; i < 6; ++i) {
    peers.push_back(unixClient());
    peers.back().send("{\"session_id\":\"p\",\"pad\":\"" + std::string(300 << 10, 'x'));
  }
  int closed = 0;
  // Each peer gets up to 500 ms to be closed; two may remain.
  for (auto& p : peers) closed += p.closedByPeerWithin(std::chrono::milliseconds(500));
  EXPECT_GE(closed, 4);
  EXPECT_TRUE(logs.waitPrefix("hook connection closed: too many bytes waiting across connections"));
  Client bridge = unixClient();
  ASSERT_TRUE(bridge.sendLine(probe()));
  EXPECT_EQ(bridge.readLine(), kAllow);
}

TEST_F(HookServerTest, ParseErrorRecordsQuoteAShortPrefix) {
  startHub();
  Client c = unixClient();
  ASSERT_TRUE(c.sendLine({{"session_id", "s"}, {"hook_event_name", "UserPromptSubmit"}}));
  // A bad literal: the parser's message quotes the token it read, here about 1 MiB of it.
  ASSERT_TRUE(c.send("tru" + std::string(1 << 20, 'e') + "\n"));
  ASSERT_TRUE(c.sendLine(probe()));
  EXPECT_EQ(c.readLine(), kAllow);
  ASSERT_TRUE(logs.waitPrefix("hook JSON parse error: "));
  // Every log record, including the parse error quoting that token, stays within 300 bytes.
  EXPECT_LE(logs.longest(), 300u);
}

// A plan request whose tool input nests past the bound, as the first line of a connection:
// refused while parsing (nothing is copied or written), the connection closed, the host alive.
TEST_F(HookServerTest, DeeplyNestedFirstLinesCloseTheirConnection) {
  startHub();
  for (int depth : {129, 100000}) {
    Client c = tcpClient();
    std::string line = R"({"session_id":"deep","hook_event_name":"PermissionRequest","tool_name":"ExitPlanMode",)"
                       R"("tool_input":)";
    // The outer object is one level, so depth - 1 brackets give a total nesting of depth: 129 is
    // one past the bound.
    line += std::string(static_cast<std::size_t>(depth - 1), '[') + std::string(static_cast<std::size_t>(depth - 1), ']');
    line += "}\n";
    ASSERT_TRUE(c.send(line));
    EXPECT_TRUE(c.closedByPeer()) << depth;
  }
  EXPECT_TRUE(logs.waitPrefix("hook JSON parse error: "));
  EXPECT_TRUE(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "deep").is_null());
  // 128 levels are still a value.
  Client ok = unixClient();
  std::string line = R"({"session_id":"deep","hook_event_name":"UserPromptSubmit","tool_input":)";
  // 127 brackets inside the object make exactly 128 levels, which is still accepted.
  line += std::string(127, '[') + std::string(127, ']') + "}\n";
  ASSERT_TRUE(ok.send(line));
  ASSERT_TRUE(ok.sendLine(probe()));
  EXPECT_EQ(ok.readLine(), kAllow);
  EXPECT_TRUE(phaseIs(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "deep"), "processing"));
}

// Three-byte characters only, so that every budget ends inside one.
std::string euros(std::size_t bytes) {
  // Appends 3-byte euro signs while a whole one still fits, so the result is the largest multiple
  // of 3 within bytes: euros(10) is 9 bytes.
  std::string out;
  out.reserve(bytes);
  while (out.size() + 3 <= bytes) out += "\u20ac";
  return out;
}

// Lines from any peer with huge texts (megabytes of working folder, as a hostile loopback peer
// may send): every text a session keeps stays within its budget, so the table and each
// snapshot stay small; a held request with huge texts stays answerable under the key shown.
TEST_F(HookServerTest, HugeTextsFromPeersAreKeptWithinTheirBudgets) {
  using hubtest::keptWithin;
  using hubtest::keyedWithin;
  startHub();
  // 2 << 20 gives 2097150 bytes and 64 << 10 gives 65535, so no budget cut lands on a character
  // boundary by chance.
  const std::string huge = euros(2 << 20), big = euros(64 << 10);
  Client peer = tcpClient();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(peer.sendLine({{"session_id", "cwd-" + std::to_string(i)}, {"hook_event_name", "SessionStart"},
                               {"cwd", huge}, {"agent", "claude-code"}}));
  // Each payload key maps to its snapshot field and the budget that field must keep to.
  const std::vector<std::pair<const char*, std::pair<const char*, std::size_t>>> identity = {
      {"tty", {"tty", kPathBytes}},
      {"TERM_PROGRAM", {"termProgram", kIdBytes}},
      {"term_bundle_id", {"termBundleId", kIdBytes}},
      {"terminal_app", {"terminalApp", kIdBytes}},
      {"ITERM_SESSION_ID", {"itermSessionId", kIdBytes}},
      {"KITTY_WINDOW_ID", {"kittyWindowId", kIdBytes}},
      {"WEZTERM_PANE", {"weztermPane", kIdBytes}},
      {"tmux_pane", {"tmuxPane", kIdBytes}},
      {"TMUX", {"tmuxEnv", kPathBytes}},
      {"CMUX_SURFACE_ID", {"cmuxSurfaceId", kIdBytes}},
      {"CMUX_WORKSPACE_ID", {"cmuxWorkspaceId", kIdBytes}},
      {"transcript_path", {"transcriptPath", kPathBytes}}};
  Json line = {{"session_id", big}, {"hook_event_name", "SessionStart"}, {"agent", big}, {"workspace_root", big}};
  for (const auto& [key, _] : identity) line[key] = big;
  ASSERT_TRUE(peer.sendLine(line));
  ASSERT_TRUE(peer.sendLine({{"session_id", big}, {"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"},
                             {"tool_use_id", big}}));
  ASSERT_TRUE(peer.sendLine(probe()));
  ASSERT_EQ(peer.readLine(), kAllow);

  std::string snapshot = hub->snapshot_sessions();
  Json sessions = Json::parse(snapshot)["sessions"];
  // The three cwd sessions, the one with the huge id, and the probe.
  ASSERT_EQ(sessions.size(), 5u);  // three, the one of huge ids, the probe's
  // Each session stays within 16 id-sized and 6 path-sized texts, so five of them bound the whole
  // snapshot.
  EXPECT_LT(snapshot.size(), 5 * (16 * kIdBytes + 6 * kPathBytes));
  for (int i = 0; i < 3; ++i) {
    const Json s = Recorder::sessionOf(Json::parse(snapshot), "cwd-" + std::to_string(i));
    ASSERT_TRUE(s.is_object()) << i;
    EXPECT_TRUE(keptWithin(s["cwd"], huge, kPathBytes));
    EXPECT_TRUE(keptWithin(s["project"], huge, kPathBytes));  // a path without separators is its own name
  }
  Json s;
  // The cut id is not known in advance, so the huge-id session is picked by length.
  for (const auto& each : sessions)
    if (each["id"].get<std::string>().size() > 100) s = each;
  ASSERT_TRUE(s.is_object());
  EXPECT_TRUE(keyedWithin(s["id"], big, kIdBytes));
  EXPECT_TRUE(keptWithin(s["agentType"], big, kIdBytes));
  EXPECT_TRUE(keptWithin(s["cwd"], big, kPathBytes));
  EXPECT_TRUE(keyedWithin(s["askUserQuestionToolUseId"], big, kIdBytes));
  // waiting_input shows that the second line's huge id was cut to the same key as the first's.
  EXPECT_EQ(s["phase"], "waiting_input");  // the second line found the first one's record
  for (const auto& [_, kept] : identity) EXPECT_TRUE(keptWithin(s[kept.first], big, kept.second)) << kept.first;

  // The owner's bridge: a permission and a plan held with huge texts.
  Client permission = unixClient();
  ASSERT_TRUE(permission.sendLine({{"session_id", "held"}, {"hook_event_name", "PermissionRequest"},
                                   {"tool_name", big}, {"tool_use_id", big}, {"description", huge}}));
  Client plan = unixClient();
  ASSERT_TRUE(plan.sendLine({{"session_id", "plan"}, {"hook_event_name", "PermissionRequest"},
                             {"tool_name", "ExitPlanMode"}, {"tool_input", {{"plan", "# Big\n" + huge}}}}));
  const Json held = recorder.waitSession("held", [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); });
  const Json planned = recorder.waitSession("plan", [](const Json& s) { return s.is_object() && s.contains("pendingPlan"); });
  ASSERT_TRUE(held.is_object() && planned.is_object());
  const Json& p = held["pendingPermission"];
  EXPECT_TRUE(keptWithin(p["toolName"], big, kIdBytes));
  EXPECT_TRUE(keyedWithin(p["toolUseId"], big, kIdBytes));
  // A huge description is kept within the text budget.
  EXPECT_TRUE(keptWithin(p["description"], huge, kTextBytes));
  EXPECT_TRUE(keptWithin(planned["pendingPlan"]["content"], "# Big\n" + huge, kPlanBytes));
  EXPECT_EQ(planned["pendingPlan"]["title"], "Big");
  // With a tool input this large, no toolInputJson is shown.
  EXPECT_FALSE(planned["pendingPlan"].contains("toolInputJson"));
  snapshot = hub->snapshot_sessions();
  // The bound grows by the one plan, the one description and the extra sessions.
  EXPECT_LT(snapshot.size(), kPlanBytes + 8 * (16 * kIdBytes + 6 * kPathBytes) + kTextBytes);

  // The host resolves with the cut id it was shown.
  EXPECT_EQ(hub->resolve_permission(p["toolUseId"].get<std::string>(), R"({"behavior":"allow"})"),
            ResolveResult::delivered);
  EXPECT_EQ(permission.readLine(), "{\"behavior\":\"allow\"}\n");
  EXPECT_EQ(hub->resolve_plan("plan", R"({"behavior":"deny"})"), ResolveResult::delivered);
  EXPECT_EQ(plan.readLine(), "{\"behavior\":\"deny\"}\n");

  // A host that had the whole key finds the request under it too.
  Client other = unixClient();
  ASSERT_TRUE(other.sendLine({{"session_id", "held"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"},
                              {"tool_use_id", "b" + big}}));
  ASSERT_TRUE(recorder
                  .waitSession("held",
                               [](const Json& s) {
                                 return s.is_object() && s.contains("pendingPermission") &&
                                        s["pendingPermission"]["toolName"] == "Bash";
                               })
                  .is_object());
  // Resolving with the whole key reaches the same held request.
  EXPECT_EQ(hub->resolve_permission("b" + big, "{}"), ResolveResult::delivered);
  EXPECT_EQ(other.readLine(), "{}\n");
}

// Sessions that never end, from a loopback peer: the table keeps its bound by letting go of
// the sessions changed least recently; the one whose permission is held stays, answerable.
TEST_F(HookServerTest, ManySessionsKeepTheTableWithinItsBoundAndHeldRequestsAnswerable) {
  startHub();
  Client bridge = unixClient();
  ASSERT_TRUE(bridge.sendLine({{"session_id", "held"}, {"hook_event_name", "PermissionRequest"},
                               {"tool_name", "Bash"}, {"tool_use_id", "t-held"}}));
  ASSERT_TRUE(recorder.waitSession("held", [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); })
                  .is_object());

  // Changed last goes last: `order` follows the peer's changes, oldest first.
  std::vector<std::string> order;
  // Moves an id to the end, so order lists sessions from least to most recently changed.
  auto changed = [&](const std::string& id) {
    std::erase(order, id);
    order.push_back(id);
  };
  Client peer = tcpClient();
  ASSERT_TRUE(peer.sendLine({{"session_id", "kept"}, {"hook_event_name", "SessionStart"}, {"cwd", "/w/kept"}}));
  changed("kept");
  for (std::size_t i = 0; i < kMaxSessions + 100; ++i) {
    const std::string id = "n" + std::to_string(i);
    ASSERT_TRUE(peer.sendLine({{"session_id", id}, {"hook_event_name", "SessionStart"}, {"cwd", "/w/" + id}}));
    changed(id);
    // Touching "kept" every 20 sessions keeps it among the recent ones.
    if (i % 20 == 0) {
      ASSERT_TRUE(peer.sendLine({{"session_id", "kept"}, {"hook_event_name", "UserPromptSubmit"}}));
      changed("kept");
    }
  }
  ASSERT_TRUE(peer.sendLine(probe()));
  changed("probe");
  ASSERT_EQ(peer.readLine(), kAllow);

  // Expected: the kMaxSessions - 1 most recently changed, plus the held session, which is never
  // let go.
  std::vector<std::string> want(order.end() - static_cast<std::ptrdiff_t>(kMaxSessions - 1), order.end());
  want.push_back("held");
  std::sort(want.begin(), want.end());
  std::vector<std::string> have;
  const Json snapshot = Json::parse(hub->snapshot_sessions());
  for (const auto& s : snapshot["sessions"]) have.push_back(s["id"]);
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
  ASSERT_EQ(have.size(), kMaxSessions);
  EXPECT_TRUE(std::binary_search(have.begin(), have.end(), "kept"));
  // "n0" was changed before most of the later sessions and is gone.
  EXPECT_FALSE(std::binary_search(have.begin(), have.end(), "n0"));

  EXPECT_EQ(hub->resolve_permission("t-held", R"({"behavior":"allow"})"), ResolveResult::delivered);
  EXPECT_EQ(bridge.readLine(), "{\"behavior\":\"allow\"}\n");
  EXPECT_TRUE(recorder.waitSession("held", [](const Json& s) { return phaseIs(s, "processing"); }).is_object());
}

// A flood of new sessions between the recording of a request's event and its hold pushes the
// session out of the table; the held request brings it back, shown and answerable.
TEST_F(HookServerTest, AHeldRequestWhoseSessionWasPushedOutMeanwhileIsShownAgain) {
  startHub();
  const std::uint16_t port = *hub->tcp_port();
  // The flag lives on the heap, and the hook copies it in, because deliveries may run after the
  // test body's locals are gone.
  auto flooded = std::make_shared<std::atomic<bool>>(false);
  // The first snapshot with the session runs on the worker that recorded it, before the hold.
  recorder.setHook([this, port, flooded](const std::string& text) {
    const Json s = Recorder::sessionOf(Json::parse(text), "held");
    // Floods once, on the first snapshot that shows the session without its pending permission,
    // which is before the hold.
    if (!s.is_object() || s.contains("pendingPermission") || flooded->exchange(true)) return;
    Client peer = Client::tcp(port);
    // kMaxSessions + 1 new sessions are enough to push "held" out of the table.
    for (std::size_t i = 0; i <= kMaxSessions; ++i)
      peer.sendLine({{"session_id", "n" + std::to_string(i)}, {"hook_event_name", "SessionStart"}});
    peer.sendLine(probe());
    EXPECT_EQ(peer.readLine(), kAllow);
    EXPECT_TRUE(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), "held").is_null());
  });
  Client bridge = unixClient();
  ASSERT_TRUE(bridge.sendLine({{"session_id", "held"}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"},
                               {"cwd", "/w/held"}, {"tty", "/dev/ttys009"}}));
  const Json s =
      recorder.waitSession("held", [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); });
  ASSERT_TRUE(s.is_object());
  EXPECT_TRUE(*flooded);
  // The held request brings back the cwd and tty from its own line.
  EXPECT_EQ(s["cwd"], "/w/held");
  EXPECT_EQ(s["tty"], "/dev/ttys009");
  EXPECT_EQ(s["phase"], "waiting_approval");
  EXPECT_EQ(hub->resolve_permission("held", R"({"behavior":"allow"})"), ResolveResult::delivered);
  EXPECT_EQ(bridge.readLine(), "{\"behavior\":\"allow\"}\n");
}

}  // namespace hook_server_test
}  // namespace vireo_drover
