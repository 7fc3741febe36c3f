#pragma once
// What one hook event asks of the hub, decided from its payload alone (no sockets, no
// runtime), and the session-table changes it makes. The hook server and the bridge share it.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "drover/src/session_store.h"

namespace vireo_drover {

// The kinds of request the hub holds until the host answers them.
enum class HeldKind { question = 0, permission = 1, plan = 2 };

struct EventDecision {
  enum class Effect {
    none,             // nothing beyond recording the session
    stop,             // phase ready
    set_phase,        // phase `phase`
    flag_question,    // question flag, then waiting input
    allow_question,   // immediate {"decision":"allow"}, then as flag_question
    hold,             // a held request of `kind`
    remove,           // the session ends
  };
  Effect effect = Effect::none;
  HeldKind kind = HeldKind::question;
  std::optional<SessionPhase> phase;
  std::string session_id;
  std::optional<std::string> tool_use_id;
  // The question flag goes: the turn ended, a new prompt came, or the question tool has run.
  // A tool run clears only a flag of its own tool-use id (or one without an id).
  bool clears_question = false;
  std::optional<std::string> answered_tool_use_id;

  // True when the hub writes a reply line: at once, or once the host answers a held request.
  bool hub_replies() const { return effect == Effect::allow_question || effect == Effect::hold; }
};

// The decision for one event payload; reads nothing but the payload. Its ids are cut to the
// store's budget, as the store keeps them.
EventDecision decide_event(const Json& payload);

// Whether the hub will write a reply line for this payload (at once or after the host's
// answer); when false, the hub never answers it and a bridge need not wait.
bool hub_will_reply(const Json& payload);

// Records the session of the event (create, then copy the payload's identity fields) and makes
// the decision's own changes, except for allow_question's flag (set once the reply is written)
// and hold (the server's).
void apply_event(SessionStore& store, const Json& payload, const EventDecision& decision);
// Only the first step of apply_event: creates the record and copies the identity fields; true
// when the record is new.
bool record_session(SessionStore& store, const Json& payload, const EventDecision& decision);

// Sets the question flag with the tool-use id and the phase waiting input.
void flag_question(SessionStore& store, const std::string& session_id, const std::optional<std::string>& tool_use_id);

// The key a held request of this kind waits under: the tool-use id for a permission request
// that has one, else the session id.
std::string held_key(HeldKind kind, const EventDecision& decision);

// The pending records of held requests, built from the payload, cut to their budgets.
PendingQuestion extract_pending_question(const Json& payload);
PendingPermission extract_pending_permission(const Json& payload);
PendingPlan extract_pending_plan(const Json& payload);

// The first of keys whose value is a text not blank after trimming, trimmed.
std::optional<std::string> str_field(const Json& payload, std::initializer_list<std::string_view> keys);
// "PermissionRequest", "PlanApproval", "AskQuestion", "Notification", "SessionEnd" or the name unchanged.
std::string normalize_event(std::string_view name);
bool is_ask_user_question(std::string_view tool_name);
bool is_exit_plan_mode(std::string_view tool_name);

}  // namespace vireo_drover
