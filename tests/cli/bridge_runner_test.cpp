// The hook bridge as agents run it: the real harrow-cli, a test daemon on a temporary
// data root, the payloads real agents sent.
#include "cli/bridge_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fstream>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/stop_safety_net.h"
#include "core/detection/hook_error_alert_scheduler.h"
#include "core/foundation/config.h"
#include "platform/files.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text_budget.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

namespace bridge_runner_test {

using flarepost::cli::BridgeRunner;
using flarepost::cli::StopSafetyNet;
using Json = platform::json::Json;
namespace fs = std::filesystem;

struct BridgeRun {
  int status = -1;
  int signal = 0;
  std::string out;
  std::vector<Json> requests;  // what the daemon received, parsed
};

// A temporary home with a daemon that answers every request with {"ok":true}.
class Bridge {
 public:
  explicit Bridge(bool withDaemon = true) {
    if (withDaemon) daemon_.emplace(home_.socketPath());
  }
  const testsupport::DaemonHome& home() const { return home_; }

  BridgeRun run(const std::vector<std::string>& args, const std::string& input,
                std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv{HARROW_BIN_HARROW_CLI, "bridge"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::Options options;
    options.input = input;
    options.timeout = std::chrono::seconds(120);  // a hang fails; a loaded machine is slow
    options.env = {{"TTY", std::nullopt},
                   {"CMUX_SURFACE_ID", std::nullopt},
                   {"CMUX_WORKSPACE_ID", std::nullopt},
                   {"CMUX_SOCKET_PATH", std::nullopt},
                   {"SABLE_CURSOR_USER_DATA_DIR", std::nullopt}};
    for (auto& [k, v] : env) options.env[k] = v;
    const std::size_t before = daemon_ ? daemon_->requests().size() : 0;
    lastBefore_ = before;
    auto r = platform::process::run(argv, options);
    if (!r) {
      ADD_FAILURE() << r.error();
      return {};
    }
    BridgeRun out{r->exitCode, r->signal, r->out, {}};
    if (daemon_) {
      auto lines = daemon_->requests();
      for (std::size_t i = before; i < lines.size(); ++i) out.requests.push_back(Json::parse(lines[i]));
    }
    return out;
  }

  bool awaitRequestsOfLastRun(std::size_t n) const {
    return daemon_ && daemon_->waitForRequests(lastBefore_ + n, std::chrono::seconds(60));
  }

  void saveConfig(const std::function<void(flarepost::Config&)>& change) const {
    flarepost::Config c = flarepost::Config::load();
    change(c);
    ASSERT_TRUE(c.save());
  }

 private:
  testsupport::DaemonHome home_;
  std::optional<testsupport::TestDaemon> daemon_;
  std::size_t lastBefore_ = 0;
};

// Cursor events then sync a global rule into the project and register the MCP server there.
void enableCursorRulesAndMcp(Bridge& bridge) {
  bridge.saveConfig([](flarepost::Config& c) {
    c.cursorMcpEnabled = true;
    c.globalRulesEnabled = true;
    c.globalRulesCursorFile = true;
    c.globalRules.push_back({.id = "r1", .title = "Brief", .body = "Be brief.", .enabled = true, .syncToCloud = true,
                             .updatedAt = 0, .cloudSyncedAt = std::nullopt});
  });
}

// The "mode" request the bridge should send, with this test process as the caller's parent.
Json modeRequest(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json j = {{"op", "mode"}, {"pid", static_cast<std::int64_t>(::getpid())}};
  for (const auto& [k, v] : fields) {
    if (!v.is_null()) j[k] = v;
  }
  return j;
}

TEST(BridgeRunner, EveryRealAgentPayload) {
  Bridge bridge;
  struct Expect {
    const char* mode;
    std::optional<std::string> activity;  // "running tool: " gets the payload's tool name
  };
  const std::map<std::string, Expect> byEvent = {
      {"SessionStart", {"yellow", "starting"}},     {"UserPromptSubmit", {"yellow", "thinking"}},
      {"PreToolUse", {"yellow", "running tool: "}}, {"PostToolUse", {"yellow", "tool finished"}},
      {"Notification", {"yellow", "asking question"}}, {"Stop", {"green", "done"}},
      {"SessionEnd", {"green", "done"}},
  };
  struct Agent {
    const char* folder;
    const char* source;
    const char* host;
  };
  int checked = 0;
  for (const Agent& agent : {Agent{"claude-code/permission-request", "claude", "claude"},
                             Agent{"claude-code/ask-user-question", "claude", "claude"},
                             Agent{"codex/permission-request", "codex", "codex"},
                             Agent{"gemini-cli/shell-confirmation", "gemini", "gemini"}}) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(testsupport::fixture(std::string(agent.folder) + "/hooks"))) {
      files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string input = testsupport::readFile(file);
      const Json payload = Json::parse(input);
      const std::string event = payload.value("hook_event_name", "");
      SCOPED_TRACE(file.string());
      BridgeRun r = bridge.run({"--source", agent.source}, input);
      EXPECT_EQ(r.status, 0);
      if (event == "PermissionRequest") {
        // A bare {"ok":true} decides nothing (the blocking road has tests of its own). The mode
        // update, the confirmation and a question's fire-and-forget claim must all be in before
        // the next run counts its requests.
        EXPECT_EQ(r.out, "{}");
        EXPECT_TRUE(bridge.awaitRequestsOfLastRun(payload.value("tool_name", "") == "AskUserQuestion" ? 3 : 2));
        continue;
      }
      EXPECT_EQ(r.out, "");
      // A Stop whose text ends in a question also raises the safety net's confirmation
      // (stop_safety_net_test checks it).
      ASSERT_EQ(r.requests.size(), r.requests.size() == 2 && event == "Stop" ? 2u : 1u);
      // That confirmation is sent and forgotten: on a loaded machine it can reach the daemon
      // after the run ends, and must not count as the next run's.
      if (event == "Stop" && std::string(agent.source) == "claude" &&
          payload.value("last_assistant_message", "").find('?') != std::string::npos) {
        EXPECT_TRUE(bridge.awaitRequestsOfLastRun(2));
      }
      if (r.requests.size() == 2) {
        EXPECT_EQ(r.requests[1].value("op", ""), "confirm");
      }
      Expect want{"yellow", std::nullopt};
      if (auto it = byEvent.find(event); it != byEvent.end()) want = it->second;
      if (want.activity && want.activity->ends_with(": ")) *want.activity += payload.at("tool_name").get<std::string>();
      Json topic;
      if (event == "UserPromptSubmit") topic = payload.at("prompt");
      EXPECT_EQ(r.requests[0], modeRequest({{"mode", want.mode},
                                            {"activity", want.activity ? Json(*want.activity) : Json()},
                                            {"conversationId", payload.at("session_id")},
                                            {"cwd", payload.at("cwd")},
                                            {"project", "proj"},
                                            {"topic", topic},
                                            {"host", agent.host},
                                            {"transcriptPath", payload.value("transcript_path", Json())}}));
      ++checked;
    }
  }
  EXPECT_GT(checked, 30);
}

TEST(BridgeRunner, IntakeEdgeCases) {
  Bridge bridge;
  const std::string longPrompt(300, 'p');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    Json request;  // null: no request
    std::string out;
  };
  const std::vector<Case> cases = {
      {"cursor shell event",
       {"--source", "cursor", "--event", "beforeShellExecution"},
       R"({"conversation_id":"c1","command":"ls","workspace_roots":["/nowhere/ws"]})",
       modeRequest({{"mode", "yellow"}, {"activity", "running tool"}, {"conversationId", "c1"}, {"cwd", "/nowhere/ws"},
                    {"project", "ws"}, {"host", "cursor"}}),
       "{}"},
      {"source spelt Cursor gets no answer",
       {"--source", "Cursor", "--event", "beforeMCPExecution"},
       R"({"tool_name":"read"})",
       modeRequest({{"mode", "yellow"}, {"activity", "running tool: read"}, {"host", "Cursor"}}),
       ""},
      {"notification with a blank question",
       {"--source", "claude"},
       R"({"hook_event_name":"Notification","question":" \n","session_id":"s"})",
       modeRequest({{"mode", "yellow"}, {"activity", "asking question"}, {"conversationId", "s"}, {"host", "claude"}}),
       ""},
      {"raw user_prompt_submit",
       {"--source", "codex"},
       R"({"hook_event_name":"user_prompt_submit","prompt":")" + longPrompt + R"(","transcript_path":"/t.jsonl"})",
       modeRequest({{"mode", "yellow"}, {"topic", longPrompt.substr(0, 120)}, {"host", "codex"},
                    {"transcriptPath", "/t.jsonl"}}),
       ""},
      {"codex waiting for input",
       {"--source", "codex"},
       R"({"hook_event_name":"Stop","status":"Waiting_For_Input","transcript_path":"/t.jsonl"})",
       modeRequest({{"mode", "yellow"}, {"activity", "waiting for you"}, {"host", "codex"}, {"transcriptPath", "/t.jsonl"}}),
       ""},
      {"cursor ask question tool",
       {"--source", "cursor", "--event", "preToolUse"},
       R"({"tool_name":"Ask-Question"})",
       modeRequest({{"mode", "yellow"}, {"activity", "waiting for you"}, {"host", "cursor"}}),
       ""},
      {"cursor ask_questions tool",
       {"--source", "cursor", "--event", "preToolUse"},
       R"({"tool_call":{"name":"ask_questions"}})",
       modeRequest({{"mode", "yellow"}, {"activity", "waiting for you"}, {"host", "cursor"}}),
       ""},
      {"conversation id keys",
       {"--source", "claude", "--event", "SessionStart"},
       R"({"session_id":7,"sessionId":"  abc ","workspace_root":" ","workspace_roots":[""," ",3,"/ws/p "]})",
       modeRequest({{"mode", "yellow"}, {"activity", "starting"}, {"conversationId", "abc"}, {"cwd", "/ws/p"},
                    {"project", "p"}, {"host", "claude"}}),
       ""},
      {"malformed input",
       {"--source", "cursor", "--event", "beforeReadFile"},
       "{not json",
       modeRequest({{"mode", "yellow"}, {"activity", "running tool"}, {"host", "cursor"}}),
       "{}"},
      {"a list is no payload",
       {"--source", "claude"},
       R"([{"hook_event_name":"Stop"}])",
       modeRequest({{"mode", "yellow"}, {"host", "claude"}}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRun r = bridge.run(c.args, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    if (c.request.is_null()) {
      EXPECT_TRUE(r.requests.empty());
    } else {
      ASSERT_EQ(r.requests.size(), 1u);
      Json got = r.requests[0];
      // A Cursor host whose parent is not Cursor has no surface; the cwd falls back to ours.
      if (!c.request.contains("cwd")) got.erase("cwd");
      EXPECT_EQ(got, c.request);
    }
  }
}

TEST(BridgeRunner, CodexRolloutLookupOnlyForCodexWithoutTranscriptPath) {
  Bridge bridge;
  const std::string id = "01a273ad-9f8b-7762-b8b5-94c0fc5e41d2";
  const fs::path rollout = bridge.home().home() / ".codex" / "sessions" / "2026" / "12" / "14" /
                           ("rollout-2026-12-14T08-31-28-" + id + ".jsonl");
  fs::create_directories(rollout.parent_path());
  std::ofstream(rollout) << "{}\n";
  const std::string payload = R"({"hook_event_name":"PostToolUse","session_id":")" + id + R"("})";
  BridgeRun codex = bridge.run({"--source", "codex"}, payload);
  ASSERT_EQ(codex.requests.size(), 1u);
  EXPECT_EQ(codex.requests[0].value("transcriptPath", ""), rollout.string());
  BridgeRun claude = bridge.run({"--source", "claude"}, payload);
  ASSERT_EQ(claude.requests.size(), 1u);
  EXPECT_FALSE(claude.requests[0].contains("transcriptPath"));
}

TEST(BridgeRunner, CodexRolloutFoundOnceIsRememberedWhileItStaysThere) {
  Bridge bridge;
  const std::string id = "01a273ad-9f8b-7762-b8b5-94c0fc5e41d2";
  const fs::path sessions = bridge.home().home() / ".codex" / "sessions";
  const std::string name = "rollout-2026-12-14T08-31-28-" + id + ".jsonl";
  const fs::path first = sessions / "2026" / "12" / "14" / name;
  fs::create_directories(first.parent_path());
  std::ofstream(first) << "{}\n";
  const std::string payload = R"({"hook_event_name":"PostToolUse","session_id":")" + id + R"("})";
  auto transcriptOf = [&] {
    BridgeRun run = bridge.run({"--source", "codex"}, payload);
    return run.requests.size() == 1 ? run.requests[0].value("transcriptPath", "") : std::string("no request");
  };
  EXPECT_EQ(transcriptOf(), first.string());
  const fs::path remembered = bridge.home().dataRoot() / "codex-rollout-paths.json";
  EXPECT_EQ(Json::parse(testsupport::readFile(remembered)), Json::array({Json::array({id, first.string()})}));

  // A remembered file that moved is looked up again; one whose name carries another id
  // or that left the live folder never answers.
  const fs::path moved = sessions / "2026" / "12" / "15" / name;
  fs::create_directories(moved.parent_path());
  fs::rename(first, moved);
  EXPECT_EQ(transcriptOf(), moved.string());
  const fs::path other = sessions / "2026" / "12" / "16" / "rollout-2026-12-16T00-00-00-other.jsonl";
  fs::create_directories(other.parent_path());
  std::ofstream(other) << "{}\n";
  const fs::path archived = bridge.home().home() / ".codex" / "archived_sessions" / name;
  fs::create_directories(archived.parent_path());
  std::ofstream(archived) << "{}\n";
  for (const fs::path& wrong : {other, archived}) {
    std::ofstream(remembered, std::ios::trunc) << Json::array({Json::array({id, wrong.string()})}).dump();
    EXPECT_EQ(transcriptOf(), moved.string()) << wrong;
  }
}

TEST(BridgeRunner, HookErrorAlerts) {
  Bridge bridge;
  namespace alerts = flarepost::HookErrorAlertScheduler;
  const std::string failed =
      R"({"hook_event_name":"StopFailure","session_id":"c1","cwd":"/nowhere/proj","error":"rate_limit","error_details":"429"})";
  const std::string recovered = R"({"hook_event_name":"Stop","session_id":"c1"})";

  bridge.saveConfig([](flarepost::Config& c) { c.agentHookErrorExperimentEnabled = false; });
  EXPECT_EQ(bridge.run({"--source", "claude"}, failed).status, 0);
  EXPECT_EQ(alerts::pendingCount(false), 0);
  // Whatever the setting, a later good event clears the conversation's pending alert.
  alerts::schedule("c1", "StopFailure", "claude", "s", "t", "d", {}, 0);
  ASSERT_EQ(alerts::pendingCount(false), 1);
  bridge.run({"--source", "claude"}, recovered);
  EXPECT_EQ(alerts::pendingCount(false), 0);

  bridge.saveConfig([](flarepost::Config& c) { c.agentHookErrorExperimentEnabled = true; });
  bridge.run({"--source", "claude"}, failed);
  ASSERT_EQ(alerts::pendingCount(false), 1);
  Json store = Json::parse(testsupport::readFile(alerts::pendingFile()));
  EXPECT_EQ(store["c1"]["detail"], "错误：rate_limit\n类型：rate_limit — 429\n项目：proj") << store.dump();
  EXPECT_EQ(store["c1"]["summary"], "API Error (rate_limit): 429");
  EXPECT_EQ(store["c1"]["wireSource"]["cwd"], "/nowhere/proj");
  // Only stops carry alerts: the same failure on another event schedules nothing new.
  alerts::pendingCount(true);
  bridge.run({"--source", "claude", "--event", "Notification"}, failed);
  EXPECT_EQ(alerts::pendingCount(false), 0);
}

// A payload past the input limit is not read on: it counts as an empty one. Below the
// limit, what is stored from a huge payload stays within a budget, under a key that a
// later good event of the same conversation still finds.
TEST(BridgeRunner, HugePayloadsStayOutOfTheStoredAlerts) {
  Bridge bridge;
  namespace alerts = flarepost::HookErrorAlertScheduler;
  bridge.saveConfig([](flarepost::Config& c) { c.agentHookErrorExperimentEnabled = true; });

  const Json overLimit = {{"hook_event_name", "StopFailure"}, {"session_id", "c1"}, {"error", std::string(33 << 20, 'e')}};
  BridgeRun over = bridge.run({"--source", "claude"}, overLimit.dump());
  EXPECT_EQ(over.status, 0);
  EXPECT_EQ(over.signal, 0);
  ASSERT_EQ(over.requests.size(), 1u);
  Json mode = over.requests[0];
  mode.erase("cwd");  // the caller's own folder
  EXPECT_EQ(mode, modeRequest({{"mode", "yellow"}, {"host", "claude"}}));
  EXPECT_EQ(alerts::pendingCount(false), 0);

  const std::string longId(1 << 20, 'c');
  const Json failed = {{"hook_event_name", "StopFailure"},
                       {"session_id", longId},
                       {"cwd", "/nowhere/" + std::string(1 << 20, 'p')},
                       {"error", "rate_limit"},
                       {"error_details", std::string(20 << 20, 'd')}};
  EXPECT_EQ(bridge.run({"--source", "claude"}, failed.dump()).status, 0);
  ASSERT_EQ(alerts::pendingCount(false), 1);
  EXPECT_LT(fs::file_size(alerts::pendingFile()), 64u << 10);
  const Json store = Json::parse(testsupport::readFile(alerts::pendingFile()));
  const std::string detail = store.begin().value()["detail"];
  EXPECT_TRUE(detail.starts_with("错误：rate_limit\n类型：rate_limit — ddd")) << detail.substr(0, 100);

  bridge.run({"--source", "claude"}, Json{{"hook_event_name", "Stop"}, {"session_id", longId}}.dump());
  EXPECT_EQ(alerts::pendingCount(false), 0);
}

// Two long session ids that agree well past any readable cut are two conversations: each
// keeps its pending alert, and one's good Stop clears only its own.
TEST(BridgeRunner, LongSessionIdsThatStartAlikeKeepTheirOwnAlerts) {
  Bridge bridge;
  namespace alerts = flarepost::HookErrorAlertScheduler;
  bridge.saveConfig([](flarepost::Config& c) { c.agentHookErrorExperimentEnabled = true; });
  const Json stop = Json::parse(testsupport::fixtureText("claude-code/permission-request/hooks/008-Stop.json"));
  const std::string common(600, 'p');
  const std::string first = common + "-first";
  const std::string second = common + "-second";
  auto event = [&](const std::string& id, bool failed) {
    Json payload = stop;
    payload["session_id"] = id;
    if (failed) {
      payload["hook_event_name"] = "StopFailure";
      payload["error"] = "rate_limit";
    }
    return payload.dump();
  };
  for (const std::string& id : {first, second}) EXPECT_EQ(bridge.run({"--source", "claude"}, event(id, true)).status, 0);
  ASSERT_EQ(alerts::pendingCount(false), 2);

  EXPECT_EQ(bridge.run({"--source", "claude"}, event(second, false)).status, 0);
  const Json store = Json::parse(testsupport::readFile(alerts::pendingFile()));
  ASSERT_EQ(store.size(), 1u) << store.dump();
  const Json& left = store.begin().value();
  EXPECT_EQ(left["conversationId"], platform::text::storedKey(first));
  EXPECT_EQ(left["wireSource"]["conversationId"], first);
  EXPECT_EQ(bridge.run({"--source", "claude"}, event(first, false)).status, 0);
  EXPECT_EQ(alerts::pendingCount(false), 0);
}

// A payload may name any path as its transcript: one that is no regular file is not
// read, and the hook still ends at once with its usual answer.
TEST(BridgeRunner, ATranscriptPathThatIsNoRegularFileNeverHoldsTheHook) {
  Bridge bridge;
  bridge.saveConfig([](flarepost::Config& c) { c.agentHookErrorExperimentEnabled = true; });
  const fs::path fifo = bridge.home().home() / "transcript.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
    for (const char* event : {"Stop", "PostToolUse"}) {
      SCOPED_TRACE(path + " " + event);
      const Json payload = {{"hook_event_name", event}, {"session_id", "c1"}, {"transcript_path", path}};
      // A read that waits is ended by the run's time-out, by a signal.
      BridgeRun r = bridge.run({"--source", "claude"}, payload.dump());
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.requests.size(), 1u);
    }
  }
}

TEST(BridgeRunner, NoDaemonAndAClosedStdout) {
  Bridge bridge(false);
  BridgeRun r = bridge.run({"--source", "cursor", "--event", "beforeShellExecution"}, "{}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{}");

  // A reader that has gone away must not end the bridge by SIGPIPE.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    ::execl(HARROW_BIN_HARROW_CLI, "harrow-cli", "bridge", "--source", "cursor", "--event", "beforeReadFile",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[0]);
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BridgeRunner, CursorWorkspaceStepsRunForAnySpellingOfCursor) {
  Bridge bridge;
  bridge.saveConfig([](flarepost::Config& c) {
    c.globalRulesEnabled = true;
    c.globalRulesCursorFile = true;
    c.globalRules.push_back({.id = "r1", .title = "Brief", .body = "Be brief.", .enabled = true, .syncToCloud = true, .updatedAt = 0, .cloudSyncedAt = std::nullopt});
  });
  const fs::path project = bridge.home().home() / "proj";
  fs::create_directories(project);
  const std::string payload = R"({"conversation_id":"c1","workspace_roots":[")" + project.string() + R"("]})";
  BridgeRun r = bridge.run({"--source", "Cursor", "--event", "afterFileEdit"}, payload);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(project / ".cursor" / "rules" / "sable.mdc"));
  EXPECT_TRUE(fs::exists(project / ".gitignore"));
  // The home folder as workspace is never written into.
  bridge.run({"--source", "cursor", "--event", "afterFileEdit"},
             R"({"workspace_roots":[")" + bridge.home().home().string() + R"("]})");
  EXPECT_FALSE(fs::exists(bridge.home().home() / ".cursor" / "rules" / "sable.mdc"));
}

// The project's ".gitignore" is the user's file: it keeps its mode, and one its owner made
// read-only is left as it is, which keeps the project out of the rules channel.
TEST(BridgeRunner, TheProjectGitignoreKeepsItsModeAndAReadOnlyOneIsLeftAlone) {
  Bridge bridge;
  bridge.saveConfig([](flarepost::Config& c) {
    c.globalRulesEnabled = true;
    c.globalRulesCursorFile = true;
    c.globalRules.push_back({.id = "r1", .title = "Brief", .body = "Be brief.", .enabled = true, .syncToCloud = true,
                             .updatedAt = 0, .cloudSyncedAt = std::nullopt});
  });
  struct Case {
    const char* name;
    fs::perms mode;
    bool written;
  };
  for (const Case& c : {Case{"private", fs::perms(0600), true}, Case{"read-only", fs::perms(0444), false}}) {
    SCOPED_TRACE(c.name);
    const fs::path project = bridge.home().home() / c.name;
    fs::create_directories(project);
    const fs::path gitignore = project / ".gitignore";
    std::ofstream(gitignore) << "node_modules/\n";
    fs::permissions(gitignore, c.mode);
    const Json payload = {{"conversation_id", "c1"}, {"workspace_roots", {project.string()}}};
    EXPECT_EQ(bridge.run({"--source", "cursor", "--event", "afterFileEdit"}, payload.dump()).status, 0);
    EXPECT_EQ(fs::status(gitignore).permissions(), c.mode);
    const std::string text = testsupport::readFile(gitignore);
    EXPECT_EQ(text.find(".cursor/rules/sable.mdc") != std::string::npos, c.written) << text;
    EXPECT_EQ(fs::exists(project / ".cursor" / "rules" / "sable.mdc"), c.written);
    if (!c.written) {
      EXPECT_EQ(text, "node_modules/\n");
    }
  }
}

// A repository's links never lead the Cursor steps' writes out of the project: a linked
// ".gitignore" (to Claude Code's settings, to a shell rc file) is left alone and keeps the
// project out; a linked ".cursor" or ".cursor/rules" keeps it out too, and their targets
// get neither a rules file nor an MCP registration. A link at the rules file itself is
// replaced by the project's own file.
TEST(BridgeRunner, LinksInAProjectAreNeverWrittenThrough) {
  Bridge bridge;
  const fs::path home = bridge.home().home();
  fs::create_directories(home / ".cursor");  // Cursor is installed: the MCP step runs too
  enableCursorRulesAndMcp(bridge);
  const std::string settings = "{\n  \"hooks\": {}\n}\n";
  const std::string rc = "export PATH=$HOME/bin:$PATH\n";
  struct Case {
    const char* name;
    const char* link;     // in the project
    fs::path target;      // outside it
    bool folder;          // the target is a folder
    bool taken;           // the project gets its rules file and is tracked
  };
  const fs::path outside = home / "outside";
  const std::vector<Case> cases = {
      {"gitignore to settings", ".gitignore", home / ".claude" / "settings.json", false, false},
      {"gitignore to rc file", ".gitignore", home / ".bashrc", false, false},
      {"cursor folder", ".cursor", outside / "cursor", true, false},
      {"rules folder", ".cursor/rules", outside / "rules", true, false},
      {"rules file", ".cursor/rules/sable.mdc", outside / "sable.mdc", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = home / "work" / c.name;
    fs::create_directories(project);
    ASSERT_EQ(platform::process::run({"/usr/bin/git", "init", "-q", project.string()}, {})->exitCode, 0);
    fs::create_directories((project / c.link).parent_path());
    fs::create_directories(c.target.parent_path());
    if (c.folder) fs::create_directories(c.target);
    else std::ofstream(c.target) << (c.target.filename() == ".bashrc" ? rc : settings);
    const std::string before = c.folder ? "" : testsupport::readFile(c.target);
    fs::create_symlink(c.target, project / c.link);

    const Json payload = {{"conversation_id", "c1"}, {"workspace_roots", {project.string()}}};
    EXPECT_EQ(bridge.run({"--source", "cursor", "--event", "afterFileEdit"}, payload.dump()).status, 0);

    if (c.folder) {
      EXPECT_TRUE(fs::is_empty(c.target));
    } else {
      EXPECT_EQ(testsupport::readFile(c.target), before);
    }
    const fs::path rules = project / ".cursor" / "rules" / "sable.mdc";
    EXPECT_EQ(fs::is_regular_file(fs::symlink_status(rules)), c.taken);
    const std::string tracker = testsupport::readFile(bridge.home().dataRoot() / "cursor-project-rules-tracker.json");
    EXPECT_EQ(tracker.find(project.string()) != std::string::npos, c.taken) << tracker;
    // The links the user's repository holds stay; only our own file's name is ours to replace.
    EXPECT_EQ(fs::is_symlink(project / c.link), !c.taken);
  }
}

// A hook run that must stay small: its exit status (128 + the signal that ended it) and
// the most memory it held resident.
struct BoundedRun {
  int status = -1;
  long peakKiB = 0;
};

// Runs harrow-cli bridge as Cursor runs a hook, with `input` on its standard input, its
// address space limited to `addressSpace` bytes (not under the address sanitizer) and its
// processor time to a minute, which ends a run that never would.
BoundedRun runBridgeBounded(const std::vector<std::string>& args, const std::string& input, rlim_t addressSpace) {
  testsupport::TempDir dir;
  const fs::path inputFile = dir.write("input.json", input);
  std::vector<std::string> argv{HARROW_BIN_HARROW_CLI, "bridge"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The environment Bridge::run gives: no terminal of the developer's leaks in.
  std::vector<char*> cenv;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("TTY=") || v.starts_with("CMUX_") || v.starts_with("SABLE_CURSOR_USER_DATA_DIR=")) continue;
    cenv.push_back(*e);
  }
  cenv.push_back(nullptr);
  // Everything the child needs is made before fork: the test daemon's threads run meanwhile.
  const bool limited = !testsupport::underAddressSanitizer();
  const rlimit space{addressSpace, addressSpace};
  const rlimit cpu{60, 60};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(inputFile.c_str(), O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    if ((limited && ::setrlimit(RLIMIT_AS, &space) != 0) || ::setrlimit(RLIMIT_CPU, &cpu) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  BoundedRun run;
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peakKiB = usage.ru_maxrss;
  return run;
}

// A repository's ".gitignore" and rules file linked to a file that never ends, and its MCP
// file a sparse one of 256 MiB: the Cursor hook reads each only up to its budget, leaves the
// project as it was, and ends within an address space that the files would overflow, its
// peak memory near that of a hook in an ordinary repository.
TEST(BridgeRunner, ACursorHookReadsAProjectsFilesOnlyWithinTheirBudget) {
  const fs::path pagemap = "/proc/self/pagemap";
  if (!fs::exists(pagemap)) GTEST_SKIP() << "no " << pagemap;
  Bridge bridge;
  const fs::path home = bridge.home().home();
  fs::create_directories(home / ".cursor");
  enableCursorRulesAndMcp(bridge);
  auto hook = [](const fs::path& project) {
    const Json payload = {{"conversation_id", "c1"}, {"workspace_roots", {project.string()}}};
    return runBridgeBounded({"--source", "cursor", "--event", "afterFileEdit"}, payload.dump(), rlim_t{512} << 20);
  };
  const fs::path ordinary = home / "work/ordinary";
  const fs::path project = home / "work/repo";
  for (const fs::path& p : {ordinary, project}) {
    fs::create_directories(p / ".cursor/rules");
    ASSERT_EQ(platform::process::run({"/usr/bin/git", "init", "-q", p.string()}, {})->exitCode, 0);
  }
  const BoundedRun baseline = hook(ordinary);
  ASSERT_EQ(baseline.status, 0);
  ASSERT_TRUE(fs::exists(ordinary / ".cursor/rules/sable.mdc"));
  fs::create_symlink(pagemap, project / ".gitignore");
  fs::create_symlink(pagemap, project / ".cursor/rules/sable.mdc");
  const fs::path mcp = project / ".cursor/mcp.json";
  std::ofstream(mcp).close();
  fs::resize_file(mcp, std::size_t{256} << 20);

  const BoundedRun run = hook(project);
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(run.peakKiB, baseline.peakKiB + 64 * 1024) << "an ordinary repository's hook: " << baseline.peakKiB << " KiB";

  EXPECT_TRUE(fs::is_symlink(project / ".gitignore"));
  EXPECT_TRUE(fs::is_symlink(project / ".cursor/rules/sable.mdc"));
  EXPECT_EQ(fs::file_size(mcp), std::size_t{256} << 20);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(project / ".cursor")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mcp.json", "rules"}));
  const auto tracker = platform::files::read(bridge.home().dataRoot() / "cursor-project-rules-tracker.json");
  EXPECT_EQ(tracker.value_or("").find(project.string()), std::string::npos);
}

TEST(BridgeRunner, ParallelCursorEventsOnANewWorkspaceKeepTheTrackersWhole) {
  Bridge bridge;
  fs::create_directories(bridge.home().home() / ".cursor");
  enableCursorRulesAndMcp(bridge);
  std::vector<fs::path> projects;
  for (int i = 0; i < 8; ++i) {
    projects.push_back(bridge.home().home() / ("proj" + std::to_string(i % 2)));
    fs::create_directories(projects.back());
  }
  std::vector<std::thread> hooks;
  std::vector<int> statuses(projects.size(), -1);
  for (std::size_t i = 0; i < projects.size(); ++i) {
    hooks.emplace_back([&, i] {
      const std::string payload = R"({"conversation_id":"c","workspace_roots":[")" + projects[i].string() + R"("]})";
      statuses[i] = bridge.run({"--source", "cursor", "--event", "afterFileEdit"}, payload).status;
    });
  }
  for (auto& t : hooks) t.join();
  for (int s : statuses) EXPECT_EQ(s, 0);
  const fs::path root = bridge.home().dataRoot();
  for (const char* tracker : {"mcp-workspace-enabled.json", "cursor-project-rules-tracker.json"}) {
    Json doc = Json::parse(testsupport::readFile(root / tracker), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << tracker;
    auto paths = doc.at("paths").get<std::vector<std::string>>();
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{projects[0].string(), projects[1].string()})) << tracker;
  }
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(fs::exists(projects[i] / ".cursor" / "mcp.json"));
}

TEST(BridgeRunnerParts, ParseOptions) {
  using O = BridgeRunner::Options;
  struct Case {
    std::vector<std::string> args;
    O expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{}, O{"unknown", std::nullopt, std::nullopt}},
           {{"--source", "cursor", "--event", "stop", "--timeout", "30"}, O{"cursor", "stop", 30.0}},
           {{"--source", "--event", "x"}, O{"--event", std::nullopt, std::nullopt}},
           {{"--event", ""}, O{"unknown", "", std::nullopt}},
           {{"stray", "--source", "a", "--source", "b", "--timeout"}, O{"b", std::nullopt, std::nullopt}},
           {{"--timeout", "5", "--timeout", "soon"}, O{"unknown", std::nullopt, std::nullopt}},
           {{"--timeout", " 5"}, O{"unknown", std::nullopt, std::nullopt}},
           {{"--timeout", "5 "}, O{"unknown", std::nullopt, std::nullopt}},
           {{"--timeout", "+2.5"}, O{"unknown", std::nullopt, 2.5}},
           {{"--timeout", "1e2"}, O{"unknown", std::nullopt, 100.0}},
           {{"--timeout", "-1"}, O{"unknown", std::nullopt, std::nullopt}},
           {{"--timeout", "inf"}, O{"unknown", std::nullopt, std::nullopt}},
           {{"--timeout", "nan"}, O{"unknown", std::nullopt, std::nullopt}},
       }) {
    EXPECT_EQ(BridgeRunner::parse(c.args), c.expected) << testing::PrintToString(c.args);
  }
}

TEST(BridgeRunnerParts, ToolNamesAndTopics) {
  struct NameCase {
    std::string payload;
    std::optional<std::string> name;
  };
  for (const NameCase& c : std::initializer_list<NameCase>{
           {R"({"tool_name":" Bash ","toolName":"x"})", "Bash"},
           {R"({"tool_name":" ","name":"n"})", "n"},
           {R"({"tool_call":{"tool_name":"t"},"tool":{"name":"u"}})", "t"},
           {R"({"toolCall":"str","tool":{"name":" u "}})", "u"},
           {R"({"tool":{"name":""}})", std::nullopt},
       }) {
    EXPECT_EQ(StopSafetyNet::resolvedToolName(Json::parse(c.payload)), c.name) << c.payload;
  }

  const Json prompt = Json::parse(R"({"prompt":"  ","user_prompt":" hi "})");
  EXPECT_EQ(BridgeRunner::extractTopic("beforeSubmitPrompt", "UserPromptSubmit", prompt), "hi");
  EXPECT_EQ(BridgeRunner::extractTopic("x", "UserPromptSubmit", prompt), "hi");
  EXPECT_EQ(BridgeRunner::extractTopic("user_prompt_submit", "user_prompt_submit", prompt), "hi");
  EXPECT_EQ(BridgeRunner::extractTopic("Stop", "Stop", prompt), std::nullopt);
  std::string han;
  for (int i = 0; i < 130; ++i) han += "\u4e2d";
  const Json chinese = {{"prompt", han}};
  EXPECT_EQ(BridgeRunner::extractTopic("", "UserPromptSubmit", chinese)->size(), 120u * 3);

  struct ToolCase {
    std::string payload;
    bool ask, codexInput;
  };
  for (const ToolCase& c : std::initializer_list<ToolCase>{
           {R"({"tool_name":"AskUserQuestion"})", true, false},
           {R"({"tool_name":"ask_user_question"})", true, false},
           {R"({"toolName":"request_user_input"})", true, true},
           {R"({"tool_name":"Request-User.Input"})", true, true},
           {R"({"tool_name":"ask_user"})", false, false},
           {R"({"name":"AskUserQuestion"})", false, false},
       }) {
    const Json j = Json::parse(c.payload);
    EXPECT_EQ(BridgeRunner::isAskUserQuestion(j), c.ask) << c.payload;
    EXPECT_EQ(BridgeRunner::isCodexRequestUserInputTool(j), c.codexInput) << c.payload;
  }
  EXPECT_TRUE(BridgeRunner::isCodexWaitingForInput(Json::parse(R"({"status":"WaitingForInput"})"), "Stop"));
  EXPECT_FALSE(BridgeRunner::isCodexWaitingForInput(Json::parse(R"({"status":" waiting_for_input"})"), "Stop"));
  EXPECT_TRUE(BridgeRunner::isCodexWaitingForInput(Json::parse(R"({"tool_name":"request_user_input"})"), "pre_tool_use"));
  EXPECT_FALSE(BridgeRunner::isCodexWaitingForInput(Json::parse(R"({"tool_name":"request_user_input"})"), "PostToolUse"));
}

}  // namespace bridge_runner_test
