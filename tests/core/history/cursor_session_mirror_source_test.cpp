/*
 * Checks how CursorSessionMirrorSource turns a stored Cursor conversation into events. Rows are
 * read from a cursorDiskKV table in a state.vscdb under a temporary HOME, then picked and ordered
 * by the conversation's header list, or else by time. A JSONL transcript is used when the database
 * yields nothing or cannot be read. CursorDb builds that database and writes rows, and each test
 * then calls loadRich or load with a conversation id, an event limit and, where a lock is
 * involved, a timeout. The remaining tests pin down the helpers for ids, timestamps, text
 * extraction, length bounds and input fingerprints.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/history/cursor_session_mirror_source.h"
#include "platform/hash.h"
#include "platform/json_full.h"
#include "platform/sqlite.h"
#include "tests/support/sqlite_fixture.h"
#include "tests/support/test_support.h"

namespace flarepost {
namespace cursor_session_mirror_source_test {

using Json = platform::json::Json;
using Source = CursorSessionMirrorSource;
using Ids = std::vector<std::string>;
using namespace std::chrono_literals;

// Every key below embeds this id as bubbleId:<id>:<bubble> or composerData:<id>. It has a form the
// id check accepts, unlike the ids refused in InvalidIdsNeverReachTheDatabase.
const std::string kConv = "composer-0001";

// Cursor's global state database in a temporary HOME.
class CursorDb {
 public:
  // The folder is made first because SQLite cannot create a database file in a missing directory.
  // UNIQUE ON CONFLICT REPLACE lets a second put of the same key overwrite the row, so a test can
  // rewrite a bubble or its order.
  CursorDb() {
    std::filesystem::create_directories(path().parent_path());
    testsupport::sqliteExec(path(), "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);");
  }
  // Resolves under the temporary home. noOverride clears SABLE_CURSOR_USER_DATA_DIR, so the source
  // looks here too; UserDataFolderSettingMovesTheDatabase shows that setting the variable moves
  // the database.
  std::filesystem::path path() const { return home.home() / ".config/Cursor/User/globalStorage/state.vscdb"; }
  // Stores the value as TEXT unless asBlob is set, so both column types can be checked to decode
  // alike. A failed write stops only this helper through ASSERT_TRUE, not the calling test.
  void put(const std::string& key, const std::string& value, bool asBlob = false) const {
    platform::sqlite::Value v = value;
    if (asBlob) v = platform::sqlite::Blob{value};
    auto done = platform::sqlite::writeImmediate(
        path(), {{"INSERT INTO cursorDiskKV(key, value) VALUES(?1, ?2)", {key, v}}});
    ASSERT_TRUE(done) << done.error().message;
  }
  // Bubble rows are keyed per conversation, so conv lets a test place a row that another
  // conversation's load must ignore.
  void bubble(const std::string& id, const Json& body, const std::string& conv = kConv) const {
    put("bubbleId:" + conv + ":" + id, body.dump());
  }
  // Writes the header list that decides which bubbles load and in what order.
  void order(const Ids& ids, const std::string& conv = kConv) const {
    Json headers = Json::array();
    for (const auto& id : ids) headers.push_back({{"bubbleId", id}, {"type", 1}});
    put("composerData:" + conv, Json{{"fullConversationHeadersOnly", headers}}.dump());
  }

  testsupport::TempHome home;
  testsupport::ScopedEnv noOverride{"SABLE_CURSOR_USER_DATA_DIR", std::nullopt};
};

// createdAt is left out unless given, so a test can make a bubble with no time; it may be epoch
// milliseconds or an ISO string.
Json textBubble(const std::string& text, std::optional<Json> createdAt = {}) {
  Json j = {{"type", 2}, {"text", text}};
  if (createdAt) j["createdAt"] = *createdAt;
  return j;
}

// An event without text counts as an empty string, so such events still show up in comparisons.
std::vector<std::string> texts(const std::vector<WireSessionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.text.value_or(""));
  return out;
}

// The header list {A, ' B ', C, A} becomes A, B, C after trimming and dropping the repeated A. B
// has no row and X is not listed, so only a and c load, in header order even though A's createdAt
// (2000) is later than C's (1000).
TEST(CursorSessionMirrorSource, CanonicalOrderDecidesWhichBubblesAndInWhichOrder) {
  CursorDb db;
  db.order({"A", " B ", "C", "A"});
  db.bubble("C", textBubble("c", 1000));
  db.bubble("A", textBubble("a", 2000));
  db.bubble("X", textBubble("not named", 1));
  auto all = Source::loadRich(kConv, 10);
  ASSERT_TRUE(all);
  EXPECT_EQ(texts(*all), (Ids{"a", "c"}));
  // An event id is the SHA-256 hex of the row key plus the part name, here :text.
  EXPECT_EQ((*all)[0].id, platform::hash::sha256Hex("bubbleId:" + kConv + ":A:text"));
  EXPECT_EQ((*all)[0].ts, 2000);
  // Only the last bubbles of the order are fetched: B is missing, so two give only C.
  EXPECT_EQ(texts(Source::loadRich(kConv, 2).value()), (Ids{"c"}));
  // A limit of 0 acts like 1: the last header, C, is still fetched.
  EXPECT_EQ(texts(Source::loadRich(kConv, 0).value()), (Ids{"c"}));
}

// With no composerData row, bubbles sort by createdAt, missing times first, with ties broken by
// key. k1 and k2 share 1704067201 s, and k3's ISO time is 1704067202.5 s, so k3 comes last. The
// limit keeps the latest entries: 2 gives same-b and late, and 0 gives only late.
TEST(CursorSessionMirrorSource, WithoutAnOrderBubblesSortByTimeThenKey) {
  CursorDb db;
  db.bubble("k3", textBubble("late", "2024-01-01T00:00:02.500Z"));
  db.bubble("k2", textBubble("same-b", 1704067201000));
  db.bubble("k1", textBubble("same-a", 1704067201000));
  db.bubble("k0", textBubble("no time"));
  db.bubble("k9", textBubble("other conversation", 1), "composer-0002");
  EXPECT_EQ(texts(Source::loadRich(kConv, 100).value()), (Ids{"no time", "same-a", "same-b", "late"}));
  EXPECT_EQ(texts(Source::loadRich(kConv, 2).value()), (Ids{"same-b", "late"}));
  EXPECT_EQ(texts(Source::loadRich(kConv, 0).value()), (Ids{"late"}));
}

// Rows b3 to b6 are an array, broken JSON, an object without text and a bare number; none of them
// yields an event or fails the load.
TEST(CursorSessionMirrorSource, RowsDecodeFromTextOrBlobAndBadRowsAreSkipped) {
  CursorDb db;
  db.put("bubbleId:" + kConv + ":b1", textBubble("as text", 1).dump());
  db.put("bubbleId:" + kConv + ":b2", textBubble("as blob", 2).dump(), true);
  db.put("bubbleId:" + kConv + ":b3", "[1,2]");
  db.put("bubbleId:" + kConv + ":b4", "{not json");
  db.put("bubbleId:" + kConv + ":b5", "{}");
  db.put("bubbleId:" + kConv + ":b6", "7");
  const auto got = Source::loadRich(kConv, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (Ids{"as text", "as blob"}));
}

// A row's own bubbleId, trimmed, decides where it sits in the header order; without one, the id
// after the key prefix is used. So the outer row fills the inner slot, nothing fills the outer
// slot, and the event id still hashes the row key with outer.
TEST(CursorSessionMirrorSource, BubbleIdComesFromTheRecordElseTheKey) {
  CursorDb db;
  db.order({"real", "inner", "outer"});
  db.put("bubbleId:" + kConv + ":real", Json{{"text", "by key"}}.dump());
  // Fetched by its key, placed by its own id.
  db.put("bubbleId:" + kConv + ":outer", Json{{"bubbleId", " inner "}, {"text", "by member"}}.dump());
  auto got = Source::loadRich(kConv, 5);
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (Ids{"by key", "by member"}));
  EXPECT_EQ((*got)[1].id, platform::hash::sha256Hex("bubbleId:" + kConv + ":outer:text"));
}

// The lock makes any database access fail, so a successful, empty loadRich for each bad id shows
// the id is refused before any query. load still returns the transcript's events for those ids.
TEST(CursorSessionMirrorSource, InvalidIdsNeverReachTheDatabase) {
  CursorDb db;
  testsupport::SqliteLock lock(db.path());  // any access would fail
  const auto transcript = db.home.write("p/agent-transcripts/c/c.jsonl",
                                        Json{{"role", "user"}, {"message", {{"content", {{{"type", "text"}, {"text", "from file"}}}}}}}.dump() + "\n");
  // Refused here: too short, 81 characters, a quote, an underscore, an asterisk and the empty
  // string. Below, 80 characters and mixed case with a hyphen pass.
  for (const std::string& id : Ids{"short", std::string(81, 'a'), "composer'0001", "composer_0001", "compo*er-1", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Source::richBubbleQuery(id));
    EXPECT_FALSE(Source::canonicalRichBubbleQuery(id, {"A"}, 3));
    auto rich = Source::loadRich(id, 10, 50ms);
    ASSERT_TRUE(rich);
    EXPECT_TRUE(rich->empty());
    auto loaded = Source::load(id, transcript.string(), 10, 50ms);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(texts(loaded->events), (Ids{"from file"}));
  }
  EXPECT_TRUE(Source::richBubbleQuery(std::string(80, 'a')));
  EXPECT_TRUE(Source::richBubbleQuery("Ab-12345"));
}

// With the database locked and a 100 ms timeout, loadRich returns an error well inside 2 s. load
// fails too unless a transcript yields events: no path and a missing file both fail, while a
// single turn_ended line gives one status event and success.
TEST(CursorSessionMirrorSource, ALockedDatabaseIsAFailedReadUnlessTheTranscriptHasEvents) {
  CursorDb db;
  db.bubble("b1", textBubble("x", 1));
  const auto transcript = db.home.write("x/y/z.jsonl", "{\"type\":\"turn_ended\"}\n");
  testsupport::SqliteLock lock(db.path());
  const auto started = std::chrono::steady_clock::now();
  auto rich = Source::loadRich(kConv, 10, 100ms);
  EXPECT_FALSE(rich);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(Source::load(kConv, std::nullopt, 10, 100ms));
  EXPECT_FALSE(Source::load(kConv, (db.home.home() / "empty.jsonl").string(), 10, 100ms));
  auto fromTranscript = Source::load(kConv, transcript.string(), 10, 100ms);
  ASSERT_TRUE(fromTranscript);
  ASSERT_EQ(fromTranscript->events.size(), 1u);
  EXPECT_EQ(fromTranscript->events[0].kind, WireSessionEventKind::status);
  lock.release();
  auto after = Source::load(kConv, std::nullopt, 10, 100ms);
  ASSERT_TRUE(after);
  EXPECT_EQ(texts(after->events), (Ids{"x"}));
}

// load prefers database events over the transcript and numbers them seq 1, 2, 3, with latestSeq
// set to the last one. A bubble with thinking yields the thinking text before its own text, so b2
// gives t and then a.
TEST(CursorSessionMirrorSource, LoadPrefersTheDatabaseAndNumbersEvents) {
  CursorDb db;
  db.bubble("b1", Json{{"type", 1}, {"text", "q"}, {"createdAt", 1}});
  db.bubble("b2", Json{{"thinking", {{"text", "t"}}}, {"text", "a"}, {"createdAt", 2}});
  const auto transcript =
      db.home.write("x/y/z.jsonl", Json{{"role", "user"}, {"message", {{"content", {{{"type", "text"}, {"text", "file"}}}}}}}.dump() + "\n");
  auto loaded = Source::load(kConv, transcript.string(), 400);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->sessionId, kConv);
  // cwd comes from the transcript path: for home/x/y/z.jsonl it is home/x.
  EXPECT_EQ(loaded->cwd, (db.home.home() / "x").string());
  EXPECT_FALSE(loaded->title);
  EXPECT_EQ(texts(loaded->events), (Ids{"q", "t", "a"}));
  for (std::size_t i = 0; i < loaded->events.size(); ++i) EXPECT_EQ(loaded->events[i].seq, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(loaded->latestSeq, 3);

  // loadPreferringTranscript reverses the choice: the file's one event wins. With no file it falls
  // back to the database, and then there is no cwd.
  const auto preferring = Source::loadPreferringTranscript(kConv, transcript.string(), 400);
  EXPECT_EQ(texts(preferring.events), (Ids{"file"}));
  EXPECT_EQ(preferring.latestSeq, 1);
  const auto noFile = Source::loadPreferringTranscript(kConv, std::nullopt, 400);
  EXPECT_EQ(texts(noFile.events), (Ids{"q", "t", "a"}));
  EXPECT_FALSE(noFile.cwd);

  // No database events: the transcript, and a limit of 0 reads no line.
  const std::string other = "composer-0002";
  // composer-0002 has no bubbles, so load falls back to the transcript; with a limit of 0 not even
  // the file's one line is read.
  EXPECT_EQ(texts(Source::load(other, transcript.string(), 400).value().events), (Ids{"file"}));
  EXPECT_TRUE(Source::load(other, transcript.string(), 0).value().events.empty());
}

// A missing database file is not an error: load succeeds with no events and latestSeq 0.
TEST(CursorSessionMirrorSource, MissingDatabaseIsNoEventsNotAFailure) {
  testsupport::TempHome home;
  testsupport::ScopedEnv noOverride("SABLE_CURSOR_USER_DATA_DIR", std::nullopt);
  auto loaded = Source::load(kConv, std::nullopt, 10);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->events.empty());
  EXPECT_EQ(loaded->latestSeq, 0);
}

TEST(CursorSessionMirrorSource, CanonicalBubbleOrderAndBounds) {
  // canonicalBubbleOrder trims ids and drops empty, missing and non-string ones, along with later
  // repeats. A header that is not an object, a top level without the header list, or text that is
  // not JSON each yield an empty order.
  EXPECT_EQ(Source::canonicalBubbleOrder(R"({"fullConversationHeadersOnly":[{"bubbleId":" a "},{"bubbleId":""},{"x":1},{"bubbleId":7},{"bubbleId":"b"},{"bubbleId":"a"}]})"),
            (Ids{"a", "b"}));
  EXPECT_TRUE(Source::canonicalBubbleOrder(R"({"fullConversationHeadersOnly":[{"bubbleId":"a"},3]})").empty());
  EXPECT_TRUE(Source::canonicalBubbleOrder("[]").empty());
  EXPECT_TRUE(Source::canonicalBubbleOrder("nope").empty());
  // boundedCanonicalBubbleIDs takes the last limit ids of the order and keeps only those present,
  // so {a,b,c,d} limited to 2 gives c, d. A limit of 0 still keeps one id.
  EXPECT_EQ(Source::boundedCanonicalBubbleIDs({"a", "b", "c", "d"}, {"a", "c", "d", "z"}, 2), (Ids{"c", "d"}));
  EXPECT_EQ(Source::boundedCanonicalBubbleIDs({"a", "b"}, {"a", "b"}, 0), (Ids{"b"}));
  // The query gets a single parameter, a JSON array of full keys for the last two ids, so an id
  // with a quote travels as data rather than as SQL text. An empty order yields no query.
  auto q = Source::canonicalRichBubbleQuery(kConv, {"a", "b'c", "d"}, 2);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->params.size(), 1u);
  EXPECT_EQ(std::get<std::string>(q->params[0]),
            Json::array({"bubbleId:" + kConv + ":b'c", "bubbleId:" + kConv + ":d"}).dump());
  EXPECT_FALSE(Source::canonicalRichBubbleQuery(kConv, {}, 2));
}

// parseCreatedAt reads plain numbers as seconds but takes 1700000000000 as milliseconds. Numeric
// strings may use an exponent or 0x hex, but not surrounding spaces, inf or nan. ISO 8601 times
// need Z or an offset, a T separator and a real date, so 2023-02-29 fails.
TEST(CursorSessionMirrorSource, ParseCreatedAt) {
  const double kSeconds = 1700000000;
  struct Case {
    Json value;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {kSeconds, kSeconds},
      {1700000000000LL, kSeconds},
      {"1700000000", kSeconds},
      {"1700000000000", kSeconds},
      {"1.7e9", kSeconds},
      {"0x10", 16.0},
      {" 1700000000", std::nullopt},
      {"1700000000 ", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"2023-11-14T22:13:20Z", kSeconds},
      {"2023-11-14T22:13:20.250Z", kSeconds + 0.25},
      {"2023-11-15T00:13:20+02:00", kSeconds},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const auto got = Source::parseCreatedAt(&c.value);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-6);
    }
  }
  EXPECT_FALSE(Source::parseCreatedAt(nullptr));
  // wholeSeconds truncates toward zero and refuses NaN and values too large for an integer, such
  // as 1e19.
  EXPECT_EQ(Source::wholeSeconds(-1.5), -1);
  EXPECT_EQ(Source::wholeSeconds(1.9), 1);
  EXPECT_FALSE(Source::wholeSeconds(1e19));
  EXPECT_FALSE(Source::wholeSeconds(std::nan("")));
}

// boundedUTF8 keeps at most 32768 bytes and never ends inside a character, so 32767 a's leave no
// room for a 4-byte emoji.
TEST(CursorSessionMirrorSource, BoundedUtf8CutsWholeCharacters) {
  EXPECT_EQ(Source::boundedUTF8(std::string(40000, 'a')).size(), 32768u);
  const std::string exact(32768, 'a');
  EXPECT_EQ(Source::boundedUTF8(exact), exact);
  const std::string ascii(32767, 'a');
  EXPECT_EQ(Source::boundedUTF8(ascii + "\U0001F600"), ascii);
  // "e" and a combining acute accent are one character: it goes whole.
  const std::string before(32766, 'a');
  // e plus U+0301 takes 3 bytes. After 32766 a's it would reach 32769 bytes, so it is dropped
  // whole; after 32765 a's it fits exactly and only the z is cut.
  EXPECT_EQ(Source::boundedUTF8(before + "e\u0301z"), before);
  EXPECT_EQ(Source::boundedUTF8(std::string(32765, 'a') + "e\u0301z"), std::string(32765, 'a') + "e\u0301");
}

// jsonText trims strings and writes other values as compact JSON with sorted keys, unescaped
// slashes and shortest numbers such as 0.1. A blank string or a null pointer gives nothing.
TEST(CursorSessionMirrorSource, JsonTextAndPlainText) {
  const Json cases[][2] = {
      {" x ", "x"},
      {Json::object({{"b", 1}, {"a", "p/q"}}), R"({"a":"p/q","b":1})"},
      {Json::array({1, "2"}), R"([1,"2"])"},
      {3, "3"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {false, "false"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Source::jsonText(&c[0]), c[1].get<std::string>());
  const Json blank = " \n";
  EXPECT_FALSE(Source::jsonText(&blank));
  EXPECT_FALSE(Source::jsonText(nullptr));

  // plainText uses the trimmed text and falls back to richText only when text is blank. A richText
  // of [1], or a text that is not a string, gives nothing.
  EXPECT_EQ(Source::plainText({{"text", " a "}, {"richText", "b"}}), "a");
  EXPECT_EQ(Source::plainText({{"text", " "}, {"richText", " b "}}), "b");
  EXPECT_FALSE(Source::plainText({{"richText", "[1]"}}));
  EXPECT_FALSE(Source::plainText({{"text", 5}}));
}

// The fingerprint starts with the database's entry and, with no transcript, ends with the WAL
// file's entry and a dash. A transcript adds path:size:, here size 3. The fingerprint repeats
// while nothing changes and differs after a database write.
TEST(CursorSessionMirrorSource, InputFingerprint) {
  CursorDb db;
  const std::string database = db.path().string();
  const std::string none = Source::inputFingerprint(std::nullopt);
  EXPECT_TRUE(none.starts_with(database + ":"));
  EXPECT_TRUE(none.ends_with("|" + database + "-wal:missing|-"));
  const auto transcript = db.home.write("t.jsonl", "abc");
  const std::string with = Source::inputFingerprint(transcript.string());
  EXPECT_TRUE(with.find("|" + transcript.string() + ":3:") != std::string::npos) << with;
  EXPECT_EQ(Source::inputFingerprint(transcript.string()), with);
  db.bubble("b1", textBubble("x"));
  EXPECT_NE(Source::inputFingerprint(transcript.string()), with);
  EXPECT_EQ(Source::fileFingerprint("/no/such/file"), "/no/such/file:missing");
}

// The override folder replaces the default location, with User/globalStorage/state.vscdb beneath
// it.
TEST(CursorSessionMirrorSource, UserDataFolderSettingMovesTheDatabase) {
  testsupport::TempHome home;
  testsupport::ScopedEnv dir("SABLE_CURSOR_USER_DATA_DIR", (home.home() / "elsewhere").string());
  EXPECT_EQ(Source::databasePath(), home.home() / "elsewhere/User/globalStorage/state.vscdb");
}

}  // namespace cursor_session_mirror_source_test
}  // namespace flarepost
