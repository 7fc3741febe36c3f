/*
 * Maps each message type to its wire name, converts WireMessage to and from a flat JSON object,
 * and builds each kind of message. The one field list in forEachField drives both fromJson and
 * toJson, so any message type may carry any listed field, and a key outside the list is neither
 * read nor written. Every builder starts from stamped, which sets the type and the timestamp in
 * Unix seconds, then fills the fields for that kind; pending counts are clamped at zero and an
 * empty source or activity is left unset.
 */
#include "core/phonelink/wire_message.h"
#include "platform/json_full.h"

#include <array>
#include <type_traits>
#include <utility>

namespace flarepost {

namespace json = platform::json;

namespace {

// Both lookups scan this table in order and the first matching pair wins either way; names are
// snake_case except "mode-ack".
constexpr std::array<std::pair<WireType, std::string_view>, 35> kWireTypes{{
    {WireType::hello, "hello"},
    {WireType::mode, "mode"},
    {WireType::confirm, "confirm"},
    {WireType::response, "response"},
    {WireType::cancel, "cancel"},
    {WireType::ping, "ping"},
    {WireType::pong, "pong"},
    {WireType::bye, "bye"},
    {WireType::modeAck, "mode-ack"},
    {WireType::cursorUsage, "cursor_usage"},
    {WireType::cursorUsageRefreshRequest, "cursor_usage_refresh_request"},
    {WireType::providerUsage, "provider_usage"},
    {WireType::sessionUpdate, "session_update"},
    {WireType::jumpRequest, "jump_request"},
    {WireType::confirmQueue, "confirm_queue"},
    {WireType::pendingConfirmsRequest, "pending_confirms_request"},
    {WireType::encrypted, "encrypted"},
    {WireType::sessionSnapshot, "session_snapshot"},
    {WireType::transcriptDelta, "transcript_delta"},
    {WireType::catchUp, "catch_up"},
    {WireType::sendPrompt, "send_prompt"},
    {WireType::promptAck, "prompt_ack"},
    {WireType::promptProgress, "prompt_progress"},
    {WireType::macStatus, "mac_status"},
    {WireType::agentCatalog, "agent_catalog"},
    {WireType::agentCatalogRequest, "agent_catalog_request"},
    {WireType::modelList, "model_list"},
    {WireType::modelListRequest, "model_list_request"},
    {WireType::sessionContentRequest, "session_content_request"},
    {WireType::resumeRequest, "resume_request"},
    {WireType::sessionActionAck, "session_action_ack"},
    {WireType::answerAskUser, "answer_ask_user"},
    {WireType::interruptTurn, "interrupt_turn"},
    {WireType::newSession, "new_session"},
    {WireType::forkSession, "fork_session"},
}};

// Every field but `type`, under its JSON key. One list serves reading and writing.
template <class Message, class Visit>
void forEachField(Message& m, Visit&& f) {
  // fromJson reads each field as opt of its value_type and assigns the result, so every listed
  // member has to be an optional; a member left out of this list never reaches the wire.
  f("role", m.role);
  f("name", m.name);
  f("clientName", m.clientName);
  f("version", m.version);
  f("proto", m.proto);
  f("currentMode", m.currentMode);
  f("code", m.code);
  f("mode", m.mode);
  f("activity", m.activity);
  f("id", m.id);
  f("title", m.title);
  f("detail", m.detail);
  f("options", m.options);
  f("defaultOption", m.defaultOption);
  f("timeoutSec", m.timeoutSec);
  f("choice", m.choice);
  f("via", m.via);
  f("allowMultiple", m.allowMultiple);
  f("choices", m.choices);
  f("pendingCount", m.pendingCount);
  f("activeConfirmId", m.activeConfirmId);
  f("resolution", m.resolution);
  f("reason", m.reason);
  f("source", m.source);
  f("ts", m.ts);
  f("usedCents", m.usedCents);
  f("limitCents", m.limitCents);
  f("remainingCents", m.remainingCents);
  f("isUnlimited", m.isUnlimited);
  f("limitType", m.limitType);
  f("membershipType", m.membershipType);
  f("billingCycleEndIso", m.billingCycleEndIso);
  f("fetchedAt", m.fetchedAt);
  f("stale", m.stale);
  f("staleReason", m.staleReason);
  f("usageProviders", m.usageProviders);
  f("sessionId", m.sessionId);
  f("phase", m.phase);
  f("sessions", m.sessions);
  f("catalogSessions", m.catalogSessions);
  f("installedProviders", m.installedProviders);
  f("availableModels", m.availableModels);
  f("codexModels", m.codexModels);
  f("provider", m.provider);
  f("nativeSessionId", m.nativeSessionId);
  f("action", m.action);
  f("cwd", m.cwd);
  f("events", m.events);
  f("sinceSeq", m.sinceSeq);
  f("beforeSeq", m.beforeSeq);
  f("beforeEventId", m.beforeEventId);
  f("limit", m.limit);
  f("latestSeq", m.latestSeq);
  f("oldestSeq", m.oldestSeq);
  f("pageCursor", m.pageCursor);
  f("hasMore", m.hasMore);
  f("historyPage", m.historyPage);
  f("clientMessageId", m.clientMessageId);
  f("clientSentAtMs", m.clientSentAtMs);
  f("deviceId", m.deviceId);
  f("text", m.text);
  f("model", m.model);
  f("reasoningEffort", m.reasoningEffort);
  f("dispatchMode", m.dispatchMode);
  f("accepted", m.accepted);
  f("errorCode", m.errorCode);
  f("errorMessage", m.errorMessage);
  f("stage", m.stage);
  f("selectedOptions", m.selectedOptions);
  f("eventId", m.eventId);
  f("online", m.online);
  f("awayMode", m.awayMode);
  f("envelope", m.envelope);
}

// ts is set to now in Unix seconds, while every other field keeps its default until the builder
// sets it.
WireMessage stamped(WireType type, WireMessage::TimePoint now) {
  WireMessage m(type);
  m.ts = platform::clock::unixSeconds(now);
  return m;
}

// A source whose hasAnyValue is false is dropped, so an all-empty source is treated like no
// source.
std::optional<WireSource> sourceIfAny(std::optional<WireSource> source) {
  if (source && source->hasAnyValue()) return source;
  return std::nullopt;
}

// Negative counts become 0, so -3 is sent as 0; other values pass through.
std::int64_t clampCount(std::int64_t n) { return n < 0 ? 0 : n; }

}  // namespace

// A type missing from the table gives an empty view, and toJson then writes an empty type name.
std::string_view rawValue(WireType type) {
  for (const auto& [t, raw] : kWireTypes) {
    if (t == type) return raw;
  }
  return {};
}

// Exact, case-sensitive match on the wire name: "Mode" or "mode_ack" gives nullopt.
std::optional<WireType> wireTypeFromRaw(std::string_view raw) {
  for (const auto& [t, text] : kWireTypes) {
    if (text == raw) return t;
  }
  return std::nullopt;
}

WireMessage WireMessage::fromJson(const json::Json& j) {
  // The message must be a JSON object with a "type" naming a known type; every other key is
  // optional.
  if (!j.is_object()) json::fail("$", "expected an object");
  auto type = wireTypeFromRaw(json::req<std::string>(j, "type"));
  if (!type) json::fail("type", "corrupted data: unknown message type");
  WireMessage m(*type);
  // Each field takes opt of its key, so a missing key leaves it unset and keys meant for other
  // types are still read.
  forEachField(m, [&j](const char* key, auto& field) {
    using Value = typename std::remove_cvref_t<decltype(field)>::value_type;
    field = json::opt<Value>(j, key);
  });
  return m;
}

json::Json WireMessage::toJson() const {
  json::Json j = json::Json::object();
  // The type name is written apart from the field list, and every other field goes through put
  // under its listed key.
  j["type"] = std::string(rawValue(type));
  forEachField(*this, [&j](const char* key, const auto& field) { json::put(j, key, field); });
  return j;
}

// --- builders ---

WireMessage WireMessage::hello(std::string clientName, std::string version, TimePoint now) {
  auto m = stamped(WireType::hello, now);
  m.clientName = std::move(clientName);
  m.version = std::move(version);
  return m;
}

WireMessage WireMessage::helloPC(std::string name, std::string version, std::string currentMode, TimePoint now) {
  auto m = stamped(WireType::hello, now);
  m.role = "pc";
  // name is copied into clientName before it is moved into name; swapping these two lines would
  // leave clientName holding a moved-from string.
  m.clientName = name;
  m.name = std::move(name);
  m.version = std::move(version);
  // Only the PC hello sets role, name, proto and currentMode; hello sets clientName and version
  // alone.
  m.proto = 1;
  m.currentMode = std::move(currentMode);
  return m;
}

WireMessage WireMessage::bye(std::string reason, TimePoint now) {
  auto m = stamped(WireType::bye, now);
  m.reason = std::move(reason);
  return m;
}

WireMessage WireMessage::modeUpdate(std::string mode, std::optional<WireSource> source,
                                    std::optional<std::string> activity, TimePoint now) {
  auto m = stamped(WireType::mode, now);
  m.mode = std::move(mode);
  m.source = sourceIfAny(std::move(source));
  // An empty activity string is dropped just like a missing one.
  if (activity && !activity->empty()) m.activity = std::move(activity);
  return m;
}

WireMessage WireMessage::confirm(std::string id, std::string title, std::optional<std::string> detail,
                                 Strings options, std::string defaultOption, std::int64_t timeoutSec,
                                 bool allowMultiple, std::optional<WireSource> source, std::int64_t pendingCount,
                                 TimePoint now) {
  auto m = stamped(WireType::confirm, now);
  m.id = std::move(id);
  m.title = std::move(title);
  m.detail = std::move(detail);
  m.options = std::move(options);
  m.defaultOption = std::move(defaultOption);
  m.timeoutSec = timeoutSec;
  m.allowMultiple = allowMultiple;
  m.source = sourceIfAny(std::move(source));
  // Only pendingCount is clamped; timeoutSec, allowMultiple and the other values are sent as
  // given.
  m.pendingCount = clampCount(pendingCount);
  return m;
}

WireMessage WireMessage::confirmQueue(std::optional<std::string> activeId, std::int64_t pendingCount, TimePoint now) {
  auto m = stamped(WireType::confirmQueue, now);
  // activeId is passed as given, nullopt included, and the count is clamped at zero as in confirm.
  m.activeConfirmId = std::move(activeId);
  m.pendingCount = clampCount(pendingCount);
  return m;
}

WireMessage WireMessage::pendingConfirmsRequest(TimePoint now) {
  // Like pong and the catalog and model-list requests, this message carries only its type and ts.
  return stamped(WireType::pendingConfirmsRequest, now);
}

WireMessage WireMessage::cancel(std::string id, std::string via, TimePoint now) {
  auto m = stamped(WireType::cancel, now);
  m.id = std::move(id);
  m.via = std::move(via);
  return m;
}

WireMessage WireMessage::pong(TimePoint now) { return stamped(WireType::pong, now); }

WireMessage WireMessage::sessionUpdate(std::vector<WireSession> sessions, TimePoint now) {
  auto m = stamped(WireType::sessionUpdate, now);
  m.sessions = std::move(sessions);
  return m;
}

WireMessage WireMessage::agentCatalog(std::vector<WireAgentSession> sessions, Strings installedProviders,
                                      std::map<std::string, Strings> availableModels, TimePoint now) {
  auto m = stamped(WireType::agentCatalog, now);
  m.catalogSessions = std::move(sessions);
  // Catalog sessions go under the "catalogSessions" key, apart from the "sessions" that
  // sessionUpdate fills.
  m.installedProviders = std::move(installedProviders);
  m.availableModels = std::move(availableModels);
  return m;
}

WireMessage WireMessage::agentCatalogRequest(TimePoint now) { return stamped(WireType::agentCatalogRequest, now); }

WireMessage WireMessage::modelList(std::vector<WireCodexModel> models, TimePoint now) {
  auto m = stamped(WireType::modelList, now);
  // The models travel under the "codexModels" key.
  m.codexModels = std::move(models);
  return m;
}

WireMessage WireMessage::modelListRequest(TimePoint now) { return stamped(WireType::modelListRequest, now); }

WireMessage WireMessage::sessionContentRequest(std::string provider, std::string nativeSessionId,
                                               std::optional<std::string> beforeEventId,
                                               std::optional<std::int64_t> beforeSeq,
                                               std::optional<std::int64_t> sinceSeq,
                                               std::optional<std::int64_t> limit, TimePoint now) {
  auto m = stamped(WireType::sessionContentRequest, now);
  // sessionId is built before either part is moved: "p" and "42" give "p:42"; moving first would
  // join moved-from strings.
  m.sessionId = provider + ":" + nativeSessionId;
  m.provider = std::move(provider);
  m.nativeSessionId = std::move(nativeSessionId);
  // The paging bounds pass through unchanged, and any left nullopt stays unset on the message.
  m.beforeEventId = std::move(beforeEventId);
  m.beforeSeq = beforeSeq;
  m.sinceSeq = sinceSeq;
  m.limit = limit;
  return m;
}

WireMessage WireMessage::sessionActionAck(std::string sessionId, std::string action, bool accepted,
                                          std::optional<std::string> errorMessage, TimePoint now) {
  auto m = stamped(WireType::sessionActionAck, now);
  m.sessionId = std::move(sessionId);
  m.action = std::move(action);
  // accepted is always set; errorMessage only when the caller gives one.
  m.accepted = accepted;
  m.errorMessage = std::move(errorMessage);
  return m;
}

WireMessage WireMessage::cursorUsage(const CursorUsageSnapshot& s, TimePoint now) {
  auto m = stamped(WireType::cursorUsage, now);
  // Copies each usage field of the snapshot one to one under its wire name.
  m.usedCents = s.usedCents;
  m.limitCents = s.limitCents;
  m.remainingCents = s.remainingCents;
  m.isUnlimited = s.isUnlimited;
  m.limitType = s.limitType;
  m.membershipType = s.membershipType;
  m.billingCycleEndIso = s.billingCycleEndIso;
  m.fetchedAt = s.fetchedAt;
  m.stale = s.stale;
  m.staleReason = s.staleReason;
  return m;
}

WireMessage WireMessage::providerUsage(const std::vector<ProviderUsageSnapshot>& snapshots, TimePoint now) {
  auto m = stamped(WireType::providerUsage, now);
  std::vector<WireProviderUsage> usage;
  usage.reserve(snapshots.size());
  // Each snapshot becomes one WireProviderUsage in the same order; an empty input still sets
  // usageProviders, to an empty list.
  for (const auto& s : snapshots) usage.emplace_back(s);
  m.usageProviders = std::move(usage);
  return m;
}

WireMessage WireMessage::sessionSnapshot(std::string sessionId, std::vector<WireSessionEvent> events,
                                         std::int64_t latestSeq, std::optional<std::int64_t> oldestSeq,
                                         std::optional<std::string> pageCursor, std::optional<bool> hasMore,
                                         std::optional<bool> historyPage, TimePoint now) {
  auto m = stamped(WireType::sessionSnapshot, now);
  m.sessionId = std::move(sessionId);
  m.events = std::move(events);
  // latestSeq is always set; oldestSeq, pageCursor, hasMore and historyPage stay unset when passed
  // as nullopt.
  m.latestSeq = latestSeq;
  m.oldestSeq = oldestSeq;
  m.pageCursor = std::move(pageCursor);
  m.hasMore = hasMore;
  m.historyPage = historyPage;
  return m;
}

WireMessage WireMessage::transcriptDelta(std::string sessionId, std::vector<WireSessionEvent> events,
                                         std::int64_t latestSeq, TimePoint now) {
  auto m = stamped(WireType::transcriptDelta, now);
  m.sessionId = std::move(sessionId);
  m.events = std::move(events);
  // Unlike sessionSnapshot, a delta carries no paging fields, only the events and latestSeq.
  m.latestSeq = latestSeq;
  return m;
}

WireMessage WireMessage::promptAck(std::string sessionId, std::string deviceId, std::string clientMessageId,
                                   bool accepted, std::optional<std::string> errorCode,
                                   std::optional<std::string> errorMessage, TimePoint now) {
  auto m = stamped(WireType::promptAck, now);
  m.sessionId = std::move(sessionId);
  m.deviceId = std::move(deviceId);
  m.clientMessageId = std::move(clientMessageId);
  // accepted is always set, while errorCode and errorMessage are set only when given.
  m.accepted = accepted;
  m.errorCode = std::move(errorCode);
  m.errorMessage = std::move(errorMessage);
  return m;
}

WireMessage WireMessage::promptProgress(std::string sessionId, std::string deviceId, std::string clientMessageId,
                                        std::string stage, std::optional<std::string> detail, TimePoint now) {
  auto m = stamped(WireType::promptProgress, now);
  m.sessionId = std::move(sessionId);
  m.deviceId = std::move(deviceId);
  m.clientMessageId = std::move(clientMessageId);
  m.stage = std::move(stage);
  // The progress detail travels in errorMessage, so it is read back under the "errorMessage" key
  // and detail stays unset.
  m.errorMessage = std::move(detail);
  return m;
}

WireMessage WireMessage::answerAskUser(std::string sessionId, std::string eventId, Strings selectedOptions,
                                       TimePoint now) {
  auto m = stamped(WireType::answerAskUser, now);
  m.sessionId = std::move(sessionId);
  m.eventId = std::move(eventId);
  m.selectedOptions = std::move(selectedOptions);
  return m;
}

WireMessage WireMessage::interruptTurn(std::string sessionId, std::string provider, std::string nativeSessionId,
                                       TimePoint now) {
  auto m = stamped(WireType::interruptTurn, now);
  // sessionId is taken as given and is not derived from provider and nativeSessionId, unlike in
  // sessionContentRequest.
  m.sessionId = std::move(sessionId);
  m.provider = std::move(provider);
  m.nativeSessionId = std::move(nativeSessionId);
  return m;
}

WireMessage WireMessage::newSession(std::string provider, std::optional<std::string> cwd, std::string text,
                                    std::string deviceId, std::string clientMessageId, TimePoint now) {
  // No sessionId is set; provider, the optional cwd and the text describe the new session, with
  // deviceId and clientMessageId beside them.
  auto m = stamped(WireType::newSession, now);
  m.provider = std::move(provider);
  m.cwd = std::move(cwd);
  m.text = std::move(text);
  m.deviceId = std::move(deviceId);
  m.clientMessageId = std::move(clientMessageId);
  return m;
}

WireMessage WireMessage::forkSession(std::string sessionId, std::string provider, std::string nativeSessionId,
                                     TimePoint now) {
  auto m = stamped(WireType::forkSession, now);
  // Same fields as interruptTurn, under the fork_session type.
  m.sessionId = std::move(sessionId);
  m.provider = std::move(provider);
  m.nativeSessionId = std::move(nativeSessionId);
  return m;
}

}  // namespace flarepost
