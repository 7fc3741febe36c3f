// The blocking road of the hook bridge: permission confirmations, structured questions
// and the hook responses, through the real harrow-cli and a test daemon, plus the pieces
// in-process.
#include "cli/bridge_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "core/foundation/config.h"
#include "core/foundation/host_context.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/test_daemon.h"
#include "tests/support/test_support.h"

namespace bridge_blocking_test {

using flarepost::cli::BridgeRunner;
using testsupport::DaemonAnswer;
using Json = platform::json::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected outputs as exact text: keys come out in sorted order, so "decision" precedes
// "hookEventName" and whole strings can be compared.
const std::string kAllow = R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})";
const std::string kDeny = R"({"hookSpecificOutput":{"decision":{"behavior":"deny"},"hookEventName":"PermissionRequest"}})";
// The Notification reply that carries no answer. It is printed for a deny and, in the cases below,
// for a choice made via local.
const std::string kNotificationAck = R"({"hookSpecificOutput":{"hookEventName":"Notification"}})";

// Reply for requests that need no answer, such as the mode update before each confirmation or the
// structured-question claim.
DaemonAnswer ok() { return DaemonAnswer::reply(R"({"ok":true})"); }
// A confirmation reply. Passing nullptr for via leaves the field out, which the bridge treats like
// an unanswered prompt and answers with "{}".
DaemonAnswer answer(const std::string& choice, const char* via = "user") {
  Json reply = {{"ok", true}, {"choice", choice}};
  if (via) reply["via"] = via;
  return DaemonAnswer::reply(reply.dump());
}

// What one bridge run gave back; a run that could not start keeps status -1 and empty output.
struct BridgeRun {
  int status = -1;
  std::string out;
  std::vector<Json> requests;  // as the daemon received them, parsed
};

// Keeps the requests whose op equals the given name, in the order the daemon received them; a
// request without op counts as "".
std::vector<Json> withOp(const std::vector<Json>& requests, const std::string& op) {
  std::vector<Json> out;
  for (const Json& r : requests) {
    if (r.value("op", "") == op) out.push_back(r);
  }
  return out;
}

// A temporary home, a daemon on its socket, and the real harrow-cli.
class Harness {
 public:
  // Without a daemon nothing answers on the home's socket. daemon() must then not be called, and
  // run skips every request check.
  explicit Harness(bool withDaemon = true) {
    if (withDaemon) daemon_.emplace(home_.socketPath());
  }
  testsupport::TestDaemon& daemon() { return *daemon_; }
  const testsupport::DaemonHome& home() const { return home_; }

  // `expected` requests are waited for (a fire-and-forget claim may be read after the bridge ended).
  BridgeRun run(const std::vector<std::string>& args, const std::string& input, std::size_t expected) {
    // Counting what the daemon already holds lets one harness serve several runs; only the
    // requests past this mark belong to this run.
    const std::size_t before = daemon_ ? daemon_->requests().size() : 0;
    std::vector<std::string> argv{HARROW_BIN_HARROW_CLI, "bridge"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::Options options;
    options.input = input;
    options.timeout = std::chrono::seconds(30);
    // The terminal and cmux variables are listed without values, so that the test's own
    // environment does not shape what the bridge sends.
    options.env = {{"TTY", std::nullopt},
                   {"CMUX_SURFACE_ID", std::nullopt},
                   {"CMUX_WORKSPACE_ID", std::nullopt},
                   {"CMUX_SOCKET_PATH", std::nullopt}};
    auto r = platform::process::run(argv, options);
    // A process that could not be run fails the test and gives a default BridgeRun.
    if (!r) {
      ADD_FAILURE() << r.error();
      return {};
    }
    BridgeRun out{r->exitCode, r->out, {}};
    if (daemon_) {
      EXPECT_TRUE(daemon_->waitForRequests(before + expected, 5s));
      auto lines = daemon_->requests();
      for (std::size_t i = before; i < lines.size(); ++i) out.requests.push_back(Json::parse(lines[i]));
      // Equality rather than at-least also catches extra requests, including any request at all
      // when expected is 0.
      EXPECT_EQ(out.requests.size(), expected);
    }
    return out;
  }

  // Loads, edits and saves the whole Config, so other settings keep their values. Because this
  // ASSERT sits inside a helper, a failed save still fails the test but only returns from here.
  void setHubServerEnabled(bool on) const {
    flarepost::Config c = flarepost::Config::load();
    c.droverHookServerEnabled = on;
    ASSERT_TRUE(c.save());
  }

 private:
  // Declared before daemon_, so the home exists before the daemon binds its socket and is torn
  // down after it.
  testsupport::DaemonHome home_;
  std::optional<testsupport::TestDaemon> daemon_;
};

// Enough of JSON Schema (draft 7) for Codex's hook output schemas; "" when the value fits.
std::string schemaError(const Json& schema, const Json& root, const Json& value, const std::string& at) {
  // Only local references into definitions resolve. As in draft 7, a $ref stands for the whole
  // schema, so its sibling keywords are not checked.
  if (schema.contains("$ref")) {
    const std::string ref = schema["$ref"];
    const std::string prefix = "#/definitions/";
    if (!ref.starts_with(prefix)) return at + ": unsupported $ref " + ref;
    return schemaError(root["definitions"][ref.substr(prefix.size())], root, value, at);
  }
  // Every branch must pass and the first error is returned; this schema's own keywords are checked
  // afterwards.
  if (schema.contains("allOf")) {
    for (const Json& s : schema["allOf"]) {
      if (auto e = schemaError(s, root, value, at); !e.empty()) return e;
    }
  }
  if (schema.contains("type")) {
    const std::string type = schema["type"];
    // "number" accepts integers and floats, and "integer" accepts only values stored as integers;
    // any other type name never fits.
    const bool fits = (type == "object" && value.is_object()) || (type == "string" && value.is_string()) ||
                      (type == "boolean" && value.is_boolean()) || (type == "array" && value.is_array()) ||
                      (type == "number" && value.is_number()) || (type == "integer" && value.is_number_integer());
    if (!fits) return at + ": not of type " + type;
  }
  if (schema.contains("const") && value != schema["const"]) return at + ": not " + schema["const"].dump();
  if (schema.contains("enum")) {
    bool found = false;
    for (const Json& e : schema["enum"]) found = found || e == value;
    if (!found) return at + ": not in enum";
  }
  // Required keys are checked first, then each present key against its property schema, with the
  // path growing by "/key". An unknown key is rejected only when additionalProperties is the
  // boolean false.
  if (value.is_object()) {
    for (const Json& key : schema.value("required", Json::array())) {
      if (!value.contains(key.get<std::string>())) return at + ": missing " + key.get<std::string>();
    }
    const Json properties = schema.value("properties", Json::object());
    for (const auto& [key, v] : value.items()) {
      if (properties.contains(key)) {
        if (auto e = schemaError(properties[key], root, v, at + "/" + key); !e.empty()) return e;
      } else if (schema.value("additionalProperties", true) == false) {
        return at + ": unexpected " + key;
      }
    }
  }
  return "";
}

// Checks a bridge output against the codex permission-request output schema fixture; the tests
// pass "{}" through it as well as allow and deny.
void expectCodexAccepts(const std::string& response) {
  const Json schema = Json::parse(
      testsupport::fixtureText("codex/hook-schemas/permission-request.command.output.schema.json"));
  const Json value = Json::parse(response);
  EXPECT_EQ(schemaError(schema, schema, value, ""), "") << response;
}

// ---- permission confirmations end to end ----

TEST(BridgeBlocking, ClaudePermissionRequestAnswersAsThePersonChose) {
  Harness h;
  const std::string input = testsupport::fixtureText("claude-code/permission-request/hooks/004-PermissionRequest.json");
  const Json payload = Json::parse(input);
  const std::string cid = payload["session_id"];
  struct Case {
    const char* name;
    DaemonAnswer reply;
    std::string out;
  };
  // Each case scripts two replies: ok for the mode update, then the confirmation answer.
  const std::vector<Case> cases = {
      {"allowed on the phone", answer("allow"), kAllow},
      {"denied at the desk", answer("deny", "local"), kDeny},
      {"approval word in capitals", answer("YES"), kAllow},
      {"answered by something else", answer("Allow", "timeout"), "{}"},
      {"no via", answer("allow", nullptr), "{}"},
      {"several choices", DaemonAnswer::reply(R"({"ok":true,"choice":"yes","choices":["yes","no"],"via":"user"})"), kDeny},
      {"closed without a reply", DaemonAnswer::silentClose(), "{}"},
      {"not JSON", DaemonAnswer::reply("allow"), "{}"},
  };
  // Only via user or local counts as an answer, and allow words match in any case. A reply that
  // also lists choices gives deny even when choice is an allow word. An unreadable reply or a
  // closed connection gives "{}" with exit status 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.daemon().script({ok(), c.reply});
    BridgeRun r = h.run({"--source", "claude"}, input, 2);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    ASSERT_EQ(r.requests.size(), 2u);
    // The mode update comes first: red while a permission waits, with project taken from the last
    // part of the payload's cwd.
    EXPECT_EQ(r.requests[0], Json({{"op", "mode"},
                                   {"mode", "red"},
                                   {"activity", "waiting for confirmation"},
                                   {"conversationId", cid},
                                   {"project", "proj"}}));
    // The id holds a hash, so it is checked apart from the rest of the request.
    Json confirm = r.requests[1];
    const std::string id = confirm["id"];
    confirm.erase("id");
    // The timeout defaults to 86400 seconds, and pid equals this test process's id, the process
    // that started the bridge.
    EXPECT_EQ(confirm, Json({{"op", "confirm"},
                             {"title", "Claude wants to use Bash"},
                             {"detail", "echo hi > hi.txt && cat hi.txt"},
                             {"options", {"allow", "deny"}},
                             {"timeout", 86400.0},
                             {"conversationId", cid},
                             {"project", "proj"},
                             {"cwd", "/Users/me/proj"},
                             {"host", "claude"},
                             {"pid", static_cast<std::int64_t>(::getpid())}}));
    EXPECT_TRUE(id.starts_with(cid + "-PermissionRequest-")) << id;
    // The id ends with the djb2 hex of the compact tool_input, so the same input in the same
    // conversation hashes the same.
    EXPECT_TRUE(id.ends_with("-" + platform::hash::djb2Hex(payload["tool_input"].dump()))) << id;
  }
}

TEST(BridgeBlocking, TimeOutsAndNoDaemon) {
  Harness h;
  const std::string input = testsupport::fixtureText("claude-code/permission-request/hooks/004-PermissionRequest.json");
  // --timeout goes through the confirmation rules: 0 is kept, a negative or infinite value falls
  // back to 86400, and 1e9 is capped to 604800.
  for (const auto& [arg, timeout] : std::initializer_list<std::pair<const char*, double>>{
           {"30", 30}, {"0", 0}, {"-5", 86400}, {"inf", 86400}, {"1e9", 604800}}) {
    h.daemon().script({ok(), answer("allow")});
    BridgeRun r = h.run({"--source", "claude", "--timeout", arg}, input, 2);
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[1]["timeout"], timeout) << arg;
    EXPECT_EQ(r.out, kAllow);
  }
  // An empty payload still blocks when the event says so; without a conversation the id is a UUID.
  h.daemon().script({ok(), answer("deny")});
  BridgeRun empty = h.run({"--source", "claude", "--event", "PermissionRequest"}, "", 2);
  EXPECT_EQ(empty.out, kDeny);
  ASSERT_EQ(empty.requests.size(), 2u);
  // An empty payload has no tool name, so the title falls back to the generic wants-permission
  // form and no detail is sent.
  EXPECT_EQ(empty.requests[1]["title"], "Claude wants permission");
  EXPECT_EQ(empty.requests[1]["id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(empty.requests[1].contains("detail"));

  // With no daemon at all, the bridge still exits 0 and prints "{}", and no requests are checked.
  Harness none(false);
  BridgeRun r = none.run({"--source", "claude"}, input, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{}");
}

TEST(BridgeBlocking, CodexResponsesFitItsSchema) {
  Harness h;
  const std::string input = testsupport::fixtureText("codex/permission-request/hooks/006-PermissionRequest.json");
  // The third case came via other, so no decision is printed; all three outputs must still fit the
  // schema.
  for (const auto& [reply, out] : std::initializer_list<std::pair<DaemonAnswer, std::string>>{
           {answer("allow"), kAllow}, {answer("deny"), kDeny}, {answer("allow", "other"), "{}"}}) {
    h.daemon().script({ok(), reply});
    BridgeRun r = h.run({"--source", "codex"}, input, 2);
    EXPECT_EQ(r.out, out);
    expectCodexAccepts(r.out);
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[1]["title"], "Codex wants to use Bash");
  }
  // Codex's own question tool is let through at once, without a confirmation.
  const std::string requestInput =
      R"({"hook_event_name":"PermissionRequest","session_id":"s1","cwd":"/w/p","tool_name":"request_user_input",)"
      R"("tool_input":{"questions":[{"id":"q","question":"Which?","options":[{"label":"A"}]}]}})";
  BridgeRun r = h.run({"--source", "codex"}, requestInput, 1);
  EXPECT_EQ(r.out, kAllow);
  expectCodexAccepts(r.out);
  ASSERT_EQ(r.requests.size(), 1u);
  // The single request is a yellow mode update with "waiting for you", in place of the red one a
  // permission prompt brings, and no confirmation follows.
  EXPECT_EQ(r.requests[0], Json({{"op", "mode"},
                                 {"mode", "yellow"},
                                 {"activity", "waiting for you"},
                                 {"conversationId", "s1"},
                                 {"project", "p"}}));
}

TEST(BridgeBlocking, NotificationQuestions) {
  Harness h;
  const std::string input =
      R"({"hook_event_name":"Notification","session_id":"g1","question":" Proceed? ","title":"Shell","options":["Yes","No"]})";
  struct Case {
    DaemonAnswer reply;
    std::string out;
  };
  // The question is trimmed into detail, and the payload's own title and options are passed on. In
  // these cases an answer via user is echoed unless it is a deny, a choice via local gives only
  // the acknowledgement, and via auto gives "{}".
  for (const Case& c : std::initializer_list<Case>{
           {answer("Yes"), R"({"hookSpecificOutput":{"answer":"Yes","hookEventName":"Notification"}})"},
           {answer("deny"), kNotificationAck},
           {answer("B", "local"), kNotificationAck},
           {answer("Yes", "auto"), "{}"}}) {
    h.daemon().script({ok(), c.reply});
    BridgeRun r = h.run({"--source", "gemini-cli"}, input, 2);
    EXPECT_EQ(r.out, c.out);
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[0]["mode"], "red");
    EXPECT_EQ(r.requests[1]["title"], "Shell");
    EXPECT_EQ(r.requests[1]["detail"], "Proceed?");
    EXPECT_EQ(r.requests[1]["options"], Json({"Yes", "No"}));
    EXPECT_EQ(r.requests[1]["host"], "gemini-cli");
  }
  // Pins the acknowledgement's exact length, so stray spaces or added keys show up.
  EXPECT_EQ(kNotificationAck.size(), 55u);
  h.daemon().script({ok(), answer("ok")});
  // Without a title or options, the display name fills the title and allow and deny become the
  // options. "ok" is not a deny, so it is echoed as the answer.
  BridgeRun untitled = h.run({"--source", "gemini-cli"}, R"({"hook_event_name":"Notification","question":"Go?"})", 2);
  ASSERT_EQ(untitled.requests.size(), 2u);
  EXPECT_EQ(untitled.requests[1]["title"], "Gemini-Cli needs your decision");
  EXPECT_EQ(untitled.requests[1]["options"], Json({"allow", "deny"}));
  EXPECT_EQ(untitled.out, R"({"hookSpecificOutput":{"answer":"ok","hookEventName":"Notification"}})");
}

TEST(BridgeBlocking, TwoBridgesOfOneConversationEachGetTheirOwnReply) {
  Harness h;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> confirms;
  std::atomic<bool> alone = false;
  // Both confirmations are held until both have arrived, then each is answered by its command.
  h.daemon().setFallback(DaemonAnswer::custom([&](int fd) {
    // Any op other than confirm, such as the mode update, is answered ok at once, so it never
    // holds up either bridge.
    Json request = Json::parse(testsupport::readRequestLine(fd), nullptr, false);
    if (request.value("op", "") != "confirm") {
      testsupport::sendAll(fd, "{\"ok\":true}\n");
      return;
    }
    {
      std::unique_lock lock(m);
      confirms.push_back(request);
      cv.notify_all();
      // Each handler waits up to 10 s for the other confirmation. A timeout means the two bridges
      // never waited together, and alone records it.
      if (!cv.wait_for(lock, 10s, [&] { return confirms.size() >= 2; })) alone = true;
    }
    // The answer depends on the request's own command, so a reply delivered to the wrong bridge
    // would show up as swapped allow and deny.
    const std::string choice = request.value("detail", "") == "cmd-a" ? "allow" : "deny";
    testsupport::sendAll(fd, Json({{"ok", true}, {"choice", choice}, {"via", "user"}}).dump() + "\n");
    // Waits up to 10 s for the bridge to close its end before the handler returns.
    testsupport::awaitClose(fd, 10s);
  }));
  auto payload = [](const char* command) {
    return Json({{"hook_event_name", "PermissionRequest"},
                 {"session_id", "same"},
                 {"tool_name", "Bash"},
                 {"tool_input", {{"command", command}}}})
        .dump();
  };
  BridgeRun a, b;
  std::thread ta([&] { a = h.run({"--source", "claude"}, payload("cmd-a"), 0); });
  std::thread tb([&] { b = h.run({"--source", "claude"}, payload("cmd-b"), 0); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.out, kAllow);
  EXPECT_EQ(b.out, kDeny);
  EXPECT_FALSE(alone) << "the two bridges were not waiting at the same time";
  ASSERT_EQ(confirms.size(), 2u);
  // The two commands share a conversation, yet the ids still differ through the hash of each tool
  // input.
  EXPECT_NE(confirms[0]["id"], confirms[1]["id"]);
}

// ---- structured questions ----

TEST(BridgeBlocking, ClaudeAskUserQuestionEndToEnd) {
  Harness h;
  const std::string input = testsupport::fixtureText("claude-code/ask-user-question/hooks/004-PermissionRequest.json");
  const Json payload = Json::parse(input);
  const std::string cid = payload["session_id"];
  // Replies follow the request order: ok for the mode update, ok for the structured-question
  // claim, then the chosen option, written as label, dash and description.
  h.daemon().script({ok(), ok(), answer("Alpha \u2014 The first choice")});
  BridgeRun r = h.run({"--source", "claude"}, input, 3);
  Json expected = {{"hookSpecificOutput",
                    {{"hookEventName", "PermissionRequest"},
                     {"decision",
                      {{"behavior", "allow"},
                       {"updatedInput",
                        {{"questions", payload["tool_input"]["questions"]},
                         {"answers", {{"Which option do you want?", "Alpha"}}}}}}}}}};
  // The answer keeps only the label of the chosen option, and updatedInput repeats the original
  // questions beside the answers map.
  EXPECT_EQ(r.out, expected.dump());
  EXPECT_EQ(Json::parse(r.out)["hookSpecificOutput"]["decision"]["updatedInput"]["questions"],
            payload["tool_input"]["questions"]);
  ASSERT_EQ(r.requests.size(), 3u);
  // A question is yellow with "waiting for you", not the red of a permission prompt.
  EXPECT_EQ(r.requests[0], Json({{"op", "mode"},
                                 {"mode", "yellow"},
                                 {"activity", "waiting for you"},
                                 {"conversationId", cid},
                                 {"project", "proj"}}));
  // The claim names the conversation and the payload's transcript_path.
  EXPECT_EQ(withOp(r.requests, "claimStructuredQuestion"),
            std::vector<Json>{Json({{"op", "claimStructuredQuestion"},
                                    {"conversationId", cid},
                                    {"transcriptPath", payload["transcript_path"]}})});
  auto confirms = withOp(r.requests, "confirm");
  ASSERT_EQ(confirms.size(), 1u);
  Json confirm = confirms[0];
  EXPECT_TRUE(confirm["id"].get<std::string>().starts_with(cid + "-AskUserQuestion-0-"));
  confirm.erase("id");
  // The header becomes the title and the question the detail. One fixed extra option follows the
  // labelled options, and confirmLampMode carries the yellow over to the confirmation.
  EXPECT_EQ(confirm, Json({{"op", "confirm"},
                           {"title", "Option"},
                           {"detail", "Which option do you want?"},
                           {"options", {"Alpha \u2014 The first choice", "Beta \u2014 The second choice", "输入回答"}},
                           {"timeout", 86400.0},
                           {"allowMultiple", false},
                           {"conversationId", cid},
                           {"project", "proj"},
                           {"cwd", "/Users/me/proj"},
                           {"host", "claude"},
                           {"pid", static_cast<std::int64_t>(::getpid())},
                           {"confirmLampMode", "yellow"}}));

  // Nobody answers: no decision, and the relay still ends at once with exit status 0.
  h.daemon().script({ok(), ok(), answer("Alpha", "timeout")});
  BridgeRun unanswered = h.run({"--source", "claude"}, input, 3);
  EXPECT_EQ(unanswered.out, "{}");
  // No usable question: "{}" after the mode update, without a claim or a confirmation.
  Json bad = payload;
  bad["tool_input"]["questions"] = Json::array({{{"question", "  "}}});
  BridgeRun noQuestion = h.run({"--source", "claude"}, bad.dump(), 1);
  EXPECT_EQ(noQuestion.out, "{}");
  EXPECT_EQ(noQuestion.requests.at(0)["op"], "mode");
}

// ---- hostile payloads ----

std::string nestedLists(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BridgeBlocking, DeepPayloadsAreAnsweredWithoutADecisionAtOnce) {
  Harness h;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  auto permission = [](std::size_t depth) {
    return R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"mcp__x__y","tool_input":{"a":)" +
           nestedLists(depth) + "}}";
  };
  // Nesting far beyond what real payloads use, and a run of braces never closed, must give "{}"
  // and exit 0 before anything reaches the daemon, whatever the source or event.
  const std::vector<Case> cases = {
      {"permission, 20000 levels", {"--source", "claude"}, permission(20'000)},
      {"permission, 200000 levels", {"--source", "claude"}, permission(200'000)},
      {"claude stop", {"--source", "claude"},
       R"({"hook_event_name":"Stop","session_id":"s1","last_message":"A or B?","x":)" + nestedLists(100'000) + "}"},
      {"cursor after the response", {"--source", "cursor", "--event", "afterAgentResponse"},
       R"({"conversation_id":"c1","text":"A or B?","x":)" + nestedLists(100'000) + "}"},
      {"not even closed", {"--source", "claude"}, R"({"hook_event_name":"Stop","x":)" + std::string(100'000, '{')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = h.daemon().requests().size();
    BridgeRun r = h.run(c.args, c.input, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{}");
    // The count is compared directly because each run expects 0 requests; here not even the mode
    // update may go out.
    EXPECT_EQ(h.daemon().requests().size(), before);
  }
  // The Stop payload is not appended to the data root's log either.
  EXPECT_FALSE(fs::exists(h.home().dataRoot() / "stop-payloads.ndjson"));

  // A payload nested as deep as real ones still reaches the phone, its detail cut.
  h.daemon().script({ok(), answer("allow")});
  const Json deepButFine = Json::parse(permission(100));
  BridgeRun r = h.run({"--source", "claude"}, deepButFine.dump(), 2);
  EXPECT_EQ(r.out, kAllow);
  ASSERT_EQ(r.requests.size(), 2u);
  // At depth 100 the detail is the two-space pretty tool_input cut to 800, and the id hashes the
  // compact dump, as for shallow input.
  EXPECT_EQ(r.requests[1]["detail"], platform::text::cut(deepButFine["tool_input"].dump(2), 800));
  EXPECT_TRUE(r.requests[1]["id"].get<std::string>().ends_with(
      "-" + platform::hash::djb2Hex(deepButFine["tool_input"].dump())));
}

TEST(BridgeBlockingParts, TextsFromHugeInputsStayWithinTheirBudgets) {
  // Wide rather than deep: long texts, many members, wide characters.
  Json input = Json::object();
  // A 4 MiB string: 4 << 20 = 4,194,304 bytes.
  input["body"] = std::string(4 << 20, 'b');
  input["list"] = Json::array();
  for (int i = 0; i < 100'000; ++i) input["list"].push_back(i);
  // Two thousand spaces, then multi-byte UTF-8 characters.
  input["wide"] = std::string(2000, ' ') + "\xE4\xB8\xAD\xF0\x9F\x98\x80";
  const Json payload = {{"tool_input", input}};
  const std::string pretty = input.dump(2);
  const std::string compact = input.dump();

  // The same detail and id as from the whole text.
  EXPECT_EQ(BridgeRunner::blockingDetail("PermissionRequest", payload), platform::text::cut(pretty, 800));
  EXPECT_EQ(BridgeRunner::stableId("PermissionRequest", "c1", payload, 5),
            "c1-PermissionRequest-5-" + platform::hash::djb2Hex(compact));

  // Characters so wide that the budget holds fewer than 800 of them: the budget still ends
  // the text, with the ellipsis.
  std::string grapheme = "e";
  // Each grapheme is 1 + 12 × 2 = 25 bytes, so 2000 of them make 50,000 bytes.
  for (int i = 0; i < 12; ++i) grapheme += "\xCC\x81";  // combining acute accents
  std::string marks;
  for (int i = 0; i < 2000; ++i) marks += grapheme;
  const auto detail = BridgeRunner::blockingDetail("PermissionRequest", Json({{"tool_input", {{"m", marks}}}}));
  ASSERT_TRUE(detail);
  // 800 such graphemes would need 20,000 bytes, more than the 16 KiB budget, so the byte budget
  // ends the text first: at most 16,384 bytes plus the 3-byte UTF-8 ellipsis.
  EXPECT_LE(detail->size(), 16u * 1024 + 3);
  EXPECT_TRUE(detail->ends_with("\u2026"));
  EXPECT_TRUE(platform::text::isValidUtf8(*detail));
  // With the 3-byte ellipsis removed, what is left is a prefix of the full pretty dump, so nothing
  // before the cut was altered.
  EXPECT_TRUE(Json({{"m", marks}}).dump(2).starts_with(detail->substr(0, detail->size() - 3)));
}

// In-process: the relay against a daemon in this process.
class QuestionRelay : public ::testing::Test {
 protected:
  // Calls the relay in-process with the "proj" project, an empty HostContext and a 60-second
  // timeout; before_ marks where this call's requests begin.
  std::string relay(const Json& questions, const char* source = "claude",
                    std::optional<std::string> conversation = "c1") {
    before_ = daemon_.requests().size();
    Json payload = {{"tool_name", "AskUserQuestion"}, {"tool_input", {{"questions", questions}}}};
    return BridgeRunner::runBlockingAskUserQuestion(source, payload, conversation, "proj", std::nullopt,
                                                    flarepost::HostContext{}, 60.0);
  }
  // Keeps only the confirmations sent since the last relay call, dropping claims.
  std::vector<Json> confirms() {
    std::vector<Json> all;
    auto lines = daemon_.requests();
    for (std::size_t i = before_; i < lines.size(); ++i) all.push_back(Json::parse(lines[i]));
    return withOp(all, "confirm");
  }
  testsupport::DaemonHome home_;
  // By declaration order this is initialized after home_, whose socket path it listens on.
  testsupport::TestDaemon daemon_{home_.socketPath()};
  std::size_t before_ = 0;
};

TEST_F(QuestionRelay, TitlesOptionsAndAnswers) {
  const std::string d60(60, 'd');
  const std::string d61 = std::string(57, 'e') + "fghi";
  // Only three of the five entries are usable: the blank question and the bare 7 are dropped, so
  // the titles count to 3.
  const Json questions = Json::parse(R"([
    {"question":" Q1 ","header":"Scope","multiSelect":true,
     "options":[{"label":"A","description":"first"},{"label":"B","description":" "},{"label":" "},{"description":"x"}]},
    {"question":"   "},
    7,
    {"question":"Q2","options":[{"label":"X","description":")" + d60 + R"("},{"label":"Y","description":")" + d61 + R"("}]},
    {"question":"Q3","header":" ","options":"none"}
  ])");
  // Replies: ok for the claim under conversation c1, then one per usable question. Q1's two
  // choices are joined as "A, B". Q2's option text maps back to its label Y, even though it was
  // chosen via local. Q3's text matches no option and passes through as typed.
  daemon_.script({ok(), DaemonAnswer::reply(R"({"ok":true,"choice":"A — first","choices":["A — first","B"],"via":"user"})"),
                  answer("Y \u2014 " + d61.substr(0, 57) + "\u2026", "local"), answer("typed")});
  const std::string out = relay(questions);
  const Json response = Json::parse(out);
  EXPECT_EQ(response["hookSpecificOutput"]["decision"]["updatedInput"]["answers"],
            Json({{"Q1", "A, B"}, {"Q2", "Y"}, {"Q3", "typed"}}));
  EXPECT_EQ(response["hookSpecificOutput"]["decision"]["updatedInput"]["questions"], questions);
  auto sent = confirms();
  ASSERT_EQ(sent.size(), 3u);
  // With a header, the title is the header plus the position in brackets; without one, or with a
  // blank header, it is "Question n/N".
  EXPECT_EQ(sent[0]["title"], "Scope (1/3)");
  EXPECT_EQ(sent[0]["detail"], "Q1");
  EXPECT_EQ(sent[0]["allowMultiple"], true);
  // A blank description is left out, and options with a blank or missing label are dropped.
  EXPECT_EQ(sent[0]["options"], Json({"A \u2014 first", "B", "输入回答"}));
  EXPECT_EQ(sent[1]["title"], "Question 2/3");
  // The id's index counts usable questions: Q2 is fourth in the raw array but gets index 1.
  EXPECT_NE(sent[1]["id"].get<std::string>().find("-AskUserQuestion-1-"), std::string::npos);
  // A 60-character description is kept whole; a 61-character one becomes its first 57 characters
  // and an ellipsis.
  EXPECT_EQ(sent[1]["options"], Json({"X \u2014 " + d60, "Y \u2014 " + d61.substr(0, 57) + "\u2026", "输入回答"}));
  EXPECT_EQ(sent[1]["timeout"], 60.0);
  EXPECT_EQ(sent[2]["title"], "Question 3/3");
  // Options that are not a list leave only the fixed extra option, and multiSelect defaults to
  // false.
  EXPECT_EQ(sent[2]["options"], Json({"输入回答"}));
  EXPECT_EQ(sent[2]["allowMultiple"], false);
}

TEST_F(QuestionRelay, SingleQuestionTitles) {
  struct Case {
    const char* source;
    Json question;
    std::string title;
  };
  // A lone question has no position in its title. The title is the header alone or, when the
  // header is missing or blank, the source's display name plus "is asking".
  for (const Case& c : std::initializer_list<Case>{
           {"claude", {{"question", "Q"}, {"header", "Scope"}}, "Scope"},
           {"gemini", {{"question", "Q"}}, "Gemini is asking"},
           {"codex", {{"question", "Q"}, {"header", "\n"}}, "Codex is asking"},
       }) {
    daemon_.script({ok(), answer("输入回答")});
    relay(Json::array({c.question}), c.source);
    auto sent = confirms();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["title"], c.title);
  }
}

TEST_F(QuestionRelay, TheSecondOfThreeUnansweredDropsEverything) {
  const Json questions = Json::parse(R"([{"question":"Q1"},{"question":"Q2"},{"question":"Q3"}])");
  // ok answers the claim and Q1 is answered, but Q2's reply has no via and counts as unanswered.
  daemon_.script({ok(), answer("first"), answer("second", nullptr)});
  // The relay stops at the first unanswered question: no Q3 is asked and no partial answers are
  // returned.
  EXPECT_EQ(relay(questions), "{}");
  // Waits for the claim and the two confirmations before counting.
  ASSERT_TRUE(daemon_.waitForRequests(before_ + 3));
  EXPECT_EQ(confirms().size(), 2u);
  // Without a conversation there is no claim, and the ids are UUIDs.
  daemon_.script({answer("only")});
  const std::string out = relay(Json::parse(R"([{"question":"Q"}])"), "claude", std::nullopt);
  EXPECT_NE(out, "{}");
  auto lines = daemon_.requests();
  // Exactly one new request: the confirmation.
  ASSERT_EQ(lines.size(), before_ + 1);
  const Json confirm = Json::parse(lines.back());
  EXPECT_EQ(confirm["op"], "confirm");
  EXPECT_EQ(confirm["id"].get<std::string>().size(), 36u);
}

TEST(BridgeBlockingParts, ParseAskUserQuestions) {
  // A missing questions list, a non-list one or an empty one gives nullopt.
  for (const char* absent : {R"({})", R"({"tool_input":"x"})", R"({"tool_input":{}})", R"({"tool_input":{"questions":{}}})",
                             R"({"tool_input":{"questions":[]}})"}) {
    EXPECT_EQ(BridgeRunner::parseAskUserQuestions(Json::parse(absent)), std::nullopt) << absent;
  }
  using Q = BridgeRunner::ParsedQuestion;
  auto parsed = BridgeRunner::parseAskUserQuestions(Json::parse(
      R"({"tool_input":{"questions":[{"question":""},{"question":" Why? ","header":" H ","multiSelect":"yes",
          "options":[{"label":" L ","description":" D "},{"label":3},{"label":"M","description":""}]}]}})"));
  ASSERT_TRUE(parsed);
  // Questions and texts are trimmed and blank questions dropped. A non-boolean multiSelect reads
  // as false, a non-string label drops its option, and an empty description becomes nullopt.
  EXPECT_EQ(*parsed, (std::vector<Q>{Q{"Why?", "H", {{"L", "D"}, {"M", std::nullopt}}, false}}));
  auto none = BridgeRunner::parseAskUserQuestions(Json::parse(R"({"tool_input":{"questions":[{"question":" "}]}})"));
  ASSERT_TRUE(none);
  // A list whose questions are all blank gives an empty vector, not nullopt; the end-to-end test
  // above shows the bridge then answers "{}".
  EXPECT_TRUE(none->empty());
}

// ---- the hand-over to the hub ----

// A listening Unix socket at `path`, owned by this process.
struct SocketFile {
  // Binds without listening. Callers call listen to make a live hub, and a bound socket nobody
  // listens on stands for a leftover file.
  explicit SocketFile(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path rather than writing past it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  // Closing the descriptor leaves the socket file on disk.
  ~SocketFile() { ::close(fd); }
  int fd = -1;
};

TEST(BridgeBlockingHub, WhenTheHubCountsAsRunning) {
  Harness h;
  const fs::path dir = h.home().home();
  // A hub that is up, and the file a hub left behind (bound, nobody listening).
  const fs::path ours = dir / "hub.sock";
  SocketFile socket(ours);
  ASSERT_EQ(::listen(socket.fd, 4), 0);
  const fs::path leftover = dir / "left.sock";
  SocketFile left(leftover);
  const fs::path plain = dir / "plain.sock";
  // A regular file and a symbolic link to the live socket are set up beside the sockets.
  std::ofstream(plain) << "x";
  const fs::path link = dir / "link.sock";
  fs::create_symlink(ours, link);
  const DaemonAnswer active = DaemonAnswer::reply(R"({"ok":true,"droverHookServerActive":true})");
  const DaemonAnswer inactive = DaemonAnswer::reply(R"({"ok":true,"droverHookServerActive":false})");

  // Off in the settings: neither the status nor the socket is looked at.
  h.setHubServerEnabled(false);
  const std::size_t before = h.daemon().requests().size();
  EXPECT_FALSE(BridgeRunner::shouldDeferPermissionUIToDrover(ours.string()));
  EXPECT_EQ(h.daemon().requests().size(), before);

  h.setHubServerEnabled(true);
  struct Case {
    const char* name;
    DaemonAnswer probe;
    fs::path socket;
    bool defer;
  };
  // In these cases a status reply decides on its own: active defers with no socket at all, while
  // inactive or a missing flag does not defer even with a live socket. Only when the status probe
  // gets no reply does the socket decide, and then only a listening one defers.
  const std::vector<Case> cases = {
      {"status says active", active, dir / "missing.sock", true},
      {"status says inactive, a live socket", inactive, ours, false},
      {"status says inactive, a leftover socket", inactive, leftover, false},
      {"status without the flag, a live socket", ok(), ours, false},
      {"no reply, a live socket", DaemonAnswer::silentClose(), ours, true},
      {"no reply, a leftover socket", DaemonAnswer::silentClose(), leftover, false},
      {"status inactive, nothing there", inactive, dir / "missing.sock", false},
      {"a regular file", inactive, plain, false},
      {"a symbolic link to our socket", inactive, link, false},
  };
  for (const Case& c : cases) {
    h.daemon().script({c.probe});
    EXPECT_EQ(BridgeRunner::shouldDeferPermissionUIToDrover(c.socket.string()), c.defer) << c.name;
    // With the setting on, every case sends one status request first.
    EXPECT_EQ(Json::parse(h.daemon().requests().back()), Json({{"op", "status"}})) << c.name;
  }
  // Only root can hand the socket to another owner. A listening socket owned by someone else does
  // not count as the hub, even when the status probe goes unanswered.
  if (::geteuid() == 0) {
    const fs::path theirs = dir / "theirs.sock";
    SocketFile other(theirs);
    ASSERT_EQ(::listen(other.fd, 4), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    h.daemon().script({DaemonAnswer::silentClose()});
    EXPECT_FALSE(BridgeRunner::shouldDeferPermissionUIToDrover(theirs.string()));
  }
  // The application not running at all: the live socket alone decides.
  Harness alone(false);
  alone.setHubServerEnabled(true);
  EXPECT_TRUE(BridgeRunner::shouldDeferPermissionUIToDrover(ours.string()));
  EXPECT_FALSE(BridgeRunner::shouldDeferPermissionUIToDrover(leftover.string()));
}

TEST(BridgeBlockingHub, HandedOverRequestsCarryNoDecision) {
  Harness h;
  h.setHubServerEnabled(true);
  const DaemonAnswer active = DaemonAnswer::reply(R"({"ok":true,"droverHookServerActive":true})");
  // For Bash and each spelling of the plan-exit tool, from either source, the only request is the
  // status probe and the output is "{}".
  for (const char* tool : {"Bash", "ExitPlanMode", "exit_plan_mode", "Exit-Plan-Mode"}) {
    for (const char* source : {"claude", "codex"}) {
      h.daemon().script({active});
      const std::string input =
          Json({{"hook_event_name", "PermissionRequest"}, {"session_id", "s"}, {"tool_name", tool}}).dump();
      BridgeRun r = h.run({"--source", source}, input, 1);
      EXPECT_EQ(r.out, "{}") << tool;
      ASSERT_EQ(r.requests.size(), 1u);
      EXPECT_EQ(r.requests[0], Json({{"op", "status"}}));
      if (std::string_view(source) == "codex") expectCodexAccepts(r.out);
    }
  }
  // Structured questions too: the hub's own hook asks, so nothing reaches the phone from here
  // (Claude Code would take this bridge's answer first and drop the phone's).
  const std::string question = testsupport::fixtureText("claude-code/ask-user-question/hooks/004-PermissionRequest.json");
  h.daemon().script({active});
  BridgeRun asked = h.run({"--source", "claude"}, question, 1);
  EXPECT_EQ(asked.out, "{}");
  EXPECT_EQ(asked.requests, std::vector<Json>{Json({{"op", "status"}})});
  // Codex's own question tool is still let through at once: no phone is asked for it.
  BridgeRun codexOwn = h.run({"--source", "codex"},
                             R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"request_user_input"})", 1);
  EXPECT_EQ(codexOwn.out, kAllow);
  EXPECT_EQ(codexOwn.requests.at(0)["op"], "mode");

  // Switched off, the same running hub is ignored and the phone is asked.
  h.setHubServerEnabled(false);
  h.daemon().script({ok(), answer("allow")});
  // With the setting off no status probe is sent; the requests are the mode update, then the
  // confirmation.
  BridgeRun r = h.run({"--source", "claude"}, R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})", 2);
  EXPECT_EQ(r.out, kAllow);
  EXPECT_EQ(r.requests.at(1)["op"], "confirm");
}

// ---- the pieces ----

TEST(BridgeBlockingParts, ExitPlanModeAndAllowWords) {
  // Names are trimmed, and case, underscores and dashes are ignored. When tool_name is not a
  // string, toolName is read instead.
  for (const char* name : {"ExitPlanMode", "exit_plan_mode", " Exit-Plan-Mode "}) {
    EXPECT_TRUE(BridgeRunner::isExitPlanMode(Json({{"tool_name", name}}))) << name;
  }
  EXPECT_TRUE(BridgeRunner::isExitPlanMode(Json({{"tool_name", 3}, {"toolName", "exitPlanMode"}})));
  EXPECT_FALSE(BridgeRunner::isExitPlanMode(Json({{"tool_name", "EnterPlanMode"}})));
  // Allow words match whole and in any case, with no trimming: a leading or trailing space, a
  // longer word or a phrase fails.
  for (const char* word : {"allow", "Allow", "YES", "ok", "Confirm", "proceed", "go", "CONTINUE", "approve"}) {
    EXPECT_TRUE(BridgeRunner::isAllowChoice(word)) << word;
  }
  for (const char* word : {" allow", "allowed", "allow ", "no", "deny", "", "yes please"}) {
    EXPECT_FALSE(BridgeRunner::isAllowChoice(word)) << word;
  }
}

TEST(BridgeBlockingParts, TitlesDetailsAndOptions) {
  struct TitleCase {
    const char* source;
    const char* normalized;
    const char* payload;
    std::string title;
  };
  // Tool names are trimmed, and a blank tool_name falls back to toolName; without a tool, the
  // title says the host wants permission. A Notification prefers its own non-blank title, then a
  // tool title, then "needs your decision".
  for (const TitleCase& c : std::initializer_list<TitleCase>{
           {"claude", "PermissionRequest", R"({"tool_name":" Bash "})", "Claude wants to use Bash"},
           {"cursor", "PermissionRequest", R"({"tool_name":" ","toolName":"Edit"})", "Cursor wants to use Edit"},
           {"codex", "PermissionRequest", R"({})", "Codex wants permission"},
           {"gemini-cli", "Notification", R"({"title":" ","question":"q"})", "Gemini-Cli needs your decision"},
           {"claude", "Notification", R"({"title":" Plan ","tool_name":"Bash"})", "Plan"},
           {"claude", "Notification", R"({"tool_name":"Bash"})", "Claude wants to use Bash"},
       }) {
    EXPECT_EQ(BridgeRunner::blockingTitle(c.source, c.normalized, Json::parse(c.payload)), c.title) << c.payload;
  }

  Json big = Json::object();
  for (int i = 0; i < 100; ++i) big["key" + std::to_string(100 + i)] = "value";
  const std::string pretty = platform::json::pretty(big);
  // One hundred keys make the pretty dump longer than the 800-character detail budget.
  ASSERT_GT(pretty.size(), 800u);
  const std::string longPrompt(900, 'p');
  struct DetailCase {
    const char* normalized;
    Json payload;
    std::optional<std::string> detail;
  };
  // Detail takes the command first, then a file_path or path, then url, as the first non-blank
  // string, trimmed and uncut. Otherwise it uses the sorted two-space dump of an object
  // tool_input, or else the prompt, cut to 799 characters plus an ellipsis. A Notification's
  // trimmed question wins over its tool input, and a blank prompt alone gives no detail.
  for (const DetailCase& c : std::initializer_list<DetailCase>{
           {"PermissionRequest", {{"tool_input", {{"command", " "}, {"file_path", " /a/b "}, {"url", "u"}}}}, "/a/b"},
           {"PermissionRequest", {{"tool_input", {{"path", "/p"}, {"url", "u"}}}}, "/p"},
           {"PermissionRequest", {{"tool_input", {{"url", "https://x"}, {"command", 5}}}}, "https://x"},
           {"PermissionRequest", {{"tool_input", {{"b", 1}, {"a", "x"}}}}, "{\n  \"a\": \"x\",\n  \"b\": 1\n}"},
           {"PermissionRequest", {{"tool_input", big}}, pretty.substr(0, 799) + "\u2026"},
           {"PermissionRequest", {{"tool_input", "text"}, {"prompt", longPrompt}}, std::string(799, 'p') + "\u2026"},
           {"PermissionRequest", {{"tool_input", {{"command", std::string(900, 'c')}}}}, std::string(900, 'c')},
           {"Notification", {{"question", " Why? "}, {"tool_input", {{"command", "ls"}}}}, "Why?"},
           {"PermissionRequest", {{"prompt", " "}}, std::nullopt},
       }) {
    EXPECT_EQ(BridgeRunner::blockingDetail(c.normalized, c.payload), c.detail) << c.payload.dump();
  }

  using V = std::vector<std::string>;
  struct OptionCase {
    const char* normalized;
    const char* payload;
    V options;
  };
  // Here answers win over options, and a list with one entry or with a non-string entry falls back
  // to allow and deny. A PermissionRequest gets allow and deny even when it carries options.
  for (const OptionCase& c : std::initializer_list<OptionCase>{
           {"Notification", R"({"options":["A","B"]})", {"A", "B"}},
           {"Notification", R"({"options":["A"],"answers":["X","Y","Z"]})", {"X", "Y", "Z"}},
           {"Notification", R"({"options":["A"],"answers":["X"]})", {"allow", "deny"}},
           {"Notification", R"({"options":["A",2]})", {"allow", "deny"}},
           {"PermissionRequest", R"({"options":["A","B"]})", {"allow", "deny"}},
       }) {
    EXPECT_EQ(BridgeRunner::blockingOptions(c.normalized, Json::parse(c.payload)), c.options) << c.payload;
  }
}

TEST(BridgeBlockingParts, NamesIdsTimeOutsAndResponses) {
  for (const auto& [source, name] : std::initializer_list<std::pair<const char*, const char*>>{
           {"claude", "Claude"}, {"codex", "Codex"}, {"cursor", "Cursor"}, {"Claude", "Claude"}, {"CURSOR", "Cursor"},
           {"gemini", "Gemini"}, {"gemini-cli", "Gemini-Cli"}, {"qwen_code", "Qwen_Code"}, {"kimi cli", "Kimi Cli"},
           {"", ""}}) {
    // Each letter at the start or after a space, dash or underscore is upper-cased and every other
    // letter lower-cased.
    EXPECT_EQ(BridgeRunner::displayName(source), name) << source;
  }

  const Json ls = {{"tool_input", {{"command", "ls"}}}};
  const Json rm = {{"tool_input", {{"command", "rm x"}}}};
  // The id joins conversation, event, the given number and the djb2 hex of the compact tool_input.
  // The same inputs give the same id, and a different command gives a different one.
  const std::string lsId = BridgeRunner::stableId("PermissionRequest", "c1", ls, 1700000000);
  EXPECT_EQ(lsId, "c1-PermissionRequest-1700000000-" + platform::hash::djb2Hex(R"({"command":"ls"})"));
  EXPECT_NE(lsId, BridgeRunner::stableId("PermissionRequest", "c1", rm, 1700000000));
  EXPECT_EQ(BridgeRunner::stableId("PermissionRequest", "c1", ls, 1700000000), lsId);
  // A PreToolUse id ends with the trimmed tool_use_id instead of a hash.
  EXPECT_EQ(BridgeRunner::stableId("PreToolUse", "c1", Json({{"tool_use_id", " toolu_1 "}, {"tool_input", 1}}), 5),
            "c1-PreToolUse-5-toolu_1");
  // Notifications with different questions get different ids.
  EXPECT_NE(BridgeRunner::stableId("Notification", "c1", Json({{"question", "a"}}), 5),
            BridgeRunner::stableId("Notification", "c1", Json({{"question", "b"}}), 5));
  // Without a conversation, the id is a 36-character UUID of upper-case hex digits and dashes.
  const std::string uuid = BridgeRunner::stableId("PermissionRequest", std::nullopt, ls);
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << uuid;
  EXPECT_NE(uuid, BridgeRunner::stableId("PermissionRequest", "", ls));

  // A missing, negative, infinite or NaN timeout becomes 86400, -0.0 becomes 0, and anything above
  // 604800 is capped to it.
  for (const auto& [given, t] : std::initializer_list<std::pair<std::optional<double>, double>>{
           {std::nullopt, 86400}, {0, 0}, {12.5, 12.5}, {-1, 86400}, {-0.0, 0},
           {std::numeric_limits<double>::infinity(), 86400}, {std::numeric_limits<double>::quiet_NaN(), 86400},
           {604800, 604800}, {604801, 604800}}) {
    EXPECT_EQ(BridgeRunner::confirmationTimeout(given), t) << given.value_or(-99);
  }

  EXPECT_EQ(BridgeRunner::formatBlockingResponse("PermissionRequest", "Go"), kAllow);
  // "go on" is not a whole allow word, so it denies.
  EXPECT_EQ(BridgeRunner::formatBlockingResponse("PermissionRequest", "go on"), kDeny);
  // A Notification answered with deny gets the bare acknowledgement; any other answer is echoed
  // with its case kept.
  EXPECT_EQ(BridgeRunner::formatBlockingResponse("Notification", "deny"), kNotificationAck);
  EXPECT_EQ(BridgeRunner::formatBlockingResponse("Notification", "OK"),
            R"({"hookSpecificOutput":{"answer":"OK","hookEventName":"Notification"}})");
}

}  // namespace bridge_blocking_test
