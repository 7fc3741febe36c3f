/*
 * Exercises CodexAppServerRuntime against a scripted fake app-server and checks the JSON lines
 * that fake logged. Each test first builds a FakeCodex, which writes a per-method script and a log
 * path into a temporary directory and points CODEX_CLI_PATH and FAKE_CODEX_SCRIPT at them. Only
 * then does it build a runtime, so the overrides are in place when the first child is launched.
 * The test calls the runtime's thread, turn and model methods and compares results and error
 * messages. The fake logs one entry per launch (argv, PATH, pid) and one per message it receives,
 * so request order, ids and the number of children can all be asserted.
 */
#include "core/control/codex_app_server_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/control/codex_cli.h"
#include "platform/json_full.h"
#include "platform/tools.h"
#include "tests/support/test_support.h"

namespace flarepost {
// gtest finds this overload by argument-dependent lookup in namespace flarepost, so failed
// expectations on RPCError values print the message instead of raw bytes.
void PrintTo(const CodexAppServerRuntime::RPCError& e, std::ostream* os) { *os << "RPCError{\"" << e.message() << "\"}"; }
}  // namespace flarepost

namespace codex_app_server_runtime_test {

namespace fs = std::filesystem;
using flarepost::CodexAppServerRuntime;
using flarepost::CodexCLI;
using flarepost::WireCodexModel;
using Json = nlohmann::json;
using RPCError = CodexAppServerRuntime::RPCError;
using namespace std::chrono_literals;

// A scripted fake app-server, found through CODEX_CLI_PATH; it logs what it receives.
class FakeCodex {
 public:
  // dir_ is declared before cli_ and script_, so it is already constructed when script_'s
  // initializer reads its path. Keep that member order.
  explicit FakeCodex(Json methods = Json::object(), Json extra = Json::object())
      : cli_("CODEX_CLI_PATH", HARROW_BIN_FAKE_CODEX_APP_SERVER), script_("FAKE_CODEX_SCRIPT", (dir_ / "script.json").string()) {
    // Keys from extra go in first, so the log and methods keys set next overwrite any entries of
    // the same name.
    Json script = extra;
    script["log"] = (dir_ / "log.jsonl").string();
    script["methods"] = std::move(methods);
    // The script is written before any runtime exists, because the fake reads it when it is
    // launched.
    dir_.write("script.json", script.dump());
  }
  // Every line the fakes received, launches included ({"argv", "path"}).
  std::vector<Json> log() const {
    std::vector<Json> out;
    // A missing log file yields an empty vector. A line that is not valid JSON makes Json::parse
    // throw.
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // Launch entries carry no method and fall to the "" default, so they never match.
  std::vector<Json> requests(std::string_view method) const {
    std::vector<Json> out;
    for (const auto& j : log())
      if (j.value("method", "") == method) out.push_back(j);
    return out;
  }
  // Waits until the last launched fake has exited (it stays a zombie until reaped).
  bool waitForExit(std::chrono::milliseconds limit) const {
    // The pid of the last launch wins, because later log entries overwrite earlier ones.
    int pid = 0;
    for (const auto& j : log())
      if (j.contains("pid")) pid = j["pid"].get<int>();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // A missing or unreadable stat file leaves text empty, which counts as exited.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The command name inside parentheses may itself contain ')'. Searching from the end finds
      // the real closing one, and the state letter sits two characters after it.
      auto close = text.rfind(')');
      if (close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Each fake logs exactly one argv entry per launch, so the count of those entries is the count
  // of children.
  int launches() const {
    int n = 0;
    for (const auto& j : log()) n += j.contains("argv");
    return n;
  }

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv cli_;
  testsupport::ScopedEnv script_;
};

// Only the reply wait varies. The other budget stays at 5000 ms, and HandshakeFailures shows that
// first value governs the initialize wait.
CodexAppServerRuntime::Timeouts fast(std::chrono::milliseconds reply = 5000ms) { return {5000ms, reply}; }

// The message alone is enough to compare errors as strings and to stream them after assertions.
std::string failure(const RPCError& e) { return e.message(); }

TEST(FakeAppServerRuntime, SpeaksTheLineProtocolWithFixedArguments) {
  FakeCodex fake;
  CodexAppServerRuntime runtime(fast());
  auto thread = runtime.startThread(std::string("/w"));
  ASSERT_TRUE(thread) << failure(thread.error());
  EXPECT_EQ(*thread, "thr-2");
  // An empty cwd is dropped from params (id 3 below), a single space is sent as is (id 4), and
  // nullopt sends no cwd (id 5).
  ASSERT_TRUE(runtime.startThread(std::string("")));
  ASSERT_TRUE(runtime.startThread(std::string(" ")));
  ASSERT_TRUE(runtime.startThread(std::nullopt));
  // Quotes, a newline and shell metacharacters must arrive unchanged as JSON text in the turn's
  // input.
  const std::string phone = "say \"hi\"\n$(rm -rf ~); `id`";
  auto turn = runtime.startTurn("thr-2", phone, std::string("m-1"), std::string(""), std::string("high"));
  ASSERT_TRUE(turn) << failure(turn.error());

  const auto log = fake.log();
  // The log holds one launch, the initialize request, the initialized notification, four
  // thread/start requests and one turn/start, all from a single child.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[0]["argv"], (Json{HARROW_BIN_FAKE_CODEX_APP_SERVER, "app-server"}));
  // Request ids count up from 1. The initialized notification carries no id.
  EXPECT_EQ(log[1], Json::parse(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"Harrow","version":"1.0.0"}}})"));
  EXPECT_EQ(log[2], Json::parse(R"({"method":"initialized","params":{}})"));
  EXPECT_EQ(log[3], Json::parse(R"({"id":2,"method":"thread/start","params":{"cwd":"/w"}})"));
  EXPECT_EQ(log[4], Json::parse(R"({"id":3,"method":"thread/start","params":{}})"));
  EXPECT_EQ(log[5], Json::parse(R"({"id":4,"method":"thread/start","params":{"cwd":" "}})"));
  EXPECT_EQ(log[6], Json::parse(R"({"id":5,"method":"thread/start","params":{}})"));
  // The empty fourth optional argument is left out of params, while "m-1" and "high" are sent.
  Json expectedTurn{{"id", 6},
                    {"method", "turn/start"},
                    {"params",
                     {{"threadId", "thr-2"},
                      {"input", {{{"type", "text"}, {"text", phone}}}},
                      {"clientUserMessageId", "m-1"},
                      {"effort", "high"}}}};
  EXPECT_EQ(log[7], expectedTurn);
  // One launch shows every request reused the same child.
  EXPECT_EQ(fake.launches(), 1);
}

TEST(FakeAppServerRuntime, ChildPathPutsTheUsualFoldersInFront) {
  // Traced cases: unset PATH gives the full default list. A PATH without either folder gets both
  // prepended. A PATH holding both is kept unchanged. A PATH holding only /opt/homebrew/bin gets
  // just /usr/local/bin, keeping its empty segment. "/usr/local/bin/" with a trailing slash counts
  // as a different entry. An empty PATH becomes both folders plus a trailing colon.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"/usr/bin:/bin", "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin"},
      {"/bin:/usr/local/bin:/opt/homebrew/bin", "/bin:/usr/local/bin:/opt/homebrew/bin"},
      {"/opt/homebrew/bin::/bin", "/usr/local/bin:/opt/homebrew/bin::/bin"},
      {"/usr/local/bin/:/bin", "/usr/local/bin:/opt/homebrew/bin:/usr/local/bin/:/bin"},
      {"", "/usr/local/bin:/opt/homebrew/bin:"},
  };
  for (const auto& [host, expected] : cases) EXPECT_EQ(CodexCLI::childPath(host), expected) << host.value_or("<unset>");

  // And as the child sees it.
  FakeCodex fake;
  // Set after the FakeCodex, so it is restored first, and before the runtime launches its child.
  testsupport::ScopedEnv path("PATH", "/usr/bin:/bin");
  CodexAppServerRuntime runtime(fast());
  ASSERT_TRUE(runtime.resumeThread("t"));
  // Entry 0 is the launch record, and its path is the PATH the child process actually received.
  EXPECT_EQ(fake.log().at(0)["path"], "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin");
}

TEST(FakeAppServerRuntime, FindsTheReplyAmongOtherMessages) {
  // Before the real reply come a notification, a non-JSON line, a JSON array, a server request
  // that reuses id 2 but has a method, and a reply for an unknown id 99. None of these may be
  // taken as the answer to request 2.
  FakeCodex fake(Json{
      {"thread/start",
       {{{"before",
          {{{"method", "thread/started"}, {"params", {{"thread", {{"id", "x"}}}}}},
           "not json at all",
           "[1,2]",
           {{"id", 2}, {"method", "item/tool/requestUserInput"}, {"params", Json::object()}},
           {{"id", 99}, {"result", {{"thread", {{"id", "other"}}}}}}}},
         // The next request's reply, early, in the same write: kept for the next wait.
         {"after", {{{"id", 3}, {"result", {{"thread", {{"id", "early"}}}}}}}},
         {"result", {{"thread", {{"id", "mine"}}}}}}}},
  });
  CodexAppServerRuntime runtime(fast());
  auto first = runtime.startThread(std::nullopt);
  ASSERT_TRUE(first) << failure(first.error());
  EXPECT_EQ(*first, "mine");
  // The fork is request 3, whose reply arrived early with the thread/start reply. It must come
  // from the runtime's buffer, not from a new read.
  auto second = runtime.forkThread("mine");
  ASSERT_TRUE(second) << failure(second.error());
  EXPECT_EQ(*second, "early");
}

// The reply must be matched by decoding JSON. A text search for "id" would find nothing in these
// lines.
TEST(FakeAppServerRuntime, FindsAReplyWhoseIdKeyIsWrittenWithEscapes) {
  for (const char* key : {R"(\u0069d)", R"(i\u0064)", R"(\u0069\u0064)"}) {
    // Not one plain "id" in the line: the thread's own id is escaped too.
    const std::string reply =
        std::string("{\"") + key + "\":2,\"result\":{\"thread\":{\"" + key + "\":\"escaped\"}}}";
    // rawReply sends the line byte for byte, so the escapes reach the runtime intact.
    FakeCodex fake(Json{{"thread/start", {{{"rawReply", reply}}}}});
    CodexAppServerRuntime runtime(fast(3000ms));
    auto thread = runtime.startThread(std::nullopt);
    ASSERT_TRUE(thread) << key << ": " << failure(thread.error());
    EXPECT_EQ(*thread, "escaped") << key;
  }
}

TEST(FakeAppServerRuntime, ARequestWithoutItsReplyTimesOutAndTheChildStays) {
  // stringId makes the fake answer with an id the runtime does not accept as its own, so the wait
  // runs until the 1500 ms limit.
  FakeCodex fake(Json{{"thread/start", {{{"stringId", true}}}}});
  CodexAppServerRuntime runtime(fast(1500ms));
  auto started = runtime.startThread(std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(failure(started.error()), "thread/start 超时");
  // A timed-out request leaves the child running. The next request succeeds on it, and the launch
  // count stays at 1.
  EXPECT_TRUE(runtime.resumeThread("t"));
  EXPECT_EQ(fake.launches(), 1);
}

TEST(FakeAppServerRuntime, ErrorsAndMissingResults) {
  struct Case {
    Json step;
    std::string resume;  // "" for success
    std::string fork;
  };
  // Each case holds the step for both methods and the expected resume and fork outcomes. An error
  // object with a blank, non-string or missing message falls back to "<method> 被拒绝", and a text
  // message is trimmed. A string error is not an error object, so resume succeeds, while fork
  // fails for want of a thread id. A result with no thread.id falls back to threadId.
  const std::vector<Case> cases = {
      {{{"error", {{"message", "  no such thread \n"}}}}, "no such thread", "no such thread"},
      {{{"error", {{"code", -32600}}}}, "thread/resume 被拒绝", "thread/fork 被拒绝"},
      {{{"error", {{"message", "   "}}}}, "thread/resume 被拒绝", "thread/fork 被拒绝"},
      {{{"error", {{"message", 7}}}}, "thread/resume 被拒绝", "thread/fork 被拒绝"},
      {{{"error", "a bare text"}, {"bare", true}}, "", "thread/fork 未返回 thread id"},
      {{{"bare", true}}, "", "thread/fork 未返回 thread id"},
      {{{"result", "not an object"}}, "", "thread/fork 未返回 thread id"},
      {{{"result", {{"thread", {{"name", "no id"}}}, {"threadId", "t-9"}}}}, "", "t-9"},
  };
  for (const auto& c : cases) {
    // Resume and fork get the same step, so one case shows that resume needs no id in its result
    // while fork does.
    FakeCodex fake(Json{{"thread/resume", {c.step}}, {"thread/fork", {c.step}}});
    CodexAppServerRuntime runtime(fast());
    auto resumed = runtime.resumeThread("t");
    EXPECT_EQ(resumed ? "" : failure(resumed.error()), c.resume) << c.step;
    auto forked = runtime.forkThread("t");
    EXPECT_EQ(forked ? *forked : failure(forked.error()), c.fork) << c.step;
  }
  // The same fallback messages for thread/start and turn/start, where an empty turn id counts as
  // missing.
  FakeCodex fake(Json{{"thread/start", {{{"error", "text"}, {"bare", true}}}}, {"turn/start", {{{"result", {{"id", ""}}}}}}});
  CodexAppServerRuntime runtime(fast());
  EXPECT_EQ(failure(runtime.startThread(std::nullopt).error()), "thread/start 未返回 thread id");
  EXPECT_EQ(failure(runtime.startTurn("t", "p", {}, {}, {}).error()), "turn/start 未返回 turn id");
}

TEST(FakeAppServerRuntime, IdsComeOutOfResultsInOrder) {
  // threadId tries thread.id, then id, then threadId. It skips empty or non-string values, so id 5
  // falls through to "c", and a thread that is not an object yields nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> threads = {
      {R"({"thread":{"id":"a"},"id":"b","threadId":"c"})", "a"},
      {R"({"thread":{"id":""},"id":"b","threadId":"c"})", "b"},
      {R"({"thread":{},"id":5,"threadId":"c"})", "c"},
      {R"({"thread":"a"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& [text, id] : threads) EXPECT_EQ(CodexAppServerRuntime::threadId(Json::parse(text)), id) << text;
  // turnId tries turn.id, then turnId, then id, skipping a numeric 7 and an empty string. A null
  // turnId with no other key gives nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> turns = {
      {R"({"turn":{"id":"a"},"turnId":"b","id":"c"})", "a"},
      {R"({"turn":{"id":7},"turnId":"b","id":"c"})", "b"},
      {R"({"turnId":"","id":"c"})", "c"},
      {R"({"turnId":null})", std::nullopt},
  };
  for (const auto& [text, id] : turns) EXPECT_EQ(CodexAppServerRuntime::turnId(Json::parse(text)), id) << text;
}

// Builds one model/list reply. A missing cursor is written as JSON null, which is what ends the
// paging.
Json modelPage(std::vector<Json> data, std::optional<std::string> cursor) {
  Json result{{"data", data}};
  result["nextCursor"] = cursor ? Json(*cursor) : Json(nullptr);
  return Json{{"result", result}};
}

TEST(FakeAppServerRuntime, ListsModelsPageByPage) {
  const Json model = {{"id", "m"}, {"displayName", "M"}};
  {
    // A single scripted page keeps being answered with cursor "next". Eight requests and eight
    // models show that listing stops after eight pages.
    FakeCodex fake(Json{{"model/list", {modelPage({model}, "next")}}});
    CodexAppServerRuntime runtime(fast());
    auto models = runtime.listModels();
    ASSERT_TRUE(models);
    EXPECT_EQ(models->size(), 8u);
    auto sent = fake.requests("model/list");
    ASSERT_EQ(sent.size(), 8u);
    // The first page sends only the limit of 100. Later pages add the cursor from the previous
    // reply.
    EXPECT_EQ(sent[0]["params"], (Json{{"limit", 100}}));
    EXPECT_EQ(sent[1]["params"], (Json{{"limit", 100}, {"cursor", "next"}}));
  }
  {
    // An error on the third page still returns the two models already collected.
    FakeCodex fake(Json{{"model/list",
                     {modelPage({{{"id", "a"}}}, "p2"), modelPage({{{"id", "b"}}}, "p3"),
                      Json{{"error", {{"message", "boom"}}}}}}});
    CodexAppServerRuntime runtime(fast());
    auto models = runtime.listModels();
    ASSERT_TRUE(models);
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[1].id(), "b");
  }
  {
    // An error on the very first page fails the whole call with the server's message.
    FakeCodex fake(Json{{"model/list", {Json{{"error", {{"message", "boom"}}}}}}});
    CodexAppServerRuntime runtime(fast());
    auto models = runtime.listModels();
    ASSERT_FALSE(models);
    EXPECT_EQ(failure(models.error()), "boom");
  }
  {
    // Filtering traced: gpt-a keeps only "high", dropping the empty effort, the entry without
    // reasoningEffort and the bare string. gpt-hidden is dropped because hidden is true. gpt-b's
    // empty displayName falls back to its id, and its string-typed hidden, isDefault and efforts
    // count as absent. Entries with an empty or missing id, and the bare string, are dropped.
    const Json data = Json::parse(R"([
      {"id":"gpt-a","displayName":"GPT A","hidden":false,"isDefault":true,
       "supportedReasoningEfforts":[{"reasoningEffort":""},{"reasoningEffort":"high"},{"description":"x"},"low"]},
      {"id":"gpt-hidden","hidden":true},
      {"id":"gpt-b","displayName":"","hidden":"yes","isDefault":"true","supportedReasoningEfforts":"low"},
      {"id":""},
      {"displayName":"no id"},
      "gpt-text"
    ])");
    FakeCodex fake(Json{{"model/list", {modelPage(data.get<std::vector<Json>>(), std::nullopt)}}});
    CodexAppServerRuntime runtime(fast());
    auto models = runtime.listModels();
    ASSERT_TRUE(models);
    EXPECT_EQ(*models, (std::vector<WireCodexModel>{WireCodexModel("gpt-a", "GPT A", true, {"high"}),
                                                    WireCodexModel("gpt-b", "gpt-b", false, {})}));
    // A null nextCursor stops paging after one request.
    EXPECT_EQ(fake.requests("model/list").size(), 1u);
  }
}

TEST(FakeAppServerRuntime, SteersAndInterruptsTheRememberedTurn) {
  // The first steer step is empty, so the fake's default echoes expectedTurnId. The second returns
  // a result with no turn id.
  FakeCodex fake(Json{{"turn/steer", {Json::object(), {{"result", Json::object()}}}}});
  CodexAppServerRuntime runtime(fast());
  auto turn = runtime.startTurn("thr", "go", {}, {}, {});
  ASSERT_TRUE(turn);
  EXPECT_EQ(*turn, "turn-2");

  // startTurn remembered "turn-2" for "thr", and the steer sends it as expectedTurnId.
  auto steered = runtime.steerTurn("thr", "more");  // the fake echoes expectedTurnId as turnId
  ASSERT_TRUE(steered);
  EXPECT_EQ(*steered, "turn-2");
  EXPECT_EQ(fake.requests("turn/steer").at(0)["params"],
            (Json{{"threadId", "thr"}, {"input", {{{"type", "text"}, {"text", "more"}}}}, {"expectedTurnId", "turn-2"}}));
  // No turn id in the reply: the one the steer named.
  EXPECT_EQ(runtime.steerTurn("thr", "again").value(), "turn-2");

  // With no turn given, the remembered turn for the thread is used. An explicit id is sent as is,
  // and rememberTurn can set the turn for any thread name.
  ASSERT_TRUE(runtime.interruptTurn("thr", std::nullopt));
  EXPECT_EQ(fake.requests("turn/interrupt").at(0)["params"], (Json{{"threadId", "thr"}, {"turnId", "turn-2"}}));
  ASSERT_TRUE(runtime.interruptTurn("thr", std::string("explicit")));
  EXPECT_EQ(fake.requests("turn/interrupt").at(1)["params"]["turnId"], "explicit");
  runtime.rememberTurn("elsewhere", "turn-x");
  ASSERT_TRUE(runtime.interruptTurn("elsewhere", std::nullopt));
  EXPECT_EQ(fake.requests("turn/interrupt").at(2)["params"]["turnId"], "turn-x");

  // An explicitly empty turn id, or none at all, never reaches the child.
  const auto before = fake.log().size();
  // An empty explicit id and a thread with nothing remembered both fail before any message is
  // written, as the unchanged log size confirms.
  EXPECT_EQ(failure(runtime.interruptTurn("thr", std::string("")).error()), "没有可中断的 Codex turn");
  EXPECT_EQ(failure(runtime.interruptTurn("nobody", std::nullopt).error()), "没有可中断的 Codex turn");
  EXPECT_EQ(fake.log().size(), before);
}

// The server refuses a steer that names no turn ("missing field `expectedTurnId`"): a turn
// nobody remembered is read from the thread first.
TEST(FakeAppServerRuntime, SteersATurnStartedElsewhere) {
  // The thread/turns/list script is consumed in order across the calls below: a running turn, the
  // same turn completed, a not-loaded error, and an empty list.
  const Json running = Json::parse(R"({"result":{"data":[{"id":"turn-elsewhere","rootTurnId":"turn-elsewhere","items":[],
      "itemsView":"notLoaded","status":"inProgress","error":null,"startedAt":1797236865,"completedAt":null,"durationMs":null}],
      "nextCursor":null,"backwardsCursor":null}})");
  Json completed = running;
  completed["result"]["data"][0]["status"] = "completed";
  const Json notLoaded = Json::parse(R"({"error":{"code":-32600,"message":"thread not loaded: thr-x"}})");
  FakeCodex fake(Json{{"thread/turns/list", {running, completed, notLoaded, Json::parse(R"({"result":{"data":[]}})")}}});
  CodexAppServerRuntime runtime(fast());

  auto steered = runtime.steerTurn("thr", "more");
  ASSERT_TRUE(steered) << failure(steered.error());
  EXPECT_EQ(*steered, "turn-elsewhere");
  // The probe asks only for the newest turn, newest first, without its items.
  EXPECT_EQ(fake.requests("thread/turns/list").at(0)["params"],
            (Json{{"threadId", "thr"}, {"limit", 1}, {"sortDirection", "desc"}, {"itemsView", "notLoaded"}}));
  EXPECT_EQ(fake.requests("turn/steer").at(0)["params"]["expectedTurnId"], "turn-elsewhere");
  // Found once, it is remembered.
  ASSERT_TRUE(runtime.steerTurn("thr", "again"));
  EXPECT_EQ(fake.requests("thread/turns/list").size(), 1u);

  // No running turn, or a thread the server cannot list (one without turns): the steer's
  // reason, never the list's, and no steer is sent.
  EXPECT_EQ(failure(runtime.steerTurn("idle", "x").error()), "no active turn to steer");
  // The list's own error ("thread not loaded") is replaced by the steer's message. Only the two
  // successful steers ever reach the child.
  EXPECT_EQ(failure(runtime.steerTurn("thr-x", "x").error()), "no active turn to steer");
  EXPECT_EQ(failure(runtime.steerTurn("fresh", "x").error()), "no active turn to steer");
  EXPECT_EQ(fake.requests("turn/steer").size(), 2u);
}

// Only the process that writes a thread sees its turn running; ours lists it as
// interrupted. A new child's resume, refused, tells the other writer.
TEST(FakeAppServerRuntime, ASteerOfATurnAnotherProcessRunsNamesThatWriter) {
  testsupport::TempDir writers;
  // writers is a directory shared by every fake launched here, letting separate children see which
  // thread another child is writing.
  FakeCodex fake(Json::object(), {{"writers", writers.path().string()}});
  CodexAppServerRuntime other(fast());
  CodexAppServerRuntime ours(fast());
  auto thread = other.startThread(std::nullopt);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(other.startTurn(*thread, "go", {}, {}, {}));

  // The two runtimes run separate children. Ours sees the other's turn, and the refusal it gets
  // becomes an otherWriter error carrying the server's text.
  auto steered = ours.steerTurn(*thread, "more");
  ASSERT_FALSE(steered);
  EXPECT_EQ(steered.error(), RPCError::otherWriter("thread " + *thread + " already has an active writer"));
  EXPECT_EQ(fake.requests("turn/steer").size(), 0u);

  // With the writer gone nobody runs the turn.
  other.stop();
  // Once the other runtime has stopped, no process holds the thread, so the steer fails with the
  // plain failed error.
  EXPECT_EQ(ours.steerTurn(*thread, "more").error(), RPCError::failed("no active turn to steer"));
  // Our own idle thread needs no probe.
  auto mine = ours.startThread(std::nullopt);
  ASSERT_TRUE(mine);
  // An unchanged launch count shows that steering a thread this runtime started launches no extra
  // child.
  const int launches = fake.launches();
  EXPECT_EQ(ours.steerTurn(*mine, "more").error(), RPCError::failed("no active turn to steer"));
  EXPECT_EQ(fake.launches(), launches);
}

TEST(FakeAppServerRuntime, AChildThatExitsIsReplacedAndItsTurnsForgotten) {
  // exitAfter 0 makes the first turn/start's child exit right after it answers. The second step
  // answers normally.
  FakeCodex fake(Json{{"turn/start", {{{"exitAfter", 0}}, Json::object()}}});
  CodexAppServerRuntime runtime(fast());
  ASSERT_TRUE(runtime.startTurn("thr", "go", {}, {}, {}));
  ASSERT_TRUE(fake.waitForExit(5000ms));     // the exit is noticed at the start of a request
  ASSERT_TRUE(runtime.resumeThread("thr"));  // finds the child gone and starts another
  EXPECT_EQ(fake.launches(), 2);
  EXPECT_EQ(fake.requests("initialize").size(), 2u);
  // The replacement child got its own initialize as id 1, so numbering restarted.
  EXPECT_EQ(fake.requests("thread/resume").at(0)["id"], 2);  // ids start again
  EXPECT_EQ(failure(runtime.interruptTurn("thr", std::nullopt).error()), "没有可中断的 Codex turn");

  // stop() likewise drops the turn just remembered.
  ASSERT_TRUE(runtime.startTurn("thr", "go", {}, {}, {}));
  runtime.stop();
  EXPECT_EQ(failure(runtime.interruptTurn("thr", std::nullopt).error()), "没有可中断的 Codex turn");
}

TEST(FakeAppServerRuntime, ANotificationFloodBetweenRequestsStallsNothing) {
  // 10 << 20 is 10,485,760 bytes of notifications sent after the reply. The 8 s bound below, under
  // a 10 s reply limit, shows they are drained while no request is waiting.
  FakeCodex fake(Json{{"thread/start", {{{"floodAfter", 10 << 20}}}}});
  CodexAppServerRuntime runtime(fast(10000ms));
  ASSERT_TRUE(runtime.startThread(std::nullopt));
  const auto t0 = std::chrono::steady_clock::now();
  auto resumed = runtime.resumeThread("thr");
  EXPECT_TRUE(resumed) << (resumed ? "" : failure(resumed.error()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
}

// The waiting caller reads the output itself: floods and overlong lines on its way to the
// reply are dropped as the reader thread drops them between requests.
TEST(FakeAppServerRuntime, OverlongLinesAreDroppedWhileWaitingAndBetweenRequests) {
  // Each padded line exceeds 16 MiB (16,777,316 pad bytes plus JSON), so the reader drops it
  // instead of parsing it.
  const std::string pad((16u << 20) + 100, 'x');
  auto overlong = [&](int id) { return Json{{"id", id}, {"result", {{"thread", {{"id", "overlong"}}}}}, {"pad", pad}}.dump(); };
  // Before the real reply come 1 MiB of flood and an overlong reply claiming id 2. After it comes
  // an overlong reply claiming id 3, which must not answer the fork.
  FakeCodex fake(Json{{"thread/start",
                       {{{"floodBefore", 1 << 20},
                         {"before", {overlong(2)}},
                         {"result", {{"thread", {{"id", "mine"}}}}},
                         {"after", {overlong(3)}}}}}});
  // The fake reads a 32 MB script before it answers: room for a loaded machine.
  CodexAppServerRuntime runtime({30000ms, 30000ms});
  // Both budgets are 30 s so the slow fake cannot turn a correct run into a timeout.
  auto started = runtime.startThread(std::nullopt);
  ASSERT_TRUE(started) << failure(started.error());
  EXPECT_EQ(*started, "mine");
  auto forked = runtime.forkThread("mine");
  ASSERT_TRUE(forked) << failure(forked.error());
  // Any thread id other than the dropped line's shows the overlong id-3 reply was discarded
  // between requests.
  EXPECT_NE(*forked, "overlong");
}

TEST(FakeAppServerRuntime, HandshakeFailures) {
  struct Case {
    Json step;
    std::string message;
  };
  // An error object, even a null one, counts as a refusal. Silence, or a reply whose id does not
  // match, ends in the handshake timeout.
  const std::vector<Case> cases = {
      {{{"error", {{"message", "no"}}}}, "initialize 被拒绝"},
      {{{"error", nullptr}}, "initialize 被拒绝"},
      {{{"silent", true}}, "initialize 超时"},
      {{{"stringId", true}}, "initialize 超时"},
  };
  for (const auto& c : cases) {
    FakeCodex fake(Json{{"initialize", {c.step}}});
    // Cases whose message ends in the timeout suffix get a 300 ms first budget, so they run out
    // quickly.
    const bool runsOut = c.message.ends_with("超时");
    CodexAppServerRuntime runtime({runsOut ? 300ms : 5000ms, 5000ms});
    auto r = runtime.resumeThread("t");
    ASSERT_FALSE(r);
    EXPECT_EQ(failure(r.error()), c.message) << c.step;
    // A failed handshake must stop the runtime before the resume is sent.
    EXPECT_TRUE(fake.requests("thread/resume").empty());
  }
  // A child that leaves during the handshake ends the wait at once.
  FakeCodex fake(Json{{"initialize", {{{"silent", true}, {"exitAfter", 0}}}}});
  // The handshake budget is 5000 ms, yet the check below demands an answer within 3 s. The child's
  // exit has to end the wait early.
  CodexAppServerRuntime runtime({5000ms, 5000ms});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(runtime.resumeThread("t").error()), "initialize 超时");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(FakeAppServerRuntime, NoExecutableOrOneThatCannotStart) {
  testsupport::TempDir dir;
  // plain lacks execute permission. broken is made executable but does not hold a runnable
  // program.
  const auto plain = dir.write("codex-not-executable", "#!/bin/sh\n");
  const auto broken = dir.write("codex-broken", "\x7f" "ELF garbage");
  fs::permissions(broken, fs::perms::owner_all);
  // `which` is a fake that finds nothing, or that names the broken file.
  const auto whichNone = dir.write("which-none", "#!/bin/sh\nexit 1\n");
  // The fake which answers only for "codex" and pads the path with spaces, so binaryPath must trim
  // it.
  const auto whichBroken = dir.write("which-broken", "#!/bin/sh\n[ \"$1\" = codex ] && echo '  " + broken.string() + "  ' && exit 0\nexit 1\n");
  fs::permissions(whichNone, fs::perms::owner_all);
  fs::permissions(whichBroken, fs::perms::owner_all);
  // Restores the platform tool paths on every exit, including an ASSERT that returns early.
  struct ToolReset {
    ~ToolReset() { platform::tools::reset(); }
  } reset;

  platform::tools::setPath("which", whichNone.string());
  {
    testsupport::ScopedEnv cli("CODEX_CLI_PATH", plain.string());
    // A CODEX_CLI_PATH that is not executable is ignored, and which finds nothing, so no binary is
    // known.
    EXPECT_EQ(CodexCLI::binaryPath(), std::nullopt);
    CodexAppServerRuntime runtime(fast());
    auto r = runtime.startThread(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RPCError::cliNotFound());
    EXPECT_EQ(r.error().message(), "Mac 上未找到 Codex CLI");
  }
  platform::tools::setPath("which", whichBroken.string());
  {
    testsupport::ScopedEnv cli("CODEX_CLI_PATH", plain.string());  // not executable: passed over
    // The padded path from which comes back trimmed, and CODEX_CLI_PATH is still passed over.
    EXPECT_EQ(CodexCLI::binaryPath(), broken.string());
    CodexAppServerRuntime runtime(fast());
    auto r = runtime.startThread(std::nullopt);
    ASSERT_FALSE(r);
    // A launch failure gives the start-failed prefix followed by a non-empty reason.
    EXPECT_TRUE(failure(r.error()).starts_with("启动 app-server 失败：")) << failure(r.error());
    EXPECT_GT(failure(r.error()).size(), std::string("启动 app-server 失败：").size());
  }
}

}  // namespace codex_app_server_runtime_test
