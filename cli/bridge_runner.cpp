#include "cli/bridge_runner.h"

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/stop_safety_net.h"
#include "core/catalog/codex_transcript_discovery.h"
#include "core/control/cursor_surface.h"
#include "core/detection/transcript_rows.h"
#include "core/detection/hook_error_alert_scheduler.h"
#include "core/detection/hook_error_detector.h"
#include "core/foundation/config.h"
#include "core/foundation/event_normalizer.h"
#include "core/foundation/host_context.h"
#include "core/foundation/ipc_client.h"
#include "core/foundation/paths.h"
#include "core/installer/cursor_workspace_mcp_enabler.h"
#include "core/installer/cursor_workspace_rules_sync.h"
#include "core/phonelink/wire_records.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/number_text.h"
#include "platform/locked_update.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/title_case.h"
#include "platform/unix_socket.h"

namespace flarepost::cli {

using Json = BridgeRunner::Json;

namespace {

namespace text = platform::text;

const Json* member(const Json& json, const char* key) {
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  return it == json.end() ? nullptr : &*it;
}

std::optional<double> parseTimeout(const std::string& value) {
  auto parsed = platform::numbers::parseDouble(value);
  if (!parsed) return std::nullopt;
  const double d = *parsed;
  // The time-out becomes a socket receive time-out: it must be a finite, non-negative count.
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// Far above any payload an agent sends; parsing more would outlast the hook's time-out.
constexpr std::size_t kMaxPayloadBytes = std::size_t{32} << 20;

// Standard input, or nullopt as soon as it passes kMaxPayloadBytes (the rest is not read).
std::optional<std::string> readStdinWithinLimit() {
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (in.size() + static_cast<std::size_t>(n) > kMaxPayloadBytes) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return in;
}

void writeResponse(std::string_view response) {
  const char* p = response.data();
  std::size_t left = response.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reader that went away is no failure of ours
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The bridge reads switches only: without a file the defaults' switches hold, and making up
// the keys a saved record carries (secure random, machine id) would cost every hook.
Config settingsSwitches() { return platform::files::exists(Paths::configFile()) ? Config::load() : Config{}; }

// The settings, read at most once per process and only when a step needs them.
const Config& settings() {
  static const Config config = settingsSwitches();
  return config;
}

bool isCursorSource(std::string_view source) { return text::lower(source) == "cursor"; }

// ---- Codex rollouts found before ----

// Every hook of a Codex session without a transcript path asks for the same rollout,
// and a scan can cross tens of thousands of files: exact finds are remembered in the
// data root, newest first.
constexpr std::size_t kRememberedRollouts = 32;

std::filesystem::path rememberedRolloutsFile() { return Paths::root() / "codex-rollout-paths.json"; }

std::vector<std::pair<std::string, std::string>> decodeRemembered(const std::optional<std::string>& bytes) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!bytes) return pairs;
  const Json doc = platform::json::parse(*bytes).value_or(Json());
  if (!doc.is_array()) return pairs;
  for (const Json& e : doc) {
    if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string())
      pairs.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  }
  return pairs;
}

// A remembered path counts only while a scan would still stop at it: a regular file in
// the live sessions folder whose name carries exactly this id.
bool stillTheRollout(const std::string& id, const std::string& path) {
  const std::string live = std::filesystem::absolute(CodexTranscriptDiscovery::sessionsRoot()).string() + "/";
  if (!path.starts_with(live) || path.find("/.", live.size() - 1) != std::string::npos) return false;
  const std::filesystem::path p(path);
  if (CodexTranscriptDiscovery::sessionId(p.filename().string()) != id) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> codexRollout(const std::string& id) {
  try {
    for (const auto& [known, path] : decodeRemembered(platform::files::read(rememberedRolloutsFile()))) {
      if (known == id && stillTheRollout(id, path)) return path;
    }
  } catch (...) {
  }
  std::optional<std::string> found = CodexTranscriptDiscovery::discoverSessionFile(id);
  if (!found || !stillTheRollout(id, *found)) return found;
  try {
    Paths::ensureDirs();
    (void)platform::files::updateLocked(
        rememberedRolloutsFile(), 0600, Paths::kSharedFileLockWait,
        [&](const std::optional<std::string>& current) -> std::optional<std::string> {
          Json out = Json::array({Json::array({id, *found})});
          for (const auto& [known, path] : decodeRemembered(current)) {
            if (known != id && out.size() < kRememberedRollouts) out.push_back(Json::array({known, path}));
          }
          return platform::json::compact(out);
        },
        platform::files::Durability::cache);
  } catch (...) {
  }
  return found;
}

void detectCursorSurface(HostContext& host, const std::optional<std::string>& conversationId) {
  if (!host.host || text::lower(*host.host) != "cursor") return;
  host.cursorSurface = CursorSurfaceDetector::detect(host.pid, host.cwd, conversationId);
}

void runCursorWorkspaceSteps(const std::optional<std::string>& cwd) {
  const Config& config = settings();
  CursorWorkspaceMcpEnabler::ensureVireoEnabled(cwd, config);
  if (config.globalRulesCursorFile && config.globalRulesEnabled && !config.agentIntegrationsDisabled) {
    CursorWorkspaceRulesSync::ensureSynced(cwd, config.composedGlobalRulesText(), config);
  }
}

void scheduleHookErrorAlert(std::string_view source, std::string_view normalized, std::string_view rawEvent,
                            const Json& json, const std::optional<std::string>& conversationId,
                            const std::optional<std::string>& project, const std::optional<std::string>& topic,
                            const HostContext& host) {
  const std::string rawLower = text::lower(rawEvent);
  // Only stops carry an alert, so other events never read the settings or a transcript here.
  if (rawLower != "stop" && rawLower != "stopfailure" && normalized != "StopFailure") return;
  auto summary = HookErrorDetector::failureSummary(rawEvent, normalized, json);
  if (!summary) return;
  if (!settings().agentHookErrorExperimentEnabled) return;
  const std::string tag = host.host.value_or(std::string(source));
  const std::string title = HookErrorDetector::userFacingTitle(tag, rawEvent, *summary);
  std::string detail = HookErrorDetector::userFacingDetail(*summary, json);
  if (project && !text::trim(*project).empty()) detail += "\n项目：" + *project;
  if (topic && !text::trim(*topic).empty()) detail += "\n主题：" + text::prefix(*topic, 120);
  WireSource wire{conversationId, project,         topic,           host.cwd,        host.host, host.cursorSurface,
                  host.surfaceId, host.workspaceId, host.socketPath, host.pid,        host.tty};
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  HookErrorAlertScheduler::schedule(conversationId, rawEvent, tag, *summary, title, detail, wire, now);
}

}  // namespace

// ---- payload values ----

std::optional<std::string> BridgeRunner::firstNonEmptyString(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    if (!v || !v->is_string()) continue;
    std::string trimmed = text::trim(v->get_ref<const std::string&>());
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> BridgeRunner::nonEmpty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> BridgeRunner::firstWorkspaceRoot(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  for (const auto& e : *value) {
    if (auto s = firstNonEmptyString({&e})) return s;
  }
  return std::nullopt;
}

std::optional<std::string> BridgeRunner::rawEventName(const Json& json) {
  for (const char* key : {"hook_event_name", "hookEventName", "eventName"}) {
    if (const Json* v = member(json, key); v && v->is_string()) return v->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> BridgeRunner::conversationId(const Json& json) {
  return firstNonEmptyString({member(json, "session_id"), member(json, "sessionId"), member(json, "conversation_id"),
                              member(json, "conversationId")});
}

std::optional<std::string> BridgeRunner::workingDirectory(const Json& json) {
  if (auto dir = firstNonEmptyString({member(json, "cwd"), member(json, "workspace_root")})) return dir;
  return firstWorkspaceRoot(member(json, "workspace_roots"));
}

std::optional<std::string> BridgeRunner::question(const Json& json) { return firstNonEmptyString({member(json, "question")}); }

std::optional<std::string> BridgeRunner::transcriptPath(const Json& json) {
  return firstNonEmptyString({member(json, "transcript_path"), member(json, "transcriptPath")});
}

std::optional<std::string> BridgeRunner::toolName(const Json& json) {
  return firstNonEmptyString({member(json, "tool_name"), member(json, "toolName")});
}

std::optional<std::string> BridgeRunner::extractTopic(std::string_view rawEvent, std::string_view normalized, const Json& json) {
  if (normalized != "UserPromptSubmit" && rawEvent != "beforeSubmitPrompt" && rawEvent != "user_prompt_submit") {
    return std::nullopt;
  }
  auto prompt = firstNonEmptyString({member(json, "prompt"), member(json, "user_prompt")});
  if (!prompt) return std::nullopt;
  return text::prefix(*prompt, 120);
}

bool BridgeRunner::isAskUserQuestion(const Json& json) {
  const std::string name = toolName(json).value_or("");
  const std::string lower = text::lower(name);
  return lower == "askuserquestion" || lower == "ask_user_question" || text::lowerLettersAndDigits(name) == "requestuserinput";
}

bool BridgeRunner::isCodexRequestUserInputTool(const Json& json) {
  return text::lowerLettersAndDigits(toolName(json).value_or("")) == "requestuserinput";
}

bool BridgeRunner::isCodexWaitingForInput(const Json& json, std::string_view rawEvent) {
  if (const Json* status = member(json, "status"); status && status->is_string()) {
    const std::string s = text::lower(status->get_ref<const std::string&>());
    if (s == "waiting_for_input" || s == "waitingforinput") return true;
  }
  const std::string raw = text::lower(rawEvent);
  if (raw == "notification" || raw == "pretooluse" || raw == "pre_tool_use") return isCodexRequestUserInputTool(json);
  return false;
}

// ---- the blocking road ----

namespace {

constexpr double kDefaultConfirmationTimeout = 86400;
constexpr double kLongestConfirmationTimeout = 604800;  // a week
constexpr double kModeUpdateTimeout = 1.0;
constexpr double kStatusProbeTimeout = 0.8;
// A live hub accepts at once; a socket file its host left behind refuses at once.
constexpr double kHubConnectTimeout = 0.2;
// Room for the detail's 800 characters of pretty JSON, even of wide ones.
constexpr std::size_t kDetailLimit = 800;
constexpr std::size_t kDetailBudgetBytes = 16 * 1024;
// A confirmation may be answered up to this long after its own time-out ran out.
constexpr double kReplyGrace = 10;
constexpr std::string_view kNoDecision = "{}";
constexpr std::string_view kDescriptionSeparator = " \u2014 ";

void setHostFields(IPCRequest& request, const HostContext& host) {
  request.cwd = host.cwd;
  request.host = host.host;
  request.cursorSurface = host.cursorSurface;
  request.surfaceId = host.surfaceId;
  request.workspaceId = host.workspaceId;
  request.socketPath = host.socketPath;
  request.pid = host.pid;
  request.tty = host.tty;
}

void sendModeUpdate(const char* mode, const char* activity, const std::optional<std::string>& conversationId,
                    const std::optional<std::string>& project, const std::optional<std::string>& topic) {
  IPCRequest request;
  request.op = IPCOp::mode;
  request.mode = mode;
  request.activity = activity;
  request.conversationId = conversationId;
  request.project = project;
  request.topic = topic;
  (void)IPCClient::talk(request, kModeUpdateTimeout);
}

// The reply of a confirmation when a person gave it; anything else carries no decision.
std::optional<IPCReply> answeredReply(const IPCRequest& request, double timeoutSec) {
  auto reply = IPCClient::talk(request, timeoutSec);
  if (!reply || !reply->choice || !reply->answeredByPerson()) return std::nullopt;
  return std::move(*reply);
}

// An offered option "label — description" answers with its label.
std::string labelOf(const std::string& option) {
  const std::size_t at = option.find(kDescriptionSeparator);
  return at == std::string::npos ? option : option.substr(0, at);
}

std::string questionAnswer(const IPCReply& reply) {
  if (reply.choices && !reply.choices->empty()) {
    std::vector<std::string> labels;
    for (const std::string& c : *reply.choices) labels.push_back(labelOf(c));
    return text::join(labels, ", ");
  }
  return labelOf(*reply.choice);
}

std::string permissionAnswer(const IPCReply& reply) {
  if (reply.choices && !reply.choices->empty()) return text::join(*reply.choices, ", ");
  return *reply.choice;
}

std::string runPermissionConfirmation(std::string_view source, std::string_view rawEvent, std::string_view normalized,
                                      const Json& json, const std::optional<std::string>& conversationId,
                                      const std::optional<std::string>& project,
                                      const std::optional<std::string>& topic, const HostContext& host,
                                      std::optional<double> explicitTimeout) {
  sendModeUpdate("red", "waiting for confirmation", conversationId, project, topic);
  const double timeout = BridgeRunner::confirmationTimeout(explicitTimeout);
  IPCRequest request;
  request.op = IPCOp::confirm;
  request.id = BridgeRunner::stableId(rawEvent, conversationId, json);
  request.title = BridgeRunner::blockingTitle(source, normalized, json);
  request.detail = BridgeRunner::blockingDetail(normalized, json);
  request.options = BridgeRunner::blockingOptions(normalized, json);
  request.timeout = timeout;
  request.conversationId = conversationId;
  request.project = project;
  request.topic = topic;
  setHostFields(request, host);
  auto reply = answeredReply(request, timeout + kReplyGrace);
  if (!reply) return std::string(kNoDecision);
  return BridgeRunner::formatBlockingResponse(normalized, permissionAnswer(*reply));
}

// The id that tells apart two requests of one conversation raised in the same second.
std::string requestKey(const Json& json) {
  if (auto id = BridgeRunner::firstNonEmptyString({member(json, "tool_use_id"), member(json, "toolUseId")})) return *id;
  if (const Json* input = member(json, "tool_input")) {
    // The hash of its compact text, taken as the text streams by: a huge input is never held.
    std::uint64_t hash = platform::hash::djb2("");
    platform::json::write(*input, /*pretty=*/false, [&](std::string_view piece) {
      hash = platform::hash::djb2(piece, hash);
      return true;
    });
    return platform::hash::djb2Hex(hash);
  }
  // A notification carries no tool input: its question tells it apart.
  return platform::hash::djb2Hex(BridgeRunner::question(json).value_or(""));
}

bool isTextListOfSeveral(const Json* value) {
  if (!value || !value->is_array() || value->size() < 2) return false;
  for (const Json& e : *value) {
    if (!e.is_string()) return false;
  }
  return true;
}

}  // namespace

double BridgeRunner::confirmationTimeout(std::optional<double> explicitTimeout) {
  if (!explicitTimeout || !std::isfinite(*explicitTimeout) || *explicitTimeout < 0) return kDefaultConfirmationTimeout;
  return std::min(*explicitTimeout, kLongestConfirmationTimeout);
}

void BridgeRunner::runBlocking(std::string_view source, std::string_view rawEvent, std::string_view normalized,
                               const Json& json, const std::optional<std::string>& conversationId,
                               const std::optional<std::string>& project, const std::optional<std::string>& topic,
                               const std::optional<std::string>& cwd, std::optional<double> explicitTimeout) {
  std::string response(kNoDecision);
  try {
    HostContext host = HostContext::capture(std::string(source), cwd, transcriptPath(json));
    detectCursorSurface(host, conversationId);
    const bool codexOwnQuestion = text::lower(source) == "codex" && isCodexRequestUserInputTool(json);
    if (normalized == "PermissionRequest" && !codexOwnQuestion && shouldDeferPermissionUIToDrover()) {
      // The hub's own hook decides: a permission waits for the person's answer there, and
      // Claude Code's question tool it allows at once, so the question is answered in the
      // terminal. Any decision here would be acted on first (Claude Code takes the first
      // one), so none is given, for the plan-exit tool too, and nothing tells the phone.
      response = std::string(kNoDecision);
    } else if (normalized == "PermissionRequest" && isAskUserQuestion(json)) {
      sendModeUpdate("yellow", "waiting for you", conversationId, project, topic);
      if (codexOwnQuestion) {
        response = formatBlockingResponse("PermissionRequest", "allow");
      } else {
        response = runBlockingAskUserQuestion(source, json, conversationId, project, topic, host, explicitTimeout);
      }
    } else {
      response = runPermissionConfirmation(source, rawEvent, normalized, json, conversationId, project, topic, host,
                                           explicitTimeout);
    }
  } catch (...) {
    response = std::string(kNoDecision);
  }
  writeResponse(response);
}

std::string BridgeRunner::runBlockingAskUserQuestion(std::string_view source, const Json& json,
                                                     const std::optional<std::string>& conversationId,
                                                     const std::optional<std::string>& project,
                                                     const std::optional<std::string>& topic,
                                                     const HostContext& hostContext,
                                                     std::optional<double> explicitTimeout) {
  const auto questions = parseAskUserQuestions(json);
  if (!questions || questions->empty()) return std::string(kNoDecision);
  claimBridgeAskUserQuestion(conversationId, json);
  const double timeout = confirmationTimeout(explicitTimeout);
  const std::size_t m = questions->size();
  Json answers = Json::object();
  for (std::size_t i = 0; i < m; ++i) {
    const ParsedQuestion& q = (*questions)[i];
    const std::string position = std::to_string(i + 1) + "/" + std::to_string(m);
    IPCRequest request;
    request.op = IPCOp::confirm;
    if (q.header) request.title = m < 2 ? *q.header : *q.header + " (" + position + ")";
    else request.title = m < 2 ? displayName(source) + " is asking" : "Question " + position;
    std::vector<std::string> options;
    for (const auto& o : q.options) options.push_back(transcript_rows::optionDisplayText(o.label, o.description));
    options.emplace_back(transcript_rows::kCustomAnswerOption);
    request.options = std::move(options);
    request.id = stableId("AskUserQuestion-" + std::to_string(i), conversationId, json);
    request.detail = q.question;
    request.timeout = timeout;
    request.allowMultiple = q.multiSelect;
    request.conversationId = conversationId;
    request.project = project;
    request.topic = topic;
    setHostFields(request, hostContext);
    request.confirmLampMode = "yellow";
    auto reply = answeredReply(request, timeout + kReplyGrace);
    // One unanswered question drops the whole relay, earlier answers included.
    if (!reply) return std::string(kNoDecision);
    answers[q.question] = questionAnswer(*reply);
  }
  const Json* input = member(json, "tool_input");
  const Json* given = input ? member(*input, "questions") : nullptr;
  Json updatedInput = Json::object();
  updatedInput["questions"] = given ? *given : Json::array();
  updatedInput["answers"] = std::move(answers);
  Json decision = Json::object();
  decision["behavior"] = "allow";
  decision["updatedInput"] = std::move(updatedInput);
  Json output = Json::object();
  output["hookEventName"] = "PermissionRequest";
  output["decision"] = std::move(decision);
  Json response = Json::object();
  response["hookSpecificOutput"] = std::move(output);
  return platform::json::compact(response);
}

std::optional<std::vector<BridgeRunner::ParsedQuestion>> BridgeRunner::parseAskUserQuestions(const Json& json) {
  const Json* input = member(json, "tool_input");
  if (!input || !input->is_object()) return std::nullopt;
  const Json* list = member(*input, "questions");
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<ParsedQuestion> out;
  for (const Json& e : *list) {
    auto questionText = firstNonEmptyString({member(e, "question")});
    if (!questionText) continue;
    ParsedQuestion q;
    q.question = std::move(*questionText);
    q.header = firstNonEmptyString({member(e, "header")});
    if (const Json* multi = member(e, "multiSelect"); multi && multi->is_boolean()) q.multiSelect = multi->get<bool>();
    if (const Json* options = member(e, "options"); options && options->is_array()) {
      for (const Json& o : *options) {
        auto label = firstNonEmptyString({member(o, "label")});
        if (!label) continue;
        q.options.push_back({std::move(*label), firstNonEmptyString({member(o, "description")})});
      }
    }
    out.push_back(std::move(q));
  }
  return out;
}

void BridgeRunner::claimBridgeAskUserQuestion(const std::optional<std::string>& conversationId, const Json& json) {
  if (!conversationId || conversationId->empty()) return;
  IPCRequest request;
  request.op = IPCOp::claimStructuredQuestion;
  request.id = firstNonEmptyString({member(json, "tool_use_id"), member(json, "toolUseId")});
  request.conversationId = conversationId;
  request.transcriptPath = transcriptPath(json);
  (void)IPCClient::fireAndForget(request);
}

std::string BridgeRunner::defaultHubSocketPath() { return "/tmp/drover-" + std::to_string(::getuid()) + ".sock"; }

bool BridgeRunner::shouldDeferPermissionUIToDrover(const std::string& hubSocketPath) {
  if (!settingsSwitches().droverHookServerEnabled) return false;
  IPCRequest probe;
  probe.op = IPCOp::status;
  // The application runs the hub: its word stands, whatever socket files lie about.
  if (auto reply = IPCClient::talk(probe, kStatusProbeTimeout)) return reply->droverHookServerActive.value_or(false);
  // /tmp is shared: only a socket this user owns counts, so a planted file or link cannot
  // make every permission skip the phone; and the file outlives its hub, so only one
  // that a hub of this user answers.
  struct stat st {};
  if (::lstat(hubSocketPath.c_str(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return false;
  platform::UnixStream::Failure failure{};
  return platform::UnixStream::connect(hubSocketPath, kHubConnectTimeout, /*sameUserOnly=*/true, &failure).has_value();
}

bool BridgeRunner::isExitPlanMode(const Json& json) {
  return text::lowerLettersAndDigits(toolName(json).value_or("")) == "exitplanmode";
}

bool BridgeRunner::isAllowChoice(std::string_view choice) {
  const std::string lower = text::lower(choice);
  for (const char* word : {"allow", "approve", "yes", "ok", "confirm", "proceed", "go", "continue"}) {
    if (lower == word) return true;
  }
  return false;
}

std::string BridgeRunner::blockingTitle(std::string_view source, std::string_view normalized, const Json& json) {
  if (normalized == "Notification") {
    if (auto title = firstNonEmptyString({member(json, "title")})) return *title;
  }
  if (auto tool = toolName(json)) return displayName(source) + " wants to use " + *tool;
  return displayName(source) + (normalized == "PermissionRequest" ? " wants permission" : " needs your decision");
}

std::optional<std::string> BridgeRunner::blockingDetail(std::string_view normalized, const Json& json) {
  if (normalized == "Notification") {
    if (auto q = question(json)) return q;
  }
  if (const Json* input = member(json, "tool_input"); input && input->is_object()) {
    if (auto value = firstNonEmptyString(
            {member(*input, "command"), member(*input, "file_path"), member(*input, "path"), member(*input, "url")})) {
      return value;
    }
    // Only as much of the pretty text as the cut can show is ever written.
    bool whole = false;
    const std::string start = platform::json::writePrefix(*input, /*pretty=*/true, kDetailBudgetBytes, &whole);
    std::string detail = text::cut(start, kDetailLimit);
    if (!whole && detail == start) detail += text::kEllipsis;
    return detail;
  }
  if (auto prompt = firstNonEmptyString({member(json, "prompt")})) return text::cut(*prompt, kDetailLimit);
  return std::nullopt;
}

std::vector<std::string> BridgeRunner::blockingOptions(std::string_view normalized, const Json& json) {
  if (normalized == "Notification") {
    for (const char* key : {"options", "answers"}) {
      if (const Json* list = member(json, key); isTextListOfSeveral(list)) return list->get<std::vector<std::string>>();
    }
  }
  return {"allow", "deny"};
}

std::string BridgeRunner::stableId(std::string_view rawEvent, const std::optional<std::string>& conversationId,
                                   const Json& json, std::optional<std::int64_t> nowSeconds) {
  if (conversationId && !conversationId->empty()) {
    const std::int64_t now = nowSeconds.value_or(static_cast<std::int64_t>(std::time(nullptr)));
    return *conversationId + "-" + std::string(rawEvent) + "-" + std::to_string(now) + "-" + requestKey(json);
  }
  if (auto uuid = platform::random::uuid()) return *uuid;
  // Without a secure random source the request still reaches the person under a unique id.
  return std::string(rawEvent) + "-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(::getpid()) + "-" +
         requestKey(json);
}

std::string BridgeRunner::displayName(std::string_view source) {
  if (source == "claude") return "Claude";
  if (source == "codex") return "Codex";
  if (source == "cursor") return "Cursor";
  // "-" and "_" both start a new word: "gemini-cli" -> "Gemini-Cli", "qwen_code" -> "Qwen_Code".
  std::vector<std::string> parts = text::split(source, '_');
  for (std::string& part : parts) part = text::capitalizeWords(part);
  return text::join(parts, "_");
}

std::string BridgeRunner::formatBlockingResponse(std::string_view normalized, std::string_view choice) {
  const bool allow = isAllowChoice(choice);
  try {
    Json output = Json::object();
    output["hookEventName"] = std::string(normalized);
    if (normalized == "PermissionRequest") {
      output["decision"] = Json::object({{"behavior", allow ? "allow" : "deny"}});
    } else if (allow) {
      output["answer"] = std::string(choice);
    }
    Json response = Json::object();
    response["hookSpecificOutput"] = std::move(output);
    return platform::json::compact(response);
  } catch (...) {
    return std::string(kNoDecision);
  }
}

// ---- the run ----

BridgeRunner::Options BridgeRunner::parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a != "--source" && a != "--event" && a != "--timeout") || i + 1 >= args.size()) continue;
    const std::string& value = args[++i];
    if (a == "--source") o.source = value;
    else if (a == "--event") o.event = value;
    else o.timeout = parseTimeout(value);
  }
  return o;
}

void BridgeRunner::runNonBlocking(std::string_view source, std::string_view normalized, std::string_view rawEvent, const Json& json,
                    const std::optional<std::string>& conversationId, const std::optional<std::string>& project,
                    const std::optional<std::string>& topic) {
  // The lamp and the activity the event shows.
  std::string lampMode = EventNormalizer::lampMode(std::string(normalized), std::string(rawEvent));
  const std::optional<std::string> tool = StopSafetyNet::resolvedToolName(json);
  std::optional<std::string> activity = EventNormalizer::activity(std::string(normalized), std::string(rawEvent), tool);
  // The transcript; where a Codex event names none, the thread's rollout file.
  std::optional<std::string> transcript = transcriptPath(json);
  const std::string sourceLower = text::lower(source);
  if (!transcript && sourceLower == "codex" && conversationId) {
    transcript = codexRollout(*conversationId);
  }
  // Where the agent runs.
  const std::optional<std::string> cwd = workingDirectory(json);
  HostContext host = HostContext::capture(std::string(source), cwd, transcript);
  detectCursorSurface(host, conversationId);
  // Codex waiting for the person shows as waiting, whatever the event.
  if (sourceLower == "codex" && isCodexWaitingForInput(json, rawEvent)) {
    lampMode = "yellow";
    activity = "waiting for you";
  }
  // So does a question tool about to run.
  if (rawEvent == "preToolUse" && tool) {
    std::string folded = text::lower(*tool);
    std::erase_if(folded, [](char c) { return c == '-' || c == '_'; });
    if (folded.ends_with("askquestion") || folded.ends_with("askquestions")) {
      lampMode = "yellow";
      activity = "waiting for you";
    }
  }
  // The lamp update to the desktop application; its failure changes nothing here.
  IPCRequest request;
  request.op = IPCOp::mode;
  request.mode = lampMode;
  request.conversationId = conversationId;
  request.project = project;
  request.topic = topic;
  request.activity = activity;
  request.cwd = host.cwd;
  request.host = host.host;
  request.cursorSurface = host.cursorSurface;
  request.surfaceId = host.surfaceId;
  request.workspaceId = host.workspaceId;
  request.socketPath = host.socketPath;
  request.pid = host.pid;
  request.tty = host.tty;
  request.transcriptPath = transcript;
  (void)IPCClient::talk(request, 2.0);
  // The safety net: questions left in a finished turn, ask_user calls, built-in questions.
  const std::string hostLower = text::lower(host.host.value_or(""));
  if (rawEvent == "afterAgentResponse" ||
      (text::lower(rawEvent) == "stop" && hostLower != "cursor" && hostLower != "vscode")) {
    StopSafetyNet::handle(json, conversationId, project, topic, host);
  }
  if (rawEvent == "beforeMCPExecution" && tool) {
    const std::string name = text::lower(*tool);
    if (name == "ask_user" || name.ends_with(".ask_user") || name.ends_with("_ask_user")) {
      StopSafetyNet::recordAskUser(conversationId);
    }
  }
  if (rawEvent == "preToolUse") {
    StopSafetyNet::probePreToolUse(json, tool, conversationId);
    StopSafetyNet::handleBuiltInAskQuestion(json, tool, conversationId, project, topic, host);
  }
  // A successful event withdraws the conversation's error alert still held back.
  HookErrorAlertScheduler::noteRecoveryIfSucceeded(rawEvent, normalized, json,
                                                   conversationId ? std::optional<std::string_view>(*conversationId)
                                                                  : std::nullopt);
  // A turn that stopped on an error holds one back, to reach the phone unless withdrawn.
  scheduleHookErrorAlert(source, normalized, rawEvent, json, conversationId, project, topic, host);
  // Cursor waits for an answer to these events: an empty one lets them go on.
  if (source == "cursor" &&
      (rawEvent == "beforeShellExecution" || rawEvent == "beforeReadFile" || rawEvent == "beforeMCPExecution")) {
    writeResponse("{}");
  }
}

int BridgeRunner::run(std::vector<std::string> args) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Options options = parse(args);
    // A payload past the limit counts as unreadable: an empty one.
    const std::string input = readStdinWithinLimit().value_or(std::string());
    Json json = Json::object();
    if (!input.empty()) {
      if (auto parsed = platform::json::parse(input)) {
        if (parsed->is_object()) json = std::move(*parsed);
      } else if (platform::json::nestedTooDeep(input)) {
        // No agent nests a payload this deep: it is answered without a decision and
        // nothing of it goes further.
        writeResponse(kNoDecision);
        return 0;
      }
    }
    const std::string rawEvent = options.event ? *options.event : rawEventName(json).value_or("");
    const std::string normalized = EventNormalizer::normalize(rawEvent);
    const std::optional<std::string> conversation = conversationId(json);
    const std::optional<std::string> cwd = workingDirectory(json);
    const std::optional<std::string> project = HostContext::projectName(cwd);
    const std::optional<std::string> topic = extractTopic(rawEvent, normalized, json);

    if (isCursorSource(options.source)) runCursorWorkspaceSteps(cwd);

    const bool blocking = normalized == "PermissionRequest" || (normalized == "Notification" && question(json));
    if (blocking) runBlocking(options.source, rawEvent, normalized, json, conversation, project, topic, cwd, options.timeout);
    else runNonBlocking(options.source, normalized, rawEvent, json, conversation, project, topic);
  } catch (...) {
    // Nothing reaches the agent but the exit status 0.
  }
  return 0;
}

}  // namespace flarepost::cli
