/*
 * Carries agent session state between the native drover hook server and C++ types. fromJson and
 * toJson map each session and its pending question, permission or plan to JSON by field name,
 * reading some fields with req and the rest with opt. DroverBridge is a process-wide instance:
 * start launches the hook server once with droverSessionUpdateThunk as its callback, and the thunk
 * decodes each pushed snapshot and hands the sessions to the handler set with setOnSessionsUpdate.
 * snapshot pulls the same list on demand, and the remaining calls pass answers, decisions and jump
 * requests to the native side as strings and report its status.
 */
#include "platform/json_full.h"
#include "core/hubclient/drover_bridge.h"

#include "drover/include/vireo_drover.h"
#include "platform/text.h"
#include "platform/json_full.h"

namespace flarepost {

namespace pj = platform::json;
using pj::Json;

// question is read with req and every other field with opt; toJson writes the same keys back.
DroverPendingQuestion DroverPendingQuestion::fromJson(const Json& j) {
  return {pj::req<std::string>(j, "question"), pj::opt<std::vector<std::string>>(j, "options"),
          pj::opt<std::vector<std::string>>(j, "descriptions"), pj::opt<std::string>(j, "header"),
          pj::opt<bool>(j, "multiSelect")};
}

Json DroverPendingQuestion::toJson() const {
  Json j = Json::object();
  pj::put(j, "question", question);
  pj::put(j, "options", options);
  pj::put(j, "descriptions", descriptions);
  pj::put(j, "header", header);
  pj::put(j, "multiSelect", multiSelect);
  return j;
}

DroverPendingPermission DroverPendingPermission::fromJson(const Json& j) {
  return {pj::req<std::string>(j, "toolName"), pj::opt<std::string>(j, "toolUseId"),
          pj::opt<std::string>(j, "description")};
}

Json DroverPendingPermission::toJson() const {
  Json j = Json::object();
  pj::put(j, "toolName", toolName);
  pj::put(j, "toolUseId", toolUseId);
  pj::put(j, "description", description);
  return j;
}

DroverPendingPlan DroverPendingPlan::fromJson(const Json& j) {
  return {pj::opt<std::string>(j, "title"), pj::opt<std::string>(j, "content"),
          pj::opt<std::string>(j, "toolInputJson")};
}

Json DroverPendingPlan::toJson() const {
  Json j = Json::object();
  pj::put(j, "title", title);
  pj::put(j, "content", content);
  // The JSON key is "toolInputJson" while the field is toolInputJSON; both spellings must stay as
  // they are for the mapping to round-trip.
  pj::put(j, "toolInputJson", toolInputJSON);
  return j;
}

bool DroverSession::needsAttention() const {
  // A session needs attention while it waits for an answer or an approval, or after an error; any
  // other phase text, including an unknown one, does not.
  return phase == "waiting_input" || phase == "waiting_approval" || phase == "error";
}

DroverSession DroverSession::fromJson(const Json& j) {
  DroverSession s;
  s.id = pj::req<std::string>(j, "id");
  s.agentType = pj::req<std::string>(j, "agentType");
  s.project = pj::req<std::string>(j, "project");
  s.cwd = pj::req<std::string>(j, "cwd");
  s.phase = pj::req<std::string>(j, "phase");
  s.pid = pj::opt<std::uint32_t>(j, "pid");
  s.tty = pj::opt<std::string>(j, "tty");
  s.termProgram = pj::opt<std::string>(j, "termProgram");
  s.termBundleId = pj::opt<std::string>(j, "termBundleId");
  s.terminalApp = pj::opt<std::string>(j, "terminalApp");
  s.itermSessionId = pj::opt<std::string>(j, "itermSessionId");
  s.kittyWindowId = pj::opt<std::string>(j, "kittyWindowId");
  s.weztermPane = pj::opt<std::string>(j, "weztermPane");
  s.tmuxPane = pj::opt<std::string>(j, "tmuxPane");
  s.tmuxEnv = pj::opt<std::string>(j, "tmuxEnv");
  s.cmuxSurfaceId = pj::opt<std::string>(j, "cmuxSurfaceId");
  s.cmuxWorkspaceId = pj::opt<std::string>(j, "cmuxWorkspaceId");
  s.pendingQuestion = pj::opt<DroverPendingQuestion>(j, "pendingQuestion");
  s.pendingPermission = pj::opt<DroverPendingPermission>(j, "pendingPermission");
  s.pendingPlan = pj::opt<DroverPendingPlan>(j, "pendingPlan");
  s.transcriptPath = pj::opt<std::string>(j, "transcriptPath");
  s.askUserQuestionPending = pj::opt<bool>(j, "askUserQuestionPending");
  s.askUserQuestionToolUseId = pj::opt<std::string>(j, "askUserQuestionToolUseId");
  s.updatedAtMs = pj::opt<std::int64_t>(j, "updatedAtMs");
  return s;
}

Json DroverSession::toJson() const {
  Json j = Json::object();
  pj::put(j, "id", id);
  pj::put(j, "agentType", agentType);
  pj::put(j, "project", project);
  pj::put(j, "cwd", cwd);
  pj::put(j, "phase", phase);
  pj::put(j, "pid", pid);
  pj::put(j, "tty", tty);
  pj::put(j, "termProgram", termProgram);
  pj::put(j, "termBundleId", termBundleId);
  pj::put(j, "terminalApp", terminalApp);
  pj::put(j, "itermSessionId", itermSessionId);
  pj::put(j, "kittyWindowId", kittyWindowId);
  pj::put(j, "weztermPane", weztermPane);
  pj::put(j, "tmuxPane", tmuxPane);
  pj::put(j, "tmuxEnv", tmuxEnv);
  pj::put(j, "cmuxSurfaceId", cmuxSurfaceId);
  pj::put(j, "cmuxWorkspaceId", cmuxWorkspaceId);
  pj::put(j, "pendingQuestion", pendingQuestion);
  pj::put(j, "pendingPermission", pendingPermission);
  pj::put(j, "pendingPlan", pendingPlan);
  pj::put(j, "transcriptPath", transcriptPath);
  pj::put(j, "askUserQuestionPending", askUserQuestionPending);
  pj::put(j, "askUserQuestionToolUseId", askUserQuestionToolUseId);
  pj::put(j, "updatedAtMs", updatedAtMs);
  return j;
}

DroverBridge& DroverBridge::shared() {
  // Created on first use under the rules for function-local statics and never destroyed, so the
  // native callback can still reach it after static destructors have run.
  static DroverBridge* instance = new DroverBridge();
  return *instance;
}

void DroverBridge::setOnSessionsUpdate(SessionsHandler handler) {
  // An empty handler stores null. Because shared is declared before the guard, the handler it
  // receives in the swap is destroyed after the lock is released.
  auto shared = handler ? std::make_shared<const SessionsHandler>(std::move(handler)) : nullptr;
  std::lock_guard guard(handlerLock_);
  onSessionsUpdate_.swap(shared);
}

DroverBridge::SessionsHandler DroverBridge::onSessionsUpdate() const {
  std::shared_ptr<const SessionsHandler> h;
  {
    std::lock_guard guard(handlerLock_);
    // Only the pointer is copied under the lock; the handler itself is copied outside it, so the
    // returned function stays callable even if another thread replaces the handler meanwhile. With
    // no handler an empty function is returned.
    h = onSessionsUpdate_;
  }
  return h ? *h : SessionsHandler();
}

bool DroverBridge::start(const std::optional<std::string>& socketPath, std::uint16_t tcpPort) {
  std::lock_guard guard(lock_);
  // Once started, later calls return true and ignore their arguments; a failed start leaves
  // started_ false so a later call can retry. A missing socket path is passed to the native side
  // as null.
  if (started_) return true;
  started_ = vireo_drover_start_hook_server(socketPath ? socketPath->c_str() : nullptr, tcpPort,
                                            &droverSessionUpdateThunk) == 0;
  return started_;
}

bool DroverBridge::isStarted() const {
  std::lock_guard guard(lock_);
  return started_;
}

bool DroverBridge::resolveQuestion(const std::string& sessionId, const std::string& answerJSON) {
  // Each of these calls passes its strings straight to the native side and reports success only
  // when it returns 0.
  return vireo_drover_resolve_question(sessionId.c_str(), answerJSON.c_str()) == 0;
}

bool DroverBridge::resolvePermission(const std::string& key, const std::string& decisionJSON) {
  return vireo_drover_resolve_permission(key.c_str(), decisionJSON.c_str()) == 0;
}

bool DroverBridge::resolvePlan(const std::string& sessionId, const std::string& decisionJSON) {
  return vireo_drover_resolve_plan(sessionId.c_str(), decisionJSON.c_str()) == 0;
}

bool DroverBridge::clearAskUserQuestion(const std::string& sessionId) {
  return vireo_drover_clear_ask_user_question(sessionId.c_str()) == 0;
}

bool DroverBridge::installHooks(const std::string& agent) { return vireo_drover_install_hooks(agent.c_str()) == 0; }

bool DroverBridge::uninstallHooks(const std::string& agent) {
  return vireo_drover_uninstall_hooks(agent.c_str()) == 0;
}

std::vector<DroverSession> DroverBridge::snapshot() {
  // The native string is copied, then released with the native free function before decoding; a
  // null result means no sessions.
  char* text = vireo_drover_snapshot_sessions();
  if (!text) return {};
  std::string copy(text);
  vireo_drover_free_string(text);
  return decodeSessions(copy);
}

std::vector<DroverSession> DroverBridge::decodeSessions(std::string_view text) {
  auto parsed = pj::parse(text);
  // Text that does not parse, or parses to something other than an object, gives an empty list.
  if (!parsed || !parsed->is_object()) return {};
  try {
    // Any exception thrown while reading the sessions list or a session inside it is caught below,
    // so one unreadable session empties the whole result.
    return pj::req<std::vector<DroverSession>>(*parsed, "sessions");
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

// Strict writing: a text that is not UTF-8 makes the request unwritable.
std::optional<std::string> strict_text(const Json& j) {
  try {
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> DroverBridge::jumpRequest(const DroverSession& session) {
  return strict_text(session.toJson());
}

std::optional<std::string> DroverBridge::jumpToTerminalRequest(
    std::uint32_t pid, const std::optional<std::string>& cwd, const std::optional<std::string>& tty,
    const std::optional<std::string>& surfaceId, const std::optional<std::string>& workspaceId,
    const std::optional<std::string>& agentType) {
  // Only pid is always sent; each optional field is added only when it is present and non-empty.
  Json j = {{"pid", pid}};
  auto add = [&](const char* key, const std::optional<std::string>& v) {
    if (v && !v->empty()) j[key] = *v;
  };
  add("cwd", cwd);
  add("tty", tty);
  add("cmuxSurfaceId", surfaceId);
  add("cmuxWorkspaceId", workspaceId);
  add("agentType", agentType);
  return strict_text(j);
}

std::int32_t DroverBridge::jump(const DroverSession& session) {
  auto text = jumpRequest(session);
  // When the request cannot be written no native call is made, and -2 is returned in place of a
  // native status.
  return text ? vireo_drover_jump_session(text->c_str()) : -2;
}

std::int32_t DroverBridge::jumpToTerminal(std::uint32_t pid, const std::optional<std::string>& cwd,
                                          const std::optional<std::string>& tty,
                                          const std::optional<std::string>& surfaceId,
                                          const std::optional<std::string>& workspaceId,
                                          const std::optional<std::string>& agentType) {
  auto text = jumpToTerminalRequest(pid, cwd, tty, surfaceId, workspaceId, agentType);
  return text ? vireo_drover_jump_session(text->c_str()) : -2;
}

}  // namespace flarepost

extern "C" void droverSessionUpdateThunk(const char* snapshot) {
  // A null snapshot is ignored.
  if (!snapshot) return;
  try {
    // The snapshot is made valid UTF-8 before decoding, and the handler is fetched on every call,
    // so a handler set after start still receives later updates.
    auto sessions = flarepost::DroverBridge::decodeSessions(platform::text::sanitizeUtf8(snapshot));
    if (auto handler = flarepost::DroverBridge::shared().onSessionsUpdate()) handler(sessions);
  } catch (...) {
    // A failing handler must not unwind into the hub's worker.
  }
}
