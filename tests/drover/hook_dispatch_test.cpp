/*
 * Tests the pure helpers that turn one hook payload into decisions and store changes: event-name
 * normalization, tool-name matching, field lookup, project names and plan extraction. The later
 * tests run the full path: decide_event reads only the payload, apply_event writes the result into
 * a SessionStore, and held_key gives the key a held request waits under. Those tests check that
 * this key, the stored ids and the extract_* results are all cut the same way. Fixture payloads
 * and long synthetic texts show that realistic sizes survive whole, while ids and paths past
 * kIdBytes or kPathBytes are cut.
 */
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

#include "drover/src/agents/project_name.h"
#include "drover/src/hook_server.h"
#include "platform/json_full.h"
#include "tests/drover/hub_test_client.h"
#include "tests/support/test_support.h"

namespace vireo_drover {
namespace hook_dispatch_test {

using platform::json::Json;

// Aliases fold into one name: PermissionDenied becomes PermissionRequest, and several spellings of
// ask-user become AskQuestion, while AskQuestions stays its own event. Names with no alias, such
// as PreToolUse, pass through unchanged, and an empty name stays empty.
TEST(HookDispatch, NormalizeEvent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PermissionRequest", "PermissionRequest"}, {"PermissionDenied", "PermissionRequest"},
      {"ExitPlanApproval", "PlanApproval"},       {"ask_user", "AskQuestion"},
      {"AskUserQuestion", "AskQuestion"},         {"askquestion", "AskQuestion"},
      {"AskQuestions", "AskQuestions"},           {"notification", "Notification"},
      {"session_end", "SessionEnd"},              {"SessionEnd", "SessionEnd"},
      {"PreToolUse", "PreToolUse"},               {"", ""}};
  // Streaming the input into the expectation labels a failure with the case that broke.
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_event(in), out) << in;
}

// The two matchers keep different rules. The exit-plan-mode match ignores case and any
// underscores, so "e_x_i_tplanmode" passes, and "ExitPlan" shows that a prefix is not enough. The
// ask-user-question match takes the camel and the upper snake spellings but rejects
// "AskUser_Question".
TEST(HookDispatch, ToolNames) {
  EXPECT_TRUE(is_ask_user_question("ASK_USER_QUESTION"));
  EXPECT_TRUE(is_ask_user_question("AskUserQuestion"));
  EXPECT_FALSE(is_ask_user_question("AskUser_Question"));
  EXPECT_TRUE(is_exit_plan_mode("Exit_Plan_Mode"));
  EXPECT_TRUE(is_exit_plan_mode("ExitPlanMode"));
  EXPECT_TRUE(is_exit_plan_mode("e_x_i_tplanmode"));
  EXPECT_FALSE(is_exit_plan_mode("ExitPlan"));
}

// The first listed key whose value is a string that is non-empty after trimming wins, and it comes
// back trimmed. "a" is blank and "b" is a number, so "c" gives "x" even though "d" would also
// qualify. No match, or a payload that is not an object, gives nullopt.
TEST(HookDispatch, StrField) {
  Json p = Json::parse(R"({"a":"  ","b":5,"c":" x ","d":"y"})");
  EXPECT_EQ(str_field(p, {"a", "b", "c", "d"}), "x");
  EXPECT_EQ(str_field(p, {"a", "zz"}), std::nullopt);
  EXPECT_EQ(str_field(Json::parse("\"c\""), {"c"}), std::nullopt);
}

// The name is the last component after trailing separators are dropped, and either slash counts.
// When no name remains, as for "/" or a blank string, the input comes back unchanged; otherwise
// surrounding spaces are trimmed, as " name " shows.
TEST(HookDispatch, ProjectNames) {
  using agents::project_name_from_path;
  EXPECT_EQ(project_name_from_path("/Users/me/proj/"), "proj");
  EXPECT_EQ(project_name_from_path("C:\\work\\app"), "app");
  EXPECT_EQ(project_name_from_path("/"), "/");
  EXPECT_EQ(project_name_from_path("   "), "   ");
  EXPECT_EQ(project_name_from_path(""), "");
  EXPECT_EQ(project_name_from_path(" name "), "name");
}

TEST(HookDispatch, PlanFromToolInput) {
  // The content is the tool input's plan byte for byte, with later headings kept.
  PendingPlan p = extract_pending_plan(Json::parse(
      R"({"tool_input":{"plan":"# Ship it\n\nSteps:\n## Later heading\n- one"},"plan_title":"ignored?"})"));
  EXPECT_EQ(p.content, "# Ship it\n\nSteps:\n## Later heading\n- one");
  // A plan title in the payload comes before the content's heading.
  EXPECT_EQ(p.title, "ignored?");
  // With no title field, the title is the first heading's text, even after leading spaces. The
  // content is not trimmed. tool_input_json is the compact form of tool_input.
  p = extract_pending_plan(Json::parse(R"({"tool_input":{"plan":"  # Ship it\n## Later\n"}})"));
  EXPECT_EQ(p.title, "Ship it");
  EXPECT_EQ(p.content, "  # Ship it\n## Later\n");
  EXPECT_EQ(p.tool_input_json, R"({"plan":"  # Ship it\n## Later\n"})");
}

TEST(HookDispatch, PlanTitleRules) {
  // Only headings of levels one to three give a title, so "#### Deep" falls back to "Plan". The
  // first qualifying heading wins whatever its level: "### Three" beats a later "# One". Headings
  // with no text, such as "#" and "#  ", are skipped.
  EXPECT_EQ(extract_pending_plan(Json::parse(R"({"tool_input":{"plan":"#### Deep\ntext"}})")).title, "Plan");
  EXPECT_EQ(extract_pending_plan(Json::parse(R"({"tool_input":{"plan":"x\n### Three\n# One"}})")).title, "Three");
  EXPECT_EQ(extract_pending_plan(Json::parse(R"({"tool_input":{"plan":"#\n#  \n## Two"}})")).title, "Two");
  // An empty title in the tool input skips the payload's title and goes to the content.
  EXPECT_EQ(extract_pending_plan(Json::parse(R"({"tool_input":{"planTitle":"","plan":"# H"},"plan_title":"P"})")).title,
            "H");
  // The camelCase toolInput key is read as the tool input, and a plan_title inside it gives the
  // title.
  EXPECT_EQ(extract_pending_plan(Json::parse(R"({"toolInput":{"plan_title":"T","plan":"# H"}})")).title, "T");
}

// With no tool input, plan_content from the payload is trimmed. tool_input_json is then built as
// {"plan": content}, so a host always gets a tool input back when there is content.
TEST(HookDispatch, PlanFromPayloadKeys) {
  PendingPlan p = extract_pending_plan(Json::parse(R"({"plan_content":"  body  "})"));
  EXPECT_EQ(p.content, "body");
  EXPECT_EQ(p.title, "Plan");
  EXPECT_EQ(p.tool_input_json, R"({"plan":"body"})");
  // A plan that is not text falls back to the payload (and not to planContent).
  p = extract_pending_plan(Json::parse(R"({"tool_input":{"plan":5,"planContent":"no"},"planContent":"yes"})"));
  EXPECT_EQ(p.content, "yes");
  EXPECT_EQ(p.tool_input_json, R"({"plan":5,"planContent":"no"})");
  // An empty payload gives empty content, the default title and no tool input JSON, not "{}".
  p = extract_pending_plan(Json::parse(R"({})"));
  EXPECT_EQ(p.content, "");
  EXPECT_EQ(p.title, "Plan");
  EXPECT_EQ(p.tool_input_json, std::nullopt);
  // A tool_input that is not an object is ignored: the payload's plan is used and the JSON is
  // built from it.
  p = extract_pending_plan(Json::parse(R"({"tool_input":"text","plan":"P"})"));
  EXPECT_EQ(p.content, "P");
  EXPECT_EQ(p.tool_input_json, R"({"plan":"P"})");
}

// Ids are cut as the store keeps them: a held request waits under the key the host is shown,
// and a question flagged by a long tool-use id is cleared by the same long id.
TEST(HookDispatch, LongIdsAreCutAsTheStoreKeepsThem) {
  // Both ids are several times the budget, so every place that stores or keys them must cut them.
  const std::string sid(3 * kIdBytes, 's'), tool(2 * kIdBytes, 't');
  SessionStore store;
  const Json request = {{"session_id", sid}, {"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"},
                        {"tool_use_id", tool}, {"cwd", "/w/" + std::string(2 * kPathBytes, 'p')}};
  // decide_event fixes the session id once; apply_event must store under exactly that id, or
  // lookups by d.session_id would miss.
  const EventDecision d = decide_event(request);
  apply_event(store, request, d);
  const SessionState s = *store.get(sid);
  EXPECT_EQ(s.id, d.session_id);
  EXPECT_TRUE(hubtest::keyedWithin(s.id, sid, kIdBytes));
  EXPECT_TRUE(hubtest::keptWithin(s.cwd, "/w/" + std::string(2 * kPathBytes, 'p'), kPathBytes));
  // The held key and the id that extract_pending_permission shows to the host must match, because
  // the host resolves with the id it was shown.
  EXPECT_EQ(held_key(d.kind, d), extract_pending_permission(request).tool_use_id);
  EXPECT_TRUE(hubtest::keyedWithin(held_key(d.kind, d), tool, kIdBytes));

  // The flag is set by PreToolUse and cleared by PostToolUse with the same long tool-use id;
  // clearing works only if both paths cut the id identically.
  const Json ask = {{"session_id", sid}, {"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"},
                    {"tool_use_id", tool}};
  apply_event(store, ask, decide_event(ask));
  EXPECT_TRUE(store.get(sid)->ask_user_question_pending);
  Json answered = ask;
  answered["hook_event_name"] = "PostToolUse";
  apply_event(store, answered, decide_event(answered));
  EXPECT_FALSE(store.get(sid)->ask_user_question_pending);
}

// What real agents send fits the budgets: every fixture payload's ids, folders, transcript and
// tool input are kept whole, and so are the longest paths the systems allow and a long plan.
TEST(HookDispatch, RealTextsStayWhole) {
  std::vector<Json> payloads;
  // Gathers every .json file whose folder is named hooks, at any depth under the fixtures.
  for (const auto& e : std::filesystem::recursive_directory_iterator(testsupport::fixture(""))) {
    if (e.path().extension() == ".json" && e.path().parent_path().filename() == "hooks")
      payloads.push_back(Json::parse(testsupport::readFile(e.path())));
  }
  // Guards against a moved fixture tree turning the sweep into a check of nothing.
  ASSERT_GE(payloads.size(), 70u);
  // Linux's PATH_MAX counts the final NUL: 4095 bytes at most.
  const std::string longPath = "/Users/me/" + std::string(4095 - 10 - 6, 'd');
  std::string plan = "# A long plan\n";
  while (plan.size() < (200 << 10)) plan += "- step \u00e9\u20ac with \"quotes\" and a\ttab\n";
  payloads.push_back({{"session_id", "5ff30716-21b8-4b47-a703-423c2f58d42b"}, {"cwd", longPath},
                      {"transcript_path", longPath + ".jsonl"}, {"tool_use_id", "toolu_01ABCDEFGHIJKLMNOPQRSTUVWX"},
                      {"tool_input", {{"plan", plan}, {"allowedPrompts", {{{"tool", "Bash"}, {"prompt", "run tests"}}}}}}});

  for (const Json& p : payloads) {
    SessionStore store;
    const EventDecision d = decide_event(p);
    apply_event(store, p, d);
    // A payload without a session id falls under "unknown".
    EXPECT_EQ(d.session_id, str_field(p, {"session_id", "sessionId"}).value_or("unknown")) << p;
    // Some payloads create no session, and some remove it, so the store may have nothing to
    // compare.
    if (auto s = store.get(d.session_id)) {
      EXPECT_EQ(s->cwd, str_field(p, {"cwd", "workspace_root"}).value_or("")) << p;
      EXPECT_EQ(s->transcript_path, str_field(p, {"transcript_path", "transcriptPath"})) << p;
    }
    EXPECT_EQ(extract_pending_permission(p).tool_use_id, str_field(p, {"tool_use_id", "toolUseId"})) << p;
    EXPECT_EQ(extract_pending_question(p).question, str_field(p, {"question", "header"}).value_or("")) << p;
    auto input = p.find("tool_input");
    if (input != p.end() && input->is_object() && !input->empty()) {
      const PendingPlan extracted = extract_pending_plan(p);
      // The tool input must come back as its exact compact serialization, so nothing inside it may
      // be dropped or cut.
      EXPECT_EQ(extracted.tool_input_json, platform::json::compact(*input)) << p;
      // Only the synthetic payload is expected to carry a plan here; its title comes from the "# A
      // long plan" heading.
      if (input->contains("plan")) {
        EXPECT_EQ(extracted.content, plan);
        EXPECT_EQ(extracted.title, "A long plan");
      }
    }
  }
}

// The decision is read from the payload alone; the bridge relies on hub_will_reply to know
// whether to wait for a line.
TEST(HookDispatch, DecisionAndReply) {
  using Effect = EventDecision::Effect;
  // One row per payload: the expected effect, whether the hub answers on the connection, and, for
  // holds, the expected key.
  struct Case {
    const char* payload;
    Effect effect;
    bool replies;
    std::string key;  // held requests only
  };
  // Rows show the hold keys. A permission with a tool-use id is held under that id, and without
  // one under the session id. ExitPlanMode, a Notification carrying questions, and a denied
  // AskUserQuestion are held under the session id even when a tool-use id is present. An
  // AskUserQuestion permission is allowed at once: the hub replies but holds nothing. review_only
  // suppresses any effect, status "ended" removes the session, and a non-object payload does
  // nothing.
  const std::vector<Case> cases = {
      {R"({})", Effect::none, false, ""},
      {R"({"hook_event_name":"SessionStart"})", Effect::none, false, ""},
      {R"({"event":"Stop"})", Effect::stop, false, ""},
      {R"({"event":"SubagentStop"})", Effect::set_phase, false, ""},
      {R"({"event":"PreToolUse","tool_name":"AskUserQuestion","tool_use_id":"t"})", Effect::flag_question, false, ""},
      {R"({"event":"PermissionRequest","tool_name":"AskUserQuestion"})", Effect::allow_question, true, ""},
      {R"({"event":"PermissionDenied","tool_name":"AskUserQuestion","session_id":"s"})", Effect::hold, true, "s"},
      {R"({"event":"PermissionRequest","tool_name":"Bash","tool_use_id":"t1","session_id":"s"})", Effect::hold, true,
       "t1"},
      {R"({"event":"PermissionRequest","tool_name":"Bash","session_id":"s"})", Effect::hold, true, "s"},
      {R"({"event":"PermissionRequest","tool_name":"ExitPlanMode","tool_use_id":"t","session_id":"s"})", Effect::hold,
       true, "s"},
      {R"({"event":"Notification","questions":[1],"session_id":"s"})", Effect::hold, true, "s"},
      {R"({"event":"Notification"})", Effect::set_phase, false, ""},
      {R"({"event":"Notification","notification_type":"idle_prompt"})", Effect::set_phase, false, ""},
      {R"({"event":"Notification","notification_type":"permission_prompt"})", Effect::none, false, ""},
      {R"({"event":"Notification","notification_type":"elicitation_dialog"})", Effect::none, false, ""},
      {R"({"hook_event_name":"AfterAgent"})", Effect::stop, false, ""},
      {R"({"hook_event_name":"PreToolUse","tool_name":"request_user_input","tool_use_id":"c"})", Effect::flag_question,
       false, ""},
      {R"({"hook_event_name":"BeforeTool","tool_name":"ask_user"})", Effect::flag_question, false, ""},
      {R"({"hook_event_name":"PreToolUse","tool_name":"request_user_input","review_only":true})", Effect::none, false,
       ""},
      {R"({"hook_event_name":"PreToolUse","tool_name":"exec_command","review_only":true})", Effect::none, false, ""},
      {R"({"hook_event_name":"PreToolUse","tool_name":"exec_command","review_only":false})", Effect::set_phase, false,
       ""},
      {R"({"event":"Whatever","status":"ended"})", Effect::remove, false, ""},
      {R"({"event":"SessionEnd"})", Effect::remove, false, ""},
      {R"([1,2])", Effect::none, false, ""},
  };
  for (const auto& c : cases) {
    const Json payload = Json::parse(c.payload);
    const EventDecision d = decide_event(payload);
    EXPECT_EQ(d.effect, c.effect) << c.payload;
    // hub_will_reply must agree with the effect, because a bridge that misjudged it would either
    // block forever or drop the answer.
    EXPECT_EQ(hub_will_reply(payload), c.replies) << c.payload;
    if (d.effect == Effect::hold) {
      EXPECT_EQ(held_key(d.kind, d), c.key) << c.payload;
    }
  }
}

}  // namespace hook_dispatch_test
}  // namespace vireo_drover
