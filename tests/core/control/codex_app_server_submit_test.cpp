#include "core/control/codex_app_server_submit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json_full.h"
#include "platform/tools.h"
#include "tests/support/test_support.h"

namespace flarepost {
void PrintTo(const CodexAppServerSubmit::Result& r, std::ostream* os) {
  *os << "Result{" << static_cast<int>(r.kind) << ", \"" << r.message << "\"}";
}
}  // namespace flarepost

namespace codex_app_server_submit_test {

using flarepost::CodexAppServerSubmit;
using flarepost::CodexUserInputTranscript;
using Json = nlohmann::json;
using Result = CodexAppServerSubmit::Result;
using Question = CodexUserInputTranscript::Question;
using namespace std::chrono_literals;

// Its threads' histories are files below the test's folder ("rollouts": null in `extra`
// for threads without one).
class FakeCodex {
 public:
  explicit FakeCodex(Json methods, Json extra = Json::object())
      : cli_("CODEX_CLI_PATH", HARROW_BIN_FAKE_CODEX_APP_SERVER), script_("FAKE_CODEX_SCRIPT", (dir_ / "script.json").string()) {
    Json script = std::move(extra);
    script["log"] = (dir_ / "log.jsonl").string();
    script["methods"] = std::move(methods);
    if (!script.contains("rollouts")) script["rollouts"] = dir_.path().string();
    if (script["rollouts"].is_null()) script.erase("rollouts");
    dir_.write("script.json", script.dump());
  }
  // The thread's history gets a tool call that waits for its output.
  void asked(const std::string& thread, const std::string& callId) const {
    append(thread, {{"type", "function_call"}, {"name", "request_user_input"}, {"call_id", callId}, {"arguments", "{}"}});
  }
  // The thread's history gets an output for the call.
  void answered(const std::string& thread, const std::string& callId) const {
    append(thread, {{"type", "function_call_output"}, {"call_id", callId}, {"output", "{}"}});
  }
  // The thread's history gets a row that a crash cut off inside a character: it stays in
  // the file, followed by a line feed.
  void damaged(const std::string& thread) const {
    const std::string full = Json{{"type", "response_item"},
                                  {"payload", {{"type", "message"}, {"role", "user"}, {"content", "继续"}}}}.dump();
    std::ofstream(history(thread), std::ios::app) << full.substr(0, full.rfind("续") + 2) << "\n";
  }
  // The thread's history file, as "thread/read" names it.
  std::filesystem::path history(const std::string& thread) const { return dir_ / (thread + ".jsonl"); }
  // The function-call outputs of the thread's history.
  std::vector<Json> outputs(const std::string& thread) const {
    std::vector<Json> out;
    std::ifstream in(dir_ / (thread + ".jsonl"));
    for (std::string line; std::getline(in, line);) {
      Json row = Json::parse(line, nullptr, false);  // a damaged row is no output
      if (!row.is_discarded() && row["payload"]["type"] == "function_call_output") out.push_back(row["payload"]);
    }
    return out;
  }
  std::vector<Json> requests(std::string_view method) const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (j.value("method", "") == method) out.push_back(j);
    }
    return out;
  }
  // Lines that answer a request of the fake's: no "method", a "result" or an "error".
  std::vector<Json> replies() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (!j.contains("method") && (j.contains("result") || j.contains("error"))) out.push_back(j);
    }
    return out;
  }
  int launches() const {
    int n = 0;
    std::ifstream in(dir_ / "log.jsonl");
    for (std::string line; std::getline(in, line);) n += Json::parse(line).contains("argv");
    return n;
  }

 private:
  void append(const std::string& thread, const Json& payload) const {
    std::ofstream(history(thread), std::ios::app) << Json{{"type", "response_item"}, {"payload", payload}}.dump() << "\n";
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv cli_;
  testsupport::ScopedEnv script_;
};

// Waits that a fake meets even on a loaded machine; a wait that is meant to run out gets 300 ms.
CodexAppServerSubmit::Timeouts fast() { return {.handshake = 5000ms, .inject = 5000ms, .models = 5000ms, .exit = 5000ms}; }
constexpr auto kRunsOut = 300ms;

Question question(std::optional<std::string> id, std::string text) {
  return Question{std::move(id), std::nullopt, std::move(text), {{"A", std::nullopt}}, false};
}

CodexUserInputTranscript::Pending pendingOf(std::vector<Question> questions) { return {"call_1", std::move(questions)}; }

TEST(CodexAnswerOutput, AnswersTheFirstQuestionOnly) {
  const auto two = pendingOf({question("q1", "Pick one"), question("q2", "Another")});
  struct Case {
    CodexUserInputTranscript::Pending pending;
    std::string choice;
    std::optional<std::vector<std::string>> choices;
    std::string output;
  };
  const std::vector<Case> cases = {
      {two, "Option A — does things — really", std::nullopt, R"({"answers":{"q1":{"answers":["Option A"]}}})"},
      {two, "  spaced choice  ", std::nullopt, R"({"answers":{"q1":{"answers":["  spaced choice  "]}}})"},
      {two, "A—B", std::nullopt, R"({"answers":{"q1":{"answers":["A—B"]}}})"},
      {two, "ignored", std::vector<std::string>{" x ", "  ", "", "y — z"}, R"({"answers":{"q1":{"answers":[" x ","y — z"]}}})"},
      {two, "ignored", std::vector<std::string>{" ", "\n"}, R"({"answers":{"q1":{"answers":[]}}})"},
      {pendingOf({question("", "Which \"one\"?")}), "B", std::nullopt, R"({"answers":{"Which \"one\"?":{"answers":["B"]}}})"},
      {pendingOf({question(std::nullopt, "T")}), "B", std::nullopt, R"({"answers":{"T":{"answers":["B"]}}})"},
      {pendingOf({}), "B", std::nullopt, R"({"answers":{}})"},
  };
  for (const auto& c : cases) {
    auto answers = CodexAppServerSubmit::buildAnswers(c.pending, c.choice, c.choices);
    EXPECT_EQ(CodexAppServerSubmit::encodeOutput(answers), c.output) << c.choice;
  }
  EXPECT_EQ(CodexAppServerSubmit::answerId(question("id-1", "text")), "id-1");
  EXPECT_EQ(CodexAppServerSubmit::answerId(question("", "text")), "text");
}

TEST(FakeAppServerSubmit, InjectsTheOutputAsTextAndWaitsForTheExit) {
  FakeCodex fake(Json::object());
  fake.asked("thr-1", "call_9");
  auto result = CodexAppServerSubmit::submit("thr-1", "call_9", pendingOf({question("q1", "Pick")}),
                                             "Yes — go ahead", std::nullopt, fast());
  EXPECT_EQ(result, Result::submitted());
  auto resumed = fake.requests("thread/resume");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0], Json::parse(R"({"id":2,"method":"thread/resume","params":{"threadId":"thr-1","excludeTurns":true}})"));
  auto read = fake.requests("thread/read");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0], Json::parse(R"({"id":3,"method":"thread/read","params":{"threadId":"thr-1"}})"));
  auto injected = fake.requests("thread/inject_items");
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0], Json::parse(R"({"id":4,"method":"thread/inject_items","params":{"threadId":"thr-1","items":[
      {"type":"function_call_output","call_id":"call_9","output":"{\"answers\":{\"q1\":{\"answers\":[\"Yes\"]}}}"}]}})"));
  ASSERT_EQ(fake.requests("initialize").size(), 1u);
  EXPECT_EQ(fake.requests("initialize")[0]["params"], (Json{{"clientInfo", {{"name", "Harrow"}, {"version", "1.0.0"}}}}));
  EXPECT_EQ(fake.requests("initialized").size(), 1u);
}

TEST(FakeAppServerSubmit, FailuresNameTheirStep) {
  struct Case {
    Json methods;
    Json extra;
    Result result;
  };
  const std::vector<Case> cases = {
      {Json::object(), {{"onEof", {{"exitCode", 1}}}}, Result::failed("exit 1")},
      {{{"thread/inject_items", {{{"error", "whatever it says"}}}}}, Json::object(), Result::failed("inject rejected")},
      {{{"thread/inject_items", {{{"error", nullptr}}}}}, Json::object(), Result::failed("inject rejected")},
      {{{"thread/inject_items", {{{"silent", true}}}}}, Json::object(), Result::failed("inject response timeout")},
      {{{"initialize", {{{"error", {{"message", "no"}}}}}}}, Json::object(), Result::failed("initialize rejected")},
      {{{"initialize", {{{"silent", true}}}}}, Json::object(), Result::failed("initialize response timeout")},
      {{{"thread/resume", {{{"error", {{"code", -32600}, {"message", " no rollout found for thread id t "}}}}}}},
       Json::object(), Result::failed("resume rejected: no rollout found for thread id t")},
      {{{"thread/resume", {{{"error", "text"}}}}}, Json::object(), Result::failed("resume rejected")},
      {{{"thread/resume", {{{"silent", true}}}}}, Json::object(), Result::failed("resume response timeout")},
      {{{"thread/read", {{{"error", {{"message", "no"}}}}}}}, Json::object(), Result::failed("read rejected")},
      {{{"thread/read", {{{"silent", true}}}}}, Json::object(), Result::failed("read response timeout")},
      {{{"thread/read", {{{"result", {{"thread", {{"id", "t"}}}}}}}}}, Json::object(), Result::failed("thread history unavailable")},
      // The handshake reply comes after notifications; the early inject reply behind it in the
      // same read goes with that wait's buffer, so the inject wait finds nothing.
      {{{"initialize", {{{"before", {{{"method", "configWarning"}, {"params", Json::object()}}}},
                         {"after", {{{"id", 4}, {"result", Json::object()}}}}}}},
        {"thread/inject_items", {{{"silent", true}}}}},
       Json::object(), Result::failed("inject response timeout")},
  };
  for (const auto& c : cases) {
    FakeCodex fake(c.methods, c.extra);
    fake.asked("t", "c");
    auto timeouts = fast();
    if (c.result.message == "initialize response timeout") timeouts.handshake = kRunsOut;
    if (c.result.message.ends_with("response timeout") && !c.result.message.starts_with("initialize"))
      timeouts.inject = kRunsOut;
    EXPECT_EQ(CodexAppServerSubmit::submitAnswers("t", "c", {{"q", {"a"}}}, timeouts), c.result) << c.methods;
  }
}

// A fake that keeps who writes each thread, our runtime's child holding a thread it started,
// and a runtime that holds none.
struct Writers {
  testsupport::TempDir writers;
  FakeCodex fake{Json::object(), {{"writers", writers.path().string()}}};
  flarepost::CodexAppServerRuntime runtime{{5000ms, 5000ms}};
  flarepost::CodexAppServerRuntime holdsNothing{{5000ms, 5000ms}};
  decltype(runtime.startThread(std::nullopt)) thread = runtime.startThread(std::nullopt);
};

// The fakes keep threads as the real app-server does: a new child knows only the threads
// it started or resumed, and one process at a time writes a thread.
TEST(FakeAppServerSubmit, TheAnswerReachesTheThreadThroughItsWriter) {
  Writers w;
  ASSERT_TRUE(w.thread);
  auto& [writers, fake, runtime, holdsNothing, thread] = w;
  fake.asked(*thread, "call_1");
  fake.asked(*thread, "call_2");
  const CodexAppServerSubmit::Answers answers{{"q", {"Beta"}}};

  // Our runtime's child writes the thread: the answer goes through it.
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_1", answers, fast(), runtime), Result::submitted());
  EXPECT_EQ(fake.launches(), 1);
  // Another process writes it: a failure of its own, in the server's words.
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_2", answers, fast(), holdsNothing),
            Result::otherWriter("thread " + *thread + " already has an active writer"));
  EXPECT_EQ(fake.requests("thread/inject_items").size(), 1u);
  // With the writer gone, a child of our own resumes the thread and takes the answer.
  runtime.stop();
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_2", answers, fast(), holdsNothing), Result::submitted());
  EXPECT_EQ(fake.launches(), 3);
  const auto injected = fake.requests("thread/inject_items");
  ASSERT_EQ(injected.size(), 2u);
  for (const auto& request : injected) {
    EXPECT_EQ(request["params"]["threadId"], *thread);
    EXPECT_EQ(request["params"]["items"][0]["output"], R"({"answers":{"q":{"answers":["Beta"]}}})");
  }
  EXPECT_EQ(fake.outputs(*thread).size(), 2u);
}

// An answer goes in only for a call of the thread that has no output yet: a second output
// for one call would reach the model beside the first.
TEST(FakeAppServerSubmit, AnAnswerForAQuestionThatNoLongerWaitsIsNotSent) {
  Writers w;
  ASSERT_TRUE(w.thread);
  auto& [writers, fake, runtime, holdsNothing, thread] = w;
  fake.asked(*thread, "call_1");
  const CodexAppServerSubmit::Answers answers{{"q", {"Beta"}}};
  const Result unknown = Result::noLongerWaiting("question no longer waiting: no call call_x in the thread");
  const Result answered = Result::noLongerWaiting("question no longer waiting: call call_1 already has an output");

  // Through our child: a call the thread never had, then a question answered twice.
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_x", answers, fast(), runtime), unknown);
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_1", answers, fast(), runtime), Result::submitted());
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_1", answers, fast(), runtime),
            Result::noLongerWaiting("question no longer waiting: call call_1 already answered"));
  // Through a child of our own once the writer has exited: the history shows the output.
  runtime.stop();
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_1", answers, fast(), holdsNothing), answered);
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_x", answers, fast(), holdsNothing), unknown);
  EXPECT_EQ(fake.requests("thread/inject_items").size(), 1u);
  EXPECT_EQ(fake.outputs(*thread).size(), 1u);
  // Each child let go of the thread: a later writer resumes it.
  EXPECT_TRUE(runtime.resumeThread(*thread));
}

// While the turn waits on the question, the server drops injected items: the answer is the
// reply to its request, and counts once the server reports that request resolved.
TEST(FakeAppServerSubmit, AQuestionOurTurnWaitsOnIsAnsweredByReplyingToIt) {
  testsupport::TempDir writers;
  FakeCodex fake(Json::object(), {{"writers", writers.path().string()},
                                  {"ask", {{"itemId", "call_q1"}, {"questions", {{{"id", "option_choice"}}}}}}});
  flarepost::CodexAppServerRuntime runtime({5000ms, 5000ms});
  auto thread = runtime.startThread(std::nullopt);
  ASSERT_TRUE(thread);
  // An earlier question of the thread, answered.
  fake.asked(*thread, "call_prev");
  fake.answered(*thread, "call_prev");
  ASSERT_TRUE(runtime.startTurn(*thread, "ask me", {}, {}, {}));
  const CodexAppServerSubmit::Answers answers{{"option_choice", {"Beta"}}};

  // An answer to a question that no longer waits, or never did, is refused while this one
  // waits, as it would be with none waiting: nothing is sent.
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_old", answers, fast(), runtime),
            Result::noLongerWaiting("question no longer waiting: no call call_old in the thread"));
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_prev", answers, fast(), runtime),
            Result::noLongerWaiting("question no longer waiting: call call_prev already has an output"));
  EXPECT_TRUE(fake.replies().empty());
  EXPECT_TRUE(fake.requests("thread/inject_items").empty());

  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_q1", answers, fast(), runtime), Result::submitted());
  EXPECT_EQ(fake.replies(), (std::vector<Json>{Json::parse(R"({"id":0,"result":{"answers":{"option_choice":{"answers":["Beta"]}}}})")}));
  EXPECT_TRUE(fake.requests("thread/inject_items").empty());
  // Resolved, the question is answered: a late answer goes nowhere.
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_q1", answers, fast(), runtime).kind,
            Result::Kind::noLongerWaiting);
  EXPECT_EQ(fake.replies().size(), 1u);
  EXPECT_TRUE(fake.requests("thread/inject_items").empty());
  EXPECT_EQ(fake.outputs(*thread).size(), 2u);
  EXPECT_EQ(fake.launches(), 1);
}

// Our turn writes the call to the history before the server asks for it, and the server
// drops an output injected meanwhile: an answer that comes between waits for the question
// and goes out as the reply to it, or not at all.
TEST(FakeAppServerSubmit, AnAnswerBeforeTheServerAsksWaitsForTheQuestion) {
  struct Case {
    const char* name;
    std::string holdUntil;  // the question goes out after the reply to this method
    bool turnEnds;          // the turn ends meanwhile
    Result result;
  };
  const std::vector<Case> cases = {
      {"asked while the answer waits", "thread/read", false, Result::submitted()},
      {"never asked", "never", false, Result::failed("answer not sent: the question did not reach us in time")},
      {"the turn ends first", "never", true, Result::noLongerWaiting("question no longer waiting: the turn ended")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir writers;
    // The fake names its first thread after its second request.
    const Json turnEnds = Json::array(
        {{{"method", "turn/completed"}, {"params", {{"threadId", "thr-2"}, {"turn", {{"id", "turn-3"}, {"status", "interrupted"}}}}}}});
    FakeCodex fake(c.turnEnds ? Json{{"thread/read", {{{"after", turnEnds}}}}} : Json::object(),
                   {{"writers", writers.path().string()},
                    {"ask", {{"itemId", "call_q1"}, {"questions", {{{"id", "option_choice"}}}}, {"holdUntil", c.holdUntil}}}});
    // A question that never comes is waited for this long.
    flarepost::CodexAppServerRuntime runtime({5000ms, c.result.kind == Result::Kind::failed ? 2000ms : 5000ms});
    auto thread = runtime.startThread(std::nullopt);
    ASSERT_EQ(thread, "thr-2");
    ASSERT_TRUE(runtime.startTurn(*thread, "ask me", {}, {}, {}));
    const CodexAppServerSubmit::Answers answers{{"option_choice", {"Beta"}}};

    EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_q1", answers, fast(), runtime), c.result);
    EXPECT_TRUE(fake.requests("thread/inject_items").empty());
    if (c.result.kind != Result::Kind::submitted) {
      EXPECT_TRUE(fake.replies().empty());
      EXPECT_TRUE(fake.outputs(*thread).empty());
      continue;
    }
    const Json reply = Json::parse(R"({"id":0,"result":{"answers":{"option_choice":{"answers":["Beta"]}}}})");
    EXPECT_EQ(fake.replies(), std::vector<Json>{reply});
    // The retry once the question has come sends nothing.
    EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_q1", answers, fast(), runtime),
              Result::noLongerWaiting("question no longer waiting: call call_q1 already answered"));
    EXPECT_EQ(fake.replies(), std::vector<Json>{reply});
    EXPECT_TRUE(fake.requests("thread/inject_items").empty());
    ASSERT_EQ(fake.outputs(*thread).size(), 1u);
    EXPECT_EQ(fake.outputs(*thread)[0]["output"], reply["result"].dump());
  }
}

// A history that cannot be read may well hold the call: the answer is not sent, and the
// failure says so rather than that the question no longer waits. (Tests run as root, where
// a file's mode does not keep it from being read: a missing file and a folder stand in.)
TEST(FakeAppServerSubmit, AnUnreadableHistorySendsNothing) {
  const Result unavailable = Result::failed("thread history unavailable");
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "missing");
    Writers w;
    ASSERT_TRUE(w.thread);
    auto& [writers, fake, runtime, holdsNothing, thread] = w;
    if (folder) std::filesystem::create_directory(fake.history(*thread));
    const CodexAppServerSubmit::Answers answers{{"q", {"Beta"}}};
    // Through our child, which writes the thread; then through a child of our own.
    EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_1", answers, fast(), runtime), unavailable);
    runtime.stop();
    EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_1", answers, fast(), holdsNothing), unavailable);
    EXPECT_EQ(fake.requests("thread/read").size(), 2u);
    EXPECT_TRUE(fake.requests("thread/inject_items").empty());
  }
}

// Codex resumes a thread past a row that a crash cut off: the answer to a call after it goes
// through, by our child and by a child of our own, and only that one line is passed over.
TEST(FakeAppServerSubmit, ARowCutOffByACrashDoesNotStopTheAnswer) {
  Writers w;
  ASSERT_TRUE(w.thread);
  auto& [writers, fake, runtime, holdsNothing, thread] = w;
  fake.damaged(*thread);
  fake.asked(*thread, "call_1");
  fake.asked(*thread, "call_2");
  fake.answered(*thread, "call_2");
  fake.damaged(*thread);
  fake.asked(*thread, "call_3");
  const CodexAppServerSubmit::Answers answers{{"q", {"Beta"}}};

  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_1", answers, fast(), runtime), Result::submitted());
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_2", answers, fast(), runtime),
            Result::noLongerWaiting("question no longer waiting: call call_2 already has an output"));
  runtime.stop();
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_3", answers, fast(), holdsNothing), Result::submitted());
  const auto injected = fake.requests("thread/inject_items");
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[0]["params"]["items"][0]["call_id"], "call_1");
  EXPECT_EQ(injected[1]["params"]["items"][0]["call_id"], "call_3");
  EXPECT_EQ(fake.outputs(*thread).size(), 3u);
}

// A stalled server may still take a reply it did not confirm: the answer counts as sent, and a
// retry sends nothing, neither a second reply nor an injected output.
TEST(FakeAppServerSubmit, AnAnswerTheServerDoesNotConfirmIsSentButNotConfirmed) {
  testsupport::TempDir writers;
  FakeCodex fake(Json::object(), {{"writers", writers.path().string()},
                                  {"ask", {{"itemId", "call_q1"}, {"resolve", false}}}});
  flarepost::CodexAppServerRuntime runtime({5000ms, 2000ms});  // the wait for the confirmation runs out
  auto thread = runtime.startThread(std::nullopt);
  ASSERT_TRUE(thread);
  ASSERT_TRUE(runtime.startTurn(*thread, "ask me", {}, {}, {}));
  const Result unconfirmed = Result::sentNotConfirmed("answer sent, not confirmed");
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_q1", {{"q", {"a"}}}, fast(), runtime), unconfirmed);
  EXPECT_EQ(fake.replies().size(), 1u);
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers(*thread, "call_q1", {{"q", {"b"}}}, fast(), runtime), unconfirmed);
  EXPECT_EQ(fake.replies().size(), 1u);
  EXPECT_TRUE(fake.requests("thread/inject_items").empty());
}

TEST(FakeAppServerSubmit, AChildThatNeverExitsIsEndedAndTheAnswerCounts) {
  FakeCodex fake(Json::object(), {{"onEof", {{"hang", true}}}});
  fake.asked("t", "c");
  auto timeouts = fast();
  timeouts.exit = 200ms;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers("t", "c", {{"q", {"a"}}}, timeouts), Result::submitted());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

TEST(FakeAppServerSubmit, NoExecutable) {
  testsupport::TempDir dir;
  const auto whichNone = dir.write("which-none", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(whichNone, std::filesystem::perms::owner_all);
  platform::tools::setPath("which", whichNone.string());
  testsupport::ScopedEnv cli("CODEX_CLI_PATH", std::nullopt);
  EXPECT_EQ(CodexAppServerSubmit::submitAnswers("t", "c", {}, fast()), Result::cliNotFound());
  EXPECT_TRUE(CodexAppServerSubmit::fetchModels(fast()).empty());
  platform::tools::reset();
}

TEST(FakeAppServerSubmit, FetchModelsReadsDataOrModels) {
  struct Case {
    std::string step;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {R"({"result":{"data":[{"id":"a"},{"id":""},{"name":"x"},{"id":"b"}]}})", {"a", "b"}},
      {R"({"result":{"models":[{"id":"m"}]}})", {"m"}},
      {R"({"result":{"data":["t1","","t2"]}})", {"t1", "t2"}},
      {R"({"result":{"models":["u"]}})", {"u"}},
      {R"({"result":{"data":"nope","models":[{"id":"from-models"}]}})", {"from-models"}},
      {R"({"result":{"data":["text"],"models":[{"id":"objects-first"}]}})", {"objects-first"}},
      {R"({"result":{"data":[{"id":"a"},"b"]}})", {}},
      {R"({"error":{"message":"no"}})", {}},
      {R"({"result":"text"})", {}},
      {R"({"silent":true})", {}},
  };
  for (const auto& c : cases) {
    FakeCodex fake(Json{{"model/list", Json::array({Json::parse(c.step)})}});
    auto timeouts = fast();
    if (c.step.find("silent") != std::string::npos) timeouts.models = kRunsOut;
    EXPECT_EQ(CodexAppServerSubmit::fetchModels(timeouts), c.ids) << c.step;
    auto sent = fake.requests("model/list");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Json::parse(R"({"id":2,"method":"model/list","params":{}})"));
  }
  FakeCodex refused(Json::parse(R"({"initialize":[{"error":true}]})"));
  EXPECT_TRUE(CodexAppServerSubmit::fetchModels(fast()).empty());
  EXPECT_TRUE(refused.requests("model/list").empty());
}

}  // namespace codex_app_server_submit_test
