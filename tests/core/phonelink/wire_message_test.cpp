/*
 * Checks WireMessage, the JSON record the phonelink code exchanges, and the WireType names it
 * carries. One test maps each WireType to its wire text and back. The others decode messages with
 * platform::json, write them with toJson, and compare against parsed expected JSON, so key order
 * in the expected text does not matter. Builder output is read back again to show that writing and
 * reading agree. The last test checks how ts is derived from the clock it is given.
 */
#include "core/phonelink/wire_message.h"
#include "platform/json_full.h"

#include <gtest/gtest.h>

#include <set>

namespace wire_message_test {

namespace json = platform::json;
using namespace flarepost;
using namespace std::chrono_literals;

namespace {

// 1700000000.9 s after 1970: `ts` keeps the whole seconds.
const WireMessage::TimePoint kNow = WireMessage::TimePoint{} + 1700000000s + 900ms;

// Parsing the expected text into a Json value makes comparisons ignore key order and spacing.
json::Json parsed(const char* text) { return json::Json::parse(text); }

// Walks arrays and objects recursively, where iterating an object visits its values, and reports
// any null. This proves absent fields are left out rather than written as null.
bool holdsNull(const json::Json& j) {
  if (j.is_null()) return true;
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (holdsNull(e)) return true;
    }
  }
  return false;
}

// An event with text "hi" in session "s1", for messages that embed events.
WireSessionEvent event(std::string id, std::int64_t seq) {
  WireSessionEvent e;
  e.id = std::move(id);
  e.sessionId = "s1";
  e.seq = seq;
  e.kind = WireSessionEventKind::assistantMessage;
  e.text = "hi";
  return e;
}

}  // namespace

TEST(WireType, EveryKindHasItsWireTextBothWays) {
  // The spellings are not uniform: mode-ack uses a hyphen while the others use underscores, so
  // each raw name is pinned here.
  const std::vector<std::pair<WireType, const char*>> expected{
      {WireType::hello, "hello"},
      {WireType::modeAck, "mode-ack"},
      {WireType::cursorUsageRefreshRequest, "cursor_usage_refresh_request"},
      {WireType::pendingConfirmsRequest, "pending_confirms_request"},
      {WireType::catchUp, "catch_up"},
      {WireType::macStatus, "mac_status"},
      {WireType::forkSession, "fork_session"},
  };
  for (const auto& [type, raw] : expected) {
    EXPECT_EQ(rawValue(type), raw);
    EXPECT_EQ(wireTypeFromRaw(raw), type) << raw;
  }
  std::set<std::string_view> seen;
  // The loop casts every integer from 0 to forkSession, so forkSession must be the last enumerator
  // and the values contiguous. Thirty-five distinct names mean 35 kinds, each with its own text
  // that maps back to it.
  for (int i = 0; i <= static_cast<int>(WireType::forkSession); ++i) {
    auto type = static_cast<WireType>(i);
    auto raw = rawValue(type);
    ASSERT_FALSE(raw.empty()) << i;
    EXPECT_EQ(wireTypeFromRaw(raw), type) << raw;
    seen.insert(raw);
  }
  EXPECT_EQ(seen.size(), 35u);
  // Lookup is exact: no case folding, no trimming, no camelCase aliases.
  for (const char* bad : {"mode_ack", "Ping", "PING", " ping", "ping ", "", "modeAck"}) {
    EXPECT_FALSE(wireTypeFromRaw(bad)) << bad;
  }
}

TEST(WireMessage, MinimalMessagesReadAndWrite) {
  // A message needs only its type. decode returns a result that is empty on failure and carries
  // error().
  auto ping = json::decode<WireMessage>(R"({"type":"ping"})");
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_EQ(ping->type, WireType::ping);
  EXPECT_EQ(ping->toJson(), parsed(R"({"type":"ping"})"));

  EXPECT_EQ(json::encode(WireMessage(WireType::modeAck)), R"({"type":"mode-ack"})");

  // ts can also be set directly, and toJson writes it as a plain number.
  WireMessage stamped(WireType::pong);
  stamped.ts = 12;
  EXPECT_EQ(stamped.toJson(), parsed(R"({"type":"pong","ts":12})"));

  // Unknown keys are ignored, including the snake_case session_id, which is not the sessionId key;
  // writing leaves them out.
  auto pong = json::decode<WireMessage>(R"({"type":"pong","foo":1,"session_id":"x"})");
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_FALSE(pong->sessionId);
  EXPECT_EQ(pong->toJson(), parsed(R"({"type":"pong"})"));

  // A JSON null for an optional field reads as absent and is not written back.
  auto nullMode = json::decode<WireMessage>(R"({"type":"mode","mode":null,"ts":null})");
  ASSERT_TRUE(nullMode) << nullMode.error();
  EXPECT_FALSE(nullMode->mode);
  EXPECT_FALSE(nullMode->ts);
  EXPECT_EQ(nullMode->toJson(), parsed(R"({"type":"mode"})"));
}

TEST(WireMessage, DecodingFailuresFailTheWholeMessage) {
  const char* goodSession = R"({"sessionId":"a","phase":"idle","needsAttention":false})";
  // The second session lacks needsAttention, which the first one has.
  const std::string badSessions =
      std::string(R"({"type":"session_update","sessions":[)") + goodSession + R"(,{"sessionId":"b","phase":"idle"}]})";
  const std::string goodSessions = std::string(R"({"type":"session_update","sessions":[)") + goodSession + "]}";
  struct Case {
    const char* name;
    std::string text;
  };
  // A wrong type, an unknown enum text, a missing required key or one bad nested element fails the
  // whole decode rather than skipping the element. For example, a single non-string option fails
  // the message. The envelope nonce "***" is not valid Base64.
  const std::vector<Case> failing{
      {"empty object", "{}"},
      {"no type", R"({"mode":"red"})"},
      {"underscore for hyphen", R"({"type":"mode_ack"})"},
      {"capital letter", R"({"type":"Ping"})"},
      {"camelCase case name", R"({"type":"modeAck"})"},
      {"type as number", R"({"type":5})"},
      {"type null", R"({"type":null})"},
      {"not an object", R"(["ping"])"},
      {"text field as number", R"({"type":"mode","mode":5})"},
      {"integer field as text", R"({"type":"confirm","timeoutSec":"30"})"},
      {"integer field with a fraction", R"({"type":"hello","proto":1.5})"},
      {"boolean field as number", R"({"type":"confirm","allowMultiple":1})"},
      {"one bad list element", R"({"type":"confirm","options":["a",1]})"},
      {"one bad nested session", badSessions},
      {"bad source record", R"({"type":"mode","source":{"pid":"12"}})"},
      {"source not an object", R"({"type":"mode","source":"x"})"},
      {"bad usage meter", R"({"type":"provider_usage","usageProviders":[{"percentUsed":0.5}]})"},
      {"model map value not a list", R"({"type":"agent_catalog","availableModels":{"codex":"a"}})"},
      {"event with unknown kind",
       R"({"type":"transcript_delta","events":[{"id":"e","sessionId":"s","seq":1,"kind":"shout"}]})"},
      {"codex model missing a key", R"({"type":"model_list","codexModels":[{"id":"m","displayName":"M"}]})"},
      {"envelope with bad Base64",
       R"({"type":"encrypted","envelope":{"version":2,"macId":"m","senderDeviceId":"d","keyId":"k",)"
       R"("messageId":"i","sequence":1,"nonce":"***","ciphertext":"AAAA"}})"},
  };
  for (const auto& c : failing) {
    EXPECT_FALSE(json::decode<WireMessage>(c.text)) << c.name;
  }
  // The same list holding only the valid session decodes to one entry.
  auto ok = json::decode<WireMessage>(goodSessions);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(ok->sessions);
  EXPECT_EQ(ok->sessions->size(), 1u);
  // Direct record reads fail by throwing, as every record does.
  EXPECT_THROW(WireMessage::fromJson(parsed("{}")), json::Error);
  // A non-object also throws, instead of producing a default message.
  EXPECT_THROW(WireMessage::fromJson(parsed("3")), json::Error);
}

TEST(WireMessage, EveryFieldReadsAndWritesUnderItsOwnKey) {
  const char* full = R"({
    "type":"hello","role":"pc","name":"Mac","clientName":"me@Mac","version":"1.0.0","proto":1,
    "currentMode":"green","code":"c","mode":"red","activity":"busy","id":"q1","title":"T","detail":"D",
    "options":["a","b"],"defaultOption":"a","timeoutSec":600,"choice":"a","via":"phone","allowMultiple":true,
    "choices":["a"],"pendingCount":2,"activeConfirmId":"q1","resolution":"r","reason":"quit",
    "source":{"project":"p","pid":7},"ts":1700000000,"usedCents":1,"limitCents":2,"remainingCents":1,
    "isUnlimited":false,"limitType":"user","membershipType":"pro","billingCycleEndIso":"2026-01-01T00:00:00Z",
    "fetchedAt":1699999999,"stale":true,"staleReason":"offline",
    "usageProviders":[{"provider":"claude","percentUsed":0.25,"stale":false,"fetchedAt":5}],
    "sessionId":"claude:s1","phase":"running",
    "sessions":[{"sessionId":"s1","phase":"running","needsAttention":true}],
    "catalogSessions":[{"catalogKey":"codex:x","provider":"codex","nativeSessionId":"x","projectKey":"/p",
      "projectName":"p","title":"t","snippet":"s","lastActiveAt":3,"phase":"idle","needsAttention":false,
      "capabilities":{"read":true,"reply":false,"jump":false,"resume":true,"interrupt":false,"fork":true}}],
    "installedProviders":["claude","codex"],"availableModels":{"codex":["a","b"],"claude":[]},
    "codexModels":[{"id":"m","displayName":"M","isDefault":true,"supportedReasoningEfforts":["low"]}],
    "provider":"claude","nativeSessionId":"s1","action":"resume","cwd":"/w",
    "events":[{"id":"e1","sessionId":"s1","seq":4,"kind":"tool_call","title":"Bash"}],
    "sinceSeq":1,"beforeSeq":9,"beforeEventId":"e9","limit":50,"latestSeq":4,"oldestSeq":1,"pageCursor":"pc",
    "hasMore":false,"historyPage":true,"clientMessageId":"cm","clientSentAtMs":1700000000123,"deviceId":"d1",
    "text":"hello","model":"gpt","reasoningEffort":"high","dispatchMode":"queue","accepted":true,
    "errorCode":"E","errorMessage":"oops","stage":"sent","selectedOptions":["x"],"eventId":"e1",
    "online":true,"awayMode":false,
    "envelope":{"version":2,"macId":"m","senderDeviceId":"d","keyId":"k","messageId":"i","sequence":3,
      "nonce":"AAAAAAAAAAAAAAAA","ciphertext":"AAAAAAAAAAAAAAAAAAAAAA=="}
  })";
  const auto original = parsed(full);
  // The text holds 74 top-level keys, one per field, so this count guards against the sample
  // losing a key.
  ASSERT_EQ(original.size(), 74u);
  auto m = json::decodeValue<WireMessage>(original);
  ASSERT_TRUE(m) << m.error();
  // The value exceeds 32 bits, so this shows the field is read at full 64-bit width.
  EXPECT_EQ(m->clientSentAtMs, 1700000000123);
  // availableModels is a std::map, so its keys come back sorted, and an empty list stays an empty
  // list.
  EXPECT_EQ(m->availableModels, (std::map<std::string, WireMessage::Strings>{{"claude", {}}, {"codex", {"a", "b"}}}));
  ASSERT_TRUE(m->envelope);
  EXPECT_EQ(m->envelope->sequence, 3u);
  const auto written = m->toJson();
  // Equality after writing shows each field is written under the same key it was read from, with
  // nothing lost or added.
  EXPECT_EQ(written, original);
  EXPECT_FALSE(holdsNull(written));
}

// Builders write type, ts and only the fields they take, leaving absent optionals out. modeUpdate
// leaves out an empty activity but keeps a blank one and an empty mode word. It writes a source
// only when the source holds more than workspaceId, socketPath, pid and tty. A written source
// omits those local fields but keeps pid. confirm and confirmQueue clamp a negative pending count
// to 0.
TEST(WireMessage, BuildersSetExactlyTheirFields) {
  WireSource empty;
  // onlyLocal sets just the local fields, project sets project and pid, and empty sets nothing.
  WireSource onlyLocal{.workspaceId = "w", .socketPath = "/s", .pid = 4, .tty = "/dev/ttys1"};
  WireSource project{.project = "demo", .pid = 9};
  WireSession session{.sessionId = "s1", .phase = "running", .needsAttention = true};
  // The empty list of reasoning efforts is still written, as [].
  WireCodexModel model("m", "M", true, {});
  CursorUsageSnapshot bare;
  // cursor fills all ten CursorUsageSnapshot values, and bare fills none.
  CursorUsageSnapshot cursor{.usedCents = 120,
                             .limitCents = 2000,
                             .remainingCents = 1880,
                             .isUnlimited = true,
                             .limitType = "user",
                             .membershipType = "pro",
                             .billingCycleEndIso = "2026-02-01T00:00:00Z",
                             .fetchedAt = 1699990000,
                             .stale = true,
                             .staleReason = "offline"};
  ProviderUsageSnapshot claude{.provider = "claude", .percentUsed = 1.25, .windowLabel = "5-hour", .fetchedAt = 7};

  struct Case {
    const char* name;
    WireMessage message;
    const char* expected;
  };
  // Each case gives the exact JSON a builder writes, with ts the whole seconds of kNow.
  // sessionContentRequest builds sessionId as provider, ':', native id, giving ":abc" for an empty
  // provider. cursorUsage always writes its counts and flags, even at zero, but only the strings
  // that are set. promptProgress puts its detail under errorMessage. newSession drops a missing
  // cwd but keeps an empty text.
  const std::vector<Case> cases{
      {"hello", WireMessage::hello("me@mac", "1.0.0", kNow),
       R"({"type":"hello","clientName":"me@mac","version":"1.0.0","ts":1700000000})"},
      {"helloPC", WireMessage::helloPC("Mac", "1.0.0", "green", kNow),
       R"({"type":"hello","role":"pc","name":"Mac","clientName":"Mac","version":"1.0.0","proto":1,)"
       R"("currentMode":"green","ts":1700000000})"},
      {"bye", WireMessage::bye("quit", kNow), R"({"type":"bye","reason":"quit","ts":1700000000})"},
      {"mode without source or activity", WireMessage::modeUpdate("yellow", std::nullopt, "", kNow),
       R"({"type":"mode","mode":"yellow","ts":1700000000})"},
      {"mode keeps a blank activity and an empty word", WireMessage::modeUpdate("", empty, " ", kNow),
       R"({"type":"mode","mode":"","activity":" ","ts":1700000000})"},
      {"mode drops a source of only local fields", WireMessage::modeUpdate("red", onlyLocal, "x", kNow),
       R"({"type":"mode","mode":"red","activity":"x","ts":1700000000})"},
      {"mode keeps a whole source that has a value", WireMessage::modeUpdate("red", project, std::nullopt, kNow),
       R"({"type":"mode","mode":"red","source":{"project":"demo","pid":9},"ts":1700000000})"},
      {"confirm clamps a negative count",
       WireMessage::confirm("q1", "Allow?", std::nullopt, {"Yes", "No"}, "No", 600, false, onlyLocal, -3, kNow),
       R"({"type":"confirm","id":"q1","title":"Allow?","options":["Yes","No"],"defaultOption":"No",)"
       R"("timeoutSec":600,"allowMultiple":false,"pendingCount":0,"ts":1700000000})"},
      {"confirm with detail and source",
       WireMessage::confirm("q2", "Pick", "longer", {}, "", 0, true, project, 2, kNow),
       R"({"type":"confirm","id":"q2","title":"Pick","detail":"longer","options":[],"defaultOption":"",)"
       R"("timeoutSec":0,"allowMultiple":true,"source":{"project":"demo","pid":9},"pendingCount":2,)"
       R"("ts":1700000000})"},
      {"confirmQueue without an active id", WireMessage::confirmQueue(std::nullopt, 0, kNow),
       R"({"type":"confirm_queue","pendingCount":0,"ts":1700000000})"},
      {"confirmQueue clamps", WireMessage::confirmQueue("q1", -1, kNow),
       R"({"type":"confirm_queue","activeConfirmId":"q1","pendingCount":0,"ts":1700000000})"},
      {"pendingConfirmsRequest", WireMessage::pendingConfirmsRequest(kNow),
       R"({"type":"pending_confirms_request","ts":1700000000})"},
      {"cancel", WireMessage::cancel("q1", "timeout", kNow),
       R"({"type":"cancel","id":"q1","via":"timeout","ts":1700000000})"},
      {"pong", WireMessage::pong(kNow), R"({"type":"pong","ts":1700000000})"},
      {"sessionUpdate empty", WireMessage::sessionUpdate({}, kNow),
       R"({"type":"session_update","sessions":[],"ts":1700000000})"},
      {"sessionUpdate", WireMessage::sessionUpdate({session}, kNow),
       R"({"type":"session_update","sessions":[{"sessionId":"s1","phase":"running","needsAttention":true}],)"
       R"("ts":1700000000})"},
      {"agentCatalog", WireMessage::agentCatalog({}, {"codex"}, {{"codex", {"a", "b"}}}, kNow),
       R"({"type":"agent_catalog","catalogSessions":[],"installedProviders":["codex"],)"
       R"("availableModels":{"codex":["a","b"]},"ts":1700000000})"},
      {"agentCatalogRequest", WireMessage::agentCatalogRequest(kNow),
       R"({"type":"agent_catalog_request","ts":1700000000})"},
      {"modelList", WireMessage::modelList({model}, kNow),
       R"({"type":"model_list","codexModels":[{"id":"m","displayName":"M","isDefault":true,)"
       R"("supportedReasoningEfforts":[]}],"ts":1700000000})"},
      {"modelListRequest", WireMessage::modelListRequest(kNow), R"({"type":"model_list_request","ts":1700000000})"},
      {"sessionContentRequest bare",
       WireMessage::sessionContentRequest("claude", "s1", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                          kNow),
       R"({"type":"session_content_request","sessionId":"claude:s1","provider":"claude",)"
       R"("nativeSessionId":"s1","ts":1700000000})"},
      {"sessionContentRequest with an empty provider",
       WireMessage::sessionContentRequest("", "abc", "e9", 9, 1, 50, kNow),
       R"({"type":"session_content_request","sessionId":":abc","provider":"","nativeSessionId":"abc",)"
       R"("beforeEventId":"e9","beforeSeq":9,"sinceSeq":1,"limit":50,"ts":1700000000})"},
      {"sessionActionAck", WireMessage::sessionActionAck("codex:x", "fork", false, "busy", kNow),
       R"({"type":"session_action_ack","sessionId":"codex:x","action":"fork","accepted":false,)"
       R"("errorMessage":"busy","ts":1700000000})"},
      {"cursorUsage of a bare snapshot", WireMessage::cursorUsage(bare, kNow),
       R"({"type":"cursor_usage","usedCents":0,"limitCents":0,"remainingCents":0,"isUnlimited":false,)"
       R"("fetchedAt":0,"stale":false,"ts":1700000000})"},
      {"cursorUsage copies all ten", WireMessage::cursorUsage(cursor, kNow),
       R"({"type":"cursor_usage","usedCents":120,"limitCents":2000,"remainingCents":1880,"isUnlimited":true,)"
       R"("limitType":"user","membershipType":"pro","billingCycleEndIso":"2026-02-01T00:00:00Z",)"
       R"("fetchedAt":1699990000,"stale":true,"staleReason":"offline","ts":1700000000})"},
      {"providerUsage empty", WireMessage::providerUsage({}, kNow),
       R"({"type":"provider_usage","usageProviders":[],"ts":1700000000})"},
      {"providerUsage", WireMessage::providerUsage({claude}, kNow),
       R"({"type":"provider_usage","usageProviders":[{"provider":"claude","percentUsed":1.25,)"
       R"("windowLabel":"5-hour","stale":false,"fetchedAt":7}],"ts":1700000000})"},
      {"sessionSnapshot bare",
       WireMessage::sessionSnapshot("s1", {}, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, kNow),
       R"({"type":"session_snapshot","sessionId":"s1","events":[],"latestSeq":0,"ts":1700000000})"},
      {"sessionSnapshot full", WireMessage::sessionSnapshot("s1", {event("e1", 3)}, 3, 1, "c", true, false, kNow),
       R"({"type":"session_snapshot","sessionId":"s1","events":[{"id":"e1","sessionId":"s1","seq":3,)"
       R"("kind":"assistant_message","text":"hi"}],"latestSeq":3,"oldestSeq":1,"pageCursor":"c",)"
       R"("hasMore":true,"historyPage":false,"ts":1700000000})"},
      {"transcriptDelta", WireMessage::transcriptDelta("s1", {}, 8, kNow),
       R"({"type":"transcript_delta","sessionId":"s1","events":[],"latestSeq":8,"ts":1700000000})"},
      {"promptAck", WireMessage::promptAck("s1", "d1", "cm", false, "E1", "no", kNow),
       R"({"type":"prompt_ack","sessionId":"s1","deviceId":"d1","clientMessageId":"cm","accepted":false,)"
       R"("errorCode":"E1","errorMessage":"no","ts":1700000000})"},
      {"promptAck accepted", WireMessage::promptAck("s1", "d1", "cm", true, std::nullopt, std::nullopt, kNow),
       R"({"type":"prompt_ack","sessionId":"s1","deviceId":"d1","clientMessageId":"cm","accepted":true,)"
       R"("ts":1700000000})"},
      {"promptProgress carries its detail as errorMessage",
       WireMessage::promptProgress("s1", "d1", "cm", "typed", "in window", kNow),
       R"({"type":"prompt_progress","sessionId":"s1","deviceId":"d1","clientMessageId":"cm","stage":"typed",)"
       R"("errorMessage":"in window","ts":1700000000})"},
      {"promptProgress without detail", WireMessage::promptProgress("s1", "d1", "cm", "sent", std::nullopt, kNow),
       R"({"type":"prompt_progress","sessionId":"s1","deviceId":"d1","clientMessageId":"cm","stage":"sent",)"
       R"("ts":1700000000})"},
      {"answerAskUser", WireMessage::answerAskUser("s1", "e1", {"A", "B"}, kNow),
       R"({"type":"answer_ask_user","sessionId":"s1","eventId":"e1","selectedOptions":["A","B"],)"
       R"("ts":1700000000})"},
      {"interruptTurn", WireMessage::interruptTurn("codex:x", "codex", "x", kNow),
       R"({"type":"interrupt_turn","sessionId":"codex:x","provider":"codex","nativeSessionId":"x",)"
       R"("ts":1700000000})"},
      {"newSession", WireMessage::newSession("claude", "/w", "go", "d1", "cm", kNow),
       R"({"type":"new_session","provider":"claude","cwd":"/w","text":"go","deviceId":"d1",)"
       R"("clientMessageId":"cm","ts":1700000000})"},
      {"newSession without cwd", WireMessage::newSession("codex", std::nullopt, "", "d1", "cm", kNow),
       R"({"type":"new_session","provider":"codex","text":"","deviceId":"d1","clientMessageId":"cm",)"
       R"("ts":1700000000})"},
      {"forkSession", WireMessage::forkSession("claude:s1", "claude", "s1", kNow),
       R"({"type":"fork_session","sessionId":"claude:s1","provider":"claude","nativeSessionId":"s1",)"
       R"("ts":1700000000})"},
  };
  for (const auto& c : cases) {
    const auto written = c.message.toJson();
    // The written JSON is dumped on failure so the differing key is visible.
    EXPECT_EQ(written, parsed(c.expected)) << c.name << ": " << written.dump();
    EXPECT_FALSE(holdsNull(written)) << c.name;
    // What a builder writes reads back to the same JSON.
    auto back = json::decodeValue<WireMessage>(written);
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(back->toJson(), written) << c.name;
  }
}

// Seconds are cut toward zero, so 59.999 s gives 59 and -1.5 s gives -1 rather than -2.
TEST(WireMessage, TimestampTruncatesTowardZeroAndReadsTheClockGiven) {
  using TP = WireMessage::TimePoint;
  EXPECT_EQ(WireMessage::pong(TP{} + 59999ms).ts, 59);
  EXPECT_EQ(WireMessage::pong(TP{} - 1500ms).ts, -1);
  EXPECT_EQ(WireMessage::pong(TP{}).ts, 0);
  // Two builders in the same second share the stamp.
  EXPECT_EQ(WireMessage::pong(kNow).ts, WireMessage::bye("x", kNow + 50ms).ts);
  // Without a clock the builder stamps the system time.
  const auto before = platform::clock::unixSeconds(platform::clock::Clock::now());
  // Reading the clock before and after brackets the builder's own read, so the stamp must fall
  // between them even across a second boundary.
  const auto ts = WireMessage::pendingConfirmsRequest().ts;
  const auto after = platform::clock::unixSeconds(platform::clock::Clock::now());
  // ts is optional in the record, but a builder always sets it.
  ASSERT_TRUE(ts);
  EXPECT_GE(*ts, before);
  EXPECT_LE(*ts, after);
}

}  // namespace wire_message_test
