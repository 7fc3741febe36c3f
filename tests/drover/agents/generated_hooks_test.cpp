/*
 * Exercises the generated hook integrations of the "cline", "hermes" and "opencode" profiles. It
 * covers the generated text, install and uninstall on disk, and what the generated code does when
 * bash, python3 or node runs it. The fixture sets HOME to a path full of shell metacharacters and
 * places an executable bridge script beside a registered running executable. It also sets the
 * socket, port and terminal variables the generated code must pass on. The bridge records each
 * call as a JSON file named by step and pid, and calls() reads them back in order. Harness scripts
 * play the host programs, loading a plugin and driving its hooks with steps read from stdin.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "drover/src/agents/hook_manager.h"
#include "drover/src/agents/profiles.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace generated_hooks_test {

using namespace vireo_drover::agents;
using platform::json::Json;
using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Records each call as <seq>-<pid>.json in $FAKE_BRIDGE_OUT and may print a canned reply.
constexpr std::string_view kFakeBridge = R"(#!/usr/bin/python3
import json, os, sys
data = sys.stdin.buffer.read().decode("utf-8", "replace")
out = os.environ.get("FAKE_BRIDGE_OUT")
if out:
    record = {"argv": sys.argv, "env": dict(os.environ), "stdin": data}
    tmp = os.path.join(out, ".tmp-%d" % os.getpid())
    with open(tmp, "w") as f:
        json.dump(record, f)
    seq = int(os.environ.get("FAKE_BRIDGE_SEQ", "0"))
    os.rename(tmp, os.path.join(out, "%08d-%d.json" % (seq, os.getpid())))
reply = os.environ.get("FAKE_BRIDGE_REPLY")
if reply:
    sys.stdout.write(reply + "\n")
code = int(os.environ.get("FAKE_BRIDGE_EXIT", "0"))
if code:
    sys.stderr.write("bridge broke\n")
sys.exit(code)
)";

// Plays Hermes: loads the plugin folder, collects what register() registers, calls the hooks
// listed on stdin one by one and waits for the plugin's threads after each.
constexpr std::string_view kHermesHarness = R"(import importlib.util, json, os, sys, threading
folder = sys.argv[1]
found = importlib.util.spec_from_file_location(
    "drover_plugin", os.path.join(folder, "__init__.py"), submodule_search_locations=[folder])
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
hooks = {}
class Ctx:
    def register_hook(self, name, fn):
        hooks[name] = fn
module.register(Ctx())
for i, step in enumerate(json.load(sys.stdin)):
    os.environ["FAKE_BRIDGE_SEQ"] = str(i)
    for key, value in step.get("env", {}).items():
        os.environ[key] = value
    hooks[step["hook"]](*step.get("args", []), **step.get("kwargs", {}))
    for t in threading.enumerate():
        if t is not threading.main_thread():
            t.join(10)
print(json.dumps({"registered": list(hooks)}))
)";

// Plays OpenCode: imports the module, feeds events, records the client's posts.
constexpr std::string_view kOpenCodeHarness = R"(import fs from "node:fs";
import { pathToFileURL } from "node:url";
const mod = await import(pathToFileURL(process.argv[2]).href);
const input = JSON.parse(fs.readFileSync(0, "utf8"));
const posts = [];
const client = {
  fetch: async (url, init) => {
    posts.push({ url: String(url), method: init.method, body: JSON.parse(init.body) });
    return { ok: true };
  },
};
let now = 1000000;
Date.now = () => now;
const hooks = await mod.server({ client: input.noFetch ? {} : client, serverUrl: new URL("http://127.0.0.1:5123") });
const env = {};
await hooks["shell.env"]({}, { env });
process.on("exit", () =>
  fs.writeSync(1, JSON.stringify({ posts, env, name: hooks.name, description: hooks.description,
                                    defaultIsServer: mod.default === mod.server })));
for (let i = 0; i < input.steps.length; i++) {
  const step = input.steps[i];
  process.env.FAKE_BRIDGE_SEQ = String(i);
  if (step.now !== undefined) now = step.now;
  if ("reply" in step) process.env.FAKE_BRIDGE_REPLY = step.reply;
  if ("exit" in step) process.env.FAKE_BRIDGE_EXIT = String(step.exit);
  if (step.event) await hooks.event({ event: step.event });
  if (step.dispose) await hooks.dispose();
}
)";

// One recorded bridge run, read from the file the bridge script writes.
struct Call {
  // Full command line; argv[0] is the bridge's own path as the generated code invoked it.
  std::vector<std::string> argv;
  // The bridge's environment as a JSON object, for checking values passed through.
  Json env;
  Json payload;  // stdin parsed as JSON, or the raw text as a string
  std::string stdin_text;
};

// HOME holds a quote, a backslash, command substitutions, a line break and non-ASCII text,
// so any place that lets the path become code shows up as a broken run or a stray file.
struct GeneratedHooks : ::testing::Test {
  TempDir root;
  TempDir app;
  fs::path home = root / "it's \\ $(touch pwned) `touch pwned2` \"q\"\nline ü€";
  fs::path calls_dir = root / "calls";
  fs::path work = root / "work";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv harrow_home{"HARROW_HOME", std::nullopt};
  ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  // select() writes this file to narrow which events a profile enables.
  ScopedEnv selections{"DROVER_HOOK_SELECTIONS_PATH", (root / "selections.json").string()};
  // The socket path sits under the metacharacter-laden HOME and adds its own "$(x)", so it must
  // reach the bridge quoted and unchanged.
  ScopedEnv socket{"DROVER_HOOK_SOCKET", (home / "hub $(x).sock").string()};
  ScopedEnv port{"DROVER_HOOK_PORT", "17894"};
  // Tells the bridge script where to record. The next three are cleared so values from the outer
  // environment cannot change replies, exit codes or step numbers.
  ScopedEnv out{"FAKE_BRIDGE_OUT", calls_dir.string()};
  ScopedEnv reply{"FAKE_BRIDGE_REPLY", std::nullopt};
  ScopedEnv exit_code{"FAKE_BRIDGE_EXIT", std::nullopt};
  ScopedEnv seq{"FAKE_BRIDGE_SEQ", std::nullopt};
  ScopedEnv tmux{"TMUX", std::nullopt};
  // A fixed TTY lets tests check that the generated code passes it through.
  ScopedEnv tty{"TTY", "/dev/pts/77"};

  GeneratedHooks() {
    fs::create_directories(home);
    fs::create_directories(calls_dir);
    fs::create_directories(work);
    // An empty file registered below as the running executable; the bridge script sits next to it
    // in bin.
    app.write("bin/app", "");
    auto bridge = app.write("bin/drover-bridge", kFakeBridge);
    ::chmod(bridge.c_str(), 0755);
    // Runs after both files exist; the destructor clears it again so other tests see the real
    // executable.
    hook_manager::set_running_executable_for_testing(app / "bin/app");
  }
  ~GeneratedHooks() override { hook_manager::set_running_executable_for_testing(std::nullopt); }

  // Dereferences the optional without checking, so only known profile ids may be passed. path_of
  // likewise calls value(), which throws when there is no config path.
  HookProfile profile(const std::string& id) const { return *profiles::profile_for_agent(id); }
  fs::path path_of(const std::string& id) const { return profiles::config_path_for(profile(id)).value(); }
  std::expected<void, std::string> install(const std::string& id) { return profiles::install_at(profile(id), path_of(id)); }
  std::expected<void, std::string> uninstall(const std::string& id) {
    return profiles::uninstall_at(profile(id), path_of(id));
  }
  // A selection maps a profile id to the list of event names it should keep.
  void select(const Json& selection) const { root.write("selections.json", selection.dump()); }
  // The bridge path the generated code is expected to call, under HOME.
  fs::path bridge() const { return home / ".drover/bin/drover-bridge"; }

  // Waits (bounded) until at least n calls are recorded; returns them in sequence order.
  std::vector<Call> calls(std::size_t n = 0) const {
    // Ten-second bound: when fewer than n records appear, whatever exists is returned. The test
    // then fails on a size check instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<fs::path> files;
    for (;;) {
      files.clear();
      for (const auto& e : fs::directory_iterator(calls_dir))
        if (e.path().extension() == ".json") files.push_back(e.path());
      if (files.size() >= n || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Names start with the step number padded to eight digits, so byte order equals step order.
    // The pid suffix keeps two calls of one step apart.
    std::sort(files.begin(), files.end());
    std::vector<Call> out;
    for (const auto& f : files) {
      Json record = Json::parse(testsupport::readFile(f));
      Call c{record["argv"].get<std::vector<std::string>>(), record["env"], Json(), record["stdin"]};
      // Parsing with exceptions off keeps a non-JSON stdin from throwing here.
      c.payload = Json::parse(c.stdin_text, nullptr, false);
      out.push_back(std::move(c));
    }
    return out;
  }

  // The HOME path holds `$(touch pwned)` and a backtick touch. If any generated code let that text
  // run in a shell, one of these files would appear in the working folder or HOME.
  void expect_no_injection() const {
    for (const char* name : {"pwned", "pwned2"}) {
      EXPECT_FALSE(fs::exists(work / name)) << name;
      EXPECT_FALSE(fs::exists(home / name)) << name;
    }
  }

  // Runs argv in work with input on stdin and a 60-second limit. A failure to start is reported,
  // and an empty Result is returned so callers keep going.
  platform::process::Result run(const std::vector<std::string>& argv, const std::string& input) const {
    platform::process::Options o;
    o.input = input;
    o.timeout = std::chrono::seconds(60);
    o.cwd = work.string();
    auto r = platform::process::run(argv, o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : platform::process::Result{};
  }

  // Runs the Hermes steps; returns the harness's report.
  Json run_hermes(const Json& steps) const {
    auto harness = root.write("hermes_harness.py", kHermesHarness);
    // The harness gets the plugin folder as its only argument and the steps as JSON on stdin.
    auto r = run({"/usr/bin/python3", harness.string(), path_of("hermes").string()}, steps.dump());
    // An exception in any hook would show up as a non-zero exit or stderr text, so these checks
    // also prove hooks fail quietly.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Parsed leniently: a harness that printed nothing gives a discarded value, so field checks
    // fail instead of throwing.
    return Json::parse(r.out, nullptr, false);
  }

  Json run_opencode(const Json& input, std::string* err = nullptr) const {
    auto harness = root.write("opencode_harness.mjs", kOpenCodeHarness);
    // Node refuses module paths holding a backslash; the copy keeps the embedded values.
    auto module = root.write("drover.mjs", testsupport::readFile(path_of("opencode")));
    // The harness imports the copied module and prints its report when node exits.
    auto r = run({"node", harness.string(), module.string()}, input.dump());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (err) *err = r.err;
    return Json::parse(r.out, nullptr, false);
  }
};

// ---------------------------------------------------------------- Cline

TEST_F(GeneratedHooks, ClineScriptIsFiveLinesWithQuotedCommand) {
  auto script = profiles::executable_hook_script(profile("cline"), "PreToolUse");
  ASSERT_TRUE(script) << script.error();
  // The socket and bridge paths go through shell_quote, while the port is written bare.
  const std::string expected_command = "/usr/bin/env DROVER_HOOK_SOCKET=" +
                                       hook_manager::shell_quote((home / "hub $(x).sock").string()) +
                                       " DROVER_HOOK_PORT=17894 " + hook_manager::shell_quote(bridge().string()) +
                                       " --source cline --event PreToolUse";
  // Five lines: shebang, marker, read stdin, pipe it to the bridge in the background with its
  // output discarded, then print the answer at once. The host therefore never waits on the bridge.
  EXPECT_EQ(*script, "#!/bin/bash\n# Drover managed integration: cline\nINPUT=$(cat)\nprintf '%s' \"$INPUT\" | " +
                         expected_command + " >/dev/null 2>&1 &\nprintf '{\"cancel\":false}'\n");
}

TEST_F(GeneratedHooks, ClineInstallNarrowingAndRemovalKeepUserScripts) {
  const fs::path folder = path_of("cline");
  ASSERT_TRUE(install("cline"));
  // Every event of the profile gets its own script, with mode exactly 0755.
  for (const auto& e : profile("cline").events) {
    struct stat st{};
    ASSERT_EQ(::stat((folder / e.name).c_str(), &st), 0) << e.name;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << e.name;
  }
  // A user's own script takes the place of one the hub no longer needs.
  fs::remove(folder / "TaskStart");
  const std::string user_script = "#!/bin/bash\necho mine\n";
  std::ofstream(folder / "TaskStart") << user_script;

  // Keeping only PreToolUse makes a reinstall drop the other managed scripts, while the user's
  // TaskStart, which has no marker, stays.
  select({{"cline", {"PreToolUse"}}});
  // The inode taken before the reinstall shows whether PreToolUse was replaced.
  struct stat before{};
  ::stat((folder / "PreToolUse").c_str(), &before);
  ASSERT_TRUE(install("cline"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"PreToolUse", "TaskStart"}));
  EXPECT_EQ(testsupport::readFile(folder / "TaskStart"), user_script);
  struct stat after{};
  ::stat((folder / "PreToolUse").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged script is not rewritten";

  // Removal deletes only managed scripts and keeps the folder, since a user script remains in it.
  ASSERT_TRUE(uninstall("cline"));
  EXPECT_EQ(testsupport::readFile(folder / "TaskStart"), user_script);
  EXPECT_FALSE(fs::exists(folder / "PreToolUse"));
  EXPECT_TRUE(fs::is_directory(folder));

  // With the folder gone, removal succeeds and does not recreate it.
  fs::remove_all(folder);
  EXPECT_TRUE(uninstall("cline")) << "removal without the folder succeeds";
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(GeneratedHooks, ClineInstallRefusesToReplaceAUserScriptOfASelectedEvent) {
  const fs::path folder = path_of("cline");
  // A script without the marker at a selected event's path blocks install. The error names that
  // path and the file is untouched; removal still succeeds and leaves the file in place.
  fs::create_directories(folder);
  std::ofstream(folder / "PreToolUse") << "#!/bin/bash\necho mine\n";
  auto result = install("cline");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find((folder / "PreToolUse").string()), std::string::npos) << result.error();
  EXPECT_EQ(testsupport::readFile(folder / "PreToolUse"), "#!/bin/bash\necho mine\n");
  EXPECT_EQ(profiles::uninstall_at(profile("cline"), folder).has_value(), true);
  EXPECT_TRUE(fs::exists(folder / "PreToolUse"));
}

TEST_F(GeneratedHooks, ClineScriptRunByBashHandsThePayloadToTheBridgeAndAlwaysAnswers) {
  ASSERT_TRUE(install("cline"));
  // The payload carries a quote, a command substitution, non-ASCII text and an escaped newline,
  // and it must reach the bridge's stdin byte for byte.
  const std::string payload = R"({"hookName":"PreToolUse","text":"it's $(rm -rf x) ü\n"})";
  const fs::path script = path_of("cline") / "PreToolUse";

  // The script runs in work, so anything its text let run would leave files there.
  auto r = run({"/bin/bash", script.string()}, payload);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, R"({"cancel":false})");
  auto recorded = calls(1);
  ASSERT_EQ(recorded.size(), 1u);
  // The bridge receives exactly its path, the source and the event, with no shell words added.
  EXPECT_EQ(recorded[0].argv,
            (std::vector<std::string>{bridge().string(), "--source", "cline", "--event", "PreToolUse"}));
  EXPECT_EQ(recorded[0].stdin_text, payload);
  EXPECT_EQ(recorded[0].env["DROVER_HOOK_SOCKET"], (home / "hub $(x).sock").string());
  EXPECT_EQ(recorded[0].env["DROVER_HOOK_PORT"], "17894");

  // With the bridge gone the script still exits 0 with the same answer, since the bridge runs in
  // the background with its output and errors discarded.
  fs::remove(bridge());
  r = run({"/bin/bash", script.string()}, payload);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, R"({"cancel":false})");
  expect_no_injection();
}

// ---------------------------------------------------------------- Hermes

TEST_F(GeneratedHooks, HermesFilesCarryMarkerManifestAndDataOnlyValues) {
  // Two files in this order: the manifest, then the module, each starting with the marker line.
  auto files = profiles::hermes_plugin_files(profile("hermes"));
  ASSERT_TRUE(files) << files.error();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].first, "plugin.yaml");
  EXPECT_EQ((*files)[0].second,
            "# Drover managed integration: hermes\nname: drover\nversion: 1.0.0\n"
            "description: Forward Hermes Agent plugin hooks to Drover\nprovides_hooks:\n"
            "  - on_session_start\n  - pre_llm_call\n  - pre_tool_call\n  - post_tool_call\n"
            "  - post_llm_call\n  - on_session_end\n  - on_session_finalize\n  - on_session_reset\n");
  EXPECT_EQ((*files)[1].first, "__init__.py");
  EXPECT_TRUE((*files)[1].second.starts_with(
      "# Drover managed integration: hermes\n\"\"\"Drover Hermes plugin.\n\nGenerated by Drover. Reinstall from "
      "settings if you need to refresh it.\n\"\"\"\n"));

  // The embedded values read back exactly as data.
  ASSERT_TRUE(install("hermes"));
  // Importing the generated module and printing its constants shows the HOME and socket text were
  // embedded as literal data, because they read back equal to the original strings.
  auto probe = root.write("probe.py", R"(import importlib.util, json, os, sys
found = importlib.util.spec_from_file_location("p", os.path.join(sys.argv[1], "__init__.py"))
m = importlib.util.module_from_spec(found)
found.loader.exec_module(m)
print(json.dumps({"args": m.BRIDGE_ARGS, "env": m.BRIDGE_ENV, "events": sorted(m.ENABLED_EVENTS)}))
)");
  auto r = run({"/usr/bin/python3", probe.string(), path_of("hermes").string()}, "");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Json got = Json::parse(r.out);
  EXPECT_EQ(got["args"], Json({bridge().string(), "--source", "hermes"}));
  EXPECT_EQ(got["env"]["DROVER_HOOK_SOCKET"], (home / "hub $(x).sock").string());
  // With no selection file, every event of the profile is enabled.
  EXPECT_EQ(got["events"].size(), profile("hermes").events.size());
  expect_no_injection();
}

TEST_F(GeneratedHooks, HermesHooksMapToPayloads) {
  ASSERT_TRUE(install("hermes"));
  // Each step gets its own FAKE_BRIDGE_SEQ, so records sort by step. Reset sends nothing, and
  // task_id t9 wins over session_id. An id already starting with "hermes-" is not prefixed again.
  // An empty error gives PostToolUse and "boom" gives PostToolUseFailure. A non-string
  // conversation_id is JSON-dumped. An empty assistant_response sends nothing, as does a tool call
  // with no id. Finalize trims "  s1  " and forgets the session, so the next prompt sends
  // SessionStart and UserPromptSubmit together.
  const Json steps = Json::parse(R"([
    {"hook":"on_session_start","kwargs":{"session_id":"s1","model":"m","platform":"cli","cwd":"/w ü"}},
    {"hook":"on_session_reset","kwargs":{"session_id":"s1","platform":"cli"}},
    {"hook":"pre_llm_call","kwargs":{"session_id":"s1","user_message":"hi ü","model":"m","platform":"cli"}},
    {"hook":"pre_tool_call","kwargs":{"tool_name":"terminal","args":{"command":"ls"},"task_id":"t9","session_id":"s1"}},
    {"hook":"pre_tool_call","kwargs":{"tool_name":"","args":["x"],"session_id":"hermes-already"}},
    {"hook":"post_tool_call","kwargs":{"tool_name":"terminal","args":{},"result":{"error":""},"task_id":"s1"}},
    {"hook":"post_tool_call","kwargs":{"tool_name":"terminal","args":{},"result":{"error":"boom"},"task_id":"s1"}},
    {"hook":"post_tool_call","kwargs":{"tool_name":"terminal","task_id":"","session_id":"","conversation_id":{"n":1}}},
    {"hook":"post_llm_call","kwargs":{"session_id":"s1","assistant_response":""}},
    {"hook":"post_llm_call","kwargs":{"session_id":"s1","assistant_response":"done"}},
    {"hook":"pre_tool_call","kwargs":{"tool_name":"x"}},
    {"hook":"on_session_end","kwargs":{"session_id":"s1","completed":true,"interrupted":false,"model":"m","platform":"cli"}},
    {"hook":"on_session_finalize","kwargs":{"session_id":"  s1  "}},
    {"hook":"pre_llm_call","kwargs":{"session_id":"s1","user_message":"again"}}
  ])");
  Json report = run_hermes(steps);
  // register must register all eight hooks, in this order.
  EXPECT_EQ(report["registered"], Json({"on_session_start", "pre_llm_call", "pre_tool_call", "post_tool_call",
                                        "post_llm_call", "on_session_end", "on_session_finalize",
                                        "on_session_reset"}));
  auto recorded = calls();
  std::vector<std::string> seen;
  for (const auto& c : recorded)
    seen.push_back(c.payload.value("hook_event_name", "?") + "@" + c.payload.value("session_id", "?"));
  // The last step sends two payloads at once, in either order.
  ASSERT_GE(seen.size(), 2u);
  // Both records of the last step share one step number, so only their pid orders them; sorting
  // the last two makes the check independent of that.
  std::sort(seen.end() - 2, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "SessionStart@hermes-s1",  // reset of a started session reports nothing
                      "UserPromptSubmit@hermes-s1", "PreToolUse@hermes-t9", "PreToolUse@hermes-already",
                      "PostToolUse@hermes-s1", "PostToolUseFailure@hermes-s1", R"(PostToolUse@hermes-{"n": 1})",
                      "Notification@hermes-s1", "Stop@hermes-s1", "SessionEnd@hermes-s1",
                      // forgotten on finalize: the next prompt starts the session again
                      "SessionStart@hermes-s1", "UserPromptSubmit@hermes-s1"}));
  ASSERT_EQ(recorded.size(), seen.size());
  // SessionStart carries cwd, platform, model and an empty message.
  EXPECT_EQ(recorded[0].payload, Json::parse(R"({"hook_event_name":"SessionStart","session_id":"hermes-s1",
      "cwd":"/w ü","platform":"cli","model":"m","message":""})"));
  EXPECT_NE(recorded[0].stdin_text.find("ü"), std::string::npos) << "non-ASCII kept";
  EXPECT_EQ(recorded[1].payload["prompt"], "hi ü");
  // The prompt's kwargs have no cwd, so this one comes from the session's start.
  EXPECT_EQ(recorded[1].payload["cwd"], "/w ü") << "the session's folder is remembered";
  EXPECT_EQ(recorded[2].payload["tool_name"], "terminal");
  EXPECT_EQ(recorded[2].payload["tool_input"], Json({{"command", "ls"}}));
  // An empty tool_name becomes "Tool" and list args become an empty object. With no known session
  // folder, cwd falls back to the process's working folder.
  EXPECT_EQ(recorded[3].payload["tool_name"], "Tool");
  EXPECT_EQ(recorded[3].payload["tool_input"], Json::object());
  EXPECT_EQ(recorded[3].payload["cwd"], work.string());
  EXPECT_FALSE(recorded[4].payload.contains("error"));
  EXPECT_EQ(recorded[5].payload["error"], "boom");
  // Index 7 is the Notification from the non-empty assistant reply; index 6 was the
  // conversation_id call.
  EXPECT_EQ(recorded[7].payload["notification_type"], "assistant_message");
  EXPECT_EQ(recorded[7].payload["message"], "done");
  // The Stop record carries the last assistant text, along with completed and interrupted from
  // on_session_end.
  EXPECT_EQ(recorded[8].payload["last_assistant_message"], "done");
  EXPECT_EQ(recorded[8].payload["completed"], true);
  EXPECT_EQ(recorded[8].payload["interrupted"], false);
  // The SessionEnd from finalize repeats the completed and interrupted values remembered from
  // on_session_end.
  EXPECT_EQ(recorded[9].payload["completed"], true);
  EXPECT_EQ(recorded[9].payload["interrupted"], false);
  for (const auto& c : recorded) {
    EXPECT_EQ(c.argv, (std::vector<std::string>{bridge().string(), "--source", "hermes"}));
    EXPECT_EQ(c.env["DROVER_HOOK_PORT"], "17894");
  }
  expect_no_injection();
}

TEST_F(GeneratedHooks, HermesFiltersEventsPassesEnvironmentAndSwallowsBridgeFailures) {
  // Only PreToolUse is enabled, so on_session_start sends nothing and a single call is recorded.
  select({{"hermes", {"PreToolUse"}}});
  ASSERT_TRUE(install("hermes"));
  Json report = run_hermes(Json::parse(R"([
    {"hook":"on_session_start","kwargs":{"session_id":"s"}},
    {"hook":"pre_tool_call","kwargs":{"tool_name":"t","task_id":"s"},"env":{"TMUX":"/tmp/tmux-1/default,1,0"}}
  ])"));
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].payload["hook_event_name"], "PreToolUse");
  // TMUX set by the step, TTY from the fixture and the socket path all reach the bridge's
  // environment.
  EXPECT_EQ(recorded[0].env["TMUX"], "/tmp/tmux-1/default,1,0");
  EXPECT_EQ(recorded[0].env["TTY"], "/dev/pts/77");
  EXPECT_EQ(recorded[0].env["DROVER_HOOK_SOCKET"], (home / "hub $(x).sock").string());

  // A bridge that fails, then one that is missing: the hooks return quietly (no traceback).
  ScopedEnv failing{"FAKE_BRIDGE_EXIT", "3"};
  // run_hermes still requires exit 0 and empty stderr, so the hook must absorb both a failing
  // bridge and a missing one.
  run_hermes(Json::parse(R"([{"hook":"pre_tool_call","kwargs":{"tool_name":"t","task_id":"s"}}])"));
  fs::remove(bridge());
  run_hermes(Json::parse(R"([{"hook":"pre_tool_call","kwargs":{"tool_name":"t","task_id":"s"}}])"));
}

TEST_F(GeneratedHooks, HermesInstallAndRemovalLeaveForeignFoldersAlone) {
  const fs::path folder = path_of("hermes");
  fs::create_directories(folder);
  // A plugin.yaml without the marker makes the folder foreign. Install fails naming the folder and
  // writes no module, and removal succeeds without touching it.
  std::ofstream(folder / "plugin.yaml") << "name: someone-else\n";
  std::ofstream(folder / "notes.txt") << "mine\n";

  auto result = install("hermes");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(folder.string()), std::string::npos) << result.error();
  EXPECT_EQ(testsupport::readFile(folder / "plugin.yaml"), "name: someone-else\n");
  EXPECT_FALSE(fs::exists(folder / "__init__.py"));
  ASSERT_TRUE(uninstall("hermes"));
  EXPECT_EQ(testsupport::readFile(folder / "notes.txt"), "mine\n");

  fs::remove_all(folder);
  // In a folder the install made itself, removal deletes everything, even an added extra.txt, and
  // a second removal still succeeds.
  ASSERT_TRUE(install("hermes"));
  std::ofstream(folder / "extra.txt") << "x";
  ASSERT_TRUE(uninstall("hermes"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(uninstall("hermes"));
}

// ---------------------------------------------------------------- OpenCode

TEST_F(GeneratedHooks, OpenCodePluginListKeepsOneItemAndOtherPlugins) {
  const fs::path plugin = path_of("opencode");
  const fs::path list = home / ".config/opencode/opencode.json";
  const std::string item = "file://" + plugin.string();
  fs::create_directories(list.parent_path());
  // The list starts with a bare path to the plugin, a number and other plugins, plus an unrelated
  // key.
  std::ofstream(list) << Json{{"plugin", {"a-plugin", plugin.string(), 7, "b-plugin"}}, {"theme", "x"}}.dump();

  ASSERT_TRUE(install("opencode"));
  ASSERT_TRUE(install("opencode"));
  EXPECT_EQ(Json::parse(testsupport::readFile(list)),
            (Json{{"plugin", {"a-plugin", 7, "b-plugin", item}}, {"theme", "x"}}));
  const std::string text = testsupport::readFile(plugin);
  EXPECT_TRUE(text.starts_with("// Drover managed integration: opencode\n\n// Generated by Drover. Reinstall from "
                               "settings if you need to refresh it.\n\nconst BRIDGE_ARGS = "))
      << text.substr(0, 200);

  // Removal deletes the plugin file and its list item only.
  ASSERT_TRUE(uninstall("opencode"));
  EXPECT_FALSE(fs::exists(plugin));
  EXPECT_EQ(Json::parse(testsupport::readFile(list)), (Json{{"plugin", {"a-plugin", 7, "b-plugin"}}, {"theme", "x"}}));

  // Only the hub's item: the member goes.
  std::ofstream(list, std::ios::trunc) << "{}";
  ASSERT_TRUE(install("opencode"));
  ASSERT_TRUE(uninstall("opencode"));
  // When the hub's item was the only plugin, the whole "plugin" key is removed, leaving an empty
  // object.
  EXPECT_EQ(Json::parse(testsupport::readFile(list)), Json::object());

  // A plugin file without the marker stays, its list item goes.
  ASSERT_TRUE(profiles::set_plugin_enabled(list, plugin, true));
  // The item is re-added by hand, then the plugin is overwritten with a file that has no marker.
  std::ofstream(plugin) << "export default {}\n";
  // Removal keeps a plugin file without the marker but still drops its list item; install then
  // refuses and names the path.
  ASSERT_TRUE(uninstall("opencode"));
  EXPECT_EQ(testsupport::readFile(plugin), "export default {}\n");
  EXPECT_EQ(Json::parse(testsupport::readFile(list)), Json::object());
  auto refused = install("opencode");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(plugin.string()), std::string::npos) << refused.error();
  EXPECT_EQ(testsupport::readFile(plugin), "export default {}\n");
}

TEST_F(GeneratedHooks, OpenCodeRemovalNeverCreatesOrDamagesThePluginList) {
  const fs::path list = home / ".config/opencode/opencode.json";
  // Removal with no list file succeeds and creates nothing.
  ASSERT_TRUE(uninstall("opencode"));
  EXPECT_FALSE(fs::exists(list));

  fs::create_directories(list.parent_path());
  // Truncated JSON: install and removal must both fail naming the list, and the file must stay
  // byte for byte as it was.
  std::ofstream(list) << "{\"plugin\": [";
  ASSERT_TRUE(install("opencode").error().find(list.string()) != std::string::npos);
  auto result = uninstall("opencode");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find(list.string()), std::string::npos);
  EXPECT_EQ(testsupport::readFile(list), "{\"plugin\": [");

  // A bare file name has no parent folder, so writing the plugin there is refused with this exact
  // message.
  EXPECT_EQ(profiles::write_plugin_file(profile("opencode"), "drover.js").error(),
            "Plugin path has no parent directory");
}

// Builds one harness step that feeds an event with the given type and properties.
Json event(const std::string& type, const Json& properties) { return {{"event", {{"type", type}, {"properties", properties}}}}; }

TEST_F(GeneratedHooks, OpenCodeSessionsMessagesAndThrottle) {
  ASSERT_TRUE(install("opencode"));
  // Traced: the message for unknown session "ghost" sends nothing, and child session C reports as
  // S. "Working" right after "Wor" is held back by the throttle. session.updated only stores the
  // title. Busy status and compaction of an unknown session send nothing. Dispose ends S and stops
  // the still-open child C2.
  Json steps = Json::array({
      event("message.updated", {{"info", {{"id", "m0"}, {"sessionID", "ghost"}, {"role", "user"}}}}),
      event("session.created", {{"info", {{"id", "S"}, {"directory", "/proj ü"}, {"title", "New session - 1"}}}}),
      event("session.created", {{"info", {{"id", "C"}, {"parentID", "S"}}}}),
      event("message.updated", {{"info", {{"id", "u1"}, {"sessionID", "S"}, {"role", "user"}}}}),
      event("message.part.updated", {{"part", {{"sessionID", "S"}, {"messageID", "u1"}, {"type", "text"}, {"text", "hello"}}}}),
      event("message.updated", {{"info", {{"id", "a1"}, {"sessionID", "S"}, {"role", "assistant"}}}}),
      event("message.part.updated", {{"part", {{"sessionID", "S"}, {"messageID", "a1"}, {"type", "text"}, {"text", "Wor"}}}}),
      event("message.part.updated", {{"part", {{"sessionID", "S"}, {"messageID", "a1"}, {"type", "text"}, {"text", "Working"}}}}),
      // 1000 ms later, the same text: nothing; then a new text: sent.
      Json{{"now", 1001000}},
      event("message.part.updated", {{"part", {{"sessionID", "S"}, {"messageID", "a1"}, {"type", "text"}, {"text", "Working"}}}}),
      event("message.part.updated", {{"part", {{"sessionID", "S"}, {"messageID", "a1"}, {"type", "text"}, {"text", "Working on it"}}}}),
      event("message.part.updated", {{"part", {{"sessionID", "C"}, {"type", "tool"}, {"tool", "bash"}, {"state", {{"status", "running"}, {"input", {{"command", "ls"}}}}}}}}),
      event("message.part.updated", {{"part", {{"sessionID", "S"}, {"type", "tool"}, {"tool", ""}, {"state", {{"status", "completed"}}}}}}),
      event("session.updated", {{"info", {{"id", "S"}, {"title", "Fix the bug"}}}}),
      event("session.status", {{"sessionID", "C"}, {"status", {{"type", "idle"}}}}),
      event("session.status", {{"sessionID", "S"}, {"status", {{"type", "busy"}}}}),
      event("session.status", {{"sessionID", "S"}, {"status", {{"type", "idle"}}}}),
      event("session.error", {{"sessionID", "S"}, {"error", {{"name", "E"}, {"data", {{"message", "rate limited"}}}}}}),
      event("todo.updated", {{"sessionID", "S"}, {"todos", Json::array({1, 2, 3})}}),
      event("session.next.retried", {{"sessionID", "S"}}),
      event("session.compacted", {{"sessionID", "unknown"}}),
      event("session.created", {{"info", {{"id", "C2"}, {"parentID", "S"}}}}),
      Json{{"dispose", true}},
  });
  Json report = run_opencode({{"steps", steps}});
  EXPECT_EQ(report["name"], "Drover");
  EXPECT_EQ(report["description"], "Forward OpenCode hook events to Drover.");
  // The module's default export must be its server function itself.
  EXPECT_EQ(report["defaultIsServer"], true);

  auto recorded = calls();
  std::vector<std::string> seen;
  for (const auto& c : recorded)
    seen.push_back(c.payload.value("hook_event_name", "?") + "@" + c.payload.value("session_id", "?"));
  // The last two come from dispose, in either order.
  ASSERT_GE(seen.size(), 2u);
  // Dispose sends its two records in one step, so only their pid orders them; sorting the last two
  // removes that.
  std::sort(seen.end() - 2, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "SessionStart@opencode-S", "SubagentStart@opencode-S", "UserPromptSubmit@opencode-S",
                      "Notification@opencode-S", "Notification@opencode-S", "PreToolUse@opencode-S",
                      "PostToolUse@opencode-S", "SubagentStop@opencode-S", "Stop@opencode-S", "Error@opencode-S",
                      "Notification@opencode-S", "Notification@opencode-S", "SubagentStart@opencode-S",
                      "SessionEnd@opencode-S", "SubagentStop@opencode-S"}));
  ASSERT_EQ(recorded.size(), seen.size());
  const Json& start = recorded[0].payload;
  EXPECT_EQ(start["cwd"], "/proj ü");
  EXPECT_EQ(start["agent"], "opencode");
  EXPECT_EQ(start["_source"], "opencode");
  // The start payload also carries a numeric pid and an _env object.
  EXPECT_EQ(start["pid"].is_number(), true);
  EXPECT_TRUE(start["_env"].is_object());
  // The child is named from its own id and reported against its parent.
  EXPECT_EQ(recorded[1].payload["agent_name"], "subagent-C");
  EXPECT_EQ(recorded[1].payload["description"], "Subagent started");
  EXPECT_EQ(recorded[2].payload["prompt"], "hello");
  EXPECT_EQ(recorded[3].payload["message"], "Wor");
  EXPECT_EQ(recorded[4].payload["message"], "Working on it");
  // The tool name is capitalised, its input passes through unchanged and its status goes into
  // tool_state.
  EXPECT_EQ(recorded[5].payload["tool_name"], "Bash");
  EXPECT_EQ(recorded[5].payload["tool_input"], Json({{"command", "ls"}}));
  EXPECT_EQ(recorded[5].payload["tool_state"], "running");
  EXPECT_EQ(recorded[6].payload["tool_name"], "Tool");
  EXPECT_EQ(recorded[7].payload["description"], "Subagent completed");
  EXPECT_EQ(recorded[8].payload["last_assistant_message"], "Working on it");
  // The Stop on idle carries the last assistant text and the title stored from session.updated.
  EXPECT_EQ(recorded[8].payload["session_title"], "Fix the bug");
  EXPECT_EQ(recorded[9].payload["message"], "rate limited");
  EXPECT_EQ(recorded[10].payload["message"], "Todo updated: 3 items");
  // With no attempt number in the event, the text shows "?" where the number would be.
  EXPECT_EQ(recorded[11].payload["message"], "Retrying (attempt ?)");
  for (const auto& c : recorded) {
    EXPECT_EQ(c.argv, (std::vector<std::string>{bridge().string(), "--source", "opencode"}));
    EXPECT_EQ(c.env["DROVER_HOOK_SOCKET"], (home / "hub $(x).sock").string());
  }
  // With no permission or question event, nothing is posted to the server.
  EXPECT_TRUE(report["posts"].empty());
  expect_no_injection();
}

TEST_F(GeneratedHooks, OpenCodeRepliesArePostedToTheLocalServer) {
  ASSERT_TRUE(install("opencode"));
  // Builds a permission request for session S with the given patterns.
  auto asked = [](const std::string& id, const std::string& permission, const Json& patterns) {
    return event("permission.asked", {{"id", id}, {"sessionID", "S"}, {"permission", permission}, {"patterns", patterns}});
  };
  const Json question = event("question.asked",
                              {{"id", "q/1"},
                               {"sessionID", "S"},
                               {"questions", {{{"id", "a"}, {"header", "H"}, {"question", "Pick?"},
                                               {"options", {{{"label", "x"}}, {{"label", "y"}}}}, {"multiple", true}}}}});
  // Each "reply" step sets the bridge's answer for the next event. A deny behaviour posts
  // "reject", permissionDecision allow posts "once" and allow_for_session posts "always". An empty
  // hookSpecificOutput or a non-JSON reply posts nothing. The question's answers become lists,
  // with empty strings dropped and a bare string wrapped; an empty answers object posts nothing.
  Json steps = Json::array({
      event("session.created", {{"info", {{"id", "S"}}}}),
      Json{{"reply", R"({"hookSpecificOutput":{"decision":{"behavior":"deny"}}})"}},
      asked("p1", "bash", {"ls", "pwd"}),
      Json{{"reply", R"({"hookSpecificOutput":{"permissionDecision":"allow"}})"}},
      asked("p2", "edit", {"/a.txt", "/b.txt"}),
      Json{{"reply", R"({"hookSpecificOutput":{"decision":{"behavior":"allow_for_session"}}})"}},
      asked("p3", "webfetch", Json::array()),
      Json{{"reply", R"({"hookSpecificOutput":{}})"}},
      asked("p4", "bash", {"x"}),
      Json{{"reply", "not json"}},
      asked("p5", "bash", {"x"}),
      Json{{"reply", R"({"hookSpecificOutput":{"decision":{"updatedInput":{"answers":{"a":["x","","y"],"b":"z","c":""}}}}})"}},
      question,
      Json{{"reply", R"({"hookSpecificOutput":{"updatedInput":{"answers":{}}}})"}},
      question,
  });
  std::string err;
  Json report = run_opencode({{"steps", steps}}, &err);
  // The question id "q/1" is percent-encoded in the URL.
  EXPECT_EQ(report["posts"], Json::parse(R"([
    {"url":"http://127.0.0.1:5123/permission/p1/reply","method":"POST","body":{"reply":"reject"}},
    {"url":"http://127.0.0.1:5123/permission/p2/reply","method":"POST","body":{"reply":"once"}},
    {"url":"http://127.0.0.1:5123/permission/p3/reply","method":"POST","body":{"reply":"always"}},
    {"url":"http://127.0.0.1:5123/question/q%2F1/reply","method":"POST","body":{"answers":[["x","y"],["z"],[]]}}
  ])"));
  auto recorded = calls();
  // One SessionStart, five permission requests and two questions reach the bridge.
  ASSERT_EQ(recorded.size(), 8u);
  EXPECT_EQ(recorded[1].payload["tool_name"], "Bash");
  // bash patterns are joined with " && " into one command.
  EXPECT_EQ(recorded[1].payload["tool_input"]["command"], "ls && pwd");
  EXPECT_EQ(recorded[1].payload["_opencode_request_id"], "p1");
  EXPECT_EQ(recorded[2].payload["tool_name"], "Write");
  // An edit request is reported as Write, with the first pattern as file_path.
  EXPECT_EQ(recorded[2].payload["tool_input"]["file_path"], "/a.txt");
  // webfetch is capitalised for tool_name and also passed unchanged as permission_type.
  EXPECT_EQ(recorded[3].payload["tool_name"], "Webfetch");
  EXPECT_EQ(recorded[3].payload["tool_input"]["permission_type"], "webfetch");
  // A question is reported as AskUserQuestion, with the questions passed through as tool input.
  EXPECT_EQ(recorded[6].payload["tool_name"], "AskUserQuestion");
  EXPECT_EQ(recorded[6].payload["tool_input"], Json::parse(R"({"questions":[{"id":"a","header":"H","question":"Pick?",
      "options":[{"label":"x"},{"label":"y"}],"multiple":true}]})"));

  // Without a fetch function nothing waits or posts; a failing bridge is logged, not thrown.
  Json quiet = Json::array({event("session.created", {{"info", {{"id", "T"}}}}), Json{{"exit", 4}},
                            event("session.compacted", {{"sessionID", "T"}})});
  // The exit step makes the bridge fail for the event that follows it; with no fetch function,
  // nothing is posted.
  report = run_opencode({{"steps", quiet}, {"noFetch", true}}, &err);
  EXPECT_TRUE(report["posts"].empty());
  // The bridge's exit code and stderr text appear in the module's log on stderr, while node itself
  // still exits 0.
  EXPECT_NE(err.find("[Drover] node bridge exited 4: bridge broke"), std::string::npos) << err;
  fs::remove(bridge());
  report = run_opencode({{"steps", quiet}}, &err);
  // A missing bridge is logged as a spawn failure instead.
  EXPECT_NE(err.find("[Drover] node bridge spawn failed: "), std::string::npos) << err;
  expect_no_injection();
}

}  // namespace generated_hooks_test
