/*
 * Checks the JSON form of the wire record types through json::decode, json::encode,
 * json::decodeValue and toJson. Decoding tables fix which texts each type accepts: unknown keys
 * are ignored and null means absent for optional fields, while wrong types, integers with a
 * fraction, missing required keys and unlisted enum texts are rejected. roundTrip encodes and
 * decodes again, so equality after it proves nothing is lost. Equality checks show that a present
 * but empty or zero optional differs from an absent one. Exact encoded strings pin which keys
 * appear, and every expected text lists its keys in alphabetical order.
 */
#include "core/phonelink/wire_records.h"
#include "platform/json_full.h"

#include <gtest/gtest.h>

namespace wire_records_test {

namespace json = platform::json;
using namespace flarepost;

namespace {

// One row of a decoding table: a label printed on failure, the JSON text, and whether decoding
// must succeed.
struct DecodeCase {
  const char* name;
  const char* text;
  bool ok;
};

// Decodes every case's text as T and fails the row when success differs from ok. A rejected text
// also prints the decoder's error, so an unexpected failure says why.
template <class T>
void expectDecodes(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    auto r = json::decode<T>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << c.text << (r ? "" : " -> " + r.error());
  }
}

// Encodes v and decodes the result as T. When decoding fails, the error is reported and v itself
// is returned, so the caller's equality check still runs instead of dereferencing an empty result.
template <class T>
T roundTrip(const T& v) {
  auto back = json::decode<T>(json::encode(v));
  EXPECT_TRUE(back) << (back ? "" : back.error());
  return back ? *back : v;
}

// --- WireSource ---

TEST(WireSource, DecodingTable) {
  // WireSource has no required key: "{}" decodes, null stands for absent and extra keys are
  // skipped. pid must be a JSON integer that fits a signed 64-bit value. So a string, 12.5 and
  // 9223372036854775808 (one past the largest such value) all fail, as does a top-level array.
  expectDecodes<WireSource>({
      {"empty object", "{}", true},
      {"null optional", R"({"cwd":null,"pid":null})", true},
      {"unknown key", R"({"cwd":"/tmp","extra":[1,2]})", true},
      {"pid as string", R"({"pid":"12"})", false},
      {"cwd as number", R"({"cwd":5})", false},
      {"pid with a fraction", R"({"pid":12.5})", false},
      {"pid too large", R"({"pid":9223372036854775808})", false},
      {"not an object", "[]", false},
  });
  // The null pid and the unknown "bogus" key both leave nothing behind, so the result equals a
  // record with only cwd set.
  auto s = json::decode<WireSource>(R"({"pid":null,"cwd":"/tmp","bogus":1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, WireSource{.cwd = "/tmp"});
}

TEST(WireSource, EncodingLeavesAbsentFieldsOutAndRoundTrips) {
  EXPECT_EQ(json::encode(WireSource{}), "{}");
  // Positional initialisation sets every field, with pid set to 0, so one round trip covers each
  // key at once.
  WireSource full{"c", "p", "t", "/w", "claude", "agents", "s1", "w1", "/sock", 0, "/dev/ttys001"};
  EXPECT_EQ(roundTrip(full), full);
  // A pid of 0 is still a present value: it is encoded and makes the record differ from the empty
  // one. Presence of the optional, not its content, decides.
  WireSource pidZero{.pid = 0};
  EXPECT_EQ(json::encode(pidZero), R"({"pid":0})");
  EXPECT_NE(pidZero, WireSource{});
  // The same holds for text: an empty cwd is present and compares unequal to an absent one.
  EXPECT_NE(WireSource{.cwd = ""}, WireSource{});
}

TEST(WireSource, OnlyTheFirstSevenTextFieldsCountAsAValue) {
  // hasAnyValue ignores workspaceId, socketPath, pid and tty, even when all four are set.
  EXPECT_FALSE(WireSource{}.hasAnyValue());
  EXPECT_FALSE((WireSource{.workspaceId = "w", .socketPath = "/s", .pid = 4, .tty = "/dev/tty"}.hasAnyValue()));
  // Unlike equality, hasAnyValue treats an empty string as no value.
  EXPECT_FALSE(WireSource{.conversationId = ""}.hasAnyValue());
  EXPECT_TRUE(WireSource{.surfaceId = "s"}.hasAnyValue());
  EXPECT_TRUE(WireSource{.conversationId = "c"}.hasAnyValue());
  // One non-empty counted field is enough; here host carries it while project is empty.
  EXPECT_TRUE((WireSource{.project = "", .host = "cursor"}.hasAnyValue()));
}

// --- WireSession ---

TEST(WireSession, DecodingTable) {
  // sessionId, phase and needsAttention are required, and needsAttention must be a JSON boolean,
  // so null or 1 fail. options, when present and not null, must be an array holding only strings.
  expectDecodes<WireSession>({
      {"required only", R"({"sessionId":"s","phase":"processing","needsAttention":false})", true},
      {"null optionals", R"({"sessionId":"s","phase":"p","needsAttention":true,"project":null,"options":null})", true},
      {"unknown key", R"({"sessionId":"s","phase":"p","needsAttention":true,"x":{}})", true},
      {"missing sessionId", R"({"phase":"p","needsAttention":true})", false},
      {"missing phase", R"({"sessionId":"s","needsAttention":true})", false},
      {"missing needsAttention", R"({"sessionId":"s","phase":"p"})", false},
      {"null needsAttention", R"({"sessionId":"s","phase":"p","needsAttention":null})", false},
      {"needsAttention as number", R"({"sessionId":"s","phase":"p","needsAttention":1})", false},
      {"options with a number", R"({"sessionId":"s","phase":"p","needsAttention":true,"options":["a",1]})", false},
      {"options as string", R"({"sessionId":"s","phase":"p","needsAttention":true,"options":"a"})", false},
  });
}

TEST(WireSession, RoundTripAndOrderedOptions) {
  // Positional initialisation fills every field, including options in the order "Yes", "No".
  WireSession s{"s1", "waiting_approval", "proj", "/w", "claude-code", "Proceed?", std::vector<std::string>{"Yes", "No"},
                "Bash", true, "opus"};
  EXPECT_EQ(roundTrip(s), s);
  // options is compared as an ordered list: the same two entries swapped make an unequal record.
  WireSession swapped = s;
  swapped.options = std::vector<std::string>{"No", "Yes"};
  EXPECT_NE(s, swapped);
  // needsAttention defaults to false and is written anyway, while optionals left absent are not.
  WireSession minimal{.sessionId = "s", .phase = "yellow"};
  EXPECT_EQ(json::encode(minimal), R"({"needsAttention":false,"phase":"yellow","sessionId":"s"})");
}

// --- WireSessionCapabilities and WireAgentSession ---

TEST(WireSessionCapabilities, MissingFlagsTakeTheirDefaults) {
  struct Case {
    const char* text;
    WireSessionCapabilities want;
  } cases[] = {
      {"{}", {true, false, false, false, false, false}},
      {R"({"read":null})", {true, false, false, false, false, false}},
      {R"({"read":false})", {false, false, false, false, false, false}},
      {R"({"reply":true})", {true, true, false, false, false, false}},
      {R"({"read":true,"reply":true,"jump":true,"resume":true,"interrupt":true,"fork":true,"x":0})",
       {true, true, true, true, true, true}},
  };
  // Missing or null flags take their defaults: read is true and the other five are false. An
  // explicit flag such as "read":false overrides its default, and unknown keys are ignored.
  for (const auto& c : cases) {
    auto got = json::decode<WireSessionCapabilities>(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Flags must be JSON booleans: a string or 1 fails the whole decode.
  EXPECT_FALSE(json::decode<WireSessionCapabilities>(R"({"jump":"yes"})"));
  EXPECT_FALSE(json::decode<WireSessionCapabilities>(R"({"read":1})"));
  // Encoding writes all six flags, defaults included.
  EXPECT_EQ(json::encode(*json::decode<WireSessionCapabilities>("{}")),
            R"({"fork":false,"interrupt":false,"jump":false,"read":true,"reply":false,"resume":false})");
}

// A WireAgentSession with every field set, used as the known-good value for round trips and list
// decoding.
WireAgentSession sampleEntry() {
  return WireAgentSession{
      .catalogKey = "claude:abc",
      .provider = "claude",
      .nativeSessionId = "abc",
      .projectKey = "/w/app",
      .projectName = "app",
      .cwd = "/w/app",
      .title = "Fix the build",
      .snippet = "The build fails…",
      .startedAt = 1700000000,
      .lastActiveAt = 1700000500,
      .phase = "idle",
      .needsAttention = false,
      .capabilities = {true, true, false, true, false, true},
      .model = "opus",
  };
}

TEST(WireAgentSession, DecodingTable) {
  // base holds every required key except capabilities, with no braces and no trailing comma. obj
  // adds the braces, so each extra text begins with a comma.
  const std::string base =
      R"("catalogKey":"c:1","provider":"c","nativeSessionId":"1","projectKey":"k","projectName":"n","title":"t","snippet":"s","lastActiveAt":5,"phase":"idle","needsAttention":false)";
  auto obj = [&](const std::string& extra) { return "{" + base + extra + "}"; };
  // capabilities is required and must be an object, even though each flag inside it is optional.
  // lastActiveAt and startedAt must be whole numbers.
  std::vector<std::string> texts = {
      obj(R"(,"capabilities":{})"),
      obj(R"(,"capabilities":{},"cwd":null,"startedAt":null,"model":null,"other":"x")"),
      obj(""),
      obj(R"(,"capabilities":null)"),
      obj(R"(,"capabilities":[])"),
      obj(R"(,"capabilities":{},"lastActiveAt":5.5)"),
      obj(R"(,"capabilities":{},"startedAt":"1")"),
      obj(R"(,"capabilities":{},"startedAt":1.5)"),
      R"({"catalogKey":"c:1","capabilities":{}})",
  };
  // The c_str pointers stay valid because texts is not changed afterwards and outlives cases.
  std::vector<DecodeCase> cases = {
      {"capabilities empty", texts[0].c_str(), true},
      {"null optionals and unknown key", texts[1].c_str(), true},
      {"capabilities missing", texts[2].c_str(), false},
      {"capabilities null", texts[3].c_str(), false},
      {"capabilities not an object", texts[4].c_str(), false},
      {"lastActiveAt with a fraction", texts[5].c_str(), false},
      {"startedAt as string", texts[6].c_str(), false},
      {"startedAt with a fraction", texts[7].c_str(), false},
      {"most required fields missing", texts[8].c_str(), false},
  };
  expectDecodes<WireAgentSession>(cases);
}

TEST(WireAgentSession, RoundTripOptionalsAndFlags) {
  auto e = sampleEntry();
  EXPECT_EQ(roundTrip(e), e);

  // Clearing the three optionals checks that toJson leaves them out entirely rather than writing
  // null.
  e.cwd.reset();
  e.startedAt.reset();
  e.model.reset();
  auto j = e.toJson();
  EXPECT_FALSE(j.contains("cwd"));
  EXPECT_FALSE(j.contains("startedAt"));
  EXPECT_FALSE(j.contains("model"));
  // The encoded capabilities object still holds all six flags.
  EXPECT_EQ(j["capabilities"].size(), 6u);
  EXPECT_EQ(roundTrip(e), e);

  // Equality covers each capability flag; interrupt alone differing is enough.
  auto other = e;
  other.capabilities.interrupt = true;
  EXPECT_NE(e, other);

  // One bad entry fails the whole list.
  json::Json list = json::Json::array({sampleEntry().toJson(), sampleEntry().toJson()});
  EXPECT_TRUE(json::decodeValue<std::vector<WireAgentSession>>(list));
  // Removing capabilities from the second entry of an otherwise valid array makes the vector
  // decode fail; no partial list comes back.
  list[1].erase("capabilities");
  EXPECT_FALSE(json::decodeValue<std::vector<WireAgentSession>>(list));
}

// --- WireSessionEvent ---

TEST(WireSessionEventKind, EveryWireTextRoundTrips) {
  // All nine wire texts of WireSessionEventKind.
  const char* texts[] = {"user_message", "assistant_message", "tool_call", "tool_result", "diff",
                         "thinking",     "status",            "ask_user",  "user_image"};
  for (const char* t : texts) {
    // wireSessionEventKindFromRaw and rawValue must be inverse for each text, and toJson must
    // write that same text under "kind".
    auto kind = wireSessionEventKindFromRaw(t);
    ASSERT_TRUE(kind) << t;
    EXPECT_EQ(rawValue(*kind), t);
    WireSessionEvent e{.id = "e", .sessionId = "s", .seq = 1, .kind = *kind};
    EXPECT_EQ(e.toJson()["kind"], t);
    EXPECT_EQ(roundTrip(e), e);
  }
  // The snake_case wire text maps to the camelCase enumerator.
  EXPECT_EQ(wireSessionEventKindFromRaw("ask_user"), WireSessionEventKind::askUser);
}

TEST(WireSessionEvent, DecodingTable) {
  // id, sessionId, seq and kind are required. seq accepts 3.0 because it is whole, but a ts of 1.5
  // fails. kind is matched exactly, so wrong case, camel case, an unknown word and an empty string
  // all fail.
  expectDecodes<WireSessionEvent>({
      {"required only", R"({"id":"e","sessionId":"s","seq":1,"kind":"diff"})", true},
      {"null optionals", R"({"id":"e","sessionId":"s","seq":1,"kind":"diff","images":null,"ts":null})", true},
      {"unknown key", R"({"id":"e","sessionId":"s","seq":1,"kind":"diff","zzz":true})", true},
      {"whole float seq", R"({"id":"e","sessionId":"s","seq":3.0,"kind":"diff"})", true},
      {"missing id", R"({"sessionId":"s","seq":1,"kind":"diff"})", false},
      {"missing sessionId", R"({"id":"e","seq":1,"kind":"diff"})", false},
      {"missing seq", R"({"id":"e","sessionId":"s","kind":"diff"})", false},
      {"missing kind", R"({"id":"e","sessionId":"s","seq":1})", false},
      {"seq as string", R"({"id":"e","sessionId":"s","seq":"1","kind":"diff"})", false},
      {"ts with a fraction", R"({"id":"e","sessionId":"s","seq":1,"kind":"diff","ts":1.5})", false},
      {"kind as number", R"({"id":"e","sessionId":"s","seq":1,"kind":3})", false},
      {"kind in capitals", R"({"id":"e","sessionId":"s","seq":1,"kind":"User_Message"})", false},
      {"kind camel case", R"({"id":"e","sessionId":"s","seq":1,"kind":"userMessage"})", false},
      {"unknown kind", R"({"id":"e","sessionId":"s","seq":1,"kind":"note"})", false},
      {"empty kind", R"({"id":"e","sessionId":"s","seq":1,"kind":""})", false},
      {"truncated as string", R"({"id":"e","sessionId":"s","seq":1,"kind":"diff","truncated":"no"})", false},
  });
}

TEST(WireSessionEvent, OneUnknownKindFailsTheWholeList) {
  auto good = R"({"id":"a","sessionId":"s","seq":1,"kind":"status"})";
  // bad differs from good only in the capital S of its kind.
  auto bad = R"({"id":"b","sessionId":"s","seq":2,"kind":"Status"})";
  EXPECT_TRUE(json::decode<std::vector<WireSessionEvent>>(std::string("[") + good + "," + good + "]"));
  EXPECT_FALSE(json::decode<std::vector<WireSessionEvent>>(std::string("[") + good + "," + bad + "]"));
}

TEST(WireSessionEvent, EncodingAndEquality) {
  WireSessionEvent minimal{.id = "e1", .sessionId = "s", .seq = 7, .kind = WireSessionEventKind::toolCall};
  // With only the four required fields set, toJson writes exactly four keys.
  EXPECT_EQ(minimal.toJson().size(), 4u);

  WireSessionEvent notTruncated = minimal;
  // truncated set to false is written, and it compares unequal to an absent truncated.
  notTruncated.truncated = false;
  EXPECT_EQ(notTruncated.toJson()["truncated"], false);
  EXPECT_NE(notTruncated, minimal);

  // An absent images list and an empty one are different values. The empty list survives a round
  // trip, while a JSON null decodes to absent.
  WireSessionEvent noImages = minimal;
  WireSessionEvent emptyImages = minimal;
  emptyImages.images = std::vector<std::string>{};
  EXPECT_NE(noImages, emptyImages);
  EXPECT_EQ(roundTrip(emptyImages), emptyImages);
  auto nullImages = json::decode<WireSessionEvent>(R"({"id":"e1","sessionId":"s","seq":7,"kind":"tool_call","images":null})");
  ASSERT_TRUE(nullImages);
  EXPECT_EQ(*nullImages, noImages);

  WireSessionEvent later = minimal;
  // seq takes part in equality.
  later.seq = 8;
  EXPECT_NE(later, minimal);

  // Positional initialisation sets every field, including two images entries of different forms,
  // so a single round trip exercises all keys.
  WireSessionEvent full{"e2", "s", 9, WireSessionEventKind::askUser, "Which one?", "Question", "pending", true,
                        1700000000, std::vector<std::string>{"A", "B"}, std::vector<std::string>{"first", "second"},
                        "Pick", false, false, std::vector<std::string>{"/tmp/a.png", "data:image/png;base64,AA=="}};
  EXPECT_EQ(roundTrip(full), full);
}

// --- WireProviderUsage and WireCodexModel ---

ProviderUsageSnapshot sampleSnapshot() {
  // A snapshot with every field set except staleReason, used to check that conversions keep each
  // value.
  return ProviderUsageSnapshot{
      .provider = "claude",
      .percentUsed = 1.25,
      .windowLabel = "5-hour",
      .resetsAtIso = "2026-12-14T12:00:00Z",
      .detail = "Opus",
      .membershipType = "max",
      .stale = false,
      .staleReason = std::nullopt,
      .fetchedAt = 1765700000,
      .secondaryPercentUsed = 0.1,
      .secondaryWindowLabel = "weekly",
      .secondaryResetsAtIso = "2026-12-20T00:00:00Z",
  };
}

TEST(WireProviderUsage, SnapshotConversionsKeepEveryValue) {
  auto snap = sampleSnapshot();
  // Constructing from a snapshot copies its values. toSnapshot and a JSON round trip must both
  // give the same snapshot back.
  WireProviderUsage wire(snap);
  EXPECT_EQ(wire.percentUsed, 1.25);
  EXPECT_EQ(wire.toSnapshot(), snap);
  EXPECT_EQ(roundTrip(wire), wire);
  EXPECT_EQ(roundTrip(wire).toSnapshot(), snap);

  auto j = wire.toJson();
  EXPECT_EQ(j["stale"], false);
  EXPECT_EQ(j["windowLabel"], "5-hour");
  EXPECT_EQ(j["fetchedAt"], 1765700000);
  EXPECT_EQ(j["percentUsed"], 1.25);
  // An absent staleReason is left out of the JSON, while stale=false is written.
  EXPECT_FALSE(j.contains("staleReason"));
}

TEST(WireProviderUsage, ToSnapshotFillsRequiredFields) {
  struct Case {
    const char* provider;
    const char* window;
  } cases[] = {{"cursor", "monthly"}, {"claude", "weekly"}, {"codex", "weekly"}, {"Cursor", "weekly"}, {"", "weekly"}};
  for (const auto& c : cases) {
    // Decoding an object that holds only provider shows what toSnapshot fills in when nothing else
    // is present.
    auto wire = json::decode<WireProviderUsage>(json::encode(json::Json{{"provider", c.provider}}));
    ASSERT_TRUE(wire);
    auto snap = wire->toSnapshot();
    EXPECT_EQ(snap.windowLabel, c.window) << c.provider;
    EXPECT_FALSE(snap.stale);
    EXPECT_EQ(snap.fetchedAt, 0);
    // The whole snapshot must equal one with just provider and the window label set. So stale
    // false and fetchedAt 0 are defaults, and all other fields stay empty.
    EXPECT_EQ(snap, (ProviderUsageSnapshot{.provider = c.provider, .windowLabel = c.window}));
  }
}

TEST(WireProviderUsage, DecodingTable) {
  // provider is the only required key and cannot be null. percentUsed accepts an integer such as
  // 1, fetchedAt must be whole, and stale must be a boolean, so 0 fails.
  expectDecodes<WireProviderUsage>({
      {"provider only", R"({"provider":"codex"})", true},
      {"null optionals", R"({"provider":"codex","stale":null,"fetchedAt":null,"percentUsed":null})", true},
      {"integral percent", R"({"provider":"codex","percentUsed":1})", true},
      {"unknown key", R"({"provider":"codex","plan":{"a":1}})", true},
      {"missing provider", R"({"percentUsed":0.5})", false},
      {"null provider", R"({"provider":null})", false},
      {"percent as string", R"({"provider":"codex","percentUsed":"50%"})", false},
      {"fetchedAt with a fraction", R"({"provider":"codex","fetchedAt":1.5})", false},
      {"stale as number", R"({"provider":"codex","stale":0})", false},
  });
}

TEST(WireCodexModel, DecodingAndRoundTrip) {
  // All four keys are required and none may be null; an empty efforts list is still accepted.
  expectDecodes<WireCodexModel>({
      {"complete", R"({"id":"gpt-5","displayName":"GPT-5","isDefault":true,"supportedReasoningEfforts":["low"]})", true},
      {"empty efforts", R"({"id":"m","displayName":"M","isDefault":false,"supportedReasoningEfforts":[]})", true},
      {"missing efforts", R"({"id":"m","displayName":"M","isDefault":false})", false},
      {"null efforts", R"({"id":"m","displayName":"M","isDefault":false,"supportedReasoningEfforts":null})", false},
      {"missing isDefault", R"({"id":"m","displayName":"M","supportedReasoningEfforts":[]})", false},
      {"isDefault as string", R"({"id":"m","displayName":"M","isDefault":"true","supportedReasoningEfforts":[]})",
       false},
  });
  WireCodexModel m("gpt-5", "GPT-5", true, {"low", "medium", "high"});
  EXPECT_EQ(roundTrip(m), m);
  // supportedReasoningEfforts is compared in order, so the reversed list is unequal.
  EXPECT_NE(m, WireCodexModel("gpt-5", "GPT-5", true, {"high", "medium", "low"}));
  WireCodexModel empty("m", "M", false, {});
  // An empty efforts list is written as [] rather than left out.
  EXPECT_EQ(json::encode(empty), R"({"displayName":"M","id":"m","isDefault":false,"supportedReasoningEfforts":[]})");
}

}  // namespace

}  // namespace wire_records_test
