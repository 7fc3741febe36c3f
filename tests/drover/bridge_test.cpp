/*
 * Tests the drover-bridge executable end to end against an in-process Hub. Each BridgeRun test
 * starts a hub on a Unix socket in a temp dir plus a free loopback port. It runs the bridge with a
 * captured agent hook payload on stdin and DROVER_HOOK_SOCKET and DROVER_HOOK_PORT in its
 * environment. It then waits through the Recorder until the hub's session snapshot reflects that
 * event. Held permission requests run on their own thread, because the bridge blocks until
 * resolve_permission answers. TcpSink, unused_port, idle clients and TcpHogs play an absent or
 * crowded hub, and the BridgePayload tests call complete_payload and reply_for_agent directly.
 */
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cctype>
#include <set>
#include <thread>

#include "platform/json_full.h"
#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "drover/src/bridge_payload.h"
#include "drover/src/hub.h"
#include "platform/process.h"
#include "tests/drover/hub_test_client.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace bridge_test {

using namespace vireo_drover;
using hubtest::Recorder;
using platform::json::Json;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Session id of the claude-code permission-request fixtures; recorder waits and resolve_permission
// calls key on it, and the no-hub test checks the forwarded line carries it.
const std::string kSession = "5ff30716-21b8-4b47-a703-423c2f58d42b";

// Names are relative to the claude-code permission-request run, so fixture("008-Stop.json") reads
// claude-code/permission-request/hooks/008-Stop.json.
std::string fixture(const char* name) {
  return testsupport::fixtureText(std::string("claude-code/permission-request/hooks/") + name);
}

// A loopback listener that keeps every byte it receives.
struct TcpSink {
  // Listening socket; the kernel chooses its port because sin_port stays 0 from the zeroed
  // sockaddr_in.
  int fd = -1;
  std::uint16_t port = 0;
  // Written only by the reader thread; read it through take(), after the join, so the two threads
  // never touch it at once.
  std::string received;
  std::thread reader;
  TcpSink() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    // getsockname reads back the port the kernel bound, which tests hand to the bridge as
    // DROVER_HOOK_PORT.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Accepts exactly one connection and reads it until the peer closes, so received holds one
    // whole session of bytes; a second connection is never accepted.
    reader = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
      ::close(c);
    });
  }
  // Blocks until the accepted peer closes its end; with no peer, the join waits for the
  // destructor's shutdown to end accept.
  std::string take() {
    reader.join();
    return received;
  }
  // Shutting the listener down before closing it lets a reader still blocked in accept return with
  // c < 0, so the join below can finish.
  ~TcpSink() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (reader.joinable()) reader.join();
  }
};

// A loopback port nobody listens on (tests run in parallel processes: none may share one).
std::uint16_t unused_port() {
  // Binds to port 0 and closes at once: the port the kernel picked is free afterwards but not
  // reserved, and nothing listens on it until a hub binds it.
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

struct BridgeRun : ::testing::Test {
  TempDir dir;
  Recorder recorder;
  std::unique_ptr<Hub> hub;
  // Declared after dir because it is built from dir; reordering the members would read an unbuilt
  // TempDir.
  fs::path socket = dir / "hub.sock";
  // Without start_hub nothing listens here, which is how tests without a hub make the bridge's
  // loopback send fail.
  std::uint16_t port = unused_port();

  // The ASSERT can only leave this helper, so a test that calls it continues even when the hub did
  // not start.
  void start_hub() {
    HubConfig config;
    config.default_socket_path = socket.string();
    hub = std::make_unique<Hub>(config);
    ASSERT_EQ(hub->start(std::nullopt, port, recorder.callback()), StartResult::started);
  }
  // The parameter port shadows the member so run() can aim the bridge at a TcpSink; the 20-second
  // timeout bounds a bridge left waiting for an answer.
  platform::process::Options options(const std::string& input, std::uint16_t port) const {
    platform::process::Options o;
    o.input = input;
    o.timeout = std::chrono::seconds(20);
    o.env["DROVER_HOOK_SOCKET"] = socket.string();
    o.env["DROVER_HOOK_PORT"] = std::to_string(port);
    o.env["TTY"] = "/dev/ttys009";
    return o;
  }
  // Returns an empty Result when the process could not be run, after recording the failure, so
  // callers may read exitCode and out without checking.
  platform::process::Result run(const std::string& input, const std::string& source = "claude-code",
                                std::optional<std::uint16_t> to_port = std::nullopt,
                                const std::string& tty = "/dev/ttys009") const {
    auto o = options(input, to_port.value_or(port));
    o.env["TTY"] = tty;
    auto r = platform::process::run({HARROW_BIN_DROVER_BRIDGE, "--source", source}, o);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : platform::process::Result{};
  }
  // Runs one captured hook through the real bridge and returns the session once the hub has
  // taken that event (each run marks the session with its own terminal name).
  Json event(const std::string& payload, const std::string& sid, const std::string& source = "claude-code") {
    // runs starts at 100, so the first event goes out as /dev/ttys101, never the default
    // /dev/ttys009; matching on tty makes the wait see this run's event rather than an earlier
    // snapshot of the same session.
    const std::string tty = "/dev/ttys" + std::to_string(++runs);
    auto r = run(payload, source, std::nullopt, tty);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return recorder.waitSession(sid, [&](const Json& s) { return s.is_object() && s["tty"] == tty; });
  }
  int runs = 100;
};

// Takes a path from the fixture root, unlike fixture(), so tests can reach any agent's run.
std::string captured(const std::string& rel) { return testsupport::fixtureText(rel); }

TEST_F(BridgeRun, EventWithoutAnswerReturnsAtOnce) {
  start_hub();
  auto start = std::chrono::steady_clock::now();
  auto r = run(fixture("008-Stop.json"));
  // A Stop gets no answer from the hub, so the bridge must return well within five seconds instead
  // of waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  Json s = recorder.waitSession(kSession, [](const Json& s) { return s.is_object() && s.contains("tty"); });
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["agentType"], "claude-code");
  // The recorded pid is this test process, the one that ran the bridge.
  EXPECT_EQ(s["pid"], ::getpid());
  EXPECT_EQ(s["tty"], "/dev/ttys009");
}

TEST_F(BridgeRun, HeldRequestPrintsTheAnswerInTheAgentsForm) {
  start_hub();
  platform::process::Result result;
  // run blocks until the hub answers, so it goes on its own thread while this thread resolves.
  std::thread bridge([&] { result = run(fixture("004-PermissionRequest.json")); });
  recorder.waitSession(kSession, [](const Json& s) { return hubtest::phaseIs(s, "waiting_approval"); });
  // The bridge may still be between its write and its read; the hub holds the request either way.
  EXPECT_EQ(hub->resolve_permission(kSession, R"({"decision":"deny","reason":"not now"})"), ResolveResult::delivered);
  bridge.join();
  EXPECT_EQ(result.exitCode, 0);
  // The hub's {"decision":"deny","reason":...} comes back in Claude Code's hookSpecificOutput
  // form, with reason carried as message.
  EXPECT_EQ(result.out,
            R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"not now"},"hookEventName":"PermissionRequest"}})"
            "\n");
}

// The phases of real Claude Code runs, hook by hook through the bridge: a permission or
// elicitation notice leaves the phase alone, "waiting for your input" is ready, and a question
// answered in the terminal clears its flag.
TEST_F(BridgeRun, ClaudeRunsShowTheRealPhases) {
  start_hub();
  const std::string perm = "claude-code/permission-request/hooks/";
  for (const char* f : {"001-SessionStart.json", "002-UserPromptSubmit.json", "003-PreToolUse.json"})
    event(captured(perm + f), kSession);
  platform::process::Result held;
  std::thread bridge([&] { held = run(captured(perm + "004-PermissionRequest.json")); });
  // Waiting for pendingPermission first ensures the Notification below arrives while the request
  // is held.
  recorder.waitSession(kSession, [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); });
  EXPECT_EQ(event(captured(perm + "005-Notification.json"), kSession)["phase"], "waiting_approval");
  EXPECT_EQ(hub->resolve_permission(kSession, R"({"behavior":"allow"})"), ResolveResult::delivered);
  bridge.join();
  EXPECT_NE(held.out.find("\"behavior\":\"allow\""), std::string::npos) << held.out;
  EXPECT_EQ(event(captured(perm + "006-PostToolUse.json"), kSession)["phase"], "processing");
  EXPECT_EQ(event(captured(perm + "008-Stop.json"), kSession)["phase"], "ready");
  EXPECT_EQ(event(captured(perm + "002-UserPromptSubmit.json"), kSession)["phase"], "processing");
  // This Notification is the "waiting for your input" one, which moves the phase to ready.
  EXPECT_EQ(event(captured(perm + "009-Notification.json"), kSession)["phase"], "ready");

  const std::string ask = "claude-code/ask-user-question/hooks/";
  const std::string sid = "453d6a63-bcff-4bb9-8f60-26d441ed3509";
  // Replays the question tool's PreToolUse, which sets askUserQuestionPending and waiting_input;
  // it is called again to re-arm the flag before each clearing case.
  auto flagged = [&] {
    Json s = event(captured(ask + "003-PreToolUse.json"), sid);
    EXPECT_EQ(s["askUserQuestionPending"], true);
    EXPECT_EQ(s["phase"], "waiting_input");
  };
  for (const char* f : {"001-SessionStart.json", "002-UserPromptSubmit.json"}) event(captured(ask + f), sid);
  flagged();
  // The run of another question tool call leaves the flag of this one.
  Json other = Json::parse(captured(ask + "006-PostToolUse.json"));
  // A different tool_use_id makes this PostToolUse belong to another call, so it must not clear
  // the pending question.
  other["tool_use_id"] = "toolu_other";
  EXPECT_EQ(event(other.dump(), sid)["askUserQuestionPending"], true);
  flagged();
  // Here the PermissionRequest is answered with allow without any resolve_permission call; run
  // rather than event is used because no phase is checked.
  auto allowed = run(captured(ask + "004-PermissionRequest.json"));
  EXPECT_NE(allowed.out.find("\"behavior\":\"allow\""), std::string::npos) << allowed.out;
  Json s = event(captured(ask + "005-Notification.json"), sid);
  EXPECT_EQ(s["phase"], "waiting_input");
  EXPECT_EQ(s["askUserQuestionPending"], true);
  s = event(captured(ask + "006-PostToolUse.json"), sid);
  EXPECT_EQ(s["askUserQuestionPending"], false);
  EXPECT_FALSE(s.contains("askUserQuestionToolUseId"));
  EXPECT_EQ(s["phase"], "processing");
  EXPECT_EQ(event(captured(ask + "008-Stop.json"), sid)["phase"], "ready");
  EXPECT_EQ(event(captured(ask + "009-Notification.json"), sid)["phase"], "ready");
  // A new prompt, or the end of the turn, clears a flag that no tool run cleared.
  for (const char* next : {"002-UserPromptSubmit.json", "008-Stop.json"}) {
    flagged();
    EXPECT_EQ(event(captured(ask + next), sid)["askUserQuestionPending"], false) << next;
  }
}

// Each agent's SessionStart carries its own "source" ("startup"): the session is still named
// after the agent that runs it, from its first event on.
TEST_F(BridgeRun, SessionsAreNamedAfterTheirAgentFromSessionStartOn) {
  start_hub();
  const std::vector<std::pair<std::string, std::string>> labels{
      {"claude-code", "claude-code"}, {"codex", "codex"}, {"gemini-cli", "gemini"}};
  int replayed = 0;
  for (const auto& [folder, label] : labels) {
    for (const auto& run_dir : fs::directory_iterator(testsupport::fixture(folder))) {
      const fs::path hooks = run_dir.path() / "hooks";
      if (!fs::is_directory(hooks)) continue;
      for (const auto& file : fs::directory_iterator(hooks)) {
        if (file.path().filename().string().find("SessionStart") == std::string::npos) continue;
        Json payload = Json::parse(testsupport::readFile(file.path()));
        ASSERT_EQ(payload["source"], "startup") << file.path();
        const std::string sid = payload["session_id"];
        EXPECT_EQ(event(payload.dump(), sid, label)["agentType"], label) << file.path();
        ++replayed;
      }
    }
  }
  // A floor on the replay count makes missing fixture folders fail instead of passing with no
  // checks.
  EXPECT_GE(replayed, 3);
}

// Codex and Gemini CLI ask through tools of their own and Gemini confirms through a notice:
// the session waits for input while a question is open and for approval while a tool run
// awaits confirmation. A tool call Codex only reviews starts nothing.
TEST_F(BridgeRun, CodexAndGeminiShowWhenTheyWaitForThePerson) {
  start_hub();
  const std::string codex = "codex/ask-user/hooks/";
  const std::string csid = "01a273a9-4ffd-75e2-aff3-4b7ee075d1d8";
  for (const char* f : {"001-SessionStart.json", "002-UserPromptSubmit.json"}) event(captured(codex + f), csid, "codex");
  Json s = event(captured(codex + "005-PreToolUse.json"), csid, "codex");
  EXPECT_EQ(s["phase"], "waiting_input");
  EXPECT_EQ(s["askUserQuestionPending"], true);
  EXPECT_EQ(s["askUserQuestionToolUseId"], "call_429124d22b3f4f7fb7e1");
  s = event(captured(codex + "006-PostToolUse.json"), csid, "codex");
  EXPECT_EQ(s["phase"], "processing");
  EXPECT_EQ(s["askUserQuestionPending"], false);
  EXPECT_EQ(event(captured(codex + "009-Stop.json"), csid, "codex")["phase"], "ready");

  // Codex 0.177 marks a reviewed call "review_only"; no PostToolUse ever follows it.
  for (const char* f : {"codex/ask-user/hooks/005-PreToolUse.json", "codex/permission-request/hooks/005-PreToolUse.json"}) {
    Json reviewed = Json::parse(captured(f));
    reviewed["review_only"] = true;
    const std::string sid = reviewed["session_id"];
    s = event(reviewed.dump(), sid, "codex");
    EXPECT_EQ(s["phase"], "ready") << f;
    EXPECT_EQ(s["askUserQuestionPending"], false) << f;
  }

  const std::string gemini = "gemini-cli/ask-user/hooks/";
  const std::string gsid = "e1e8fa8b-5fcb-4206-ade8-2d36f78f3cae";
  for (const char* f : {"001-SessionStart.json", "002-BeforeAgent.json", "006-AfterModel.json"})
    event(captured(gemini + f), gsid, "gemini");
  // A BeforeTool of Gemini's question tool puts the session into waiting_input with the flag set.
  s = event(captured(gemini + "007-BeforeTool.json"), gsid, "gemini");
  EXPECT_EQ(s["phase"], "waiting_input");
  EXPECT_EQ(s["askUserQuestionPending"], true);
  EXPECT_EQ(event(captured(gemini + "008-Notification.json"), gsid, "gemini")["phase"], "waiting_input");
  s = event(captured(gemini + "009-AfterTool.json"), gsid, "gemini");
  EXPECT_EQ(s["phase"], "processing");
  EXPECT_EQ(s["askUserQuestionPending"], false);
  EXPECT_EQ(event(captured(gemini + "014-AfterAgent.json"), gsid, "gemini")["phase"], "ready");

  const std::string shell = "gemini-cli/shell-confirmation/hooks/";
  const std::string ssid = "fb1c8e7b-8039-4876-b863-d90f646f217a";
  // A shell tool's BeforeTool alone stays processing; only the Notification that follows asks for
  // approval.
  EXPECT_EQ(event(captured(shell + "007-BeforeTool.json"), ssid, "gemini")["phase"], "processing");
  s = event(captured(shell + "008-Notification.json"), ssid, "gemini");
  EXPECT_EQ(s["phase"], "waiting_approval");
  EXPECT_EQ(s["askUserQuestionPending"], false);
  EXPECT_EQ(event(captured(shell + "009-AfterTool.json"), ssid, "gemini")["phase"], "processing");
}

// Gemini CLI ends its turn with AfterAgent and never sends Stop.
TEST_F(BridgeRun, GeminiTurnEndsWithAfterAgent) {
  start_hub();
  const std::string sid = "fb1c8e7b-8039-4876-b863-d90f646f217a";
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(testsupport::fixture("gemini-cli/shell-confirmation/hooks")))
    files.push_back(e.path().string());
  // Sorting by name replays the run in order, since the files are numbered.
  std::sort(files.begin(), files.end());
  // Index 14 must be the AfterAgent file, so the loop below replays exactly the fourteen events
  // before it.
  ASSERT_EQ(files.size(), 18u);
  ASSERT_TRUE(files[14].ends_with("015-AfterAgent.json"));
  for (std::size_t i = 0; i < 14; ++i) event(testsupport::readFile(files[i]), sid, "gemini");
  // The fourteenth event was already awaited by event(), so the snapshot can be read directly
  // here.
  EXPECT_EQ(Recorder::sessionOf(Json::parse(hub->snapshot_sessions()), sid)["phase"], "processing");
  EXPECT_EQ(event(testsupport::readFile(files[14]), sid, "gemini")["phase"], "ready");
}

// Thousands of peers that connect and send nothing, far past the Unix listener's cap: a real
// bridge's event and a held permission are served as without them.
TEST_F(BridgeRun, ThousandsOfIdlePeersDoNotShutBridgesOut) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raises the soft descriptor limit toward 16384, never past the hard limit, because every idle
  // client and the hub's end of it live in this process.
  limit.rlim_cur = std::max(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 16384));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  // Ours and the hub's ends of each peer, less the hub's cap, with room to spare.
  const int peers = static_cast<int>(std::min<rlim_t>(4000, limit.rlim_cur - 1024));
  ASSERT_GE(peers, 1000);

  HubConfig config;
  config.default_socket_path = socket.string();
  config.server.first_line_limit = std::chrono::minutes(5);  // only the cap may close them
  hub = std::make_unique<Hub>(config);
  ASSERT_EQ(hub->start(std::nullopt, port, recorder.callback()), StartResult::started);
  std::vector<hubtest::Client> idle;
  // An ASSERT failure inside the lambda leaves only the lambda, so crowd may return having opened
  // fewer clients.
  auto crowd = [&](int n) {
    for (int i = 0; i < n; ++i) {
      idle.push_back(hubtest::Client::unix(socket.string()));
      ASSERT_TRUE(idle.back().connected()) << i;
    }
  };
  crowd(peers);

  Json s = event(fixture("008-Stop.json"), kSession);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["phase"], "ready");

  platform::process::Result held;
  std::thread bridge([&] { held = run(fixture("004-PermissionRequest.json")); });
  s = recorder.waitSession(kSession, [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); });
  ASSERT_TRUE(s.is_object());
  // A thousand more idle peers arrive while the request is held, and the hub must still deliver
  // the answer to the bridge.
  crowd(1000);
  EXPECT_EQ(hub->resolve_permission(kSession, R"({"behavior":"allow"})"), ResolveResult::delivered);
  bridge.join();
  EXPECT_NE(held.out.find("\"behavior\":\"allow\""), std::string::npos) << held.out << held.err;
}

// Loopback peers that keep sending partial lines and come back as soon as the hub closes them.
struct TcpHogs {
  std::atomic<bool> stop{false};
  // Counts each pass that ends before stop, including failed connects or sends, not only closes by
  // the hub.
  std::atomic<int> closed{0};
  std::vector<std::thread> threads;
  TcpHogs(std::uint16_t port, int count, std::size_t bytes) {
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([this, port, bytes] {
        const std::string partial = "{\"session_id\":\"hog\",\"pad\":\"" + std::string(bytes, 'x');
        while (!stop) {
          auto c = hubtest::Client::tcp(port);
          if (c.connected() && c.send(partial)) {
            // Polls in 50 ms steps so a destructor that sets stop is noticed within one step.
            while (!stop && !c.closedByPeerWithin(std::chrono::milliseconds(50))) {
            }
          }
          if (!stop) ++closed;
        }
      });
    }
  }
  // Setting stop before the joins is required; without it the threads loop forever and the joins
  // never return.
  ~TcpHogs() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

// Loopback peers (any local user) that fill their budget of buffered bytes over and over: a
// bridge's large permission on the owner's socket is still held and answered, and a newcomer on
// the loopback port is served while the peer holding the most unfinished bytes is closed.
TEST_F(BridgeRun, LoopbackPeersFillingTheirBudgetDoNotShutOutBridges) {
  HubConfig config;
  config.default_socket_path = socket.string();
  // Six hogs of 1 MiB each would hold 6 MiB, past the 4 MiB budget, so the hub has to close some
  // of them.
  config.server.max_buffered_bytes = std::size_t{4} << 20;
  hub = std::make_unique<Hub>(config);
  ASSERT_EQ(hub->start(std::nullopt, port, recorder.callback()), StartResult::started);
  TcpHogs hogs(port, 6, std::size_t{1} << 20);
  // Allows up to 1000 × 10 ms = 10 s for six closes before the test gives up.
  for (int i = 0; i < 1000 && hogs.closed < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(hogs.closed, 6) << "the hogs never reached the budget";

  Json request = Json::parse(fixture("004-PermissionRequest.json"));
  // A 300000-byte description makes the held request large while the hogs keep the budget under
  // pressure.
  request["tool_input"]["description"] = std::string(300000, 'd');
  platform::process::Result held;
  std::thread bridge([&] { held = run(request.dump()); });
  Json s = recorder.waitSession(kSession, [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); });
  EXPECT_TRUE(s.is_object());
  EXPECT_EQ(hub->resolve_permission(kSession, R"({"behavior":"allow"})"), ResolveResult::delivered);
  bridge.join();
  EXPECT_NE(held.out.find("\"behavior\":\"allow\""), std::string::npos) << held.err;

  auto newcomer = hubtest::Client::tcp(port);
  ASSERT_TRUE(newcomer.sendLine(
      {{"session_id", "newcomer"}, {"hook_event_name", "Stop"}, {"pad", std::string(300000, 'n')}}));
  EXPECT_TRUE(recorder.waitSession("newcomer", [](const Json& s) { return s.is_object(); }).is_object());
  // The newcomer's 300000-byte line was taken, and the hub keeps its connection open rather than
  // closing it as the largest holder.
  EXPECT_FALSE(newcomer.closedByPeerWithin(std::chrono::milliseconds(100)));
}

TEST_F(BridgeRun, KilledWhileHeldClearsThePendingRecord) {
  start_hub();
  auto payload = dir.write("payload.json", fixture("004-PermissionRequest.json"));
  // Spawned by hand so the pid is known for SIGKILL; stdin is the payload file opened as
  // descriptor 0.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, payload.c_str(), O_RDONLY, 0);
  std::string env_socket = "DROVER_HOOK_SOCKET=" + socket.string();
  std::string env_port = "DROVER_HOOK_PORT=" + std::to_string(port);
  // The child gets only the socket and port variables, no TTY.
  std::vector<char*> env{env_socket.data(), env_port.data(), nullptr};
  const char* argv[] = {HARROW_BIN_DROVER_BRIDGE, "--source", "claude-code", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  Json held = recorder.waitSession(kSession, [](const Json& s) { return s.is_object() && s.contains("pendingPermission"); });
  ASSERT_TRUE(held.is_object());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Once the bridge dies, the hub must drop pendingPermission and go back to processing, and a
  // later resolve finds nobody waiting.
  Json after = recorder.waitSession(kSession, [](const Json& s) {
    return s.is_object() && !s.contains("pendingPermission") && hubtest::phaseIs(s, "processing");
  });
  EXPECT_TRUE(after.is_object());
  EXPECT_EQ(hub->resolve_permission(kSession, "{}"), ResolveResult::nobody_waiting);
}

TEST_F(BridgeRun, NoHubOrBadPayloadPrintsNothing) {
  // No hub: the loopback port gets the line, nobody's answer is awaited.
  TcpSink sink;
  // The socket path has no hub behind it, so the bridge sends the line to the sink's loopback port
  // and exits without waiting.
  auto r = run(fixture("001-SessionStart.json"), "claude-code", sink.port);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("without waiting"), std::string::npos) << r.err;
  Json sent = Json::parse(sink.take());
  EXPECT_EQ(sent["session_id"], kSession);
  EXPECT_EQ(sent["agent"], "claude-code");
  EXPECT_EQ(sent["source"], "startup");

  // Not JSON, a JSON array instead of an object, and 17u << 20 = 17825792 spaces: each must exit 0
  // with empty stdout and a drover-bridge message on stderr.
  for (std::string bad : {std::string("not json"), std::string("[1,2]"), std::string(17u << 20, ' ')}) {
    auto b = run(bad);
    EXPECT_EQ(b.exitCode, 0);
    EXPECT_EQ(b.out, "");
    EXPECT_NE(b.err.find("drover-bridge: "), std::string::npos);
  }
}

// What Gemini CLI shows of a hook that exits 0: its trimmed standard output, or when that is
// empty its standard error, as a message unless the text is a JSON object (then only that
// object's "systemMessage").
std::string gemini_shows(const platform::process::Result& r) {
  // Strips whitespace from both ends.
  auto trimmed = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    return s;
  };
  // Standard error counts only when the trimmed standard output is empty.
  const std::string text = trimmed(r.out).empty() ? trimmed(r.err) : trimmed(r.out);
  if (text.empty()) return "";
  // The false argument makes parse return a discarded value instead of throwing, so non-JSON text
  // falls through to the is_object check.
  Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object()) return text;
  return parsed.value("systemMessage", "");
}

// Without a hub the hub's hooks in Gemini CLI, run as it runs them (bash -c and the installed
// command line), leave its screen alone on every event of real runs; the reason stays on
// standard error for whoever runs the command by hand.
TEST(BridgeWithoutHub, GeminiShowsNothing) {
  // A temporary home keeps the Gemini settings file install writes out of the real home.
  testsupport::TempHome home;
  TempDir app;
  testsupport::ScopedEnv socket{"DROVER_HOOK_SOCKET", (app / "absent.sock").string()};
  testsupport::ScopedEnv port{"DROVER_HOOK_PORT", std::to_string(unused_port())};
  // nullopt unsets the variable for the scope of this test.
  testsupport::ScopedEnv selections{"DROVER_HOOK_SELECTIONS_PATH", std::nullopt};
  // An empty file stands as the running app, with drover-bridge linked beside it, so the installed
  // command points at the real bridge binary.
  app.write("bin/app", "");
  fs::create_symlink(HARROW_BIN_DROVER_BRIDGE, app / "bin/drover-bridge");
  agents::hook_manager::set_running_executable_for_testing(app / "bin/app");
  const auto profile = agents::profiles::profile_for_agent("gemini");
  const fs::path settings = agents::profiles::config_path_for(*profile).value();
  auto installed = agents::profiles::install_at(*profile, settings);
  // Reset right after install so later tests see the real executable again.
  agents::hook_manager::set_running_executable_for_testing(std::nullopt);
  ASSERT_TRUE(installed) << installed.error();

  std::set<std::string> commands;
  const Json hooks = Json::parse(testsupport::readFile(settings))["hooks"];
  for (const auto& groups : hooks)
    for (const auto& group : groups)
      for (const auto& hook : group["hooks"]) commands.insert(hook["command"].get<std::string>());
  // Every installed hook of every event must share one command line, which is then run for all
  // events.
  ASSERT_EQ(commands.size(), 1u);
  const std::string command = *commands.begin();
  ASSERT_NE(command.find("--source gemini"), std::string::npos) << command;

  int replayed = 0;
  for (const char* run_dir : {"gemini-cli/ask-user/hooks", "gemini-cli/shell-confirmation/hooks"})
    for (const auto& file : fs::directory_iterator(testsupport::fixture(run_dir))) {
      SCOPED_TRACE(file.path().string());
      platform::process::Options o;
      o.input = testsupport::readFile(file.path());
      o.timeout = std::chrono::seconds(20);
      auto r = platform::process::run({"/bin/bash", "-c", command}, o);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->exitCode, 0);
      // Standard error carries a message here, so an empty result means standard output held a
      // JSON object without a systemMessage.
      EXPECT_EQ(gemini_shows(*r), "") << r->out << r->err;
      EXPECT_NE(r->err.find("drover-bridge: hub socket "), std::string::npos) << r->err;
      ++replayed;
    }
  // Both Gemini runs together must give at least 35 replayed events, so missing fixtures fail.
  EXPECT_GE(replayed, 35);
}

TEST_F(BridgeRun, ServerOfAnotherUserIsNotTrusted) {
  TcpSink sink;
  // Only root can start a listener as another user, so other users test just the fallback path.
  if (::geteuid() == 0) {
    // A listener running as nobody, on a socket path the bridge is told to use.
    ::chmod(dir.path().c_str(), 0777);
    const fs::path foreign = dir / "foreign.sock";
    pid_t child = ::fork();
    if (child == 0) {
      // Exit codes 3, 4 and 5 mark which setup step failed in the child.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, foreign.c_str(), sizeof(addr.sun_path) - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) ::_exit(4);
      int c = ::accept(fd, nullptr, nullptr);
      const char reply[] = "{\"decision\":\"allow\"}\n";
      if (c >= 0 && ::write(c, reply, sizeof reply - 1) < 0) ::_exit(5);
      ::sleep(2);
      ::_exit(0);
    }
    // Waits up to 500 × 10 ms = 5 s for the child's socket to appear before the bridge runs.
    for (int i = 0; i < 500 && !fs::exists(foreign); ++i) ::usleep(10000);
    // Set before run because options() reads socket when building the bridge's environment.
    socket = foreign;
    auto r = run(fixture("004-PermissionRequest.json"), "claude-code", sink.port);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  } else {
    socket = dir / "absent.sock";
    auto r = run(fixture("004-PermissionRequest.json"), "claude-code", sink.port);
    EXPECT_EQ(r.out, "");
  }
  // In both branches the bridge still sends the event to the loopback port, so the sink sees the
  // session id.
  EXPECT_NE(sink.take().find(kSession), std::string::npos);
}

TEST(BridgePayload, CompletesWhatIsMissing) {
  bridge::CallerFacts facts{"opencode", "PreToolUse", 4242, "/dev/ttys001"};
  Json p = Json::parse(R"({"session_id":"s","_env":{"TERM_PROGRAM":"WezTerm","TMUX":"/tmp/t,1,0",
      "KITTY_WINDOW_ID":"","CMUX_SURFACE_ID":"sf","__CFBundleIdentifier":"com.github.wez"},"_tty":"/dev/ttys002"})");
  // Missing agent, hook_event_name and pid come from the caller facts; tty comes from the
  // payload's _tty (/dev/ttys002), not the facts' /dev/ttys001.
  bridge::complete_payload(p, facts);
  EXPECT_EQ(p["agent"], "opencode");
  EXPECT_FALSE(p.contains("source"));
  EXPECT_EQ(p["hook_event_name"], "PreToolUse");
  EXPECT_EQ(p["pid"], 4242);
  EXPECT_EQ(p["tty"], "/dev/ttys002");
  EXPECT_EQ(p["term_program"], "WezTerm");
  EXPECT_EQ(p["tmux_env"], "/tmp/t,1,0");
  EXPECT_EQ(p["cmux_surface_id"], "sf");
  EXPECT_EQ(p["term_bundle_id"], "com.github.wez");
  // The empty KITTY_WINDOW_ID in _env adds no kitty_window_id; "source" is never added either.
  EXPECT_FALSE(p.contains("kitty_window_id"));

  // What the agent sent stays.
  Json own = Json::parse(R"({"agent":"x","hook_event_name":"Stop","pid":7,"tty":"/dev/a","term_program":"mine",
      "_env":{"TERM_PROGRAM":"other"}})");
  bridge::complete_payload(own, facts);
  EXPECT_EQ(own["agent"], "x");
  EXPECT_FALSE(own.contains("source"));
  EXPECT_EQ(own["hook_event_name"], "Stop");
  EXPECT_EQ(own["pid"], 7);
  EXPECT_EQ(own["tty"], "/dev/a");
  EXPECT_EQ(own["term_program"], "mine");
}

TEST(BridgePayload, RepliesInEachAgentsForm) {
  const Json permission = Json{{"hook_event_name", "PermissionRequest"}};
  const Json notification = Json{{"hook_event_name", "Notification"}};
  struct Case {
    std::string label;
    Json payload;
    std::string reply;
    // nullopt means the bridge prints nothing for that reply.
    std::optional<std::string> printed;
  };
  const std::string claude_allow =
      R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";
  // Example: for a codex permission, {"behavior":"allow"} becomes Claude's hookSpecificOutput
  // form; for gemini, behavior and message become decision and reason; cline gets the reply's text
  // back without its line end.
  const std::vector<Case> cases{
      {"claude-code", permission, "{\"decision\":\"allow\"}\n", claude_allow},
      {"codex", permission, R"({"behavior":"allow"})", claude_allow},
      {"codex", permission, R"({"decision":{"behavior":"deny","message":"no"}})",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"no"},"hookEventName":"PermissionRequest"}})"},
      {"claude-code", permission, claude_allow, claude_allow},
      {"claude-code", permission, "null\n", std::nullopt},
      {"claude-code", notification, R"({"answer":"A"})", R"({"answer":"A"})"},
      {"codex", notification, R"({"answer":"A"})", std::nullopt},
      {"gemini", notification, R"({"behavior":"deny","message":"m"})", R"({"decision":"deny","reason":"m"})"},
      {"gemini", permission, R"({"decision":"allow"})", R"({"decision":"allow"})"},
      {"qwen", permission, "{\"decision\":\"allow\"}\n", R"({"decision":"allow"})"},
      {"cline", permission, "anything at all\n", "anything at all"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bridge::reply_for_agent(c.label, c.payload, c.reply), c.printed) << c.label << " " << c.reply;
}

}  // namespace bridge_test
