// The stop safety net, the built-in question relay and the bridge's trackers and ring
// logs: the real harrow-cli on hook payloads against a test daemon, and the parts
// in-process with an injected clock.
#include "cli/stop_safety_net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/detection/multi_choice_prompt_detector.h"
#include "core/detection/prose_alert_fingerprint_store.h"
#include "core/foundation/host_context.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/text_budget.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

namespace stop_safety_net_test {

using flarepost::cli::StopSafetyNet;
using Json = platform::json::Json;
using Question = StopSafetyNet::BuiltInQuestion;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kNoRequestWait = 300ms;

// A temporary data root whose daemon can be started late; the safety net's clock and
// sleep are fixed for the in-process calls and restored afterwards.
class Home {
 public:
  // Copies the process-wide Env before replacing its clock and sleep. The lambdas capture this, so
  // the Home must outlive every in-process call that reads the clock.
  Home() : saved_(StopSafetyNet::env()) {
    StopSafetyNet::env().now = [this] { return now_; };
    // The fake sleep never blocks. It counts the pause and runs the test's hook with that count,
    // for example to append to a transcript on the third pause. Only then does it move the fake
    // clock forward by the requested duration, so retry loops see time pass.
    StopSafetyNet::env().sleep = [this](std::chrono::milliseconds d) {
      ++sleeps_;
      if (onSleep_) onSleep_(sleeps_);
      now_ += d;
    };
  }
  // Restores the saved Env, so later tests in the same binary start with the clock and sleep they
  // had before.
  ~Home() { StopSafetyNet::env() = saved_; }

  // The daemon listens on the home's socket path. Until this runs, bridge runs and handle calls
  // find nothing to deliver to, and several tests rely on that to check what is or is not recorded
  // as sent.
  void startDaemon() { daemon_.emplace(home_.socketPath()); }
  testsupport::TestDaemon& daemon() { return *daemon_; }
  const testsupport::DaemonHome& home() const { return home_; }
  fs::path root() const { return home_.dataRoot(); }

  // Converts fractional seconds to system-clock ticks. For example, 89.999 lands just inside a 90
  // s window and a further 0.001 lands exactly on its end.
  void advance(double seconds) {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  }
  StopSafetyNet::TimePoint now() const { return now_; }
  // Seconds since the epoch as a double, the unit the tracker files store, so tests can write
  // entries and compare them directly.
  double nowSeconds() const { return std::chrono::duration<double>(now_.time_since_epoch()).count(); }
  int sleeps() const { return sleeps_; }
  void onSleep(std::function<void(int)> f) { onSleep_ = std::move(f); }

  // Runs the real bridge; the daemon's new requests are parsed, fire-and-forget ones
  // awaited up to `expected` (a shortfall is waited for only briefly).
  std::vector<Json> run(const std::vector<std::string>& args, const std::string& input, std::size_t expected,
                        const std::string& expectedOut = "") {
    // The built CLI binary, run with its bridge subcommand. The hook payload goes to it on stdin.
    std::vector<std::string> argv{HARROW_BIN_HARROW_CLI, "bridge"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::Options options;
    options.input = input;
    options.timeout = std::chrono::seconds(30);
    // Each variable mapped to nullopt is removed from the child's environment, so the bridge sees
    // none of the test runner's own values for them.
    options.env = {{"TTY", std::nullopt},
                   {"CMUX_SURFACE_ID", std::nullopt},
                   {"CMUX_WORKSPACE_ID", std::nullopt},
                   {"CMUX_SOCKET_PATH", std::nullopt}};
    // Requests already received are counted first, so only those this run caused are returned.
    const std::size_t before = daemon_ ? daemon_->requests().size() : 0;
    auto r = platform::process::run(argv, options);
    // A failed launch is not the same as a non-zero exit: it is reported here and yields no
    // requests. Callers that assert a size then fail on the count.
    if (!r) {
      ADD_FAILURE() << r.error();
      return {};
    }
    // Every bridge run must exit 0 and print exactly expectedOut. Most hooks print nothing, while
    // the beforeMCPExecution runs below expect "{}".
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_EQ(r->out, expectedOut);
    return newRequests(before, expected);
  }

  std::vector<Json> newRequests(std::size_t before, std::size_t expected) {
    std::vector<Json> out;
    if (!daemon_) return out;
    // One request more than expected is waited for briefly, so an unwanted one shows.
    daemon_->waitForRequests(before + expected + 1, kNoRequestWait);
    // With before = 3 and expected = 2, the wait ends at 6 requests or after kNoRequestWait.
    // Everything from index 3 onward is then parsed, so an unwanted extra request shows up as a
    // third element.
    auto lines = daemon_->requests();
    for (std::size_t i = before; i < lines.size(); ++i) out.push_back(Json::parse(lines[i]));
    return out;
  }
  // Zero when no daemon was started, matching newRequests, which returns nothing in that case.
  std::size_t requestCount() const { return daemon_ ? daemon_->requests().size() : 0; }

 private:
  testsupport::DaemonHome home_;
  std::optional<testsupport::TestDaemon> daemon_;
  StopSafetyNet::Env saved_;
  // A fixed starting instant, so the timestamps the ring logs write are predictable. The ring-log
  // test counts from it at one second per line.
  StopSafetyNet::TimePoint now_ = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s;
  int sleeps_ = 0;
  std::function<void(int)> onSleep_;
};

// Reads an NDJSON file line by line. A missing file opens as a failed stream and yields an empty
// vector.
std::vector<Json> ringLog(const fs::path& file) {
  std::vector<Json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// Keeps only requests whose op is "confirm". This drops the "mode" request that a claude Stop also
// sends, so tests count raised questions alone.
std::vector<Json> confirms(const std::vector<Json>& requests) {
  std::vector<Json> out;
  for (const Json& r : requests) {
    if (r.value("op", "") == "confirm") out.push_back(r);
  }
  return out;
}

// Host context for in-process calls, with a fixed cwd. A nullopt tag gives a request without a
// "host" field, as the prose-alert test checks.
flarepost::HostContext host(std::optional<std::string> tag) {
  flarepost::HostContext h;
  h.host = std::move(tag);
  h.cwd = "/nowhere/proj";
  return h;
}

// The id is a fresh upper-case UUID; the rest is compared whole.
Json withoutId(Json request) {
  // The id is read with an empty default, so a request without one fails the length check rather
  // than passing silently.
  const std::string id = request.value("id", "");
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id, platform::text::upper(id));
  request.erase("id");
  return request;
}

// Ends in a numbered question. The tests expect the detector to read it as the two options "1.
// Alpha" and "2. Beta".
const std::string kQuestion = "Done.\n\nWhich option do you want?\n1. Alpha\n2. Beta";

// The smallest Stop payload the safety net reads: the event name, the conversation id and the
// assistant text it inspects.
Json stopPayload(const std::string& cid, const std::string& text) {
  return {{"hook_event_name", "Stop"}, {"session_id", cid}, {"last_assistant_message", text}};
}

// A real Stop fixture ending in a numbered question: the first run sends a mode request and then
// one confirmation, and the repeat sends only the mode request.
TEST(StopSafetyNetBridge, ClaudeStopRaisesOneConfirmationAndRepeatsAreDropped) {
  Home h;
  h.startDaemon();
  const std::string input = testsupport::fixtureText("claude-code/permission-request/hooks/008-Stop.json");
  const Json payload = Json::parse(input);
  // Two requests are expected, the lamp mode first and then the confirmation.
  auto requests = h.run({"--source", "claude"}, input, 2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].value("op", ""), "mode");
  const std::string text = payload.at("last_assistant_message");
  const auto match = flarepost::MultiChoicePromptDetector::detect(text);
  ASSERT_TRUE(match);
  const Json want = {{"op", "confirm"},
                     {"title", "Claude · 等你回答"},
                     {"detail", match->snippet + "\n\n（" +
                                    std::string(flarepost::MultiChoicePromptDetector::safetyNetDetailFooter) + "）"},
                     {"options", {"1. Alpha", "2. Beta"}},
                     {"timeout", 600.0},
                     {"allowMultiple", false},
                     {"conversationId", payload.at("session_id")},
                     {"project", "proj"},
                     {"cwd", "/Users/me/proj"},
                     {"host", "claude"},
                     {"pid", static_cast<std::int64_t>(::getpid())},
                     {"injectChoiceToHost", true},
                     {"confirmLampMode", "yellow"}};
  // The random id is removed and the rest is compared whole. The pid is this test process's, which
  // is the bridge's parent. The cwd comes from the fixture payload rather than the runner's
  // directory, and the project is its last path component.
  EXPECT_EQ(withoutId(requests[1]), want) << requests[1].dump();
  EXPECT_NE(match->snippet.find("Which option"), std::string::npos);

  // The same Stop again, within the window: only the lamp mode.
  EXPECT_TRUE(confirms(h.run({"--source", "claude"}, input, 1)).empty());
  // Every Stop is kept in the ring log, the raw payload under "payload".
  auto log = ringLog(h.root() / "stop-payloads.ndjson");
  // One line per Stop, including the repeat that raised nothing.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["payload"], payload);
  struct stat st {};
  ASSERT_EQ(::stat((h.root() / "stop-payloads.ndjson").c_str(), &st), 0);
  // The ring log is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// About `bytes` of a report with nothing the detector looks for, then `ending`.
std::string hugeReport(std::size_t bytes, const std::string& ending) {
  // Mixed Chinese and English markdown with headings, a list, a code fence and a table, but no
  // question or option list, so only the ending can trigger detection.
  const std::string section =
      "## 改动说明\n\n这一段说明改动的背景与结果。The loader now reads rows lazily.\n\n- 读取路径\n- 缓存策略\n\n"
      "```\nlet rows = reader.tail(path, 80)\n```\n\n| 文件 | 改动 |\n|---|---|\n| index | 缓存 |\n\n";
  std::string m;
  m.reserve(bytes + section.size() + ending.size());
  while (m.size() < bytes) m += section;
  return m + ending;
}

TEST(StopSafetyNetBridge, HugeMessagesGetTheAnswerOfTheirEnd) {
  namespace mcp = flarepost::MultiChoicePromptDetector;
  Home h;
  h.startDaemon();
  const std::vector<std::string> endings = {
      "接下来有几个方向，你选哪个？\n1. 先修复登录超时\n2. 优化缓存失效策略\n3. 补齐端到端测试\n",
      "两个方案：\n方案A：保留旧接口\n方案B：直接迁移\n可多选，你选哪个？",
      "我先确认一下你的意图：你是想让我重构整个模块吗？",
      "全部测试已通过，改动已提交。"};
  int session = 0;
  for (const auto& ending : endings) {
    // The answer of the whole text, as the detector gives it reading every byte: on a
    // report long enough to hold every window, since the whole-text patterns run out of
    // time on megabytes (the bridge trims the text it reads).
    std::optional<Json> want;
    {
      // The expected answer comes from a 64 KiB report with the detector reading the whole text.
      // It is then compared with what the bridge produces on 8 and 16 MB reports, so the bridge
      // must reach the same answer from the end of the text.
      const std::string message = *StopSafetyNet::trimmed(hugeReport(std::size_t{64} << 10, ending));
      mcp::internal::setDecisionTailBytes(0);
      if (auto match = mcp::detect(message)) {
        const bool intent = mcp::isIntentClarificationLeak(message);
        std::vector<std::string> labels;
        // Labels are chosen in this order: the detector's own option labels, then the 方案 plans,
        // then a fixed fallback set. The fallback depends on whether the text is an intent
        // clarification.
        if (auto read = mcp::extractOptionLabels(message)) labels = *read;
        else if (auto plans = StopSafetyNet::extractLabeledOptions(message)) labels = *plans;
        else labels = intent ? std::vector<std::string>{"随便问个测试题", "问一个具体问题", "Other"}
                             : std::vector<std::string>{"看到了", "忽略"};
        want = Json{{"title", mcp::safetyNetTitle("claude", intent)},
                    {"detail", match->snippet + "\n\n（" + std::string(mcp::safetyNetDetailFooter) + "）"},
                    {"options", labels},
                    {"allowMultiple", mcp::allowsMultipleSelection(message)}};
      }
      // Puts the detector back to its default tail size, so any later in-process detection in this
      // binary reads only the tail again.
      mcp::internal::setDecisionTailBytes(mcp::kDecisionTailBytes);
    }
    // Larger inputs cost the bridge only their reading and parsing (bridge_safety_net_bench
    // runs 64 MB); a loaded test machine needs its time for other things.
    for (const std::size_t megabytes : {8, 16}) {
      // This compares element addresses, so only the first ending is also run at 16 MB.
      if (megabytes == 16 && &ending != &endings.front()) continue;  // one ending is enough at 16 MB
      SCOPED_TRACE(std::to_string(megabytes) + " MB, " + ending);
      // A fresh conversation id per run keeps an earlier case's tracker window from dropping this
      // one.
      const std::string cid = "huge-" + std::to_string(++session);
      const std::string input = stopPayload(cid, hugeReport(megabytes << 20, ending)).dump();
      // Two requests when a question is expected (mode and confirmation), otherwise only the mode
      // request.
      const auto found = confirms(h.run({"--source", "claude"}, input, want ? 2 : 1));
      if (!want) {
        EXPECT_TRUE(found.empty());
        continue;
      }
      ASSERT_EQ(found.size(), 1u);
      // Only the fields the whole-text computation predicts are compared. The id, pid and cwd vary
      // from run to run.
      const Json got = {{"title", found[0].value("title", "")},
                        {"detail", found[0].value("detail", "")},
                        {"options", found[0].value("options", Json::array())},
                        {"allowMultiple", found[0].value("allowMultiple", false)}};
      EXPECT_EQ(got, *want);
    }
  }
}

// A real Claude Code Stop that ends in a question, under another session id.
std::string fixtureStop(const std::string& sessionId) {
  // The real fixture text is reused, so the question and labels match the first test and only the
  // id changes.
  Json payload = Json::parse(testsupport::fixtureText("claude-code/permission-request/hooks/008-Stop.json"));
  payload["session_id"] = sessionId;
  return payload.dump();
}

Json storedJson(const fs::path& file) {
  // Each store must stay under 16 KiB even after 2 MiB ids have passed through it.
  EXPECT_LT(fs::file_size(file), 16u << 10) << file;
  return Json::parse(testsupport::readFile(file));
}

// The trackers and the fingerprint store keep every conversation's key within a budget,
// so a huge session id no longer grows the files that every later Stop reads and rewrites.
TEST(StopSafetyNetBridge, HugeSessionIdsKeepTheStoresSmall) {
  Home h;
  h.startDaemon();
  // Keys that fit stay exactly as the files of earlier versions hold them.
  const std::string fixtureId = "5ff30716-21b8-4b47-a703-423c2f58d42b";
  // The short fixture id raises its confirmation first, so its entries sit beside the huge ones.
  ASSERT_EQ(confirms(h.run({"--source", "claude"}, fixtureStop(fixtureId), 2)).size(), 1u);
  for (int i = 0; i < 5; ++i) {
    // A digit and then 2 MiB of 's', so the five ids differ only in their first character and must
    // still get distinct stored keys.
    const std::string id = std::to_string(i) + std::string(2u << 20, 's');
    SCOPED_TRACE(i);
    const auto sent = confirms(h.run({"--source", "claude"}, fixtureStop(id), 2));
    ASSERT_EQ(sent.size(), 1u);
    // The request carries the full id, even though the stores keep only a budgeted key.
    EXPECT_EQ(sent[0]["conversationId"], id);
    // Its repeat finds the budgeted key again.
    EXPECT_TRUE(confirms(h.run({"--source", "claude"}, fixtureStop(id), 1)).empty());
  }
  const Json tracker = storedJson(StopSafetyNet::proseTrackerFile());
  const Json fingerprints = storedJson(flarepost::ProseAlertFingerprintStore::defaultFile());
  // Six entries: the fixture id plus the five huge ones. The repeats added no keys of their own.
  EXPECT_EQ(tracker.size(), 6u);
  ASSERT_EQ(fingerprints.size(), 6u);
  EXPECT_TRUE(fingerprints.contains(fixtureId)) << fingerprints.dump();
  // The prose tracker's keys are the conversation key, a "|", then the dedupe key. The fixture id
  // fits the budget, so exactly one entry starts with it unchanged.
  EXPECT_EQ(std::count_if(tracker.items().begin(), tracker.items().end(),
                          [&](const auto& entry) { return entry.key().starts_with(fixtureId + "|"); }),
            1)
      << tracker.dump();

  // The ask-user tracker and Cursor's question tracker too.
  const std::string cursorId = std::string(2u << 20, 'c');
  // An ask_user call over MCP marks this huge id. The following Stop for the same id raises
  // nothing, which shows the budgeted key is found again.
  h.run({"--source", "cursor", "--event", "beforeMCPExecution"},
        Json{{"conversation_id", cursorId}, {"tool_name", "ask_user"}}.dump(), 1, "{}");
  EXPECT_TRUE(confirms(h.run({"--source", "claude"}, fixtureStop(cursorId), 1)).empty());
  const Json question = {{"conversation_id", cursorId},
                         {"tool_name", "AskQuestion"},
                         {"tool_input", {{"question", "Which db?"}, {"options", {"Postgres", "SQLite"}}}}};
  // A question from the built-in question tool is relayed once, and its repeat is dropped.
  EXPECT_EQ(confirms(h.run({"--source", "cursor", "--event", "preToolUse"}, question.dump(), 2)).size(), 1u);
  EXPECT_TRUE(confirms(h.run({"--source", "cursor", "--event", "preToolUse"}, question.dump(), 1)).empty());
  // One entry each, despite the 2 MiB id.
  EXPECT_EQ(storedJson(StopSafetyNet::askUserTrackerFile()).size(), 1u);
  EXPECT_EQ(storedJson(StopSafetyNet::builtInTrackerFile()).size(), 1u);
}

// Ids cut alike still name two conversations: each keeps its own entry.
TEST(StopSafetyNetBridge, LongSessionIdsThatStartAlikeKeepTheirOwnEntries) {
  Home h;
  h.startDaemon();
  // Both ids share a 600-character prefix and differ only after it. Each must still get its own
  // confirmation and its own tracker and fingerprint entries.
  const std::string common(600, 'p');
  const std::string first = common + "-first";
  const std::string second = common + "-second";
  for (const std::string& id : {first, second}) {
    const auto sent = confirms(h.run({"--source", "claude"}, fixtureStop(id), 2));
    ASSERT_EQ(sent.size(), 1u) << id.substr(600);
    EXPECT_EQ(sent[0]["conversationId"], id);
  }
  EXPECT_EQ(storedJson(StopSafetyNet::proseTrackerFile()).size(), 2u);
  const Json fingerprints = storedJson(flarepost::ProseAlertFingerprintStore::defaultFile());
  ASSERT_EQ(fingerprints.size(), 2u) << fingerprints.dump();
  // Opens the store the bridge wrote, to check its entries directly.
  flarepost::ProseAlertFingerprintStore store(flarepost::ProseAlertFingerprintStore::defaultFile(), 256);
  const Json stop = Json::parse(fixtureStop(first));
  const auto match = flarepost::MultiChoicePromptDetector::detect(stop.at("last_assistant_message").get<std::string>());
  ASSERT_TRUE(match);
  for (const std::string& id : {first, second}) {
    // The fingerprint is built from the budgeted key, while contains is given the raw id, as the
    // bridge itself stores them.
    const std::string key = platform::text::storedKey(id);
    EXPECT_TRUE(store.contains(id, flarepost::ProseAlertFingerprintStore::questionFingerprint(
                                       key, {"1. Alpha", "2. Beta"}, match->snippet)))
        << id.substr(600);
  }
}

TEST(StopSafetyNetBridge, WhichHostsAndEventsRaiseIt) {
  Home h;
  h.startDaemon();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    bool raised;
  };
  const std::string codex = testsupport::fixtureText("codex/permission-request/hooks/010-Stop.json");
  const auto cursorPayload = [](const std::string& cid) {
    return Json{{"conversation_id", cid}, {"text", kQuestion}}.dump();
  };
  // Neither codex case raises a question. For the cursor source, only afterAgentResponse does,
  // while its stop event and the vscode STOP event do not. A stop from a source not listed here
  // does. Each case has its own conversation id, so no dedupe window hides one.
  const std::vector<Case> cases = {
      {"codex stop", {"--source", "codex"}, codex, false},
      {"codex afterAgentResponse", {"--source", "codex", "--event", "afterAgentResponse"}, codex, false},
      {"cursor afterAgentResponse", {"--source", "cursor", "--event", "afterAgentResponse"}, cursorPayload("cur-1"), true},
      {"cursor stop", {"--source", "cursor", "--event", "stop"}, cursorPayload("cur-2"), false},
      {"vscode STOP", {"--source", "vscode", "--event", "STOP"}, cursorPayload("cur-3"), false},
      {"another agent's stop", {"--source", "gemini", "--event", "stop"}, cursorPayload("gem-1"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = confirms(h.run(c.args, c.input, c.raised ? 2 : 1));
    EXPECT_EQ(got.size(), c.raised ? 1u : 0u);
    if (c.raised && !got.empty()) {
      EXPECT_EQ(got[0]["options"], Json({"1. Alpha", "2. Beta"}));
    }
  }
}

TEST(StopSafetyNetBridge, ABuiltInQuestionThatFoundNoApplicationIsRelayedAtTheNextEvent) {
  Home h;
  const std::string input =
      R"({"conversation_id":"c1","tool_name":"AskQuestion","tool_input":{"question":"Which db?","options":["Postgres","SQLite"]}})";
  // No daemon yet, so nothing can arrive and zero requests are expected.
  h.run({"--source", "cursor", "--event", "preToolUse"}, input, 0);
  // No daemon received the question, so the tracker holds no entry for it and the same question is
  // relayed once the daemon is up.
  EXPECT_FALSE(fs::exists(StopSafetyNet::builtInTrackerFile()));
  h.startDaemon();
  auto got = confirms(h.run({"--source", "cursor", "--event", "preToolUse"}, input, 2));
  ASSERT_EQ(got.size(), 1u);
  // The cwd is taken from the response itself because it reflects the bridge's environment. The
  // detail is the question text followed by a fixed footer.
  EXPECT_EQ(withoutId(got[0]), (Json{{"op", "confirm"},
                                     {"title", "Cursor question"},
                                     {"detail", "Which db?\n\n（Cursor 原生选择器 / Vireo 面板 / 手机 — 谁先答谁赢）"},
                                     {"options", {"Postgres", "SQLite"}},
                                     {"timeout", 600.0},
                                     {"allowMultiple", false},
                                     {"conversationId", "c1"},
                                     {"cwd", got[0]["cwd"]},
                                     {"host", "cursor"},
                                     {"pid", static_cast<std::int64_t>(::getpid())},
                                     {"injectChoiceToHost", true},
                                     {"confirmLampMode", "yellow"}}));
  // Relayed once: the same prompt again is dropped, a different one goes at once.
  EXPECT_TRUE(confirms(h.run({"--source", "cursor", "--event", "preToolUse"}, input, 1)).empty());
  const std::string other =
      R"({"conversation_id":"c1","tool_name":"AskQuestion","tool_input":{"question":"Which port?","options":["80","443"]}})";
  EXPECT_EQ(confirms(h.run({"--source", "cursor", "--event", "preToolUse"}, other, 2)).size(), 1u);
  // Four preToolUse runs, each logged in both the probe log and the ask log, including the
  // undelivered first one and the dropped repeat.
  EXPECT_EQ(ringLog(StopSafetyNet::preToolProbeLog()).size(), 4u);
  EXPECT_EQ(ringLog(StopSafetyNet::preToolAskLog()).size(), 4u);
}

TEST(StopSafetyNetBridge, AShellToolWritesOnlyTheProbeAndAskUserCallsAreTracked) {
  Home h;
  h.startDaemon();
  // One request: the bridge still sends something for a plain shell tool, but no confirmation.
  h.run({"--source", "cursor", "--event", "preToolUse"}, R"({"conversation_id":"c1","tool_name":"Shell","command":"ls"})", 1);
  auto probe = ringLog(StopSafetyNet::preToolProbeLog());
  ASSERT_EQ(probe.size(), 1u);
  // The probe records the tool name, the cid, the sorted top-level keys and two flags, not the
  // payload itself.
  EXPECT_EQ(probe[0]["payload"], (Json{{"tool", "Shell"},
                                       {"cid", "c1"},
                                       {"keys", {"command", "conversation_id", "tool_name"}},
                                       {"has_questions", false},
                                       {"name_matched", false}}));
  // A tool that is no question writes neither the ask log nor the failure log.
  EXPECT_FALSE(fs::exists(StopSafetyNet::preToolAskLog()));
  EXPECT_FALSE(fs::exists(StopSafetyNet::preToolAskFailuresLog()));

  // The MCP server's ask-user tool: recorded, and the safety net stays quiet for that conversation.
  for (const char* tool : {"vireo.ask_user", "ask_user", "mcp_ask_user", "ask_users"}) {
    h.run({"--source", "cursor", "--event", "beforeMCPExecution"},
          Json{{"conversation_id", std::string("mcp-") + tool}, {"tool_name", tool}}.dump(), 1, "{}");
  }
  const Json tracker = Json::parse(testsupport::readFile(StopSafetyNet::askUserTrackerFile()));
  EXPECT_EQ(tracker.size(), 3u) << tracker.dump();
  EXPECT_FALSE(tracker.contains("mcp-ask_users"));
  // A Stop for a conversation with a recent ask-user call sends only the mode request.
  auto got = h.run({"--source", "claude"}, stopPayload("mcp-ask_user", kQuestion).dump(), 1);
  EXPECT_TRUE(confirms(got).empty());
}

TEST(StopSafetyNetParts, AProseAlertThatFoundNoApplicationIsReleased) {
  Home h;
  const Json payload = stopPayload("c1", kQuestion);
  flarepost::ProseAlertFingerprintStore store(flarepost::ProseAlertFingerprintStore::defaultFile(), 256);
  // No daemon is running, so handle finds nothing to deliver to.
  StopSafetyNet::handle(payload, "c1", "proj", std::nullopt, host("claude"));
  // The fingerprint store must not hold c1 yet, or the question would stay suppressed for good
  // although nobody saw it.
  EXPECT_FALSE(fs::exists(store.path()) && testsupport::readFile(store.path()).find("c1") != std::string::npos);
  h.startDaemon();
  // The prose tracker still holds it for its window ...
  h.advance(89.999);
  StopSafetyNet::handle(payload, "c1", "proj", std::nullopt, host("claude"));
  // Waits briefly for one request; empty means the prose tracker alone dropped the repeat.
  EXPECT_TRUE(h.newRequests(0, 0).empty());
  // ... after which the question is raised again, now for good.
  h.advance(0.001);
  StopSafetyNet::handle(payload, "c1", "proj", std::nullopt, host("claude"));
  auto got = h.newRequests(0, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["conversationId"], "c1");
  // The 90 s prose window is long past, but the fingerprint store, written on delivery, still
  // drops the same question.
  h.advance(200);
  StopSafetyNet::handle(payload, "c1", "proj", std::nullopt, host("claude"));
  // Any request after the first would show here.
  EXPECT_EQ(h.newRequests(1, 0).size(), 0u);
  // Without a conversation id the key is "<no-cid>" and the request carries none.
  StopSafetyNet::handle(payload, std::nullopt, std::nullopt, std::nullopt, host(std::nullopt));
  got = h.newRequests(1, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].contains("conversationId"));
  EXPECT_FALSE(got[0].contains("host"));
  // The fingerprint uses the same "<no-cid>" key as the tracker.
  EXPECT_TRUE(store.contains("<no-cid>", flarepost::ProseAlertFingerprintStore::questionFingerprint(
                                             "<no-cid>", {"1. Alpha", "2. Beta"},
                                             flarepost::MultiChoicePromptDetector::detect(kQuestion)->snippet)));
}

TEST(StopSafetyNetParts, OptionsWhenTheDetectorReadsNoLabels) {
  Home h;
  h.startDaemon();
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> options;
    std::string title;
  };
  // Plan names appearing only in a recap give the 方案 labels. An intent clarification gets three
  // fixed options and its own title. A question with no readable labels gets two acknowledging
  // options.
  const std::vector<Case> cases = {
      {"plan names only in the recap", "两个方案都可以。你选哪个？\n※ recap: 方案A 保守；方案B 激进", {"方案A", "方案B"},
       "Claude · 等你回答"},
      {"intent clarification", "What you want me to change: the API?", {"随便问个测试题", "问一个具体问题", "Other"},
       "Claude · 未结构化提问"},
      {"a question without labels", "要继续吗？\n**Q1** 部署方式\n- **C** 容器", {"看到了", "忽略"}, "Claude · 等你回答"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the conversation id, so each case has its own tracker entries.
    StopSafetyNet::handle(stopPayload(c.name, c.text), c.name, std::nullopt, std::nullopt, host("claude"));
    auto got = h.newRequests(seen, 1);
    ASSERT_EQ(got.size(), 1u);
    ++seen;
    EXPECT_EQ(got[0]["options"], Json(c.options));
    EXPECT_EQ(got[0]["title"], c.title);
  }
}

TEST(StopSafetyNetParts, BuiltInQuestionShapes) {
  struct Case {
    std::string name;
    std::string payload;
    std::optional<Question> want;
  };
  // tool_input may be JSON text, and a title counts as the prompt. An option string is used as is,
  // while an option object gives its label, else its text, else its id, trimmed, with blanks
  // dropped. Without a prompt a default text is used. At the top level question beats prompt;
  // inside questions, prompt beats question. Questions without options fall back to the outer
  // input. Fewer than two usable options, or strings mixed with objects, give nothing. Nine
  // options are cut to eight.
  const std::vector<Case> cases = {
      {"tool_input as JSON text", R"({"tool_input":"{\"question\":\" Pick \",\"options\":[\"a\",\"b\"]}"})",
       Question{"Pick", {"a", "b"}}},
      {"title and id-only options",
       R"({"toolInput":{"questions":[{"title":"T","options":[{"id":"x"},{"id":" y "},{"label":" "}]},{"prompt":"no"}]}})",
       Question{"T", {"x", "y"}}},
      {"label before text", R"({"input":{"options":[{"label":"L","text":"t"},{"text":"u","title":"v"}]}})",
       Question{"Cursor is asking for a choice.", {"L", "u"}}},
      {"question before prompt at top level",
       R"({"arguments":{"prompt":"P","question":"Q","options":["1","2"]}})", Question{"Q", {"1", "2"}}},
      {"prompt before question inside questions",
       R"({"params":{"questions":[{"question":"Q","prompt":"P","options":["1","2"]}]}})", Question{"P", {"1", "2"}}},
      {"questions without options fall back to the input",
       R"({"input":{"questions":[{"prompt":"P"}],"question":"Q","options":["1","2"]}})", Question{"Q", {"1", "2"}}},
      {"a tool call's input", R"({"tool_call":{"input":{"question":"C","options":["1","2"]}}})", Question{"C", {"1", "2"}}},
      {"one option", R"({"input":{"question":"Q","options":["only"]}})", std::nullopt},
      {"blank options", R"({"input":{"question":"Q","options":[" ","\n"]}})", std::nullopt},
      {"mixed option list", R"({"input":{"question":"Q","options":["a",{"id":"b"}]}})", std::nullopt},
      {"nine options", R"({"input":{"question":"Q","options":["1","2","3","4","5","6","7","8","9"]}})",
       Question{"Q", {"1", "2", "3", "4", "5", "6", "7", "8"}}},
      {"text that is no object", R"({"tool_input":"[1,2]","toolInput":"{bad"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StopSafetyNet::extractBuiltInQuestionPayload(Json::parse(c.payload)), c.want) << c.name;
  }
  // Accepted: mixed case, underscores or hyphens, a dotted prefix and a plural.
  for (const char* name : {"AskQuestion", "ask_question", "cursor.askQuestions", "Ask-Question"}) {
    EXPECT_TRUE(StopSafetyNet::matchesAskQuestionName(name)) << name;
  }
  // Rejected: a trailing suffix, a shorter word, an extra word inside the name, and empty.
  for (const char* name : {"AskQuestionTool", "ask", "AskUserQuestion", ""}) {
    EXPECT_FALSE(StopSafetyNet::matchesAskQuestionName(name)) << name;
  }
}

TEST(StopSafetyNetParts, RelayReadsTheTranscriptWithRetriesAndLogsFailures) {
  Home h;
  h.startDaemon();
  const fs::path transcript = h.home().home() / "t.jsonl";
  // Of the row's three tool calls, the relay must take the later ask_question call ("New?"), not
  // the earlier askQuestion. The Shell call after it has a question shape but a non-matching name.
  const Json row = {{"role", "assistant"},
                    {"message",
                     {{"content",
                       {{{"type", "tool_use"}, {"name", "askQuestion"}, {"input", {{"question", "Old?"}, {"options", {"o1", "o2"}}}}},
                        {{"type", "tool_use"}, {"name", "ask_question"}, {"input", {{"question", "New?"}, {"options", {"n1", "n2"}}}}},
                        {{"type", "tool_use"}, {"name", "Shell"}, {"input", {{"question", "No"}, {"options", {"x", "y"}}}}}}}}}};
  // The first row is a user row with empty content, so the early reads find no question.
  std::ofstream(transcript) << R"({"role":"user","message":{"content":[]}})" << "\n";
  // The call reaches the transcript during the third pause, so the third read finds it.
  h.onSleep([&](int n) {
    if (n == 3) std::ofstream(transcript, std::ios::app) << row.dump() << "\n";
  });
  // The path is padded with spaces, which must be trimmed before it is opened.
  const Json payload = {{"conversation_id", "c9"}, {"transcript_path", " " + transcript.string() + " "}};
  StopSafetyNet::handleBuiltInAskQuestion(payload, "askQuestion", "c9", std::nullopt, std::nullopt, host("cursor"));
  // The third pause appends the row, and the read that follows succeeds, so there is no fourth
  // pause.
  EXPECT_EQ(h.sleeps(), 3);
  auto got = h.newRequests(0, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["options"], Json({"n1", "n2"}));

  // Six pauses of 100 ms, then the failure is logged.
  h.onSleep(nullptr);
  const Json empty = {{"transcript_path", (h.home().home() / "missing.jsonl").string()}};
  StopSafetyNet::handleBuiltInAskQuestion(empty, "AskQuestion", std::nullopt, std::nullopt, std::nullopt, host("cursor"));
  // The sleep count goes from 3 to 9.
  EXPECT_EQ(h.sleeps(), 9);
  auto failures = ringLog(StopSafetyNet::preToolAskFailuresLog());
  ASSERT_EQ(failures.size(), 1u);
  // The failure log holds the original payload plus three underscored fields: the tool name, the
  // reason, and "<no-cid>", since no conversation id was given.
  Json wantFailure = empty;
  wantFailure["_vireo_tool_name"] = "AskQuestion";
  wantFailure["_vireo_reason"] = "parse_failed";
  wantFailure["_vireo_conversation_id"] = "<no-cid>";
  EXPECT_EQ(failures[0]["payload"], wantFailure);

  // A question found by its shape alone: no tool name, no pause.
  const Json byShape = {{"input", {{"question", "Shape?"}, {"options", {"s1", "s2"}}}}};
  StopSafetyNet::handleBuiltInAskQuestion(byShape, std::nullopt, "c9", std::nullopt, std::nullopt, host("cursor"));
  // The count stays at 9.
  EXPECT_EQ(h.sleeps(), 9);
  EXPECT_EQ(h.newRequests(1, 1).size(), 1u);
  auto asks = ringLog(StopSafetyNet::preToolAskLog());
  // Three entries, one per handleBuiltInAskQuestion call, including the one that failed.
  ASSERT_EQ(asks.size(), 3u);
  EXPECT_EQ(asks[2]["payload"]["_vireo_tool_name"], "<ask-by-shape>");
}

TEST(StopSafetyNetParts, AssistantTextSources) {
  testsupport::TempDir dir;
  // The expected answer is the first line's trimmed text. Later lines with a capitalised role or
  // an untyped part beside a tool call, and the non-JSON and blank lines, must not replace it.
  const fs::path transcript = dir.write(
      "t.jsonl",
      R"({"type":"assistant","message":{"content":[{"type":"text","text":" from transcript "}]}})"
      "\n"
      R"({"role":"Assistant","message":{"content":[{"type":"text","text":"capital role"}]}})"
      "\n"
      R"({"role":"assistant","message":{"content":[{"text":"untyped part"},{"type":"tool_use","name":"x"}]}})"
      "\nnot json\n\n");
  const std::string path = transcript.string();
  struct Case {
    std::string name;
    Json payload;
    std::optional<std::string> want;
  };
  const std::string tp = Json(path).dump();
  // A blank assistant_response falls through to the trimmed response. last_assistant_message wins
  // over a non-string last_message and over text. In messages the role matches regardless of case,
  // parts typed text or untyped are joined with newlines, and image parts are skipped. A tool-only
  // last message or messages that are not objects fall back to the transcript. A non-string
  // response or an unreadable transcript gives nothing.
  const std::vector<Case> cases = {
      {"blank assistant_response", Json::parse(R"({"assistant_response":"   ","response":" Which? "})"), "Which?"},
      {"last_assistant_message", Json::parse(R"({"last_message":3,"last_assistant_message":"Final","text":"t"})"), "Final"},
      {"Assistant in messages, untyped part",
       Json::parse(R"({"messages":[{"role":"Assistant","content":[{"text":"a"},{"type":"image","text":"i"},)"
                   R"({"type":"text","text":"b"}]},{"role":"user","content":"u"}]})"),
       "a\nb"},
      {"tool-only last message falls to the transcript",
       Json::parse(R"({"messages":[{"role":"assistant","content":"earlier"},{"role":"assistant","content":[{"type":"tool_use"}]}],)"
                   R"("transcript_path":)" + tp + "}"),
       "from transcript"},
      {"messages of another shape", Json::parse(R"({"messages":[1,2],"transcript_path":)" + tp + "}"), "from transcript"},
      {"nothing", Json::parse(R"({"response":1})"), std::nullopt},
      {"unreadable transcript", Json{{"transcript_path", (dir / "missing").string()}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StopSafetyNet::extractAssistantText(c.payload), c.want) << c.name;

  // A FIFO named as transcript is refused at once instead of blocking the hook.
  const fs::path fifo = dir / "fifo";
  // A FIFO has no writer here, so opening it for reading would block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(StopSafetyNet::extractAssistantTextFromTranscript(fifo.string()), std::nullopt);
  // The built-in question reader refuses the FIFO too.
  EXPECT_EQ(StopSafetyNet::extractBuiltInQuestion({{"transcript_path", fifo.string()}}), std::nullopt);
}

TEST(StopSafetyNetParts, LabeledPlansKeysAndHashes) {
  using Labels = std::vector<std::string>;
  struct Case {
    std::string text;
    std::optional<Labels> want;
  };
  // Repeated plans are dropped in order of first appearance. 方案 followed by an ASCII space and a
  // letter comes back joined, while an ideographic space is kept. A single plan or lower-case
  // letters give nothing, and nine plans are cut to eight.
  for (const Case& c : std::initializer_list<Case>{
           {"方案A 或 方案 B，还是方案A？", Labels{"方案A", "方案B"}},
           {"方案A 和 方案\u3000B", Labels{"方案A", "方案\u3000B"}},
           {"只有方案C", std::nullopt},
           {"方案a 方案b", std::nullopt},
           {"方案A方案B方案C方案D方案E方案F方案G方案H方案I", Labels{"方案A", "方案B", "方案C", "方案D", "方案E", "方案F", "方案G", "方案H"}},
       }) {
    EXPECT_EQ(StopSafetyNet::extractLabeledOptions(c.text), c.want) << c.text;
  }
  // Pinned outputs, since the trackers store these hashes inside their keys. A different hash
  // would leave stored entries unmatched.
  EXPECT_EQ(StopSafetyNet::stableHash(""), "1505");
  EXPECT_EQ(StopSafetyNet::stableHash("a"), "2b606");
  // Labels are trimmed, joined with the unit separator and hashed, then "|" and the snippet's hash
  // are appended.
  EXPECT_EQ(StopSafetyNet::proseDedupeKey({" a ", "b\n"}, "snip"),
            StopSafetyNet::stableHash("a\x1f" "b") + "|" + StopSafetyNet::stableHash("snip"));
  const std::string longSnippet(300, 's');
  // Only the first 200 characters of the snippet count.
  EXPECT_EQ(StopSafetyNet::proseDedupeKey({"a"}, longSnippet), StopSafetyNet::proseDedupeKey({"a"}, longSnippet.substr(0, 200)));
  // Trimming also removes ideographic spaces, and an all-blank string gives nullopt.
  EXPECT_EQ(StopSafetyNet::trimmed(" \u3000\n"), std::nullopt);
  EXPECT_EQ(StopSafetyNet::trimmed(" x "), "x");
}

TEST(StopSafetyNetRecords, TrackerWindowsAndPruning) {
  Home h;
  // The ask-user window is 120 s: an entry is still recent at 119.999 s and gone at 120.
  StopSafetyNet::recordAskUser("c1");
  h.advance(119.999);
  EXPECT_TRUE(StopSafetyNet::recentAskUser("c1"));
  EXPECT_FALSE(StopSafetyNet::recentAskUser("c2"));
  h.advance(0.001);
  EXPECT_FALSE(StopSafetyNet::recentAskUser("c1"));

  // The prose and built-in windows are 90 s. Prose entries are keyed by conversation and dedupe
  // key, built-in ones by conversation and prompt.
  StopSafetyNet::markProseAlert("c1", "k");
  StopSafetyNet::markBuiltInAsk("c1", "Prompt?");
  h.advance(89.999);
  EXPECT_TRUE(StopSafetyNet::recentProseAlert("c1", "k"));
  EXPECT_FALSE(StopSafetyNet::recentProseAlert("c1", "other"));
  EXPECT_TRUE(StopSafetyNet::recentBuiltInAsk("c1", "Prompt?"));
  EXPECT_FALSE(StopSafetyNet::recentBuiltInAsk("c2", "Prompt?"));
  h.advance(0.001);
  EXPECT_FALSE(StopSafetyNet::recentProseAlert("c1", "k"));
  EXPECT_FALSE(StopSafetyNet::recentBuiltInAsk("c1", "Prompt?"));
  const Json builtIn = Json::parse(testsupport::readFile(StopSafetyNet::builtInTrackerFile()));
  // The built-in key is the cid, a "|", then stableHash of the prompt. Expired entries stay in the
  // file until pruning.
  EXPECT_TRUE(builtIn.contains("c1|" + StopSafetyNet::stableHash("Prompt?"))) << builtIn.dump();

  // A time in the future counts as recent; a day-old entry goes at the next write.
  const fs::path tracker = StopSafetyNet::askUserTrackerFile();
  // A non-numeric entry, one in the future, and one just under a day old.
  std::ofstream(tracker) << Json{{"x", 1}, {"future", h.nowSeconds() + 1000}, {"young", h.nowSeconds() - 86399.5}}.dump();
  EXPECT_TRUE(StopSafetyNet::recentAskUser("future"));
  // Recording without a cid writes "<no-cid>". The non-numeric entry is dropped, and "young" is
  // kept at 86399.5 s old.
  StopSafetyNet::recordAskUser(std::nullopt);
  Json saved = Json::parse(testsupport::readFile(tracker));
  EXPECT_EQ(saved, (Json{{"<no-cid>", h.nowSeconds()}, {"future", h.nowSeconds() + 1000}, {"young", h.nowSeconds() - 86399.5}}));
  // Half a second later "young" is exactly 86400 s old and is pruned at the next write.
  h.advance(0.5);
  StopSafetyNet::recordAskUser("c1");
  EXPECT_FALSE(Json::parse(testsupport::readFile(tracker)).contains("young"));
  struct stat st {};
  ASSERT_EQ(::stat(tracker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Malformed trackers read as empty and are replaced at the next write.
  for (const char* bad : {"[1]", "{\"a\":\"text\"}", "not json", ""}) {
    std::ofstream(tracker, std::ios::trunc) << bad;
    EXPECT_FALSE(StopSafetyNet::recentAskUser("a")) << bad;
    StopSafetyNet::recordAskUser("b");
    EXPECT_EQ(Json::parse(testsupport::readFile(tracker)), (Json{{"b", h.nowSeconds()}})) << bad;
  }
  // An entry exactly 86400 s old is pruned, while one 5 s old stays. The output is compact JSON,
  // compared as text.
  StopSafetyNet::saveEpochMap({{"old", h.nowSeconds() - 86400}, {"new", h.nowSeconds() - 5}}, tracker);
  EXPECT_EQ(testsupport::readFile(tracker), Json({{"new", h.nowSeconds() - 5}}).dump());
}

TEST(StopSafetyNetRecords, RingLogsKeepTheNewestLines) {
  Home h;
  const fs::path log = h.root() / "ring.ndjson";
  // 201 writes into a 200-line ring, so the first line (i = 0) is evicted.
  for (int i = 0; i < 201; ++i) {
    StopSafetyNet::dump({{"i", i}, {"b", "x"}}, log);
    h.advance(1);
  }
  const std::string text = testsupport::readFile(log);
  auto lines = platform::text::split(text, '\n');
  ASSERT_EQ(lines.size(), 201u);  // 200 lines and the final line feed
  EXPECT_EQ(lines.back(), "");
  // The ts is the fake clock at write time, one second apart per line, and payload keys come out
  // sorted.
  EXPECT_EQ(lines[0], R"({"payload":{"b":"x","i":1},"ts":"2025-01-02T03:04:06Z"})");
  EXPECT_EQ(lines[199], R"({"payload":{"b":"x","i":200},"ts":"2025-01-02T03:07:25Z"})");

  // A huge payload leaves its keys and its size instead.
  StopSafetyNet::dumpPreToolAsk({{"tool_input", std::string(300 * 1024, 'z')}, {"a", 1}}, "AskQuestion");
  auto asks = ringLog(StopSafetyNet::preToolAskLog());
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["payload"]["keys"], Json({"_vireo_tool_name", "a", "tool_input"}));
  EXPECT_GT(asks[0]["payload"]["_vireo_truncated"].get<std::size_t>(), 300u * 1024);
  // The size given is that of the whole line, escapes and all, as it would have been written.
  const Json big = {{"b", std::string(300 * 1024, '"')}, {"t", "\u00e9\n"}};
  StopSafetyNet::dump(big, log);
  const Json whole = {{"payload", big}, {"ts", ringLog(log).back()["ts"]}};
  EXPECT_EQ(ringLog(log).back()["payload"]["_vireo_truncated"].get<std::size_t>(),
            platform::json::compact(whole).size());

  // So many keys that their list alone would pass the line's budget: the first of them stay.
  Json wide = Json::object();
  // All keys have the same width, so their sorted order is numeric order. The kept list must
  // therefore be the first ones, from key-1000000 up.
  for (int i = 0; i < 100'000; ++i) wide["key-" + std::to_string(1'000'000 + i)] = i;
  const fs::path wideLog = h.root() / "wide.ndjson";
  StopSafetyNet::dump(wide, wideLog);
  const std::string wideText = testsupport::readFile(wideLog);
  // The limit plus one byte for the final line feed.
  EXPECT_LE(wideText.size(), StopSafetyNet::kRingLogLineMaxBytes + 1);
  const Json line = Json::parse(wideText);
  const Json expectedLine = {{"payload", wide}, {"ts", line["ts"]}};
  EXPECT_EQ(line["payload"]["_vireo_truncated"], expectedLine.dump().size());
  const Json& keys = line["payload"]["keys"];
  ASSERT_GT(keys.size(), 1000u);
  ASSERT_LT(keys.size(), wide.size());
  EXPECT_EQ(keys.front(), "key-1000000");
  EXPECT_EQ(keys.back(), "key-" + std::to_string(1'000'000 + keys.size() - 1));
}

TEST(StopSafetyNetRecords, FiftyProcessesShareOneRingLogAndOneTracker) {
  Home h;
  const fs::path log = StopSafetyNet::stopPayloadsLog();
  // 180 old lines plus 50 new ones pass 200, so the ring is trimmed while the writers contend.
  for (int i = 0; i < 180; ++i) StopSafetyNet::dump({{"old", i}}, log);
  std::vector<pid_t> children;
  for (int i = 0; i < 50; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StopSafetyNet::dump({{"child", i}}, log);
      StopSafetyNet::recordAskUser("conv-" + std::to_string(i));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = ringLog(log);
  // Trimmed to 200, and all 50 children's lines survive because they are the newest; only 150 old
  // lines remain.
  EXPECT_EQ(lines.size(), 200u);
  std::set<int> fromChildren;
  for (const Json& l : lines) {
    if (l["payload"].contains("child")) fromChildren.insert(l["payload"]["child"].get<int>());
  }
  EXPECT_EQ(fromChildren.size(), 50u);
  const Json tracker = Json::parse(testsupport::readFile(StopSafetyNet::askUserTrackerFile()));
  // Fifty entries, so no concurrent update to the shared tracker was lost.
  EXPECT_EQ(tracker.size(), 50u);
}

}  // namespace stop_safety_net_test
