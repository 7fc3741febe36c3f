#include "cli/bridge_runner.h"

#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "cli/stop_safety_net.h"
#include "core/catalog/codex_transcript_discovery.h"
#include "core/control/cursor_surface.h"
#include "core/detection/hook_error_alert_scheduler.h"
#include "core/detection/hook_error_detector.h"
#include "core/foundation/config.h"
#include "core/foundation/event_normalizer.h"
#include "core/foundation/host_context.h"
#include "core/foundation/ipc_client.h"
#include "core/installer/cursor_workspace_mcp_enabler.h"
#include "core/installer/cursor_workspace_rules_sync.h"
#include "core/phonelink/wire_records.h"
#include "platform/json_full.h"
#include "platform/text.h"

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
  std::string_view s(value);
  if (s.empty() || text::isWhitespace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // The time-out becomes a socket receive time-out: it must be a finite, non-negative count.
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

std::string readAllStdin() {
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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

// The settings, read at most once per process and only when a step needs them.
const Config& settings() {
  static const Config config = Config::load();
  return config;
}

bool isCursorSource(std::string_view source) { return text::lower(source) == "cursor"; }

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

// Permission requests and questions: the person's answer is relayed by a later stage;
// until then the agent gets a response without a decision.
void runBlocking(std::string_view source, const Json& json, const std::optional<std::string>& conversationId,
                 const std::optional<std::string>& cwd) {
  HostContext host = HostContext::capture(std::string(source), cwd, BridgeRunner::transcriptPath(json));
  detectCursorSurface(host, conversationId);
  writeResponse("{}");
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
  // N1
  std::string lampMode = EventNormalizer::lampMode(std::string(normalized), std::string(rawEvent));
  const std::optional<std::string> tool = StopSafetyNet::resolvedToolName(json);
  std::optional<std::string> activity = EventNormalizer::activity(std::string(normalized), std::string(rawEvent), tool);
  // N2
  std::optional<std::string> transcript = transcriptPath(json);
  const std::string sourceLower = text::lower(source);
  if (!transcript && sourceLower == "codex" && conversationId) {
    transcript = CodexTranscriptDiscovery::discoverSessionFile(*conversationId);
  }
  // N3 - N5
  const std::optional<std::string> cwd = workingDirectory(json);
  HostContext host = HostContext::capture(std::string(source), cwd, transcript);
  detectCursorSurface(host, conversationId);
  // N6
  if (sourceLower == "codex" && isCodexWaitingForInput(json, rawEvent)) {
    lampMode = "yellow";
    activity = "waiting for you";
  }
  // N7
  if (rawEvent == "preToolUse" && tool) {
    std::string folded = text::lower(*tool);
    std::erase_if(folded, [](char c) { return c == '-' || c == '_'; });
    if (folded.ends_with("askquestion") || folded.ends_with("askquestions")) {
      lampMode = "yellow";
      activity = "waiting for you";
    }
  }
  // N8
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
  // N9 - N11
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
  // N12
  HookErrorAlertScheduler::noteRecoveryIfSucceeded(rawEvent, normalized, json,
                                                   conversationId ? std::optional<std::string_view>(*conversationId)
                                                                  : std::nullopt);
  // N13
  scheduleHookErrorAlert(source, normalized, rawEvent, json, conversationId, project, topic, host);
  // N14
  if (source == "cursor" &&
      (rawEvent == "beforeShellExecution" || rawEvent == "beforeReadFile" || rawEvent == "beforeMCPExecution")) {
    writeResponse("{}");
  }
}

int BridgeRunner::run(std::vector<std::string> args) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const Options options = parse(args);
    const std::string input = readAllStdin();
    Json json = Json::object();
    if (!input.empty()) {
      Json parsed = Json::parse(input, nullptr, false);
      if (parsed.is_object()) json = std::move(parsed);
    }
    const std::string rawEvent = options.event ? *options.event : rawEventName(json).value_or("");
    const std::string normalized = EventNormalizer::normalize(rawEvent);
    const std::optional<std::string> conversation = conversationId(json);
    const std::optional<std::string> cwd = workingDirectory(json);
    const std::optional<std::string> project = HostContext::projectName(cwd);
    const std::optional<std::string> topic = extractTopic(rawEvent, normalized, json);

    if (isCursorSource(options.source)) runCursorWorkspaceSteps(cwd);

    const bool blocking = normalized == "PermissionRequest" || (normalized == "Notification" && question(json));
    if (blocking) runBlocking(options.source, json, conversation, cwd);
    else runNonBlocking(options.source, normalized, rawEvent, json, conversation, project, topic);
  } catch (...) {
    // Nothing reaches the agent but the exit status 0.
  }
  return 0;
}

}  // namespace flarepost::cli
