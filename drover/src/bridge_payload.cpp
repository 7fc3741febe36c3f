/*
 * Fills in a hook payload with facts about its caller, and turns the hub's one-line reply into the
 * form the named agent reads. complete_payload adds the agent, the event, lifted terminal
 * variables, the tty and the pid, and keeps any key the payload already has. reply_for_agent
 * passes replies through for agents other than claude-code, codex and gemini. For those three it
 * draws an allow or deny verdict from the reply and rewrites it.
 */
#include "platform/json_full.h"
#include "drover/src/bridge_payload.h"
#include "platform/json_full.h"

namespace vireo_drover::bridge {

namespace {

bool has_key(const Json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (j.contains(k)) return true;
  return false;
}

// Empty strings and non-string values count as absent, so callers can chain fallbacks with a plain
// emptiness test.
std::optional<std::string> text_at(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The keys are tried in order and the first non-empty string wins; with none the result is the
// empty string.
std::string event_name(const Json& payload) {
  for (const char* k : {"hook_event_name", "hookEventName", "event", "eventName"})
    if (auto v = text_at(payload, k)) return *v;
  return {};
}

// "allow" or "deny" with an optional message, from the shapes a host or the hub may use.
struct Verdict {
  std::string behavior;
  std::optional<std::string> message;
};

// A nested "decision" object replaces the top level as the source:
// {"decision":"block","reason":"x"} gives deny with message "x", and
// {"decision":{"behavior":"allow"}} gives allow. Any other word gives no verdict.
std::optional<Verdict> verdict_of(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const Json* source = &reply;
  if (auto it = reply.find("decision"); it != reply.end() && it->is_object()) source = &*it;
  std::optional<std::string> word = text_at(*source, "behavior");
  if (!word) word = text_at(*source, "decision");
  if (!word) return std::nullopt;
  Verdict v;
  if (*word == "allow" || *word == "approve") v.behavior = "allow";
  else if (*word == "deny" || *word == "block") v.behavior = "deny";
  else return std::nullopt;
  v.message = text_at(*source, "message");
  if (!v.message) v.message = text_at(*source, "reason");
  // The top-level reason is still tried when a nested decision object had none.
  if (!v.message) v.message = text_at(reply, "reason");
  return v;
}

std::string permission_request_output(const Verdict& v) {
  Json decision = {{"behavior", v.behavior}};
  // Only a denial carries its message; the message of an allow is dropped.
  if (v.message && v.behavior == "deny") decision["message"] = *v.message;
  return platform::json::compact(
      Json{{"hookSpecificOutput", {{"hookEventName", "PermissionRequest"}, {"decision", std::move(decision)}}}});
}

}  // namespace

void complete_payload(Json& payload, const CallerFacts& facts) {
  if (!payload.is_object()) return;
  // The agents' own "source" says how the session began ("startup", "resume"), not who runs it.
  if (!payload.contains("agent")) payload["agent"] = facts.source_label;
  if (facts.event && !has_key(payload, {"hook_event_name", "hookEventName"})) payload["hook_event_name"] = *facts.event;

  // OpenCode's plugin sends the caller's terminal variables under "_env" and "_tty".
  if (auto env = payload.find("_env"); env != payload.end() && env->is_object()) {
    static constexpr std::pair<const char*, const char*> kLift[] = {
        {"TERM_PROGRAM", "term_program"},         {"ITERM_SESSION_ID", "iterm_session_id"},
        {"KITTY_WINDOW_ID", "kitty_window_id"},   {"TMUX", "tmux_env"},
        {"__CFBundleIdentifier", "term_bundle_id"}, {"CMUX_SURFACE_ID", "cmux_surface_id"},
        {"CMUX_WORKSPACE_ID", "cmux_workspace_id"}, {"WEZTERM_PANE", "wezterm_pane"},
    };
    Json lifted = Json::object();
    // Keys already in the payload are skipped, so the agent's own values win over lifted ones.
    for (const auto& [from, to] : kLift)
      if (auto v = text_at(*env, from); v && !payload.contains(to)) lifted[to] = *v;
    for (auto& [k, v] : lifted.items()) payload[k] = std::move(v);
  }
  // "_tty" is applied before the caller's facts, so it wins over facts.tty below.
  if (auto tty = text_at(payload, "_tty"); tty && !payload.contains("tty")) payload["tty"] = *tty;

  if (facts.parent_pid && !payload.contains("pid")) payload["pid"] = *facts.parent_pid;
  if (facts.tty && !payload.contains("tty")) payload["tty"] = *facts.tty;
}

std::optional<std::string> reply_for_agent(std::string_view source_label, const Json& payload,
                                           std::string_view reply_line) {
  std::string_view line = reply_line;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const bool claude = source_label == "claude-code";
  const bool codex = source_label == "codex";
  const bool gemini = source_label == "gemini";
  // Unknown agents get the reply as received, less its trailing line breaks.
  if (!claude && !codex && !gemini) return std::string(line);

  auto reply = platform::json::parse(line);
  // Unparsable text or a JSON null gives these three agents no output at all.
  if (!reply || reply->is_null()) return std::nullopt;
  // Already in an agent's own form.
  if (reply->is_object() && reply->contains("hookSpecificOutput")) return std::string(line);
  auto verdict = verdict_of(*reply);
  const std::string event = event_name(payload);

  if (claude || codex) {
    // {"decision":"approve"} becomes hookSpecificOutput whose decision is {"behavior":"allow"}.
    if (event == "PermissionRequest" && verdict) return permission_request_output(*verdict);
    // Claude Code reads other events' output loosely; Codex rejects any shape its schema lacks.
    return claude ? std::optional<std::string>(std::string(line)) : std::nullopt;
  }
  // Gemini CLI: a top-level decision and reason.
  if (!verdict) return std::string(line);
  // {"behavior":"deny","message":"no"} becomes {"decision":"deny","reason":"no"}; here an allow
  // keeps its message too.
  Json out = {{"decision", verdict->behavior}};
  if (verdict->message) out["reason"] = *verdict->message;
  return platform::json::compact(out);
}

}  // namespace vireo_drover::bridge
