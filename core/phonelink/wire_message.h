/*
 * Declares the set of message kinds with their wire text, and one flat struct that stands for
 * every kind. The struct is read with fromJson and written with toJson, and the static builders
 * stamp `ts` and fill the fields for their kind. Which fields a message carries depends only on
 * `type`, and no other field does. Nested values reuse the records from wire_records, so their own
 * required keys and defaults apply inside a message.
 */
#pragma once
// The phone link message: one flat JSON object whose "type" names its kind and
// whose other keys are all optional. Absent fields are never written; a
// missing or null key reads as absent; a wrong JSON type anywhere, a bad
// nested record or an unknown kind fails the whole message.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/usage_snapshots.h"
#include "core/phonelink/e2e_envelope.h"
#include "core/phonelink/wire_records.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace flarepost {

// A kind is known to the other side only by its wire text, so adding a case also needs a matching
// text in rawValue and wireTypeFromRaw.
enum class WireType {
  hello,
  mode,
  confirm,
  response,
  cancel,
  ping,
  pong,
  bye,
  modeAck,
  cursorUsage,
  cursorUsageRefreshRequest,
  providerUsage,
  sessionUpdate,
  jumpRequest,
  confirmQueue,
  pendingConfirmsRequest,
  encrypted,
  sessionSnapshot,
  transcriptDelta,
  catchUp,
  sendPrompt,
  promptAck,
  promptProgress,
  macStatus,
  agentCatalog,
  agentCatalogRequest,
  modelList,
  modelListRequest,
  sessionContentRequest,
  resumeRequest,
  sessionActionAck,
  answerAskUser,
  interruptTurn,
  newSession,
  forkSession,
};

// The wire text of a kind ("mode-ack" keeps its hyphen).
std::string_view rawValue(WireType type);
// The kind of an exact wire text; case and punctuation must match.
std::optional<WireType> wireTypeFromRaw(std::string_view raw);

// Every kind shares this one field list, and a decoded message can hold fields that its kind's
// builder would never set, because decoding keeps any field present in the object.
struct WireMessage {
  using TimePoint = platform::clock::TimePoint;
  using Strings = std::vector<std::string>;

  // This is the only field that is not optional, so every written message carries its kind.
  WireType type;
  std::optional<std::string> role{};
  std::optional<std::string> name{};
  std::optional<std::string> clientName{};
  std::optional<std::string> version{};
  std::optional<std::int64_t> proto{};
  std::optional<std::string> currentMode{};
  std::optional<std::string> code{};
  std::optional<std::string> mode{};
  std::optional<std::string> activity{};
  std::optional<std::string> id{};
  std::optional<std::string> title{};
  std::optional<std::string> detail{};
  std::optional<Strings> options{};
  std::optional<std::string> defaultOption{};
  std::optional<std::int64_t> timeoutSec{};
  std::optional<std::string> choice{};
  std::optional<std::string> via{};
  // This flag travels with the options of a confirm, and the confirm builder takes it as a plain
  // bool, so built confirms always carry it.
  std::optional<bool> allowMultiple{};
  std::optional<Strings> choices{};
  // This is an int64 on the wire. A negative count passed to confirm is clamped to 0 before it is
  // stored.
  std::optional<std::int64_t> pendingCount{};
  std::optional<std::string> activeConfirmId{};
  std::optional<std::string> resolution{};
  std::optional<std::string> reason{};
  // This is a WireSource record. Its hasAnyValue looks only at the first seven text fields and
  // treats empty strings as nothing.
  std::optional<WireSource> source{};
  std::optional<std::int64_t> ts{};  // seconds since 1970
  std::optional<std::int64_t> usedCents{};
  std::optional<std::int64_t> limitCents{};
  std::optional<std::int64_t> remainingCents{};
  std::optional<bool> isUnlimited{};
  std::optional<std::string> limitType{};
  std::optional<std::string> membershipType{};
  std::optional<std::string> billingCycleEndIso{};
  std::optional<std::int64_t> fetchedAt{};
  std::optional<bool> stale{};
  std::optional<std::string> staleReason{};
  // Each entry can be turned back into a ProviderUsageSnapshot with toSnapshot, which fills a
  // default window, stale false and fetchedAt 0 when those are absent.
  std::optional<std::vector<WireProviderUsage>> usageProviders{};
  std::optional<std::string> sessionId{};
  std::optional<std::string> phase{};
  // These are WireSession records. In each one, sessionId, phase and needsAttention are required
  // when decoding.
  std::optional<std::vector<WireSession>> sessions{};
  // These are WireAgentSession records, a different type from `sessions`. Each needs eleven keys,
  // including a capabilities object, to decode.
  std::optional<std::vector<WireAgentSession>> catalogSessions{};
  std::optional<Strings> installedProviders{};
  // This is a map from string keys to lists of strings, written as a JSON object of arrays.
  std::optional<std::map<std::string, Strings>> availableModels{};
  // These are WireCodexModel values, which are fixed once made. Decoding needs all four of each
  // model's keys.
  std::optional<std::vector<WireCodexModel>> codexModels{};
  std::optional<std::string> provider{};
  std::optional<std::string> nativeSessionId{};
  std::optional<std::string> action{};
  std::optional<std::string> cwd{};
  // This is a list of WireSessionEvent records. One event with an unknown kind text fails the list
  // and therefore the whole message.
  std::optional<std::vector<WireSessionEvent>> events{};
  // Sequence numbers are int64 values that match each event's `seq`. sinceSeq and beforeSeq are
  // both optional in sessionContentRequest, so a request may carry either, both or neither.
  std::optional<std::int64_t> sinceSeq{};
  std::optional<std::int64_t> beforeSeq{};
  std::optional<std::string> beforeEventId{};
  std::optional<std::int64_t> limit{};
  // sessionSnapshot and transcriptDelta take this value as a required argument, so both always
  // carry it, while oldestSeq is optional.
  std::optional<std::int64_t> latestSeq{};
  std::optional<std::int64_t> oldestSeq{};
  std::optional<std::string> pageCursor{};
  std::optional<bool> hasMore{};
  std::optional<bool> historyPage{};
  std::optional<std::string> clientMessageId{};
  std::optional<std::int64_t> clientSentAtMs{};
  std::optional<std::string> deviceId{};
  std::optional<std::string> text{};
  std::optional<std::string> model{};
  std::optional<std::string> reasoningEffort{};
  std::optional<std::string> dispatchMode{};
  std::optional<bool> accepted{};
  std::optional<std::string> errorCode{};
  std::optional<std::string> errorMessage{};
  std::optional<std::string> stage{};
  std::optional<Strings> selectedOptions{};
  std::optional<std::string> eventId{};
  std::optional<bool> online{};
  std::optional<bool> awayMode{};
  std::optional<E2EEnvelope> envelope{};

  // A message of the kind with every other field absent (no `ts` either).
  explicit WireMessage(WireType type) : type(type) {}

  // A nested record counts as bad when its own fromJson rejects it, for example a WireSession
  // entry without needsAttention.
  static WireMessage fromJson(const platform::json::Json& j);
  // Because absent fields are never written, a builder's message produces only `type`, `ts` and
  // the keys of its kind.
  platform::json::Json toJson() const;

  // Builders. Each sets `type`, `ts` (whole seconds of `now`) and the fields
  // of its kind; every other field stays absent. `now` is read once per call.
  static WireMessage hello(std::string clientName, std::string version, TimePoint now = platform::clock::Clock::now());
  // Unlike hello, this builder takes `name` and `currentMode` instead of `clientName`.
  static WireMessage helloPC(std::string name, std::string version, std::string currentMode,
                             TimePoint now = platform::clock::Clock::now());
  static WireMessage bye(std::string reason, TimePoint now = platform::clock::Clock::now());
  // The "mode" message (`mode` is also a field, hence the name). A source that
  // holds nothing and an empty activity are left out.
  static WireMessage modeUpdate(std::string mode, std::optional<WireSource> source,
                                std::optional<std::string> activity, TimePoint now = platform::clock::Clock::now());
  // A negative pendingCount is sent as 0.
  static WireMessage confirm(std::string id, std::string title, std::optional<std::string> detail, Strings options,
                             std::string defaultOption, std::int64_t timeoutSec, bool allowMultiple,
                             std::optional<WireSource> source, std::int64_t pendingCount,
                             TimePoint now = platform::clock::Clock::now());
  // The active id is optional, while the count is always given.
  static WireMessage confirmQueue(std::optional<std::string> activeId, std::int64_t pendingCount,
                                  TimePoint now = platform::clock::Clock::now());
  // This builder takes nothing but the time, so the message carries only its kind and `ts`.
  static WireMessage pendingConfirmsRequest(TimePoint now = platform::clock::Clock::now());
  static WireMessage cancel(std::string id, std::string via, TimePoint now = platform::clock::Clock::now());
  // This builder takes only the time.
  static WireMessage pong(TimePoint now = platform::clock::Clock::now());
  static WireMessage sessionUpdate(std::vector<WireSession> sessions, TimePoint now = platform::clock::Clock::now());
  static WireMessage agentCatalog(std::vector<WireAgentSession> sessions, Strings installedProviders,
                                  std::map<std::string, Strings> availableModels,
                                  TimePoint now = platform::clock::Clock::now());
  // This builder takes only the time, like the other request builders that have no arguments.
  static WireMessage agentCatalogRequest(TimePoint now = platform::clock::Clock::now());
  static WireMessage modelList(std::vector<WireCodexModel> models, TimePoint now = platform::clock::Clock::now());
  // This builder takes only the time.
  static WireMessage modelListRequest(TimePoint now = platform::clock::Clock::now());
  // `sessionId` is the catalog key: provider ":" native id.
  static WireMessage sessionContentRequest(std::string provider, std::string nativeSessionId,
                                           std::optional<std::string> beforeEventId,
                                           std::optional<std::int64_t> beforeSeq,
                                           std::optional<std::int64_t> sinceSeq, std::optional<std::int64_t> limit,
                                           TimePoint now = platform::clock::Clock::now());
  static WireMessage sessionActionAck(std::string sessionId, std::string action, bool accepted,
                                      std::optional<std::string> errorMessage,
                                      TimePoint now = platform::clock::Clock::now());
  // The snapshot is taken by reference, and the message keeps its own values in its optional
  // fields, so the snapshot need not outlive the message.
  static WireMessage cursorUsage(const CursorUsageSnapshot& snapshot, TimePoint now = platform::clock::Clock::now());
  static WireMessage providerUsage(const std::vector<ProviderUsageSnapshot>& snapshots,
                                   TimePoint now = platform::clock::Clock::now());
  // The paging values oldestSeq, pageCursor, hasMore and historyPage are each optional, and each
  // is written only when given.
  static WireMessage sessionSnapshot(std::string sessionId, std::vector<WireSessionEvent> events,
                                     std::int64_t latestSeq, std::optional<std::int64_t> oldestSeq,
                                     std::optional<std::string> pageCursor, std::optional<bool> hasMore,
                                     std::optional<bool> historyPage, TimePoint now = platform::clock::Clock::now());
  // This is the same as sessionSnapshot without the paging values: only events and latestSeq.
  static WireMessage transcriptDelta(std::string sessionId, std::vector<WireSessionEvent> events,
                                     std::int64_t latestSeq, TimePoint now = platform::clock::Clock::now());
  static WireMessage promptAck(std::string sessionId, std::string deviceId, std::string clientMessageId, bool accepted,
                               std::optional<std::string> errorCode, std::optional<std::string> errorMessage,
                               TimePoint now = platform::clock::Clock::now());
  // The detail travels in `errorMessage`; `detail` stays absent.
  static WireMessage promptProgress(std::string sessionId, std::string deviceId, std::string clientMessageId,
                                    std::string stage, std::optional<std::string> detail,
                                    TimePoint now = platform::clock::Clock::now());
  // The selected options are given as a list of strings, so a multi-choice answer travels as
  // several entries.
  static WireMessage answerAskUser(std::string sessionId, std::string eventId, Strings selectedOptions,
                                   TimePoint now = platform::clock::Clock::now());
  // interruptTurn and forkSession take the same three identifiers: sessionId, provider and
  // nativeSessionId.
  static WireMessage interruptTurn(std::string sessionId, std::string provider, std::string nativeSessionId,
                                   TimePoint now = platform::clock::Clock::now());
  // There is no sessionId yet. The session is named by provider, an optional cwd and the first
  // prompt text.
  static WireMessage newSession(std::string provider, std::optional<std::string> cwd, std::string text,
                                std::string deviceId, std::string clientMessageId,
                                TimePoint now = platform::clock::Clock::now());
  static WireMessage forkSession(std::string sessionId, std::string provider, std::string nativeSessionId,
                                 TimePoint now = platform::clock::Clock::now());
};

}  // namespace flarepost
