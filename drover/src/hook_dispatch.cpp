/*
 * Turns one hook payload into an EventDecision and applies it to a SessionStore. decide_event
 * reads only the payload: it lowercases the event name and tests the agents' spellings of stop,
 * prompt, tool and notification events in a fixed order, then falls back to normalize_event and
 * the payload's status. apply_event records the session, clears the question flag when asked, and
 * performs the effect. The hold and allow_question effects are left to the caller, which uses
 * held_key and the extract_* builders. str_field is the shared reader for every text field.
 */
#include "drover/src/hook_dispatch.h"

#include <vector>

#include "drover/src/agents/project_name.h"
#include "platform/json_full.h"
#include "platform/text.h"
#include "platform/text_budget.h"

namespace vireo_drover {

namespace {

// Folds only A–Z, so bytes above 0x7F pass unchanged and multi-byte UTF-8 stays intact.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Non-string elements are skipped, not converted: ["a", 1, "b"] gives {"a", "b"}. A missing or
// non-array key gives an empty list.
std::vector<std::string> textElements(const Json& payload, const char* key) {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A tool whose run is a question to the person at the terminal.
bool asksThePerson(std::string_view tool) {
  const std::string f = asciiLower(tool);
  return is_ask_user_question(tool) || f == "request_user_input" || f == "ask_user";
}

// A nonblank "question" text or a non-empty "questions" array counts; an empty array does not.
bool questionPresent(const Json& payload) {
  if (str_field(payload, {"question"})) return true;
  if (!payload.is_object()) return false;
  auto it = payload.find("questions");
  return it != payload.end() && it->is_array() && !it->empty();
}

}  // namespace

EventDecision decide_event(const Json& payload) {
  using Effect = EventDecision::Effect;
  EventDecision d;
  // Ids as the store keeps them, so that a held request's key matches the one the host sees.
  d.session_id = fit_id(str_field(payload, {"session_id", "sessionId"}).value_or("unknown"));
  auto toolUseId = [&]() -> std::optional<std::string> {
    auto id = str_field(payload, {"tool_use_id", "toolUseId"});
    if (id) *id = fit_id(*id);
    return id;
  };
  const std::string event = str_field(payload, {"event", "hook_event_name", "hookEventName", "eventName"}).value_or("");
  const std::string folded = asciiLower(event);
  auto with = [&](Effect effect) {
    d.effect = effect;
    return d;
  };
  // Only a permission hold carries the tool-use id, because held_key keys permission requests by
  // it; questions and plans wait under the session id.
  auto hold = [&](HeldKind kind) {
    d.kind = kind;
    if (kind == HeldKind::permission) d.tool_use_id = toolUseId();
    return with(Effect::hold);
  };

  // Gemini CLI ends its turn with AfterAgent and never sends Stop.
  if (folded == "stop" || folded == "afteragent" || folded == "after_agent") {
    d.clears_question = true;
    return with(Effect::stop);
  }
  // A session start only records the session, with effect none.
  if (folded == "sessionstart" || folded == "session_start") return d;
  // A new prompt ends any wait the last turn left; Gemini CLI's BeforeAgent comes with each
  // prompt, and a dialog declined there fires no hook of its own.
  if (folded == "userpromptsubmit" || folded == "user_prompt_submit" || folded == "beforeagent" ||
      folded == "before_agent") {
    d.clears_question = true;
    d.phase = SessionPhase::processing;
    return with(Effect::set_phase);
  }

  const std::string tool = str_field(payload, {"tool_name", "toolName"}).value_or("");
  const bool beforeTool = folded == "pretooluse" || folded == "pre_tool_use" || folded == "beforetool";
  const bool afterTool = folded == "posttooluse" || folded == "post_tool_use" || folded == "aftertool";
  // Codex's review of a tool call it will not run: no tool starts and no PostToolUse follows.
  if (beforeTool && payload.is_object()) {
    auto review = payload.find("review_only");
    // review_only must be JSON true; the string "true" does not count.
    if (review != payload.end() && review->is_boolean() && review->get<bool>()) return d;
  }
  // This is tested before the permission rules, so a question tool's pre-use event flags the
  // question instead of being held.
  if (asksThePerson(tool) && beforeTool) {
    // Codex and Gemini CLI ask through a tool of their own, with no permission step.
    d.tool_use_id = toolUseId();
    return with(Effect::flag_question);
  }
  // There is no return here: the same post-tool event also falls through to the phase rules below,
  // where its non-empty name normally sets processing.
  if (asksThePerson(tool) && afterTool) {
    // Answered in the terminal: the tool has run.
    d.clears_question = true;
    d.answered_tool_use_id = toolUseId();
  }
  // Matches, for example, "PermissionRequest" but not "PermissionDenied".
  const bool permissionLike = has(folded, "permission") && !has(folded, "denied");
  // For AskUserQuestion, the permission step is answered at once with allow instead of being held.
  if (is_ask_user_question(tool) && permissionLike) {
    d.tool_use_id = toolUseId();
    return with(Effect::allow_question);
  }
  if (is_exit_plan_mode(tool) && permissionLike) return hold(HeldKind::plan);

  const std::string normalized = normalize_event(event);
  if (normalized == "PlanApproval") return hold(HeldKind::plan);
  // A notification becomes a held question only when it carries question text; otherwise it goes
  // on to the status and notification-type rules.
  if (normalized == "Notification" && questionPresent(payload)) return hold(HeldKind::question);
  if (normalized == "PermissionRequest") return hold(HeldKind::permission);
  if (normalized == "AskQuestion") return hold(HeldKind::question);

  const auto status = str_field(payload, {"status"});
  // A status of "ended" removes the session whatever the event name.
  if ((status && *status == "ended") || normalized == "SessionEnd") return with(Effect::remove);
  // A status that phase_from_status maps to a phase wins over the notification types below.
  if (auto phase = phase_from_status(status.value_or(""))) {
    d.phase = *phase;
    return with(Effect::set_phase);
  }
  if (normalized == "Notification") {
    // Claude Code's notices: "waiting for your input" ends the turn; a permission or
    // elicitation notice only echoes a request whose phase is already shown.
    const std::string type = str_field(payload, {"notification_type"}).value_or("");
    if (type == "idle_prompt") {
      d.phase = SessionPhase::ready;
      return with(Effect::set_phase);
    }
    if (type == "permission_prompt" || type == "elicitation_dialog") return d;
    // Gemini CLI's confirmation prompt, for a tool run or for its own question.
    if (type == "ToolPermission") {
      auto details = payload.find("details");
      // Compares an optional with "ask_user": a missing details object or a non-string type
      // compares unequal, giving waiting_approval.
      const bool question = details != payload.end() && str_field(*details, {"type"}) == "ask_user";
      d.phase = question ? SessionPhase::waiting_input : SessionPhase::waiting_approval;
      return with(Effect::set_phase);
    }
  }
  // Any other named event means the agent is working; a payload with no event name changes nothing
  // beyond recording the session.
  if (!normalized.empty()) {
    d.phase = SessionPhase::processing;
    return with(Effect::set_phase);
  }
  return d;
}

bool hub_will_reply(const Json& payload) { return decide_event(payload).hub_replies(); }

bool record_session(SessionStore& store, const Json& payload, const EventDecision& decision) {
  // The path is cut to kPathBytes before the project name is derived, so the record and its
  // project name come from the same text.
  const std::string cwd = platform::text::cutBytes(str_field(payload, {"cwd", "workspace_root"}).value_or(""), kPathBytes);
  const std::string agent = str_field(payload, {"agent", "source"}).value_or("unknown");
  // The record is created only when absent, with the agent defaulting to "unknown"; update then
  // copies the payload on every event.
  const bool created = store.get_or_create(decision.session_id, agent, agents::project_name_from_path(cwd), cwd);
  store.update(decision.session_id, payload);
  return created;
}

void apply_event(SessionStore& store, const Json& payload, const EventDecision& decision) {
  using Effect = EventDecision::Effect;
  const std::string& sid = decision.session_id;
  record_session(store, payload, decision);
  if (decision.clears_question) {
    store.modify(sid, [&](SessionState& s) {
      const auto& own = s.ask_user_question_tool_use_id;
      const auto& ran = decision.answered_tool_use_id;
      // The flag is left alone when no question is pending, or when both ids are known and differ,
      // so another question tool's run cannot clear this one. A missing id on either side clears
      // it.
      if (!s.ask_user_question_pending || (own && ran && *own != *ran)) return;
      s.ask_user_question_pending = false;
      s.ask_user_question_tool_use_id.reset();
    });
  }
  switch (decision.effect) {
    case Effect::stop: store.mark_stopped(sid); break;
    case Effect::set_phase: store.set_phase(sid, *decision.phase); break;
    case Effect::flag_question: flag_question(store, sid, decision.tool_use_id); break;
    case Effect::remove: store.remove(sid); break;
    case Effect::none:
    case Effect::allow_question:
    case Effect::hold: break;
  }
}

void flag_question(SessionStore& store, const std::string& session_id, const std::optional<std::string>& tool_use_id) {
  store.set_ask_user_question(session_id, tool_use_id);
  store.set_phase(session_id, SessionPhase::waiting_input);
}

std::string held_key(HeldKind kind, const EventDecision& decision) {
  // A permission request without a tool-use id falls back to the session id, so two such requests
  // in one session share a key.
  if (kind == HeldKind::permission && decision.tool_use_id) return *decision.tool_use_id;
  return decision.session_id;
}

PendingQuestion extract_pending_question(const Json& payload) {
  PendingQuestion q;
  // "question" falls back to "header", so a payload with only a header still shows text; the
  // header is also kept on its own.
  q.question = str_field(payload, {"question", "header"}).value_or("");
  q.options = textElements(payload, "options");
  q.descriptions = textElements(payload, "descriptions");
  q.header = str_field(payload, {"header"});
  if (payload.is_object()) {
    auto ms = payload.find("multi_select");
    // multi_select is set only by a JSON boolean true.
    q.multi_select = ms != payload.end() && ms->is_boolean() && ms->get<bool>();
  }
  q.fit();
  return q;
}

PendingPermission extract_pending_permission(const Json& payload) {
  PendingPermission p;
  p.tool_name = str_field(payload, {"tool_name", "toolName"}).value_or("");
  p.tool_use_id = str_field(payload, {"tool_use_id", "toolUseId"});
  p.description = str_field(payload, {"description", "reason"});
  p.fit();
  return p;
}

// Keys are tried in order and blank values are skipped: {"session_id":" ","sessionId":"x"} gives
// "x".
std::optional<std::string> str_field(const Json& payload, std::initializer_list<std::string_view> keys) {
  if (!payload.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) continue;
    std::string trimmed = platform::text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

// The tests run in this order, so a name containing both "permission" and "plan" becomes
// PermissionRequest. Unmatched names come back with their original case.
std::string normalize_event(std::string_view name) {
  const std::string f = asciiLower(name);
  if (has(f, "permission")) return "PermissionRequest";
  if (has(f, "plan")) return "PlanApproval";
  if (has(f, "askuserquestion") || has(f, "ask_user") || f == "askquestion") return "AskQuestion";
  if (has(f, "notification")) return "Notification";
  if (has(f, "sessionend") || has(f, "session_end")) return "SessionEnd";
  return std::string(name);
}

bool is_ask_user_question(std::string_view tool_name) {
  const std::string f = asciiLower(tool_name);
  return f == "ask_user_question" || f == "askuserquestion";
}

bool is_exit_plan_mode(std::string_view tool_name) {
  std::string f = asciiLower(tool_name);
  // Underscores are removed, so "exit_plan_mode" and "ExitPlanMode" both match.
  std::erase(f, '_');
  return f == "exitplanmode";
}

PendingPlan extract_pending_plan(const Json& payload) {
  Json input = Json::object();
  if (payload.is_object()) {
    // tool_input wins over toolInput even when it is not an object; such an input then supplies no
    // plan fields.
    if (auto it = payload.find("tool_input"); it != payload.end()) input = *it;
    else if (auto it2 = payload.find("toolInput"); it2 != payload.end()) input = *it2;
  }
  auto inputText = [&](const char* key) -> const Json* {
    if (!input.is_object()) return nullptr;
    auto it = input.find(key);
    return it == input.end() ? nullptr : &*it;
  };

  PendingPlan plan;
  std::optional<std::string> content;
  // A "plan" key that exists but is not a string skips planContent, leaving the content to the
  // top-level fields.
  if (const Json* p = inputText("plan")) {
    if (p->is_string()) content = p->get<std::string>();
  } else if (const Json* pc = inputText("planContent"); pc && pc->is_string()) {
    content = pc->get<std::string>();
  }
  if (!content) content = str_field(payload, {"plan_content", "planContent", "plan"}).value_or("");
  plan.content = *content;

  std::optional<std::string> title;
  bool fromContent = false;
  const Json* t = inputText("planTitle");
  if (!t) t = inputText("plan_title");
  if (t && t->is_string()) {
    // An explicit empty planTitle skips the top-level title fields and goes straight to the
    // heading search.
    if (t->get_ref<const std::string&>().empty()) fromContent = true;
    else title = t->get<std::string>();
  }
  if (!title && !fromContent) title = str_field(payload, {"plan_title", "planTitle"});
  if (!title) {
    // The first heading of one to three number signs with some text after it.
    std::string_view rest = plan.content;
    // Scans line by line until a title is found or the text ends. "## Steps" gives "Steps", while
    // "#### x" or a bare "##" gives nothing and the scan moves on.
    while (!title) {
      auto nl = rest.find('\n');
      std::string row = platform::text::trim(rest.substr(0, nl));
      for (std::string_view marker : {"### ", "## ", "# "}) {
        if (!row.starts_with(marker)) continue;
        std::string heading = platform::text::trim(std::string_view(row).substr(marker.size()));
        if (!heading.empty()) title = std::move(heading);
        // The markers are tried longest first, and the first match ends the marker loop even when
        // its heading is empty.
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  plan.title = title.value_or("Plan");

  // The raw tool input is kept when it is a non-empty object; otherwise {"plan": content} is
  // built, and with neither the field stays empty.
  if (input.is_object() && !input.empty()) {
    plan.tool_input_json = platform::json::compact(input);
  } else if (!plan.content.empty()) {
    plan.tool_input_json = platform::json::compact(Json{{"plan", plan.content}});
  }
  plan.fit();
  return plan;
}

}  // namespace vireo_drover
