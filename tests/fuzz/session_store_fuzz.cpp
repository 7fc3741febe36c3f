// A hook payload applied to the hub's session table: the snapshot text, written by the
// table's own JSON writer, parses and gives back every text exactly.
#include "platform/json_full.h"
#include "drover/src/hook_server.h"
#include "drover/src/session_store.h"
#include "tests/fuzz/fuzz_support.h"

namespace json = platform::json;
using namespace vireo_drover;

namespace {

// Fails the run unless json::getString on the snapshot member gives exactly the stored optional
// text, so the writer must neither alter nor drop a text.
void sameText(const Json& obj, const char* key, const std::optional<std::string>& want) {
  const auto got = json::getString(obj, key);
  FUZZ_CHECK(got == want);
}

// Keeps the string items of the array under key, in order, and drops other items; when
// json::getArray gives null the list is empty.
std::vector<std::string> texts(const Json& payload, const char* key) {
  std::vector<std::string> out;
  if (const Json* list = json::getArray(payload, key))
    for (const auto& v : *list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json::parse(fuzz_support::text(data, size));
  // Only a JSON object is fed to the store; any other input ends the run.
  if (!parsed || !parsed->is_object()) return 0;
  const Json& payload = *parsed;
  // The store's clock returns one fixed value, so each run of an input sees the same time.
  SessionStore store([] { return std::int64_t{1'700'000'000'000}; });
  // With neither session_id nor sessionId as text, the id falls back to "s", so the session always
  // has an id to look up.
  const std::string id = str_field(payload, {"session_id", "sessionId"}).value_or("s");
  store.get_or_create(id, str_field(payload, {"agent", "source"}).value_or("unknown"),
                      str_field(payload, {"project"}).value_or(""), str_field(payload, {"cwd"}).value_or(""));
  store.update(id, payload);
  if (auto status = str_field(payload, {"status"}))
    if (auto phase = phase_from_status(*status)) store.set_phase(id, *phase);
  // Each pending item is set after update and the phase, so all three are present when read back
  // below.
  store.set_pending_plan(id, extract_pending_plan(payload));
  // The question takes the question text, the string items of options and descriptions, and the
  // optional header.
  store.set_pending_question(id, PendingQuestion{str_field(payload, {"question"}).value_or(""), texts(payload, "options"),
                                                 texts(payload, "descriptions"), str_field(payload, {"header"}), true});
  store.set_pending_permission(id, PendingPermission{json::getString(payload, "tool_name").value_or(""),
                                                     json::getString(payload, "tool_use_id"), std::nullopt});
  store.set_ask_user_question(id, json::getString(payload, "tool_use_id"));

  // The state read back from the store is the reference each snapshot member is compared with.
  const auto state = store.get(id);
  FUZZ_CHECK(state.has_value());
  auto snapshot = json::parse(store.snapshot_json());
  FUZZ_CHECK(snapshot.has_value());
  const Json* sessions = json::getArray(*snapshot, "sessions");
  // Exactly one session was created, so the snapshot must list one.
  FUZZ_CHECK(sessions != nullptr && sessions->size() == 1);
  const Json& s = sessions->front();
  sameText(s, "id", state->id);
  sameText(s, "agentType", state->agent_type);
  sameText(s, "cwd", state->cwd);
  sameText(s, "project", state->project);
  sameText(s, "tty", state->tty);
  sameText(s, "termProgram", state->term_program);
  sameText(s, "tmuxEnv", state->tmux_env);
  sameText(s, "transcriptPath", state->transcript_path);
  sameText(s, "askUserQuestionToolUseId", state->ask_user_question_tool_use_id);
  FUZZ_CHECK(state->pending_plan && state->pending_question && state->pending_permission);
  const Json* plan = json::getObject(s, "pendingPlan");
  FUZZ_CHECK(plan != nullptr);
  sameText(*plan, "content", state->pending_plan->content);
  sameText(*plan, "title", state->pending_plan->title);
  sameText(*plan, "toolInputJson", state->pending_plan->tool_input_json);
  const Json* question = json::getObject(s, "pendingQuestion");
  FUZZ_CHECK(question != nullptr);
  sameText(*question, "question", state->pending_question->question);
  // Options are compared as whole lists, so order and every item count.
  FUZZ_CHECK(texts(*question, "options") == state->pending_question->options);
  const Json* permission = json::getObject(s, "pendingPermission");
  FUZZ_CHECK(permission != nullptr);
  sameText(*permission, "toolName", state->pending_permission->tool_name);
  // After removal no session is found under the id.
  store.remove(id);
  FUZZ_CHECK(!store.get(id).has_value());
  return 0;
}
