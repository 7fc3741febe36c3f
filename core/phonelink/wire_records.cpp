/*
 * Converts each phone link record to and from a JSON object through the json helpers. `req` is
 * used for keys a record cannot do without, `opt` and `optOr` for the rest, and `put` for writing.
 * The event kind is the only enum, and it maps through one fixed table that is searched in both
 * directions. Provider usage also converts to and from ProviderUsageSnapshot, filling defaults on
 * the way back. Codex models are built through their constructor because their fields are private.
 */
#include "core/phonelink/wire_records.h"
#include "platform/json_full.h"

#include <array>
#include <utility>

namespace flarepost {

namespace json = platform::json;

namespace {
// A present empty string counts the same as an absent one.
bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }
}  // namespace

// --- WireSource ---

bool WireSource::hasAnyValue() const {
  // For example, a source holding cwd "" and pid 42 gives false, because the pid is not among the
  // fields checked and the empty cwd does not count.
  return nonEmpty(conversationId) || nonEmpty(project) || nonEmpty(topic) || nonEmpty(cwd) || nonEmpty(host) ||
         nonEmpty(cursorSurface) || nonEmpty(surfaceId);
}

// Every key is optional, so the object {} decodes to a source holding nothing.
WireSource WireSource::fromJson(const json::Json& j) {
  WireSource s;
  s.conversationId = json::opt<std::string>(j, "conversationId");
  s.project = json::opt<std::string>(j, "project");
  s.topic = json::opt<std::string>(j, "topic");
  s.cwd = json::opt<std::string>(j, "cwd");
  s.host = json::opt<std::string>(j, "host");
  s.cursorSurface = json::opt<std::string>(j, "cursorSurface");
  s.surfaceId = json::opt<std::string>(j, "surfaceId");
  s.workspaceId = json::opt<std::string>(j, "workspaceId");
  s.socketPath = json::opt<std::string>(j, "socketPath");
  s.pid = json::opt<std::int64_t>(j, "pid");
  s.tty = json::opt<std::string>(j, "tty");
  return s;
}

// `put` leaves absent optionals out, so a source holding only tty writes an object with just that
// key.
json::Json WireSource::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "conversationId", conversationId);
  json::put(j, "project", project);
  json::put(j, "topic", topic);
  json::put(j, "cwd", cwd);
  json::put(j, "host", host);
  json::put(j, "cursorSurface", cursorSurface);
  json::put(j, "surfaceId", surfaceId);
  json::put(j, "workspaceId", workspaceId);
  json::put(j, "socketPath", socketPath);
  json::put(j, "pid", pid);
  json::put(j, "tty", tty);
  return j;
}

// --- WireSession ---

WireSession WireSession::fromJson(const json::Json& j) {
  // Only sessionId, phase and needsAttention are required. Missing any of them fails the record,
  // while the other keys may be missing or null.
  WireSession s;
  s.sessionId = json::req<std::string>(j, "sessionId");
  s.phase = json::req<std::string>(j, "phase");
  s.project = json::opt<std::string>(j, "project");
  s.cwd = json::opt<std::string>(j, "cwd");
  s.agentType = json::opt<std::string>(j, "agentType");
  s.question = json::opt<std::string>(j, "question");
  s.options = json::opt<std::vector<std::string>>(j, "options");
  s.toolName = json::opt<std::string>(j, "toolName");
  s.needsAttention = json::req<bool>(j, "needsAttention");
  s.model = json::opt<std::string>(j, "model");
  return s;
}

// The three required fields are always written. The optionals appear only when present.
json::Json WireSession::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "sessionId", sessionId);
  json::put(j, "phase", phase);
  json::put(j, "project", project);
  json::put(j, "cwd", cwd);
  json::put(j, "agentType", agentType);
  json::put(j, "question", question);
  json::put(j, "options", options);
  json::put(j, "toolName", toolName);
  json::put(j, "needsAttention", needsAttention);
  json::put(j, "model", model);
  return j;
}

// --- WireSessionCapabilities ---

WireSessionCapabilities WireSessionCapabilities::fromJson(const json::Json& j) {
  // Missing keys take defaults: {} decodes to read true with the other five false, and
  // {"reply":true} gives read and reply true.
  return WireSessionCapabilities{
      .read = json::optOr<bool>(j, "read", true),
      .reply = json::optOr<bool>(j, "reply", false),
      .jump = json::optOr<bool>(j, "jump", false),
      .resume = json::optOr<bool>(j, "resume", false),
      .interrupt = json::optOr<bool>(j, "interrupt", false),
      .fork = json::optOr<bool>(j, "fork", false),
  };
}

// Every flag is written, so decoding {} and encoding the result yields all six keys with their
// defaults spelled out.
json::Json WireSessionCapabilities::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "read", read);
  json::put(j, "reply", reply);
  json::put(j, "jump", jump);
  json::put(j, "resume", resume);
  json::put(j, "interrupt", interrupt);
  json::put(j, "fork", fork);
  return j;
}

// --- WireAgentSession ---

WireAgentSession WireAgentSession::fromJson(const json::Json& j) {
  // Eleven keys are required, and only cwd, startedAt and model may be absent. A missing
  // capabilities object fails the record, but an empty one decodes with defaults. catalogKey is
  // read as given and is not rebuilt from provider and nativeSessionId.
  WireAgentSession s;
  s.catalogKey = json::req<std::string>(j, "catalogKey");
  s.provider = json::req<std::string>(j, "provider");
  s.nativeSessionId = json::req<std::string>(j, "nativeSessionId");
  s.projectKey = json::req<std::string>(j, "projectKey");
  s.projectName = json::req<std::string>(j, "projectName");
  s.cwd = json::opt<std::string>(j, "cwd");
  s.title = json::req<std::string>(j, "title");
  s.snippet = json::req<std::string>(j, "snippet");
  s.startedAt = json::opt<std::int64_t>(j, "startedAt");
  s.lastActiveAt = json::req<std::int64_t>(j, "lastActiveAt");
  s.phase = json::req<std::string>(j, "phase");
  s.needsAttention = json::req<bool>(j, "needsAttention");
  s.capabilities = json::req<WireSessionCapabilities>(j, "capabilities");
  s.model = json::opt<std::string>(j, "model");
  return s;
}

// Capabilities are written as a nested object holding all six flags.
json::Json WireAgentSession::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "catalogKey", catalogKey);
  json::put(j, "provider", provider);
  json::put(j, "nativeSessionId", nativeSessionId);
  json::put(j, "projectKey", projectKey);
  json::put(j, "projectName", projectName);
  json::put(j, "cwd", cwd);
  json::put(j, "title", title);
  json::put(j, "snippet", snippet);
  json::put(j, "startedAt", startedAt);
  json::put(j, "lastActiveAt", lastActiveAt);
  json::put(j, "phase", phase);
  json::put(j, "needsAttention", needsAttention);
  json::put(j, "capabilities", capabilities);
  json::put(j, "model", model);
  return j;
}

// --- WireSessionEvent ---

namespace {
// Each of the nine kinds appears once and each text appears once, so the two lookups below invert
// each other. The array size must grow when a kind is added.
constexpr std::array<std::pair<WireSessionEventKind, std::string_view>, 9> kEventKinds{{
    {WireSessionEventKind::userMessage, "user_message"},
    {WireSessionEventKind::assistantMessage, "assistant_message"},
    {WireSessionEventKind::toolCall, "tool_call"},
    {WireSessionEventKind::toolResult, "tool_result"},
    {WireSessionEventKind::diff, "diff"},
    {WireSessionEventKind::thinking, "thinking"},
    {WireSessionEventKind::status, "status"},
    {WireSessionEventKind::askUser, "ask_user"},
    {WireSessionEventKind::userImage, "user_image"},
}};
}  // namespace

// This is a linear scan of the table. A value not in the table gives an empty view, and decoding
// rejects that as an unknown kind.
std::string_view rawValue(WireSessionEventKind kind) {
  for (const auto& [k, raw] : kEventKinds)
    if (k == kind) return raw;
  return {};
}

// Only an exact match counts: "user-message" or "User_Message" both give nullopt.
std::optional<WireSessionEventKind> wireSessionEventKindFromRaw(std::string_view raw) {
  for (const auto& [k, text] : kEventKinds)
    if (text == raw) return k;
  return std::nullopt;
}

// id, sessionId and seq are read first. Then the kind text is required, and an unknown one is
// reported through json::fail against the "kind" key.
WireSessionEvent WireSessionEvent::fromJson(const json::Json& j) {
  WireSessionEvent e;
  e.id = json::req<std::string>(j, "id");
  e.sessionId = json::req<std::string>(j, "sessionId");
  e.seq = json::req<std::int64_t>(j, "seq");
  auto kind = wireSessionEventKindFromRaw(json::req<std::string>(j, "kind"));
  if (!kind) json::fail("kind", "corrupted data: unknown event kind");
  e.kind = *kind;
  e.text = json::opt<std::string>(j, "text");
  e.title = json::opt<std::string>(j, "title");
  e.status = json::opt<std::string>(j, "status");
  e.truncated = json::opt<bool>(j, "truncated");
  e.ts = json::opt<std::int64_t>(j, "ts");
  e.options = json::opt<std::vector<std::string>>(j, "options");
  e.descriptions = json::opt<std::vector<std::string>>(j, "descriptions");
  e.header = json::opt<std::string>(j, "header");
  e.multiSelect = json::opt<bool>(j, "multiSelect");
  e.answered = json::opt<bool>(j, "answered");
  e.images = json::opt<std::vector<std::string>>(j, "images");
  return e;
}

// The kind is written through the table text rather than `put`, so it appears as, for example,
// "tool_call".
json::Json WireSessionEvent::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "id", id);
  json::put(j, "sessionId", sessionId);
  json::put(j, "seq", seq);
  j["kind"] = std::string(rawValue(kind));
  json::put(j, "text", text);
  json::put(j, "title", title);
  json::put(j, "status", status);
  json::put(j, "truncated", truncated);
  json::put(j, "ts", ts);
  json::put(j, "options", options);
  json::put(j, "descriptions", descriptions);
  json::put(j, "header", header);
  json::put(j, "multiSelect", multiSelect);
  json::put(j, "answered", answered);
  json::put(j, "images", images);
  return j;
}

// --- WireProviderUsage ---

WireProviderUsage::WireProviderUsage(const ProviderUsageSnapshot& s)
    : provider(s.provider),
      percentUsed(s.percentUsed),
      windowLabel(s.windowLabel),
      resetsAtIso(s.resetsAtIso),
      detail(s.detail),
      membershipType(s.membershipType),
      stale(s.stale),
      staleReason(s.staleReason),
      fetchedAt(s.fetchedAt),
      secondaryPercentUsed(s.secondaryPercentUsed),
      secondaryWindowLabel(s.secondaryWindowLabel),
      secondaryResetsAtIso(s.secondaryResetsAtIso) {}

// Only windowLabel, stale and fetchedAt get defaults. Every other field passes through unchanged,
// so an absent percentUsed stays absent.
ProviderUsageSnapshot WireProviderUsage::toSnapshot() const {
  return ProviderUsageSnapshot{
      .provider = provider,
      .percentUsed = percentUsed,
      .windowLabel = windowLabel ? *windowLabel : ProviderUsageSnapshot::defaultWindow(provider),
      .resetsAtIso = resetsAtIso,
      .detail = detail,
      .membershipType = membershipType,
      .stale = stale.value_or(false),
      .staleReason = staleReason,
      .fetchedAt = fetchedAt.value_or(0),
      .secondaryPercentUsed = secondaryPercentUsed,
      .secondaryWindowLabel = secondaryWindowLabel,
      .secondaryResetsAtIso = secondaryResetsAtIso,
  };
}

// Only provider is required, so {"provider":"x"} decodes with every meter field absent.
WireProviderUsage WireProviderUsage::fromJson(const json::Json& j) {
  WireProviderUsage u;
  u.provider = json::req<std::string>(j, "provider");
  u.percentUsed = json::opt<double>(j, "percentUsed");
  u.windowLabel = json::opt<std::string>(j, "windowLabel");
  u.resetsAtIso = json::opt<std::string>(j, "resetsAtIso");
  u.detail = json::opt<std::string>(j, "detail");
  u.membershipType = json::opt<std::string>(j, "membershipType");
  u.stale = json::opt<bool>(j, "stale");
  u.staleReason = json::opt<std::string>(j, "staleReason");
  u.fetchedAt = json::opt<std::int64_t>(j, "fetchedAt");
  u.secondaryPercentUsed = json::opt<double>(j, "secondaryPercentUsed");
  u.secondaryWindowLabel = json::opt<std::string>(j, "secondaryWindowLabel");
  u.secondaryResetsAtIso = json::opt<std::string>(j, "secondaryResetsAtIso");
  return u;
}

// Both percentages are written as JSON numbers, and absent ones are left out.
json::Json WireProviderUsage::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "provider", provider);
  json::put(j, "percentUsed", percentUsed);
  json::put(j, "windowLabel", windowLabel);
  json::put(j, "resetsAtIso", resetsAtIso);
  json::put(j, "detail", detail);
  json::put(j, "membershipType", membershipType);
  json::put(j, "stale", stale);
  json::put(j, "staleReason", staleReason);
  json::put(j, "fetchedAt", fetchedAt);
  json::put(j, "secondaryPercentUsed", secondaryPercentUsed);
  json::put(j, "secondaryWindowLabel", secondaryWindowLabel);
  json::put(j, "secondaryResetsAtIso", secondaryResetsAtIso);
  return j;
}

// --- WireCodexModel ---

WireCodexModel::WireCodexModel(std::string id, std::string displayName, bool isDefault,
                               std::vector<std::string> supportedReasoningEfforts)
    : id_(std::move(id)),
      displayName_(std::move(displayName)),
      isDefault_(isDefault),
      supportedReasoningEfforts_(std::move(supportedReasoningEfforts)) {}

// All four keys are required. They are read into locals first because the fields are private and
// can be set only through the constructor.
WireCodexModel WireCodexModel::fromJson(const json::Json& j) {
  auto id = json::req<std::string>(j, "id");
  auto displayName = json::req<std::string>(j, "displayName");
  auto isDefault = json::req<bool>(j, "isDefault");
  auto efforts = json::req<std::vector<std::string>>(j, "supportedReasoningEfforts");
  return WireCodexModel(std::move(id), std::move(displayName), isDefault, std::move(efforts));
}

// supportedReasoningEfforts is written even when empty, because it is a plain vector rather than
// an optional.
json::Json WireCodexModel::toJson() const {
  json::Json j = json::Json::object();
  json::put(j, "id", id_);
  json::put(j, "displayName", displayName_);
  json::put(j, "isDefault", isDefault_);
  json::put(j, "supportedReasoningEfforts", supportedReasoningEfforts_);
  return j;
}

}  // namespace flarepost
